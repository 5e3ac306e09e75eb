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

# Runs the command CALL (a list) COUNT times a round for ROUNDS rounds, all
# of them stopping once SECONDS have passed; returns the rounds' rates
# (calls a second) and the number of calls made.
proc timedRounds {call count rounds seconds} {
    set deadline [expr {[clock milliseconds] + $seconds * 1000}]
    set rates {}
    set total 0
    for {set r 0} {$r < $rounds && [clock milliseconds] < $deadline} {incr r} {
        set start [clock microseconds]
        for {set i 0} {$i < $count && ($i % 64 != 0 || [clock milliseconds] < $deadline)} {incr i} {
            {*}$call
        }
        lappend rates [expr {$i * 1e6 / ([clock microseconds] - $start)}]
        incr total $i
    }
    list $rates $total
}
