// URI references as schema identifiers and references use them: resolution
// of a reference against a base (RFC 3986, section 5.2) and the fragment
// split. The base may itself be relative or empty, as it is for a schema
// document that names no identifier.
#pragma once

#include <string>
#include <string_view>

namespace tmsh::jsonschema {

// The target URI of `reference` resolved against `base`.
std::string ResolveUri(std::string_view base, std::string_view reference);

// Splits "a#b" into "a" and "b"; `fragment` is empty when there is none.
void SplitFragment(std::string_view uri, std::string &document, std::string &fragment);

}  // namespace tmsh::jsonschema
