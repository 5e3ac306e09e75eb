# The user's browser and the credential store, for the OAuth suites.

package require http

namespace eval ::oauthhelp {
    namespace export get follow approve stored failure

    proc header {token name} {
        dict for {key value} [http::meta $token] {
            if {[string equal -nocase $key $name]} {return $value}
        }
        return ""
    }
    # A GET: {status location body}.
    proc get {address} {
        set token [http::geturl $address -timeout 20000]
        set result [list [http::ncode $token] [header $token location] [http::data $token]]
        http::cleanup $token
        return $result
    }
    # A browser for servers that approve at once (the SDK's example
    # authorization server): follows the redirects to the listener.
    proc follow {kind name json session} {
        set location [dict get [mcp::_raw::json_to_dict $json] url]
        for {set hop 0} {$hop < 5 && ![string match http://127.0.0.1:*/callback* $location]} {incr hop} {
            lassign [get $location] status location
        }
        get $location
        return ""
    }
    # The browser at tests/node/fixtures/oauth_peer.mjs, whose origin comes
    # first: the fixture approves the authorization address and answers
    # with the redirect, which this follows to the listener.
    proc approve {origin kind name json session} {
        set authorization [dict get [mcp::_raw::json_to_dict $json] url]
        lassign [get $origin/approve?[http::formatQuery url $authorization]] status redirect
        get $redirect
        return ""
    }
    proc stored {path} {mcp::_raw::json_to_dict [::testhelp::readFile $path]}
    # The error code and message of a script that must fail.
    proc failure {script} {
        if {![catch {uplevel 1 $script} message options]} {error "no failure: $message"}
        list [dict get $options -errorcode] $message
    }
}

# The script layer's redirect notice, which a login posts when the redirect
# arrives while -authorize runs; a suite that watches it defines its own.
namespace eval ::mcp::oauth {}
proc ::mcp::oauth::Awaiting {args} {}
