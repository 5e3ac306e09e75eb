// One HTTP exchange of the OAuth steps (the login's probe too), bounded in
// time and size, and the reading of its JSON answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "json/json.h"
#include "oauth/oauth.h"

namespace tmsh::oauth {

// Sends the request with what is left of the deadline, at most `cap`, and
// reads at most kMaxDocument bytes of answer. Throws DeadlineExceeded when
// the deadline has passed, before or during the exchange, and
// std::runtime_error with the transport's text otherwise.
http::Response Exchange(http::Request request, Deadline deadline, Duration cap);

// The same for the status and headers alone: the body is not read.
http::Response ExchangeHead(http::Request request, Deadline deadline, Duration cap);

// Throws std::runtime_error naming `what` and the URL when it is plain http
// to a host that is not loopback: client secrets, codes, verifiers and
// tokens go to the authorization server, and never in clear over a network.
// A URL that does not parse is left to the caller's own check.
void RequireHttps(const std::string &what, const std::string &url);

// The answer's body as a JSON object; std::runtime_error naming `what`
// when it is none.
json::Value JsonObjectOf(const http::Response &response, const std::string &what);

// "<who> answered 400 Bad Request: invalid_grant (description)", the error
// and its description taken from a JSON answer, clipped.
std::string AnsweredText(const std::string &who, const http::Response &response);

// A member's text, empty when it is missing or no string.
std::string TextMember(const json::Value &object, std::string_view name);
// A member's array of texts; other elements are passed over.
std::vector<std::string> TextsMember(const json::Value &object, std::string_view name);

}  // namespace tmsh::oauth
