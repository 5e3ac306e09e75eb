#!/usr/bin/env bash
# Tool calls through tmsh's proxy versus straight to its upstream, in one run:
#
#   bench/mcp_proxy_bench.sh [BUILD-DIR] [PASSES]
#
# The upstream is an echo server over streamable HTTP on loopback: the SDK's
# (tests/node/fixtures/echo.mjs, event-stream answers) and a hand-written one
# that answers in microseconds (tests/node/fixtures/echo_light.mjs, JSON
# answers), where the proxy's own cost shows. Two clients call its tool
# "echo" one call after another: the SDK's Client (bench/mcp_client_bench_sdk.mjs)
# and tmsh's (bench/mcp_client_bench.tcl), each straight to the upstream over
# HTTP and through the proxy, a tmsh it starts over stdio that forwards each
# call upstream (bench/mcp_proxy_bench.tcl). Reported: calls per second both
# ways, the overhead (the share of the direct rate lost, and the time each
# call gains), and the proxy's own CPU time per call. Then all of it again
# with every process pinned to two cores (taskset -c 0,1).
#
# Direct and proxied runs alternate, PASSES times each (default 3); figures
# are medians. Builds nothing: BUILD-DIR (default build) must hold tmsh, and
# tests/node must have its packages (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source "$here/lib.sh"
build=${1:-build}
passes=${2:-3}
tmsh=$(cd "$build" && pwd)/tmsh
calls=1000
rounds=5
round_seconds=20

[[ -x $tmsh ]] || { echo "no $tmsh: build first" >&2; exit 1; }
require_node_packages

make_scratch

# One client's run of sequential calls: CLIENT (sdk or tmsh), then direct
# (the URL over HTTP) or proxied (over stdio to a proxy of it).
run() {
    local client=$1 way=$2 cpu_file=$work/proxy.cpu
    if [[ $client == sdk ]]; then
        if [[ $way == direct ]]; then
            "${pin[@]}" "${clean_env[@]}" "$node" --no-warnings "$here/mcp_client_bench_sdk.mjs" calls http "$url" \
                "$calls" "$rounds" "$round_seconds" hello
        else
            local line
            line=$("${pin[@]}" "${clean_env[@]}" "$node" --no-warnings "$here/mcp_client_bench_sdk.mjs" calls stdio \
                "[\"$tmsh\",\"$here/mcp_proxy_bench.tcl\",\"$url\",\"$cpu_file\"]" \
                "$calls" "$rounds" "$round_seconds" hello)
            # The proxy writes its CPU time once its input has ended, after
            # the client has gone.
            for ((i = 0; i < 100; i++)); do
                [[ -s $cpu_file ]] && break
                sleep 0.1
            done
            local cpu=n/a
            [[ -s $cpu_file ]] && cpu=$(ratio "$(cat "$cpu_file")" "$(field calls "$line")")
            echo "$line proxy_cpu_us_per_call $cpu"
            rm -f "$cpu_file"
        fi
    else
        local spec=$url transport=http
        [[ $way == proxied ]] && { transport=stdio; spec="$tmsh $here/mcp_proxy_bench.tcl $url $cpu_file"; }
        "${pin[@]}" "${clean_env[@]}" "$tmsh" "$here/mcp_client_bench.tcl" calls "$transport" "$spec" \
            "$calls" "$rounds" "$round_seconds" hello
        rm -f "$cpu_file"
    fi
}

summary=()
measure() {
    local label=$1
    for upstream in "SDK echo server|$root/tests/node/fixtures/echo.mjs" \
                    "light echo server|$root/tests/node/fixtures/echo_light.mjs"; do
        IFS='|' read -r name script <<< "$upstream"
        start_http_server "${pin[@]}" "${clean_env[@]}" "$node" "$script" http 0
        for client in sdk tmsh; do
            local direct=() proxied=() proxy_cpu=()
            for ((p = 0; p < passes; p++)); do
                direct+=("$(field calls_per_s "$(run "$client" direct)")")
                local line
                line=$(run "$client" proxied)
                proxied+=("$(field calls_per_s "$line")")
                [[ $client == sdk ]] && proxy_cpu+=("$(field proxy_cpu_us_per_call "$line")")
            done
            local d p added
            d=$(median "${direct[@]}")
            p=$(median "${proxied[@]}")
            added=$(awk -v d="$d" -v p="$p" 'BEGIN { printf "%.0f", 1e6 / p - 1e6 / d }')
            summary+=("$(printf '%-10s %-18s %-5s client: direct %5s/s  proxied %5s/s  kept %5sx  (+%s us a call)%s' \
                "$label" "$name," "$client" "$d" "$p" "$(ratio "$p" "$d")" "$added" \
                "$([[ $client == sdk ]] && printf '  proxy CPU %s us a call' "$(median "${proxy_cpu[@]}")")")")
            echo "${summary[-1]}"
        done
        kill "${servers[-1]}" 2>/dev/null || true
    done
}

pin=()
measure "all cores:"
if command -v taskset > /dev/null; then
    pin=(taskset -c 0,1)
    measure "two cores:"
fi

echo
echo "Summary ($passes passes each, medians; sequential calls of echo; kept = proxied rate / direct rate)"
printf '  %s\n' "${summary[@]}"
