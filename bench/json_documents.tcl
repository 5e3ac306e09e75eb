# The documents of the JSON benchmarks, as JSON text (needs package mcp).
#
# Each is what dict_to_json writes and writes again from what json_to_dict
# reads of it, so a writer compared with dict_to_json writes the same
# document (tDOM leaves "<", ">" and "&" unescaped, and is the shorter by
# that). Under the dictionary-first rules a list of odd length is an array
# and a text that reads as a list of several words is one too, so the counts
# are odd and the long texts hold a quoted word followed by a comma, which no
# Tcl list holds.

namespace eval ::jsondocs {
    # A tools/list result: COUNT tools with a schema of six parameters each.
    # Descriptions are prose, which dict_to_json writes as arrays of words.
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
                inputSchema [dict create type object properties $properties \
                    required {param_0 param_1 param_2}]]
        }
        return [mcp::_raw::dict_to_json [dict create tools $tools]]
    }

    # COUNT numbers, a third of them floats of sixteen or seventeen digits
    # (as computed values have), the rest integers of up to nine digits.
    proc numbers {count} {
        expr {srand(7)}
        set values {}
        for {set i 0} {$i < $count} {incr i} {
            lappend values [expr {$i % 3 ? int(rand() * 1e9) : rand() * 1e6}]
        }
        return "{\"values\":\[[join $values ,]\]}"
    }

    # COUNT texts of 200 lines each (some 14 KB), with accents, a euro sign,
    # quotes, a backslash, a tab and a newline on every line.
    proc longText {count} {
        set texts {}
        set line "Lorem ipsum dolor sit amet, \u00e9t\u00e9 \u20ac \"quoted\", \\ back\tslash\n"
        for {set i 0} {$i < $count} {incr i} {
            lappend texts [string repeat "$line $i " 200]
        }
        return [mcp::_raw::dict_to_json [dict create texts $texts]]
    }

    # The benchmark's documents as name and text.
    proc all {} {
        list "tools list" [toolsList 3001] numbers [numbers 200001] "long text" [longText 301]
    }
}
