// A yardstick for bench/mcp_client_bench.sh: a bare client with no MCP
// library (JSON lines on the pipes, or node's HTTP client over one kept-alive
// connection) making the same sequential echo calls, so that the share of a
// call's time that is the server's shows. Prints the line
// bench/mcp_client_bench.tcl prints.
//
//   node mcp_client_bench_bare.mjs calls TRANSPORT SPEC CALLS ROUNDS SECONDS TEXT
//
// SPEC is a JSON array (the server's command) for stdio, the URL for http.
import { spawn } from "node:child_process";
import http from "node:http";
import readline from "node:readline";

const [mode, transportName, spec, countText, roundsText, secondsText, text] = process.argv.slice(2);
if (mode !== "calls") throw new Error(`unknown mode "${mode}": must be calls`);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// A function sending one request and resolving with the answer's message.
function stdioPeer() {
  const [command, ...args] = JSON.parse(spec);
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
  });
  const send = (message) => new Promise((resolve) => {
    if (message.id !== undefined) waiting.set(message.id, resolve); else resolve();
    child.stdin.write(JSON.stringify(message) + "\n");
  });
  return { send, close: () => child.kill() };
}

function httpPeer() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
  const send = (message) => new Promise((resolve, reject) => {
    const req = http.request(spec, { method: "POST", agent, headers }, (res) => {
      const sid = res.headers["mcp-session-id"];
      if (sid) headers["Mcp-Session-Id"] = sid;
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const body = Buffer.concat(chunks).toString();
        if (message.id === undefined) { resolve(); return; }
        const data = body.startsWith("{") ? body : /^data: (.*)$/m.exec(body)[1];
        resolve(JSON.parse(data));
      });
    });
    req.on("error", reject);
    req.end(JSON.stringify(message));
  });
  return { send, close: () => agent.destroy() };
}

const peer = transportName === "http" ? httpPeer() : stdioPeer();
let id = 0;
await peer.send({ jsonrpc: "2.0", id: ++id, method: "initialize", params: {
  protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bare", version: "1.0.0" } } });
await peer.send({ jsonrpc: "2.0", method: "notifications/initialized" });

async function echo() {
  const answer = await peer.send({ jsonrpc: "2.0", id: ++id, method: "tools/call",
                                   params: { name: "echo", arguments: { text } } });
  if (answer.result.content[0].text !== text) throw new Error(`echo answered ${JSON.stringify(answer)}`);
}

for (let i = 0; i < 100; i++) await echo();
const deadline = Date.now() + Number(secondsText) * 1000;
const rates = [];
let total = 0;
const cpu0 = process.cpuUsage();
for (let r = 0; r < Number(roundsText) && Date.now() < deadline; r++) {
  const start = performance.now();
  let i = 0;
  for (; i < Number(countText) && (i % 64 !== 0 || Date.now() < deadline); i++) await echo();
  rates.push(i * 1000 / (performance.now() - start));
  total += i;
}
const cpu = process.cpuUsage(cpu0);
peer.close();
console.log(`calls_per_s ${median(rates).toFixed(0)} cpu_us_per_call ${((cpu.user + cpu.system) / total).toFixed(1)}` +
  ` rounds ${rates.length}`);
process.exit(0);
