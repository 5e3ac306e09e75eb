// The standard reason phrases of HTTP status codes.
#pragma once

namespace tmsh::http {

// "Not Found" for 404; the empty text for a code without a standard phrase.
const char *ReasonPhrase(int status);

}  // namespace tmsh::http
