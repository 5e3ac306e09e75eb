// Fuzzes what an MCP peer sends this client: an event stream cut into
// chunks at the places the input chooses, each event's data read as
// JSON-RPC, and every message's members shaped as protocol records. Any
// input is read or refused with an exception; the same stream fed in one
// piece gives the same events; no event exceeds the reader's limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/sse.h"

using namespace tmsh;

namespace {

constexpr size_t kLimit = 1024;

void Check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> Events(std::string_view stream, const std::vector<size_t> &cuts, bool &ok) {
    mcp::SseReader reader(kLimit);
    std::vector<std::string> out;
    size_t at = 0;
    ok = true;
    auto feed = [&](std::string_view part) {
        if (!ok) return;
        ok = reader.Feed(part, [&](mcp::SseEvent &&e) {
            Check(e.data.size() <= kLimit);
            out.push_back(std::move(e.data));
        });
    };
    for (size_t cut : cuts) {
        if (cut <= at || cut > stream.size()) continue;
        feed(stream.substr(at, cut - at));
        at = cut;
    }
    feed(stream.substr(at));
    return out;
}

void Shape(const json::Value &v) {
    using Fn = json::Value (*)(json::Value);
    for (Fn fn : {mcp::records::Implementation, mcp::records::Tool, mcp::records::Resource,
                  mcp::records::ResourceTemplate, mcp::records::Prompt, mcp::records::Content,
                  mcp::records::ResourceContents, mcp::records::CallToolResult,
                  mcp::records::ReadResourceResult, mcp::records::GetPromptResult}) {
        // An answer that is no record of its kind is refused, and only so.
        try {
            json::Write(fn(v));
        } catch (const mcp::records::Invalid &) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose where the stream is cut.
    std::vector<size_t> cuts;
    for (size_t c = data[0] % 7 + 1, step = data[1] % 13 + 1; c < size; c += step) cuts.push_back(c);
    std::string_view stream(reinterpret_cast<const char *>(data) + 2, size - 2);

    bool whole_ok, cut_ok;
    std::vector<std::string> whole = Events(stream, {}, whole_ok);
    std::vector<std::string> pieces = Events(stream, cuts, cut_ok);
    if (whole_ok && cut_ok) Check(whole == pieces);

    for (const std::string &text : whole) {
        // Decoding never throws: what cannot be read is kept as a problem.
        mcp::Inbound in = mcp::Decode(text);
        Check(!in.items.empty());
        for (const mcp::Incoming &item : in.items) {
            mcp::IdKey(item.id);
            if (!item.message) continue;
            const mcp::Message &m = *item.message;
            mcp::IdKey(m.id);
            Shape(m.params);
            Shape(m.result);
            // What is written reads back as the same kind of message.
            if (m.kind != mcp::MessageKind::Notification) {
                mcp::Inbound again = mcp::Decode(mcp::Encode(m));
                Check(again.items.size() == 1 && again.items[0].message && again.items[0].message->kind == m.kind);
            }
            if (const json::Value *meta = m.result.Find("_meta"); meta && meta->is_object())
                for (auto &[key, value] : meta->AsObject()) mcp::records::ReservedMetaKey(key);
        }
    }
    return 0;
}
