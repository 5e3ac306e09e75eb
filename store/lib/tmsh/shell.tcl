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
        # The command has standard input to itself (exec <@stdin, gets, a
        # nested event loop) until it is done.
        fileevent stdin readable {}
        set code [catch {uplevel #0 $command} result options]
        fileevent stdin readable ::tmsh::shell::ReadLine
        Report $code $result $options
        Prompt
    }

    # What a command's end tells the user, as Tcl's own shell tells it. A
    # return at the top passes its code on, as at the end of a procedure.
    proc Report {code result options} {
        if {$code == 2 && [dict get $options -level] == 1} {
            set code [dict get $options -code]
        }
        switch -- $code {
            0 {
                if {$result ne "" && $::tcl_interactive} {puts $result}
            }
            1 {
                puts stderr [expr {[dict exists $options -errorinfo] ? [dict get $options -errorinfo] : $result}]
            }
            3 {puts stderr {invoked "break" outside of a loop}}
            4 {puts stderr {invoked "continue" outside of a loop}}
            default {puts stderr "command returned bad code: $code"}
        }
    }

    # Reads commands as events so that Tk windows stay live while it
    # waits. Standard input stays blocking, as in Tcl's own shell: the
    # terminal, and programs a command runs on it, share that mode.
    proc Run {} {
        set ::tcl_interactive [StdinIsTerminal]
        fileevent stdin readable ::tmsh::shell::ReadLine
        Prompt
        vwait ::tmsh::shell::done
    }
}
