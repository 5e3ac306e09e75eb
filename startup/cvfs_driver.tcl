# Read-only driver vfs::cvfs: serves a store data set through tclvfs.
# Defined at the top of the pre-init script, which Tcl evaluates without
# compiling it; tclKitInit requires vfs and provides the package.
namespace eval ::vfs::cvfs {}
namespace eval ::vfs::cvfs::data {}

proc ::vfs::cvfs::Mount {hashkey local} {
    vfs::filesystem mount $local [list ::vfs::cvfs::vfshandler $hashkey]
    catch {vfs::RegisterMount $local [list ::vfs::cvfs::Unmount]}
}

proc ::vfs::cvfs::Unmount {local} {
    vfs::filesystem unmount $local
}

foreach cmd {getChildren getMetadata getData} {
    proc ::vfs::cvfs::data::$cmd {args} [string map [list @CMD@ $cmd] {
        ::vfs::cvfs::data::[lindex $args 0]::@CMD@ {*}$args
    }]
}
unset cmd

proc ::vfs::cvfs::vfshandler {hashkey subcmd args} {
    ::vfs::cvfs::vfsop_$subcmd $hashkey {*}$args
}

proc ::vfs::cvfs::chanhandler {hashkey subcmd args} {
    ::vfs::cvfs::chanop_$subcmd $hashkey {*}$args
}

proc ::vfs::cvfs::PosixError {name} {
    vfs::filesystem posixerror $::vfs::posix($name)
}

# tclvfs leaves a field the list does not name as it found it, so the
# device is named too: otherwise file stat shows whatever was in memory.
proc ::vfs::cvfs::vfsop_stat {hashkey root relative actualpath} {
    if {[catch {::vfs::cvfs::data::getMetadata $hashkey $relative} metadata]} {
        PosixError ENOENT
    }
    lappend metadata dev 0
    return $metadata
}

proc ::vfs::cvfs::vfsop_access {hashkey root relative actualpath mode} {
    ::vfs::cvfs::data::getMetadata $hashkey $relative
    if {$mode & 2} {
        PosixError EROFS
    }
    return 1
}

# Matches the pattern against each member's own name, as Tcl's glob does,
# and keeps a member whose type is any of those the mask asks for.
proc ::vfs::cvfs::vfsop_matchindirectory {hashkey root relative actualpath pattern types} {
    if {[catch {::vfs::cvfs::data::getMetadata $hashkey $relative}]} {
        return {}
    }
    if {$pattern eq ""} {
        set candidates [list $relative]
    } else {
        set candidates [::vfs::cvfs::data::getChildren $hashkey $relative]
    }
    set result {}
    foreach candidate $candidates {
        if {$pattern ne "" &&
                ![string match $pattern [lindex [split $candidate /] end]]} {
            continue
        }
        if {[catch {::vfs::cvfs::data::getMetadata $hashkey $candidate} metadata]} {
            continue
        }
        if {[string index $root end] eq "/"} {
            set path $root$candidate
        } else {
            set path $root/$candidate
        }
        if {[string index $path end] eq "/"} {
            set path [string range $path 0 end-1]
        }
        if {![dict exists $metadata type]} {
            continue
        }
        switch -- [dict get $metadata type] {
            directory {set type 4}
            file {set type 16}
            link {set type 32}
            default {continue}
        }
        if {$types != 0 && !($type & $types)} {
            continue
        }
        lappend result $path
    }
    return $result
}

proc ::vfs::cvfs::vfsop_fileattributes {hashkey root relative actualpath {index -1} {value {}}} {
    if {$value ne ""} {
        PosixError EROFS
    }
    set names {-owner -group -permissions}
    if {$index == -1} {
        return $names
    }
    set metadata [::vfs::cvfs::data::getMetadata $hashkey $relative]
    switch -- [lindex $names $index] {
        -owner {return [dict get $metadata uid]}
        -group {return [dict get $metadata gid]}
        -permissions {
            set mode [dict get $metadata mode]
            if {[dict get $metadata type] eq "directory"} {
                set mode [expr {$mode | 040000}]
            }
            return [format 0%o $mode]
        }
    }
    error "Invalid index"
}

proc ::vfs::cvfs::vfsop_open {hashkey root relative actualpath mode permissions} {
    if {$mode ni {{} r}} {
        PosixError EROFS
    }
    if {[catch {::vfs::cvfs::data::getMetadata $hashkey $relative} metadata]} {
        PosixError ENOENT
    }
    if {[dict get $metadata type] eq "directory"} {
        PosixError EISDIR
    }
    set channel [chan create read [list ::vfs::cvfs::chanhandler $hashkey]]
    # Whole files in one read where they are small: each read is a call
    # back into this driver.
    set size [dict get $metadata size]
    chan configure $channel -buffersize [expr {$size < 4096 ? 4096 : $size < 1048576 ? $size : 1048576}]
    set ::vfs::cvfs::chandata([list $hashkey $channel]) [list \
        file $relative pos 0 len [dict get $metadata size] watching {}]
    return [list $channel]
}

foreach op {createdirectory deletefile removedirectory utime} {
    proc ::vfs::cvfs::vfsop_$op {args} {
        ::vfs::cvfs::PosixError EROFS
    }
}
unset op

proc ::vfs::cvfs::chanop_initialize {hashkey channel mode} {
    return {initialize finalize watch read seek}
}

proc ::vfs::cvfs::chanop_finalize {hashkey channel} {
    unset -nocomplain ::vfs::cvfs::chandata([list $hashkey $channel])
    return
}

proc ::vfs::cvfs::PostReadEvent {channel} {
    after 0 [list catch [list chan postevent $channel read]]
}

proc ::vfs::cvfs::chanop_watch {hashkey channel events} {
    dict set ::vfs::cvfs::chandata([list $hashkey $channel]) watching $events
    if {"read" in $events} {
        PostReadEvent $channel
    }
    return
}

proc ::vfs::cvfs::chanop_read {hashkey channel count} {
    set key [list $hashkey $channel]
    set record $::vfs::cvfs::chandata($key)
    if {"read" in [dict get $record watching]} {
        PostReadEvent $channel
    }
    set pos [dict get $record pos]
    set len [dict get $record len]
    if {$pos == $len} {
        return ""
    }
    # min() and max() are defined by Tcl's init.tcl, which runs later.
    set end [expr {$pos + $count > $len ? $len : $pos + $count}]
    set bytes [::vfs::cvfs::data::getData $hashkey [dict get $record file] $pos $end]
    dict set ::vfs::cvfs::chandata($key) pos [expr {$pos + [string length $bytes]}]
    return $bytes
}

proc ::vfs::cvfs::chanop_seek {hashkey channel offset origin} {
    set key [list $hashkey $channel]
    set pos [dict get $::vfs::cvfs::chandata($key) pos]
    set len [dict get $::vfs::cvfs::chandata($key) len]
    switch -- $origin {
        start - 0 {set pos $offset}
        current - 1 {set pos [expr {$pos + $offset}]}
        end - 2 {set pos [expr {$len + $offset}]}
    }
    set pos [expr {$pos < 0 ? 0 : $pos > $len ? $len : $pos}]
    dict set ::vfs::cvfs::chandata($key) pos $pos
    return $pos
}
