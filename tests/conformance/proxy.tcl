# The proxy under the conformance suite's server scenarios: tmsh proxy.tcl URL
# serves on standard input and output, mirroring the upstream at URL, until
# its input ends.
package require mcp

mcp::_raw::proxy_run [lindex $argv 0] ::done
vwait ::done
