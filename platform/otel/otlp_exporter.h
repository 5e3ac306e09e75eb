// The OTLP/HTTP trace exporter on platform/http's client: protobuf by
// default, JSON on request; gzip, headers, a time limit per export, and
// retries of what a receiver asks to have retried.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/environment.h"
#include "otel/exporter.h"

namespace tmsh::otel {

struct OtlpOptions {
    std::string url = "http://localhost:4318/v1/traces";
    bool json = false;
    bool gzip = false;
    std::vector<std::pair<std::string, std::string>> headers;
    Duration timeout = std::chrono::seconds(10);
    http::ProxySettings proxy;
    // Retries of 429, 502, 503 and 504 answers and failed connections: the
    // pause doubles from the first (with jitter) up to the largest, unless
    // the answer's Retry-After names one; never past the export's deadline.
    int max_attempts = 5;
    Duration first_backoff = std::chrono::seconds(1);
    Duration max_backoff = std::chrono::seconds(5);
};

// The standard exporter variables of a snapshot, the traces-specific ones
// first: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (the whole URL) or
// OTEL_EXPORTER_OTLP_ENDPOINT (a base URL, "/v1/traces" appended), _PROTOCOL
// (http/protobuf or http/json), _HEADERS (k=v pairs separated by commas,
// percent-decoded; the traces variable wins name by name), _COMPRESSION
// (gzip or none) and _TIMEOUT (milliseconds), and the proxy variables.
// nullopt, with the reason in error, for a setting the exporter cannot follow.
std::optional<OtlpOptions> OtlpOptionsFromEnvironment(const http::Environment &env, std::string &error);

// The pairs of an OTEL_EXPORTER_OTLP_HEADERS text; malformed ones are passed over.
std::vector<std::pair<std::string, std::string>> ParseOtlpHeaders(std::string_view text);

// A Retry-After value (seconds, or an HTTP date) as a pause from `now`;
// nullopt when it is neither.
std::optional<Duration> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

std::string Gzip(std::string_view data);

class OtlpHttpExporter : public SpanExporter {
public:
    explicit OtlpHttpExporter(OtlpOptions options);
    std::string Export(const std::vector<SpanData> &batch, Clock::time_point deadline) override;
    void Shutdown() override;

    const OtlpOptions &options() const { return options_; }

private:
    struct Attempt;
    std::shared_ptr<Attempt> Send(const std::string &body, Clock::time_point deadline, std::string &error);

    const OtlpOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;  // pauses between attempts; Shutdown wakes it
    bool shut_down_ = false;
    std::shared_ptr<http::Transfer> in_flight_;
};

}  // namespace tmsh::otel
