# Client driver for the MCP conformance suite: tmsh client.tcl URL
# The suite names the scenario in MCP_CONFORMANCE_SCENARIO; the driver
# connects over streamable HTTP and does what the scenario's server expects.
package require mcp

set url [lindex $argv end]
set scenario [expr {[info exists env(MCP_CONFORMANCE_SCENARIO)] ? $env(MCP_CONFORMANCE_SCENARIO) : ""}]

# A text as a JSON string.
proc jsonString {text} {string range [mcp::_raw::dict_to_json [dict create s $text]] 5 end-1}

# Accepts every elicitation with the defaults the requested schema gives,
# written as the schema types them.
proc acceptDefaults {kind mode json session} {
    set params [mcp::_raw::json_to_dict $json]
    set content {}
    set types {}
    if {[dict exists $params requestedSchema properties]} {
        dict for {name property} [dict get $params requestedSchema properties] {
            if {![dict exists $property default]} continue
            dict set content $name [dict get $property default]
            if {[dict exists $property type]} {
                lappend types [format {%s:{"type":%s}} [jsonString $name] [jsonString [dict get $property type]]]
            }
        }
    }
    set schema [format {{"type":"object","properties":{%s}}} [join $types ,]]
    format {{"action":"accept","content":%s}} [mcp::_raw::checked_json $schema $content]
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
