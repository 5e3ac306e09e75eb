# Helpers shared by the Tcl test suites.

namespace eval ::testhelp {
    variable tmsh [info nameofexecutable]

    # Runs tmsh as a child process with the given arguments and standard
    # input; returns {exit-code stdout stderr}.
    proc runTmsh {args} {
        set stdin ""
        if {[lindex $args 0] eq "-stdin"} {
            set stdin [lindex $args 1]
            set args [lrange $args 2 end]
        }
        set out [file tempfile outFile]
        set err [file tempfile errFile]
        close $out
        close $err
        set code 0
        if {[catch {exec $::testhelp::tmsh {*}$args << $stdin > $outFile 2> $errFile} msg opts]} {
            set status [lindex [dict get $opts -errorcode] 0]
            if {$status eq "CHILDSTATUS"} {
                set code [lindex [dict get $opts -errorcode] 2]
            } else {
                set code -1
            }
        }
        set result [list $code [readFile $outFile] [readFile $errFile]]
        file delete $outFile $errFile
        return $result
    }

    proc readFile {path {translation auto}} {
        set f [open $path rb]
        if {$translation ne "binary"} {fconfigure $f -translation $translation -encoding utf-8}
        set data [read $f]
        close $f
        return $data
    }

    # An HTTP peer: starts `node script args... PORT` on a free port and
    # waits until that node listens there, at most a minute (node starts
    # slowly on a busy machine). The port is only free when chosen: another
    # process may take it before node does (then node exits, and another
    # port is tried), and a connection alone could reach that process
    # instead of node. A peer that never listens fails the caller.
    # Returns {pid url}, the url being the peer's /mcp endpoint.
    proc httpPeer {script args} {
        set deadline [expr {[clock milliseconds] + 60000}]
        for {set attempt 0} {$attempt < 5} {incr attempt} {
            set port [freePort]
            set ::env(PORT) $port
            set pid [exec node $script {*}$args $port >/dev/null 2>/dev/null &]
            unset ::env(PORT)
            while {[running $pid] && [clock milliseconds] < $deadline} {
                if {[listensOn $pid $port]} {return [list $pid http://127.0.0.1:$port/mcp]}
                after 50
            }
            catch {exec kill -9 $pid}
        }
        error "the peer [file tail $script] did not listen"
    }
    # A loopback port nobody listened on a moment ago.
    proc freePort {} {
        set probe [socket -server {} -myaddr 127.0.0.1 0]
        set port [lindex [fconfigure $probe -sockname] 2]
        close $probe
        return $port
    }
    # Whether the process is alive (not gone, not a zombie).
    proc running {pid} {
        if {[catch {open /proc/$pid/stat} f]} {return 0}
        set stat [read $f]
        close $f
        # The state follows the command's name, which is in parentheses.
        expr {[lindex [string range $stat [string last ) $stat]+1 end] 0] ne "Z"}
    }
    # Whether the process holds a socket listening on the TCP port.
    proc listensOn {pid port} {
        set inodes {}
        foreach table {/proc/net/tcp /proc/net/tcp6} {
            if {[catch {open $table} f]} continue
            foreach line [lrange [split [read $f] \n] 1 end] {
                # State 0A: listening.
                lassign $line - local - state - - - - - inode
                if {$state eq "0A" && [string match *:[format %04X $port] $local]} {lappend inodes $inode}
            }
            close $f
        }
        if {![llength $inodes]} {return 0}
        foreach fd [glob -nocomplain -directory /proc/$pid/fd *] {
            if {![catch {file readlink $fd} target] && [regexp {^socket:\[(\d+)\]$} $target -> inode]
                && $inode in $inodes} {return 1}
        }
        return 0
    }
    proc stopPeer {peer} {catch {exec kill -9 [lindex $peer 0]}}

    # Raw JSON-RPC lines; params is a JSON text, left out when empty.
    namespace export request notification era
    proc request {id method {params {}}} {
        set text "\{\"jsonrpc\":\"2.0\",\"id\":$id,\"method\":\"$method\""
        if {$params ne ""} {append text ",\"params\":$params"}
        return "$text\}"
    }
    proc notification {method {params {}}} {
        set text "\{\"jsonrpc\":\"2.0\",\"method\":\"$method\""
        if {$params ne ""} {append text ",\"params\":$params"}
        return "$text\}"
    }
    # The params of a request of the revision named (a JSON string): only
    # its _meta says which.
    proc era {version} {format {{"_meta":{"io.modelcontextprotocol/protocolVersion":%s}}} $version}
    # Runs `tmsh script args...` with the lines, then the end of input, on
    # standard input; returns {exit-code answers stderr}, the answers' JSON
    # texts by id.
    proc serveLines {script lines args} {
        lassign [runTmsh -stdin [join $lines \n] $script {*}$args] code out err
        set answers [dict create]
        foreach line [split [string trim $out] \n] {
            if {$line eq ""} continue
            dict set answers [dict get [mcp::_raw::json_to_dict $line] id] $line
        }
        list $code $answers $err
    }

    # Writes text to a temporary .tcl file and returns its path.
    proc scriptFile {text} {
        set f [file tempfile path /tmp/tmsh-test.tcl]
        puts -nonewline $f $text
        close $f
        return $path
    }

    # A self-signed certificate for localhost and 127.0.0.1, made by the
    # openssl command line in a new temporary directory. Returns a dict with
    # the PEM files' paths, cert and key, and the directory to delete.
    proc selfSignedCertificate {} {
        close [file tempfile probe]
        file delete $probe
        set dir [file join [file dirname $probe] tmsh-tls-[pid]-[incr ::testhelp::certificates]]
        file mkdir $dir
        set cert [file join $dir cert.pem]
        set key [file join $dir key.pem]
        exec openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
            -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout $key -out $cert 2>@1
        dict create cert $cert key $key dir $dir
    }
    variable certificates 0
}

# Telemetry: a real OTLP/HTTP receiver (tests/node/otlp_receiver.mjs) that
# prints each request it gets as a Tcl dictionary, and the telemetry
# variables of env. The port of the last receiver started is in
# ::testhelp::otlp::port.
namespace eval ::testhelp::otlp {
    namespace export cleanEnv receiver tell nextRequest spans byName attrs field awaitSpan

    variable script [file join $::env(TMSH_SOURCE_DIR) tests node otlp_receiver.mjs]
    variable port
    # Lines the receiver printed while a command waited for its
    # acknowledgement: requests, for nextRequest.
    variable pending {}
    variable line {}
    # Spans received that awaitSpan has not taken yet.
    variable pool {}

    # Every telemetry variable out of env, so each test states its own.
    proc cleanEnv {} {
        foreach name [array names ::env] {
            if {[string match OTEL_* $name] || [string match TMSH_OTEL_* $name]
                    || $name in {HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy}} {
                unset ::env($name)
            }
        }
    }

    # Starts a receiver and returns its channel.
    proc receiver {} {
        variable script
        variable port
        variable pending {}
        variable pool {}
        set chan [open |[list node $script] r+]
        fconfigure $chan -encoding utf-8 -translation lf -buffering line
        gets $chan line
        set port [lindex $line 1]
        return $chan
    }
    # Steers the receiver and waits until the command applies.
    proc tell {chan command} {
        variable pending
        puts $chan $command
        while {[set line [nextLine $chan]] ne "ACK"} {
            if {$line in {timeout eof}} {error "the receiver did not take \"$command\": $line"}
            lappend pending $line
        }
    }
    # The next request the receiver recorded, as a dictionary.
    proc nextRequest {chan} {
        variable pending
        if {[llength $pending]} {
            set pending [lassign $pending line]
            return $line
        }
        nextLine $chan
    }
    proc nextLine {chan} {
        variable line
        fconfigure $chan -blocking 0
        set line {}
        fileevent $chan readable [list [namespace current]::readLine $chan]
        set timer [after 30000 [list set [namespace current]::line timeout]]
        vwait [namespace current]::line
        after cancel $timer
        fileevent $chan readable {}
        fconfigure $chan -blocking 1
        return $line
    }
    proc readLine {chan} {
        variable line
        if {[gets $chan text] >= 0} {set line $text} elseif {[eof $chan]} {set line eof}
    }
    # The spans of the next requests until n spans have come.
    proc spans {chan n} {
        set out {}
        while {[llength $out] < $n} {
            set request [nextRequest $chan]
            if {$request in {timeout eof}} {return $request}
            lappend out {*}[dict get $request spans]
        }
        return $out
    }
    # Takes the first span, received already or still to come, that has the
    # given values: `match` is a dictionary of span fields (name, traceId,
    # parentSpanId...) and of attributes, named attr.NAME, with the values
    # they must hold. Returns "timeout" or "eof" when none comes.
    proc awaitSpan {chan match} {
        variable pool
        while {1} {
            set i 0
            foreach span $pool {
                if {[matches $span $match]} {
                    set pool [lreplace $pool $i $i]
                    return $span
                }
                incr i
            }
            set request [nextRequest $chan]
            if {$request in {timeout eof}} {return $request}
            lappend pool {*}[dict get $request spans]
        }
    }
    proc matches {span match} {
        set attrs [dict get $span attrs]
        dict for {key value} $match {
            if {[string match attr.* $key]} {
                set name [string range $key 5 end]
                if {![dict exists $attrs $name] || [lindex [dict get $attrs $name] 1] ne $value} {return 0}
            } elseif {[dict get $span $key] ne $value} {
                return 0
            }
        }
        return 1
    }
    proc byName {spans name} {
        foreach span $spans {if {[dict get $span name] eq $name} {return $span}}
    }
    # Attributes as the receiver printed them, in the form span_start
    # takes, rebuilt so that equal values have equal texts.
    proc attrs {span {key attrs}} {
        set out {}
        dict for {name typed} [dict get $span $key] {
            lassign $typed type value
            if {$type eq "sa"} {set value [list {*}$value]}
            lappend out $name [list $type $value]
        }
        return $out
    }
    proc field {span key} {dict create {*}[dict get $span $key]}

    # Starts tracing to a receiver's port after stopping what ran; the
    # arguments go to init.
    proc startTracing {port args} {
        otel::_raw::shutdown 0
        set ::env(OTEL_EXPORTER_OTLP_ENDPOINT) http://127.0.0.1:$port
        otel::_raw::init {*}$args
    }
}
