// The handlers of registered tools, resources and prompts: each asks the
// script with a synchronous dispatch and turns its reply, JSON or plain
// text, into the protocol result.
//
// A reply is read in two steps. First its JSON is read into the records
// below, members matched by name exactly or else without regard to case:
// a value of the wrong kind makes the whole reply unreadable, and the
// handler falls back to the reply's plain text. Then the records become
// protocol content, where bad base64 or a bad _meta fails the request.
#include <optional>

#include "codec/base64.h"
#include "server.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Thrown by the member readers and caught in ReadListed, so the readers must run inside its try
// block. It carries no message, because the answer is then made from the reply's plain text and no
// error is reported.
struct Unreadable {};

// Readers of one member: absent and null are "not given".
const json::Value *Given(const json::Value &object, std::string_view name) {
    // The pointer leads into the object passed in and is valid only as long as that object is
    // neither moved nor destroyed.
    const json::Value *v = jsonMember(object, name);
    return v && !v->is_null() ? v : nullptr;
}

// Absent, null and "" all come back as "", so later steps cannot tell them apart and treat an
// empty string as "not given".
std::string Text(const json::Value &object, std::string_view name) {
    const json::Value *v = Given(object, name);
    if (!v) return "";
    if (!v->is_string()) throw Unreadable{};
    return v->AsString();
}

const json::Value *Object(const json::Value &object, std::string_view name) {
    const json::Value *v = Given(object, name);
    if (v && !v->is_object()) throw Unreadable{};
    return v;
}

// An empty list gives a pointer and a missing one gives null. ReadListed depends on the difference
// when the list is required.
const json::Value *Array(const json::Value &object, std::string_view name) {
    const json::Value *v = Given(object, name);
    if (v && !v->is_array()) throw Unreadable{};
    return v;
}

// A member kept as raw JSON for a later step (null counts as given).
std::optional<json::Value> Raw(const json::Value &object, std::string_view name) {
    // Checks no kind and copies the value. That is how a _meta of the wrong kind gets past the
    // reading step and fails the request in metaFromJSON, instead of turning the whole reply into
    // plain text.
    const json::Value *v = jsonMember(object, name);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<int64_t> Integer(const json::Value &object, std::string_view name) {
    const json::Value *v = Given(object, name);
    if (!v) return std::nullopt;
    if (!v->is_number()) throw Unreadable{};
    // A number held as text must be written as an integer: "5.0" and "5e0" are unreadable although
    // their value is whole.
    if (v->kind() == json::Kind::NumberText &&
        v->NumberText().find_first_of(".eE") != std::string::npos)
        throw Unreadable{};
    // Guards AsInt64 below: a number that does not fit 64 bits makes the reply unreadable.
    if (!v->IsInt64()) throw Unreadable{};
    return v->AsInt64();
}

// Gives 0 for an absent number, so a priority of 0 looks like none and is not written later.
double Number(const json::Value &object, std::string_view name) {
    const json::Value *v = Given(object, name);
    if (!v) return 0;
    if (!v->is_number()) throw Unreadable{};
    return v->AsDouble();
}

// Zero values stand for "not given"; PutAnnotationsAndMeta leaves them out one by one.
struct annotationsRecord {
    std::vector<std::string> audience;
    std::string lastModified;
    double priority = 0;
};

struct resourceContentsRecord {
    std::string uri, mimeType, text, blob;
};

// Holds the members of every content type at once, and toMCPContent picks those its type uses. The
// size is optional because 0 is a valid size, and meta stays raw until the conversion step.
struct mcpContentItem {
    std::string type, text, data, mimeType, uri, name, title, description;
    std::optional<int64_t> size;
    std::optional<resourceContentsRecord> resource;
    std::optional<annotationsRecord> annotations;
    std::optional<json::Value> meta;
};

// Element readers: a null element is a record of zero values.
annotationsRecord ReadAnnotations(const json::Value &v) {
    annotationsRecord a;
    if (const json::Value *audience = Array(v, "audience")) {
        for (const json::Value &role : audience->AsArray()) {
            // A null role is kept as an empty string, so the others keep their places; any other
            // value that is no string spoils the reply.
            if (!role.is_null() && !role.is_string()) throw Unreadable{};
            a.audience.push_back(role.is_string() ? role.AsString() : "");
        }
    }
    a.lastModified = Text(v, "lastModified");
    a.priority = Number(v, "priority");
    return a;
}

// Reads every member whatever the type, so a wrong kind counts even where the type has no use for
// the member: {"type":"text","text":"hi","size":"big"} is unreadable because of its size.
mcpContentItem ReadContentItem(const json::Value &v) {
    mcpContentItem item;
    // The empty item has no type, and toMCPContent turns it into a text item with empty text.
    if (v.is_null()) return item;
    if (!v.is_object()) throw Unreadable{};
    item.type = Text(v, "type");
    item.text = Text(v, "text");
    item.data = Text(v, "data");
    item.mimeType = Text(v, "mimeType");
    item.uri = Text(v, "uri");
    item.name = Text(v, "name");
    item.title = Text(v, "title");
    item.description = Text(v, "description");
    item.size = Integer(v, "size");
    if (const json::Value *r = Object(v, "resource")) {
        item.resource = resourceContentsRecord{Text(*r, "uri"), Text(*r, "mimeType"), Text(*r, "text"), Text(*r, "blob")};
    }
    if (const json::Value *a = Object(v, "annotations")) item.annotations = ReadAnnotations(*a);
    item.meta = Raw(v, "_meta");
    return item;
}

// The reply's JSON, or nothing when it is no object (null reads as an
// empty object, as an empty record).
std::optional<json::Value> ReplyObject(const std::string &reply) {
    // Only an object or null can be one: a reply of plain text, the common
    // case, is told apart without reading it.
    size_t start = reply.find_first_not_of(" \t\r\n");
    // The "n" lets null through. Text such as "no results" also passes and is then turned away by
    // the parser, while "[1]" is turned away here. A blank reply has no first character and must
    // leave before the index is used.
    if (start == std::string::npos || (reply[start] != '{' && reply[start] != 'n')) return std::nullopt;
    json::Value v;
    try {
        v = json::Parse(reply);
    } catch (const json::ParseError &) {
        // Broken JSON is no error: the callers send a reply such as "{oops" on as plain text.
        return std::nullopt;
    }
    if (v.is_null()) return json::Value(json::Object());
    if (!v.is_object()) return std::nullopt;
    return v;
}

// A reply whose records sit in a list member ("content", "contents",
// "messages"): each element read in turn (a null element is a record of zero
// values), with the reply object for its other members. Nothing when the
// reply is unreadable, or lacks a list it requires.
template <class Item>
struct listedReply {
    std::vector<Item> items;
    json::Value object;
};

// The caller names Item, and Read turns one object element into it. With required false a reply
// object without the list still counts: {"answer":42} is a tool reply with no content, but as a
// resource or prompt reply it is taken as plain text.
template <class Item, class Read>
std::optional<listedReply<Item>> ReadListed(const std::string &reply, std::string_view member, bool required,
                                            Read read) {
    std::optional<json::Value> v = ReplyObject(reply);
    if (!v) return std::nullopt;
    try {
        listedReply<Item> listed;
        const json::Value *list = Array(*v, member);
        if (!list && required) return std::nullopt;
        if (list) {
            for (const json::Value &element : list->AsArray()) {
                // One element of the wrong kind discards the whole reply, including the items
                // already read.
                if (!element.is_null() && !element.is_object()) throw Unreadable{};
                listed.items.push_back(element.is_null() ? Item{} : read(element));
            }
        }
        // Must wait until the loop is done, because list and its elements point into the value
        // that is moved away here.
        listed.object = std::move(*v);
        return listed;
    } catch (const Unreadable &) {
        return std::nullopt;
    }
}

// Failures of the conversion step, answered as errors.
struct ConversionError {
    // Reaches the peer as the text of the failed request, through mcp::Failure.
    std::string message;
};

// A _meta member as an object; null when absent, null or empty.
json::Value metaFromJSON(const std::optional<json::Value> &raw) {
    if (!raw || raw->is_null()) return {};
    if (!raw->is_object()) throw ConversionError{"_meta is not a JSON object: " + notAnObject(*raw)};
    // Copied because the number conversion works in place and the raw value is const here.
    json::Value meta = *raw;
    numbersToDouble(meta);
    // An empty object comes back as null too, so that the callers' one null test leaves the member
    // out.
    return meta.AsObject().empty() ? json::Value() : meta;
}

// Decodes to check the text and encodes the bytes again, so the result carries the encoder's own
// form whatever the script wrote. The failure text is put before the decoder's reason.
std::string Base64Bytes(const std::string &text, const std::string &failure) {
    std::string bytes, why;
    if (!codec::DecodeBase64(text, bytes, why)) throw ConversionError{failure + why};
    return codec::EncodeBase64(bytes);
}

// The starting point of the objects built in this file. Objects taken over from the script, such
// as _meta and structuredContent, do not go through it.
json::Object Record() {
    json::Object o;
    o.set_record(true);
    return o;
}

void PutAnnotationsAndMeta(json::Object &out, const mcpContentItem &item, const json::Value &meta) {
    // Annotations that were given but hold nothing still yield an empty object; only their zero
    // members are dropped. An absent member yields none at all.
    if (item.annotations) {
        json::Object a = Record();
        if (!item.annotations->audience.empty()) {
            json::Array roles;
            for (const std::string &role : item.annotations->audience) roles.push_back(json::Value(role));
            a.Append("audience", json::Value(std::move(roles)));
        }
        if (!item.annotations->lastModified.empty()) a.Append("lastModified", item.annotations->lastModified);
        if (item.annotations->priority != 0) a.Append("priority", item.annotations->priority);
        out.Append("annotations", json::Value(std::move(a)));
    }
    if (!meta.is_null()) out.Append("_meta", meta);
}

json::Value TextContent(const std::string &text) {
    json::Object o = Record();
    o.Append("type", "text");
    o.Append("text", text);
    return json::Value(std::move(o));
}

// Resource contents always carry text or a blob, as readers require.
void PutTextOrBlob(json::Object &out, const std::string &text, const std::string &blob, bool keepText) {
    // With keepText false a blob displaces the text: text "a" with a blob writes the blob alone,
    // while with keepText true both are written. When both are empty the text is written as "", so
    // that one of the two is present in every case.
    if (blob.empty() || keepText) {
        if (!text.empty() || blob.empty()) out.Append("text", text);
    }
    if (!blob.empty()) out.Append("blob", blob);
}

json::Value toMCPContent(const mcpContentItem &item) {
    // Converted before anything is built, so a bad _meta is reported ahead of bad base64 in the
    // same item.
    json::Value meta = metaFromJSON(item.meta);
    json::Object o = Record();
    // Member names match without regard to case, but the type's value does not: "Image" misses
    // this branch and ends up as text.
    if (item.type == "audio" || item.type == "image") {
        o.Append("type", item.type);
        o.Append("mimeType", item.mimeType);
        o.Append("data", Base64Bytes(item.data, item.type + " content is not valid base64: "));
    } else if (item.type == "resource") {
        if (!item.resource) throw ConversionError{"embedded resource content carries no resource"};
        const resourceContentsRecord &r = *item.resource;
        json::Object contents = Record();
        contents.Append("uri", r.uri);
        if (!r.mimeType.empty()) contents.Append("mimeType", r.mimeType);
        // An empty blob skips the decoder and stays empty, which makes PutTextOrBlob write the
        // text.
        std::string blob = r.blob.empty() ? "" : Base64Bytes(r.blob, "embedded resource blob is not valid base64: ");
        PutTextOrBlob(contents, r.text, blob, true);
        o.Append("type", "resource");
        o.Append("resource", json::Value(std::move(contents)));
    } else if (item.type == "resource_link") {
        o.Append("type", "resource_link");
        o.Append("uri", item.uri);
        // The uri and the name are written even when empty; the members below only when they hold
        // something. A size of 0 is written, since size is tested for presence and not for its
        // value.
        o.Append("name", item.name);
        if (!item.title.empty()) o.Append("title", item.title);
        if (!item.description.empty()) o.Append("description", item.description);
        if (!item.mimeType.empty()) o.Append("mimeType", item.mimeType);
        if (item.size) o.Append("size", *item.size);
    } else {
        // Takes every other type, the empty one included: {"type":"video","text":"x"} goes out as
        // the text "x".
        o.Append("type", "text");
        o.Append("text", item.text);
    }
    PutAnnotationsAndMeta(o, item, meta);
    return json::Value(std::move(o));
}

mcp::Outcome Answer(json::Value result) { return mcp::Outcome{std::move(result), std::nullopt}; }

// The arguments as JSON for the script. It gets an object when there are none, or when they cannot
// be written, where PromptArgumentsText gives "null" for a request without arguments.
std::string ArgumentsText(const json::Value &params) {
    const json::Value *arguments = params.Find("arguments");
    if (!arguments || arguments->is_null()) return "{}";
    try {
        // In the order the peer wrote them.
        json::WriteOptions options;
        options.keep_order = true;
        return json::Write(*arguments, options);
    } catch (const json::WriteError &) {
        return "{}";
    }
}

json::Value ToolResult(const listedReply<mcpContentItem> &reply) {
    json::Array content;
    // An item that cannot be converted throws from here, so one bad item fails the whole call and
    // no partial content is sent.
    for (const mcpContentItem &item : reply.items) content.push_back(toMCPContent(item));
    json::Value meta = metaFromJSON(Raw(reply.object, "_meta"));
    json::Object result = Record();
    result.Append("content", json::Value(std::move(content)));
    if (std::optional<json::Value> structured = Raw(reply.object, "structuredContent");
        structured && !structured->is_null()) {
        numbersToDouble(*structured);
        result.Append("structuredContent", std::move(*structured));
    }
    if (!meta.is_null()) result.Append("_meta", std::move(meta));
    return json::Value(std::move(result));
}

// Reports a script's error as a tool result marked isError, not as a failed request, so that the
// peer receives the error's text as content.
json::Value FailedTool(const std::string &text) {
    json::Array content;
    content.push_back(TextContent(text));
    json::Object result = Record();
    result.Append("content", json::Value(std::move(content)));
    result.Append("isError", true);
    return json::Value(std::move(result));
}

struct resourceEntry {
    std::string uri, mimeType, text, blob;
    std::optional<json::Value> meta;
};

json::Value resourceContents(const std::string &reply, const std::string &uri, const std::string &mimeType) {
    auto entry = [&](const resourceEntry &e, const json::Value &meta) {
        json::Object o = Record();
        o.Append("uri", e.uri.empty() ? uri : e.uri);
        if (std::string mime = e.mimeType.empty() ? mimeType : e.mimeType; !mime.empty()) o.Append("mimeType", mime);
        PutTextOrBlob(o, e.text, e.blob, false);
        if (!meta.is_null()) o.Append("_meta", meta);
        return json::Value(std::move(o));
    };
    auto listed = ReadListed<resourceEntry>(reply, "contents", true, [](const json::Value &e) {
        return resourceEntry{Text(e, "uri"), Text(e, "mimeType"), Text(e, "text"), Text(e, "blob"), Raw(e, "_meta")};
    });
    json::Object result = Record();
    json::Array contents;
    if (!listed) {
        // The whole reply becomes the text of a single entry under the requested URI. An empty
        // reply gives an entry with empty text.
        contents.push_back(entry(resourceEntry{uri, mimeType, reply, "", std::nullopt}, json::Value()));
    } else {
        json::Value meta = metaFromJSON(Raw(listed->object, "_meta"));
        for (resourceEntry &e : listed->items) {
            json::Value entryMeta = metaFromJSON(e.meta);
            // Replaced in place, which is why the loop takes its elements by non-const reference;
            // entry then writes the checked form. An empty blob is left alone and means text
            // contents.
            if (!e.blob.empty()) e.blob = Base64Bytes(e.blob, "invalid base64 blob: ");
            contents.push_back(entry(e, entryMeta));
        }
        if (!meta.is_null()) result.Append("_meta", std::move(meta));
    }
    result.Set("contents", json::Value(std::move(contents)));
    return json::Value(std::move(result));
}

struct promptMessage {
    std::string role;
    mcpContentItem content;
};

// Builds the result of a prompt request. The description is the one given at registration and is
// left out when empty.
json::Value PromptResult(const std::string &reply, const std::string &description) {
    auto message = [](const std::string &role, json::Value content) {
        json::Object m = Record();
        m.Append("role", role);
        m.Append("content", std::move(content));
        return json::Value(std::move(m));
    };
    auto listed = ReadListed<promptMessage>(reply, "messages", true, [](const json::Value &m) {
        const json::Value *content = jsonMember(m, "content");
        // A message without content is read as null, which gives an empty item and so an empty
        // text content, not an unreadable reply.
        return promptMessage{Text(m, "role"), ReadContentItem(content ? *content : json::Value())};
    });
    json::Object result = Record();
    if (!description.empty()) result.Append("description", description);
    json::Array messages;
    if (!listed) {
        // Plain text becomes one message in the role "user".
        messages.push_back(message("user", TextContent(reply)));
    } else {
        json::Value meta = metaFromJSON(Raw(listed->object, "_meta"));
        // The role goes out as the script gave it, or as "" when it gave none; only the content is
        // converted.
        for (const promptMessage &m : listed->items) messages.push_back(message(m.role, toMCPContent(m.content)));
        if (!meta.is_null()) result.Append("_meta", std::move(meta));
    }
    result.Set("messages", json::Value(std::move(messages)));
    return json::Value(std::move(result));
}

// The prompt's arguments as the script reads them, or "null" when the
// request names none.
std::string PromptArgumentsText(const json::Value &params) {
    const json::Value *arguments = params.Find("arguments");
    if (!arguments || arguments->is_null()) return "null";
    json::Object texts;
    if (arguments->is_object()) {
        // Keeps string arguments and drops the others: {"n":3,"s":"a"} reaches the script as
        // {"s":"a"}. Arguments that are no object give "{}".
        for (auto &[name, value] : arguments->AsObject())
            if (value.is_string()) texts.Append(name, value);
    }
    return json::Write(json::Value(std::move(texts)));
}

std::string UriOf(const json::Value &params) {
    const json::Value *uri = params.Find("uri");
    // A request without a usable URI gives "", which is still dispatched, so the script decides
    // what to answer.
    return uri && uri->is_string() ? uri->AsString() : "";
}

}  // namespace

namespace {

// Has its own path beside Answering because a script error is answered here with a FailedTool
// result, where Answering fails the request. A reply that cannot be read becomes one text item,
// and a ConversionError fails the request.
mcp::Outcome ToolAnswer(const DispatchOutcome &reply) {
    if (!reply.ok()) return Answer(FailedTool(reply.error->text()));
    auto read = ReadListed<mcpContentItem>(reply.result, "content", false, ReadContentItem);
    if (!read) {
        json::Array content;
        content.push_back(TextContent(reply.result));
        json::Object result = Record();
        result.Append("content", json::Value(std::move(content)));
        return Answer(json::Value(std::move(result)));
    }
    try {
        return Answer(ToolResult(*read));
    } catch (const ConversionError &e) {
        return mcp::Failure(0, e.message);
    }
}

// Answers the message with what `answer` makes of the script's reply.
template <class MakeAnswer>
auto Answering(mcp::Reply reply, MakeAnswer answer) {
    // The returned callback owns the reply and runs once the script has returned. Whatever it
    // needs must be held by value, since the handler that made it is long finished by then.
    return [reply = std::move(reply), answer = std::move(answer)](DispatchOutcome outcome) {
        reply(mcp::Guarded([&]() -> mcp::Outcome {
            // A script error fails the whole request: results of reads and prompts are not given
            // an error mark as tool results are.
            if (!outcome.ok()) return mcp::Failure(0, outcome.error->text());
            try {
                return answer(outcome.result);
            } catch (const ConversionError &e) {
                return mcp::Failure(0, e.message);
            }
        }));
    };
}

}  // namespace

mcp::AsyncHandler toolHandler(std::shared_ptr<serverTarget> target, std::string name) {
    return [target, name](const std::shared_ptr<mcp::Served> &served, mcp::Reply reply) {
        // One copy serves both the test and the dispatch, so a command set by another thread in
        // between cannot make the two disagree.
        dispatchTarget t = target->get();
        if (t.cmd.empty()) {
            // Answered at once on the calling thread, without a dispatch. The return matters: the
            // reply must not be moved into a callback after it has been used.
            reply(mcp::Failure(0, kNoDispatchCommand));
            return;
        }
        serverDispatch(t, *served, "tool_call", name, ArgumentsText(served->params),
                       [reply = std::move(reply)](DispatchOutcome outcome) {
                           reply(mcp::Guarded([&] { return ToolAnswer(outcome); }));
                       });
    };
}

mcp::AsyncHandler resourceHandler(std::shared_ptr<serverTarget> target, std::string mimeType) {
    return [target, mimeType](const std::shared_ptr<mcp::Served> &served, mcp::Reply reply) {
        dispatchTarget t = target->get();
        if (t.cmd.empty()) {
            reply(mcp::Failure(0, kNoDispatchCommand));
            return;
        }
        // Copied out of the request because it is used twice: as the name word of the dispatch,
        // and in the callback, as the URI of entries that give none.
        std::string uri = UriOf(served->params);
        serverDispatch(t, *served, "resource_read", uri, "{}",
                       Answering(std::move(reply), [uri, mimeType](const std::string &result) {
                           return Answer(resourceContents(result, uri, mimeType));
                       }));
    };
}

mcp::AsyncHandler promptHandler(std::shared_ptr<serverTarget> target, std::string name, std::string description) {
    return [target, name, description](const std::shared_ptr<mcp::Served> &served, mcp::Reply reply) {
        dispatchTarget t = target->get();
        if (t.cmd.empty()) {
            reply(mcp::Failure(0, kNoDispatchCommand));
            return;
        }
        // The script gets the registered name, not one read from the request. The description is
        // copied into the callback, which runs after this handler has returned.
        serverDispatch(t, *served, "prompt_get", name, PromptArgumentsText(served->params),
                       Answering(std::move(reply), [description](const std::string &result) {
                           return Answer(PromptResult(result, description));
                       }));
    };
}

}  // namespace tmsh::tclmcp
