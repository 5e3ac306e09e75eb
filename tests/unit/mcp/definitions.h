// Small pieces the server's and the proxy's tests build their servers from.
#pragma once

#include <string>

#include "json/json.h"
#include "mcp/server.h"

namespace tmsh::mcp::testing {

inline json::Value J(const char *text) { return json::Parse(text); }

inline Outcome Ok(json::Value result) { return Outcome{std::move(result), std::nullopt}; }

// A tool of that name whose input is any object.
inline json::Value Tool(const std::string &name) {
    json::Object o;
    o.Append("name", name);
    o.Append("inputSchema", J(R"({"type":"object"})"));
    return json::Value(std::move(o));
}

// Answers with the params it was given.
inline MethodHandler Echo() {
    return [](Served &s) { return Ok(s.params); };
}

}  // namespace tmsh::mcp::testing
