/*
 * Fills its own Server with copies of an upstream's lists and sends requests for the copied items
 * on. The client's initialize goes through LazyConnect into Connect, which stores the upstream,
 * sets the identity and mirrors each kind before the message passes on. Later list changes reach
 * Changed, which posts a pass to a worker, while SerialPasses keeps passes of one kind from
 * overlapping. Handlers made by Forward look the upstream up at each request, so they fail once
 * Close has taken upstream_. mu_ guards upstream_, closed_ and the mirrored keys, and is not held
 * while waiting for the upstream.
 */
#include "mcp/proxy.h"

#include <algorithm>
#include <future>
#include <unordered_set>

#include "mcp/protocol.h"
#include "mcp/records.h"
#include "mcp/worker_pool.h"

namespace tmsh::mcp {
namespace {

constexpr int kLogWarn = 4;
constexpr int kLogError = 8;

std::string TextOf(const json::Value &object, const char *member) {
    const json::Value *v = object.Find(member);
    return v && v->is_string() ? v->AsString() : "";
}

// The keys of the last pass that this one did not register.
std::vector<std::string> Gone(const std::vector<std::string> &before, const std::vector<std::string> &now) {
    std::unordered_set<std::string> kept(now.begin(), now.end());
    std::vector<std::string> gone;
    for (const std::string &key : before)
        if (!kept.count(key)) gone.push_back(key);
    return gone;
}

}  // namespace

bool SerialPasses::Request() {
    std::lock_guard lock(mu_);
    // Counted even while a pass runs: this lifts requested_ above the target that pass took, so
    // the loop in Run goes round again.
    ++requested_;
    if (running_) return false;
    // Claimed under the lock, so one caller at a time gets true. That caller has to go on to Run
    // or Abandon, or those in RunAndWait would wait for good.
    running_ = true;
    return true;
}

void SerialPasses::Run(const std::function<void()> &pass) {
    std::unique_lock lock(mu_);
    while (covered_ < requested_) {
        // Taken before the pass starts, since a later request may concern something the pass has
        // already read. With covered_ 0 and requested_ 1 the target is 1; if two requests arrive
        // meanwhile, requested_ is 3, covered_ becomes 1, and one further pass serves both.
        uint64_t target = requested_;
        lock.unlock();
        // Runs unlocked so that Request need not wait for it. An exception here would leave
        // running_ set, and later requests would be counted but not served.
        pass();
        lock.lock();
        covered_ = target;
        cv_.notify_all();
    }
    // Cleared under the same lock that found nothing left to cover, so a new request is either
    // seen by the loop or finds no runner and starts one.
    running_ = false;
    cv_.notify_all();
}

void SerialPasses::RunAndWait(const std::function<void()> &pass) {
    std::unique_lock lock(mu_);
    uint64_t want = ++requested_;
    // Wakes when a pass has covered this number, or when there is no runner, as after Abandon; in
    // the second case this thread becomes the runner.
    cv_.wait(lock, [&] { return covered_ >= want || !running_; });
    if (covered_ >= want) return;
    running_ = true;
    lock.unlock();
    Run(pass);
}

void SerialPasses::Abandon() {
    std::lock_guard lock(mu_);
    // requested_ keeps its count, so the abandoned requests stay open and the next run covers
    // them. Waiters are woken so that one of them can take over.
    running_ = false;
    cv_.notify_all();
}

std::shared_ptr<Proxy> Proxy::Create(ProxyOptions options) {
    // The constructor is private, which rules out make_shared. A shared_ptr has to own the proxy,
    // because its callbacks rely on weak_from_this and shared_from_this.
    return std::shared_ptr<Proxy>(new Proxy(std::move(options)));
}

Proxy::Proxy(ProxyOptions options)
    : options_(std::move(options)), life_(Context::WithCancel(Context::Background())) {
    ServerOptions server;
    server.name = "proxy";
    server.version = "1.0.0";
    server.logging = true;
    server.subscriptions = false;
    server_ = Server::Create(std::move(server));
}

Proxy::~Proxy() { Close(); }

AsyncMiddleware Proxy::LazyConnect() {
    // A strong pointer would keep the proxy alive for as long as the middleware exists.
    std::weak_ptr<Proxy> weak = weak_from_this();
    // Connecting waits for the upstream, so the "initialize" that makes the
    // connection is handled on a worker; every other message passes on
    // the thread it came on.
    AsyncMiddleware connecting = OnWorker(Middleware([weak](Served &served, const MethodHandler &next) -> Outcome {
        if (auto self = weak.lock()) {
            // Concurrent initialize messages block here until the first is done, so all of them
            // see its outcome. The exception is caught inside, because one that left call_once
            // would let the next message connect again.
            std::call_once(self->connect_once_, [&] {
                try {
                    self->Connect(served.params);
                } catch (const std::exception &e) {
                    self->connect_failure_ = "proxy: failed to connect to \"" + self->options_.url + "\": " + e.what();
                }
            });
            // Needs no lock: whoever reads it has passed through call_once, which orders the read
            // after the write.
            if (self->connect_failure_) return Failure(0, *self->connect_failure_);
        }
        return next(served);
    }));
    return [connecting](const std::shared_ptr<Served> &served, const AsyncHandler &next, Reply reply) {
        if (served->method == "initialize") {
            connecting(served, next, std::move(reply));
        } else {
            next(served, std::move(reply));
        }
    };
}

void Proxy::Connect(const json::Value &initialize_params) {
    ClientOptions client;
    const json::Value *info = initialize_params.Find("clientInfo");
    // Set first, so that it stands when clientInfo is missing or Implementation throws before the
    // assignment.
    client.identity = protocol::Identity("mcp-client", "1.0.0");
    try {
        if (info && info->is_object()) client.identity = records::Implementation(*info);
    } catch (const records::Invalid &) {
        // The client's own description of itself does not stop its connection.
    }
    client.log = options_.log;
    client.notifications = {"notifications/tools/list_changed", "notifications/resources/list_changed",
                            "notifications/prompts/list_changed"};
    std::weak_ptr<Proxy> weak = weak_from_this();
    // The proxy owns the client that is given this callback, so a strong pointer could tie the two
    // into a cycle.
    client.on_notification = [weak](const std::string &method, const json::Value &) {
        auto self = weak.lock();
        if (!self) return;
        if (method == "notifications/tools/list_changed") self->Changed(kTools);
        if (method == "notifications/resources/list_changed") self->Changed(kResources);
        if (method == "notifications/prompts/list_changed") self->Changed(kPrompts);
    };
    std::shared_ptr<Client> upstream = Client::Connect(life_, options_.upstream_transport(), std::move(client));
    bool recorded;
    {
        std::lock_guard lock(mu_);
        // Settles the race with Close: either closed_ is already set and the new client is closed
        // here, or upstream_ is stored first and Close takes it. The throw below becomes
        // connect_failure_ in LazyConnect.
        recorded = !closed_;
        if (recorded) upstream_ = upstream;
    }
    if (!recorded) {
        upstream->Close();
        throw std::runtime_error("the proxy has stopped");
    }

    std::string name = "proxy", version = "1.0.0";
    if (const json::Value &identity = upstream->server_info(); !identity.is_null()) {
        // TextOf gives empty text for a missing member, so an upstream that states a name but no
        // version replaces "1.0.0" with "", unless the options set a version.
        name = TextOf(identity, "name");
        version = TextOf(identity, "version");
    }
    if (!options_.name.empty()) name = options_.name;
    if (!options_.version.empty()) version = options_.version;
    server_->SetIdentity(std::move(name), std::move(version));

    // Mirror catches its own errors, so a failed listing does not fail the connect. If a change
    // has already started a pass on a worker, RunAndWait waits for a later one instead of running
    // beside it.
    for (Kind kind : {kTools, kResources, kPrompts}) passes_[kind].RunAndWait([&] { Mirror(kind); });
}

void Proxy::Changed(Kind kind) {
    // A change told before upstream_ is stored is not lost, as Connect mirrors every kind
    // afterwards. Request is asked last because a true answer obliges this method to run or
    // abandon the pass.
    if (!upstream() || !passes_[kind].Request()) return;
    if (ScriptWorkers().Post([self = shared_from_this(), kind] {
            self->passes_[kind].Run([&] { self->Mirror(kind); });
        }))
        return;
    // Without this running_ would stay set and later changes would only be counted. The next
    // change that gets a worker makes up for this one.
    passes_[kind].Abandon();
    if (options_.log) options_.log(kLogWarn, "proxy: too much work waits: an upstream list change is left unmirrored");
}

// What differs between the lists a proxy mirrors.
struct Proxy::Listing {
    const char *kind;        // as the skip report names it
    const char *method;      // the upstream's listing
    const char *items_key;   // its array of items
    const char *key_member;  // the member that keys an item
    json::Value (*shape)(json::Value);
    void (Server::*add)(json::Value, AsyncHandler);
    size_t (Server::*remove)(const std::vector<std::string> &);
    std::vector<std::string> Proxy::*keys;  // mirrored last time, under mu_
};

// MirrorList hands the values of key_member to the remove method, so the member named here must be
// the one by which the server knows the item.
const Proxy::Listing Proxy::kToolList = {"tool", "tools/list", "tools", "name", records::Tool,
                                       &Server::AddTool, &Server::RemoveTools, &Proxy::tools_};
const Proxy::Listing Proxy::kResourceList = {"resource", "resources/list", "resources", "uri", records::Resource,
                                           &Server::AddResource, &Server::RemoveResources, &Proxy::resources_};
const Proxy::Listing Proxy::kTemplateList = {"template", "resources/templates/list", "resourceTemplates",
                                           "uriTemplate", records::ResourceTemplate, &Server::AddResourceTemplate,
                                           &Server::RemoveResourceTemplates, &Proxy::templates_};
const Proxy::Listing Proxy::kPromptList = {"prompt", "prompts/list", "prompts", "name", records::Prompt,
                                         &Server::AddPrompt, &Server::RemovePrompts, &Proxy::prompts_};

void Proxy::Mirror(Kind kind) {
    std::shared_ptr<Client> client = upstream();
    // Stop cancels life_ but leaves upstream_ in place, so the pointer alone does not tell whether
    // mirroring may go on.
    if (!client || life_->done()) return;
    try {
        switch (kind) {
        case kTools:
            MirrorList(*client, kToolList, Forward("tools/call", {"name", "arguments"}));
            break;
        case kResources: {
            // Templates belong to this kind because Connect handles no notification of their own:
            // a resources change lists both again.
            AsyncHandler read = Forward("resources/read", {"uri"});
            MirrorList(*client, kResourceList, read);
            MirrorList(*client, kTemplateList, read);
            break;
        }
        case kPrompts:
            MirrorList(*client, kPromptList, Forward("prompts/get", {"name", "arguments"}));
            break;
        case kKinds: break;
        }
    } catch (const std::exception &e) {
        if (options_.log) options_.log(kLogError, std::string("proxy: mirroring failed: ") + e.what());
    }
}

// A pass registers what the upstream lists now, replacing definitions of
// the same key in place, and only then removes what it no longer lists: a
// request during the pass never misses an item that stays. An item the
// server refuses is reported and left out; a listing that fails ends the
// walk, and what came before stays.
void Proxy::MirrorList(Client &upstream, const Listing &listing, const AsyncHandler &forward) {
    std::vector<std::string> before;
    {
        std::lock_guard lock(mu_);
        // Copied so that mu_ is free during the listing. Passes of one kind do not overlap, so no
        // other pass changes these keys meanwhile.
        before = this->*listing.keys;
    }
    // With a, b and c mirrored before and a and d listed now, d is added first, this becomes {a,
    // d}, and Gone yields b and c for removal.
    std::vector<std::string> now;
    try {
        upstream.ListAll(life_, listing.method, listing.items_key, [&](const json::Value &item) {
            std::string key = TextOf(item, listing.key_member);
            try {
                ((*server_).*listing.add)(listing.shape(item), forward);
                // Reached only when the server took the item. A refused one stays out, so its
                // earlier definition, if there was one, is removed below.
                now.push_back(std::move(key));
            } catch (const std::exception &e) {
                if (options_.skipped) options_.skipped(listing.kind, key, e.what());
            }
        });
    } catch (const std::exception &) {
    }
    ((*server_).*listing.remove)(Gone(before, now));
    std::lock_guard lock(mu_);
    this->*listing.keys = std::move(now);
}

// Sends the listed members of the request's params upstream, within the
// request's own context (a cancelled request is cancelled upstream too),
// and answers with the upstream's answer as it came.
AsyncHandler Proxy::Forward(const char *method, std::vector<const char *> members) {
    std::weak_ptr<Proxy> weak = weak_from_this();
    // The handler keeps bare pointers to the method and member names, so callers must pass strings
    // that outlive it, such as literals.
    return [weak, method, members = std::move(members)](const std::shared_ptr<Served> &served, Reply reply) {
        auto self = weak.lock();
        // The shared pointer keeps the client alive through the call even if Close clears
        // upstream_ on another thread.
        std::shared_ptr<Client> upstream = self ? self->upstream() : nullptr;
        if (!upstream) {
            reply(Failure(0, "the proxy has no upstream connection"));
            return;
        }
        json::Object params;
        // Other members of the request, such as _meta, are not copied; a listed member that is
        // absent stays absent.
        for (const char *member : members)
            if (const json::Value *v = served->params.Find(member)) params.Append(member, *v);
        upstream->CallAsync(served->context(), method, json::Value(std::move(params)), std::move(reply));
    };
}

std::shared_ptr<Client> Proxy::upstream() const {
    std::lock_guard lock(mu_);
    return upstream_;
}

// Leaves upstream_ alone, which is why handlers can go on forwarding.
void Proxy::Stop() { life_->Cancel("the proxy has stopped"); }

void Proxy::Close() {
    std::shared_ptr<Client> upstream;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Moved out under the lock but closed after it, so a callback that reaches upstream()
        // during the close does not meet a held mu_. A second Close finds null here.
        upstream = std::move(upstream_);
    }
    life_->Cancel("the proxy has stopped");
    if (upstream) upstream->Close();
}

}  // namespace tmsh::mcp
