#!/usr/bin/env bash
# The MCP client commands side by side with the reference SDK's own Client
# (tests/node's pinned @modelcontextprotocol/sdk), against the same SDK echo
# server (tests/node/fixtures/echo.mjs), on loopback:
#
#   bench/mcp_client_bench.sh [BUILD-DIR] [PASSES]
#
# 1. Sequential client_call_tool calls per second from one script, over stdio
#    and over streamable HTTP (event-stream answers, the SDK server's default,
#    and JSON answers), versus the SDK client's callTool. Also each client
#    process's own CPU time per call (server excluded), and the rate of a
#    bare node client without any MCP library (how much of a call's time is
#    the server's). The SDK echo server bounds every client (the bare client
#    barely passes the SDK client against it), so the targets (at least 2x)
#    stand against servers that answer at once: over stdio a C echo server
#    (bench/echo_server.c), over HTTP a hand-written node echo server
#    (tests/node/fixtures/echo_light.mjs), where the clients' own costs
#    show. Against the C server also the round trip's floors: a C client
#    that parses nothing (bench/mcp_stdio_load.c) calling it the same way,
#    and the interpreter thread's own round trip, a script with no MCP
#    library writing each call and reading its answer line
#    (bench/tcl_line_client.tcl). Over HTTP also the server's own CPU time
#    per call while the SDK client calls, and the ratio no client could
#    pass against that server: the SDK client's time per call over it.
# 2. Connect time to a stdio server (process start included) and to a warm
#    HTTP server, and the time to close again.
# 3. Threads and resident memory (/proc/self/status) of one process holding
#    100 open clients, then with a call open on each at once, for tmsh and
#    for node with the SDK.
#
# The two clients run alternately, PASSES times each (default 3); figures are
# medians. Builds nothing: BUILD-DIR (default build) must hold tmsh,
# bench/echo_server and bench/mcp_stdio_load, and tests/node must have its
# packages (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source "$here/lib.sh"
build=${1:-build}
passes=${2:-3}
tmsh=$build/tmsh
echo_server=$root/tests/node/fixtures/echo.mjs
light_server=$root/tests/node/fixtures/echo_light.mjs
c_server=$build/bench/echo_server
load=$build/bench/mcp_stdio_load
stdio_calls=2000
http_calls=1000
rounds=5
round_seconds=20   # every measuring loop stops at its count or after this long
connects=20
clients=100

[[ -x $tmsh && -x $c_server && -x $load ]] || { echo "no $tmsh, $c_server or $load: build first" >&2; exit 1; }
require_node_packages

make_scratch

# Each client takes a mode, a transport and a spec: for stdio the server,
# a script that runs under node or a program (tmsh takes the command as a
# Tcl list, the node clients as JSON), for http the URL.
ours() {
    local mode=$1 transport=$2 spec=$3
    shift 3
    if [[ $transport == stdio ]]; then
        spec="{$spec}"
        [[ $spec == *.mjs} ]] && spec="{$node} $spec"
    fi
    "${clean_env[@]}" "$tmsh" "$here/mcp_client_bench.tcl" "$mode" "$transport" "$spec" "$@"
}
node_client() {
    local script=$1 mode=$2 transport=$3 spec=$4
    shift 4
    if [[ $transport == stdio ]]; then
        spec="\"$spec\"]"
        [[ $spec == *.mjs\"] ]] && spec="\"$node\",$spec"
        spec="[$spec"
    fi
    "${clean_env[@]}" "$node" --no-warnings "$here/$script" "$mode" "$transport" "$spec" "$@"
}
sdk() { node_client mcp_client_bench_sdk.mjs "$@"; }
bare() { node_client mcp_client_bench_bare.mjs "$@"; }
# The floors, for sequential calls over stdio to a program: calls TRANSPORT
# PROGRAM CALLS ROUNDS SECONDS TEXT.
floor() { "$load" "$4" "$5" "$6" 1 "$7" -- "$3"; }
interp_floor() { "${clean_env[@]}" "$tmsh" "$here/tcl_line_client.tcl" "$3" "$4" "$5" "$6" "$7"; }

mib() { ratio "$(field "$1" "$2")" 1024; }

# Runs one mode PASSES times for each client, alternately; sets the arrays
# ours_lines, sdk_lines and, with "bare" first, bare_lines, with "floor"
# next (calls to a program over stdio), floor_lines and interp_lines. With
# watched set to a server's process, also server_us_per_call: that server's
# CPU time per call during the SDK client's runs, one entry a pass.
alternate() {
    local with_bare=0 with_floor=0 before line
    [[ $1 == bare ]] && { with_bare=1; shift; }
    [[ $1 == floor ]] && { with_floor=1; shift; }
    ours_lines=()
    sdk_lines=()
    bare_lines=()
    floor_lines=()
    interp_lines=()
    server_us_per_call=()
    for ((p = 0; p < passes; p++)); do
        ours_lines+=("$(ours "$@")")
        [[ -n $watched ]] && before=$(cpu_us "$watched")
        line=$(sdk "$@")
        sdk_lines+=("$line")
        [[ -n $watched ]] && server_us_per_call+=("$(ratio "$(($(cpu_us "$watched") - before))" "$(field calls "$line")")")
        ((with_bare)) && bare_lines+=("$(bare "$@")")
        if ((with_floor)); then
            floor_lines+=("$(floor "$@")")
            interp_lines+=("$(interp_floor "$@")")
        fi
    done
    return 0
}

start_http_server "${clean_env[@]}" "$node" "$echo_server" http 0
sse_url=$url
sse_pid=$server_pid
start_http_server "${clean_env[@]}" "$node" "$echo_server" http 0 json
json_url=$url
json_pid=$server_pid
start_http_server "${clean_env[@]}" "$node" "$light_server" http 0
light_url=$url
light_pid=$server_pid
summary=()

for row in "stdio|stdio|$echo_server|$stdio_calls|bounded by the server|" \
           "C server, stdio|stdio|$c_server|$stdio_calls|target >= 2x||floor" \
           "http, event-stream answers|http|$sse_url|$http_calls|target >= 2x|$sse_pid" \
           "http, JSON answers|http|$json_url|$http_calls|target >= 2x|$json_pid" \
           "light server, stdio|stdio|$light_server|$stdio_calls|no target|" \
           "light server, http|http|$light_url|$stdio_calls|target >= 2x|$light_pid"; do
    IFS='|' read -r label transport spec count target watched with_floor <<< "$row"
    alternate bare $with_floor calls "$transport" "$spec" "$count" "$rounds" "$round_seconds" hello
    o=$(medians_of calls_per_s "${ours_lines[@]}")
    s=$(medians_of calls_per_s "${sdk_lines[@]}")
    b=$(medians_of calls_per_s "${bare_lines[@]}")
    oc=$(medians_of cpu_us_per_call "${ours_lines[@]}")
    sc=$(medians_of cpu_us_per_call "${sdk_lines[@]}")
    summary+=("$(printf 'tool calls, %-28s tmsh %5s/s  sdk %5s/s  ratio %5sx (%-12s  bare node client %5s/s;  client CPU per call: tmsh %5s us, sdk %6s us (sdk/tmsh %sx)' \
        "$label:" "$o" "$s" "$(ratio "$o" "$s")" "$target)" "$b" "$oc" "$sc" "$(ratio "$sc" "$oc")")")
    echo "${summary[-1]}"
    if [[ -n $with_floor ]]; then
        f=$(medians_of calls_per_s "${floor_lines[@]}")
        summary+=("$(printf '  (the floor, a C client that parses nothing: %5s/s = %sx the SDK client; tmsh reaches %s%% of it)' \
            "$f" "$(ratio "$f" "$s")" "$(percent "$o" "$f")")")
        echo "${summary[-1]}"
        i=$(medians_of calls_per_s "${interp_lines[@]}")
        summary+=("$(printf '  (the interpreter thread alone, a script reading answer lines, no MCP: %5s/s = %sx the SDK client; tmsh reaches %s%% of it)' \
            "$i" "$(ratio "$i" "$s")" "$(percent "$o" "$i")")")
        echo "${summary[-1]}"
    fi
    if [[ -n $watched ]]; then
        sv=$(median "${server_us_per_call[@]}")
        summary+=("$(printf '  (the server itself: %.0f us CPU per call; no client could pass %sx the SDK client against it)' \
            "$sv" "$(ratio "$(ratio 1000000 "$s")" "$sv")")")
        echo "${summary[-1]}"
    fi
done
watched=

for row in "stdio (process start included)|stdio|$echo_server" "warm http|http|$sse_url"; do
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

for row in "stdio|stdio|$echo_server" "http|http|$sse_url"; do
    IFS='|' read -r label transport spec <<< "$row"
    o=$(ours many "$transport" "$spec" "$clients" 120)
    s=$(sdk many "$transport" "$spec" "$clients" 120)
    for side in tmsh sdk; do
        line=$o
        [[ $side == sdk ]] && line=$s
        summary+=("$(printf '%s clients over %-5s %-4s threads %s at start, %s with 1 open, %s with 10, %s with %s, %s after a call on each, %s with a call open on each, %s after closing; VmRSS MiB %s at start, %s with 1, %s with all, %s after calls, %s with calls open, %s after closing' \
            "$(field clients "$line")" "$label:" "$side" \
            "$(field threads_start "$line")" "$(field threads_1 "$line")" "$(field threads_10 "$line")" \
            "$(field threads_open "$line")" "$(field clients "$line")" "$(field threads_called "$line")" \
            "$(field threads_in_flight "$line")" "$(field threads_after "$line")" \
            "$(mib rss_start_kb "$line")" "$(mib rss_1_kb "$line")" "$(mib rss_open_kb "$line")" \
            "$(mib rss_called_kb "$line")" "$(mib rss_in_flight_kb "$line")" "$(mib rss_after_kb "$line")")")
        echo "${summary[-1]}"
    done
    # The first request starts the process-wide timer thread; nothing else may come.
    if (($(field threads_open "$o") > $(field threads_1 "$o") ||
          $(field threads_in_flight "$o") > $(field threads_open "$o") + 1)); then
        summary+=("WARNING: tmsh threads grow with the number of $label clients")
        echo "${summary[-1]}"
    fi
done

echo
echo "Summary ($passes passes each, medians; echo server: tests/node/fixtures/echo.mjs; node $("$node" --version))"
printf '  %s\n' "${summary[@]}"
