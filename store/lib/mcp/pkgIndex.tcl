package ifneeded mcp 1.0.0 {load {} Tclmcp}
