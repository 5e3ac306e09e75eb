/*
 * Forms and reads the JSON values by which a client and a server settle on a protocol revision.
 * Revisions are dates written as text and both lists run newest first, so a first match is the
 * newest and front() is the newest of all. A client sends DiscoverParams, then DiscoveredVersion
 * or RetryVersion turns the answer or the refusal into a revision, with empty text meaning none. A
 * server answers initialize with NegotiatedVersion and refuses a request's revision with
 * UnsupportedVersion.
 */
#include "mcp/protocol.h"

#include <algorithm>

namespace tmsh::mcp::protocol {
namespace {

json::Object Record() {
    json::Object o;
    o.set_record(true);
    return o;
}

// The first of our revisions of the new era that the list holds.
std::string NewestShared(const json::Value &list) {
    // A value that is not an array counts as a list without a shared revision.
    if (!list.is_array()) return "";
    // Our own order decides, not the peer's: ["2025-11-25", "2026-07-28"] gives "2026-07-28",
    // while ["2025-11-25"] alone gives empty text, because that revision is skipped as old.
    for (const std::string &ours : ClientVersions()) {
        if (!IsNewEra(ours)) continue;
        for (const json::Value &v : list.AsArray())
            if (v.is_string() && v.AsString() == ours) return ours;
    }
    return "";
}

}  // namespace

const std::vector<std::string> &ClientVersions() {
    // Allocated once and never freed, so the reference stays valid even while static objects are
    // destroyed at exit.
    static const auto &versions =
        *new std::vector<std::string>{"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

const std::vector<std::string> &ServedVersions() {
    static const auto &versions = *new std::vector<std::string>{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

// Year-month-day dates sort as text, but other texts are compared too: "draft" counts as new,
// since 'd' sorts after '2'. Where the revision must be a known one, check IsClientVersion as
// well.
bool IsNewEra(std::string_view version) { return !version.empty() && version >= kNewEraVersion; }

bool IsClientVersion(std::string_view version) {
    const auto &known = ClientVersions();
    return std::find(known.begin(), known.end(), version) != known.end();
}

json::Value Identity(const std::string &name, const std::string &version) {
    json::Object o = Record();
    o.Append("name", name);
    o.Append("version", version);
    return json::Value(std::move(o));
}

json::Object NewEraMeta(const std::string &version, const json::Value &identity, const json::Value &capabilities) {
    json::Object meta;
    meta.Append(kMetaProtocolVersion, version);
    meta.Append(kMetaClientInfo, identity);
    meta.Append(kMetaClientCapabilities, capabilities);
    return meta;
}

json::Value DiscoverParams(const std::string &version, const json::Value &identity, const json::Value &capabilities) {
    json::Object params;
    params.Append("_meta", json::Value(NewEraMeta(version, identity, capabilities)));
    return json::Value(std::move(params));
}

std::string DiscoveredVersion(const json::Value &result, const std::string &asked) {
    const json::Value *caps = result.Find("capabilities");
    if (!caps || !caps->is_object()) return "";
    // A supportedVersions member decides alone: if it holds nothing shared, the answer is empty
    // and protocolVersion is not looked at.
    if (const json::Value *supported = result.Find("supportedVersions")) return NewestShared(*supported);
    if (const json::Value *version = result.Find("protocolVersion")) {
        // Both tests are needed: IsClientVersion alone admits the older revisions, IsNewEra alone
        // admits ones this client does not know.
        if (!version->is_string() || !IsNewEra(version->AsString()) || !IsClientVersion(version->AsString())) return "";
        return version->AsString();
    }
    // Neither list nor revision: a server that names itself speaks the one asked.
    return ServerIdentity(result).is_null() ? "" : asked;
}

std::string RetryVersion(const CallError &refusal) {
    if (refusal.code != codes::kUnsupportedProtocolVersion) return "";
    // The versions a refusal lists: an array, or an object holding one
    // under "supported" or "supportedVersions".
    const json::Value *list = &refusal.data;
    if (refusal.data.is_object()) {
        list = refusal.data.Find("supported");
        if (!list) list = refusal.data.Find("supportedVersions");
    }
    return list ? NewestShared(*list) : "";
}

json::Value ServerIdentity(const json::Value &result) {
    const json::Value *info = result.Find("serverInfo");
    if (!info || !info->is_object()) {
        // A serverInfo that is not an object is treated like a missing one, and the identity is
        // then sought under the new era's _meta key.
        const json::Value *meta = result.Find("_meta");
        info = meta ? meta->Find(kMetaServerInfo) : nullptr;
    }
    return info && info->is_object() ? *info : json::Value();
}

json::Value InitializeParams(const json::Value &identity, const json::Value &capabilities) {
    json::Object params = Record();
    params.Append("capabilities", capabilities);
    params.Append("clientInfo", identity);
    // Not ClientVersions().front(), which is of the new era and is not agreed on through
    // initialize.
    params.Append("protocolVersion", kInitializeVersion);
    return json::Value(std::move(params));
}

std::string NegotiatedVersion(const json::Value &initialize_params) {
    const json::Value *asked = initialize_params.Find("protocolVersion");
    const auto &served = ServedVersions();
    // "2025-03-26" is echoed back; "2026-07-28", a number or no member at all gives "2025-11-25".
    if (asked && asked->is_string() && std::find(served.begin(), served.end(), asked->AsString()) != served.end())
        return asked->AsString();
    return served.front();
}

std::string RequestedVersion(const json::Value &params) {
    const json::Value *meta = params.Find("_meta");
    const json::Value *version = meta ? meta->Find(kMetaProtocolVersion) : nullptr;
    return version && version->is_string() ? version->AsString() : "";
}

CallError UnsupportedVersion(const std::string &requested) {
    json::Array supported;
    for (const std::string &v : ServedVersions()) supported.emplace_back(v);
    json::Object data = Record();
    data.Append("supported", json::Value(std::move(supported)));
    data.Append("requested", requested);
    return CallError{codes::kUnsupportedProtocolVersion, "unsupported protocol version", json::Value(std::move(data))};
}

CallError DiscoverRefusal() {
    return CallError{codes::kMethodNotFound, "server/discover is not supported; use initialize", {}};
}

}  // namespace tmsh::mcp::protocol
