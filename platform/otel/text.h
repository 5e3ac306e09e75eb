// Small text rules shared by the environment readers and the propagators.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tmsh::otel {

// Without ASCII white space (blank, tab, LF, VT, FF, CR) at either end.
std::string_view TrimSpace(std::string_view text);

// The value of a hex digit of either case, or -1.
int HexDigitValue(char c);

// %XX sequences decoded; a "%" without two hex digits stays as it is.
std::string PercentDecodeLenient(std::string_view text);

// The key=value pairs of a comma-separated list (as OTEL_RESOURCE_ATTRIBUTES
// and OTEL_EXPORTER_OTLP_HEADERS write them), trimmed and percent-decoded;
// an entry without "=" or with an empty key is passed over.
std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view text);

}  // namespace tmsh::otel
