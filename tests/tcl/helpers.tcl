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

    # Writes text to a temporary .tcl file and returns its path.
    proc scriptFile {text} {
        set f [file tempfile path /tmp/tmsh-test.tcl]
        puts -nonewline $f $text
        close $f
        return $path
    }
}
