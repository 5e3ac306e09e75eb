// The client against the reference everything server, over stdio and over
// streamable HTTP: identity, every list, tool calls with structured and
// image content, resources, prompts, completion, subscriptions and
// elicitation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "mcp/http_transport.h"
#include "mcp/records.h"
#include "peers.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;

// What the client's callbacks record and the tests read, possibly on different threads, so each
// access takes mu.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> notifications;
    json::Value elicited;

    // Searches the whole list, and does so before sleeping, so an entry that came before the call
    // counts and others around it do not matter. Returns false if the entry has not come within
    // the limit.
    bool WaitFor(const std::string &entry, Duration limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] {
            return std::find(notifications.begin(), notifications.end(), entry) != notifications.end();
        });
    }
};

class Everything : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        seen_ = std::make_shared<Seen>();
        ClientOptions options;
        options.notifications = {"notifications/resources/updated", "notifications/tools/list_changed"};
        // The callbacks capture this shared pointer by value and not the fixture, so the record
        // lives as long as either callback does.
        auto seen = seen_;
        options.on_notification = [seen](const std::string &method, const json::Value &params) {
            std::lock_guard lock(seen->mu);
            const json::Value *uri = params.Find("uri");
            seen->notifications.push_back(method + (uri ? " " + uri->AsString() : ""));
            seen->cv.notify_all();
        };
        // The params are stored before the response goes out, so they are in place by the time the
        // tool call that caused the elicitation returns. The lock is dropped before responding.
        options.on_elicit = [seen](std::shared_ptr<IncomingRequest> request) {
            {
                std::lock_guard lock(seen->mu);
                seen->elicited = request->params();
            }
            request->Respond(Outcome{json::Parse(R"({"action":"accept","content":{"name":"Ada","check":true}})"),
                                     std::nullopt});
        };
        if (GetParam() == "stdio") {
            // The everything server outlives the end of its input; its
            // close escalation is not what these tests are about.
            client_ = testing::ConnectStdio({"node", testing::EverythingJs(), "stdio"}, options, seconds(30),
                                            milliseconds(200));
        } else {
            peer_ = std::make_unique<testing::HttpPeer>(testing::EverythingJs(), std::vector<std::string>{"streamableHttp"});
            client_ = testing::ConnectHttp(peer_->url(), options);
        }
        // One deadline of 30 seconds covers all the calls of a test. It starts after connecting,
        // so a slow server start does not use it up.
        ctx_ = Context::WithTimeout(Context::Background(), seconds(30));
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then client_ may still be null.
        if (client_) client_->Close();
    }

    json::Value CallTool(const std::string &name, const char *arguments = "{}") {
        json::Object params;
        params.Append("name", name);
        params.Append("arguments", json::Parse(arguments));
        return records::CallToolResult(client_->Call(ctx_, "tools/call", json::Value(std::move(params))));
    }

    // Declared before client_ so that it is destroyed after it: the HTTP server outlasts the
    // client that talks to it. Stays null over stdio.
    std::unique_ptr<testing::HttpPeer> peer_;
    std::shared_ptr<Client> client_;
    std::shared_ptr<Seen> seen_;
    Context::Ptr ctx_;
};

TEST_P(Everything, IdentityAndEveryList) {
    EXPECT_EQ(client_->server_info().Find("name")->AsString(), "mcp-servers/everything");
    EXPECT_FALSE(client_->instructions().empty());
    std::vector<std::string> tools;
    client_->ListAll(ctx_, "tools/list", "tools", [&](const json::Value &t) {
        tools.push_back(records::Tool(t).Find("name")->AsString());
    });
    // Looks for a few names and not for an exact list, so the server may offer further tools.
    for (const char *name : {"echo", "get-sum", "get-tiny-image", "trigger-elicitation-request"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    size_t resources = 0, templates = 0, prompts = 0;
    client_->ListAll(ctx_, "resources/list", "resources", [&](const json::Value &) { ++resources; });
    client_->ListAll(ctx_, "resources/templates/list", "resourceTemplates", [&](const json::Value &) { ++templates; });
    client_->ListAll(ctx_, "prompts/list", "prompts", [&](const json::Value &) { ++prompts; });
    EXPECT_GT(resources, 0u);
    EXPECT_GT(templates, 0u);
    EXPECT_GT(prompts, 0u);
    client_->Ping(ctx_);
}

TEST_P(Everything, ToolCallsWithTextStructuredAndImageContent) {
    // Compares the whole result, key order included. The snowman takes three bytes in UTF-8 and
    // the emoji four, and both must come back unescaped.
    EXPECT_EQ(json::Write(CallTool("echo", R"({"message":"hi ☃ 😀"})")),
              R"({"content":[{"type":"text","text":"Echo: hi ☃ 😀"}]})");
    json::Value sum = CallTool("get-sum", R"({"a":2,"b":3})");
    // The sum 2 + 3 is looked for anywhere in the JSON, so the wording around the 5 is free to
    // change.
    EXPECT_NE(json::Write(sum).find("5"), std::string::npos);
    json::Value image = CallTool("get-tiny-image");
    // Without this flag a result holding no image would pass, since the checks in the loop would
    // never run.
    bool has_image = false;
    for (auto &c : image.Find("content")->AsArray()) {
        if (c.Find("type")->AsString() == "image") {
            has_image = true;
            EXPECT_EQ(c.Find("mimeType")->AsString(), "image/png");
            EXPECT_FALSE(c.Find("data")->AsString().empty());
        }
    }
    EXPECT_TRUE(has_image);
    json::Value structured = CallTool("get-structured-content", R"({"location":"New York"})");
    EXPECT_TRUE(structured.Find("structuredContent") && structured.Find("structuredContent")->is_object());
}

TEST_P(Everything, ResourcesPromptsAndCompletion) {
    std::string uri;
    client_->ListAll(ctx_, "resources/list", "resources", [&](const json::Value &r) {
        // Keeps the first URI only; the read below must return contents under that same URI.
        if (uri.empty()) uri = r.Find("uri")->AsString();
    });
    json::Object read;
    read.Append("uri", uri);
    json::Value contents = records::ReadResourceResult(client_->Call(ctx_, "resources/read", json::Value(std::move(read))));
    // An ASSERT and not an EXPECT, because the next line indexes element 0 and must not run on an
    // empty array.
    ASSERT_FALSE(contents.Find("contents")->AsArray().empty());
    EXPECT_EQ(contents.Find("contents")->AsArray()[0].Find("uri")->AsString(), uri);

    json::Value prompt = records::GetPromptResult(client_->Call(
        ctx_, "prompts/get", json::Parse(R"({"name":"args-prompt","arguments":{"city":"Paris","state":"TX"}})")));
    EXPECT_NE(json::Write(prompt).find("Paris"), std::string::npos) << json::Write(prompt);

    json::Value done = client_->Call(ctx_, "completion/complete", json::Parse(
        R"({"ref":{"type":"ref/prompt","name":"completable-prompt"},"argument":{"name":"name","value":"A"},)"
        R"("context":{"arguments":{"department":"Engineering"}}})"));
    // The value "A" together with the department "Engineering" from the context leaves exactly one
    // suggestion.
    EXPECT_EQ(json::Write(*done.Find("completion")->Find("values")), R"(["Alice"])");
}

TEST_P(Everything, SubscriptionBringsUpdatedNotifications) {
    client_->Call(ctx_, "resources/subscribe", json::Parse(R"({"uri":"demo://resource/static/document/architecture.md"})"));
    CallTool("toggle-subscriber-updates");
    // The URI must match the subscribed one to the letter, since it is part of the entry that
    // on_notification records.
    EXPECT_TRUE(seen_->WaitFor("notifications/resources/updated demo://resource/static/document/architecture.md",
                               seconds(10)));
    client_->Call(ctx_, "resources/unsubscribe", json::Parse(R"({"uri":"demo://resource/static/document/architecture.md"})"));
}

TEST_P(Everything, ElicitationIsAnsweredByTheHandler) {
    // The server asks its question while this call is still open, so on_elicit has to answer
    // before the call can return. The name "Ada" from that answer then turns up in the tool's
    // result.
    json::Value r = CallTool("trigger-elicitation-request");
    std::string text = json::Write(r);
    EXPECT_NE(text.find("Ada"), std::string::npos) << text;
    std::lock_guard lock(seen_->mu);
    // Shows that the handler got the server's real params, not just that some answer was sent.
    EXPECT_TRUE(seen_->elicited.Find("requestedSchema"));
}

// Runs each of the five tests once per transport, ten runs in all. SetUp compares the value with
// "stdio" and takes anything else as HTTP.
INSTANTIATE_TEST_SUITE_P(Transports, Everything, ::testing::Values("stdio", "http"));

}  // namespace
}  // namespace tmsh::mcp
