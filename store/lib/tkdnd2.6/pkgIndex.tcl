# tkdnd's initialise loads its library by file name; the library is linked
# into the executable, so a namespace-local load takes the static package.
package ifneeded tkdnd 2.6 [list apply {dir {
    package require Tk
    source [file join $dir tkdnd.tcl]
    proc ::tkdnd::load {args} {::load {} Tkdnd}
    try {
        tkdnd::initialise $dir {} tkdnd
    } finally {
        rename ::tkdnd::load {}
    }
}} $dir]
