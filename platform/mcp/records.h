// The protocol's records in the shape this library hands out.
//
// Answers from a peer are read into these shapes: known members only, in
// the protocol's order, optional members left out when empty, required ones
// present (with their zero value when the peer left them out). Objects are
// json records so that they are written in that order.
#pragma once

#include "json/json.h"

namespace tmsh::mcp::records {

json::Value Implementation(const json::Value &in);
json::Value Tool(const json::Value &in);
json::Value Resource(const json::Value &in);
json::Value ResourceTemplate(const json::Value &in);
json::Value Prompt(const json::Value &in);
json::Value Content(const json::Value &in);
json::Value ResourceContents(const json::Value &in);
json::Value CallToolResult(const json::Value &in);
json::Value ReadResourceResult(const json::Value &in);
json::Value GetPromptResult(const json::Value &in);

// Whether a _meta key is reserved by the protocol: the text before the
// first "/" has "modelcontextprotocol" or "mcp" as its second dot-separated
// label.
bool ReservedMetaKey(std::string_view key);

}  // namespace tmsh::mcp::records
