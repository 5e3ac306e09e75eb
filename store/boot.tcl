# Mounts the store at the executable's own path and points Tcl at the
# store's script libraries; Tcl's own initialisation runs right after this.
::vfs::cvfs::Mount tcl $::TCLKIT_MOUNTPOINT

set ::tcl_library [file join $::TCLKIT_MOUNTPOINT lib tcl8.6]
set ::tk_library [file join $::TCLKIT_MOUNTPOINT lib tk8.6]
set ::tcl_pkgPath {}
set ::auto_path [list [file join $::TCLKIT_MOUNTPOINT lib]]
encoding dirs [list [file join $::tcl_library encoding]]

# tclvfs's script library: the driver's error codes and mount registry.
source [file join $::TCLKIT_MOUNTPOINT lib vfs vfsUtils.tcl]
vfs::RegisterMount $::TCLKIT_MOUNTPOINT [list ::vfs::cvfs::Unmount]

# vfslib.tcl replaces vfsUtils' memory channels and compression with Tcl's
# own; it is read when a script first needs one of them, not at every start.
foreach cmd {memchan crc zip zstream} {
    proc ::vfs::$cmd {args} [string map [list @CMD@ $cmd] {
        uplevel #0 [list source [file join $::TCLKIT_MOUNTPOINT lib vfs vfslib.tcl]]
        tailcall ::vfs::@CMD@ {*}$args
    }]
}
unset cmd
