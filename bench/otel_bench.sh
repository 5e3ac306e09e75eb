#!/usr/bin/env bash
# Telemetry: per-span cost of the span commands versus the OpenTelemetry JS
# SDK (tests/node's pinned packages), the same against stalled and absent
# receivers, and paced export rates with the exporter's CPU per span; then
# the whole again pinned to two cores (taskset -c 0,1).
#
#   bench/otel_bench.sh [BUILD-DIR] [SPANS] [RATE-SECONDS]
#
# Builds nothing: BUILD-DIR (default build) must hold tmsh, and tests/node
# must have its packages (npm ci there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source "$here/lib.sh"
build=${1:-build}
spans=${2:-200000}
rate_seconds=${3:-10}
for var in $(env | grep -o '^\(OTEL\|TMSH_OTEL\)_[A-Za-z0-9_]*'); do unset "$var"; done
echo "== all cores ($(nproc))"
"$build/tmsh" "$here/otel_bench.tcl" "$root" "$spans" "$rate_seconds" "$node"
echo "== pinned to two cores"
taskset -c 0,1 "$build/tmsh" "$here/otel_bench.tcl" "$root" "$spans" "$rate_seconds" "$node" "$node"
