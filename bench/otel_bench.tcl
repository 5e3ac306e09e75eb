# Telemetry benchmark, run by bench/otel_bench.sh inside tmsh.
#
#   tmsh otel_bench.tcl SOURCE-DIR SPANS RATE-SECONDS NODE
#
# 1. span_start with five typed attributes and span_end, per span, against a
#    live receiver, versus the OpenTelemetry JS SDK doing the same in the
#    same run (bench/otel_bench_js.mjs); target: at most half its cost.
# 2. The same against a stalled receiver and an absent one: the script's
#    cost must not change.
# 3. Export at paced rates with the standard batch settings: 10,000 spans a
#    second for RATE-SECONDS, then doubling rates; spans received, dropped,
#    and the CPU of the background threads (exporter and HTTP) per span.
package require mcp

lassign $argv source spans rateSeconds node
set receiverScript [file join $source tests node otlp_receiver.mjs]
set jsBench [file join $source bench otel_bench_js.mjs]
set attrs {a {s value} b {i 42} c {d 1.5} d {b true} e {sa {p q}}}

proc receiver {} {
    set chan [open |[list $::node $::receiverScript --counts] r+]
    fconfigure $chan -encoding utf-8 -translation lf -buffering line
    gets $chan line
    list $chan [lindex $line 1]
}
# Spans the receiver has reported, reading what is there without waiting.
proc received {chan} {
    fconfigure $chan -blocking 0
    set total 0
    while {[gets $chan line] >= 0} {incr total [dict get $line count]}
    fconfigure $chan -blocking 1
    return $total
}
# Ends a receiver: its input closed, what it still writes read to the end
# (so it never writes to a closed pipe), then the channel closed.
proc stopReceiver {chan} {
    close $chan write
    read $chan
    close $chan
}
proc start {port} {
    otel::_raw::shutdown 0
    set ::env(OTEL_EXPORTER_OTLP_ENDPOINT) http://127.0.0.1:$port
    otel::_raw::init -logcmd ::logged
}
set ::dropped 0
proc logged {kind source json session} {
    set message [dict get [mcp::_raw::json_to_dict $json] message]
    if {[regexp {(\d+) spans dropped} $message -> n]} {incr ::dropped $n}
}
# Nanoseconds per span of the loop, in chunks of 500 with an update between.
proc spanLoop {n} {
    set attrs $::attrs
    set t0 [clock microseconds]
    for {set i 0} {$i < $n} {incr i 500} {
        for {set j 0} {$j < 500} {incr j} {otel::_raw::span_end [otel::_raw::span_start op -attrs $attrs]}
        update
    }
    expr {([clock microseconds] - $t0) * 1000.0 / $n}
}
# CPU seconds of the whole process and of the interpreter's thread.
proc cpu {} {
    set ticks [expr {1.0 / 100}]
    set f [open /proc/self/stat]; set all [lrange [split [lindex [split [read $f] )] 1]] 12 13]; close $f
    set f [open /proc/self/task/[pid]/stat]; set main [lrange [split [lindex [split [read $f] )] 1]] 12 13]; close $f
    list [expr {([lindex $all 0] + [lindex $all 1]) * $ticks}] [expr {([lindex $main 0] + [lindex $main 1]) * $ticks}]
}
proc median {values} {lindex [lsort -real $values] [expr {[llength $values] / 2}]}

# ---- 1 and 2: per-span cost ----
lassign [receiver] live livePort
start $livePort
spanLoop 20000
set ours {}
set theirs {}
for {set pass 0} {$pass < 3} {incr pass} {
    lappend ours [spanLoop $spans]
    lappend theirs [exec $node $jsBench http://127.0.0.1:$livePort/v1/traces $spans]
}
set ours [median $ours]
set theirs [median $theirs]
puts [format "span_start + 5 attributes + span_end: tmsh %.0f ns, OpenTelemetry JS SDK %.0f ns, ratio %.2f (target <= 0.50)" \
    $ours $theirs [expr {$ours / $theirs}]]

lassign [receiver] stalled stalledPort
puts $stalled stall
start $stalledPort
set slow [spanLoop $spans]
set probe [socket -server {} -myaddr 127.0.0.1 0]
set absentPort [lindex [fconfigure $probe -sockname] 2]
close $probe
start $absentPort
set absent [spanLoop $spans]
puts [format "stalled receiver %.0f ns (%.2fx live), absent receiver %.0f ns (%.2fx live)" \
    $slow [expr {$slow / $ours}] $absent [expr {$absent / $ours}]]
otel::_raw::shutdown 0
puts $stalled release
stopReceiver $stalled

# ---- 3: paced export ----
proc paced {rate seconds} {
    lassign [receiver] chan port
    start $port
    update  ;# warnings of earlier runs
    set ::dropped 0
    set perTick [expr {$rate / 100}]
    set attrs $::attrs
    lassign [cpu] all0 main0
    set t0 [clock milliseconds]
    for {set tick 0} {$tick < $seconds * 100} {incr tick} {
        for {set j 0} {$j < $perTick} {incr j} {otel::_raw::span_end [otel::_raw::span_start op -attrs $attrs]}
        set wait [expr {$t0 + ($tick + 1) * 10 - [clock milliseconds]}]
        if {$wait > 0} {after $wait {set ::wake 1}; vwait ::wake} else {update}
    }
    set elapsed [expr {([clock milliseconds] - $t0) / 1000.0}]
    otel::_raw::flush 30000
    lassign [cpu] all1 main1
    update
    set sent [expr {$perTick * $seconds * 100}]
    set got [received $chan]
    otel::_raw::shutdown 0
    stopReceiver $chan
    set background [expr {($all1 - $all0) - ($main1 - $main0)}]
    list $sent $got $::dropped [expr {$sent / $elapsed}] [expr {$background * 1e9 / $sent}]
}
set best 0
foreach rate {10000 20000 40000 80000 160000 320000} {
    set seconds [expr {$rate == 10000 ? $rateSeconds : 3}]
    lassign [paced $rate $seconds] sent got dropped achieved cpuNs
    puts [format "paced %6d/s for %2ds (achieved %.0f/s): sent %d, received %d, dropped %d; exporter CPU %.0f ns/span" \
        $rate $seconds $achieved $sent $got $dropped $cpuNs]
    if {$got == $sent && $dropped == 0 && $achieved >= 0.95 * $rate} {set best $rate} else break
}
puts "highest paced rate without drops: $best spans/s"
stopReceiver $live
