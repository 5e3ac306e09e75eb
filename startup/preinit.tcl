# Runs before Tcl's own library bootstrap in every interpreter: prepares the
# interpreter to run from the compiled-in store and evaluates boot.tcl, which
# mounts the store at the executable's path.
@CVFS_DRIVER@
proc tclKitInit {} {
    rename tclKitInit {}
    catch {load {} Vfs}
    load {} tclkit::init
    ::tclkit::init::initInterp
    rename ::tclkit::init::initInterp {}

    set bootfile [file join [info nameofexecutable] boot.tcl]
    if {[file exists $bootfile]} {
        catch {
            set f [open $bootfile]
            set s [read $f]
            close $f
        }
    } else {
        set ::TCLKIT_INITVFS 1
    }
    set ::tclKitStorage cvfs
    load {} Cvfs_data_tcl

    package require vfs
    package provide vfs::cvfs 1.0
    if {![info exists s]} {
        catch {set s [::vfs::cvfs::data::getData tcl boot.tcl]}
    }
    if {![info exists s]} {
        set s ""
    }

    set ::TCLKIT_TYPE tclkit
    set ::TCLKIT_MOUNTPOINT [info nameofexecutable]
    catch {set ::TCLKIT_VFSSOURCE [info nameofexecutable]}
    set ::TCLKIT_MOUNTPOINT_VAR {[info nameofexecutable]}
    set ::TCLKIT_VFSSOURCE_VAR {[info nameofexecutable]}

    uplevel #0 $s

    package ifneeded Tk @TK_VERSION@ {
        load {} Tk
        catch {rename send {}}
    }
    catch {load {} Tbcload}
    return 0
}
tclKitInit
