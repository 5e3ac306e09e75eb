# Runs one tcltest file inside tmsh and exits non-zero when a test failed,
# so that CTest sees the outcome.
#
#   tmsh run.tcl FILE.test ?tcltest options?
package require tcltest 2.5

# Remember failures before cleanupTests resets the counters. The wrapper is
# in place before the import below, so the suites call it.
rename ::tcltest::cleanupTests ::tcltest::CleanupTestsOriginal
proc ::tcltest::cleanupTests {args} {
    if {$::tcltest::numTests(Failed) > 0} {set ::tcltest::exitStatus 1}
    ::tcltest::CleanupTestsOriginal {*}$args
}
namespace eval ::tcltest {namespace export cleanupTests}
namespace import ::tcltest::*

set file [lindex $argv 0]
::tcltest::configure -testdir [file dirname [file normalize $file]] {*}[lrange $argv 1 end]
# Helpers shared by the suites.
source [file join [file dirname [info script]] helpers.tcl]

set ::tcltest::exitStatus 0
source $file
# A suite that never calls cleanupTests still counts.
if {$::tcltest::numTests(Failed) > 0} {set ::tcltest::exitStatus 1}
exit $::tcltest::exitStatus
