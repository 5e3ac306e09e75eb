# The tmsh side of bench/oauth_bench.sh: OAuth steps timed from one script
# through client_login and client_connect. Prints one line of names and
# numbers; bench/oauth_bench_sdk.mjs prints the same for the SDK's client.
#
#   tmsh oauth_bench.tcl login   ROOT URL BROWSER COUNT DIR
#   tmsh oauth_bench.tcl refresh ROOT URL BROWSER COUNT DIR
#
# login: full logins, each from nothing stored (the probe, discovery,
# registration, the authorization through the browser and the loopback
# listener, the code exchange, the store written). refresh: silent
# connections whose stored token has expired (the store read, the refresh,
# the store rewritten, the handshake) and their close. BROWSER is approve
# (oidc-provider's peer approves through its /approve route) or follow (the
# SDK's example server approves at once). Stores go into DIR.
package require mcp

set argv [lassign $argv mode root url browser count dir]
source [file join $root tests tcl oauth_helpers.tcl]
source [file join $root bench lib.tcl]
set origin [string range $url 0 end-4]
set authorize [expr {$browser eq "approve" ? [list ::oauthhelp::approve $origin] : "::oauthhelp::follow"}]

proc readText {path} {
    set f [open $path r]
    set text [read $f]
    close $f
    return $text
}

proc login {path} {
    file delete -force $path
    mcp::_raw::client_login $::url -oauth [list store $path] -authorize $::authorize -name bench
}

# Makes the stored token expired in the store's eyes; gives its refresh token.
proc expire {path} {
    set text [readText $path]
    regsub {"expiry": "[^"]*"} $text {"expiry": "2001-02-03T04:05:06Z"} text
    set f [open $path w]
    puts -nonewline $f $text
    close $f
    dict get [mcp::_raw::json_to_dict $text] token refresh_token
}

proc refreshConnect {path} {
    set handle [mcp::_raw::client_connect http $::url -oauth [list store $path] -timeout 30000 -name bench]
    mcp::_raw::client_destroy $handle
}

# Runs `step` COUNT times after two untimed ones; `prepare` runs untimed
# before each, `check` after each.
proc measure {count prepare step check} {
    for {set i 0} {$i < 2} {incr i} {
        uplevel #0 $prepare
        uplevel #0 $step
    }
    set times {}
    set cpu 0
    for {set i 0} {$i < $count} {incr i} {
        uplevel #0 $prepare
        set cpu0 [cpuMicroseconds]
        set t0 [clock microseconds]
        uplevel #0 $step
        lappend times [expr {([clock microseconds] - $t0) / 1000.0}]
        incr cpu [expr {[cpuMicroseconds] - $cpu0}]
        uplevel #0 $check
    }
    puts [format "ops %d median_ms %.2f cpu_us_per_op %.0f" $count [median $times] [expr {double($cpu) / $count}]]
}

set path [file join $dir tmsh-$mode.json]
switch -- $mode {
    login {
        measure $count {} [list login $path] {
            if {[dict get [mcp::_raw::json_to_dict [readText $path]] token access_token] eq ""} {error "no token"}
        }
    }
    refresh {
        login $path
        measure $count {set before [expire $path]} [list refreshConnect $path] {
            if {[dict get [mcp::_raw::json_to_dict [readText $path]] token refresh_token] eq $before} {
                error "the refresh token did not rotate"
            }
        }
    }
    default {error "unknown mode \"$mode\": must be login or refresh"}
}
