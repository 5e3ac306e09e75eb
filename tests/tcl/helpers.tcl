# Helpers shared by the Tcl test suites.

namespace eval ::testhelp {
    variable tmsh [info nameofexecutable]

    # Runs tmsh as a child process with the given arguments and standard
    # input; returns {exit-code stdout stderr}.
    proc runTmsh {args} {
        set stdin ""
        if {[lindex $args 0] eq "-stdin"} {
            set stdin [lindex $args 1]
            set args [lrange $args 2 end]
        }
        set out [file tempfile outFile]
        set err [file tempfile errFile]
        close $out
        close $err
        set code 0
        if {[catch {exec $::testhelp::tmsh {*}$args << $stdin > $outFile 2> $errFile} msg opts]} {
            set status [lindex [dict get $opts -errorcode] 0]
            if {$status eq "CHILDSTATUS"} {
                set code [lindex [dict get $opts -errorcode] 2]
            } else {
                set code -1
            }
        }
        set result [list $code [readFile $outFile] [readFile $errFile]]
        file delete $outFile $errFile
        return $result
    }

    proc readFile {path {translation auto}} {
        set f [open $path rb]
        if {$translation ne "binary"} {fconfigure $f -translation $translation -encoding utf-8}
        set data [read $f]
        close $f
        return $data
    }

    # An HTTP peer: starts `node script args... PORT` on a free loopback
    # port and waits until it accepts connections. Returns {pid url}, the
    # url being the peer's /mcp endpoint.
    proc httpPeer {script args} {
        set probe [socket -server {} -myaddr 127.0.0.1 0]
        set port [lindex [fconfigure $probe -sockname] 2]
        close $probe
        set ::env(PORT) $port
        set pid [exec node $script {*}$args $port >/dev/null 2>/dev/null &]
        unset ::env(PORT)
        for {set i 0} {$i < 200} {incr i} {
            if {![catch {close [socket 127.0.0.1 $port]}]} break
            after 50
        }
        list $pid http://127.0.0.1:$port/mcp
    }
    proc stopPeer {peer} {catch {exec kill -9 [lindex $peer 0]}}

    # Writes text to a temporary .tcl file and returns its path.
    proc scriptFile {text} {
        set f [file tempfile path /tmp/tmsh-test.tcl]
        puts -nonewline $f $text
        close $f
        return $path
    }
}
