#include "mcp/stdio_transport.h"

#include <atomic>

#include "mcp/fd_pump.h"
#include "mcp/line_framing.h"

namespace tmsh::mcp {
namespace {

// Messages waiting for a server that does not read them: past this many
// bytes a send fails instead of queuing more.
constexpr size_t kMaxUnreadInput = size_t{16} << 20;

// What the reading thread (the pump or its host) keeps of a connection.
struct Reading {
    Reading(Transport::Callbacks callbacks, size_t max_message)
        : callbacks(std::move(callbacks)), lines(max_message), max_message(max_message) {}

    Transport::Callbacks callbacks;
    LineReader lines;
    size_t max_message;
    std::atomic<bool> quiet{false};  // Close was called: nothing more is told
    std::atomic<bool> ended{false};

    void Output(std::string_view bytes) {
        if (quiet || lines.spent()) return;
        bool ok = lines.Feed(bytes, [this](std::string_view line) {
            if (!quiet && callbacks.message) callbacks.message(Decode(line));
        });
        if (!ok) End("message exceeds the limit of " + std::to_string(max_message) + " bytes");
    }

    void End(const std::string &reason) {
        if (quiet || ended.exchange(true)) return;
        if (callbacks.closed) callbacks.closed(reason);
    }
};

class StdioTransport : public ClientTransport {
public:
    explicit StdioTransport(StdioOptions options) : options_(std::move(options)) {}

    ~StdioTransport() override {
        if (process_) Quiet();
    }

    void Start(Callbacks callbacks) override {
        auto reading = std::make_shared<Reading>(std::move(callbacks), options_.max_message);
        Subprocess::Handlers handlers;
        // After an oversized message the output is read and dropped.
        handlers.output = [reading](std::string_view bytes) { reading->Output(bytes); };
        handlers.output_ended = [reading](const std::string &reason) {
            reading->End(reason == "end of file" ? "server closed its output" : "reading from server: " + reason);
        };
        process_ = Subprocess::Start(options_.program, std::move(handlers));
        process_->RefuseWritingAbove(kMaxUnreadInput);
        reading_ = reading;
    }

    void Send(Outgoing &&message, SentFn sent) override {
        std::string error;
        if (!process_) {
            error = "transport not started";
        } else {
            switch (process_->Write(Line(std::move(message.text)))) {
                case PumpedFds::Queued::kYes: break;
                case PumpedFds::Queued::kClosed: error = "connection closed"; break;
                case PumpedFds::Queued::kFull:
                    error = "the server is not reading its input (" + std::to_string(kMaxUnreadInput) +
                            " bytes wait for it)";
                    break;
            }
        }
        if (sent) sent(error);
    }

    void Close() override {
        if (!process_) return;
        Quiet();
        if (OnPumpThread()) return;
        process_->WaitReaped(options_.close_step * 3 + std::chrono::milliseconds(200));
    }

    void SetProtocolVersion(const std::string &) override {}
    // The server's messages already come on the one output it has.
    void ListenToServer() override {}

private:
    // Nothing more is told, and the program is ended in steps; never blocks.
    void Quiet() {
        reading_->quiet = true;
        process_->StopReading();
        process_->BeginClose(options_.close_step);
    }

    StdioOptions options_;
    std::shared_ptr<Subprocess> process_;
    std::shared_ptr<Reading> reading_;
};

}  // namespace

std::unique_ptr<ClientTransport> NewStdioTransport(StdioOptions options) {
    return std::make_unique<StdioTransport>(std::move(options));
}

}  // namespace tmsh::mcp
