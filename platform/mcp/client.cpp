#include "mcp/client.h"

#include <algorithm>
#include <unordered_set>

#include "mcp/records.h"

namespace tmsh::mcp {
namespace {

json::Object Record() {
    json::Object o;
    o.set_record(true);
    return o;
}

json::Value Identity(const ClientOptions &options) {
    json::Object o = Record();
    o.Append("name", options.name);
    o.Append("version", options.version);
    return json::Value(std::move(o));
}

json::Value Capabilities(const ClientOptions &options) {
    json::Object caps;
    json::Object roots;
    roots.Append("listChanged", true);
    caps.Append("roots", json::Value(std::move(roots)));
    if (options.on_elicit) {
        json::Object elicitation;
        elicitation.Append("form", json::Value(json::Object()));
        caps.Append("elicitation", json::Value(std::move(elicitation)));
    }
    return json::Value(std::move(caps));
}

// The versions a -32022 refusal lists, from its data: an array, or an
// object holding one under "supported" or "supportedVersions".
std::vector<std::string> SupportedVersions(const json::Value &data) {
    const json::Value *list = &data;
    if (data.is_object()) {
        list = data.Find("supported");
        if (!list) list = data.Find("supportedVersions");
    }
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    for (const json::Value &v : list->AsArray()) {
        if (v.is_string()) out.push_back(v.AsString());
    }
    return out;
}

// Whether a discovery result describes a server: its identity and
// capabilities, and a revision of the discovery era when it names one. Some
// servers answer every unknown method with an empty result; they are met
// with "initialize" instead.
bool DiscoveryAnswer(const json::Value &result) {
    const json::Value *info = result.Find("serverInfo");
    const json::Value *caps = result.Find("capabilities");
    if (!info || !info->is_object() || !caps || !caps->is_object()) return false;
    const json::Value *version = result.Find("protocolVersion");
    if (!version) return true;
    if (!version->is_string() || version->AsString() < kDiscoveryVersion) return false;
    const auto &known = ClientProtocolVersions();
    return std::find(known.begin(), known.end(), version->AsString()) != known.end();
}

}  // namespace

const std::vector<std::string> &ClientProtocolVersions() {
    static const std::vector<std::string> &versions =
        *new std::vector<std::string>{"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

std::shared_ptr<Client> Client::Connect(const Context::Ptr &ctx, std::unique_ptr<Transport> transport,
                                        ClientOptions options) {
    std::shared_ptr<Client> client(new Client);
    client->session_ = std::make_shared<Session>(std::move(transport), options.log);
    Session &session = *client->session_;
    session.SetRequestHandler("roots/list", [](const Message &, Session::Respond respond) {
        json::Object result;
        result.Append("roots", json::Value(json::Array()));
        respond(Outcome{json::Value(std::move(result)), std::nullopt});
    });
    if (options.on_elicit) {
        auto elicit = options.on_elicit;
        session.SetRequestHandler("elicitation/create", [elicit](const Message &m, Session::Respond respond) {
            elicit(m.params, std::move(respond));
        });
    }
    if (options.on_notification) {
        for (const std::string &method : options.notifications) {
            auto fn = options.on_notification;
            session.SetNotificationHandler(method, [fn](const Message &m) { fn(m.method, m.params); });
        }
    }
    client->capabilities_sent_ = Capabilities(options);
    try {
        session.Start();
        if (!client->Discover(ctx, options)) client->Initialize(ctx, options);
    } catch (...) {
        // Dropping the session ends the transport without waiting: a
        // subprocess is taken down by the close sequence in the background.
        client.reset();
        if (ctx->done()) throw std::runtime_error(ctx->reason());
        throw;
    }
    return client;
}

Client::~Client() = default;

bool Client::Discover(const Context::Ptr &ctx, const ClientOptions &options) {
    std::string version = kDiscoveryVersion;
    for (int attempt = 0; attempt < 2; ++attempt) {
        json::Object meta;
        meta.Append("io.modelcontextprotocol/protocolVersion", version);
        meta.Append("io.modelcontextprotocol/clientInfo", Identity(options));
        meta.Append("io.modelcontextprotocol/clientCapabilities", capabilities_sent_);
        json::Object params;
        params.Append("_meta", json::Value(std::move(meta)));
        try {
            json::Value result = session_->Call(ctx, "server/discover", json::Value(std::move(params)));
            if (!DiscoveryAnswer(result)) return false;
            Adopt(result);
            if (protocol_version_.empty()) protocol_version_ = version;
            transport().SetProtocolVersion(protocol_version_);
            return true;
        } catch (const RequestFailed &e) {
            if (ctx->done()) throw;
            if (attempt > 0 || e.error().code != codes::kUnsupportedProtocolVersion) return false;
            std::vector<std::string> offered = SupportedVersions(e.error().data);
            std::string chosen;
            for (const std::string &ours : ClientProtocolVersions()) {
                if (std::find(offered.begin(), offered.end(), ours) != offered.end()) {
                    chosen = ours;
                    break;
                }
            }
            if (chosen.empty() || chosen < kDiscoveryVersion) return false;
            version = chosen;
        }
    }
    return false;
}

void Client::Initialize(const Context::Ptr &ctx, const ClientOptions &options) {
    json::Object params = Record();
    params.Append("capabilities", capabilities_sent_);
    params.Append("clientInfo", Identity(options));
    params.Append("protocolVersion", kInitializeVersion);
    json::Value result;
    try {
        result = session_->Call(ctx, "initialize", json::Value(std::move(params)));
    } catch (const RequestFailed &e) {
        throw std::runtime_error(std::string("calling \"initialize\": ") + e.what());
    }
    const json::Value *version = result.Find("protocolVersion");
    std::string v = version && version->is_string() ? version->AsString() : "";
    const auto &known = ClientProtocolVersions();
    if (std::find(known.begin(), known.end(), v) == known.end())
        throw std::runtime_error("unsupported protocol version \"" + v + "\"");
    Adopt(result);
    protocol_version_ = v;
    transport().SetProtocolVersion(v);
    session_->Notify("notifications/initialized", nullptr);
}

void Client::Adopt(const json::Value &result) {
    if (const json::Value *info = result.Find("serverInfo"); info && info->is_object())
        server_info_ = records::Implementation(*info);
    if (const json::Value *caps = result.Find("capabilities"); caps && caps->is_object())
        capabilities_ = *caps;
    else
        capabilities_ = json::Value(json::Object());
    if (const json::Value *text = result.Find("instructions"); text && text->is_string())
        instructions_ = text->AsString();
    if (const json::Value *v = result.Find("protocolVersion"); v && v->is_string()) protocol_version_ = v->AsString();
}

bool Client::HasCapability(const std::string &name) const {
    const json::Value *v = capabilities_.Find(name);
    return v && !v->is_null();
}

json::Value Client::Call(const Context::Ptr &ctx, const std::string &method, json::Value params) {
    return session_->Call(ctx, method, std::move(params));
}

void Client::CallAsync(const Context::Ptr &ctx, const std::string &method, json::Value params,
                       Session::DoneFn done) {
    session_->Request(ctx, method, std::move(params), std::move(done));
}

void Client::ListAll(const Context::Ptr &ctx, const std::string &method, const std::string &items_key,
                     const std::function<void(const json::Value &item)> &on_item) {
    std::string cursor;
    std::unordered_set<std::string> seen;
    size_t items_seen = 0;
    for (size_t pages = 1;; ++pages) {
        json::Object params;
        if (!cursor.empty()) params.Append("cursor", cursor);
        json::Value page = session_->Call(ctx, method, json::Value(std::move(params)));
        if (const json::Value *items = page.Find(items_key); items && items->is_array()) {
            items_seen += items->AsArray().size();
            if (items_seen > kMaxListItems)
                throw std::runtime_error("the server listed more than " + std::to_string(kMaxListItems) + " items");
            for (const json::Value &item : items->AsArray()) on_item(item);
        }
        const json::Value *next = page.Find("nextCursor");
        if (!next || !next->is_string() || next->AsString().empty()) return;
        cursor = next->AsString();
        if (!seen.insert(cursor).second)
            throw std::runtime_error("the server repeated a cursor");
        if (pages == kMaxListPages)
            throw std::runtime_error("the server sent more than " + std::to_string(kMaxListPages) + " pages");
    }
}

void Client::Ping(const Context::Ptr &ctx) { session_->Call(ctx, "ping", nullptr); }

void Client::Close() { session_->Close(); }

}  // namespace tmsh::mcp
