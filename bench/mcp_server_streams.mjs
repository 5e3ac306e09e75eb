// Many streamable-HTTP sessions on one server, for bench/mcp_server_bench.sh:
// starts the server (a command that prints "listening PORT" and takes the
// commands "broadcast" and "stop" on standard input, as
// bench/mcp_server_bench.tcl and tests/node/fixtures/serve.mjs do), opens
// COUNT sessions each holding its GET event stream, and samples the
// server's threads, resident memory and CPU time from /proc on the way:
//
//   node mcp_server_streams.mjs COUNT SECONDS COMMAND-AS-JSON-ARRAY
//
// Then it has the server tell every session that its tool list changed and
// waits until each stream has the event; measures the server's CPU time
// over SECONDS of quiet; and stops the server, waiting until it says it has
// stopped and every stream has ended. Prints one line of names and numbers.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
import { createInterface } from "node:readline";

const [countText, secondsText, commandJson] = process.argv.slice(2);
const count = Number(countText);
const quietSeconds = Number(secondsText);
const [command, ...args] = JSON.parse(commandJson);
const opening = 25;  // sessions being opened at once

const server = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
const lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
async function expect(word) {
  const { value, done } = await lines.next();
  if (done || !value.startsWith(word)) throw new Error(`the server said ${done ? "nothing" : value}, not ${word}`);
  return value.split(" ")[1];
}

function status() {
  const text = readFileSync(`/proc/${server.pid}/status`, "utf8");
  return { threads: Number(/^Threads:\s+(\d+)/m.exec(text)[1]), rssKb: Number(/^VmRSS:\s+(\d+)/m.exec(text)[1]) };
}

// CPU time of the server in milliseconds; /proc counts it in ticks of 1/100 s.
function cpuMs() {
  const stat = readFileSync(`/proc/${server.pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

const port = await expect("listening");
const posts = new http.Agent({ keepAlive: true, maxSockets: opening });
const streams = new http.Agent({ keepAlive: false, maxSockets: Infinity });
const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };

function post(body, session) {
  return new Promise((resolve, reject) => {
    const h = session ? { ...headers, "Mcp-Session-Id": session } : headers;
    const req = http.request({ host: "127.0.0.1", port, path: "/mcp", method: "POST", agent: posts, headers: h }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode < 300 ? resolve(res.headers["mcp-session-id"]) : reject(new Error(`POST answered ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

// A session with its event stream open; `events` counts the messages that
// came on it, `ended` settles when the stream ends.
async function open() {
  const id = await post({ jsonrpc: "2.0", id: 1, method: "initialize", params: {
    protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "streams", version: "1.0.0" } } });
  await post({ jsonrpc: "2.0", method: "notifications/initialized" }, id);
  const session = { id, events: 0 };
  await new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: "/mcp", method: "GET", agent: streams,
                               headers: { Accept: "text/event-stream", "Mcp-Session-Id": id } }, (res) => {
      if (res.statusCode !== 200) { reject(new Error(`GET answered ${res.statusCode}`)); return; }
      session.ended = new Promise((ended) => { res.on("end", ended); res.on("close", ended); });
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        session.events += chunk.split("\ndata: ").length - 1;
        if (session.onEvent) session.onEvent();
      });
      resolve();
    });
    req.on("error", reject);
    req.end();
  });
  return session;
}

const start = status();
const sessions = [];
const samples = {};
while (sessions.length < count) {
  const batch = Math.min(opening, count - sessions.length);
  sessions.push(...await Promise.all(Array.from({ length: batch }, open)));
  for (const n of [opening, 100]) if (sessions.length === n) samples[n] = status();
}
const open_ = status();

// Every stream hears the broadcast.
let t0 = performance.now();
const heard = Promise.all(sessions.map((s) => s.events > 0 ? undefined : new Promise((resolve) => {
  s.onEvent = () => { s.onEvent = undefined; resolve(); };
})));
server.stdin.write("broadcast\n");
await expect("broadcast");
await heard;
const broadcastMs = performance.now() - t0;
const afterBroadcast = status();

// Quiet: nothing is sent; the server should use no CPU.
await new Promise((resolve) => setTimeout(resolve, 200));
const cpu0 = cpuMs();
await new Promise((resolve) => setTimeout(resolve, quietSeconds * 1000));
const quietCpuMs = cpuMs() - cpu0;
const quiet = status();

t0 = performance.now();
server.stdin.write("stop\n");
const stoppedMs = Number(await expect("stopped"));
await Promise.all(sessions.map((s) => s.ended));
const streamsEndedMs = performance.now() - t0;
posts.destroy();

console.log(`sessions ${sessions.length} threads_start ${start.threads} threads_${opening} ${samples[opening].threads}` +
  ` threads_100 ${samples[100]?.threads ?? 0} threads_open ${open_.threads} threads_quiet ${quiet.threads}` +
  ` rss_start_kb ${start.rssKb} rss_open_kb ${open_.rssKb} rss_broadcast_kb ${afterBroadcast.rssKb}` +
  ` broadcast_ms ${broadcastMs.toFixed(1)} quiet_cpu_ms ${quietCpuMs} quiet_s ${quietSeconds}` +
  ` stop_ms ${stoppedMs} streams_ended_ms ${streamsEndedMs.toFixed(1)}`);
process.exit(0);
