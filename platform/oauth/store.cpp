/*
 * Keeps an OAuth client and its last token as JSON on disk and reads them back. LoadCreds checks
 * the open file's type, owner and mode before ParseCreds reads the text, while SaveCreds turns the
 * record into text with CredsText and replaces the store by renaming a finished temporary file.
 * Unreadable text comes back as nullopt, but a file open to others throws, so callers can tell an
 * absent record from a store they must not use. FormatExpiry and ParseExpiry agree on one special
 * text for a token without expiry.
 */
#include "oauth/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json/json.h"
#include "oauth/random.h"

namespace tmsh::oauth {
namespace {

constexpr size_t kMaxStoreFile = 1 << 20;
constexpr size_t kMaxSecretFile = 64 * 1024;

// Reads errno when called, so it must run before another system call can change it.
std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1, so the destructor will not close it a
    // second time. SaveCreds needs this to see the result of close itself.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The whole file, at most `limit` bytes; false with errno set otherwise.
bool ReadAll(int fd, size_t limit, std::string &out) {
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the read is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // Checked before the append, so `out` stays within the limit. A file of exactly `limit`
        // bytes passes and one more byte gives EFBIG.
        if (out.size() + static_cast<size_t>(n) > limit) {
            errno = EFBIG;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// A write may take only part of the text, so the written prefix is dropped and the loop goes on
// with the rest. Empty text succeeds without a write.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The casts to unsigned char matter: isspace is undefined for the negative values that bytes above
// 127 have where char is signed.
std::string Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// A member matched by its exact name, else without regard to case.
const json::Value *Member(const json::Value &object, std::string_view name) {
    // The exact name is sought first over the whole object, so "token" wins over an earlier
    // "Token". Among names that differ in case alone, the first in the object's order is taken.
    if (const json::Value *exact = object.Find(name)) return exact;
    for (auto &[key, value] : object.AsObject()) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return &value;
    }
    return nullptr;
}

// Reading fails on a member of the wrong type, as a strict decoder would.
struct BadRecord {};

// A missing member and a null both read as empty text, which matches the writers leaving empty
// members out. A wrong type throws BadRecord, which ParseCreds turns into nullopt.
std::string Text(const json::Value &object, std::string_view name) {
    const json::Value *v = Member(object, name);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) throw BadRecord{};
    return v->AsString();
}

// Missing or null reads as 0. A fraction or a number outside int64 is refused like a wrong type.
int64_t Integer(const json::Value &object, std::string_view name) {
    const json::Value *v = Member(object, name);
    if (!v || v->is_null()) return 0;
    if (!v->is_number() || !v->IsInt64()) throw BadRecord{};
    return v->AsInt64();
}

// None means the record has no token. An object without an access_token still gives a token, with
// that text empty.
std::optional<Token> TokenOf(const json::Value &object) {
    const json::Value *v = Member(object, "token");
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) throw BadRecord{};
    Token token;
    token.access_token = Text(*v, "access_token");
    token.token_type = Text(*v, "token_type");
    token.refresh_token = Text(*v, "refresh_token");
    std::string expiry = Text(*v, "expiry");
    if (!expiry.empty()) {
        // Two levels of optional: an empty outer one is malformed text and spoils the record, an
        // empty inner one is a token without expiry.
        auto parsed = ParseExpiry(expiry);
        if (!parsed) throw BadRecord{};
        token.expiry = *parsed;
    }
    token.expires_in = Integer(*v, "expires_in");
    return token;
}

// The access token and the expiry are written even when unset; the other members are left out when
// empty or 0, and read back as the same values.
json::Value TokenJson(const Token &token) {
    json::Object o;
    o.set_record(true);
    o.Append("access_token", token.access_token);
    if (!token.token_type.empty()) o.Append("token_type", token.token_type);
    if (!token.refresh_token.empty()) o.Append("refresh_token", token.refresh_token);
    o.Append("expiry", FormatExpiry(token.expiry));
    if (token.expires_in != 0) o.Append("expires_in", token.expires_in);
    return json::Value(std::move(o));
}

// Creates the directory and its missing parents with mode 0700.
void MakeDirectories(const std::string &dir) {
    struct stat st;
    // An existing path ends the recursion. For "/a/b/c" with only "/a" present, the calls go down
    // to "/a", then create "/a/b" and "/a/b/c" on the way back.
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
    size_t slash = dir.find_last_of('/');
    // A slash at position 0 means the parent is the root, which needs no creating.
    if (slash != std::string::npos && slash > 0) MakeDirectories(dir.substr(0, slash));
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(Errno("mkdir " + dir));
}

// Flushes the directory entry so that the rename itself survives a crash. Failures go unreported,
// since the new store is already in place by then.
void SyncDirectory(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string FormatExpiry(const std::optional<WallClock::time_point> &expiry) {
    if (!expiry) return "0001-01-01T00:00:00Z";
    auto since = expiry->time_since_epoch();
    // Rounding down rather than toward zero keeps the remainder from going negative before 1970:
    // half a second before the epoch becomes -1 seconds and 500000000 nanoseconds.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    time_t t = static_cast<time_t>(seconds.count());
    struct tm tm;
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buffer;
    // 250000000 nanoseconds print as ".250000000" and shrink to ".25". As nanos is above 0, some
    // digit other than 0 stops the trimming before the point.
    if (nanos > 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string f = fraction;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "Z";
}

std::optional<std::optional<WallClock::time_point>> ParseExpiry(std::string_view text) {
    auto number = [&](size_t at, size_t width, int &out) {
        if (at + width > text.size()) return false;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, out);
        // The number must fill its whole width, so "1:" is refused as a two-character field.
        return ec == std::errc() && end == text.data() + at + width;
    };
    int year, month, day, hour, minute, second;
    // The shortest valid text has 20 characters, 19 for date and time and one for "Z". Testing the
    // length first keeps the fixed positions below within the text.
    if (text.size() < 20 || !number(0, 4, year) || text[4] != '-' || !number(5, 2, month) || text[7] != '-' ||
        !number(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !number(11, 2, hour) || text[13] != ':' ||
        !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t at = 19;
    int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        size_t digits = 0;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
            // Digits past the ninth are consumed but dropped, as nanoseconds hold no more.
            if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" arrives as 25 with two digits and is
        // multiplied by ten seven times, giving 250000000.
        for (; digits < 9; ++digits) nanos *= 10;
    }
    int offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int oh, om;
        if (!number(at + 1, 2, oh) || !number(at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // Seconds east of UTC, subtracted from the local time below: "+02:00" is 7200, so 10:00
        // there becomes 08:00 UTC.
        offset = (oh * 60 + om) * 60 * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // Must come before the clamping. Year 1 would otherwise turn into 1900, and a token without
    // expiry would read as long expired.
    if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 && offset == 0)
        return std::optional<WallClock::time_point>();
    // Instants beyond what the clock holds are clamped: they are long past
    // or far ahead either way.
    year = std::max(1900, std::min(year, 2200));
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t t = timegm(&tm) - offset;
    return std::optional<WallClock::time_point>(WallClock::time_point(std::chrono::seconds(t)) +
                                                std::chrono::duration_cast<WallClock::duration>(
                                                    std::chrono::nanoseconds(nanos)));
}

// The order of the Append calls is the order of members in the text. Version and resource are
// written even when empty; the other members appear only when they hold something.
std::string CredsText(const Creds &creds) {
    json::Object o;
    o.set_record(true);
    o.Append("version", creds.version);
    o.Append("resource", creds.resource);
    auto text = [&](const char *name, const std::string &value) {
        if (!value.empty()) o.Append(name, value);
    };
    text("redirect_uri", creds.redirect_uri);
    text("client_id", creds.client_id);
    text("client_secret", creds.client_secret);
    text("auth_url", creds.auth_url);
    text("token_url", creds.token_url);
    if (creds.auth_style != 0) o.Append("auth_style", creds.auth_style);
    if (!creds.scopes.empty()) {
        json::Array scopes;
        for (const std::string &s : creds.scopes) scopes.emplace_back(s);
        o.Append("scopes", std::move(scopes));
    }
    if (creds.token) o.Append("token", TokenJson(*creds.token));
    return json::Write(json::Value(std::move(o)), json::WriteOptions{2});
}

std::optional<Creds> ParseCreds(std::string_view text) {
    try {
        json::Value v = json::Parse(text);
        if (!v.is_object()) return std::nullopt;
        Creds creds;
        int64_t version = Integer(v, "version");
        // A missing version reads as 0 and is refused here too.
        if (version != 1) return std::nullopt;
        creds.version = 1;
        creds.resource = Text(v, "resource");
        creds.redirect_uri = Text(v, "redirect_uri");
        creds.client_id = Text(v, "client_id");
        creds.client_secret = Text(v, "client_secret");
        creds.auth_url = Text(v, "auth_url");
        creds.token_url = Text(v, "token_url");
        int64_t style = Integer(v, "auth_style");
        // Checked while still 64 bits wide, since the cast to int could otherwise change the value
        // unnoticed.
        if (style < INT32_MIN || style > INT32_MAX) return std::nullopt;
        creds.auth_style = static_cast<int>(style);
        if (const json::Value *scopes = Member(v, "scopes"); scopes && !scopes->is_null()) {
            if (!scopes->is_array()) return std::nullopt;
            for (const json::Value &s : scopes->AsArray()) {
                if (!s.is_string()) return std::nullopt;
                creds.scopes.push_back(s.AsString());
            }
        }
        // May throw BadRecord, so one malformed token member rejects the whole record and not just
        // the token.
        creds.token = TokenOf(v);
        return creds;
    } catch (const json::ParseError &) {
        return std::nullopt;
    } catch (const BadRecord &) {
        return std::nullopt;
    }
}

std::optional<Creds> LoadCreds(const std::string &path, const std::string &resource) {
    if (path.empty()) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check for a regular
    // file then turns it away.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    // Asks the open descriptor, not the path, so the checks concern the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) throw UnsafeStore("the oauth store \"" + path + "\" is not a regular file");
    if (st.st_uid != ::geteuid())
        throw UnsafeStore("the oauth store \"" + path + "\" belongs to another user: it may hold another's tokens "
                          "or be read by them");
    // The mask covers the bits of group and others: 0640 leaves 040 and is refused, 0600 leaves 0
    // and passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw UnsafeStore("the oauth store \"" + path + "\" may be read or changed by others (mode " + mode +
                          "): make it private to its owner (chmod 600)");
    }
    std::string text;
    if (!ReadAll(fd.get(), kMaxStoreFile, text)) return std::nullopt;
    std::optional<Creds> creds = ParseCreds(text);
    if (!creds) return std::nullopt;
    // A record of another endpoint counts as none, so its token is not handed out for this one.
    if (!resource.empty() && creds->resource != resource) return std::nullopt;
    return creds;
}

void SaveCreds(Creds &creds, const std::string &path) {
    // Changes the caller's record as well as the written text.
    creds.version = 1;
    std::string text = CredsText(creds);
    size_t slash = path.find_last_of('/');
    // "creds.json" gives ".", "/creds.json" gives "/" and "/a/creds.json" gives "/a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Reached by an empty path or one ending in a slash.
    if (base.empty()) throw std::runtime_error("the oauth store path \"" + path + "\" names a directory");
    MakeDirectories(dir);
    // Placed in the store's own directory, because rename replaces atomically only within one file
    // system.
    std::string temp = dir + "/" + base + "." + std::to_string(RandomNumber());
    // O_EXCL makes the open fail if the name exists, so another writer's temporary file is not
    // overwritten.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error(Errno("open " + temp));
    auto fail = [&](const std::string &what) {
        // The message is built before the unlink, which could change errno.
        std::string message = Errno(what + " " + temp);
        ::unlink(temp.c_str());
        throw std::runtime_error(message);
    };
    // The umask may have taken bits from the mode given to open; this sets it to exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) fail("chmod");
    if (!WriteAll(fd.get(), text)) fail("write");
    // The content must reach the disk before the rename, or a crash could leave the store's name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) fail("fsync");
    // Close can report a late write error, so its result counts. The descriptor is released first
    // because it must not be closed again, even after a failure.
    if (::close(fd.release()) != 0) fail("close");
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename");
    SyncDirectory(dir);
}

// Takes the client's part of the record; resource and token stay behind. The record's redirect_uri
// is the config's redirect_url.
ClientConfig ConfigOf(const Creds &creds) {
    ClientConfig config;
    config.client_id = creds.client_id;
    config.client_secret = creds.client_secret;
    config.auth_url = creds.auth_url;
    config.token_url = creds.token_url;
    config.auth_style = creds.auth_style;
    config.redirect_url = creds.redirect_uri;
    config.scopes = creds.scopes;
    return config;
}

// The counterpart of ConfigOf, adding the endpoint as the resource that LoadCreds later compares.
// The version keeps its default of 1.
Creds CredsFrom(const std::string &endpoint, const ClientConfig &config, const Token &token) {
    Creds creds;
    creds.resource = endpoint;
    creds.redirect_uri = config.redirect_url;
    creds.client_id = config.client_id;
    creds.client_secret = config.client_secret;
    creds.auth_url = config.auth_url;
    creds.token_url = config.token_url;
    creds.auth_style = config.auth_style;
    creds.scopes = config.scopes;
    creds.token = token;
    return creds;
}

std::string ClientSecret(const std::string &path) {
    // A given path wins outright: the variable is not consulted even when the file is empty or
    // cannot be read.
    if (path.empty()) {
        const char *value = std::getenv(kClientSecretVariable);
        return value ? Trimmed(value) : std::string();
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw std::runtime_error("cannot read the oauth client secret: " + Errno("open " + path));
    std::string text;
    // A secret file beyond the limit is an error, not a shortened secret.
    if (!ReadAll(fd.get(), kMaxSecretFile, text))
        throw std::runtime_error("cannot read the oauth client secret: " + Errno("read " + path));
    // Trimming removes the line break that editors tend to leave at the end.
    return Trimmed(text);
}

}  // namespace tmsh::oauth
