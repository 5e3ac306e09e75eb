# Runs the MCP conformance suite's server scenarios against server.tcl,
# served by this tmsh in a process of its own:
#
#   tmsh run_server.tcl NODE SUITE EXPECTED-FAILURES OUTPUT-DIR
#
# NODE runs the suite's SUITE script; the outcome is the suite's.
lassign $argv node suite expected output
set server [open |[list [info nameofexecutable] [file join [file dirname [info script]] server.tcl] 2>@ stderr] r+]
set address [gets $server]
set failed [catch {
    exec $node $suite server --url http://$address/mcp --suite all --expected-failures $expected -o $output \
        >@ stdout 2>@ stderr
} message]
chan close $server write
read $server
close $server
if {$failed} {
    puts stderr $message
    exit 1
}
