/*
 * Drives one blocking connection by hand: it sends bytes exactly as given and parses HTTP/1.x
 * answers out of what comes back. Connect opens the socket and, given a CA file, sets up TLS on
 * it; from then on a set ssl_ makes Send and Fill go through OpenSSL. The readers take from
 * buffer_ and call Fill only when it holds too little, so bytes beyond one response stay for the
 * next read, which pipelined answers need. Socket failures leave their reason in error, and a
 * later success does not clear it.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/headers.h"

namespace tmsh::http::testing {

namespace {

// Splits at the last colon, so "[::1]:80" gives "::1" and "80". The brackets go because
// getaddrinfo takes a numeric IPv6 address without them.
bool SplitAddress(const std::string &address, std::string &host, std::string &port) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

}  // namespace

RawPeer::~RawPeer() { Close(); }

bool RawPeer::Connect(const std::string &address, const std::string &ca_file) {
    std::string host, port;
    if (!SplitAddress(address, host, port)) {
        error = "bad address " + address;
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric forms only: no name lookup takes place, and "localhost:80" fails here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return false;
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd_ < 0 ? -1 : connect(fd_, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        Close();
        return false;
    }
    int one = 1;
    // Small writes leave at once instead of waiting for earlier bytes to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ca_file.empty()) return true;

    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
        error = "cannot load " + ca_file;
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The certificate must name localhost, although the address is numeric; the next call sends
    // the same name to the server as SNI.
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
        error = "TLS handshake failed";
        return false;
    }
    return true;
}

bool RawPeer::Send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Either call may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL
        // turns a peer that left into an error return instead of SIGPIPE.
        ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                         : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            error = "send failed";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawPeer::Fill() {
    if (fd_ < 0) return false;
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling for them could
    // wait out the guard time.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count()));
        if (ready <= 0) {
            error = "no data within the guard time";
            return false;
        }
    }
    char chunk[16384];
    ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        error = "connection ended";
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool RawPeer::ReadLine(std::string &line) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
}

bool RawPeer::ReadExactly(size_t n, std::string &out) {
    while (buffer_.size() < n) {
        if (!Fill()) return false;
    }
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
}

bool RawPeer::ReadHead(RawResponse &response) {
    response = RawResponse();
    std::string line;
    if (!ReadLine(line)) return false;
    // "HTTP/1.1 200" is 12 characters long, with the status in positions 9 to 11.
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
        error = "bad status line: " + line;
        return false;
    }
    response.status = std::stoi(line.substr(9, 3));
    while (ReadLine(line)) {
        if (line.empty()) return true;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // A repeated name keeps its last value only.
        response.headers[LowerCase(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    return false;
}

bool RawPeer::ReadChunk(std::string &data) {
    std::string line;
    if (!ReadLine(line)) return false;
    // Sizes are hexadecimal: "3e8" is 1000. Parsing stops at the first other character, so a chunk
    // extension is ignored.
    size_t size = std::stoul(line, nullptr, 16);
    if (!ReadExactly(size, data)) return false;
    std::string crlf;
    // For the last chunk, of size 0, these two bytes are the blank line that ends the body.
    return ReadExactly(2, crlf) && crlf == "\r\n";
}

bool RawPeer::ReadResponse(RawResponse &response) {
    if (!ReadHead(response)) return false;
    if (response.status < 200) return true;  // an interim answer
    if (response.headers.count("content-length"))
        return ReadExactly(std::stoul(response.headers["content-length"]), response.body);
    // Indexing adds an empty entry when the header is absent.
    if (response.headers["transfer-encoding"] == "chunked") {
        std::string data;
        while (ReadChunk(data)) {
            if (data.empty()) return true;
            response.body += data;
        }
        return false;
    }
    if (response.status == 204 || response.status == 304) return true;
    // With neither a length nor chunks, the body is everything up to the end of the connection.
    while (Fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
    return true;
}

bool RawPeer::WaitClosed() {
    for (;;) {
        buffer_.clear();
        // A reset counts as closed too, since Fill reports it the same way; running out of guard
        // time does not.
        if (!Fill()) return error == "connection ended";
    }
}

void RawPeer::StopSending() { ::shutdown(fd_, SHUT_WR); }

// Frees the TLS state without a TLS goodbye, so the server sees just the socket end. The handles
// are reset, which lets the destructor run after a test's own Close.
void RawPeer::Close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tmsh::http::testing
