/*
 * Copies the live environ array into a map of owned strings, which lookups then search without
 * touching the environment again.
 */
#include "http/environment.h"

extern char **environ;

namespace tmsh::http {

Environment ProcessEnvironment() {
    Environment env;
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        // The first '=' splits an entry, so A=b=c gives A the value b=c; entries without a name
        // are skipped.
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// The view points into env and must not outlive it.
std::string_view Lookup(const Environment &env, std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace tmsh::http
