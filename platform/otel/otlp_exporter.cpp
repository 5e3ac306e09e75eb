/*
 * Builds exporter options from environment settings and sends span batches over HTTP, blocking the
 * caller until they are accepted or given up. Export encodes a batch once and loops: Send runs one
 * request, HTTP callbacks fill a shared Attempt, and the result decides between success, a final
 * failure and a pause before the next try. Shutdown may come from another thread; it aborts the
 * running transfer and ends a pause. mu_ guards the shutdown flag and the current transfer, while
 * each Attempt has its own lock.
 */
#include "otel/otlp_exporter.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "http/headers.h"
#include "otel/attributes.h"
#include "otel/ids.h"
#include "otel/otlp_encode.h"
#include "otel/text.h"

namespace tmsh::otel {
namespace {

constexpr size_t kMaxErrorBody = 512;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Replaces the value of a header of that name in any case, or adds it.
void SetHeader(HeaderList &headers, std::string name, std::string value) {
    // A match keeps its place and its first spelling and takes only the new value: Api-Key=1
    // followed by api-key=2 leaves one header, Api-Key with 2.
    for (auto &h : headers) {
        if (http::LowerCase(h.first) == http::LowerCase(name)) {
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Setting(const http::Environment &env, std::string_view traces, std::string_view general) {
    std::string_view value = TrimSpace(http::Lookup(env, traces));
    // A traces variable that is set but blank counts as unset and falls back to the general one.
    return value.empty() ? TrimSpace(http::Lookup(env, general)) : value;
}

bool IsHttpUrl(std::string_view url) {
    // Eight characters cover the longer prefix. The length checks turn down a bare scheme with
    // nothing after it.
    std::string lower = http::LowerCase(url.substr(0, 8));
    return (lower.starts_with("http://") && url.size() > 7) || (lower.starts_with("https://") && url.size() > 8);
}

// A body worth quoting in an error: some text, not a protobuf Status.
bool PlainText(std::string_view body) {
    // Control bytes other than tab and line ends mark a body as binary; bytes from 0x80 up pass,
    // so UTF-8 text is quoted.
    if (TrimSpace(body).empty()) return false;
    for (unsigned char c : body)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

bool Retryable(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseOtlpHeaders(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto &[name, value] : ParseKeyValueList(text)) {
        if (http::ValidHeaderName(name) && http::ValidHeaderValue(value))
            SetHeader(headers, std::move(name), std::move(value));
    }
    return headers;
}

std::optional<OtlpOptions> OtlpOptionsFromEnvironment(const http::Environment &env, std::string &error) {
    OtlpOptions options;
    std::string_view traces = TrimSpace(http::Lookup(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"));
    std::string_view base = TrimSpace(http::Lookup(env, "OTEL_EXPORTER_OTLP_ENDPOINT"));
    if (!traces.empty()) {
        options.url = traces;
    } else if (!base.empty()) {
        // Exactly one slash joins the two parts, whether or not the base already ends in one.
        options.url = std::string(base) + (base.ends_with('/') ? "v1/traces" : "/v1/traces");
    }
    if (!IsHttpUrl(options.url)) {
        error = "invalid OTLP endpoint \"" + options.url + "\": must be an http or https URL";
        return std::nullopt;
    }
    std::string protocol = http::LowerCase(Setting(env, "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"));
    if (protocol == "http/json") {
        options.json = true;
    } else if (!protocol.empty() && protocol != "http/protobuf") {
        error = "unsupported OTLP protocol \"" + protocol + "\": must be http/protobuf or http/json";
        return std::nullopt;
    }
    std::string compression =
        http::LowerCase(Setting(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"));
    if (compression == "gzip") {
        options.gzip = true;
    } else if (!compression.empty() && compression != "none") {
        error = "unsupported OTLP compression \"" + compression + "\": must be gzip or none";
        return std::nullopt;
    }
    options.headers = ParseOtlpHeaders(http::Lookup(env, "OTEL_EXPORTER_OTLP_HEADERS"));
    // Merged one by one over the general headers, so a general header that the traces list does
    // not name stays.
    for (auto &[name, value] : ParseOtlpHeaders(http::Lookup(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS")))
        SetHeader(options.headers, std::move(name), std::move(value));
    std::optional<uint64_t> ms = EnvInteger(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT");
    if (!ms) ms = EnvInteger(env, "OTEL_EXPORTER_OTLP_TIMEOUT");
    // Zero would mean no limit, which a blocking export never has.
    if (ms && *ms > 0) options.timeout = LimitOfMs(*ms);
    options.proxy = http::ProxySettings::FromEnvironment(env);
    return options;
}

namespace {

// A pause asked for by a server, capped so that adding it to the clock's
// time stays in range; it is far beyond any export's time left anyway.
Duration RetryPause(uint64_t seconds) { return std::chrono::seconds(std::min<uint64_t>(seconds, 1ULL << 31)); }

}  // namespace

std::optional<Duration> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
    value = TrimSpace(value);
    uint64_t seconds;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value must be digits: "120" is two minutes, while "120s" or a number too large for
    // 64 bits goes on to the date parser and fails there.
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) return RetryPause(seconds);
    std::tm tm{};
    std::string text(value);
    const char *rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after the date makes the value invalid too.
    if (!rest || *rest) return std::nullopt;
    // In whole seconds: a date past 2262 is beyond the nanosecond clock.
    int64_t when = timegm(&tm);
    auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    int64_t from = now_seconds.time_since_epoch().count();
    // A date that is already past, or within the current second, means an immediate retry, not an
    // error.
    if (when <= from) return Duration::zero();
    // Takes off the part of the current second already gone: at 100.4 s, a date at 103 s gives 3 -
    // 0.4 = 2.6 s.
    return RetryPause(static_cast<uint64_t>(when - from)) - (now - now_seconds);
}

std::string Gzip(std::string_view data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 tells zlib to write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip");
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // without a loop.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Ended before the result is checked, so the stream's memory is freed on the failing path as
    // well.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
    return out;
}

// One request's outcome, filled on the HTTP thread.
struct OtlpHttpExporter::Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string error;  // the transfer's, empty when an answer came
    long status = 0;
    std::string retry_after;
    std::string body;  // the start of it, for the error text
};

OtlpHttpExporter::OtlpHttpExporter(OtlpOptions options) : options_(std::move(options)) {}

std::shared_ptr<OtlpHttpExporter::Attempt> OtlpHttpExporter::Send(const std::string &body,
                                                                  Clock::time_point deadline,
                                                                  std::string &error) {
    // Shared with the three handlers, so it lives as long as either side still holds it.
    auto attempt = std::make_shared<Attempt>();
    http::Request request;
    request.method = "POST";
    request.url = options_.url;
    request.body = body;
    request.proxy = options_.proxy;
    // The time left can be zero or negative by now; at least one millisecond keeps the request
    // limited.
    request.timeout = std::max<Duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    request.headers = options_.headers;
    request.headers.emplace_back("Content-Type", options_.json ? "application/json" : "application/x-protobuf");
    if (options_.gzip) request.headers.emplace_back("Content-Encoding", "gzip");
    request.headers.emplace_back("User-Agent", "tmsh-otlp-exporter/1.0.0");
    http::Handlers handlers;
    handlers.response = [attempt](long status, const http::Headers &headers) {
        std::lock_guard lock(attempt->mu);
        attempt->status = status;
        if (auto it = headers.find("retry-after"); it != headers.end()) attempt->retry_after = it->second;
        return true;
    };
    handlers.body = [attempt](std::string_view bytes) {
        std::lock_guard lock(attempt->mu);
        // Keeps the first 512 bytes over however many chunks arrive: after 500, a chunk of 100
        // adds only 12. Later bytes are still accepted but not stored.
        if (attempt->body.size() < kMaxErrorBody)
            attempt->body.append(bytes.substr(0, kMaxErrorBody - attempt->body.size()));
        return true;
    };
    handlers.done = [attempt](const std::string &why) {
        std::lock_guard lock(attempt->mu);
        attempt->error = why;
        attempt->done = true;
        attempt->cv.notify_all();
    };
    {
        // The shutdown check and the start share one lock, so Shutdown either sets the flag first
        // and nothing starts, or finds the transfer in in_flight_ and aborts it.
        std::lock_guard lock(mu_);
        if (shut_down_) {
            error = "exporter shut down";
            return nullptr;
        }
        in_flight_ = http::Start(std::move(request), std::move(handlers));
    }
    {
        std::unique_lock lock(attempt->mu);
        // This wait has no limit of its own and ends only when the done handler runs; the time
        // limit lies in request.timeout.
        attempt->cv.wait(lock, [&] { return attempt->done; });
    }
    std::lock_guard lock(mu_);
    in_flight_.reset();
    return attempt;
}

std::string OtlpHttpExporter::Export(const std::vector<SpanData> &batch, Clock::time_point deadline) {
    if (batch.empty()) return "";
    // The earlier of the caller's deadline and the configured timeout covers all attempts and
    // pauses together, not each attempt.
    deadline = std::min(deadline, Clock::now() + options_.timeout);
    std::string body = options_.json ? EncodeJson(batch) : EncodeProtobuf(batch);
    if (options_.gzip) body = Gzip(body);
    Duration backoff = options_.first_backoff;
    std::string failure;
    for (int attempt_no = 1;; ++attempt_no) {
        std::string error;
        auto attempt = Send(body, deadline, error);
        // A null attempt means the exporter was shut down before the request could start, so there
        // is nothing to retry.
        if (!attempt) return error;
        std::optional<Duration> pause;
        {
            std::lock_guard lock(attempt->mu);
            if (attempt->error.empty() && attempt->status >= 200 && attempt->status < 300) return "";
            if (!attempt->error.empty()) {
                failure = attempt->error;
            } else {
                failure = "HTTP " + std::to_string(attempt->status);
                if (PlainText(attempt->body)) failure += ": " + LimitText(TrimSpace(attempt->body), 200);
                // Other statuses, such as 400, end the export at once because the same body would
                // be sent again. Transfer errors skip this test and are retried.
                if (!Retryable(attempt->status)) return failure;
                if (!attempt->retry_after.empty())
                    pause = ParseRetryAfter(attempt->retry_after, std::chrono::system_clock::now());
            }
        }
        if (attempt_no >= options_.max_attempts)
            return failure + " (gave up after " + std::to_string(attempt_no) + " attempts)";
        if (!pause) {
            // Full jitter around the current step: between half and all of it.
            double jitter = 0.5 + 0.5 * static_cast<double>(RandomUint64() >> 11) / 9007199254740992.0;
            // The random factor lies from 0.5 up to just below 1. With the default settings the
            // steps are 1, 2, 4 and 5 s, so the first pause takes 0.5 to 1 s. A pause named by the
            // server leaves the step as it was.
            pause = std::chrono::duration_cast<Duration>(backoff * jitter);
            backoff = std::min(backoff * 2, options_.max_backoff);
        }
        // Gives up at once when the pause would use up the time left, instead of sleeping towards
        // a certain timeout.
        if (Clock::now() + *pause >= deadline) return failure + " (no time left to retry)";
        std::unique_lock lock(mu_);
        // Waits on the exporter's own condition, so Shutdown cuts the pause short. The last
        // failure is returned, as the batch was not delivered.
        if (cv_.wait_for(lock, *pause, [&] { return shut_down_; })) return failure;
    }
}

void OtlpHttpExporter::Shutdown() {
    std::shared_ptr<http::Transfer> in_flight;
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        // The copy keeps the transfer alive after the lock is released, even if Send clears
        // in_flight_ in the meantime.
        in_flight = in_flight_;
    }
    cv_.notify_all();
    // Called without mu_ held, so Export's thread can take that lock while the abort is running.
    if (in_flight) http::Abort(in_flight);
}

}  // namespace tmsh::otel
