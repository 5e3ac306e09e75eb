#!/usr/bin/env bash
# Start-up and store reading, side by side with tclsh8.6.
#
#   bench/startup.sh [BUILD-DIR] [ROUNDS] [RUNS-PER-ROUND]
#
# Start-up: tmsh and tclsh8.6 running an empty script, timed as whole
# processes by hyperfine (no shell, nothing else forked inside the timed
# window). The two alternate in rounds, which of them goes first alternating
# too, so that a change in the machine's load hits both alike; the medians are
# over all rounds. Measured on every core and again pinned to two (taskset -c
# 0,1), as on a small CI machine.
#
# Store reading: every file of the store through the mounted driver versus
# the same tree from disk with the same Tcl code.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=${1:-build}
rounds=${2:-10}
runs=${3:-30}
tmsh=$(realpath "$build/tmsh")
tree=$build/store-tree
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
empty=$work/empty.tcl
reader=$work/reader.tcl
: > "$empty"

for tool in hyperfine jq taskset tclsh8.6; do
  command -v "$tool" >/dev/null || { echo "bench/startup.sh needs $tool (scripts/install-deps.sh --test)" >&2; exit 1; }
done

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

# Prints "tmsh-median-us tclsh-median-us tmsh-cpu-us tclsh-cpu-us" (CPU is
# user plus system, mean) for the rounds run under the given prefix command.
measure() {  # prefix...
  local round order
  rm -f "$work"/round*.json
  for ((round = 0; round < rounds; round++)); do
    order=("$tmsh $empty" "tclsh8.6 $empty")
    ((round % 2)) && order=("tclsh8.6 $empty" "$tmsh $empty")
    # Its warnings about outliers are the machine's load, which the
    # alternation is there for; its errors are shown.
    "$@" hyperfine -N --style none --warmup 3 --runs "$runs" \
      --export-json "$work/round$round.json" "${order[@]}" >/dev/null 2>"$work/hyperfine.err" ||
      { cat "$work/hyperfine.err" >&2; exit 1; }
  done
  jq -rs --arg a "$tmsh $empty" --arg b "tclsh8.6 $empty" '
    def median: sort | .[length / 2 | floor];
    [.[].results[]] as $all
    | [$a, $b] | map(. as $c | [$all[] | select(.command == $c)]) as $sides
    | [($sides[] | [.[].times[]] | median * 1e6 | round),
       ($sides[] | map(.user + .system) | add / length * 1e6 | round)]
    | join(" ")' "$work"/round*.json
}

report() {  # label prefix...
  local label=$1 t_tmsh t_tclsh c_tmsh c_tclsh
  shift
  read -r t_tmsh t_tclsh c_tmsh c_tclsh < <(measure "$@")
  echo "start-up, empty script, $label, median of $((rounds * runs)) runs each:" \
       "tmsh ${t_tmsh} us, tclsh8.6 ${t_tclsh} us, ratio tmsh/tclsh $(ratio "$t_tmsh" "$t_tclsh") (target <= 1.3);" \
       "CPU tmsh ${c_tmsh} us, tclsh8.6 ${c_tclsh} us"
}

report "all $(nproc) cores"
report "pinned to 2 cores" taskset -c 0,1

read -r us_store bytes_store < <("$tmsh" "$reader" store)
read -r us_disk bytes_disk < <("$tmsh" "$reader" "$tree")
echo "reading the whole store (${bytes_store} bytes): mounted ${us_store} us, disk ${us_disk} us (${bytes_disk} bytes), ratio store/disk $(ratio "$us_store" "$us_disk")"
