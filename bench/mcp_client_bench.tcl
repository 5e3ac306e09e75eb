# The tmsh side of bench/mcp_client_bench.sh: MCP client figures measured from one
# script through the mcp::_raw::client_* commands. Each mode prints one line
# of names and numbers; bench/mcp_client_bench_sdk.mjs prints the same for the SDK.
#
#   tmsh mcp_client_bench.tcl calls   TRANSPORT SPEC CALLS ROUNDS SECONDS TEXT
#   tmsh mcp_client_bench.tcl connect TRANSPORT SPEC COUNT SECONDS
#   tmsh mcp_client_bench.tcl many    TRANSPORT SPEC COUNT SECONDS
#
# TRANSPORT is stdio (SPEC the server's command list) or http (SPEC its URL).
# Every loop stops at its count or when its SECONDS have passed.
package require mcp
source [file join [file dirname [info script]] lib.tcl]

proc status {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    regexp -line {^Threads:\s+(\d+)} $text -> threads
    regexp -line {^VmRSS:\s+(\d+)} $text -> rss
    list $threads $rss
}

proc connect {transport spec} {
    mcp::_raw::client_connect $transport $spec -name bench -timeout 30000
}

proc echo {handle text} {
    set result [mcp::_raw::client_call_tool $handle echo [list text $text]]
    set block [lindex [dict get $result content] 0]
    if {[dict get $block text] ne $text} {error "echo answered [dict get $block text]"}
}

# Sequential tool calls: the median rate of ROUNDS rounds of CALLS calls,
# after a warm-up that also fills the tool cache, and this process's CPU
# time per call over all rounds.
proc calls {transport spec count rounds seconds text} {
    set handle [connect $transport $spec]
    for {set i 0} {$i < 100} {incr i} {echo $handle $text}
    set cpu0 [cpuMicroseconds]
    lassign [timedRounds [list echo $handle $text] $count $rounds $seconds] rates total
    set cpu [expr {double([cpuMicroseconds] - $cpu0) / $total}]
    mcp::_raw::client_destroy $handle
    puts [format "calls_per_s %.0f cpu_us_per_call %.1f rounds %d" [median $rates] $cpu [llength $rates]]
}

# Connect and destroy COUNT times after one warm-up connection; medians in
# microseconds.
proc connects {transport spec count seconds} {
    mcp::_raw::client_destroy [connect $transport $spec]
    set deadline [expr {[clock milliseconds] + $seconds * 1000}]
    set opened {}
    set closed {}
    for {set i 0} {$i < $count && [clock milliseconds] < $deadline} {incr i} {
        set t0 [clock microseconds]
        set handle [connect $transport $spec]
        set t1 [clock microseconds]
        mcp::_raw::client_destroy $handle
        lappend opened [expr {$t1 - $t0}]
        lappend closed [expr {[clock microseconds] - $t1}]
    }
    puts "connect_us [median $opened] destroy_us [median $closed] count [llength $opened]"
}

# Starts a call that stays open for a second on each client, the next one
# from the event loop while the previous waits, and samples this process's
# status once all are open.
proc callsInFlight {handles} {
    if {![llength $handles]} {
        after 300
        set ::inFlight [status]
        return
    }
    after 0 [list callsInFlight [lrange $handles 1 end]]
    mcp::_raw::client_call_tool [lindex $handles 0] sleep {ms 1000}
}

# Threads and resident memory of this process with COUNT clients open, after
# one call on each, with one call open on each, and after all are destroyed.
proc many {transport spec count seconds} {
    lassign [status] threads0 rss0
    set deadline [expr {[clock milliseconds] + $seconds * 1000}]
    set handles {}
    set threads1 0
    set threads10 0
    while {[llength $handles] < $count && [clock milliseconds] < $deadline} {
        lappend handles [connect $transport $spec]
        if {[llength $handles] == 1} {lassign [status] threads1 rss1}
        if {[llength $handles] == 10} {lassign [status] threads10}
    }
    lassign [status] threadsOpen rssOpen
    foreach handle $handles {echo $handle x}
    lassign [status] threadsCalled rssCalled
    callsInFlight $handles
    lassign $::inFlight threadsInFlight rssInFlight
    foreach handle $handles {mcp::_raw::client_destroy $handle}
    lassign [status] threadsAfter rssAfter
    puts "clients [llength $handles] threads_start $threads0 threads_1 $threads1 threads_10 $threads10\
          threads_open $threadsOpen threads_called $threadsCalled threads_in_flight $threadsInFlight\
          threads_after $threadsAfter rss_start_kb $rss0 rss_1_kb $rss1 rss_open_kb $rssOpen\
          rss_called_kb $rssCalled rss_in_flight_kb $rssInFlight rss_after_kb $rssAfter"
}

set argv [lassign $argv mode]
switch -- $mode {
    calls {calls {*}$argv}
    connect {connects {*}$argv}
    many {many {*}$argv}
    default {error "unknown mode \"$mode\": must be calls, connect or many"}
}
