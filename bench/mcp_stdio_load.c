/* A stdio MCP client for bench/mcp_server_bench.sh that costs the server
 * side as little as it can: it starts the server command with pipes,
 * initializes, and keeps IN-FLIGHT "echo" tool calls outstanding (1 is
 * sequential), sending the next as soon as an answer comes back. Every
 * answer must be a result holding the echoed text.
 *
 *   mcp_stdio_load CALLS ROUNDS SECONDS IN-FLIGHT TEXT -- COMMAND ARGS...
 *
 * Prints "calls_per_s R server_cpu_us_per_call C rounds N": the median
 * rate of ROUNDS rounds of CALLS calls (each loop stops after SECONDS), and
 * the server process's CPU time per call over all rounds. TEXT is sent as a
 * JSON string as it is (no characters that need escaping). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int to_server, from_server;
static pid_t server;
static char inbuf[1 << 20];
static size_t in_start, in_end;
static const char *text;
static long next_id = 1;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void fail(const char *what) {
    fprintf(stderr, "mcp_stdio_load: %s\n", what);
    if (server > 0) kill(server, SIGTERM);
    exit(1);
}

/* CPU time of the server in microseconds (utime and stime, in clock ticks). */
static double server_cpu_us(void) {
    char path[64], stat[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)server);
    FILE *f = fopen(path, "r");
    if (!f) fail("cannot read the server's /proc stat");
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = 0;
    const char *p = strrchr(stat, ')');
    unsigned long utime = 0, stime = 0;
    /* After ") " come the state (field 3) and fields 4..; utime is 14, stime 15. */
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        fail("cannot parse the server's /proc stat");
    return (utime + stime) * 1e6 / sysconf(_SC_CLK_TCK);
}

static void send_all(const char *bytes, size_t len) {
    while (len > 0) {
        ssize_t n = write(to_server, bytes, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("the server stopped reading");
        }
        bytes += n;
        len -= (size_t)n;
    }
}

static void send_call(void) {
    char line[512];
    int n = snprintf(line, sizeof line,
                     "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"tools/call\","
                     "\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"%s\"}}}\n",
                     next_id++, text);
    send_all(line, (size_t)n);
}

/* The next line from the server, without its newline. */
static char *read_line(void) {
    for (;;) {
        char *nl = memchr(inbuf + in_start, '\n', in_end - in_start);
        if (nl) {
            *nl = 0;
            char *line = inbuf + in_start;
            in_start = (size_t)(nl - inbuf) + 1;
            return line;
        }
        if (in_start > 0) {
            memmove(inbuf, inbuf + in_start, in_end - in_start);
            in_end -= in_start;
            in_start = 0;
        }
        if (in_end == sizeof inbuf) fail("a line longer than the buffer");
        ssize_t n = read(from_server, inbuf + in_end, sizeof inbuf - in_end);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the server closed its output");
        in_end += (size_t)n;
    }
}

/* Waits for the next answer (skipping what the server sends on its own)
 * and checks it; returns 0 when it is no answer to an echo call. */
static int read_answer(void) {
    for (;;) {
        char *line = read_line();
        if (strstr(line, "\"method\"") && !strstr(line, "\"result\"")) continue;
        char expected[300];
        snprintf(expected, sizeof expected, "\"text\":\"%s\"", text);
        if (!strstr(line, "\"result\"") || strstr(line, "\"isError\":true") || !strstr(line, expected)) {
            fprintf(stderr, "mcp_stdio_load: unexpected answer: %.300s\n", line);
            return 0;
        }
        return 1;
    }
}

/* Makes `count` calls with `in_flight` outstanding; returns how many were
 * made before the deadline. */
static long calls(long count, int in_flight, double deadline) {
    long sent = 0, answered = 0;
    while (sent < count && sent < in_flight) {
        send_call();
        sent++;
    }
    while (answered < sent) {
        if (!read_answer()) fail("a call failed");
        answered++;
        if (sent < count && (sent % 64 != 0 || now() < deadline)) {
            send_call();
            sent++;
        }
    }
    return answered;
}

static int compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc < 8 || strcmp(argv[6], "--") != 0) {
        fprintf(stderr, "usage: mcp_stdio_load CALLS ROUNDS SECONDS IN-FLIGHT TEXT -- COMMAND ARGS...\n");
        return 2;
    }
    long count = atol(argv[1]);
    int rounds = atoi(argv[2]);
    double seconds = atof(argv[3]);
    int in_flight = atoi(argv[4]);
    text = argv[5];
    if (count <= 0 || rounds <= 0 || in_flight <= 0 || strlen(text) > 200 || strpbrk(text, "\"\\"))
        fail("bad arguments");

    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) fail("pipe");
    signal(SIGPIPE, SIG_IGN);
    server = fork();
    if (server < 0) fail("fork");
    if (server == 0) {
        dup2(down[0], 0);
        dup2(up[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        close(down[0]), close(down[1]), close(up[0]), close(up[1]);
        execvp(argv[7], argv + 7);
        _exit(127);
    }
    close(down[0]);
    close(up[1]);
    to_server = down[1];
    from_server = up[0];

    const char *init = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                       "\"2025-11-25\",\"capabilities\":{},\"clientInfo\":{\"name\":\"load\",\"version\":\"1.0.0\"}}}\n";
    send_all(init, strlen(init));
    for (;;) {
        char *line = read_line();
        if (strstr(line, "\"result\"")) break;
        if (strstr(line, "\"error\"")) fail("initialize failed");
    }
    const char *initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    send_all(initialized, strlen(initialized));

    double deadline = now() + seconds;
    calls(200, in_flight, deadline);  /* warm-up */
    double rates[64];
    int done = 0;
    long total = 0;
    double cpu0 = server_cpu_us();
    deadline = now() + seconds;
    for (; done < rounds && done < 64 && now() < deadline; done++) {
        double start = now();
        long n = calls(count, in_flight, deadline);
        rates[done] = n / (now() - start);
        total += n;
    }
    double cpu = (server_cpu_us() - cpu0) / (double)total;
    qsort(rates, (size_t)done, sizeof rates[0], compare);
    printf("calls_per_s %.0f server_cpu_us_per_call %.1f rounds %d\n", rates[done / 2], cpu, done);
    fflush(stdout);

    close(to_server);
    kill(server, SIGTERM);
    int status;
    waitpid(server, &status, 0);
    return 0;
}
