/*
 * Registers a client with one JSON POST and reads its identity from the answer. The metadata
 * becomes the body, Exchange sends it within the deadline, and a refusal or an answer without a
 * client id ends in an exception, so a returned client has an id.
 */
#include "oauth/registration.h"

#include "oauth/exchange.h"

namespace tmsh::oauth {
namespace {

// Wraps a list as a JSON array; an empty list gives an empty array, so the member is still sent.
json::Value Texts(const std::vector<std::string> &texts) {
    json::Array array;
    for (const std::string &t : texts) array.emplace_back(t);
    return json::Value(std::move(array));
}

}  // namespace

RegisteredClient RegisterClient(const std::string &registration_endpoint, const ClientMetadata &metadata,
                                Deadline deadline, Duration cap) {
    json::Object body;
    body.set_record(true);
    // The name is the one member left out when empty.
    if (!metadata.client_name.empty()) body.Append("client_name", metadata.client_name);
    body.Append("redirect_uris", Texts(metadata.redirect_uris));
    body.Append("grant_types", Texts(metadata.grant_types));
    body.Append("response_types", Texts(metadata.response_types));
    http::Request request;
    request.method = "POST";
    request.url = registration_endpoint;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = json::Write(json::Value(std::move(body)));
    http::Response response = Exchange(std::move(request), deadline, cap);
    // Any status but 200 and 201 is a refusal, other 2xx codes included.
    if (response.status != 200 && response.status != 201)
        throw std::runtime_error(AnsweredText("the registration endpoint", response));
    json::Value answer = JsonObjectOf(response, "the registration endpoint's answer");
    RegisteredClient client;
    client.client_id = TextMember(answer, "client_id");
    if (client.client_id.empty()) throw std::runtime_error("the registration endpoint's answer holds no client_id");
    // The secret and the method are passed on without a check, so callers must be ready for empty
    // text.
    client.client_secret = TextMember(answer, "client_secret");
    client.token_endpoint_auth_method = TextMember(answer, "token_endpoint_auth_method");
    return client;
}

}  // namespace tmsh::oauth
