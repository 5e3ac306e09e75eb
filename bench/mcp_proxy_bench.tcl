# The proxy of bench/mcp_proxy_bench.sh:
#
#   tmsh mcp_proxy_bench.tcl URL CPU-FILE
#
# serves on standard input and output, mirroring the upstream at URL, until
# its input ends; then writes its own CPU time in microseconds to CPU-FILE.
package require mcp

lassign $argv url cpuFile
mcp::_raw::proxy_run $url ::done
vwait ::done

# /proc counts CPU time in ticks of 1/100 s; the fields after the command
# name's closing parenthesis start at the third.
set f [open /proc/self/stat]
set stat [read $f]
close $f
set fields [string range $stat [string last ")" $stat]+2 end]
set f [open $cpuFile w]
puts $f [expr {([lindex $fields 11] + [lindex $fields 12]) * 10000}]
close $f
