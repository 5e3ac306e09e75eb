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
    ++requested_;
    if (running_) return false;
    running_ = true;
    return true;
}

void SerialPasses::Run(const std::function<void()> &pass) {
    std::unique_lock lock(mu_);
    while (covered_ < requested_) {
        uint64_t target = requested_;
        lock.unlock();
        pass();
        lock.lock();
        covered_ = target;
        cv_.notify_all();
    }
    running_ = false;
    cv_.notify_all();
}

void SerialPasses::RunAndWait(const std::function<void()> &pass) {
    std::unique_lock lock(mu_);
    uint64_t want = ++requested_;
    cv_.wait(lock, [&] { return covered_ >= want || !running_; });
    if (covered_ >= want) return;
    running_ = true;
    lock.unlock();
    Run(pass);
}

void SerialPasses::Abandon() {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
}

std::shared_ptr<Proxy> Proxy::Create(ProxyOptions options) {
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

Middleware Proxy::LazyConnect() {
    std::weak_ptr<Proxy> weak = weak_from_this();
    return [weak](Served &served, const MethodHandler &next) -> Outcome {
        if (served.method == "initialize") {
            if (auto self = weak.lock()) {
                std::call_once(self->connect_once_, [&] {
                    try {
                        self->Connect(served.params);
                    } catch (const std::exception &e) {
                        self->connect_failure_ =
                            "proxy: failed to connect to \"" + self->options_.url + "\": " + e.what();
                    }
                });
                if (self->connect_failure_) return Failure(0, *self->connect_failure_);
            }
        }
        return next(served);
    };
}

void Proxy::Connect(const json::Value &initialize_params) {
    ClientOptions client;
    const json::Value *info = initialize_params.Find("clientInfo");
    client.identity = info && info->is_object() ? records::Implementation(*info)
                                                : protocol::Identity("mcp-client", "1.0.0");
    client.log = options_.log;
    client.notifications = {"notifications/tools/list_changed", "notifications/resources/list_changed",
                            "notifications/prompts/list_changed"};
    std::weak_ptr<Proxy> weak = weak_from_this();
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
        recorded = !closed_;
        if (recorded) upstream_ = upstream;
    }
    if (!recorded) {
        upstream->Close();
        throw std::runtime_error("the proxy has stopped");
    }

    std::string name = "proxy", version = "1.0.0";
    if (const json::Value &identity = upstream->server_info(); !identity.is_null()) {
        name = TextOf(identity, "name");
        version = TextOf(identity, "version");
    }
    if (!options_.name.empty()) name = options_.name;
    if (!options_.version.empty()) version = options_.version;
    server_->SetIdentity(std::move(name), std::move(version));

    for (Kind kind : {kTools, kResources, kPrompts}) passes_[kind].RunAndWait([&] { Mirror(kind); });
}

void Proxy::Changed(Kind kind) {
    if (!upstream() || !passes_[kind].Request()) return;
    if (ScriptWorkers().Post([self = shared_from_this(), kind] {
            self->passes_[kind].Run([&] { self->Mirror(kind); });
        }))
        return;
    passes_[kind].Abandon();
    if (options_.log) options_.log(kLogWarn, "proxy: too much work waits: an upstream list change is left unmirrored");
}

void Proxy::Mirror(Kind kind) {
    std::shared_ptr<Client> client = upstream();
    if (!client || life_->done()) return;
    try {
        switch (kind) {
        case kTools: MirrorTools(*client); break;
        case kResources: MirrorResources(*client); break;
        case kPrompts: MirrorPrompts(*client); break;
        case kKinds: break;
        }
    } catch (const std::exception &e) {
        if (options_.log) options_.log(kLogError, std::string("proxy: mirroring failed: ") + e.what());
    }
}

// Each pass registers what the upstream lists now, replacing definitions
// of the same key in place, and only then removes what it no longer lists:
// a request during the pass never misses an item that stays.
void Proxy::MirrorTools(Client &upstream) {
    MethodHandler forward = Forward("tools/call", {"name", "arguments"});
    std::vector<std::string> before;
    {
        std::lock_guard lock(mu_);
        before = tools_;
    }
    std::vector<std::string> now = Walk(upstream, "tools/list", "tools", "tool", records::Tool, "name",
                                        [&](json::Value tool) { server_->AddTool(std::move(tool), forward); });
    server_->RemoveTools(Gone(before, now));
    std::lock_guard lock(mu_);
    tools_ = std::move(now);
}

void Proxy::MirrorResources(Client &upstream) {
    MethodHandler forward = Forward("resources/read", {"uri"});
    std::vector<std::string> resources_before, templates_before;
    {
        std::lock_guard lock(mu_);
        resources_before = resources_;
        templates_before = templates_;
    }
    std::vector<std::string> resources =
        Walk(upstream, "resources/list", "resources", "resource", records::Resource, "uri",
             [&](json::Value resource) { server_->AddResource(std::move(resource), forward); });
    std::vector<std::string> templates =
        Walk(upstream, "resources/templates/list", "resourceTemplates", "template", records::ResourceTemplate,
             "uriTemplate", [&](json::Value t) { server_->AddResourceTemplate(std::move(t), forward); });
    server_->RemoveResources(Gone(resources_before, resources));
    server_->RemoveResourceTemplates(Gone(templates_before, templates));
    std::lock_guard lock(mu_);
    resources_ = std::move(resources);
    templates_ = std::move(templates);
}

void Proxy::MirrorPrompts(Client &upstream) {
    MethodHandler forward = Forward("prompts/get", {"name", "arguments"});
    std::vector<std::string> before;
    {
        std::lock_guard lock(mu_);
        before = prompts_;
    }
    std::vector<std::string> now = Walk(upstream, "prompts/list", "prompts", "prompt", records::Prompt, "name",
                                        [&](json::Value prompt) { server_->AddPrompt(std::move(prompt), forward); });
    server_->RemovePrompts(Gone(before, now));
    std::lock_guard lock(mu_);
    prompts_ = std::move(now);
}

std::vector<std::string> Proxy::Walk(Client &upstream, const char *method, const char *items_key,
                                     const std::string &kind, json::Value (*shape)(const json::Value &),
                                     const char *key_member,
                                     const std::function<void(json::Value definition)> &add) {
    std::vector<std::string> keys;
    try {
        upstream.ListAll(life_, method, items_key, [&](const json::Value &item) {
            json::Value definition = shape(item);
            std::string key = TextOf(definition, key_member);
            try {
                add(std::move(definition));
                keys.push_back(std::move(key));
            } catch (const std::exception &e) {
                if (options_.skipped) options_.skipped(kind, key, e.what());
            }
        });
    } catch (const std::exception &) {
        // A listing that fails ends this kind's walk; what came stays.
    }
    return keys;
}

// Sends the listed members of the request's params upstream, within the
// request's own context (a cancelled request is cancelled upstream too),
// and answers with the upstream's answer as it came.
MethodHandler Proxy::Forward(const char *method, std::vector<const char *> members) {
    std::weak_ptr<Proxy> weak = weak_from_this();
    return [weak, method, members = std::move(members)](Served &served) -> Outcome {
        auto self = weak.lock();
        std::shared_ptr<Client> upstream = self ? self->upstream() : nullptr;
        if (!upstream) return Failure(0, "the proxy has no upstream connection");
        json::Object params;
        for (const char *member : members)
            if (const json::Value *v = served.params.Find(member)) params.Append(member, *v);
        auto answer = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> answered = answer->get_future();
        upstream->CallAsync(served.context(), method, json::Value(std::move(params)),
                            [answer](Outcome outcome) { answer->set_value(std::move(outcome)); });
        return answered.get();
    };
}

std::shared_ptr<Client> Proxy::upstream() const {
    std::lock_guard lock(mu_);
    return upstream_;
}

void Proxy::Stop() { life_->Cancel("the proxy has stopped"); }

void Proxy::Close() {
    std::shared_ptr<Client> upstream;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        upstream = std::move(upstream_);
    }
    life_->Cancel("the proxy has stopped");
    if (upstream) upstream->Close();
}

}  // namespace tmsh::mcp
