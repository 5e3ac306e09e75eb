# json_to_dict and dict_to_json side by side with their peers on the same
# documents (bench/json_documents.tcl: a large MCP tools list, a number-heavy
# document, a long-text document).
#
#   tmsh bench/mcp_json.tcl ?ROUNDS?
#
# Writing: dict_to_json of json_to_dict's value versus tDOM's asJSON of
# `dom parse -json` (the compiled writer a Tcl user would pick), both writing
# the same document (dict_to_json also escapes "<", ">" and "&"). Each round
# reads the document afresh on each side and writes it twice: the first
# write of a value read just before, and a second write of it. Target: at
# least tDOM's rate, both times, on every document.
# Reading: json_to_dict versus tcllib's json::json2dict (with its critcl
# accelerator when tcllib-critcl is installed); tDOM's `dom parse -json` is
# printed as a yardstick, not a peer: it builds no Tcl values.
# The sides take turns within a round, in the other order every other round;
# each figure is the best of ROUNDS (default 5). A ratio is the peer's time
# over ours: above 1, ours is faster.
lappend auto_path /usr/share/tcltk /usr/lib/tcltk/x86_64-linux-gnu
package require mcp
package require json
package require tdom
source [file join [file dirname [file normalize [info script]]] json_documents.tcl]

set rounds [expr {$argc > 0 ? [lindex $argv 0] : 5}]

# Milliseconds the script takes, run in the caller.
proc ms {script} {
    set t0 [clock microseconds]
    uplevel 1 $script
    expr {([clock microseconds] - $t0) / 1000.0}
}

proc keepBest {name took} {
    upvar 1 best best
    if {![info exists best($name)] || $took < $best($name)} {set best($name) $took}
}

proc oursRound {text} {
    upvar 1 best best
    keepBest read [ms {set value [mcp::_raw::json_to_dict $text]}]
    keepBest write [ms {set json [mcp::_raw::dict_to_json $value]}]
    keepBest again [ms {set json [mcp::_raw::dict_to_json $value]}]
    if {$json ne $text} {error "dict_to_json does not write the document back"}
}

proc tdomRound {text} {
    upvar 1 best best
    keepBest tdomRead [ms {set doc [dom parse -json $text]}]
    keepBest tdomWrite [ms {set json [$doc asJSON]}]
    keepBest tdomAgain [ms {set json [$doc asJSON]}]
    $doc delete
    if {[string map {< \\u003c > \\u003e & \\u0026} $json] ne $text} {
        error "tDOM does not write the document back"
    }
}

proc row {what ours peers {target ""}} {
    set line [format "  %-13s mcp %8.2f ms" $what $ours]
    foreach {name time} $peers {
        append line [format "   %-6s %8.2f ms (x%.2f)" $name $time [expr {$time / $ours}]]
    }
    puts "$line$target"
}

puts "tcllib json [package present json] (accelerator: [expr {$::json::accel(critcl) ? "critcl" : "none"}]),\
    tDOM [package present tdom], best of $rounds"
foreach {name text} [jsondocs::all] {
    array unset best
    for {set r 0} {$r < $rounds} {incr r} {
        if {$r % 2} {
            tdomRound $text
            oursRound $text
        } else {
            oursRound $text
            tdomRound $text
        }
        keepBest tcllibRead [ms {json::json2dict $text}]
    }
    puts "$name: [format %.1f [expr {[string length [encoding convertto utf-8 $text]] / 1e6}]] MB of JSON"
    row read $best(read) [list tcllib $best(tcllibRead) tDOM $best(tdomRead)] "  (tDOM: yardstick, builds no Tcl values)"
    row write $best(write) [list tDOM $best(tdomWrite)] "  (target >= 1)"
    row "write again" $best(again) [list tDOM $best(tdomAgain)] "  (target >= 1)"
}
