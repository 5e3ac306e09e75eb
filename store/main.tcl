# The application's entry script.
#
#   tmsh script.tcl ?arg ...?   runs the script with the rest as its argv
#   tmsh                        an interactive shell

if {$argc > 0} {
    set argv0 [lindex $argv 0]
    set argv [lrange $argv 1 end]
    incr argc -1
    uplevel #0 [list source $argv0]
} else {
    source [file join [info nameofexecutable] lib tmsh shell.tcl]
    ::tmsh::shell::Run
}
