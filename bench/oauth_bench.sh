#!/usr/bin/env bash
# OAuth side by side with the reference SDK's own client (its auth helpers
# and its transport's authProvider, tests/node's pinned
# @modelcontextprotocol/sdk), against the same peers on loopback, in the
# same run:
#
#   bench/oauth_bench.sh [BUILD-DIR] [COUNT] [PASSES]
#
# 1. A full login round trip from nothing stored: the unauthenticated probe,
#    protected-resource and authorization-server discovery, dynamic
#    registration, the authorization through the user's browser (played by
#    each client's own process) and a loopback listener, the code exchange
#    with PKCE, and the credentials written to a store file.
# 2. A silent connection whose stored token has expired: the store read, the
#    refresh (which rotates the refresh token), the store rewritten, the MCP
#    handshake, and the close.
#
# Against two authorization servers: oidc-provider, whose consent runs
# through the fixture's /approve route (tests/node/fixtures/oauth_peer.mjs),
# and the SDK's example server, which approves at once (sdk_oauth_peer.mjs).
# Reported: the median wall time of a step, the client process's own CPU
# time per step (the peers excluded), and the ratios (SDK over tmsh: above 1
# means tmsh is faster). The clients run alternately, PASSES times each
# (default 3) with COUNT steps a pass (default 20); figures are medians of
# the passes. Then the whole again pinned to two cores (taskset -c 0,1),
# peers included.
#
# Builds nothing: BUILD-DIR (default build) must hold tmsh, and tests/node
# must have its packages (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source "$here/lib.sh"
build=${1:-build}
count=${2:-20}
passes=${3:-3}
tmsh=$build/tmsh

[[ -x $tmsh ]] || { echo "no $tmsh: build first" >&2; exit 1; }
[[ -d $root/tests/node/node_modules/oidc-provider ]] ||
    { echo "tests/node has no packages: run npm ci there" >&2; exit 1; }

if [[ -z ${OAUTH_BENCH_PINNED:-} ]]; then
    echo "== all cores ($(nproc))"
else
    echo "== pinned to two cores (taskset -c 0,1)"
fi

make_scratch

free_port() {
    "$node" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'
}

# Starts a fixture on a free port and sets url once it accepts connections.
# Not in a subshell: cleanup must know the peer's process.
start_peer() {
    local port
    port=$(free_port)
    "${clean_env[@]}" "$node" "$root/tests/node/fixtures/$1" "$port" > /dev/null 2>&1 &
    servers+=($!)
    for ((i = 0; i < 100; i++)); do
        if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            url=http://127.0.0.1:$port/mcp
            return
        fi
        sleep 0.1
    done
    echo "the peer $1 did not start" >&2
    exit 1
}

ours() { "${clean_env[@]}" "$tmsh" "$here/oauth_bench.tcl" "$1" "$root" "$2" "$3" "$count" "$work"; }
sdk() { "${clean_env[@]}" "$node" --no-warnings "$here/oauth_bench_sdk.mjs" "$1" "$2" "$3" "$count" "$work"; }

start_peer oauth_peer.mjs
oidc_url=$url
start_peer sdk_oauth_peer.mjs
sdk_url=$url
summary=()

for row in "oidc-provider|$oidc_url|approve" "the SDK's example server|$sdk_url|follow"; do
    IFS='|' read -r label peer_url browser <<< "$row"
    for step in login refresh; do
        ours_lines=()
        sdk_lines=()
        for ((p = 0; p < passes; p++)); do
            ours_lines+=("$(ours "$step" "$peer_url" "$browser")")
            sdk_lines+=("$(sdk "$step" "$peer_url" "$browser")")
        done
        o=$(medians_of median_ms "${ours_lines[@]}")
        s=$(medians_of median_ms "${sdk_lines[@]}")
        oc=$(medians_of cpu_us_per_op "${ours_lines[@]}")
        sc=$(medians_of cpu_us_per_op "${sdk_lines[@]}")
        name=$([[ $step == login ]] && echo "full login" || echo "silent connect + refresh")
        summary+=("$(printf '%-24s %-26s tmsh %6.2f ms  sdk %6.2f ms  ratio %sx;  client CPU per step: tmsh %6.0f us, sdk %6.0f us (sdk/tmsh %sx)' \
            "$name," "$label:" "$o" "$s" "$(ratio "$s" "$o")" "$oc" "$sc" "$(ratio "$sc" "$oc")")")
        echo "${summary[-1]}"
    done
done

echo
echo "Summary ($passes passes of $count steps each, medians)"
printf '  %s\n' "${summary[@]}"

if [[ -z ${OAUTH_BENCH_PINNED:-} ]] && command -v taskset > /dev/null; then
    cleanup
    trap - EXIT
    echo
    OAUTH_BENCH_PINNED=1 exec taskset -c 0,1 "$0" "$@"
fi
