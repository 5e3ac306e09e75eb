// The OAuth guard of client_connect's HTTP connections.
#include "oauth.h"

namespace tmsh::tclmcp {

// Builds a connection's OAuth guard, turning a std::exception into a null result plus its text in
// error. The warning callback copies the sink, because the guard can outlive the caller's
// reference.
std::shared_ptr<oauth::Guard> newOAuthGuard(const std::map<std::string, std::string> &options,
                                            const std::string &endpoint, const logSink &sink, std::string &error) {
    auto warn = [sink](const std::string &message) {
        logRecord record;
        record.message = message;
        log(sink, "client", kLevelWarn, std::move(record));
    };
    try {
        return oauth::Guard::FromOptions(options, endpoint, warn);
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}

}  // namespace tmsh::tclmcp
