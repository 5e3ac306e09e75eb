#!/usr/bin/env bash
# crypto::sha256 side by side with its peers.
#
#   bench/crypto_sha256.sh [BUILD-DIR] [RUNS]
#
# 1. `crypto::sha256 -file` on a 256 MiB file versus coreutils sha256sum on
#    the same file (page cache warm), as throughput; target: at least 0.9x.
# 2. `crypto::sha256` of a 1 MiB value versus Debian tcllib's sha2::sha256
#    (with its critcl accelerator when installed) under tclsh8.6.
# Each figure is the best of RUNS runs.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
tmsh=$build/tmsh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
big=$work/big.bin
head -c $((256 * 1024 * 1024)) /dev/urandom > "$big"
cat "$big" > /dev/null

best_us() {  # command...: the best wall time of $runs runs, in microseconds
    local best=0 start end took
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@" > /dev/null
        end=$(date +%s%N)
        took=$(((end - start) / 1000))
        if ((best == 0 || took < best)); then best=$took; fi
    done
    echo "$best"
}

# In-process timings printed by the scripts: the best of RUNS calls.
cat > "$work/file.tcl" <<'TCL'
package require crypto
lassign $argv path runs
set best {}
for {set i 0} {$i < $runs} {incr i} {
    set t [clock microseconds]
    set digest [crypto::sha256 -file $path]
    set took [expr {[clock microseconds] - $t}]
    if {$best eq {} || $took < $best} {set best $took}
}
puts "$best $digest"
TCL
cat > "$work/value.tcl" <<'TCL'
lassign $argv impl runs
if {$impl eq "crypto"} {
    package require crypto
    set command {crypto::sha256}
} else {
    package require sha256
    set command {::sha2::sha256 -hex --}
}
set value [string repeat "0123456789abcdef" 65536]
set best {}
for {set i 0} {$i < $runs} {incr i} {
    set t [clock microseconds]
    set digest [{*}$command $value]
    set took [expr {[clock microseconds] - $t}]
    if {$best eq {} || $took < $best} {set best $took}
}
puts "$best $digest"
TCL

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mibps() { awk -v us="$1" 'BEGIN { printf "%.0f", 256 * 1000000 / us }'; }

peer_us=$(best_us sha256sum "$big")
peer_digest=$(sha256sum "$big" | cut -d' ' -f1)
read -r ours_us ours_digest < <("$tmsh" "$work/file.tcl" "$big" "$runs")
# The process start-up of tmsh is left out; sha256sum's is included but tiny.
[[ "$ours_digest" == "$peer_digest" ]] || { echo "digests differ: $ours_digest $peer_digest" >&2; exit 1; }
echo "sha256 of 256 MiB file: crypto::sha256 -file $(mibps "$ours_us") MiB/s, sha256sum $(mibps "$peer_us") MiB/s," \
     "throughput ratio $(ratio "$peer_us" "$ours_us")x (target >= 0.9x)"

read -r value_us value_digest < <("$tmsh" "$work/value.tcl" crypto "$runs")
read -r tcllib_us tcllib_digest < <(tclsh8.6 "$work/value.tcl" tcllib "$runs")
[[ "$value_digest" == "$tcllib_digest" ]] || { echo "digests differ: $value_digest $tcllib_digest" >&2; exit 1; }
impl=$(echo 'package require sha256; puts [::sha2::Implementations]' | tclsh8.6)
echo "sha256 of 1 MiB value: crypto::sha256 ${value_us} us, tcllib sha2::sha256 ($impl) ${tcllib_us} us," \
     "speed ratio $(ratio "$tcllib_us" "$value_us")x"
