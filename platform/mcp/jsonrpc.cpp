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

std::string IdKey(const json::Value &id) { return json::Write(id); }

std::string Encode(const Message &message) {
    json::Object o;
    o.set_record(true);
    o.Append("jsonrpc", "2.0");
    switch (message.kind) {
    case MessageKind::Request:
        o.Append("id", message.id);
        o.Append("method", message.method);
        if (!message.params.is_null()) o.Append("params", message.params);
        break;
    case MessageKind::Notification:
        o.Append("method", message.method);
        if (!message.params.is_null()) o.Append("params", message.params);
        break;
    case MessageKind::Result:
        o.Append("id", message.id);
        o.Append("result", message.result.is_null() ? json::Value(json::Object()) : message.result);
        break;
    case MessageKind::Error: {
        o.Append("id", message.id);
        json::Object e;
        e.set_record(true);
        e.Append("code", message.error.code);
        e.Append("message", message.error.message);
        if (!message.error.data.is_null()) e.Append("data", message.error.data);
        o.Append("error", json::Value(std::move(e)));
        break;
    }
    }
    return json::Write(json::Value(std::move(o)));
}

namespace {

bool ValidId(const json::Value &id) { return id.is_string() || id.is_number(); }

}  // namespace

Message FromJson(const json::Value &value) {
    if (!value.is_object()) throw std::runtime_error("JSON-RPC message is not an object");
    const json::Value *version = value.Find("jsonrpc");
    if (!version || !version->is_string() || version->AsString() != "2.0")
        throw std::runtime_error("JSON-RPC message lacks \"jsonrpc\": \"2.0\"");
    const json::Value *id = value.Find("id");
    const json::Value *method = value.Find("method");
    Message m;
    if (method) {
        if (!method->is_string()) throw std::runtime_error("JSON-RPC method is not a string");
        m.method = method->AsString();
        if (const json::Value *params = value.Find("params")) m.params = *params;
        if (id) {
            if (!ValidId(*id)) throw std::runtime_error("JSON-RPC id is neither a string nor a number");
            m.kind = MessageKind::Request;
            m.id = *id;
        } else {
            m.kind = MessageKind::Notification;
        }
        return m;
    }
    if (!id) throw std::runtime_error("JSON-RPC message has neither method nor id");
    m.id = *id;
    if (const json::Value *error = value.Find("error")) {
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
        if (const json::Value *data = error->Find("data")) m.error.data = *data;
        return m;
    }
    const json::Value *result = value.Find("result");
    if (!result) throw std::runtime_error("JSON-RPC answer has neither result nor error");
    m.kind = MessageKind::Result;
    m.result = *result;
    return m;
}

std::vector<Message> Decode(std::string_view text) {
    json::Value value;
    try {
        value = json::Parse(text);
    } catch (const json::ParseError &e) {
        throw std::runtime_error(std::string("invalid JSON: ") + e.what());
    }
    std::vector<Message> out;
    if (value.is_array()) {
        for (const json::Value &item : value.AsArray()) out.push_back(FromJson(item));
    } else {
        out.push_back(FromJson(value));
    }
    return out;
}

}  // namespace tmsh::mcp
