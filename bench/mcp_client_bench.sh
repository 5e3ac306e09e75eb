#!/usr/bin/env bash
# The MCP client commands side by side with the reference SDK's own Client
# (tests/node's pinned @modelcontextprotocol/sdk), against the same SDK echo
# server (tests/node/fixtures/echo.mjs), on loopback:
#
#   bench/mcp_client_bench.sh [BUILD-DIR] [PASSES]
#
# 1. Sequential client_call_tool calls per second from one script, over stdio
#    and over streamable HTTP (event-stream answers, the SDK server's default,
#    and JSON answers), versus the SDK client's callTool; target: at least 2x.
#    Also each client process's own CPU time per call (server excluded).
# 2. Connect time to a stdio server (process start included) and to a warm
#    HTTP server, and the time to close again.
# 3. Threads and resident memory (/proc/self/status) of one process holding
#    100 open clients, for tmsh and for node with the SDK.
#
# The two clients run alternately, PASSES times each (default 3); figures are
# medians. Builds nothing: BUILD-DIR (default build) must hold tmsh, and
# tests/node must have its packages (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-build}
passes=${2:-3}
tmsh=$build/tmsh
echo_server=$root/tests/node/fixtures/echo.mjs
stdio_calls=2000
http_calls=1000
rounds=5
round_seconds=20   # every measuring loop stops at its count or after this long
connects=20
clients=100

[[ -x $tmsh ]] || { echo "no $tmsh: build first" >&2; exit 1; }
[[ -d $root/tests/node/node_modules/@modelcontextprotocol/sdk ]] ||
    { echo "tests/node has no packages: run npm ci there" >&2; exit 1; }

work=$(mktemp -d)
servers=()
cleanup() {
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Both clients and their servers run in the same small environment: the SDK
# hands a stdio server only a few variables of its own, and one such as
# NODE_EXTRA_CA_CERTS alone slows every node start by tens of milliseconds.
clean_env=(env -i "PATH=$PATH" "HOME=$HOME")

# Starts the echo server over HTTP (extra words after the port go to it) and
# prints its URL once it listens.
start_http_server() {
    local out=$work/http.$#.$RANDOM
    "${clean_env[@]}" node "$echo_server" http 0 "$@" > "$out" 2>/dev/null &
    servers+=($!)
    for ((i = 0; i < 100; i++)); do
        if grep -q '^listening' "$out"; then
            echo "http://127.0.0.1:$(awk '{print $2; exit}' "$out")/mcp"
            return
        fi
        sleep 0.1
    done
    echo "the echo server did not start" >&2
    exit 1
}

ours() { "${clean_env[@]}" "$tmsh" "$here/mcp_client_bench.tcl" "$@"; }
# The SDK side takes a stdio spec as JSON.
sdk() {
    local mode=$1 transport=$2 spec=$3
    shift 3
    [[ $transport == stdio ]] && spec="[\"node\",\"$echo_server\"]"
    "${clean_env[@]}" node --no-warnings "$here/mcp_client_bench_sdk.mjs" "$mode" "$transport" "$spec" "$@"
}

field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) { print $(i + 1); exit } }' <<< "$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Runs one mode PASSES times for each client, alternately; sets the arrays
# ours_lines and sdk_lines.
alternate() {
    ours_lines=()
    sdk_lines=()
    for ((p = 0; p < passes; p++)); do
        ours_lines+=("$(ours "$@")")
        sdk_lines+=("$(sdk "$@")")
    done
}

medians_of() {  # field lines...
    local name=$1 values=()
    shift
    for line in "$@"; do values+=("$(field "$name" "$line")"); done
    median "${values[@]}"
}

stdio_spec="node $echo_server"
sse_url=$(start_http_server)
json_url=$(start_http_server json)
summary=()

for row in "stdio|stdio|$stdio_spec|$stdio_calls" "http (event-stream answers)|http|$sse_url|$http_calls" \
           "http (JSON answers)|http|$json_url|$http_calls"; do
    IFS='|' read -r label transport spec count <<< "$row"
    alternate calls "$transport" "$spec" "$count" "$rounds" "$round_seconds" hello
    o=$(medians_of calls_per_s "${ours_lines[@]}")
    s=$(medians_of calls_per_s "${sdk_lines[@]}")
    oc=$(medians_of cpu_us_per_call "${ours_lines[@]}")
    sc=$(medians_of cpu_us_per_call "${sdk_lines[@]}")
    summary+=("$(printf 'tool calls, %-27s tmsh %6s/s  sdk %6s/s  ratio %sx (target >= 2x); client CPU per call tmsh %s us, sdk %s us (%sx less)' \
        "$label:" "$o" "$s" "$(ratio "$o" "$s")" "$oc" "$sc" "$(ratio "$sc" "$oc")")")
    echo "${summary[-1]}"
done

for row in "stdio (process start included)|stdio|$stdio_spec" "warm http|http|$sse_url"; do
    IFS='|' read -r label transport spec <<< "$row"
    alternate connect "$transport" "$spec" "$connects" "$round_seconds"
    o=$(medians_of connect_us "${ours_lines[@]}")
    s=$(medians_of connect_us "${sdk_lines[@]}")
    od=$(medians_of destroy_us "${ours_lines[@]}")
    sd=$(medians_of destroy_us "${sdk_lines[@]}")
    summary+=("$(printf 'connect, %-33s tmsh %6.2f ms  sdk %6.2f ms  ratio %sx faster; close tmsh %.2f ms, sdk %.2f ms' \
        "$label:" "$(ratio "$o" 1000)" "$(ratio "$s" 1000)" "$(ratio "$s" "$o")" "$(ratio "$od" 1000)" "$(ratio "$sd" 1000)")")
    echo "${summary[-1]}"
done

for row in "stdio|stdio|$stdio_spec" "http|http|$sse_url"; do
    IFS='|' read -r label transport spec <<< "$row"
    o=$(ours many "$transport" "$spec" "$clients" 120)
    s=$(sdk many "$transport" "$spec" "$clients" 120)
    for side in tmsh sdk; do
        line=$o
        [[ $side == sdk ]] && line=$s
        summary+=("$(printf '%s clients over %-5s %-4s threads %s at start, %s with 1, %s with 10, %s with %s open, %s after a call on each, %s after closing; VmRSS %s MiB at start, %s with 1, %s open, %s after calls, %s after closing' \
            "$(field clients "$line")" "$label:" "$side" \
            "$(field threads_start "$line")" "$(field threads_1 "$line")" "$(field threads_10 "$line")" \
            "$(field threads_open "$line")" "$(field clients "$line")" "$(field threads_called "$line")" \
            "$(field threads_after "$line")" \
            "$(ratio "$(field rss_start_kb "$line")" 1024)" "$(ratio "$(field rss_1_kb "$line")" 1024)" \
            "$(ratio "$(field rss_open_kb "$line")" 1024)" "$(ratio "$(field rss_called_kb "$line")" 1024)" \
            "$(ratio "$(field rss_after_kb "$line")" 1024)")")
        echo "${summary[-1]}"
    done
    if (($(field threads_open "$o") > $(field threads_1 "$o") + 4)); then
        summary+=("WARNING: tmsh threads grow with open $label clients")
        echo "${summary[-1]}"
    fi
done

echo
echo "Summary ($passes passes each, medians; echo server: tests/node/fixtures/echo.mjs)"
printf '  %s\n' "${summary[@]}"
