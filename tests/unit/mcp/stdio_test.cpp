// The client over a subprocess: handshake order, time limits, cancellation,
// the message cap, the close escalation, environment and paging, against
// the fixture servers in tests/node/fixtures.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "mcp/records.h"
#include "mcp/stdio_transport.h"
#include "peers.h"

namespace tmsh::mcp {
namespace {

using namespace std::chrono;
using testing::ConnectStdio;
using testing::Fixture;

// Each test starts a real child process behind a stdio transport and checks what the connected
// client sees. Raw and Edges build the command lines, and the mode word given to Raw picks how the
// server behaves. ConnectError turns a failed handshake into text, while the other tests keep the
// client and close it themselves. In mode env the server packs a JSON document into its server
// name, which is how a test reads the child's directory and environment. The descriptor and thread
// tests compare counts for the whole process, so a client left open elsewhere would disturb them.
std::vector<std::string> Raw(const std::string &mode) { return {"node", Fixture("raw.mjs"), mode}; }
std::vector<std::string> Edges() { return {"node", Fixture("edges.mjs")}; }

// Gives the exception's message, or "connected" when nothing was thrown, so that an unexpected
// success shows up as a failed prefix check. The argv in extra is overwritten; callers use extra
// for the other options alone.
std::string ConnectError(std::vector<std::string> argv, Duration limit, StdioOptions extra = {}) {
    extra.program.argv = std::move(argv);
    auto ctx = Context::WithTimeout(Context::Background(), limit);
    try {
        Client::Connect(ctx, NewStdioTransport(std::move(extra)), {});
    } catch (const std::exception &e) {
        return e.what();
    }
    return "connected";
}

TEST(StdioClient, ConnectFailures) {
    struct Case {
        std::vector<std::string> argv;
        std::string starts;
    } cases[] = {
        {Raw("silent"), "timed out after 250ms"},
        {Raw("oversize"), "calling \"initialize\": connection closed: message exceeds the limit of 16777216 bytes"},
        {Raw("oldversion"), "unsupported protocol version \"2023-01-01\""},
        {{"no-such-program-anywhere"}, "exec: \"no-such-program-anywhere\": executable file not found in $PATH"},
        {{"sh", "-c", "exit 3"}, "calling \"initialize\": connection closed: server closed its output"},
    };
    for (const Case &c : cases) {
        auto start = steady_clock::now();
        // Only the silent server gets the short limit. The others get 20 s, so their own error has
        // to arrive long before a timeout could replace it.
        std::string error = ConnectError(c.argv, milliseconds(c.starts.starts_with("timed") ? 250 : 20000));
        EXPECT_TRUE(error.starts_with(c.starts)) << error;
        if (c.starts.starts_with("timed")) {
            // The measured time includes whatever cleanup the failed connect waits for: a 250 ms
            // limit may not turn into seconds of closing.
            EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
        }
    }
}

TEST(StdioClient, BadWorkingDirectoryFailsToStart) {
    StdioOptions options;
    options.program.cwd = "/no/such/dir";
    // The same command line connects in other tests, which leaves the directory as the one cause
    // of failure. The message has to name it, or the error would read like a missing program.
    EXPECT_TRUE(ConnectError(Raw("env"), seconds(20), options).starts_with("starting \"node\" in \"/no/such/dir\""));
}

TEST(StdioClient, EnvironmentAndWorkingDirectory) {
    StdioOptions options;
    // The program is resolved here with LookPath, so starting it does not hang on a search through
    // the PATH=/x handed to the child.
    options.program.argv = {LookPath("node"), Fixture("raw.mjs"), "env"};
    options.program.env = std::vector<std::string>{"PATH=/x", "TMSH_FIXTURE=a b"};
    options.program.cwd = "/tmp";
    auto ctx = Context::WithTimeout(Context::Background(), seconds(20));
    auto client = Client::Connect(ctx, NewStdioTransport(options), {});
    // The server name is itself JSON text, hence the second parse.
    json::Value seen = json::Parse(client->server_info().Find("name")->AsString());
    EXPECT_EQ(seen.Find("cwd")->AsString(), "/tmp");
    EXPECT_EQ(seen.Find("path")->AsString(), "/x");
    EXPECT_EQ(seen.Find("extra")->AsString(), "a b");
    // The list above has no entry for this one, and the server reports null. The member must still
    // be present, as Find's result is dereferenced.
    EXPECT_TRUE(seen.Find("secret")->is_null());
    client->Close();
}

TEST(StdioClient, RelativeProgramPathIsTakenInTheWorkingDirectory) {
    std::string dir = ::testing::TempDir() + "mcp-relative";
    std::filesystem::create_directories(dir);
    std::string script = dir + "/server.sh";
    {
        // The inner block closes the stream before the script is run: its text must be flushed,
        // and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(script);
        // With exec, node takes the shell's place, so the pipes and any signal belong to the
        // server itself and no shell is left in between.
        out << "#!/bin/sh\nexec node " << Fixture("raw.mjs") << " env\n";
    }
    // A newly written file has no execute bit, and without one the start would fail.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    StdioOptions options;
    // This name exists only below dir, so looking it up from the test's own directory would not
    // find it.
    options.program.argv = {"./server.sh"};
    options.program.cwd = dir;
    auto ctx = Context::WithTimeout(Context::Background(), seconds(20));
    auto client = Client::Connect(ctx, NewStdioTransport(options), {});
    json::Value seen = json::Parse(client->server_info().Find("name")->AsString());
    // The child reports its directory with links resolved, and the temporary directory may be
    // reached through one, so the expected side is made canonical too.
    EXPECT_EQ(std::filesystem::path(seen.Find("cwd")->AsString()), std::filesystem::canonical(dir));
    client->Close();
}

TEST(StdioClient, NotificationsBeforeTheInitializeAnswerAreDelivered) {
    std::mutex mu;
    std::vector<std::string> got;
    ClientOptions options;
    options.notifications = {"notifications/tools/list_changed", "notifications/resources/updated"};
    // The mutex is needed because the callback may run on another thread than the test. Params are
    // added only when they are an object, so the first expected entry is the bare method name.
    options.on_notification = [&](const std::string &method, const json::Value &params) {
        std::lock_guard lock(mu);
        got.push_back(method + (params.is_object() ? " " + json::Write(params) : ""));
    };
    auto client = ConnectStdio(Raw("early"), options);
    // Nothing waits between connecting and this check: both notifications must have been delivered
    // by the time the connect returns.
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"notifications/tools/list_changed",
                                             R"(notifications/resources/updated {"uri":"file:///a"})"}));
    client->Close();
}

TEST(StdioClient, CloseEscalatesToSigkillAndReaps) {
    StdioOptions options;
    options.program.argv = Raw("stubborn");
    // Close waits one step after closing stdin and another after SIGTERM, so a server ignoring
    // both costs about 2 x 300 = 600 ms. The lower bound of 550 ms leaves 50 ms for timer slack;
    // skipping a step would end near 300 ms and fail.
    options.close_step = milliseconds(300);
    auto ctx = Context::WithTimeout(Context::Background(), seconds(20));
    auto client = Client::Connect(ctx, NewStdioTransport(options), {});
    auto start = steady_clock::now();
    client->Close();
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(550));  // stdin close and SIGTERM both ignored
    EXPECT_LT(took, milliseconds(3000));
    // The context still has most of its 20 s, so the failure comes from the closed client and not
    // from the deadline.
    EXPECT_THROW(client->Ping(ctx), RequestFailed);
}

// The descriptors a subprocess costs: its pipes and its process descriptor.
std::set<std::string> SubprocessDescriptors() {
    std::set<std::string> out;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can vanish between the listing and this read. With an error code the target
        // is then empty and the entry is skipped, where the throwing form would end the test.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // An entry joins number and target, as in "7 pipe:[12345]". A reused number with a new
        // pipe therefore still counts as a difference.
        if (target.starts_with("pipe:") || target == "anon_inode:[pidfd]")
            out.insert(e.path().filename().string() + " " + target);
    }
    return out;
}

// They close on the pump's thread soon after a close: waited for, with a
// generous limit.
bool DescriptorsReturnTo(const std::set<std::string> &before) {
    // Compares every 20 ms until the sets are equal. Equality also fails when a descriptor from
    // before has gone missing, not just when one is left over.
    for (auto until = steady_clock::now() + seconds(20); steady_clock::now() < until;) {
        if (SubprocessDescriptors() == before) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

TEST(StdioClient, NoDescriptorOutlivesItsClient) {
    // Those the process had before (inherited from whoever started it).
    std::set<std::string> before = SubprocessDescriptors();
    for (const char *mode : {"env", "quit", "env"}) {
        // The client is a temporary, destroyed at the end of this statement, so no reference to it
        // remains during the check. Comparing after each mode ties a leftover to the mode that
        // caused it.
        ConnectStdio(Raw(mode))->Close();
        EXPECT_TRUE(DescriptorsReturnTo(before)) << mode;
    }
}

TEST(StdioClient, CloseOfAWellBehavedServerIsQuick) {
    auto client = ConnectStdio(Raw("env"));
    // The clock starts after the connect, so the time node takes to start does not count.
    auto start = steady_clock::now();
    client->Close();
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
}

TEST(StdioClient, ResultsFlaggedAsErrorAndReservedMeta) {
    auto client = ConnectStdio(Edges());
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
    // A result flagged isError is returned like any other and does not throw. Writing the record
    // back to text checks the member order along with the values.
    json::Value fail = records::CallToolResult(client->Call(ctx, "tools/call", json::Parse(R"({"name":"fail"})")));
    EXPECT_EQ(json::Write(fail), R"({"content":[{"type":"text","text":"it failed"}],"isError":true})");
    json::Value meta = records::CallToolResult(client->Call(ctx, "tools/call", json::Parse(R"({"name":"meta"})")));
    EXPECT_EQ(json::Write(meta),
              R"({"_meta":{"example.com/k":"v","io.modelcontextprotocol/related":1},"content":[],"structuredContent":{"a":"\u003cx\u003e"}})");
    json::Value read = records::ReadResourceResult(
        client->Call(ctx, "resources/read", json::Parse(R"({"uri":"file:///zero"})")));
    // A ttlMs of 0 and an empty cacheScope are written out and not dropped as defaults.
    EXPECT_EQ(json::Write(read),
              R"({"_meta":{"io.modelcontextprotocol/x":1},"contents":[{"uri":"file:///zero","mimeType":"application/octet-stream","blob":"AAEC","_meta":{"k":"v"}}],"ttlMs":0,"cacheScope":""})");
    client->Close();
}

TEST(StdioClient, ServerRequestsTheClientAnswersItself) {
    auto client = ConnectStdio(Edges());
    auto ctx = Context::WithTimeout(Context::Background(), seconds(10));
    // The server's requests arrive while this call is still pending, so the client has to answer
    // them without waiting for its own result.
    json::Value r = client->Call(ctx, "tools/call", json::Parse(R"({"name":"probe"})"));
    EXPECT_EQ(r.Find("content")->AsArray()[0].Find("text")->AsString(),
              R"([{"roots":[]},{},{"code":-32601,"message":"MCP error -32601: Method not found"}])");
    client->Close();
}

TEST(StdioClient, ThreadsStayBoundedWithManyClients) {
    // Warm the shared threads up first.
    auto first = ConnectStdio(Raw("env"));
    // Counted with one client open, so the shared threads are already included.
    int before = testing::ThreadCount();
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(ConnectStdio(Raw("env")));
    // Checked while all 13 clients are open: the 12 new ones may not add a single thread.
    EXPECT_EQ(testing::ThreadCount(), before);
    for (auto &c : clients) c->Close();
    first->Close();
}

}  // namespace
}  // namespace tmsh::mcp
