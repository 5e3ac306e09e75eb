/*
 * Turns away new-era traffic at two points. The transport wrapper checks single messages as they
 * arrive and answers a refused request straight through the inner transport, so the session behind
 * it is never involved. The middleware checks again for each call it is handed, which covers batch
 * items and discovery calls that the wrapper lets through.
 */
#include "mcp/era_gate.h"

#include "mcp/protocol.h"

namespace tmsh::mcp {
namespace {

bool NamesNewEra(const Message &m) {
    return m.method != "server/discover" && protocol::IsNewEra(protocol::RequestedVersion(m.params));
}

class RefusingTransport : public Transport {
public:
    explicit RefusingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

    void Start(Callbacks callbacks) override {
        Transport *inner = inner_.get();
        auto deliver = callbacks.message;
        callbacks.message = [inner, deliver](Inbound in) {
            // Answers, batches and items without a message fail this test and reach deliver
            // unchanged; only a lone request or notification can be stopped here.
            if (!in.batch && !in.items.empty() && in.items[0].message && !in.items[0].message->is_answer() &&
                NamesNewEra(*in.items[0].message)) {
                Refuse(*inner, *in.items[0].message);
                return;
            }
            deliver(std::move(in));
        };
        inner_->Start(std::move(callbacks));
    }
    void Send(Outgoing &&message, SentFn sent) override { inner_->Send(std::move(message), std::move(sent)); }
    void Close() override { inner_->Close(); }
    std::string SessionId() const override { return inner_->SessionId(); }
    void WhenWritten(std::function<void()> fn) override { inner_->WhenWritten(std::move(fn)); }
    size_t Unwritten() const override { return inner_->Unwritten(); }

private:
    static void Refuse(Transport &inner, const Message &m) {
        if (m.kind != MessageKind::Request) return;
        CallError e = protocol::UnsupportedVersion(protocol::RequestedVersion(m.params));
        Outgoing out;
        out.kind = Outgoing::Kind::Answer;
        out.text = Encode(Message::Error(m.id, e.code, e.message, e.data));
        // A draining transport underneath counts the request as taken until an answer with its key
        // goes out; without the key, its end would wait for the full limit.
        out.keys = {IdKey(m.id)};
        inner.Send(std::move(out), {});
    }

    std::unique_ptr<Transport> inner_;
};

}  // namespace

AsyncMiddleware NewEraGate() {
    return [](const std::shared_ptr<Served> &served, const AsyncHandler &next, Reply reply) {
        // Tested before the version, so discovery gets this error even when it also names a
        // new-era revision.
        if (served->method == "server/discover") {
            reply(Outcome{{}, protocol::DiscoverRefusal()});
            return;
        }
        std::string version = protocol::RequestedVersion(served->params);
        if (protocol::IsNewEra(version)) {
            reply(Outcome{{}, protocol::UnsupportedVersion(version)});
            return;
        }
        next(served, std::move(reply));
    };
}

std::unique_ptr<Transport> RefusingNewEra(std::unique_ptr<Transport> transport) {
    return std::make_unique<RefusingTransport>(std::move(transport));
}

}  // namespace tmsh::mcp
