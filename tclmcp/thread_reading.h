// The interpreter thread reads the MCP descriptors it opens itself while it
// waits for events (see mcp::ReadingHost), so that a message wakes it alone.
#pragma once

namespace tmsh::tclmcp {

// Makes the calling thread the host of what it opens from now on: a Tcl
// file handler watches each descriptor, and an event source tells the pump
// when the thread waits and when it works. Once a thread.
void McpHostReading_Init();

}  // namespace tmsh::tclmcp
