// The OpenTelemetry JS SDK's side of bench/otel_bench.tcl: a tracer with a
// batch span processor and the OTLP/HTTP protobuf exporter (standard
// settings), starting and ending spans with the same five attributes in
// chunks of 500 with a turn of the event loop between chunks, so that its
// exports run. Prints the nanoseconds per span.
//
//   node otel_bench_js.mjs URL SPANS
import { BasicTracerProvider, BatchSpanProcessor } from '../tests/node/node_modules/@opentelemetry/sdk-trace-base/build/src/index.js';
import { OTLPTraceExporter } from '../tests/node/node_modules/@opentelemetry/exporter-trace-otlp-proto/build/src/index.js';

const [url, countArg] = process.argv.slice(2);
const count = Number(countArg);
const provider = new BasicTracerProvider({
  spanProcessors: [new BatchSpanProcessor(new OTLPTraceExporter({ url }))],
});
const tracer = provider.getTracer('bench');
const attributes = { a: 'value', b: 42, c: 1.5, d: true, e: ['p', 'q'] };
const turn = () => new Promise((resolve) => setImmediate(resolve));

async function run(n) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i += 500) {
    for (let j = 0; j < 500; j++) tracer.startSpan('op', { attributes }).end();
    await turn();
  }
  return Number(process.hrtime.bigint() - start) / n;
}

await run(Math.min(count, 20000));  // warm-up
const ns = await run(count);
await provider.forceFlush();
await provider.shutdown();
console.log(ns.toFixed(1));
