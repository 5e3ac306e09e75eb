# The application's entry script.
#
#   tmsh script.tcl ?arg ...?   runs the script with the rest as its argv
#   tmsh                        an interactive shell

namespace eval ::tmsh::shell {
    variable buffer ""

    proc Prompt {} {
        variable buffer
        puts -nonewline [expr {$buffer eq "" ? "% " : "> "}]
        flush stdout
    }

    proc ReadLine {} {
        variable buffer
        if {[gets stdin line] < 0} {
            if {[eof stdin]} {
                set ::tmsh::shell::done 1
            }
            return
        }
        append buffer $line \n
        if {![info complete $buffer]} {
            Prompt
            return
        }
        set command $buffer
        set buffer ""
        set code [catch {uplevel #0 $command} result]
        if {$code == 1} {
            puts stderr $::errorInfo
        } elseif {$result ne ""} {
            puts $result
        }
        Prompt
    }

    # Reads commands as events so that Tk windows stay live while it waits.
    proc Run {} {
        set ::tcl_interactive 1
        fconfigure stdin -blocking 0 -buffering line
        fileevent stdin readable ::tmsh::shell::ReadLine
        Prompt
        vwait ::tmsh::shell::done
    }
}

if {$argc > 0} {
    set argv0 [lindex $argv 0]
    set argv [lrange $argv 1 end]
    incr argc -1
    uplevel #0 [list source $argv0]
} else {
    ::tmsh::shell::Run
}
