// A loopback server for client tests that need control over the bytes of
// an answer: it accepts one connection, reads the request (its head and a
// body of the length the head gives) and writes the given bytes; with none,
// it never answers and waits for the client to leave.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tmsh::http::testing {

class OneAnswer {
public:
    explicit OneAnswer(std::string answer) : OneAnswer([&](const std::string &) { return std::move(answer); }) {}
    // The answer made from the server's own address, for documents that
    // name it.
    explicit OneAnswer(const std::function<std::string(const std::string &url)> &make) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        answer_ = make(url());
        thread_ = std::thread([this] { Serve(); });
    }
    ~OneAnswer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    OneAnswer(const OneAnswer &) = delete;
    OneAnswer &operator=(const OneAnswer &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // The body's length by the head's Content-Length (0 without one).
    static size_t BodyLength(std::string head) {
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t at = head.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    void Serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buffer[4096];
        size_t end = std::string::npos;
        while ((end = request.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (end != std::string::npos) {
            size_t whole = end + 4 + BodyLength(request.substr(0, end));
            while (request.size() < whole) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
        }
        if (answer_.empty()) {
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        }
        for (std::string_view rest = answer_; !rest.empty();) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fd);
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tmsh::http::testing
