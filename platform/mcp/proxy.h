// A server that mirrors one upstream server: the upstream's tools,
// resources, resource templates and prompts appear as its own, and every
// call, read and prompt request for one of them is forwarded upstream and
// answered with the upstream's answer.
//
// The upstream is connected lazily, by the first "initialize" the proxy's
// own client sends, so that the upstream meets that client's identity and
// the client meets the upstream's. A failed connect is final: every later
// "initialize" is answered with the same failure, and nothing is retried.
// When the upstream announces that a list changed, that kind is mirrored
// again; the passes of one kind run one after another, and a change told
// during a pass makes one more pass follow it, so the last pass always
// starts after the last change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/client.h"
#include "mcp/context.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

// Runs the passes of some work one at a time, so that a request made
// while a pass runs is served by a pass that starts after it: requests are
// numbered, and a pass covers those made before it started.
class SerialPasses {
public:
    // Numbers a request; true when no pass runs, and the caller must start
    // Run (the request is then its to serve).
    bool Request();
    // Runs passes until every request so far is covered. `pass` must not
    // throw.
    void Run(const std::function<void()> &pass);
    // Requests a pass and returns once one that started after this call
    // has finished, running passes here when none runs elsewhere.
    void RunAndWait(const std::function<void()> &pass);
    // Gives up the passes Request asked the caller to start.
    void Abandon();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t requested_ = 0;
    uint64_t covered_ = 0;
    bool running_ = false;
};

struct ProxyOptions {
    // The upstream's endpoint, as the connect failure names it.
    std::string url;
    // Makes the transport to the upstream; called once, by the connect.
    std::function<std::unique_ptr<ClientTransport>()> upstream_transport;
    // When not empty, they replace the upstream's name and version in the
    // identity the proxy answers "initialize" with.
    std::string name;
    std::string version;
    // Told of each upstream definition the proxy's server refused, which
    // is left out: its kind ("tool", "resource", "template", "prompt"),
    // its key and the refusal. Any thread.
    std::function<void(const std::string &kind, const std::string &key, const std::string &why)> skipped;
    // The upstream client's own log.
    Logger log;
};

class Proxy : public std::enable_shared_from_this<Proxy> {
public:
    static std::shared_ptr<Proxy> Create(ProxyOptions options);
    ~Proxy();

    // The proxy's own server: named "proxy" 1.0.0 until the upstream is
    // connected, announcing logging and whatever kinds it mirrors, without
    // subscriptions or completions.
    const std::shared_ptr<Server> &server() const { return server_; }
    // The receiving middleware that connects upstream on the first
    // "initialize" and answers every "initialize" with a failed connect's
    // failure; every other message passes.
    AsyncMiddleware LazyConnect();
    // Gives up a connect or a mirroring under way, and mirrors no more:
    // the run is stopping. Forwarding goes on until Close. Any thread.
    void Stop();
    // Ends the upstream connection and any mirroring under way; forwarded
    // requests fail from now on. Idempotent; any thread.
    void Close();

private:
    enum Kind { kTools, kResources, kPrompts, kKinds };

    explicit Proxy(ProxyOptions options);
    void Connect(const json::Value &initialize_params);
    void Changed(Kind kind);
    // One list the proxy mirrors, and the four.
    struct Listing;
    static const Listing kToolList, kResourceList, kTemplateList, kPromptList;
    void Mirror(Kind kind);
    void MirrorList(Client &upstream, const Listing &listing, const AsyncHandler &forward);
    // Answers by passing the request upstream; never waits.
    AsyncHandler Forward(const char *method, std::vector<const char *> members);
    std::shared_ptr<Client> upstream() const;

    ProxyOptions options_;
    std::shared_ptr<Server> server_;
    Context::Ptr life_;  // the connect's and the mirroring's; ends with Stop or Close
    std::once_flag connect_once_;
    std::optional<std::string> connect_failure_;  // written once, inside connect_once_
    SerialPasses passes_[kKinds];

    mutable std::mutex mu_;
    std::shared_ptr<Client> upstream_;
    bool closed_ = false;
    // The keys mirrored by the last pass of each kind.
    std::vector<std::string> tools_, resources_, templates_, prompts_;
};

}  // namespace tmsh::mcp
