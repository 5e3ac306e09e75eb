/*
 * Maps paths to handlers by exact match, with one optional fallback for the rest.
 */
#include "http/server.h"

#include <stdexcept>

namespace tmsh::http {

void Router::Handle(const std::string &path, Handler handler) {
    if (path.empty() || path.front() != '/')
        throw std::invalid_argument("invalid pattern \"" + path + "\": a path begins with /");
    // emplace leaves an existing entry alone, so a duplicate path throws and the first handler
    // stays.
    if (!exact_.emplace(path, std::move(handler)).second)
        throw std::invalid_argument("pattern \"" + path + "\" is registered already");
}

void Router::HandleOther(Handler handler) { other_ = std::move(handler); }

// The pointer leads into the router, which must outlive its use; null means no handler fits.
const Handler *Router::Find(std::string_view path) const {
    auto it = exact_.find(path);
    if (it != exact_.end()) return &it->second;
    return other_ ? &other_ : nullptr;
}

}  // namespace tmsh::http
