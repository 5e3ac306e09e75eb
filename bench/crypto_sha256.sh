#!/usr/bin/env bash
# crypto::sha256 side by side with its peers.
#
#   bench/crypto_sha256.sh [BUILD-DIR] [RUNS]
#
# 1. `crypto::sha256 -file` on a 256 MiB file (page cache warm) versus
#    `openssl dgst -sha256` (OpenSSL's EVP, with the CPU's SHA instructions
#    where it has them) and coreutils sha256sum on the same file. Each tool
#    runs as a whole process, the three in turn RUNS times; the best time of
#    each on an empty file (its start-up) is taken from its best time on the
#    big file, which leaves the rate at which it reads and digests. Target:
#    at least 0.9x openssl's rate. The rate inside one tmsh process (no
#    start-up at all) is printed beside it.
# 2. `crypto::sha256` of a 1 MiB value versus Debian tcllib's sha2::sha256
#    (with its critcl accelerator when installed) under tclsh8.6.
# Times are taken with bash's EPOCHREALTIME, so no process of the timer's own
# runs inside a timed window.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
tmsh=$build/tmsh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
big=$work/big.bin
head -c $((256 * 1024 * 1024)) /dev/urandom > "$big"
: > "$work/empty.bin"
cat "$big" > /dev/null

cat > "$work/once.tcl" <<'TCL'
package require crypto
puts [crypto::sha256 -file [lindex $argv 0]]
TCL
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

# The wall time of one command in microseconds, its output discarded.
took_us() {
    local start=$EPOCHREALTIME
    "$@" > /dev/null
    local end=$EPOCHREALTIME
    echo $((10#${end//[.,]/} - 10#${start//[.,]/}))
}

declare -A best
keep_best() {  # name microseconds
    if [[ -z "${best[$1]:-}" ]] || (($2 < best[$1])); then best[$1]=$2; fi
}

declare -A tools=(
    [tmsh]="$tmsh $work/once.tcl"
    [openssl]="openssl dgst -sha256"
    [sha256sum]="sha256sum"
)
for ((i = 0; i < runs; i++)); do
    for tool in tmsh openssl sha256sum; do
        for file in big empty; do
            # shellcheck disable=SC2086  # the command words split on purpose
            us=$(took_us ${tools[$tool]} "$work/$file.bin")
            keep_best "$tool-$file" "$us"
        done
    done
done

ours_digest=$("$tmsh" "$work/once.tcl" "$big")
openssl_digest=$(openssl dgst -sha256 -r "$big" | cut -d' ' -f1)
sum_digest=$(sha256sum "$big" | cut -d' ' -f1)
if [[ "$ours_digest" != "$openssl_digest" || "$ours_digest" != "$sum_digest" ]]; then
    echo "digests differ: $ours_digest $openssl_digest $sum_digest" >&2
    exit 1
fi
read -r inprocess_us _ < <("$tmsh" "$work/file.tcl" "$big" "$runs")

mibps() { awk -v us="$1" 'BEGIN { printf "%.0f", 256 * 1000000 / us }'; }
net() { echo $((best[$1-big] - best[$1-empty])); }
source "$(dirname "$0")/lib.sh"
echo "sha256 of a 256 MiB file, whole processes, best of $runs, start-up (empty file) taken off:"
for tool in tmsh openssl sha256sum; do
    printf "  %-10s %5s MiB/s   (%d ms, of which start-up %d ms)\n" "$tool" "$(mibps "$(net $tool)")" \
        $((best[$tool-big] / 1000)) $((best[$tool-empty] / 1000))
done
echo "  crypto::sha256 -file / openssl dgst: $(ratio "$(net openssl)" "$(net tmsh)")x (target >= 0.9)," \
     "/ sha256sum: $(ratio "$(net sha256sum)" "$(net tmsh)")x"
echo "  inside one tmsh process: $(mibps "$inprocess_us") MiB/s," \
     "$(ratio "$(net openssl)" "$inprocess_us")x openssl dgst's rate"

read -r value_us value_digest < <("$tmsh" "$work/value.tcl" crypto "$runs")
read -r tcllib_us tcllib_digest < <(tclsh8.6 "$work/value.tcl" tcllib "$runs")
[[ "$value_digest" == "$tcllib_digest" ]] || { echo "digests differ: $value_digest $tcllib_digest" >&2; exit 1; }
impl=$(echo 'package require sha256; puts [::sha2::Implementations]' | tclsh8.6)
echo "sha256 of 1 MiB value: crypto::sha256 ${value_us} us, tcllib sha2::sha256 ($impl) ${tcllib_us} us," \
     "speed ratio $(ratio "$tcllib_us" "$value_us")x"
