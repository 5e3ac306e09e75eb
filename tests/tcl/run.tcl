# Runs one tcltest file inside tmsh and exits non-zero when a test failed,
# so that CTest sees the outcome.
#
#   tmsh run.tcl FILE.test ?tcltest options?
package require tcltest 2.5
namespace import ::tcltest::*

set file [lindex $argv 0]
::tcltest::configure -testdir [file dirname [file normalize $file]] {*}[lrange $argv 1 end]
# Helpers shared by the suites.
source [file join [file dirname [info script]] helpers.tcl]

# Remember failures before cleanupTests resets the counters.
set ::tcltest::exitStatus 0
rename ::tcltest::cleanupTests ::tcltest::CleanupTestsOriginal
proc ::tcltest::cleanupTests {args} {
    set failed $::tcltest::numTests(Failed)
    ::tcltest::CleanupTestsOriginal {*}$args
    if {$failed > 0} {set ::tcltest::exitStatus 1}
}
source $file
exit $::tcltest::exitStatus
