// A small OTLP/HTTP trace receiver for tests, on a free loopback port.
//
//   node otlp_receiver.mjs ?--counts?
//
// Prints "PORT <n>" first, then one line per request it receives, written
// as a Tcl dictionary: status (what it answered), method, path, headers,
// contentType, contentEncoding, count and spans, each span a dictionary of
// name, kind, traceId, spanId, parentSpanId, traceState, flags, start, end,
// attrs ({type value} pairs by name, as span_start takes them), events,
// status, dropped counts, resource attributes, schemaUrl and scope.
// With --counts each line is only "status S count N", for benchmarks.
// Protobuf bodies are decoded by @opentelemetry/otlp-transformer's own
// message definitions, JSON bodies as OTLP's JSON mapping.
//
// Lines on standard input steer the answers to come; each is acknowledged
// with a line "ACK" once it applies, so a test knows the requests it sends
// afterwards meet it:
//   respond STATUS ?RETRY-AFTER?   answer the next request so (queued)
//   stall                          hold every request from now on
//   release                        answer the held ones, hold no more
import http from 'node:http';
import zlib from 'node:zlib';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');
const Request = root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;

// A Tcl list element for any text: special characters behind backslashes.
function word(value) {
  const s = String(value);
  if (s === '') return '{}';
  return s.replace(/[\\{}[\]$";\s\0]/g, (c) => ({
    '\n': '\\n', '\t': '\\t', '\r': '\\r', '\v': '\\v', '\f': '\\f', '\0': '\\x00',
  })[c] ?? (c === ' ' ? '\\ ' : '\\' + c));
}
const list = (items) => items.map(word).join(' ');
const dict = (object) => list(Object.entries(object).flat());

const hex = (bytes) => (bytes && bytes.length ? Buffer.from(bytes).toString('hex') : '');
const text = (v) => (v === undefined || v === null ? '' : String(v));

// AnyValue, from either encoding, as a {type value} pair.
function typed(any) {
  if (!any) return list(['none', '']);
  if (any.stringValue !== undefined && any.stringValue !== null) return list(['s', any.stringValue]);
  if (any.boolValue !== undefined && any.boolValue !== null) return list(['b', any.boolValue ? 'true' : 'false']);
  if (any.intValue !== undefined && any.intValue !== null) return list(['i', text(any.intValue)]);
  if (any.doubleValue !== undefined && any.doubleValue !== null) return list(['d', text(any.doubleValue)]);
  if (any.arrayValue) {
    const values = (any.arrayValue.values || []).map((v) => v.stringValue ?? `<${Object.keys(v)}>`);
    return list(['sa', list(values)]);
  }
  return list(['other', JSON.stringify(any)]);
}
const attrs = (kvs) => list((kvs || []).flatMap((kv) => [kv.key, typed(kv.value)]));

function normalize(request, binary) {
  const id = binary ? hex : text;
  const spans = [];
  for (const rs of request.resourceSpans || []) {
    for (const ss of rs.scopeSpans || []) {
      for (const s of ss.spans || []) {
        spans.push(dict({
          name: s.name,
          kind: text(s.kind),
          traceId: id(s.traceId),
          spanId: id(s.spanId),
          parentSpanId: id(s.parentSpanId),
          traceState: text(s.traceState),
          flags: text(s.flags),
          start: text(s.startTimeUnixNano),
          end: text(s.endTimeUnixNano),
          attrs: attrs(s.attributes),
          droppedAttributes: text(s.droppedAttributesCount || 0),
          events: list((s.events || []).map((e) => dict({
            name: e.name, time: text(e.timeUnixNano), attrs: attrs(e.attributes),
          }))),
          droppedEvents: text(s.droppedEventsCount || 0),
          status: dict({ code: text(s.status?.code || 0), message: text(s.status?.message) }),
          resource: attrs(rs.resource?.attributes),
          schemaUrl: text(rs.schemaUrl),
          scope: dict({ name: text(ss.scope?.name), version: text(ss.scope?.version) }),
        }));
      }
    }
  }
  return spans;
}

const countsOnly = process.argv.includes('--counts');
const countSpans = (request) => (request.resourceSpans || [])
  .flatMap((rs) => (rs.scopeSpans || []).flatMap((ss) => ss.spans || []));
const plans = [];
let stalled = false;
const held = [];

function answer(res, plan, json) {
  const headers = { 'content-type': json ? 'application/json' : 'application/x-protobuf' };
  if (plan.retryAfter !== undefined) headers['retry-after'] = plan.retryAfter;
  res.writeHead(plan.status, headers);
  res.end(json && plan.status === 200 ? '{}' : '');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let body = Buffer.concat(chunks);
    const encoding = req.headers['content-encoding'] || '';
    const type = req.headers['content-type'] || '';
    const json = type.includes('json');
    let spans = [];
    let problem = '';
    try {
      if (encoding === 'gzip') body = zlib.gunzipSync(body);
      const request = json ? JSON.parse(body.toString('utf8')) : Request.decode(body);
      spans = countsOnly ? countSpans(request) : normalize(request, !json);
    } catch (e) {
      problem = String(e.message || e);
    }
    const plan = problem ? { status: 400 } : (plans.shift() || { status: 200 });
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) headers[k] = Array.isArray(v) ? v.join(',') : v;
    if (countsOnly) {
      process.stdout.write(`status ${plan.status} count ${spans.length}\n`);
    } else process.stdout.write(dict({
      status: String(plan.status), method: req.method, path: req.url, headers: dict(headers),
      contentType: type, contentEncoding: encoding, problem, count: String(spans.length), spans: list(spans),
    }) + '\n');
    if (stalled) held.push(() => answer(res, plan, json));
    else answer(res, plan, json);
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, ...args] = line.trim().split(/\s+/);
  if (command === 'respond') plans.push({ status: Number(args[0]), retryAfter: args[1] });
  if (command === 'stall') stalled = true;
  if (command === 'release') {
    stalled = false;
    held.splice(0).forEach((f) => f());
  }
  process.stdout.write('ACK\n');
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
