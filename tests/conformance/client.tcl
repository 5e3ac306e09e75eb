# Client driver for the MCP conformance suite: tmsh client.tcl URL
# The suite names the scenario in MCP_CONFORMANCE_SCENARIO; the driver
# connects over streamable HTTP and does what the scenario's server expects.
package require mcp

set url [lindex $argv end]
set scenario [expr {[info exists env(MCP_CONFORMANCE_SCENARIO)] ? $env(MCP_CONFORMANCE_SCENARIO) : ""}]

# Accepts every elicitation with the defaults the requested schema gives.
proc acceptDefaults {kind mode json session} {
    set params [mcp::_raw::json_to_dict $json]
    set content {}
    if {[dict exists $params requestedSchema properties]} {
        dict for {name property} [dict get $params requestedSchema properties] {
            if {[dict exists $property default]} {dict set content $name [dict get $property default]}
        }
    }
    mcp::_raw::dict_to_json [dict create action accept content $content]
}

proc run {url scenario} {
    set client [mcp::_raw::client_connect http $url -name tmsh-conformance -version 1.0.0 -timeout 20000 \
                    -elicit acceptDefaults]
    set tools [mcp::_raw::client_tools $client]
    foreach tool $tools {
        set name [dict get $tool name]
        switch -- $name {
            add_numbers {set args {a 5 b 3}}
            default {set args {}}
        }
        mcp::_raw::client_call_tool $client $name $args
    }
    mcp::_raw::client_destroy $client
}

if {[catch {run $url $scenario} message]} {
    puts stderr "conformance client ($scenario): $message"
    exit 1
}
exit 0
