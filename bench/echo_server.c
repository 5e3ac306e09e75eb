/* The echo server of tests/node/fixtures/echo_light.mjs in C, over stdio
 * only: it answers within microseconds and wakes once per message, so that
 * a client's own cost is what a benchmark sees. One tool, "echo", answers
 * its "text" argument as one text block. It reads only what the clients of
 * the benchmark send (one message a line, numeric or string ids, the
 * argument a plain JSON string) and is no general server. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The raw JSON value of the first member `name` in `line`: a string literal
 * with its quotes, or a run up to the next delimiter; NULL when absent. */
static const char *member(const char *line, const char *name, size_t *len) {
    char key[64];
    snprintf(key, sizeof key, "\"%s\":", name);
    const char *at = strstr(line, key);
    if (!at) return NULL;
    at += strlen(key);
    while (*at == ' ') at++;
    const char *end = at;
    if (*end == '"') {
        for (end++; *end && *end != '"'; end++)
            if (*end == '\\' && end[1]) end++;
        if (*end) end++;
    } else {
        while (*end && !strchr(",}] \n", *end)) end++;
    }
    *len = (size_t)(end - at);
    return at;
}

static int is(const char *value, size_t len, const char *text) {
    return len == strlen(text) && memcmp(value, text, len) == 0;
}

int main(void) {
    char *line = NULL;
    size_t cap = 0;
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    while (getline(&line, &cap, stdin) > 0) {
        size_t id_len, method_len, text_len;
        const char *method = member(line, "method", &method_len);
        const char *id = member(line, "id", &id_len);
        if (!method || !id) continue; /* notifications and answers */
        printf("{\"jsonrpc\":\"2.0\",\"id\":%.*s,", (int)id_len, id);
        if (is(method, method_len, "\"initialize\"")) {
            fputs("\"result\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"tools\":{}},"
                  "\"serverInfo\":{\"name\":\"echo-c\",\"version\":\"1.0.0\"}}}\n", stdout);
        } else if (is(method, method_len, "\"ping\"")) {
            fputs("\"result\":{}}\n", stdout);
        } else if (is(method, method_len, "\"tools/list\"")) {
            fputs("\"result\":{\"tools\":[{\"name\":\"echo\",\"description\":\"answers its text\","
                  "\"inputSchema\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},"
                  "\"required\":[\"text\"]}}]}}\n", stdout);
        } else if (is(method, method_len, "\"tools/call\"")) {
            const char *text = member(line, "text", &text_len);
            if (!text) text = "\"\"", text_len = 2;
            printf("\"result\":{\"content\":[{\"type\":\"text\",\"text\":%.*s}]}}\n", (int)text_len, text);
        } else {
            fputs("\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n", stdout);
        }
        fflush(stdout);
    }
    free(line);
    return 0;
}
