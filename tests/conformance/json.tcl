# JSON helpers shared by the conformance suite's drivers.

# A text as a JSON string.
proc jsonString {text} {mcp::_raw::checked_json {{"type":"string"}} $text}
