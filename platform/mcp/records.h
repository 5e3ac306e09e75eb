// The protocol's records in the shape this library hands out.
//
// Answers from a peer are read into these shapes: known members only, in
// the protocol's order, optional members left out when empty, required ones
// present (with their zero value when the peer left them out). Objects are
// json records so that they are written in that order. Each takes its input
// by value and moves the members it keeps: pass an answer no longer needed
// with std::move. A member that holds a list of records must be an array
// of objects (or missing, or null): anything else throws Invalid, as a
// result that is no record of its kind.
#pragma once

#include <stdexcept>

#include "json/json.h"

namespace tmsh::mcp::records {

class Invalid : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

json::Value Implementation(json::Value in);
json::Value Tool(json::Value in);
json::Value Resource(json::Value in);
json::Value ResourceTemplate(json::Value in);
json::Value Prompt(json::Value in);
json::Value Content(json::Value in);
json::Value ResourceContents(json::Value in);
json::Value CallToolResult(json::Value in);
json::Value ReadResourceResult(json::Value in);
json::Value GetPromptResult(json::Value in);

// Whether a _meta key is reserved by the protocol: the text before the
// first "/" has "modelcontextprotocol" or "mcp" as its second dot-separated
// label.
bool ReservedMetaKey(std::string_view key);

}  // namespace tmsh::mcp::records
