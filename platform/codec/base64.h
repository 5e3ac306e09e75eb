// Standard base64 (RFC 4648, section 4: the "+/" alphabet with "="
// padding), shared by everything that carries binary data as text: MIME
// encoded words and the blobs of MCP content. No Tcl here.
#pragma once

#include <string>
#include <string_view>

namespace tmsh::codec {

void AppendBase64(std::string &out, std::string_view bytes);
std::string EncodeBase64(std::string_view bytes);

// Padded input; carriage returns and line feeds are skipped. False with
// "illegal base64 data at input byte N" (N counts in the input as given)
// on the first symbol that does not belong.
bool DecodeBase64(std::string_view text, std::string &out, std::string &error);

}  // namespace tmsh::codec
