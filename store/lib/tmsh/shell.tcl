# The interactive shell of tmsh: commands read from standard input.
#
# As in tclsh, the shell is interactive only when standard input is a
# terminal: then it prompts and prints each command's result. Commands
# piped or redirected in run without prompts, and only what they print
# themselves reaches standard output.

namespace eval ::tmsh::shell {
    variable buffer ""

    # A terminal channel has the serial options, -mode among them.
    proc StdinIsTerminal {} {
        expr {![catch {fconfigure stdin -mode}]}
    }

    proc Prompt {} {
        variable buffer
        if {!$::tcl_interactive} return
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
        } elseif {$result ne "" && $::tcl_interactive} {
            puts $result
        }
        Prompt
    }

    # Reads commands as events so that Tk windows stay live while it waits.
    proc Run {} {
        set ::tcl_interactive [StdinIsTerminal]
        fconfigure stdin -blocking 0 -buffering line
        fileevent stdin readable ::tmsh::shell::ReadLine
        Prompt
        vwait ::tmsh::shell::done
    }
}
