# Client driver for the MCP conformance suite: tmsh client.tcl URL
# The suite names the scenario in MCP_CONFORMANCE_SCENARIO (and gives its
# client credentials in MCP_CONFORMANCE_CONTEXT); the driver logs in where
# the server asks for authorization, connects over streamable HTTP and does
# what the scenario's server expects.
package require mcp
package require http

set url [lindex $argv end]
set scenario [expr {[info exists env(MCP_CONFORMANCE_SCENARIO)] ? $env(MCP_CONFORMANCE_SCENARIO) : ""}]
set context [expr {[info exists env(MCP_CONFORMANCE_CONTEXT)] ? [mcp::_raw::json_to_dict $env(MCP_CONFORMANCE_CONTEXT)] : {}}]

source [file join [file dirname [info script]] json.tcl]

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

# The user's browser: the suite's authorization servers approve at once and
# redirect to the listener, which this visits.
proc browse {kind name json session} {
    set location [dict get [mcp::_raw::json_to_dict $json] url]
    for {set hop 0} {$hop < 5 && ![string match http://127.0.0.1:*/callback* $location]} {incr hop} {
        set token [http::geturl $location -timeout 10000]
        set next ""
        dict for {key value} [http::meta $token] {
            if {[string equal -nocase $key location]} {set next $value}
        }
        http::cleanup $token
        if {$next eq ""} {error "the authorization server did not redirect"}
        set location $next
    }
    http::cleanup [http::geturl $location -timeout 10000]
    return ""
}

proc writeSecret {secret} {
    set f [file tempfile path]
    puts $f $secret
    close $f
    return $path
}

# The -oauth settings of the connection: client credentials when the
# scenario gives a secret without asking for a login, else a login kept in
# a store of its own. A server that does not ask for authorization gets none.
proc authorize {url context} {
    if {[string match auth/client-credentials-* $::scenario]} {
        if {![dict exists $context client_secret]} {return {}}
        return [list mode client-credentials clientid [dict get $context client_id] \
                    secretfile [writeSecret [dict get $context client_secret]]]
    }
    close [file tempfile store]
    set oauth [list store $store]
    if {[dict exists $context client_id]} {
        lappend oauth clientid [dict get $context client_id] secretfile [writeSecret [dict get $context client_secret]]
    }
    if {[catch {mcp::_raw::client_login $url -oauth $oauth -authorize browse -name tmsh-conformance} message options]} {
        if {[dict get $options -errorcode] eq {MCP AUTH NONE}} {return {}}
        return -options $options $message
    }
    return [list store $store]
}

proc run {url scenario context} {
    set oauth {}
    if {[string match auth/* $scenario]} {set oauth [authorize $url $context]}
    set client [mcp::_raw::client_connect http $url -name tmsh-conformance -version 1.0.0 -timeout 20000 \
                    -elicit acceptDefaults -oauth $oauth]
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

if {[catch {run $url $scenario $context} message]} {
    puts stderr "conformance client ($scenario): $message"
    exit 1
}
exit 0
