# json_to_dict and dict_to_json side by side with tcllib's json (its critcl
# accelerator loaded when tcllib-critcl is installed) and tDOM's JSON.
#
#   tmsh bench/mcp_json.tcl ?ROUNDS?
#
# Three documents: a large MCP tools list, a number-heavy document and a
# long-text document. Prints the best time of each reader and writer and the
# ratio of the peer's time to ours (above 1: ours is faster). tcllib's
# json::dict2json writes only the top level, unescaped, so it is shown but is
# no like-for-like peer; tcllib-write is a typed writer over json::write.
lappend auto_path /usr/share/tcltk /usr/lib/tcltk/x86_64-linux-gnu
package require mcp
package require json
package require json::write
package require tdom

set rounds [expr {$argc > 0 ? [lindex $argv 0] : 5}]
json::write indented 0

proc toolsList {count} {
    set tools {}
    for {set i 0} {$i < $count} {incr i} {
        set properties {}
        for {set p 0} {$p < 6} {incr p} {
            set property [dict create type [lindex {string integer boolean} [expr {$p % 3}]] \
                description "Parameter $p of tool $i, described in a sentence <with markup>."]
            if {$p == 1} {dict set property minimum 0; dict set property maximum 1000}
            if {$p == 0} {dict set property enum {fast thorough auto}}
            dict set properties param_$p $property
        }
        lappend tools [dict create name tool_$i \
            description "Tool number $i does one thing well & reports back." \
            inputSchema [dict create type object properties $properties required {param_0 param_1 param_2}]]
    }
    return [mcp::_raw::dict_to_json [dict create tools $tools]]
}

# An odd count keeps the values an array by dict_to_json's rules.
proc numbers {count} {
    expr {srand(7)}
    set values {}
    for {set i 0} {$i < $count} {incr i} {
        lappend values [expr {$i % 3 ? int(rand() * 1e9) : rand() * 1e6}]
    }
    return "{\"values\":\[[join $values ,]\]}"
}

proc longText {count} {
    set texts {}
    set line "Lorem ipsum dolor sit amet, \u00e9t\u00e9 \u20ac \"quoted\" \\ back\tslash\n"
    for {set i 0} {$i < $count} {incr i} {
        lappend texts [json::write string [string repeat "$line $i " 200]]
    }
    return "{\"texts\":\[[join $texts ,]\]}"
}

# A typed writer over json::write, deciding kinds by dict_to_json's rules.
proc tcllibWrite {value} {
    if {[string is list $value] && [llength $value] % 2 == 0} {
        if {[catch {dict size $value}] == 0} {
            set members {}
            dict for {k v} $value {lappend members $k [tcllibWrite $v]}
            return [json::write object {*}$members]
        }
    }
    if {$value in {true false} || [string is entier -strict $value] ||
        [string is double -strict $value]} {
        return $value
    }
    if {[string is list $value] && [llength $value] > 1} {
        return [json::write array {*}[lmap v $value {tcllibWrite $v}]]
    }
    return [json::write string $value]
}

# Best wall time of a script in milliseconds.
proc best {script} {
    global rounds
    set best Inf
    for {set i 0} {$i < $rounds} {incr i} {
        set t0 [clock microseconds]
        uplevel #0 $script
        set t [expr {([clock microseconds] - $t0) / 1000.0}]
        if {$t < $best} {set best $t}
    }
    return $best
}

proc row {what ours peers} {
    set line [format "  %-6s mcp %8.2f ms" $what $ours]
    foreach {name time} $peers {
        append line [format "   %s %8.2f ms (x%.2f)" $name $time [expr {$time / $ours}]]
    }
    puts $line
}

puts "tcllib json [package present json] (accelerator: [expr {$::json::accel(critcl) ? "critcl" : "none"}]),\
    tDOM [package present tdom], best of $rounds"

foreach {name text} [list "tools list" [toolsList 3000] "numbers" [numbers 200001] \
                          "long text" [longText 300]] {
    set ::text $text
    puts "$name: [format %.1f [expr {[string length $text] / 1e6}]] MB of JSON"
    # Each writer gets values of its own reader, so none meets another's
    # internal representations.
    set ::ours [mcp::_raw::json_to_dict $text]
    set ::theirs [json::json2dict $text]
    set ::theirsTyped [json::json2dict $text]
    set ::tdomDoc [dom parse -json $text]
    row "read" [best {mcp::_raw::json_to_dict $::text}] [list \
        tcllib [best {json::json2dict $::text}] \
        tDOM [best {[dom parse -json $::text] delete}]]
    row "write" [best {mcp::_raw::dict_to_json $::ours}] [list \
        tcllib-dict2json [best {json::dict2json $::theirs}] \
        tcllib-write [best {tcllibWrite $::theirsTyped}] \
        tDOM [best {$::tdomDoc asJSON}]]
    $::tdomDoc delete
}
