# Helpers the benchmarks' Tcl sides share. Sourced, not run.

proc median {values} {
    set sorted [lsort -real $values]
    lindex $sorted [expr {[llength $sorted] / 2}]
}

# CPU time of this process (all its threads, not its children) in
# microseconds; /proc counts it in ticks of 1/100 s.
proc cpuMicroseconds {} {
    set f [open /proc/self/stat]
    set stat [read $f]
    close $f
    # The fields after the command name's closing parenthesis start at the third.
    set fields [string range $stat [string last ")" $stat]+2 end]
    expr {([lindex $fields 11] + [lindex $fields 12]) * 10000}
}
