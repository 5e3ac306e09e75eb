/*
 * Gives tests a real MCP server to talk to, either a command run over stdio or a node script
 * served over HTTP on loopback. An HttpPeer picks a port, spawns node with it and polls until
 * something accepts there, so its URL is meant for ConnectHttp once the constructor returns.
 * Script paths are built from TMSH_SOURCE_DIR, or from the working directory when that is unset.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"

extern char **environ;

namespace tmsh::mcp::testing {

std::string SourceDir() {
    const char *dir = std::getenv("TMSH_SOURCE_DIR");
    return dir ? dir : ".";
}

std::string Fixture(const std::string &name) { return SourceDir() + "/tests/node/fixtures/" + name; }

std::string EverythingJs() {
    return SourceDir() + "/tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::shared_ptr<Client> ConnectStdio(std::vector<std::string> argv, ClientOptions options, Duration limit,
                                     Duration close_step) {
    StdioOptions so;
    so.program.argv = std::move(argv);
    so.close_step = close_step;
    auto ctx = Context::WithTimeout(Context::Background(), limit);
    return Client::Connect(ctx, NewStdioTransport(std::move(so)), std::move(options));
}

std::shared_ptr<Client> ConnectHttp(const std::string &url, ClientOptions options,
                                    std::vector<std::pair<std::string, std::string>> headers) {
    HttpTransportOptions ho;
    ho.url = url;
    ho.headers = std::move(headers);
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    return Client::Connect(ctx, NewHttpTransport(std::move(ho)), std::move(options));
}

namespace {

// Port 0 lets the kernel choose, and getsockname reads back its choice. The socket is closed again
// so that the spawned server can bind the number.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

HttpPeer::HttpPeer(const std::string &script, std::vector<std::string> args) {
    port_ = FreePort();
    std::vector<std::string> argv = {"node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(std::to_string(port_));
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("PORT=" + std::to_string(port_));
    // These point into the strings of argv and env, so both must be complete first: growing either
    // later could move its strings and leave the pointers dangling. Each array ends in the null
    // that posix_spawnp needs.
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto &e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "node", &actions, nullptr, av.data(), ev.data()) != 0)
        throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    pid_ = pid;
    // At most 300 tries with 50 ms between them, so about 15 seconds, after which the constructor
    // returns anyway.
    for (int i = 0; i < 300 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

HttpPeer::~HttpPeer() {
    // The guard matters because kill with -1 would signal every process the user may signal.
    // waitpid then reaps the child, which would otherwise stay a zombie.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace tmsh::mcp::testing
