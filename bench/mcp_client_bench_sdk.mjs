// The reference SDK's side of bench/mcp_client_bench.sh: its own Client
// doing what bench/mcp_client_bench.tcl does, printing the same line.
//
//   node mcp_client_bench_sdk.mjs calls   TRANSPORT SPEC CALLS ROUNDS SECONDS TEXT
//   node mcp_client_bench_sdk.mjs connect TRANSPORT SPEC COUNT SECONDS
//   node mcp_client_bench_sdk.mjs many    TRANSPORT SPEC COUNT SECONDS
//
// SPEC is a JSON array (the server's command) for stdio, the URL for http.
// The SDK is the one pinned in tests/node.
import { readFileSync } from "node:fs";
import { Client } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import { StdioClientTransport } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js";
import { StreamableHTTPClientTransport } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js";

const [mode, transportName, spec, ...rest] = process.argv.slice(2);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function status() {
  const text = readFileSync("/proc/self/status", "utf8");
  return [Number(/^Threads:\s+(\d+)/m.exec(text)[1]), Number(/^VmRSS:\s+(\d+)/m.exec(text)[1])];
}

function transport() {
  if (transportName === "http") return new StreamableHTTPClientTransport(new URL(spec));
  const [command, ...args] = JSON.parse(spec);
  return new StdioClientTransport({ command, args, stderr: "ignore" });
}

async function connect() {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport(), { timeout: 30000 });
  return client;
}

async function echo(client, text) {
  const result = await client.callTool({ name: "echo", arguments: { text } });
  if (result.content[0].text !== text) throw new Error(`echo answered ${result.content[0].text}`);
}

async function calls(count, rounds, seconds, text) {
  const client = await connect();
  for (let i = 0; i < 100; i++) await echo(client, text);
  const deadline = Date.now() + seconds * 1000;
  const rates = [];
  let total = 0;
  const cpu0 = process.cpuUsage();
  for (let r = 0; r < rounds && Date.now() < deadline; r++) {
    const start = performance.now();
    let i = 0;
    for (; i < count && (i % 64 !== 0 || Date.now() < deadline); i++) await echo(client, text);
    rates.push(i * 1000 / (performance.now() - start));
    total += i;
  }
  const cpu = process.cpuUsage(cpu0);
  await client.close();
  console.log(`calls_per_s ${median(rates).toFixed(0)} cpu_us_per_call ${((cpu.user + cpu.system) / total).toFixed(1)}` +
    ` rounds ${rates.length} calls ${total + 100}`);
}

async function connects(count, seconds) {
  await (await connect()).close();
  const deadline = Date.now() + seconds * 1000;
  const opened = [];
  const closed = [];
  for (let i = 0; i < count && Date.now() < deadline; i++) {
    const t0 = performance.now();
    const client = await connect();
    const t1 = performance.now();
    await client.close();
    opened.push((t1 - t0) * 1000);
    closed.push((performance.now() - t1) * 1000);
  }
  console.log(`connect_us ${median(opened).toFixed(0)} destroy_us ${median(closed).toFixed(0)} count ${opened.length}`);
}

async function many(count, seconds) {
  const [threads0, rss0] = status();
  const deadline = Date.now() + seconds * 1000;
  const clients = [];
  let threads1 = 0, rss1 = 0, threads10 = 0;
  while (clients.length < count && Date.now() < deadline) {
    clients.push(await connect());
    if (clients.length === 1) [threads1, rss1] = status();
    if (clients.length === 10) [threads10] = status();
  }
  const [threadsOpen, rssOpen] = status();
  for (const client of clients) await echo(client, "x");
  const [threadsCalled, rssCalled] = status();
  let inFlight;
  const sampled = new Promise((resolve) => setTimeout(() => { inFlight = status(); resolve(); }, 300));
  await Promise.all([sampled, ...clients.map((client) => client.callTool({ name: "sleep", arguments: { ms: 1000 } }))]);
  const [threadsInFlight, rssInFlight] = inFlight;
  for (const client of clients) await client.close();
  const [threadsAfter, rssAfter] = status();
  console.log(`clients ${clients.length} threads_start ${threads0} threads_1 ${threads1} threads_10 ${threads10}` +
    ` threads_open ${threadsOpen} threads_called ${threadsCalled} threads_in_flight ${threadsInFlight}` +
    ` threads_after ${threadsAfter} rss_start_kb ${rss0} rss_1_kb ${rss1} rss_open_kb ${rssOpen}` +
    ` rss_called_kb ${rssCalled} rss_in_flight_kb ${rssInFlight} rss_after_kb ${rssAfter}`);
}

const numbers = rest.map(Number);
switch (mode) {
  case "calls": await calls(numbers[0], numbers[1], numbers[2], rest[3]); break;
  case "connect": await connects(numbers[0], numbers[1]); break;
  case "many": await many(numbers[0], numbers[1]); break;
  default: throw new Error(`unknown mode "${mode}": must be calls, connect or many`);
}
process.exit(0);
