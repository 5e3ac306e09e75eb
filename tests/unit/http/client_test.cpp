// The client's reading of a response, against a raw loopback server that
// writes the bytes a test needs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/client.h"

namespace tmsh::http {
namespace {

// Accepts one connection, reads the request's head and answers with the
// given bytes; with none, it never answers and waits for the client to leave.
class OneAnswer {
public:
    explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~OneAnswer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void Serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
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

TEST(HttpFetch, JoinsAFieldSentOnSeveralLines) {
    OneAnswer server(
        "HTTP/1.1 401 Unauthorized\r\n"
        "WWW-Authenticate: Bearer resource_metadata=\"http://a/x\"\r\n"
        "Content-Type: application/json\r\n"
        "www-authenticate:  Basic realm=\"b\"  \r\n"
        "Content-Length: 2\r\n"
        "Connection: close\r\n\r\n{}");
    Request request;
    request.url = server.url();
    request.timeout = std::chrono::seconds(30);
    Response response = Fetch(request, 1024);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.headers["www-authenticate"], "Bearer resource_metadata=\"http://a/x\", Basic realm=\"b\"");
    EXPECT_EQ(response.headers["content-type"], "application/json");
    EXPECT_EQ(response.body, "{}");
}

// Every limit ends a blocking fetch from a peer that never answers, one
// under a millisecond included (to libcurl, 0 ms is no limit).
TEST(HttpFetch, EndsAtItsLimitWhenThePeerNeverAnswers) {
    using std::chrono::microseconds, std::chrono::milliseconds;
    for (bool head : {false, true}) {
        for (Duration limit : {Duration(1), Duration(microseconds(999)), Duration(milliseconds(200))}) {
            SCOPED_TRACE(std::string(head ? "FetchHead" : "Fetch") + " " + std::to_string(limit.count()) + " ns");
            OneAnswer server("");
            Request request;
            request.url = server.url();
            request.timeout = limit;
            EXPECT_THROW(head ? FetchHead(request) : Fetch(request, 1024), std::runtime_error);
        }
    }
}

}  // namespace
}  // namespace tmsh::http
