#!/usr/bin/env bash
# Start-up and store reading, side by side with tclsh8.6.
#
#   bench/startup.sh [BUILD-DIR] [RUNS]
#
# Prints the median wall time of tmsh and tclsh running an empty script, and of
# reading every file of the store through the mounted driver versus reading
# the same tree from disk with the same Tcl code, with their ratios.
set -euo pipefail
build=${1:-build}
runs=${2:-50}
tmsh=$build/tmsh
tree=$build/store-tree
empty=$(mktemp --suffix=.tcl)
reader=$(mktemp --suffix=.tcl)
trap 'rm -f "$empty" "$reader"' EXIT

cat > "$reader" <<'TCL'
proc readAll {dir} {
    set bytes 0
    foreach path [glob -nocomplain -directory $dir *] {
        if {[file isdirectory $path]} {
            incr bytes [readAll $path]
        } else {
            set f [open $path rb]
            incr bytes [string length [read $f]]
            close $f
        }
    }
    return $bytes
}
set root [lindex $argv 0]
if {$root eq "store"} {set root [info nameofexecutable]}
set t [clock microseconds]
set bytes [readAll $root]
puts "[expr {[clock microseconds] - $t}] $bytes"
TCL

# Runs the two commands alternately, timing each run, so that a change in
# the machine's load hits both alike; prints the two medians in microseconds.
median_pair_us() {  # runs command-a -- command-b
    local a=() b=() ta=() tb=() t0 t1
    while [[ $1 != -- ]]; do a+=("$1"); shift; done
    shift
    b=("$@")
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N); "${a[@]}" >/dev/null; t1=$(date +%s%N); ta+=($(((t1 - t0) / 1000)))
        t0=$(date +%s%N); "${b[@]}" >/dev/null; t1=$(date +%s%N); tb+=($(((t1 - t0) / 1000)))
    done
    echo "$(printf '%s\n' "${ta[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")" \
         "$(printf '%s\n' "${tb[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

read -r t_tmsh t_tclsh < <(median_pair_us "$tmsh" "$empty" -- tclsh8.6 "$empty")
echo "start-up, empty script, median of $runs alternating runs: tmsh ${t_tmsh} us, tclsh8.6 ${t_tclsh} us, ratio tmsh/tclsh $(ratio "$t_tmsh" "$t_tclsh") (target <= 1.3)"

read -r us_store bytes_store < <("$tmsh" "$reader" store)
read -r us_disk bytes_disk < <("$tmsh" "$reader" "$tree")
echo "reading the whole store (${bytes_store} bytes): mounted ${us_store} us, disk ${us_disk} us (${bytes_disk} bytes), ratio store/disk $(ratio "$us_store" "$us_disk")"
