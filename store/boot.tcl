# Mounts the store at the executable's own path and points Tcl at the
# store's script libraries; Tcl's own initialisation runs right after this.
::vfs::cvfs::Mount tcl $::TCLKIT_MOUNTPOINT

set ::tcl_library [file join $::TCLKIT_MOUNTPOINT lib tcl8.6]
set ::tk_library [file join $::TCLKIT_MOUNTPOINT lib tk8.6]
set ::tcl_pkgPath {}
set ::auto_path [list [file join $::TCLKIT_MOUNTPOINT lib] [file join $::TCLKIT_MOUNTPOINT lib vfs]]
encoding dirs [list [file join $::tcl_library encoding]]

# tclvfs's script library (vfsUtils.tcl, with vfslib.tcl's Tcl-native memory
# channels and compression) costs more to read than the rest of start-up
# together, and most scripts never need it. It is read the first time
# something does: the store driver reading a POSIX error code from
# ::vfs::posix, or a script calling one of its commands (lib/vfs/tclIndex).
# The store's mount is registered with it then.
namespace eval ::tmsh::boot {}

proc ::tmsh::boot::loadVfsLibrary {args} {
    trace remove variable ::vfs::posix read ::tmsh::boot::loadVfsLibrary
    set dir [file join $::TCLKIT_MOUNTPOINT lib vfs]
    uplevel #0 [list source [file join $dir vfsUtils.tcl]]
    uplevel #0 [list source [file join $dir vfslib.tcl]]
    vfs::RegisterMount $::TCLKIT_MOUNTPOINT [list ::vfs::cvfs::Unmount]
}

array set ::vfs::posix {}
trace add variable ::vfs::posix read ::tmsh::boot::loadVfsLibrary
