#!/usr/bin/env bash
# A trivial tool served by a script (bench/mcp_server_bench.tcl) side by side
# with the reference SDK serving the same (tests/node/fixtures/echo.mjs: one
# "echo" tool, sessions, JSON answers), on loopback:
#
#   bench/mcp_server_bench.sh [BUILD-DIR] [PASSES]
#   taskset -c 0,1 bench/mcp_server_bench.sh ...   (the same on two cores)
#
# 1. Tool calls served per second over stdio, sequential and with 16 calls
#    in flight, from one client (bench/mcp_stdio_load.c, which costs the
#    servers little), and each server's CPU time per call. Targets: at
#    least 1.5x the SDK server sequential and 2x with 16 in flight. Beside
#    them the round trip's floor: the same client against a C server that
#    parses nothing and runs no script (bench/echo_server.c). No server
#    passes it, so where the floor is under a target's multiple of the SDK
#    server that target is out of any server's reach in that run. And,
#    sequential, the interpreter thread's own round trip: a script with no
#    MCP library that answers each line from a fileevent handler
#    (bench/tcl_line_echo.tcl), the floor of any server whose calls a Tcl
#    script answers.
# 2. Tool calls served per second over streamable HTTP under wrk at 32
#    connections on one session (bench/mcp_http_load.lua: a prepared
#    tools/call with an id of its own each), and each server's CPU time per
#    call. Target: at least 5x the SDK server.
# 3. 1,000 sessions each holding its GET event stream
#    (bench/mcp_server_streams.mjs): the server's threads and resident
#    memory as they open, the time until a notification to all of them has
#    arrived on every stream, the server's CPU time while nothing happens,
#    and the time a stop takes. Targets for tmsh: threads flat, under
#    100 MB resident, no CPU time while quiet, stopped within 2.5 s.
#
# The sides run alternately, PASSES times each (default 3); figures are
# medians. Every process runs on the cores the script was given (so under
# taskset the clients share the two cores with the servers). Builds
# nothing: BUILD-DIR (default build) must hold tmsh, bench/mcp_stdio_load
# and bench/echo_server, tests/node must have its packages (npm ci there),
# and wrk must be installed (scripts/install-deps.sh --test).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source "$here/lib.sh"
build=${1:-build}
passes=${2:-3}
tmsh=$build/tmsh
load=$build/bench/mcp_stdio_load
c_server=$build/bench/echo_server
sdk_server=$root/tests/node/fixtures/echo.mjs
stdio_calls=5000
rounds=5
round_seconds=20      # every stdio measuring loop stops at its count or after this long
wrk_seconds=5
wrk_connections=32
sessions=1000
quiet_seconds=3

[[ -x $tmsh && -x $load && -x $c_server ]] || { echo "no $tmsh, $load or $c_server: build first" >&2; exit 1; }
require_node_packages
command -v wrk > /dev/null || { echo "no wrk: run scripts/install-deps.sh --test" >&2; exit 1; }
cores=$(nproc)
wrk_threads=$((cores < 2 ? 1 : 2))

make_scratch

tmsh_server=("${clean_env[@]}" "$tmsh" "$here/mcp_server_bench.tcl")
tmsh_line_echo=("${clean_env[@]}" "$tmsh" "$here/tcl_line_echo.tcl")
sdk_server_cmd=("${clean_env[@]}" "$node" "$sdk_server")

threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t ? "meets" : "MISSES") " target >= " t "x" }'; }

summary=()
say() {
    summary+=("$1")
    echo "$1"
}

# ---- 1. stdio

for in_flight in 1 16; do
    ours=() theirs=() ours_cpu=() theirs_cpu=() floor=() interp=()
    for ((p = 0; p < passes; p++)); do
        line=$("$load" "$stdio_calls" "$rounds" "$round_seconds" "$in_flight" hello -- "${tmsh_server[@]}" stdio)
        ours+=("$(field calls_per_s "$line")")
        ours_cpu+=("$(field server_cpu_us_per_call "$line")")
        line=$("$load" "$stdio_calls" "$rounds" "$round_seconds" "$in_flight" hello -- "${sdk_server_cmd[@]}")
        theirs+=("$(field calls_per_s "$line")")
        theirs_cpu+=("$(field server_cpu_us_per_call "$line")")
        line=$("$load" "$stdio_calls" "$rounds" "$round_seconds" "$in_flight" hello -- "$c_server")
        floor+=("$(field calls_per_s "$line")")
        if [[ $in_flight == 1 ]]; then
            line=$("$load" "$stdio_calls" "$rounds" "$round_seconds" "$in_flight" hello -- "${tmsh_line_echo[@]}")
            interp+=("$(field calls_per_s "$line")")
        fi
    done
    o=$(median "${ours[@]}")
    s=$(median "${theirs[@]}")
    f=$(median "${floor[@]}")
    target=$([[ $in_flight == 1 ]] && echo 1.5 || echo 2)
    label=$([[ $in_flight == 1 ]] && echo "sequential" || echo "$in_flight in flight")
    say "$(printf 'stdio tool calls, %-13s tmsh %6s/s  sdk %6s/s  ratio %5sx (%s);  server CPU per call: tmsh %5s us, sdk %5s us' \
        "$label:" "$o" "$s" "$(ratio "$o" "$s")" "$(verdict "$(ratio "$o" "$s")" "$target")" \
        "$(median "${ours_cpu[@]}")" "$(median "${theirs_cpu[@]}")")"
    say "$(printf '  (the floor, a C server that parses nothing: %6s/s = %sx the SDK server; tmsh reaches %s%% of it)' \
        "$f" "$(ratio "$f" "$s")" "$(percent "$o" "$f")")"
    if [[ $in_flight == 1 ]]; then
        i=$(median "${interp[@]}")
        say "$(printf '  (the interpreter thread alone, a script answering each line, no MCP: %6s/s = %sx the SDK server; tmsh reaches %s%% of it)' \
            "$i" "$(ratio "$i" "$s")" "$(percent "$o" "$i")")"
    fi
done

# ---- 2. HTTP under wrk

# Opens a session on the server at the URL and prints its id.
open_session() {
    local headers=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream') id
    id=$(curl -sS -D - -o /dev/null "${headers[@]}" "$1" -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{
            "protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"wrk","version":"1.0.0"}}}' |
        awk -F': *' 'tolower($1) == "mcp-session-id" { sub(/\r$/, "", $2); print $2 }')
    [[ -n $id ]] || { echo "no session from $1" >&2; exit 1; }
    curl -sS -o /dev/null "${headers[@]}" -H "Mcp-Session-Id: $id" "$1" -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    echo "$id"
}

# Runs wrk against one server for SECONDS; prints its line with the
# server's CPU time per request added.
hammer() {
    local url=$1 session=$2 pid=$3 seconds=$4 before line
    before=$(cpu_us "$pid")
    line=$(MCP_SESSION=$session wrk -t"$wrk_threads" -c"$wrk_connections" -d"${seconds}s" -s "$here/mcp_http_load.lua" "$url" | tail -1)
    if (($(field failed "$line") + $(field errors "$line") > 0)); then
        echo "wrk saw failures against $url: $line" >&2
        exit 1
    fi
    echo "$line cpu_us_per_request $(ratio "$(($(cpu_us "$pid") - before))" "$(awk -v s="$seconds" -v r="$(field requests_per_s "$line")" 'BEGIN { print r * s }')")"
}

start_http_server "${tmsh_server[@]}" http
tmsh_url=$url tmsh_pid=$server_pid
start_http_server "${sdk_server_cmd[@]}" http 0 json
sdk_url=$url sdk_pid=$server_pid
tmsh_session=$(open_session "$tmsh_url")
sdk_session=$(open_session "$sdk_url")
hammer "$tmsh_url" "$tmsh_session" "$tmsh_pid" 1 > /dev/null  # warm-up
hammer "$sdk_url" "$sdk_session" "$sdk_pid" 1 > /dev/null
ours=() theirs=() ours_cpu=() theirs_cpu=()
for ((p = 0; p < passes; p++)); do
    line=$(hammer "$tmsh_url" "$tmsh_session" "$tmsh_pid" "$wrk_seconds")
    ours+=("$(field requests_per_s "$line")")
    ours_cpu+=("$(field cpu_us_per_request "$line")")
    line=$(hammer "$sdk_url" "$sdk_session" "$sdk_pid" "$wrk_seconds")
    theirs+=("$(field requests_per_s "$line")")
    theirs_cpu+=("$(field cpu_us_per_request "$line")")
done
o=$(median "${ours[@]}")
s=$(median "${theirs[@]}")
say "$(printf 'http tool calls, wrk -c%s:   tmsh %6s/s  sdk %6s/s  ratio %5sx (%s);  server CPU per call: tmsh %5.0f us, sdk %5.0f us; threads tmsh %s, sdk %s' \
    "$wrk_connections" "$o" "$s" "$(ratio "$o" "$s")" "$(verdict "$(ratio "$o" "$s")" 5)" \
    "$(median "${ours_cpu[@]}")" "$(median "${theirs_cpu[@]}")" "$(threads_of "$tmsh_pid")" "$(threads_of "$sdk_pid")")"
kill "$tmsh_pid" "$sdk_pid"

# ---- 3. many sessions with event streams

mib() { ratio "$1" 1024; }
for side in tmsh sdk; do
    if [[ $side == tmsh ]]; then
        spec=$(printf '"%s",' "${tmsh_server[@]}" http control)
    else
        spec=$(printf '"%s",' "${sdk_server_cmd[@]}" http 0 json control)
    fi
    line=$("$node" "$here/mcp_server_streams.mjs" "$sessions" "$quiet_seconds" "[${spec%,}]")
    say "$(printf '%s sessions with event streams, %-4s threads %s at start, %s with 25, %s with 100, %s with all, %s when quiet; VmRSS %s MiB at start, %s MiB with all; every stream told in %s ms; CPU while quiet %s ms in %s s; stopped in %s ms (streams ended %s ms)' \
        "$(field sessions "$line")" "$side:" "$(field threads_start "$line")" "$(field threads_25 "$line")" \
        "$(field threads_100 "$line")" "$(field threads_open "$line")" "$(field threads_quiet "$line")" \
        "$(mib "$(field rss_start_kb "$line")")" "$(mib "$(field rss_broadcast_kb "$line")")" \
        "$(field broadcast_ms "$line")" "$(field quiet_cpu_ms "$line")" "$quiet_seconds" \
        "$(field stop_ms "$line")" "$(field streams_ended_ms "$line")")"
    if [[ $side == tmsh ]]; then
        flat=$(($(field threads_open "$line") <= $(field threads_25 "$line") ? 1 : 0))
        rss_ok=$(awk -v kb="$(field rss_broadcast_kb "$line")" 'BEGIN { print kb < 100 * 1024 }')
        quiet_ok=$(($(field quiet_cpu_ms "$line") <= 10 ? 1 : 0))
        stop_ok=$(awk -v ms="$(field stop_ms "$line")" 'BEGIN { print ms < 2500 }')
        say "  targets: threads flat $( ((flat)) && echo meets || echo MISSES), under 100 MB $( ((rss_ok)) && echo meets || echo MISSES), idle when quiet $( ((quiet_ok)) && echo meets || echo MISSES), stop under 2.5 s $( ((stop_ok)) && echo meets || echo MISSES)"
    fi
done

echo
echo "Summary ($passes passes each, medians; $cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg); SDK on node $("$node" --version))"
printf '  %s\n' "${summary[@]}"
