// A blocking HTTP/1.1 peer on a plain socket, optionally with TLS, for the
// server tests that need control over the bytes: half requests, pipelining,
// a peer that stops reading or leaves in the middle of a stream.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <string>

namespace tmsh::http::testing {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class RawPeer {
public:
    // Every wait fails the read after this long: a guard against a hang,
    // never a limit the behaviour under test depends on.
    static constexpr std::chrono::seconds kGuard{30};

    RawPeer() = default;
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // "host:port" or "[v6]:port". With a CA file the connection is TLS,
    // verified against that file.
    bool Connect(const std::string &address, const std::string &ca_file = "");
    bool Send(const std::string &bytes);
    // One response; false (with `error` set) when the connection ended first.
    bool ReadResponse(RawResponse &response);
    // The head of a response whose body is chunked; ReadChunk then gives one
    // chunk's data each, empty at the last chunk.
    bool ReadHead(RawResponse &response);
    bool ReadChunk(std::string &data);
    // True once the server has closed the connection (bytes before are
    // dropped).
    bool WaitClosed();
    // Closes the sending half: the peer still reads (plain connections).
    void StopSending();
    void Close();

    std::string error;

private:
    bool Fill();  // reads more bytes into buffer_; false at the end or on failure
    bool ReadLine(std::string &line);
    bool ReadExactly(size_t n, std::string &out);

    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string buffer_;
};

}  // namespace tmsh::http::testing
