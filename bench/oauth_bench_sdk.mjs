// The reference SDK's side of bench/oauth_bench.sh: the same OAuth steps as
// bench/oauth_bench.tcl, done by the SDK's own client (its auth helpers and
// the authProvider of its streamable-HTTP transport), printing the same line.
//
//   node oauth_bench_sdk.mjs login   URL BROWSER COUNT DIR
//   node oauth_bench_sdk.mjs refresh URL BROWSER COUNT DIR
//
// The provider keeps what tmsh's store keeps (the client, the tokens and
// where the token endpoint is) in one file written the way tmsh writes its
// store: a private temporary file, flushed, renamed over the old one. A
// refresh asks auth() with the discovery it kept, as tmsh refreshes from
// its store without discovering again. The SDK is the one pinned in
// tests/node.
import fs from "node:fs";
import http from "node:http";
import { Client } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import { StreamableHTTPClientTransport } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js";
import { auth, UnauthorizedError } from "../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/auth.js";

const [mode, url, browser, countText, dir] = process.argv.slice(2);
const count = Number(countText);
const origin = url.slice(0, -4);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function save(file, record) {
  const temp = `${file}.${process.pid}`;
  const fd = fs.openSync(temp, "wx", 0o600);
  fs.writeSync(fd, JSON.stringify(record, null, 2));
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(temp, file);
}

class FileProvider {
  constructor(file, redirect) {
    this.file = file;
    this.record = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
    this.redirect = redirect ?? this.record.client?.redirect_uris?.[0];
    this.onAuthorize = () => { throw new Error("no browser"); };
  }
  get redirectUrl() { return this.redirect; }
  get clientMetadata() {
    return { client_name: "bench", redirect_uris: [this.redirect], grant_types: ["authorization_code", "refresh_token"],
             response_types: ["code"] };
  }
  clientInformation() { return this.record.client; }
  saveClientInformation(client) { this.record.client = client; }  // written with the tokens, as tmsh does
  tokens() { return this.record.tokens; }
  saveTokens(tokens) {
    this.record.tokens = tokens;
    save(this.file, this.record);
  }
  redirectToAuthorization(address) { this.onAuthorize(address.href); }
  saveCodeVerifier(verifier) { this.verifier = verifier; }
  codeVerifier() { return this.verifier; }
  discoveryState() { return this.record.discovery; }
  saveDiscoveryState(state) { this.record.discovery = state; }
}

// The user's browser, as bench/oauth_bench.tcl plays it.
async function get(address) {
  const response = await fetch(address, { redirect: "manual" });
  await response.arrayBuffer();
  const location = response.headers.get("location");
  return location && new URL(location, address).href;
}
async function browse(authorization) {
  let location = browser === "approve" ? await get(`${origin}/approve?url=${encodeURIComponent(authorization)}`)
                                       : authorization;
  for (let hop = 0; hop < 5 && !/^http:\/\/127\.0\.0\.1:\d+\/callback/.test(location); hop++) {
    location = await get(location);
  }
  await get(location);
}

// The loopback listener of one login: its redirect address and the code.
function listen() {
  return new Promise((resolve) => {
    let deliver;
    const code = new Promise((r) => { deliver = r; });
    const server = http.createServer((req, res) => {
      const query = new URL(req.url, "http://127.0.0.1").searchParams;
      if (!query.get("code")) { res.writeHead(400).end(); return; }
      res.writeHead(200, { "content-type": "text/plain; charset=utf-8" })
        .end("Authorization complete. You may close this window.\n");
      deliver(query.get("code"));
    });
    server.listen(0, "127.0.0.1", () =>
      resolve({ server, code, redirect: `http://127.0.0.1:${server.address().port}/callback` }));
  });
}

async function login(file) {
  fs.rmSync(file, { force: true });
  const { server, code, redirect } = await listen();
  try {
    const provider = new FileProvider(file, redirect);
    let browsing;
    provider.onAuthorize = (address) => { browsing = browse(address); };
    const transport = new StreamableHTTPClientTransport(new URL(url), { authProvider: provider });
    try {
      await new Client({ name: "bench", version: "1.0.0" }).connect(transport);
      throw new Error("connected without authorization");
    } catch (e) {
      if (!(e instanceof UnauthorizedError)) throw e;
    }
    await transport.finishAuth(await code);
    await browsing;
  } finally {
    server.closeAllConnections();
    server.close();
  }
}

async function refreshConnect(file) {
  const provider = new FileProvider(file);
  if (await auth(provider, { serverUrl: new URL(url) }) !== "AUTHORIZED") throw new Error("not authorized");
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { authProvider: provider }), { timeout: 30000 });
  await client.close();
}

function stored(file) { return JSON.parse(fs.readFileSync(file, "utf8")); }

// Runs step COUNT times after two untimed ones; prepare runs untimed before
// each, check after each.
async function measure(prepare, step, check) {
  for (let i = 0; i < 2; i++) {
    await prepare();
    await step();
  }
  const times = [];
  let cpu = 0;
  for (let i = 0; i < count; i++) {
    await prepare();
    const cpu0 = process.cpuUsage();
    const t0 = performance.now();
    await step();
    times.push(performance.now() - t0);
    const used = process.cpuUsage(cpu0);
    cpu += used.user + used.system;
    await check();
  }
  console.log(`ops ${count} median_ms ${median(times).toFixed(2)} cpu_us_per_op ${(cpu / count).toFixed(0)}`);
}

const file = `${dir}/sdk-${mode}.json`;
if (mode === "login") {
  await measure(async () => {}, () => login(file), () => {
    if (!stored(file).tokens?.access_token) throw new Error("no token");
  });
} else if (mode === "refresh") {
  await login(file);
  let before;
  await measure(async () => { before = stored(file).tokens.refresh_token; }, () => refreshConnect(file), () => {
    if (stored(file).tokens.refresh_token === before) throw new Error("the refresh token did not rotate");
  });
} else {
  throw new Error(`unknown mode "${mode}": must be login or refresh`);
}
process.exit(0);
