// The HTTP server against real peers on loopback: the program's libcurl
// client where a plain client fits, a raw socket peer where the test needs
// the bytes themselves.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "raw_peer.h"

namespace tmsh::http {
namespace {

using testing::RawPeer;
using testing::RawResponse;
using namespace std::chrono_literals;

constexpr auto kGuard = RawPeer::kGuard;

// Hands values from server threads to the test thread.
template <class T>
class Mailbox {
public:
    // Called on server threads; the value is queued, so it may come before the test asks for it.
    void Put(T value) {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(value));
        cv_.notify_all();
    }
    // Gives the values in the order they were put, or nullopt after the guard time. With
    // Mailbox<bool>, EXPECT_TRUE on the result checks that a value came, not which one it was.
    std::optional<T> Take() {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kGuard, [this] { return !items_.empty(); })) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

// Holding the response pointer keeps the request open. A handler that lets go of it unanswered
// gets a 500 sent in its place, as /drop shows further down.
struct Held {
    ServerRequest request;
    std::shared_ptr<ServerResponse> response;
};

// Hands each request to the test, and tells it when the answer is closed.
Handler HoldInto(Mailbox<Held> &box, Mailbox<bool> &closes) {
    // The mailboxes are captured by reference, so they must outlive the handler and its responses.
    // OnClose is set before the request is handed over, so the test cannot answer before the
    // callback is in place.
    return [&box, &closes](ServerRequest request, std::shared_ptr<ServerResponse> response) {
        response->OnClose([&closes] { closes.Put(true); });
        box.Put({std::move(request), std::move(response)});
    };
}

// Answers with what it was asked, as headers and body.
void Echo(ServerRequest request, std::shared_ptr<ServerResponse> response) {
    // What the server worked out about the request comes back as x- headers, which lets a test
    // check it from the client's side.
    Headers headers{{"content-type", "text/plain"},
                    {"x-method", request.method},
                    {"x-path", request.path},
                    {"x-query", request.query},
                    {"x-loopback", request.local_is_loopback ? "1" : "0"},
                    {"x-remote", request.remote_address},
                    {"x-tls", request.tls ? "1" : "0"}};
    for (auto &[name, value] : request.headers) {
        // Request headers that start with "x-in-" return under "x-out-": x-in-case loses its first
        // 5 characters and comes back as x-out-case.
        if (name.rfind("x-in-", 0) == 0) headers["x-out-" + name.substr(5)] = value;
    }
    response->Send(200, std::move(headers), request.body);
}

// Sends the bytes and reads one response.
RawResponse Ask(RawPeer &peer, const std::string &bytes) {
    RawResponse response;
    // A failure is recorded but does not stop the test; the caller then gets whatever was read,
    // with status 0 if no head came.
    EXPECT_TRUE(peer.Send(bytes) && peer.ReadResponse(response)) << peer.error;
    return response;
}

// A whole response through the program's client.
Response Call(const std::string &url, const std::string &method = "GET", std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Fetch returns with the whole response, so a test that must answer a held request itself runs
    // this on another thread.
    Request request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.timeout = kGuard;
    return Fetch(std::move(request), 64 * 1024 * 1024);
}

// A libcurl transfer whose body the test watches as it arrives.
class StreamReader {
public:
    explicit StreamReader(const std::string &url) {
        Request request;
        request.url = url;
        // The callbacks run on another thread than the test's, so the members they share with it
        // are guarded by mu_.
        transfer_ = Start(request, {nullptr,
                                    [this](std::string_view bytes) {
                                        std::lock_guard lock(mu_);
                                        body_.append(bytes);
                                        cv_.notify_all();
                                        return true;
                                    },
                                    [this](const std::string &error) {
                                        std::lock_guard lock(mu_);
                                        error_ = error;
                                        done_ = true;
                                        // Notified with the lock still held: the destructor waits
                                        // for done_ and could otherwise destroy cv_ before this
                                        // call reaches it.
                                        cv_.notify_all();
                                    }});
    }
    // The callbacks use this object's members, so the destructor waits for the final one after
    // asking the transfer to end.
    ~StreamReader() {
        Abort(transfer_);
        WaitDone();
    }
    // Compares the whole body so far, not just its last piece. An early end of the transfer also
    // wakes the wait, so a broken stream fails at once instead of after the guard time.
    bool WaitForBody(const std::string &expected) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kGuard, [&] { return body_ == expected || done_; }) && body_ == expected;
    }
    // True for a failed transfer as well; error() then tells the two apart, being empty after a
    // proper end.
    bool WaitDone() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kGuard, [&] { return done_; });
    }
    std::string error() {
        std::lock_guard lock(mu_);
        return error_;
    }

private:
    std::shared_ptr<Transfer> transfer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string body_;
    std::string error_;
    bool done_ = false;
};

class HttpServer : public ::testing::Test {
protected:
    // Serve returns while the server runs on. A second call in the same test replaces the first
    // server, which the tests that loop over options rely on; the new one listens before the old
    // one is destroyed.
    void Serve(Router router, ServerOptions options = {}) {
        server_ = Server::Listen(std::move(options), std::move(router));
        server_->Serve([this](const std::string &error) { stopped_.Put(error); });
    }
    // Serves /echo, and /held, whose requests wait in held_ for the test to
    // answer them.
    void ServeHeld(ServerOptions options = {}) {
        Router router;
        router.Handle("/echo", Echo);
        router.Handle("/held", HoldInto(held_, closes_));
        Serve(std::move(router), std::move(options));
    }
    // Connects the peer and sends a request for /held; the request as the
    // handler got it.
    std::optional<Held> SendHeld(RawPeer &peer, const std::string &headers = "", const std::string &ca_file = "") {
        // Any failure gives nullopt; where the peer itself failed, peer.error has the reason.
        if (!peer.Connect(server_->address(), ca_file)) return std::nullopt;
        // Each line in headers brings its own line end, and the last one added here closes the
        // head.
        if (!peer.Send("GET /held HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n")) return std::nullopt;
        return held_.Take();
    }
    std::string Url(const std::string &target) { return "http://" + server_->address() + target; }

    // These outlive the server that reports to them.
    Mailbox<std::string> stopped_;
    Mailbox<Held> held_;
    Mailbox<bool> closes_;
    // Declared last so that it is destroyed first: members go in reverse order, and the handlers
    // inside the server hold references to the mailboxes above.
    std::unique_ptr<Server> server_;
};

Router EchoRouter() {
    Router router;
    router.Handle("/echo", Echo);
    return router;
}

TEST_F(HttpServer, AnswersWholeRequests) {
    Serve(EchoRouter());
    // The body with a nul is 4 + 1 + 8 = 13 bytes; without the explicit length the string would
    // end at the nul, after 4. "/echo/" is here to show that a trailing slash makes another path.
    struct Case {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        long status;
        std::string expected_body;
        Headers expected_headers;
    } cases[] = {
        {"GET", "/echo", "", {}, 200, "", {{"x-method", "GET"}, {"x-path", "/echo"}, {"x-query", ""}}},
        {"GET", "/echo?a=1&b=%20", "", {}, 200, "", {{"x-path", "/echo"}, {"x-query", "a=1&b=%20"}}},
        {"POST", "/echo", std::string("body\0with nul", 13), {{"Content-Type", "application/json"}}, 200,
         std::string("body\0with nul", 13), {{"x-method", "POST"}, {"content-length", "13"}}},
        {"POST", "/echo", "x", {{"X-In-Case", "MiXeD"}}, 200, "x", {{"x-out-case", "MiXeD"}}},
        {"DELETE", "/echo", "", {}, 200, "", {{"x-method", "DELETE"}}},
        {"GET", "/echo/", "", {}, 404, "404 page not found\n", {}},
        {"GET", "/other", "", {}, 404, "404 page not found\n", {{"content-type", "text/plain; charset=utf-8"}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response got = Call(Url(c.target), c.method, c.body, c.headers);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.expected_body);
        for (auto &[name, value] : c.expected_headers) EXPECT_EQ(got.headers[name], value) << name;
    }
}

TEST_F(HttpServer, TellsTheHandlerWhereTheRequestCameFrom) {
    Serve(EchoRouter());
    Response got = Call(Url("/echo"));
    EXPECT_EQ(got.headers["x-loopback"], "1");
    EXPECT_EQ(got.headers["x-tls"], "0");
    // rfind with position 0 looks at the start alone, so a result of 0 means the text begins with
    // this prefix. The port after it differs from run to run.
    EXPECT_EQ(got.headers["x-remote"].rfind("127.0.0.1:", 0), 0u) << got.headers["x-remote"];
    EXPECT_EQ(server_->address().rfind("127.0.0.1:", 0), 0u);
    // The address has to name a port that can be reached, since Url and the raw peers connect to
    // it.
    EXPECT_NE(server_->address(), "127.0.0.1:0");
}

TEST_F(HttpServer, TakesThePathFromEveryTargetForm) {
    Router router;
    // With a handler for everything, no target ends in a 404, and the path the server parsed is
    // always there to see in x-path.
    router.HandleOther(Echo);
    Serve(std::move(router));
    struct Case {
        // The first question mark splits the target, so "/echo?a=1?b" has the query "a=1?b". A
        // full URL loses its scheme and host, and one without a path gets "/".
        std::string target, path, query;
    } cases[] = {
        {"/echo", "/echo", ""},
        {"/echo?", "/echo", ""},
        {"/echo?a=1?b", "/echo", "a=1?b"},
        {"HTTP://example.com/echo?q", "/echo", "q"},
        {"http://example.com?q", "/", "q"},
    };
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
    // All targets go over one connection, so each answer must also leave it usable for the next
    // request.
    for (auto &c : cases) {
        SCOPED_TRACE(c.target);
        RawResponse response = Ask(peer, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(response.headers["x-path"], c.path);
        EXPECT_EQ(response.headers["x-query"], c.query);
    }
}

TEST_F(HttpServer, JoinsRepeatedHeadersAndLowersNames) {
    ServeHeld();
    RawPeer peer;
    auto held = SendHeld(peer, "X-Twice: a\r\nx-twice: b\r\nCookie: c=1\r\nCookie: d=2\r\n");
    ASSERT_TRUE(held) << peer.error;
    // Repeated fields join with a comma, but cookies with a semicolon, the separator used inside a
    // Cookie header.
    EXPECT_EQ(held->request.headers["x-twice"], "a, b");
    EXPECT_EQ(held->request.headers["cookie"], "c=1; d=2");
    EXPECT_EQ(held->request.headers["host"], "localhost");
    // A 204 has no body, so the text given here must not be sent, nor a length for it. Stray bytes
    // would be read as the start of the next answer.
    held->response->Send(204, {}, "ignored");
    RawResponse response;
    ASSERT_TRUE(peer.ReadResponse(response)) << peer.error;
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.headers.count("content-length"), 0u);
}

TEST_F(HttpServer, KeepsTheConnectionForSeveralRequests) {
    Serve(EchoRouter());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
    // One after the other, then three sent at once.
    for (int i = 0; i < 3; ++i) {
        // Each request carries its own number as a one-byte body, so a mixed-up answer shows.
        RawResponse response = Ask(peer, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        EXPECT_EQ(response.body, std::to_string(i));
        // Staying open is the default in HTTP/1.1, so the server does not announce it.
        EXPECT_EQ(response.headers.count("connection"), 0u);
    }
    // All three requests leave in one write, and the answers must come back in the order of the
    // requests. The bodies "p0" to "p2" are two bytes each, as declared.
    std::string pipelined;
    for (int i = 0; i < 3; ++i)
        pipelined += "POST /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\np" + std::to_string(i);
    ASSERT_TRUE(peer.Send(pipelined));
    for (int i = 0; i < 3; ++i) {
        RawResponse response;
        ASSERT_TRUE(peer.ReadResponse(response)) << peer.error;
        EXPECT_EQ(response.body, "p" + std::to_string(i));
        EXPECT_EQ(response.headers["x-query"], "n=" + std::to_string(i));
    }
    // HEAD gets the length without the body; Connection: close ends it.
    ASSERT_TRUE(peer.Send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    RawResponse head;
    // Just the head is read, because an answer to HEAD has no body whatever length it states; the
    // next bytes belong to the answer for /echo?last.
    ASSERT_TRUE(peer.ReadHead(head)) << peer.error;
    EXPECT_EQ(head.headers["x-method"], "HEAD");
    RawResponse last;
    ASSERT_TRUE(peer.ReadResponse(last)) << peer.error;
    EXPECT_EQ(last.headers["x-query"], "last");
    EXPECT_EQ(last.headers["connection"], "close");
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(HttpServer, ClosesAfterHttp10UnlessKeptAlive) {
    Serve(EchoRouter());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
    // HTTP/1.0 has the opposite default: the connection closes unless the client asks to keep it,
    // and the server confirms that it does. The second request, without the header, gets the
    // close.
    EXPECT_EQ(Ask(peer, "GET /echo?1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").headers["connection"], "keep-alive");
    RawResponse response = Ask(peer, "GET /echo?2 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.headers["x-query"], "2");
    EXPECT_EQ(response.headers["connection"], "close");
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(HttpServer, RefusesRequestsBeyondTheLimits) {
    ServerOptions options;
    options.body_limit = 1000;
    options.header_limit = 4096;
    Serve(EchoRouter(), options);
    // The declared body is refused on its length alone, as none of its 1001 bytes are sent. The
    // chunked one has no length to check: its first chunk, 3e8 or 1000 bytes, just reaches the
    // limit, and the single byte after it goes over. The last two cases leave the body's end
    // ambiguous.
    struct Case {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"declared body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
        {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                             std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n", 413},
        {"header section", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
        {"request line", "GARBAGE\r\n\r\n", 400},
        {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
        {"length and chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n0\r\n\r\n", 400},
        {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection, because the server closes it after a refusal: where
        // the next request would start is no longer certain.
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
        RawResponse response = Ask(peer, c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers["connection"], "close");
        EXPECT_TRUE(peer.WaitClosed());
    }
    // A body at the limit passes.
    Response got = Call(Url("/echo"), "POST", std::string(1000, 'z'));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), 1000u);
}

TEST_F(HttpServer, RefusesTransferEncodingsItCannotFrame) {
    Serve(EchoRouter());
    // Each "body" is a whole request of its own, which must not be answered.
    const std::string inner = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    // A 400 marks a request whose body has no end the server can rely on. Where chunked comes last
    // and once, the end is known but gzip is not supported, hence 501; two separate fields count
    // as the one list "gzip, chunked".
    struct Case {
        const char *name;
        std::string head;
        int status;
    } cases[] = {
        {"gzip alone", "HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", 400},
        {"identity", "HTTP/1.1\r\nTransfer-Encoding: identity\r\n", 400},
        {"gzip after chunked", "HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
        {"chunked twice", "HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
        {"a longer name", "HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n", 400},
        {"gzip with a length", "HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
                                   std::to_string(inner.size()) + "\r\n", 400},
        {"chunked from HTTP/1.0", "HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n", 400},
        {"gzip before chunked", "HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"gzip and chunked fields", "HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
        // The head starts with the HTTP version, which completes the request line. The inner
        // request follows the blank line, just where a server that ignored the encoding would look
        // for the next request.
        RawResponse response = Ask(peer, "POST /echo " + c.head + "Host: x\r\n\r\n" + inner);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers["connection"], "close");
        RawResponse smuggled;
        // The read must fail because the connection ends, with no second answer before that.
        EXPECT_FALSE(peer.ReadResponse(smuggled)) << "the body was answered as a request";
    }
}

TEST_F(HttpServer, AnswersALargeBody413WithoutReadingIt) {
    Serve(EchoRouter());
    // The whole body goes out while the server answers and closes; the client
    // still reads the answer.
    Response got = Call(Url("/echo"), "POST", std::string(5 * 1024 * 1024, 'x'));
    // Closing a socket with unread input can make TCP send a reset, and the client may then lose
    // an answer already sent. Getting the 413 through shows that this did not happen.
    EXPECT_EQ(got.status, 413);
}

TEST_F(HttpServer, ContinuesAfterExpect100) {
    Serve(EchoRouter());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
    // ReadResponse returns at the interim 100, before any body is due, so the final answer is left
    // for the next read.
    EXPECT_EQ(Ask(peer, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n").status, 100);
    // These five bytes are the body of the same request, sent after the server asked for them.
    RawResponse response = Ask(peer, "hello");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
}

TEST_F(HttpServer, AnswersForAHandlerThatDoesNot) {
    Router router;
    // The response is destroyed when the handler returns, so nobody is left who could answer.
    router.Handle("/drop", [](ServerRequest, std::shared_ptr<ServerResponse>) {});
    router.Handle("/throw", [](ServerRequest, std::shared_ptr<ServerResponse>) { throw std::runtime_error("boom"); });
    router.Handle("/bad-header", [](ServerRequest, std::shared_ptr<ServerResponse> response) {
        // Written out as given, this value would become two header lines. The whole response is
        // replaced by a 500, and x-injected must not appear.
        response->Send(200, {{"x-split", "a\r\nx-injected: 1"}}, "no");
    });
    router.Handle("/bad-status", [](ServerRequest, std::shared_ptr<ServerResponse> response) {
        // A status has three digits, so 42 cannot go into a status line.
        response->Send(42, {}, "no");
    });
    router.Handle("/twice", [](ServerRequest, std::shared_ptr<ServerResponse> response) {
        // The first answer counts; the later Send and Start must change nothing.
        response->Send(201, {}, "first");
        response->Send(202, {}, "second");
        response->Start(203, {});
    });
    router.Handle("/own-framing", [](ServerRequest, std::shared_ptr<ServerResponse> response) {
        // The server sets length and connection itself. With the 99 passed on, the client would
        // wait for 96 bytes that never come after "abc".
        response->Send(200, {{"Content-Length", "99"}, {"connection", "close"}}, "abc");
    });
    router.Handle("/unended", [](ServerRequest, std::shared_ptr<ServerResponse> response) {
        // The head is already out when the response is dropped, so no 500 can follow; the stream
        // is ended with what was written.
        response->Start(200, {});
        response->Write("begun");
    });
    Serve(std::move(router));
    struct Case {
        const char *path;
        long status;
        std::string body;
    } cases[] = {
        {"/drop", 500, "500 Internal Server Error\n"},
        {"/throw", 500, "500 Internal Server Error\n"},
        {"/bad-header", 500, "500 Internal Server Error\n"},
        {"/bad-status", 500, "500 Internal Server Error\n"},
        {"/twice", 201, "first"},
        {"/own-framing", 200, "abc"},
        {"/unended", 200, "begun"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        Response got = Call(Url(c.path));
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.headers.count("x-injected"), 0u);
    }
}

TEST_F(HttpServer, StreamsChunksAsTheyAreWritten) {
    ServeHeld();
    StreamReader reader(Url("/held"));
    // The transfer runs in the background, which leaves this thread free to act as the handler.
    auto held = held_.Take();
    ASSERT_TRUE(held);
    // Written from this thread, each piece must arrive before the next goes.
    held->response->Start(200, {{"content-type", "text/event-stream"}});
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        std::string event = "data: " + std::to_string(i) + "\n\n";
        EXPECT_TRUE(held->response->Write(event));
        expected += event;
        // Waiting for the full text after each event shows that no write is held back to be sent
        // with a later one.
        ASSERT_TRUE(reader.WaitForBody(expected)) << "after event " << i;
    }
    EXPECT_FALSE(held->response->closed());
    held->response->End();
    // Closed to the handler as soon as End returns, even if the bytes are still on their way; a
    // late Write is refused.
    EXPECT_TRUE(held->response->closed());
    EXPECT_FALSE(held->response->Write("late"));
    ASSERT_TRUE(reader.WaitDone());
    EXPECT_EQ(reader.error(), "");
    EXPECT_TRUE(closes_.Take());  // the whole stream was written
}

TEST_F(HttpServer, AnswersAPeerThatOnlyStoppedSending) {
    ServeHeld();
    RawPeer peer;
    auto held = SendHeld(peer);
    ASSERT_TRUE(held) << peer.error;
    // The server now reads the end of input, which looks the same as a peer that has left
    // altogether. It must still try to answer.
    peer.StopSending();
    std::this_thread::sleep_for(100ms);  // lets the end of its sending arrive first
    held->response->Send(200, {}, "late but read");
    RawResponse response;
    ASSERT_TRUE(peer.ReadResponse(response)) << peer.error;
    EXPECT_EQ(response.body, "late but read");
    // No further request can come from this peer, so keeping the connection would serve nothing.
    EXPECT_EQ(response.headers["connection"], "close");
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(closes_.Take());
}

TEST_F(HttpServer, CallsOnCloseWhenThePeerLeavesAStream) {
    ServeHeld();
    RawPeer peer;
    auto held = SendHeld(peer);
    ASSERT_TRUE(held) << peer.error;
    held->response->Start(200, {{"content-type", "text/event-stream"}});
    held->response->Write("data: 1\n\n");
    // Head and chunks are read one at a time, since ReadResponse would wait for an end that this
    // stream never gets.
    RawResponse head;
    ASSERT_TRUE(peer.ReadHead(head)) << peer.error;
    EXPECT_EQ(head.headers["transfer-encoding"], "chunked");
    std::string chunk;
    ASSERT_TRUE(peer.ReadChunk(chunk)) << peer.error;
    EXPECT_EQ(chunk, "data: 1\n\n");
    peer.Close();
    // Nothing is written between the peer's leaving and this wait, so the server has to notice the
    // end by reading, not by a failed write.
    EXPECT_TRUE(closes_.Take());
    EXPECT_TRUE(held->response->closed());
    EXPECT_FALSE(held->response->Write("data: 2\n\n"));
    // Registered after the close, the callback still runs once.
    Mailbox<bool> late;
    // The callback refers to a local mailbox; waiting on it below keeps the mailbox alive until
    // the call has come.
    held->response->OnClose([&] { late.Put(true); });
    EXPECT_TRUE(late.Take());
}

TEST_F(HttpServer, ClosesAStreamWhosePeerDoesNotRead) {
    // In each case one limit is 256 KiB and the other 1 GiB. The test writes 64 MiB at most, so
    // the large one is out of reach and the small one must do the closing.
    constexpr size_t kSmall = 256 * 1024, kLarge = size_t{1} << 30;
    struct Case {
        const char *name;
        size_t connection_limit, total_limit;
    } cases[] = {
        {"the connection's limit", kSmall, kLarge},
        {"the server's limit", kLarge, kSmall},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.stream_buffer_limit = c.connection_limit;
        options.stream_buffer_total_limit = c.total_limit;
        ServeHeld(options);
        RawPeer peer;
        auto held = SendHeld(peer);
        ASSERT_TRUE(held) << peer.error;
        held->response->Start(200, {});
        // The peer reads nothing: the kernel's buffers fill, then the queue.
        const std::string piece(64 * 1024, 'e');
        // Each piece is 64 KiB, so 1024 of them make 64 MiB, meant to be far more than the socket
        // buffers and the small limit take together. Stopping earlier means that Write began to
        // refuse.
        int written = 0;
        while (written < 1024 && held->response->Write(piece)) ++written;
        EXPECT_LT(written, 1024);
        EXPECT_TRUE(closes_.Take());
        EXPECT_TRUE(held->response->closed());
        // The closed stream's bytes no longer count against another's.
        StreamReader reader(Url("/held"));
        auto next = held_.Take();
        ASSERT_TRUE(next);
        next->response->Start(200, {});
        // One piece fits the small limit of 256 KiB with room to spare, but not if the closed
        // stream's bytes were still counted against the server's total.
        EXPECT_TRUE(next->response->Write(piece));
        EXPECT_TRUE(reader.WaitForBody(piece));
        next->response->End();
        EXPECT_TRUE(reader.WaitDone());
        // Takes this stream's close out of the mailbox too, so that the next case does not mistake
        // it for its own.
        EXPECT_TRUE(closes_.Take());
    }
}

TEST_F(HttpServer, ShutdownLetsTheRequestInProgressFinish) {
    ServeHeld();
    RawPeer idle;
    ASSERT_TRUE(idle.Connect(server_->address())) << idle.error;
    // The 404 leaves an open connection with no request on it, and shows that the server has
    // accepted it.
    EXPECT_EQ(Ask(idle, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);

    // Call blocks until the held request is answered, and Shutdown below until the answer is out,
    // so both run beside this thread.
    auto fetched = std::async(std::launch::async, [&] { return Call(Url("/held")); });
    auto held = held_.Take();
    ASSERT_TRUE(held);
    auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(kGuard); });
    // An empty string is the report of an orderly stop; a missing one would be nullopt and fail
    // the comparison.
    EXPECT_EQ(stopped_.Take(), std::string());  // accepting has ended
    EXPECT_TRUE(idle.WaitClosed());              // the idle connection goes at once
    // Sent after the idle connection was seen to close, so that close cannot have waited for this
    // answer.
    held->response->Send(200, {}, "finished");
    EXPECT_TRUE(shutdown.get());
    Response got = fetched.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "finished");
    // The stopping server takes no further request on this connection and says so.
    EXPECT_EQ(got.headers["connection"], "close");
    RawPeer late;
    // The listener is gone, so the system refuses the connection.
    EXPECT_FALSE(late.Connect(server_->address()));
}

TEST_F(HttpServer, ShutdownWaitsOnlyForAnswersToRequestsTaken) {
    ServerOptions options;
    // Only the linger may close these connections: every other limit is far
    // past the guard time, so one that holds the stop fails.
    options.header_timeout = options.body_timeout = options.write_timeout = 1h;
    // Short enough for a stop that depends on it to finish well inside the guard time.
    options.linger = 100ms;
    // More than the kernel's buffers take, so that writing is still going on.
    const std::string big(32 * 1024 * 1024, 'u');
    const size_t piece = 64 * 1024;
    // Twice the data, so that queueing all of it cannot close the stream for going over its buffer
    // limit.
    options.stream_buffer_limit = 2 * big.size();
    struct Case {
        const char *name;
        std::function<void(RawPeer &)> begin;
        bool holds;  // the stop waits for this connection
    } cases[] = {
        {"half the next request's header",
         [&](RawPeer &peer) {
             // Sent with the first, so that the server has it once it answered.
             ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
             // The first answer arrives with "GET /echo HTTP/1.1" and "Ho" of the next request
             // already sent. No handler has that one, so nothing is owed for it.
             EXPECT_EQ(Ask(peer, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHo").status, 200);
         },
         false},
        {"half a body",
         [&](RawPeer &peer) {
             ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
             // The 100 shows that the server has read the head and waits for the body. Just 3 of
             // the 10 bytes follow, so the request never becomes whole.
             EXPECT_EQ(Ask(peer, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 10\r\n\r\n").status, 100);
             EXPECT_TRUE(peer.Send("abc"));
         },
         false},
        {"an ended stream the peer does not read",
         [&](RawPeer &peer) {
             auto held = SendHeld(peer);
             ASSERT_TRUE(held) << peer.error;
             held->response->Start(200, {});
             // 32 MiB in pieces of 64 KiB makes 512 writes. Each must be taken although the peer
             // reads nothing.
             for (size_t at = 0; at < big.size(); at += piece) EXPECT_TRUE(held->response->Write(big.substr(at, piece)));
             held->response->End();
         },
         false},
        {"a whole answer the peer does not read",
         [&](RawPeer &peer) {
             auto held = SendHeld(peer);
             ASSERT_TRUE(held) << peer.error;
             // Unlike the ended stream before it, this answer holds the stop while the peer leaves
             // it unread.
             held->response->Send(200, {}, big);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServeHeld(options);
        RawPeer peer;
        // An ASSERT inside begin returns from that function alone; the loop here goes on.
        c.begin(peer);
        // A case that holds gets 200ms, twice the linger, so a server that let the linger cut this
        // answer off would stop in time and fail the check. The others have the full guard time to
        // finish.
        EXPECT_EQ(server_->Shutdown(c.holds ? 200ms : kGuard), !c.holds);
        // Drops the connection that may still hold the server before the next case replaces it.
        server_->Close();
    }
}

TEST_F(HttpServer, CloseDropsAStreamThatHoldsShutdown) {
    ServeHeld();
    StreamReader reader(Url("/held"));
    auto held = held_.Take();
    ASSERT_TRUE(held);
    held->response->Start(200, {});
    ASSERT_TRUE(held->response->Write("data: open\n\n"));
    ASSERT_TRUE(reader.WaitForBody("data: open\n\n"));
    // The open stream never ends by itself, so the limit is all this waits.
    EXPECT_FALSE(server_->Shutdown(100ms));
    // A Shutdown that runs out of time leaves the stream as it was; dropping it takes Close.
    EXPECT_FALSE(held->response->closed());
    server_->Close();
    EXPECT_TRUE(closes_.Take());
    EXPECT_FALSE(held->response->Write("data: gone\n\n"));
    ASSERT_TRUE(reader.WaitDone());
    // The dropped stream must not look finished: the client gets an error instead of taking the
    // partial body for the whole.
    EXPECT_NE(reader.error(), "");
    // With no connection left, even a limit of zero is enough.
    EXPECT_TRUE(server_->Shutdown(0ms));
    server_->Close();  // again: nothing left to do
}

TEST_F(HttpServer, ResponsesMayOutliveTheirServer) {
    ServeHeld();
    RawPeer peer;
    auto held = SendHeld(peer);
    ASSERT_TRUE(held) << peer.error;
    // Destroys the server while the test still holds a response. The calls that follow must find
    // it closed and do nothing, without reaching for the server that is gone.
    server_.reset();
    EXPECT_TRUE(held->response->closed());
    EXPECT_FALSE(held->response->Write("x"));
    held->response->Send(200, {}, "nobody hears this");
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(HttpServer, DropsAClientThatSendsHalfARequest) {
    ServerOptions options;
    options.header_timeout = 200ms;  // the limit under test
    Serve(EchoRouter(), options);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
    // The request stops in the middle of its first line, so no blank line ever completes the head.
    ASSERT_TRUE(peer.Send("GET /echo HT"));
    EXPECT_TRUE(peer.WaitClosed());
    // A kept-alive connection gets the same limit from the next request's
    // first byte.
    RawPeer second;
    ASSERT_TRUE(second.Connect(server_->address())) << second.error;
    // A whole request first, so the limit is tried on a connection that has already been served.
    EXPECT_EQ(Ask(second, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    ASSERT_TRUE(second.Send("GET /echo HTTP/1.1\r\n"));
    EXPECT_TRUE(second.WaitClosed());
}

TEST_F(HttpServer, TheLimitsFollowTheConnectionsPhases) {
    // Each limit under test is far shorter than the guard time and the
    // others far longer, so a connection closed by the wrong limit, or by
    // none, fails.
    struct Case {
        const char *name;
        std::chrono::milliseconds header, idle;
        // In the second case 500ms of quiet exceeds the header limit of 200ms but is nothing
        // against the idle limit of an hour, which is the one that applies between requests.
        std::chrono::milliseconds quiet;  // after the first answer
        const char *then;                 // what the peer sends next
    } cases[] = {
        {"an idle connection goes at the idle limit", 1h, 200ms, 0ms, ""},
        // Quiet past the header limit first: the header limit then comes
        // sooner than the idle limit the connection was waiting on.
        {"a half request after a quiet spell goes at the header limit", 200ms, 1h, 500ms, "GET /echo HTTP/1.1\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.header_timeout = c.header;
        options.idle_timeout = c.idle;
        Serve(EchoRouter(), options);
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(server_->address())) << peer.error;
        EXPECT_EQ(Ask(peer, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        std::this_thread::sleep_for(c.quiet);
        // An empty text sends nothing and leaves the connection idle.
        if (*c.then) {
            ASSERT_TRUE(peer.Send(c.then));
        }
        // The limit under test is 200ms and the other an hour, against a guard of 30 seconds, so
        // waiting on the wrong one gives false here.
        EXPECT_TRUE(peer.WaitClosed()) << peer.error;
    }
}

TEST_F(HttpServer, AStreamOutlivesTheReadLimits) {
    ServerOptions options;
    options.header_timeout = 50ms;  // the limits under test
    options.idle_timeout = 50ms;
    options.body_timeout = 50ms;
    ServeHeld(options);
    StreamReader reader(Url("/held"));
    auto held = held_.Take();
    ASSERT_TRUE(held);
    // The request has been read whole by now, so none of the three limits may still run against
    // the connection.
    held->response->Start(200, {});
    ASSERT_TRUE(held->response->Write("a"));
    ASSERT_TRUE(reader.WaitForBody("a"));
    std::this_thread::sleep_for(300ms);  // well past every read limit
    ASSERT_TRUE(held->response->Write("b"));
    ASSERT_TRUE(reader.WaitForBody("ab"));
    held->response->End();
    ASSERT_TRUE(reader.WaitDone());
    EXPECT_EQ(reader.error(), "");
}

TEST_F(HttpServer, ReportsListenFailures) {
    Serve(EchoRouter());
    // This port is in use by the running server, which makes the first case below fail to bind.
    std::string port = server_->address().substr(server_->address().rfind(':') + 1);
    struct Case {
        // The first expected text leaves out its first letter, so that it matches in either case.
        // A host is given without brackets, so "[::1]" is refused where the IPv6 test's "::1" is
        // taken. For the unknown service name just the start of the message is checked.
        std::string host, port, expected;
    } cases[] = {
        {"127.0.0.1", port, "ddress already in use"},
        {"[::1]", "0", "listen tcp [::1]:0: invalid host \"[::1]\""},
        {"127.0.0.1", "70000", "listen tcp 127.0.0.1:70000: invalid port \"70000\""},
        {"127.0.0.1", "no-such-service", "listen tcp 127.0.0.1:no-such-service: "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        ServerOptions options;
        options.host = c.host;
        options.port = c.port;
        try {
            Server::Listen(options, Router());
            // Reached only if Listen returned; each of these cases must throw.
            ADD_FAILURE() << "listened";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// A system may offer IPv6 sockets and still have no ::1 address, so this also tries to bind one.
// The port stays 0, which lets the system pick a free one.
bool HaveIpv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

TEST_F(HttpServer, ListensOnIpv6Loopback) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    ServerOptions options;
    options.host = "::1";
    Serve(EchoRouter(), options);
    // The address comes with brackets, the form that both a URL and RawPeer::Connect need to tell
    // the port from the colons of the host.
    EXPECT_EQ(server_->address().rfind("[::1]:", 0), 0u) << server_->address();
    Response got = Call(Url("/echo"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers["x-loopback"], "1");
    EXPECT_EQ(got.headers["x-remote"].rfind("[::1]:", 0), 0u) << got.headers["x-remote"];
}

TEST_F(HttpServer, EmptyHostListensEverywhere) {
    ServerOptions options;
    options.host = "";
    Serve(EchoRouter(), options);
    // Only the port is of use here, as the test picks the host to connect to. The last colon is
    // the right one to cut at even when the address is an IPv6 one.
    std::string port = server_->address().substr(server_->address().rfind(':') + 1);
    Response got = Call("http://127.0.0.1:" + port + "/echo");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers["x-loopback"], "1");  // also through an IPv4-mapped address
    if (HaveIpv6Loopback()) {
        EXPECT_EQ(Call("http://[::1]:" + port + "/echo").status, 200);
    }
}

TEST_F(HttpServer, ServeAfterCloseReportsTheEndAtOnce) {
    server_ = Server::Listen({}, EchoRouter());
    server_->Close();
    std::string reported = "not called";
    // The callback must run before Serve returns, because the result is read right after it. An
    // empty string replaces "not called", which stands for an end without an error.
    server_->Serve([&](const std::string &error) { reported = error; });
    EXPECT_EQ(reported, "");
}

TEST(HttpRouter, RefusesBadPatterns) {
    Router router;
    router.Handle("/mcp", Echo);
    // A path can be registered once, and it must start with a slash, so the empty one is refused
    // too.
    EXPECT_THROW(router.Handle("/mcp", Echo), std::invalid_argument);
    EXPECT_THROW(router.Handle("mcp", Echo), std::invalid_argument);
    EXPECT_THROW(router.Handle("", Echo), std::invalid_argument);
    EXPECT_NE(router.Find("/mcp"), nullptr);
    // Paths match exactly: the slash at the end makes this another path, with no handler until
    // HandleOther gives one to everything else.
    EXPECT_EQ(router.Find("/mcp/"), nullptr);
    router.HandleOther(Echo);
    EXPECT_NE(router.Find("/callback?code=1"), nullptr);
}

// ---- TLS

class HttpServerTls : public HttpServer {
protected:
    void SetUp() override {
        // mkdtemp writes the name it made over the X characters, so this has to be an array that
        // can be changed.
        char pattern[] = "/tmp/tmsh-tls-XXXXXX";
        // A fatal failure in SetUp keeps the test's body from running; TearDown still runs.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        cert_ = dir_ + "/cert.pem";
        key_ = dir_ + "/key.pem";
        // The certificate signs itself, so the tests can also hand it to the peer as the CA file.
        // It names localhost, which the peer checks, and the key has no passphrase, so nothing
        // prompts for one.
        std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                              " -keyout " + key_ + " -out " + cert_ + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    }
    void TearDown() override {
        // The server goes before the files it was given are removed.
        server_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    ServerOptions TlsOptions(const std::string &cert, const std::string &key) {
        ServerOptions options;
        options.cert_file = cert;
        options.key_file = key;
        return options;
    }

    std::string dir_, cert_, key_;
};

TEST_F(HttpServerTls, ServesOverTls) {
    ServeHeld(TlsOptions(cert_, key_));
    RawPeer peer;
    // The certificate doubles as the CA file, which also switches the peer to TLS.
    ASSERT_TRUE(peer.Connect(server_->address(), cert_)) << peer.error;
    // Two requests on one connection show that it stays usable after the first answer under TLS as
    // well.
    for (int i = 0; i < 2; ++i) {
        RawResponse response = Ask(peer, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "abc");
        EXPECT_EQ(response.headers["x-tls"], "1");
    }
    // A stream, written while the server also reads for the peer's leaving.
    ASSERT_TRUE(peer.Send("GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto held = held_.Take();
    ASSERT_TRUE(held);
    held->response->Start(200, {});
    RawResponse head;
    ASSERT_TRUE(peer.ReadHead(head)) << peer.error;
    // Each piece is read before the next is written, and every Write is expected to arrive as a
    // chunk of its own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held->response->Write("event " + std::to_string(i)));
        std::string chunk;
        ASSERT_TRUE(peer.ReadChunk(chunk)) << peer.error;
        EXPECT_EQ(chunk, "event " + std::to_string(i));
    }
    // The peer leaves without a TLS goodbye, and the server must still take this as the end of the
    // stream.
    peer.Close();
    EXPECT_TRUE(closes_.Take());
}

TEST_F(HttpServerTls, ReportsTlsFilesThatCannotBeUsed) {
    std::string garbage = dir_ + "/garbage.pem";
    std::ofstream(garbage) << "not a pem file\n";
    std::string unreadable = dir_ + "/unreadable.pem";
    // A copy of the good key, so that the file's mode is the one thing wrong with it.
    std::ofstream(unreadable) << std::ifstream(key_).rdbuf();
    chmod(unreadable.c_str(), 0);
    bool root = geteuid() == 0;  // root reads a file of mode 0 all the same
    // Giving the key file as the certificate shows that a proper PEM file is still refused when it
    // holds the wrong kind of entry. Run as root, the last case uses the garbage file instead of
    // the unreadable one.
    struct Case {
        std::string cert, key, expected;
    } cases[] = {
        {cert_, dir_ + "/missing.pem", "open " + dir_ + "/missing.pem: No such file or directory"},
        {cert_, garbage, "tls: no private key in " + garbage},
        {garbage, key_, "tls: no certificate in " + garbage},
        {key_, key_, "tls: no certificate in " + key_},
        {cert_, root ? garbage : unreadable, root ? "tls: no private key" : "open " + unreadable + ": Permission denied"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        // Listen succeeds even with unusable TLS files; the failure comes from Serve, through its
        // callback and before it returns.
        server_ = Server::Listen(TlsOptions(c.cert, c.key), EchoRouter());
        // Kept now, to try the same address again after the failure.
        std::string address = server_->address();
        std::string reported = "not called";
        server_->Serve([&](const std::string &error) { reported = error; });
        EXPECT_NE(reported.find(c.expected), std::string::npos) << reported;
        // The listener is gone with the failure.
        EXPECT_TRUE(server_->Shutdown(kGuard));
        // Without a CA file this is a plain connect, so a false result means that nothing listens
        // there, not that a handshake failed.
        RawPeer peer;
        EXPECT_FALSE(peer.Connect(address));
    }
}

}  // namespace
}  // namespace tmsh::http
