// A connection that answers what it has taken before it ends.
//
// For a server's connection over a stream whose reading can end apart from
// its writing, such as the process's standard input and output: when the
// input ends, or when the server stops taking messages, the requests it has
// taken are still answered before the connection ends, so that no reply of
// a handler in flight is lost. Requests are counted by the ids of what
// arrives and of the answers that go out; one the peer cancels needs none.
//
// It also takes requests only as fast as their answers leave: past a
// number of requests taken whose answers are not yet written (a peer that
// sends without reading what comes back), further requests wait, in
// order, until answers have been written. Answers and notifications never
// wait, so a handler waiting for the peer's answer still gets it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mcp/context.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

class Drain {
public:
    virtual ~Drain() = default;
    // Stops taking messages: the inner transport closes, which frees what it
    // reads from for another connection, while answers still go out through
    // it. Returns at once; the connection ends (its closed callback runs
    // with `reason`) once every request taken is answered or the limit has
    // passed. Harmless once the connection has ended or is ending.
    virtual void Stop(const std::string &reason) = 0;
    // Runs once when the connection is over: after its closed callback has
    // returned (so after everything the session does when it ends), or
    // when its owner closed it, and then once what it sent has been
    // written (WhenWritten of the inner transport) or the limit has passed
    // again; at once when it is over already.
    virtual void OnEnded(std::function<void(const std::string &reason)> fn) = 0;
};

struct DrainingConnection {
    std::unique_ptr<Transport> transport;
    std::shared_ptr<Drain> drain;
};

// Once reading ends (by Stop, or by the inner transport's own end) the
// inner transport is closed. Its Close must end only its reading, so that
// Send goes on working afterwards, and must wait for a message it is
// delivering on another thread (the process's standard input and output do
// both).
// `limit` bounds how long a connection whose reading ended waits for its
// answers (a reply that comes later is dropped), and then how long its end
// waits for them to be written. `in_flight` is the number of requests
// taken whose answers are not yet written past which requests wait.
DrainingConnection NewDrainingConnection(std::unique_ptr<Transport> inner, Duration limit, size_t in_flight);

}  // namespace tmsh::mcp
