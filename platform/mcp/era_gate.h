// A server here speaks the old era, which agrees on a revision in
// "initialize": requests naming a revision of the new era in their _meta,
// and "server/discover", are refused with the errors a client of that era
// understands.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "mcp/transport.h"

namespace tmsh::mcp {

// The receiving middleware that refuses them (a notification is dropped).
AsyncMiddleware NewEraGate();

// A transport of a stdio connection that answers new-era requests itself
// and drops new-era notifications, so that the server never sees them;
// "server/discover" passes on to the gate. Batches pass whole (the gate
// answers inside their reply).
std::unique_ptr<Transport> RefusingNewEra(std::unique_ptr<Transport> transport);

}  // namespace tmsh::mcp
