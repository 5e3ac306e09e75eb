#!/usr/bin/env bash
# Start-up and store reading, side by side with tclsh8.6.
#
#   bench/startup.sh [BUILD-DIR] [RUNS]
#
# Prints the wall time of tmsh and tclsh running an empty script, and of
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

elapsed_ms() {  # command...: total wall time of $runs runs, in ms
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

t_tmsh=$(elapsed_ms "$tmsh" "$empty")
t_tclsh=$(elapsed_ms tclsh8.6 "$empty")
echo "start-up, empty script, $runs runs: tmsh ${t_tmsh} ms, tclsh8.6 ${t_tclsh} ms, ratio tmsh/tclsh $(ratio "$t_tmsh" "$t_tclsh") (target <= 1.3)"

read -r us_store bytes_store < <("$tmsh" "$reader" store)
read -r us_disk bytes_disk < <("$tmsh" "$reader" "$tree")
echo "reading the whole store (${bytes_store} bytes): mounted ${us_store} us, disk ${us_disk} us (${bytes_disk} bytes), ratio store/disk $(ratio "$us_store" "$us_disk")"
