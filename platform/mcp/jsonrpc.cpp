#include "mcp/jsonrpc.h"

namespace tmsh::mcp {

std::string CallError::text() const {
    if (code == 0) return message;
    return "MCP error " + std::to_string(code) + ": " + message;
}

Message Message::Request(json::Value id, std::string method, json::Value params) {
    Message m;
    m.kind = MessageKind::Request;
    m.id = std::move(id);
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

Message Message::Notification(std::string method, json::Value params) {
    Message m;
    m.kind = MessageKind::Notification;
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

Message Message::Result(json::Value id, json::Value result) {
    Message m;
    m.kind = MessageKind::Result;
    m.id = std::move(id);
    m.result = std::move(result);
    return m;
}

Message Message::Error(json::Value id, int code, std::string message, json::Value data) {
    Message m;
    m.kind = MessageKind::Error;
    m.id = std::move(id);
    m.error.code = code;
    m.error.message = std::move(message);
    m.error.data = std::move(data);
    return m;
}

std::string IdKey(const json::Value &id) {
    // A number read from the text is written as that text: no writer needed.
    if (id.kind() == json::Kind::NumberText) return id.NumberText();
    return json::Write(id);
}

// The envelope is written member by member in its fixed order, so that a
// message's params or result are written where they are, not copied into a
// tree first.
std::string Encode(const Message &message) {
    std::string out;
    out.reserve(128);  // room for a typical message at once
    out = "{\"jsonrpc\":\"2.0\"";
    // `head` is the member's comma, quoted name and colon, written at once.
    auto member = [&out](std::string_view head, const json::Value &value) {
        out += head;
        json::WriteTo(out, value);
    };
    auto method = [&out, &message] {
        out += ",\"method\":";
        json::WriteString(out, message.method);
    };
    switch (message.kind) {
    case MessageKind::Request:
        member(",\"id\":", message.id);
        method();
        if (!message.params.is_null()) member(",\"params\":", message.params);
        break;
    case MessageKind::Notification:
        method();
        if (!message.params.is_null()) member(",\"params\":", message.params);
        break;
    case MessageKind::Result:
        member(",\"id\":", message.id);
        if (message.result.is_null()) {
            out += ",\"result\":{}";
        } else {
            member(",\"result\":", message.result);
        }
        break;
    case MessageKind::Error: {
        member(",\"id\":", message.id);
        json::Object e;
        e.set_record(true);
        e.Append("code", message.error.code);
        e.Append("message", message.error.message);
        if (!message.error.data.is_null()) e.Append("data", message.error.data);
        member(",\"error\":", json::Value(std::move(e)));
        break;
    }
    }
    out += '}';
    return out;
}

namespace {

bool ValidId(const json::Value &id) { return id.is_string() || id.is_number(); }

// Moves i past the string literal that starts there; false when it does not end.
bool SkipString(std::string_view text, size_t &i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

// Moves i past the value that starts there without reading it: nesting is
// counted, not recursed into, so any depth costs nothing.
bool SkipValue(std::string_view text, size_t &i) {
    if (i >= text.size()) return false;
    if (text[i] == '"') return SkipString(text, i);
    if (text[i] == '{' || text[i] == '[') {
        size_t depth = 0;
        while (i < text.size()) {
            char c = text[i];
            if (c == '"') {
                if (!SkipString(text, i)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) {
                ++i;
                return true;
            }
            ++i;
        }
        return false;
    }
    size_t start = i;
    while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    return i > start;
}

void SkipSpace(std::string_view text, size_t &i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
}

// What the top level of a text the reader refused still tells: whether it
// is an object, its id when that is a string or a number, and whether it
// names a method. Stops at the first thing it cannot make out.
Incoming Outline(std::string_view text) {
    Incoming out;
    size_t i = 0;
    SkipSpace(text, i);
    if (i >= text.size() || text[i] != '{') return out;
    bool method = false, answer_member = false;
    ++i;
    for (;;) {
        SkipSpace(text, i);
        if (i >= text.size() || text[i] != '"') break;
        size_t key_start = i;
        if (!SkipString(text, i)) break;
        std::string_view key = text.substr(key_start, i - key_start);
        SkipSpace(text, i);
        if (i >= text.size() || text[i] != ':') break;
        ++i;
        SkipSpace(text, i);
        size_t value_start = i;
        // Named before its value is read: a result that cannot be read is still one.
        if (key == "\"result\"" || key == "\"error\"") answer_member = true;
        if (!SkipValue(text, i)) break;
        if (key == "\"id\"") {
            try {
                json::Value id = json::Parse(text.substr(value_start, i - value_start));
                if (ValidId(id)) out.id = std::move(id);
            } catch (const json::ParseError &) {
            }
        } else if (key == "\"method\"") {
            method = true;
        }
        SkipSpace(text, i);
        if (i >= text.size() || text[i] != ',') break;
        ++i;
    }
    out.answer = !method && answer_member;
    return out;
}

// A batch element or a message that is valid JSON but not JSON-RPC.
Incoming Invalid(const json::Value &value, const std::string &why) {
    Incoming out;
    out.problem = CallError{codes::kInvalidRequest, why, {}};
    if (!value.is_object()) return out;
    if (const json::Value *id = value.Find("id"); id && ValidId(*id)) out.id = *id;
    out.answer = !value.Find("method") && (value.Find("result") || value.Find("error"));
    return out;
}

// Reads one message into its place among the items.
void ReadInto(json::Value &value, Incoming &out) {
    try {
        out.message.emplace(FromJson(value));
    } catch (const std::runtime_error &e) {
        out = Invalid(value, e.what());
    }
}

}  // namespace

Message FromJson(json::Value &value) {
    if (!value.is_object()) throw std::runtime_error("JSON-RPC message is not an object");
    json::Object &object = value.AsObject();
    const json::Value *version = object.Find("jsonrpc");
    if (!version || !version->is_string() || version->AsString() != "2.0")
        throw std::runtime_error("JSON-RPC message lacks \"jsonrpc\": \"2.0\"");
    json::Value *id = object.Find("id");
    const json::Value *method = object.Find("method");
    Message m;
    if (method) {
        if (!method->is_string()) throw std::runtime_error("JSON-RPC method is not a string");
        m.method = method->AsString();
        if (json::Value *params = object.Find("params")) m.params = std::move(*params);
        if (id) {
            if (!ValidId(*id)) throw std::runtime_error("JSON-RPC id is neither a string nor a number");
            m.kind = MessageKind::Request;
            m.id = std::move(*id);
        } else {
            m.kind = MessageKind::Notification;
        }
        return m;
    }
    if (!id) throw std::runtime_error("JSON-RPC message has neither method nor id");
    // The id moves last: a message refused on the way keeps it for the refusal.
    if (json::Value *error = object.Find("error")) {
        m.kind = MessageKind::Error;
        if (!error->is_object()) throw std::runtime_error("JSON-RPC error is not an object");
        const json::Value *code = error->Find("code");
        const json::Value *text = error->Find("message");
        if (code && code->is_number() && code->IsInt64()) {
            int64_t c = code->AsInt64();
            m.error.code = (c >= INT32_MIN && c <= INT32_MAX) ? static_cast<int>(c) : codes::kInternalError;
        } else {
            m.error.code = codes::kInternalError;
        }
        if (m.error.code == 0) m.error.code = codes::kInternalError;
        m.error.message = text && text->is_string() ? text->AsString() : "unknown error";
        if (json::Value *data = error->AsObject().Find("data")) m.error.data = std::move(*data);
        m.id = std::move(*id);
        return m;
    }
    json::Value *result = object.Find("result");
    if (!result) throw std::runtime_error("JSON-RPC answer has neither result nor error");
    m.kind = MessageKind::Result;
    m.result = std::move(*result);
    m.id = std::move(*id);
    return m;
}

Inbound Decode(std::string_view text) {
    Inbound in;
    in.bytes = text.size();
    json::Value value;
    try {
        value = json::Parse(text);
    } catch (const json::ParseError &e) {
        Incoming item = Outline(text);
        item.problem = CallError{codes::kParseError, std::string("invalid JSON: ") + e.what(), {}};
        in.items.push_back(std::move(item));
        return in;
    }
    if (!value.is_array()) {
        ReadInto(value, in.items.emplace_back());
        return in;
    }
    in.batch = true;
    if (value.AsArray().empty()) {
        in.items.push_back(Invalid(value, "empty batch"));
        return in;
    }
    in.items.reserve(value.AsArray().size());
    for (json::Value &item : value.AsArray()) ReadInto(item, in.items.emplace_back());
    return in;
}

}  // namespace tmsh::mcp
