package ifneeded tdom 0.9.3 [list apply {dir {
    load {} Tdom
    source [file join $dir tdom.tcl]
}} $dir]
