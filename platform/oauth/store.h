// The credential store: one JSON file per path holding the OAuth client and
// the last token of one MCP endpoint, written so that readers see the old
// file or the whole new one, and readable by its owner alone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "oauth/token.h"

namespace tmsh::oauth {

struct Creds {
    int version = 1;
    std::string resource;  // the MCP endpoint, as the script gave it
    std::string redirect_uri;
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    int auth_style = kAuthStyleAutoDetect;
    std::vector<std::string> scopes;
    std::optional<Token> token;
};

// A store file that others could read or change.
class UnsafeStore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The record of the file for `resource` (any resource when empty). None
// when the path is empty, the file is missing or unreadable, does not read
// as the record, has a version other than 1 or belongs to another
// resource. Throws UnsafeStore for a file that is not a regular file of
// the user's own, or that grants its group or others any access.
std::optional<Creds> LoadCreds(const std::string &path, const std::string &resource);

// Writes the record (version set to 1) as the file's text: creates missing
// directories with mode 0700, writes a new temporary file of mode 0600
// beside the store, flushes it to stable storage and renames it over the
// store. Throws std::runtime_error, leaving no temporary file behind.
void SaveCreds(Creds &creds, const std::string &path);

// The file's text: JSON indented by two blanks, members in their order.
std::string CredsText(const Creds &creds);
// Reads a file's text; nullopt when it is not the record.
std::optional<Creds> ParseCreds(std::string_view text);

ClientConfig ConfigOf(const Creds &creds);
Creds CredsFrom(const std::string &endpoint, const ClientConfig &config, const Token &token);

// RFC 3339 with the fraction's trailing zeros dropped, in UTC; the zero
// instant of year 1 for a token without expiry.
std::string FormatExpiry(const std::optional<WallClock::time_point> &expiry);
// nullopt for text that is no RFC 3339 date-time; an engaged optional
// holding nullopt for the zero instant.
std::optional<std::optional<WallClock::time_point>> ParseExpiry(std::string_view text);

// The client secret: the trimmed content of the file at `path`, or without
// a path the trimmed value of TMSH_OAUTH_CLIENT_SECRET (empty when unset).
// Throws std::runtime_error "cannot read the oauth client secret: ...".
std::string ClientSecret(const std::string &path);
inline constexpr char kClientSecretVariable[] = "TMSH_OAUTH_CLIENT_SECRET";

}  // namespace tmsh::oauth
