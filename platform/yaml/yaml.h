// YAML documents as JSON text.
//
// libfyaml's event parser reads the text; our composer writes each document
// straight to JSON text by the YAML 1.2 core schema, with the package's
// writing conventions (compact, members sorted by the bytes of their names,
// strings escaped as json::WriteString does). A key repeated within one
// mapping is an error at the second key; aliases are expanded as copies
// under bounds on the nodes and bytes they add, so a "billion laughs"
// document is refused at once; nesting is bounded. Keys that are not strings
// become member names through the caller's key printer. No Tcl here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tmsh::yaml {

// A failure with the position (line and column, from 1) it was found at.
class YamlError : public std::runtime_error {
public:
    YamlError(const std::string &message, int line, int column)
        : std::runtime_error(message), line_(line), column_(column) {}
    int line() const { return line_; }
    int column() const { return column_; }

private:
    int line_;
    int column_;
};

struct LoadOptions {
    // Collections nested deeper than this are refused.
    size_t max_depth = 512;
    // Nodes that alias expansion may add to one document.
    size_t max_alias_nodes = 250'000;
    // Bytes of JSON text that alias expansion may add to one document.
    size_t max_alias_bytes = 64 << 20;
    // Texts at least this long are parsed on a thread of their own while
    // the calling thread composes the documents.
    size_t parse_aside_from = 256 << 10;
    // Member name for a mapping key that is not a string (an integer,
    // float, boolean or null). The default writes integers in decimal,
    // floats in the ECMAScript form, booleans and null as JSON words.
    std::function<std::string(const json::Value &key)> key_name;
};

// One document's JSON text.
struct Document {
    std::string json;
    // The writer's message when the document holds a value that JSON cannot
    // hold (NaN, an infinity, nesting deeper than json::Write takes): json
    // is then not to be used.
    std::string unwritable;

    bool writable() const { return unwritable.empty(); }
    bool is_null() const { return json == "null"; }
};

// Reads the documents of one text in order. The text is not copied: it must
// outlive the loader, and stay unchanged, since a long one is read by a
// thread of the loader's own until the loader is destroyed.
class Loader {
public:
    explicit Loader(std::string_view text, LoadOptions options = {});
    ~Loader();
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    // The next document, or nothing at the end of the stream. Throws
    // YamlError; after an error the loader yields nothing more.
    std::optional<Document> Next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tmsh::yaml
