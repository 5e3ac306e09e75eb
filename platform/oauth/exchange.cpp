/*
 * Runs one HTTP request under two time limits and turns the answer into checked JSON or into error
 * text. Exchange and ExchangeHead both go through Bounded, which sets the timeout and decides
 * which failure the caller sees. A response body then goes to JsonObjectOf when a document is
 * expected, with TextMember and TextsMember picking values out of it, or to AnsweredText when the
 * answer is to be reported.
 */
#include "oauth/exchange.h"

#include <algorithm>

#include "http/status.h"
#include "http/url.h"

namespace tmsh::oauth {

namespace {

// The request with what is left of the deadline, at most `cap`.
template <class Send>
http::Response Bounded(http::Request request, Deadline deadline, Duration cap, Send send) {
    Duration left = deadline - Clock::now();
    if (left <= Duration::zero()) throw DeadlineExceeded();
    // With 5 seconds left and a cap of 60 the request gets 5; with 90 left it gets 60, and running
    // out of those is the transport's own failure, not DeadlineExceeded.
    request.timeout = std::min(left, cap);
    try {
        return send(std::move(request));
    } catch (const std::runtime_error &) {
        // A request cut short by the deadline fails in the transport like any other, so the clock
        // tells which it was: past the deadline the transport's text is dropped, before it the
        // exception goes on unchanged.
        if (Clock::now() >= deadline) throw DeadlineExceeded();
        throw;
    }
}

}  // namespace

http::Response Exchange(http::Request request, Deadline deadline, Duration cap) {
    return Bounded(std::move(request), deadline, cap,
                   [](http::Request r) { return http::Fetch(std::move(r), kMaxDocument); });
}

http::Response ExchangeHead(http::Request request, Deadline deadline, Duration cap) {
    return Bounded(std::move(request), deadline, cap, [](http::Request r) { return http::FetchHead(std::move(r)); });
}

void RequireHttps(const std::string &what, const std::string &url) {
    std::optional<http::Url> parsed = http::ParseUrl(url);
    if (!parsed || parsed->scheme == "https" || http::IsLoopbackHost(parsed->host)) return;
    throw std::runtime_error(what + " \"" + url +
                             "\" is not https: only an authorization server on a loopback host may be reached "
                             "over plain http");
}

json::Value JsonObjectOf(const http::Response &response, const std::string &what) {
    json::Value value;
    try {
        value = json::Parse(response.body);
    } catch (const json::ParseError &e) {
        throw std::runtime_error(what + " is not JSON: " + e.what());
    }
    if (!value.is_object()) throw std::runtime_error(what + " is not a JSON object");
    return value;
}

std::string TextMember(const json::Value &object, std::string_view name) {
    const json::Value *member = object.Find(name);
    return member && member->is_string() ? member->AsString() : std::string();
}

std::vector<std::string> TextsMember(const json::Value &object, std::string_view name) {
    std::vector<std::string> out;
    const json::Value *member = object.Find(name);
    if (!member || !member->is_array()) return out;
    for (const json::Value &element : member->AsArray()) {
        if (element.is_string()) out.push_back(element.AsString());
    }
    return out;
}

namespace {
constexpr size_t kMaxErrorText = 300;

std::string Clipped(std::string text) {
    // Counts bytes: a text of 301 comes out as the first 300 and three dots.
    if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText) + "...";
    return text;
}
}  // namespace

std::string AnsweredText(const std::string &who, const http::Response &response) {
    std::string text = who + " answered " + std::to_string(response.status);
    std::string phrase = http::ReasonPhrase(static_cast<int>(response.status));
    if (!phrase.empty()) text += " " + phrase;
    // The status part is complete before the body is parsed, so a body that is not JSON still
    // leaves a usable message.
    try {
        json::Value body = json::Parse(response.body);
        std::string error = TextMember(body, "error");
        std::string description = TextMember(body, "error_description");
        if (!error.empty()) text += ": " + Clipped(error);
        if (!description.empty()) text += " (" + Clipped(description) + ")";
    } catch (const json::ParseError &) {
    }
    return text;
}

}  // namespace tmsh::oauth
