# The tmsh side of bench/mcp_server_bench.sh: a script serving one trivial
# tool, "echo", which answers its "text" argument as one text block (the
# tool of tests/node/fixtures/echo.mjs), and ignoring every other dispatch,
# the events included.
#
#   tmsh mcp_server_bench.tcl stdio
#   tmsh mcp_server_bench.tcl http ?control?
#
# Over HTTP it listens on a free loopback port and prints "listening PORT";
# with "control" it also takes commands, one a line, on standard input:
#   broadcast  adds (or removes again) a tool, so that every initialized
#              session hears on its event stream that the list changed;
#              prints "broadcast"
#   stop       stops the server and prints "stopped MS", the milliseconds
#              until its done variable was set; the script then ends
package require mcp

proc dispatch {kind name json session args} {
    if {$kind eq "tool_call"} {
        return [dict get [mcp::_raw::json_to_dict $json] text]
    }
}

set server [mcp::_raw::server_new bench]
mcp::_raw::server_set_dispatch $server dispatch
mcp::_raw::server_add_tool $server echo "answers its text" \
    {{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}}

set extra 0
proc command {} {
    global server extra
    if {[gets stdin line] < 0} {
        if {[eof stdin]} {set line stop} else return
    }
    switch -- $line {
        broadcast {
            if {$extra} {
                mcp::_raw::server_remove_tools $server extra
            } else {
                mcp::_raw::server_add_tool $server extra "comes and goes" {{"type":"object"}}
            }
            set extra [expr {!$extra}]
            puts broadcast
        }
        stop {
            fileevent stdin readable {}
            set start [clock microseconds]
            mcp::_raw::server_stop $server
            vwait ::done
            puts [format "stopped %.1f" [expr {([clock microseconds] - $start) / 1000.0}]]
            exit 0
        }
    }
}

switch -- [lindex $argv 0] {
    stdio {
        mcp::_raw::server_run $server ::done stdio
    }
    http {
        set address [mcp::_raw::server_run $server ::done http -host 127.0.0.1]
        fconfigure stdout -buffering line
        puts "listening [lindex [split $address :] end]"
        if {[lindex $argv 1] eq "control"} {fileevent stdin readable command}
    }
    default {error "unknown transport \"[lindex $argv 0]\": must be stdio or http"}
}
vwait ::done
