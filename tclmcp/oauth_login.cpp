// client_login: an interactive authorization-code login for an MCP
// endpoint, its redirect listener on loopback, the script's -authorize
// part, and the credential store it leaves for later connections.
#include <algorithm>
#include <charconv>
#include <cctype>

#include "convert.h"
#include "dispatch.h"
#include "http/client.h"
#include "http/status.h"
#include "http/url.h"
#include "mcp/context.h"
#include "oauth.h"
#include "oauth/code_flow.h"
#include "oauth/exchange.h"
#include "oauth/receiver.h"
#include "oauth/store.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Logs in to an endpoint by the OAuth authorization-code flow and stores the credentials.
// ClientLoginCmd reads the options into one loginFlow on the interpreter's thread; a worker then
// goes through runClassified and run, which load stored credentials, open the redirect listener,
// probe for a challenge and start RunCodeFlow, with fetchCode and keepToken as its hooks. Failures
// travel as exceptions to runClassified, which sorts them into a LoginFailure that LoginFailed
// turns into a Tcl error code. The listener's callback shares the flow with the worker, so the
// notice fields have their own mutex.
constexpr const char *kLoginUsage =
    "mcp::_raw::client_login url ?-oauth dict? ?-headers dict? ?-authorize cmdprefix? ?-logcmd cmdprefix? "
    "?-name n? ?-version v?";
constexpr const char *kNoChallenge = "the server did not ask for authorization";
constexpr const char *kDeclined = "authorization declined";
constexpr const char *kNoStore =
    "-oauth store is required: a login with nowhere to keep what it obtains would have to be repeated on every "
    "connect";
constexpr const char *kNotACode = "that is neither an authorization code nor an address carrying one";
// Command prefix dispatched when the redirect arrives while the -authorize command is still
// running, so that the script can stop waiting for input.
constexpr const char *kNotice = "::mcp::oauth::Awaiting redirected";
// Sent both in the initialize parameters and in the Mcp-Protocol-Version header; one constant
// keeps the two in agreement.
constexpr const char *kProbeVersion = "2025-06-18";
constexpr auto kProbeLimit = std::chrono::seconds(30);
constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr int64_t kDefaultTimeoutMs = 300000;
// The largest count of milliseconds that still fits a signed 64-bit count of nanoseconds, as one
// millisecond is 1'000'000 of them.
constexpr int64_t kMaxTimeoutMs = INT64_MAX / 1'000'000;

// Failures the command reports with their own error codes.
struct NoChallenge : std::runtime_error {
    NoChallenge() : std::runtime_error(kNoChallenge) {}
};
struct Declined : std::runtime_error {
    Declined() : std::runtime_error(kDeclined) {}
};

// Everything one login needs. It lives on ClientLoginCmd's stack and is captured by reference in
// the hooks and callbacks, so none of them may outlive that call. It is filled in before the
// worker starts; after that the receiver, authCfg and the notice fields change.
struct loginFlow {
    std::string endpoint;
    std::string store;
    std::string clientID;
    std::string clientSecret;
    // 0 means no fixed port: startReceiver then tries the stored client's port, or lets the system
    // choose one.
    int port = 0;
    std::map<std::string, std::string> headers;
    std::string name = "tallowmarsh";
    std::string version = "1.0.0";
    Tcl_Interp *interp = nullptr;
    uint64_t generation = 0;  // McpInterp_Generation's
    Tcl_ThreadId interpThread{};
    std::string authorizeCmd;
    logSink sink;
    std::unique_ptr<oauth::CodeReceiver> receiver;
    std::mutex mu;  // guards authCfg
    std::optional<oauth::ClientConfig> authCfg;
    // While the -authorize command runs, a redirect that arrives posts the
    // notice with this JSON text.
    std::mutex noticeMu;
    bool authorizing = false;
    std::string noticeJson;

    void warn(const std::string &message) const {
        logRecord record;
        record.message = message;
        log(sink, "client", kLevelWarn, std::move(record));
    }
};

struct LoginResult {
    std::string redirect;
    std::optional<oauth::ClientConfig> config;
};

enum class LoginFailure { kNone, kNoChallenge, kDeclined, kTimeout, kFailed };

// result is meaningful only with kNone. text is shown to the user only for kFailed; the other
// failures have fixed messages.
struct LoginOutcome {
    LoginFailure failure = LoginFailure::kNone;
    std::string text;
    LoginResult result;
};

std::string Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// A decimal integer with an optional sign, in [low, high].
std::optional<int64_t> DecimalIn(const std::string &text, int64_t low, int64_t high) {
    std::string_view digits = text;
    // from_chars takes a minus sign but no plus, so one plus is removed by hand: "+8080" reads as
    // 8080.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requiring the parse to end at the last character refuses "80x", and the range check refuses
    // 70000 as a port. A number too large for int64_t fails through ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || value < low || value > high) return std::nullopt;
    return value;
}

std::string Option(const std::map<std::string, std::string> &options, const char *key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

// The unauthenticated initialize request that shows whether the server
// wants authorization: its refusal's status and headers (the body is left
// unread: an answer's event stream may stay open).
http::Response probeChallenge(const loginFlow &flow, oauth::Deadline deadline) {
    json::Object clientInfo;
    clientInfo.Set("name", flow.name);
    clientInfo.Set("version", flow.version);
    json::Object params;
    params.Set("protocolVersion", kProbeVersion);
    params.Set("clientInfo", json::Value(std::move(clientInfo)));
    params.Set("capabilities", json::Value(json::Object()));
    json::Object body;
    body.Set("jsonrpc", "2.0");
    body.Set("id", 1);
    body.Set("method", "initialize");
    body.Set("params", json::Value(std::move(params)));

    http::Request request;
    request.method = "POST";
    request.url = flow.endpoint;
    request.body = json::Write(json::Value(std::move(body)));
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                  {"Accept", "application/json, text/event-stream"},
                                                  {"Mcp-Protocol-Version", kProbeVersion}};
    // The caller's headers go in last under their canonical names, so a "content-type" from
    // -headers replaces the default rather than being sent beside it.
    for (auto &[name, value] : flow.headers) headers[http::CanonicalHeaderName(name)] = value;
    request.headers.assign(headers.begin(), headers.end());
    http::Response response = oauth::ExchangeHead(std::move(request), deadline, kProbeLimit);
    // A 403 counts as a challenge as well as a 401. A 2xx means that there is nothing to log in
    // to; other answers, such as 404 or 500, fail the login with their reason phrase.
    if (response.status == 401 || response.status == 403) return response;
    if (response.status >= 200 && response.status < 300) throw NoChallenge();
    throw std::runtime_error(std::string("the server answered ") + http::ReasonPhrase(static_cast<int>(response.status)) +
                             " rather than a challenge");
}

// Reads what the -authorize command returned: either the full redirect address copied from the
// browser, or just the code. From an address ending in "?code=abc&state=xyz" it takes code abc and
// state xyz, plus iss if present.
oauth::AuthorizationResult pastedResult(const std::string &text, const std::string &authorizationUrl) {
    if (std::optional<http::Url> url = http::ParseUrl(text)) {
        http::Fields query = http::ParseQuery(url->query);
        std::string code = http::FirstValue(query, "code").value_or("");
        if (!code.empty()) {
            return {code, http::FirstValue(query, "state").value_or(""), http::FirstValue(query, "iss").value_or("")};
        }
    }
    // An address that carries no code, or text with blanks in it, cannot be a bare code. Refusing
    // it here gives a clear message instead of a failed token exchange later.
    if (text.starts_with("http") || text.find_first_of(" \t") != std::string::npos) throw std::runtime_error(kNotACode);
    oauth::AuthorizationResult bare;
    bare.code = text;
    bare.bare_code = true;
    // A bare code comes without a state, so the one sent in the authorization address is filled
    // in; bare_code tells the flow that this state was not received from the server.
    if (std::optional<http::Url> url = http::ParseUrl(authorizationUrl))
        bare.state = http::FirstValue(http::ParseQuery(url->query), "state").value_or("");
    return bare;
}

oauth::AuthorizationResult resultOf(oauth::RedirectOutcome outcome) {
    if (outcome.error) throw std::runtime_error(*outcome.error);
    return outcome.result;
}

oauth::AuthorizationResult awaitRedirect(loginFlow &flow, oauth::Deadline deadline) {
    std::optional<oauth::RedirectOutcome> outcome = flow.receiver->Wait(deadline);
    // An empty outcome means that the time ran out; the exception type makes runClassified report
    // a timeout rather than a general failure.
    if (!outcome) throw oauth::DeadlineExceeded();
    return resultOf(std::move(*outcome));
}

// The fetch hook: the -authorize command's part, then the listener's.
oauth::AuthorizationResult fetchCode(loginFlow &flow, oauth::Deadline deadline, const std::string &authorizationUrl) {
    // Without a command the login depends on the redirect listener alone.
    if (flow.authorizeCmd.empty()) return awaitRedirect(flow, deadline);
    json::Object members;
    members.Set("redirect", flow.receiver->redirect());
    members.Set("url", authorizationUrl);
    std::string text = json::Write(json::Value(std::move(members)));
    {
        // The flag and its text are set together under noticeMu before the command starts, since
        // the redirect can arrive on the listener's side at any moment from then on.
        std::lock_guard lock(flow.noticeMu);
        flow.authorizing = true;
        flow.noticeJson = text;
    }
    DispatchOutcome reply = tclEvalDispatch(flow.interp, flow.generation, flow.interpThread, flow.authorizeCmd, "oauth", "authorize",
                                            text, "");
    {
        // Clearing the flag under the same mutex ends the notices: a redirect that arrives later
        // posts nothing, as no command is left to hear it.
        std::lock_guard lock(flow.noticeMu);
        flow.authorizing = false;
    }
    if (!reply.ok()) throw std::runtime_error(reply.error->text());
    std::string answer = Trimmed(reply.result);
    // The script's answer decides: "cancel" declines, other text is a pasted code or address, and
    // an empty answer leaves it to the listener.
    if (answer == "cancel") throw Declined();
    if (!answer.empty()) return pastedResult(answer, authorizationUrl);
    // The redirect may have arrived while the command ran, so it is collected first; waiting
    // starts only if there is none yet.
    if (std::optional<oauth::RedirectOutcome> arrived = flow.receiver->Take()) return resultOf(std::move(*arrived));
    return awaitRedirect(flow, deadline);
}

// The token hook: keeps what the login obtained and hands out its token.
std::shared_ptr<oauth::TokenSource> keepToken(loginFlow &flow, const oauth::ClientConfig &config,
                                              const oauth::Token &token) {
    {
        std::lock_guard lock(flow.mu);
        flow.authCfg = config;
    }
    // Keeps a copy of config but a reference to flow, so the token source returned below must not
    // be used once the flow is gone.
    auto save = [&flow, config](const oauth::Token &t) {
        try {
            oauth::Creds creds = oauth::CredsFrom(flow.endpoint, config, t);
            oauth::SaveCreds(creds, flow.store);
        } catch (const std::exception &e) {
            // A failed save is logged as a warning and does not throw, so the token just obtained
            // remains usable.
            flow.warn(std::string("could not save oauth credentials: ") + e.what());
        }
    };
    // The first token is written at once, without waiting for a refresh. The same function goes to
    // the saving source for the tokens that follow.
    save(token);
    auto refreshing = std::make_shared<oauth::RefreshingTokenSource>(config, token, kRequestLimit);
    return std::make_shared<oauth::SavingTokenSource>(refreshing, token, save);
}

// Opens the redirect listener, and clears stored when the stored client's port cannot be used. run
// relies on that to decide whether the stored client may be used again.
void startReceiver(loginFlow &flow, std::optional<oauth::Creds> &stored) {
    // Called by the receiver when a redirect arrives. It holds noticeMu while posting, so
    // fetchCode cannot clear the flag between the check and the dispatch.
    auto arrived = [&flow] {
        std::lock_guard lock(flow.noticeMu);
        if (flow.authorizing)
            tclEvalDispatchAsync(flow.interp, flow.generation, flow.interpThread, kNotice, "oauth", "redirected", flow.noticeJson, "");
    };
    int port = flow.port;
    bool fromStore = false;
    // The stored client belongs to a particular redirect address, so without an explicit port its
    // old one is tried first. If the stored address has port 8123, the listener asks for 8123
    // again.
    if (port == 0 && stored && !stored->client_id.empty() && !stored->redirect_uri.empty()) {
        std::optional<http::Url> url = http::ParseUrl(stored->redirect_uri);
        if (url && !url->port.empty()) {
            port = url->EffectivePort();
            fromStore = true;
        }
    }
    try {
        flow.receiver = oauth::CodeReceiver::Listen(port, arrived);
        return;
    } catch (const std::runtime_error &e) {
        // Only a port taken from the store has a fallback. A port given by the user, or a free one
        // the system could not provide, ends the login here.
        if (!fromStore) throw std::runtime_error(std::string("cannot listen for the authorization redirect: ") + e.what());
        flow.warn("redirect port " + std::to_string(port) + " is in use; registering a new oauth client: " + e.what());
    }
    // The stored client goes with a redirect address that is no longer available, so it is
    // forgotten before listening on a port the system picks.
    stored.reset();
    try {
        flow.receiver = oauth::CodeReceiver::Listen(0, arrived);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("cannot listen for the authorization redirect: ") + e.what());
    }
}

LoginResult run(loginFlow &flow, oauth::Deadline deadline) {
    std::optional<oauth::Creds> stored = oauth::LoadCreds(flow.store, flow.endpoint);
    startReceiver(flow, stored);
    // Closes the listener on each way out of run, exceptions included, and before the flow that
    // its callback refers to is destroyed.
    struct Closer {
        loginFlow &flow;
        ~Closer() { flow.receiver.reset(); }
    } closer{flow};
    http::Response probe = probeChallenge(flow, deadline);

    oauth::CodeFlowOptions options;
    options.endpoint = flow.endpoint;
    options.redirect_url = flow.receiver->redirect();
    options.request_limit = kRequestLimit;
    options.client_name = flow.name;
    // A client id from -oauth wins. Next comes the stored client, but only if its redirect address
    // equals the listener's exactly. Otherwise the id stays empty and the code flow has to obtain
    // a client itself.
    if (!flow.clientID.empty()) {
        options.client_id = flow.clientID;
        options.client_secret = flow.clientSecret;
    } else if (stored && !stored->client_id.empty() && stored->redirect_uri == flow.receiver->redirect()) {
        options.client_id = stored->client_id;
        options.client_secret = stored->client_secret;
        // Kept with the stored id and secret, so that the client goes on authenticating in the way
        // recorded for it.
        options.auth_style = stored->auth_style;
    }
    options.fetch_code = [&flow](oauth::Deadline d, const std::string &url) { return fetchCode(flow, d, url); };
    options.on_token = [&flow](oauth::Deadline, const oauth::ClientConfig &config, const oauth::Token &token) {
        return keepToken(flow, config, token);
    };
    std::shared_ptr<oauth::TokenSource> source =
        oauth::RunCodeFlow(options, static_cast<int>(probe.status), probe.headers, deadline);
    if (!source) throw std::runtime_error("the server refused the request for a reason authorization does not address");
    // The token is not needed here; asking for it makes a source that cannot deliver one fail the
    // login instead of the first later use.
    source->GetToken(deadline);
    LoginResult result;
    // Read while the receiver still exists; closer destroys it when this function returns.
    result.redirect = flow.receiver->redirect();
    // keepToken writes authCfg under the same mutex.
    std::lock_guard lock(flow.mu);
    result.config = flow.authCfg;
    return result;
}

// Runs the login on the worker of awaitRPC and sorts its failures.
LoginOutcome runClassified(loginFlow &flow, oauth::Deadline deadline) {
    LoginOutcome outcome;
    try {
        outcome.result = run(flow, deadline);
        return outcome;
    } catch (const NoChallenge &) {
        outcome.failure = LoginFailure::kNoChallenge;
    } catch (const Declined &) {
        outcome.failure = LoginFailure::kDeclined;
    } catch (const oauth::DeadlineExceeded &) {
        outcome.failure = LoginFailure::kTimeout;
    } catch (const std::runtime_error &e) {
        // Past the deadline a runtime error counts as a timeout, because a request cut short by
        // the limit can surface as some other error.
        outcome.failure = oauth::Clock::now() >= deadline ? LoginFailure::kTimeout : LoginFailure::kFailed;
        outcome.text = e.what();
    } catch (...) {
        // What reaches this point is not a std::runtime_error, for example std::bad_alloc, and is
        // treated as a fault: logged with a stack, then reported with a "panic: " prefix.
        logPanic(flow.sink, "client", std::current_exception());
        outcome.failure = LoginFailure::kFailed;
        try {
            // Throws the fault being handled again, just to read its text. logPanic catches its
            // own failures, so control does get here.
            throw;
        } catch (const std::exception &e) {
            outcome.text = std::string("panic: ") + e.what();
        } catch (...) {
            outcome.text = "panic: unknown fault";
        }
    }
    return outcome;
}

bool ReadLoginOptions(Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[], loginFlow &flow,
                      std::map<std::string, std::string> &oauthOptions, std::string &error) {
    // The command word and the address come first; the rest must be pairs. This check is what
    // makes objv[i + 1] valid throughout the loop.
    if ((objc - 2) % 2 != 0) {
        error = "option without value";
        return false;
    }
    std::string logCmd;
    for (Tcl_Size i = 2; i < objc; i += 2) {
        std::string name = Utf8Of(objv[i]);
        std::map<std::string, std::string> *map = nullptr;
        if (name == "-oauth") {
            map = &oauthOptions;
        } else if (name == "-headers") {
            map = &flow.headers;
        } else if (name == "-name") {
            flow.name = Utf8Of(objv[i + 1]);
        } else if (name == "-version") {
            flow.version = Utf8Of(objv[i + 1]);
        } else if (name == "-logcmd") {
            logCmd = Utf8Of(objv[i + 1]);
        } else if (name == "-authorize") {
            flow.authorizeCmd = Utf8Of(objv[i + 1]);
        } else {
            error = "unknown option \"" + name + "\"";
            return false;
        }
        if (map) {
            // A repeated -oauth or -headers replaces the earlier dictionary as a whole; the two
            // are not merged.
            map->clear();
            std::string why;
            if (!dictObjStrings(interp, objv[i + 1], *map, why)) {
                error = "invalid " + name + " value: " + why;
                return false;
            }
        }
    }
    // Built after the loop so that -logcmd may stand anywhere among the options. It copies the
    // interpreter fields, which the caller must therefore have set already.
    flow.sink = logSink{flow.interp, flow.generation, flow.interpThread, logCmd};
    return headerPairsValid(flow.headers, error);
}

int LoginFailed(Tcl_Interp *interp, const LoginOutcome &outcome, int64_t timeoutMs) {
    switch (outcome.failure) {
    case LoginFailure::kNoChallenge:
        tclSetErrorCode(interp, "MCP AUTH NONE");
        return tclError(interp, kNoChallenge);
    case LoginFailure::kDeclined:
        tclSetErrorCode(interp, "MCP AUTH DECLINED");
        return tclError(interp, kDeclined);
    case LoginFailure::kTimeout:
        tclSetErrorCode(interp, "MCP AUTH TIMEOUT");
        return tclError(interp, "authorization was not completed within " +
                                    mcp::FormatDuration(std::chrono::milliseconds(timeoutMs)));
    default:
        tclSetErrorCode(interp, "MCP AUTH FAILED");
        return tclError(interp, "authorization failed: " + outcome.text);
    }
}

Tcl_Obj *ResultDict(Tcl_Interp *interp, const LoginResult &result) {
    json::Object map;
    map.Set("redirect", result.redirect);
    // Without a recorded configuration the dictionary holds just the redirect. The server entry is
    // left out as well if the token address cannot be parsed.
    if (result.config) {
        json::Array scopes;
        for (const std::string &s : result.config->scopes) scopes.emplace_back(s);
        map.Set("scopes", json::Value(std::move(scopes)));
        if (std::optional<http::Url> url = http::ParseUrl(result.config->token_url))
            map.Set("server", url->Origin());
    }
    return nativeMapToTclDict(interp, map);
}

}  // namespace

int ClientLoginCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc < 2) return tclUsage(interp, kLoginUsage);
    loginFlow flow;
    flow.endpoint = Utf8Of(objv[1]);
    flow.interp = interp;
    flow.generation = McpInterp_Generation(interp);
    // Taken here because the worker runs on another thread and needs to know where to send its
    // script dispatches.
    flow.interpThread = Tcl_GetCurrentThread();
    std::map<std::string, std::string> oauthOptions;
    std::string error;
    if (!ReadLoginOptions(interp, objc, objv, flow, oauthOptions, error)) return tclError(interp, error);

    flow.store = Option(oauthOptions, "store");
    // Checked before any network traffic, so the user is not sent through a browser login whose
    // result has nowhere to go.
    if (flow.store.empty()) return tclError(interp, kNoStore);
    flow.clientID = Option(oauthOptions, "clientid");
    // The secret file is read only together with a client id; without one a secretfile entry has
    // no effect.
    if (!flow.clientID.empty()) {
        try {
            flow.clientSecret = oauth::ClientSecret(Option(oauthOptions, "secretfile"));
        } catch (const std::runtime_error &e) {
            return tclError(interp, e.what());
        }
    }
    std::string port = Option(oauthOptions, "port");
    if (!port.empty()) {
        std::optional<int64_t> value = DecimalIn(port, 0, 65535);
        if (!value) return tclError(interp, "invalid oauth port \"" + port + "\"");
        flow.port = static_cast<int>(*value);
    }
    int64_t timeoutMs = kDefaultTimeoutMs;
    std::string timeout = Option(oauthOptions, "timeout");
    if (!timeout.empty()) {
        std::optional<int64_t> value = DecimalIn(timeout, 1, kMaxTimeoutMs);
        if (!value) return tclError(interp, "invalid oauth timeout \"" + timeout + "\": must be a positive integer (ms)");
        timeoutMs = *value;
    }

    // One deadline spans the whole login, including the time the user spends in the browser; the
    // default of 300000 ms is five minutes.
    oauth::Deadline deadline = mcp::Deadline(std::chrono::milliseconds(timeoutMs));
    // The login runs on a worker because fetchCode blocks there until the -authorize command,
    // dispatched to this interpreter's thread, has answered. The worker uses flow by reference, so
    // this call must not return before the worker is done.
    outcome<LoginOutcome> done = awaitRPC<LoginOutcome>([&flow, deadline] {
        return outcome<LoginOutcome>{runClassified(flow, deadline), std::nullopt};
    });
    if (done.err) {
        tclSetErrorCode(interp, "MCP AUTH FAILED");
        return tclError(interp, "authorization failed: panic: " + *done.err);
    }
    if (done.val.failure != LoginFailure::kNone) return LoginFailed(interp, done.val, timeoutMs);
    Tcl_Obj *result;
    try {
        result = ResultDict(interp, done.val.result);
    } catch (const std::exception &e) {
        // The login itself is already complete at this point; the error concerns just the
        // dictionary handed to the script.
        return tclError(interp, std::string("login result conversion error: ") + e.what());
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

namespace {
const McpCommand kOAuthCommands[] = {
    {"::mcp::_raw::client_login", McpGuard<ClientLoginCmd>},
};
}  // namespace

std::span<const McpCommand> OAuthCommands() { return kOAuthCommands; }

}  // namespace tmsh::tclmcp
