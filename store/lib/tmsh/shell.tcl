# The interactive shell of tmsh: commands read from standard input.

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
