/*
 * Connects a client to a server over a given transport and then carries its requests. Connect
 * installs the handlers and sending middleware first; the handshake then starts the session, tries
 * discovery and falls back to initialize when that yields no agreed version. Whichever succeeds
 * records what the server said and sets the agreed revision on the transport. Later calls go
 * through the session, with ListAll adding a bounded page walk on top. The _meta holder and the
 * subscription wait are shared by pointer with session callbacks, so those callbacks need no
 * pointer to the client.
 */
#include "mcp/client.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_set>

#include "mcp/protocol.h"
#include "mcp/records.h"

namespace tmsh::mcp {
namespace {

constexpr const char *kListenAcknowledged = "notifications/subscriptions/acknowledged";

json::Value Capabilities(const ClientOptions &options) {
    json::Object caps;
    json::Object roots;
    roots.Append("listChanged", true);
    caps.Append("roots", json::Value(std::move(roots)));
    // Announced only with a handler, matching Connect, which registers "elicitation/create" under
    // the same condition. With one, the result is
    // {"roots":{"listChanged":true},"elicitation":{"form":{}}}.
    if (options.on_elicit) {
        json::Object elicitation;
        elicitation.Append("form", json::Value(json::Object()));
        caps.Append("elicitation", json::Value(std::move(elicitation)));
    }
    return json::Value(std::move(caps));
}

// A missing entry, a missing flag or a flag that is not a boolean all count as not advertised.
bool Advertises(const json::Value &capabilities, const char *list) {
    const json::Value *cap = capabilities.Find(list);
    const json::Value *changed = cap ? cap->Find("listChanged") : nullptr;
    return changed && changed->is_bool() && changed->AsBool();
}

}  // namespace

// The _meta every request of a new-era client carries, once the handshake
// has agreed on the era; none before.
struct Client::NewEra {
    // Guards the pointer only. The value behind it is const, so Add can copy the pointer and read
    // the value after the lock is released.
    std::mutex mu;
    std::shared_ptr<const json::Value> meta;

    void Set(json::Value value) {
        auto fresh = std::make_shared<const json::Value>(std::move(value));
        std::lock_guard lock(mu);
        meta = std::move(fresh);
    }
    std::shared_ptr<const json::Value> Get() {
        std::lock_guard lock(mu);
        return meta;
    }
    void Add(json::Value &params) {
        std::shared_ptr<const json::Value> meta = Get();
        if (!meta) return;
        // Requests sent with null params, such as ping, need an object to carry _meta.
        if (!params.is_object()) params = json::Value(json::Object());
        json::Value *own = params.AsObject().Find("_meta");
        if (!own || !own->is_object()) {
            params.AsObject().Set("_meta", *meta);
            return;
        }
        // Merged key by key, so other entries the caller put in its own _meta stay.
        for (const auto &[key, value] : meta->AsObject()) own->AsObject().Set(key, value);
    }
};

// Waits, within a context, for the first of two outcomes of a listen request:
// the server's acknowledgement or the request's failure.
struct Client::ListenWait {
    std::mutex mu;
    std::condition_variable cv;
    bool acknowledged = false;
    std::optional<std::string> failed;

    void Acknowledge() {
        std::lock_guard lock(mu);
        acknowledged = true;
        cv.notify_all();
    }
    void Fail(std::string why) {
        std::lock_guard lock(mu);
        // Keeps the first failure only, and none once acknowledged: a subscription that ends
        // later, when the client closes, is not a failure to open it.
        if (!acknowledged && !failed) failed = std::move(why);
        cv.notify_all();
    }
};

std::shared_ptr<Client> Client::Connect(const Context::Ptr &ctx, std::unique_ptr<ClientTransport> transport,
                                        ClientOptions options) {
    std::shared_ptr<Client> client(new Client);
    // Taken before the move below hands ownership to the session; the pointer is valid only as
    // long as the session keeps the transport.
    client->transport_ = transport.get();
    // Rooted in its own background context rather than in ctx, so the end of the connect call's
    // context does not end the subscription.
    client->life_ = Context::WithCancel(Context::Background());
    SessionOptions session_options;
    session_options.log = options.log;
    client->session_ = std::make_shared<Session>(std::move(transport), std::move(session_options));
    Session &session = *client->session_;
    session.SetRequestHandler("roots/list", [](std::shared_ptr<IncomingRequest> request) {
        json::Object result;
        result.Append("roots", json::Value(json::Array()));
        request->Respond(Outcome{json::Value(std::move(result)), std::nullopt});
    });
    if (options.on_elicit) session.SetRequestHandler("elicitation/create", options.on_elicit);
    if (options.on_send) session.AddSendingMiddleware(options.on_send);
    // In place before the session starts: the era is agreed while it runs.
    client->new_era_ = std::make_shared<NewEra>();
    // Until SpeakNewEra stores a value, Add returns at once and leaves params untouched, so
    // discovery and the old handshake pass through unchanged.
    session.AddSendingMiddleware([era = client->new_era_](const Context::Ptr &, const std::string &, json::Value &params) {
        era->Add(params);
    });
    if (options.on_notification) {
        for (const std::string &method : options.notifications) {
            // Copied into each handler, because options is gone once Connect returns while the
            // handlers live on with the session.
            auto fn = options.on_notification;
            session.SetNotificationHandler(method, [fn](const Message &m) { fn(m.method, m.params); });
        }
    }
    client->identity_ =
        options.identity.is_null() ? protocol::Identity(options.name, options.version) : options.identity;
    client->capabilities_sent_ = Capabilities(options);
    try {
        client->Handshake(ctx, options);
    } catch (...) {
        // Dropping the session ends the transport without waiting: a
        // subprocess is taken down by the close sequence in the background.
        client->life_->Cancel("connect failed");
        client.reset();
        // A context that ended shows up as some request failure; its own reason replaces that
        // text.
        if (ctx->done()) throw std::runtime_error(ctx->reason());
        throw;
    }
    return client;
}

Client::~Client() { life_->Cancel("client closed"); }

void Client::Handshake(const Context::Ptr &ctx, const ClientOptions &options) {
    listen_ = std::make_shared<ListenWait>();
    // Registered before Start, so an acknowledgement cannot arrive without a handler.
    session_->SetNotificationHandler(kListenAcknowledged, [wait = listen_](const Message &) { wait->Acknowledge(); });
    session_->Start();
    if (Discover(ctx)) {
        // A new-era server asks for input within the request that needs it:
        // only notifications come on a subscription.
        if (options.on_notification) Listen(ctx);
        return;
    }
    Initialize(ctx);
    if (options.on_notification || options.on_elicit) transport_->ListenToServer();
}

// A client of the new era asks for the list changes the server offers on a
// subscription of its own, which stays open until the client closes.
void Client::Listen(const Context::Ptr &ctx) {
    json::Object filter;
    for (auto [list, member] : {std::pair{"tools", "toolsListChanged"}, std::pair{"resources", "resourcesListChanged"},
                                std::pair{"prompts", "promptsListChanged"}}) {
        // Capabilities of {"tools":{"listChanged":true},"prompts":{}} give the filter
        // {"toolsListChanged":true}.
        if (Advertises(capabilities_, list)) filter.Append(member, true);
    }
    // With nothing on offer no request is sent, and the handshake still succeeds.
    if (filter.empty()) return;
    json::Object params;
    params.Append("notifications", json::Value(std::move(filter)));
    auto wait = listen_;
    // Sent under life_, not ctx, because it has to outlast the handshake. Any outcome that comes
    // before the acknowledgement counts as failure, even one without an error, since an answer
    // means the subscription is over.
    session_->Request(life_, "subscriptions/listen", json::Value(std::move(params)), [wait](Outcome outcome) {
        wait->Fail(outcome.error ? outcome.error->text() : "the server ended the subscription");
    });
    // Registered before the wait's lock is taken: if ctx has already ended, OnDone runs the
    // callback right here, and Fail locks the same mutex. The wait below then finds the failure
    // and does not block.
    auto stop = ctx->OnDone([wait](const std::string &reason) { wait->Fail(reason); });
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->acknowledged || wait->failed; });
    lock.unlock();
    ctx->RemoveOnDone(stop);
    if (!wait->acknowledged) throw std::runtime_error("opening subscriptions/listen: " + *wait->failed);
}

// Returns false when the server should be met with initialize instead. At most two attempts are
// made: a refusal of the first may lead to another revision through RetryVersion, and a refusal of
// the second gives up. Errors other than RequestFailed pass to the caller.
bool Client::Discover(const Context::Ptr &ctx) {
    std::string version = protocol::kNewEraVersion;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Repeated on each attempt so that the transport and the message name the same revision.
        transport_->SetProtocolVersion(version);
        try {
            json::Value result = session_->Call(ctx, "server/discover",
                                                protocol::DiscoverParams(version, identity_, capabilities_sent_));
            std::string agreed = protocol::DiscoveredVersion(result, version);
            // Checked before Adopt, so nothing is kept from an answer that agrees on no version.
            if (agreed.empty()) return false;
            Adopt(result);
            SpeakNewEra(agreed);
            return true;
        } catch (const RequestFailed &e) {
            // Falling back to initialize would be pointless under an ended context; Connect turns
            // this into the context's reason.
            if (ctx->done()) throw;
            if (attempt > 0) return false;
            version = protocol::RetryVersion(e.error());
            if (version.empty()) return false;
        }
    }
    return false;
}

void Client::SpeakNewEra(const std::string &version) {
    protocol_version_ = version;
    // The agreed revision may differ from the one the attempt was sent with.
    transport_->SetProtocolVersion(version);
    new_era_->Set(json::Value(protocol::NewEraMeta(version, identity_, capabilities_sent_)));
}

void Client::Initialize(const Context::Ptr &ctx) {
    // The handshake of the old era names no revision outside the message.
    transport_->SetProtocolVersion("");
    json::Value result;
    try {
        result = session_->Call(ctx, "initialize", protocol::InitializeParams(identity_, capabilities_sent_));
    } catch (const RequestFailed &e) {
        throw std::runtime_error(std::string("calling \"initialize\": ") + e.what());
    }
    const json::Value *version = result.Find("protocolVersion");
    std::string v = version && version->is_string() ? version->AsString() : "";
    // Tested before Adopt, so a refused server leaves no identity or capabilities behind.
    if (!protocol::IsClientVersion(v)) throw std::runtime_error("unsupported protocol version \"" + v + "\"");
    Adopt(result);
    protocol_version_ = v;
    transport_->SetProtocolVersion(v);
    // Comes last, after the transport has been given the agreed revision.
    session_->Notify("notifications/initialized", nullptr);
}

// Shared by both handshakes. Afterwards capabilities_ is an object even if the server sent none,
// while a missing identity or instructions leaves the member as it was.
void Client::Adopt(const json::Value &result) {
    json::Value identity = protocol::ServerIdentity(result);
    if (!identity.is_null()) server_info_ = records::Implementation(identity);
    if (const json::Value *caps = result.Find("capabilities"); caps && caps->is_object())
        capabilities_ = *caps;
    else
        capabilities_ = json::Value(json::Object());
    if (const json::Value *text = result.Find("instructions"); text && text->is_string())
        instructions_ = text->AsString();
}

bool Client::HasCapability(const std::string &name) const {
    const json::Value *v = capabilities_.Find(name);
    // An empty object counts as present, an explicit null does not.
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
    size_t items_seen = 0, bytes_seen = 0;
    for (size_t pages = 1;; ++pages) {
        json::Object params;
        if (!cursor.empty()) params.Append("cursor", cursor);
        // A promise can only be moved; holding it by shared pointer makes the callback copyable.
        auto promise = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> future = promise->get_future();
        session_->Request(ctx, method, json::Value(std::move(params)),
                          [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
        // Blocks with no time limit of its own until the session delivers the outcome, so the walk
        // must not run on the thread that delivers answers.
        Outcome page = future.get();
        if (page.error) throw RequestFailed(*page.error);
        bytes_seen += page.bytes;
        if (bytes_seen > kMaxListBytes)
            throw std::runtime_error("the server's pages exceed " + std::to_string(kMaxListBytes >> 20) + " MiB");
        // A page without items is not an error; the walk goes on to its cursor.
        if (const json::Value *items = page.result.Find(items_key); items && !items->is_null()) {
            if (!items->is_array()) throw std::runtime_error("the server's \"" + items_key + "\" is not an array");
            items_seen += items->AsArray().size();
            // Tested before the page is handed out: with 99,900 items seen, a page of 200 throws
            // and none of its items reach on_item. Items of earlier pages have been delivered by
            // then.
            if (items_seen > kMaxListItems)
                throw std::runtime_error("the server listed more than " + std::to_string(kMaxListItems) + " items");
            for (const json::Value &item : items->AsArray()) {
                if (!item.is_object())
                    throw std::runtime_error("the server's \"" + items_key + "\" holds an item that is not an object");
                on_item(item);
            }
        }
        const json::Value *next = page.result.Find("nextCursor");
        if (!next || !next->is_string() || next->AsString().empty()) return;
        cursor = next->AsString();
        // Remembers every cursor, so longer cycles are caught too: when the pages return A, B, A,
        // the third page's cursor ends the walk.
        if (!seen.insert(cursor).second) throw std::runtime_error("the server repeated a cursor");
        // Reached only when another page is due, so a listing of exactly 10000 pages still
        // succeeds.
        if (pages == kMaxListPages)
            throw std::runtime_error("the server sent more than " + std::to_string(kMaxListPages) + " pages");
    }
}

void Client::Ping(const Context::Ptr &ctx) { session_->Call(ctx, "ping", nullptr); }

void Client::Close() {
    // Ends the listen request's context before the session closes; on a second call the context
    // has already ended and this does nothing.
    life_->Cancel("client closed");
    session_->Close();
}

}  // namespace tmsh::mcp
