#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the Tcl suites run by
# tmsh itself, and the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --test
jobs=$(nproc)
(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# Tk's tests need a display: a private X server for the run.
xvfb-run -a ctest --test-dir build --output-on-failure -j "$jobs" "$@"

# Every build type must build with warnings as errors. Release (-O3) is the
# one whose optimiser warns differently, so everything a user's build makes
# is built that way too (and not tested again).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$jobs"

# Fuzz targets need clang and libFuzzer: a build of their own, each run
# briefly and bounded (label fuzz).
CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -G Ninja >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"

# The interpreter-thread dispatch harness, the MCP library's, the tracing
# library's, the HTTP server's, the OAuth client's and the OpenSSL
# forwarders' tests again under
# AddressSanitizer and ThreadSanitizer; only their own targets are built,
# and under AddressSanitizer the executable and its Tcl suites too.
# Warnings stay errors in the main build: GCC warns falsely on instrumented code.
for sanitizer in address thread; do
  dir=build-${sanitizer:0:1}san
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMSH_SANITIZE=$sanitizer \
        -DTMSH_WERROR=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target tclmcp_dispatch_test mcp_unit_test mcp_peer_test otel_unit_test \
        http_server_test oauth_unit_test oauth_peer_test openssl_loader_test
  ctest --test-dir "$dir" -L dispatch --output-on-failure
  ctest --test-dir "$dir" -R '^(Session|Client|StdioClient|HttpClient|HttpServer|HttpRouter|Served|Holding|ShortGrace|TwoSessions|Transports/Everything|Context|SseReader|JsonRpc|BatchProcessor|Spans|McpTracing|Exporter|OAuthPeer|Guard|SavingTokenSource|Server|Draining|LineReader|GatheredWrites|UnreadAnswers|HostedReading|SigpipeIgnoredOrNot|Proxy|SerialPasses|OpenSslForwarders|TokenEndpoint|Records|Propagation)' --output-on-failure -j "$jobs"
  if [[ $sanitizer == address ]]; then
    # The executable itself, running the Tcl suites (and the processes they
    # start). Leaks are not looked for: the system's font library keeps some
    # for the life of the process.
    cmake --build "$dir" -j "$jobs" --target tmsh tmsh-fixture challenge_keygen
    ASAN_OPTIONS=detect_leaks=0 xvfb-run -a ctest --test-dir "$dir" -R '^tcl\.' --output-on-failure -j "$jobs"
  fi
done
