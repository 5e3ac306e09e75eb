// The loader: event records from the source, on this thread or on one of
// their own for long texts, composed into documents.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "yaml/composer.h"
#include "yaml/events.h"
#include "yaml/scalars.h"
#include "yaml/yaml.h"

namespace tmsh::yaml {
namespace {

constexpr size_t kBatchEvents = 8192;

std::string Quote(std::string_view text) {
    std::string out;
    json::WriteString(out, text.size() > 80 ? text.substr(0, 80) : text);
    return out;
}

// Hands out the batches of one text in order.
class Feed {
public:
    virtual ~Feed() = default;
    // The next batch; valid until the next call.
    virtual const EventBatch &Next() = 0;
};

// Parses when the composer asks for more.
class InlineFeed : public Feed {
public:
    InlineFeed(std::string_view text, size_t max_depth) : source_(text, max_depth) {}
    const EventBatch &Next() override {
        source_.Fill(batch_, kBatchEvents);
        return batch_;
    }

private:
    EventSource source_;
    EventBatch batch_;
};

// Parses on a thread of its own, a few batches ahead of the composer. The
// thread stops at the end of the text, after an error, or when the feed is
// destroyed; the libfyaml parser is used by that thread alone until it has
// been joined.
class ThreadFeed : public Feed {
public:
    ThreadFeed(std::string_view text, size_t max_depth) : source_(text, max_depth) {
        for (size_t i = 0; i < kBatchesAhead + 1; ++i) free_.push_back(std::make_unique<EventBatch>());
        worker_ = std::thread([this] { Run(); });
    }

    ~ThreadFeed() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    const EventBatch &Next() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (current_) free_.push_back(std::move(current_));
        changed_.notify_all();
        changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
        if (ready_.empty()) return end_;
        current_ = std::move(ready_.front());
        ready_.pop_front();
        return *current_;
    }

private:
    static constexpr size_t kBatchesAhead = 4;
    static constexpr size_t kFirstBatchEvents = 512;

    void Run() {
        for (bool first = true;;) {
            std::unique_ptr<EventBatch> batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
                if (stop_) return;
                batch = std::move(free_.front());
                free_.pop_front();
            }
            // A small first batch lets the composer start early.
            bool last = Fill(*batch, first ? kFirstBatchEvents : kBatchEvents);
            first = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ready_.push_back(std::move(batch));
                ended_ = last;
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    // Whether the batch ends the stream. A failure inside the source (out
    // of memory) ends it with its message.
    bool Fill(EventBatch &batch, size_t limit) {
        try {
            source_.Fill(batch, limit);
            return source_.finished();
        } catch (const std::exception &e) {
            batch.Clear();
            Event error;
            error.kind = Event::Kind::Error;
            error.text = Span{Span::kInBuffer, std::string_view(e.what()).size()};
            batch.buffer = e.what();
            batch.events.push_back(error);
            return true;
        }
    }

    EventSource source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<EventBatch>> free_;
    std::deque<std::unique_ptr<EventBatch>> ready_;
    std::unique_ptr<EventBatch> current_;
    const EventBatch end_{{Event{}}, {}};  // a lone StreamEnd
    bool stop_ = false;
    bool ended_ = false;
    std::thread worker_;
};

}  // namespace

struct Loader::Impl {
    LoadOptions options;
    std::string_view text;
    std::unique_ptr<Feed> feed;
    const EventBatch *batch = nullptr;
    size_t next_event = 0;
    const Event *tag = nullptr;  // the one for the next scalar
    bool done = false;
    Composer composer;

    Impl(std::string_view source, LoadOptions opts)
        : options(std::move(opts)), text(source), composer(options, source.size()) {
        if (text.size() >= options.parse_aside_from) {
            try {
                feed = std::make_unique<ThreadFeed>(text, options.max_depth);
            } catch (const std::system_error &) {
                // No thread to be had: parse here.
            }
        }
        if (!feed) feed = std::make_unique<InlineFeed>(text, options.max_depth);
    }

    [[noreturn]] static void Fail(const std::string &message, Position at) {
        throw YamlError(message, at.line, at.column);
    }

    // After an error the loader yields nothing more.
    std::optional<Document> Next() {
        if (done) return std::nullopt;
        try {
            return Compose();
        } catch (...) {
            done = true;
            throw;
        }
    }

    const Event &NextEvent() {
        while (batch == nullptr || next_event == batch->events.size()) {
            batch = &feed->Next();
            next_event = 0;
        }
        return batch->events[next_event++];
    }

    std::string_view Text(Span span) const { return batch->Text(text, span); }

    std::optional<Document> Compose() {
        for (;;) {
            const Event &event = NextEvent();
            switch (event.kind) {
            case Event::Kind::StreamEnd:
                done = true;
                return std::nullopt;
            case Event::Kind::Error: Fail(std::string(Text(event.text)), event.at);
            case Event::Kind::DocumentStart: composer.StartDocument(); break;
            case Event::Kind::DocumentEnd: return composer.FinishDocument();
            case Event::Kind::Tag: tag = &event; break;
            case Event::Kind::Scalar:
                composer.AddScalar(Resolve(event), Text(event.anchor), event.at);
                tag = nullptr;
                break;
            case Event::Kind::Alias: composer.AddAlias(Text(event.text), event.at); break;
            case Event::Kind::SequenceStart: composer.Open(false, Text(event.anchor), event.at); break;
            case Event::Kind::MappingStart: composer.Open(true, Text(event.anchor), event.at); break;
            case Event::Kind::CollectionEnd: composer.Close(); break;
            }
        }
    }

    // By the tag just before it, if any.
    Scalar Resolve(const Event &event) {
        std::string_view value = Text(event.text);
        if (tag == nullptr) return event.plain ? ResolvePlain(value) : Scalar::Text(value);
        std::string_view name = Text(tag->text);
        std::optional<Scalar> scalar = ResolveTagged(name, value, event.plain);
        if (!scalar) Fail("the scalar " + Quote(value) + " does not fit its tag " + std::string(name), tag->at);
        return *scalar;
    }
};

Loader::Loader(std::string_view text, LoadOptions options) : impl_(std::make_unique<Impl>(text, std::move(options))) {}

Loader::~Loader() = default;

std::optional<Document> Loader::Next() { return impl_->Next(); }

}  // namespace tmsh::yaml
