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
source [file join $::TCLKIT_MOUNTPOINT lib vfs vfslib.tcl]
vfs::RegisterMount $::TCLKIT_MOUNTPOINT [list ::vfs::cvfs::Unmount]
