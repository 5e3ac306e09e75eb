// The client's reading of a response, against a raw loopback server that
// writes the bytes a test needs.
#include <gtest/gtest.h>

#include "http/client.h"
#include "one_answer.h"

namespace tmsh::http {
namespace {

using testing::OneAnswer;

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

// A line break in a header would end it and begin one of the sender's
// choosing: such a request is refused before anything is sent.
TEST(HttpFetch, RefusesHeadersThatWouldSplit) {
    struct Case {
        std::string name, value;
    };
    for (const Case &c : {Case{"Authorization", "Bearer a\r\nX-Injected: yes"}, Case{"X-A", "a\nb"},
                          Case{"X-A", std::string("a\0b", 3)}, Case{"X-A\r\nX-B", "c"}, Case{"", "c"}}) {
        SCOPED_TRACE(c.name);
        Request request;
        request.url = "http://127.0.0.1:9/";  // nothing may connect: discard port
        request.timeout = std::chrono::seconds(30);
        request.headers = {{"Accept", "*/*"}, {c.name, c.value}};
        try {
            Fetch(request, 1024);
            ADD_FAILURE() << "sent";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("holds characters a header cannot carry"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace tmsh::http
