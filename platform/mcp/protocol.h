// The protocol revisions and the rules of the handshake, for both sides.
//
// Two eras: up to 2025-11-25 a connection agrees on a revision once, with
// "initialize"; from 2026-07-28 every request names its revision and the
// client's capabilities in its _meta, and "server/discover" tells a client
// what a server offers. A revision is of the new era when it sorts at or
// after the era's first as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/jsonrpc.h"

namespace tmsh::mcp::protocol {

constexpr const char *kNewEraVersion = "2026-07-28";
// The revision a client asks for with "initialize".
constexpr const char *kInitializeVersion = "2025-11-25";

// _meta keys of the new era.
constexpr const char *kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
constexpr const char *kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr const char *kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr const char *kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// Revisions a client accepts from a server, newest first.
const std::vector<std::string> &ClientVersions();
// Revisions a server of this library speaks, newest first: the agreement
// in "initialize" (the new era, which has none, is refused).
const std::vector<std::string> &ServedVersions();

bool IsNewEra(std::string_view version);
bool IsClientVersion(std::string_view version);

// An implementation record: {"name", "version"}.
json::Value Identity(const std::string &name, const std::string &version);

// Params of "server/discover" at a revision.
json::Value DiscoverParams(const std::string &version, const json::Value &identity, const json::Value &capabilities);
// The _meta every request of a new-era client carries.
json::Object NewEraMeta(const std::string &version, const json::Value &identity, const json::Value &capabilities);
// Whether a discovery result (to a request at revision `asked`) describes a
// server of the new era that this client can speak to, and at which
// revision; empty when it does not. Some servers answer every unknown
// method with an empty result; they are met with "initialize" instead.
std::string DiscoveredVersion(const json::Value &result, const std::string &asked);
// After a -32022 refusal of discovery: the revision to ask again with, or
// empty when none of the server's is of the new era and ours.
std::string RetryVersion(const CallError &refusal);
// The server's identity in a discovery or initialize result (null when it gave none).
json::Value ServerIdentity(const json::Value &result);
json::Value InitializeParams(const json::Value &identity, const json::Value &capabilities);

// The revision a server answers "initialize" with: the client's when it
// is served, else the newest served.
std::string NegotiatedVersion(const json::Value &initialize_params);
// The revision a message's params name in _meta; empty when they name
// none as a text.
std::string RequestedVersion(const json::Value &params);
// A server's refusals of the new era: of a request naming its revision,
// and of "server/discover".
CallError UnsupportedVersion(const std::string &requested);
CallError DiscoverRefusal();

}  // namespace tmsh::mcp::protocol
