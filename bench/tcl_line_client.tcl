# The interpreter thread's own round trip as a client, for
# bench/mcp_client_bench.sh: sequential tool calls to a stdio server from a
# script with no MCP library. Each call is one line written to the server's
# pipe and one line read back with a blocking gets (no event loop), its
# text picked out with regexp: what every client call costs a script before
# any protocol work.
#
#   tmsh tcl_line_client.tcl PROGRAM CALLS ROUNDS SECONDS TEXT
#
# Prints "calls_per_s R rounds N", the median rate over the rounds.
source [file join [file dirname [info script]] lib.tcl]
lassign $argv program count rounds seconds text

set server [open |[list $program] r+]
fconfigure $server -buffering full -translation lf
set id 0

proc call {method params} {
    global server id
    puts $server "{\"jsonrpc\":\"2.0\",\"id\":[incr id],\"method\":\"$method\",\"params\":$params}"
    flush $server
    if {[gets $server line] < 0} {error "the server closed its output"}
    return $line
}

proc echo {text} {
    set line [call tools/call "{\"name\":\"echo\",\"arguments\":{\"text\":\"$text\"}}"]
    if {![regexp {"text":"([^"\\]*)"} $line -> got] || $got ne $text} {error "echo answered $line"}
}

call initialize {{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
for {set i 0} {$i < 100} {incr i} {echo $text}
set rates [lindex [timedRounds [list echo $text] $count $rounds $seconds] 0]
close $server
puts [format "calls_per_s %.0f rounds %d" [median $rates] [llength $rates]]
