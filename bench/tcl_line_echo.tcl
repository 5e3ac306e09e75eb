# The interpreter thread's own round trip, for bench/mcp_server_bench.sh: a
# script that answers each line on standard input from a fileevent handler,
# with no MCP library at all. It picks the id and the "text" argument out of
# the line with regexp and writes the tool result the benchmark's client
# expects (any other request gets an empty result). One wake of the
# interpreter thread, one script evaluation and one write a call: what every
# served call costs before any protocol work.
fconfigure stdin -translation lf
fconfigure stdout -buffering full -translation lf

proc answer {} {
    if {[gets stdin line] < 0} {
        if {[eof stdin]} {exit 0}
        return
    }
    if {![regexp {"id":("[^"]*"|[0-9]+)} $line -> id]} return
    if {[regexp {"text":"([^"\\]*)"} $line -> text]} {
        set result "{\"content\":\[{\"type\":\"text\",\"text\":\"$text\"}\]}"
    } else {
        set result {{}}
    }
    puts "{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":$result}"
    flush stdout
}

fileevent stdin readable answer
vwait forever
