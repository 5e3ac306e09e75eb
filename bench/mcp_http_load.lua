-- A wrk script for bench/mcp_server_bench.sh: POSTs "echo" tool calls on the
-- one MCP session named by the environment variable MCP_SESSION, each with
-- an id of its own (requests in flight on one session may not share one),
-- and counts the answers that are no result holding the echoed text.
--
--   MCP_SESSION=ID wrk -t2 -c32 -d5s -s mcp_http_load.lua URL
--
-- Prints "requests_per_s R failed F errors E".
local threads = {}

function setup(thread)
    table.insert(threads, thread)
    thread:set("thread", #threads)
end

function init(args)
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/json"
    wrk.headers["Accept"] = "application/json, text/event-stream"
    wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
    sent = 0
    failed = 0
end

function request()
    sent = sent + 1
    return wrk.format(nil, nil, nil, '{"jsonrpc":"2.0","id":"' .. thread .. '-' .. sent ..
        '","method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}}')
end

function response(status, headers, body)
    if status ~= 200 or not body:find('"text":"hello"', 1, true) or body:find('"isError":true', 1, true) then
        failed = failed + 1
    end
end

function done(summary, latency, requests)
    local failures = 0
    for _, thread in ipairs(threads) do failures = failures + thread:get("failed") end
    local e = summary.errors
    io.write(string.format("requests_per_s %.0f failed %d errors %d\n",
        summary.requests / (summary.duration / 1e6), failures, e.connect + e.read + e.write + e.status + e.timeout))
end
