// Reference answers for the W3C propagators: each case's carrier read by
// @opentelemetry/core's Trace Context and Baggage propagators and written
// back into an empty carrier. One JSON object a line:
//   {"name": ..., "in": {traceparent, tracestate, baggage}, "out": {...}}
// An empty tracestate that JavaScript writes is left out of "out": an empty
// header and no header mean the same.
import {
  CompositePropagator, W3CBaggagePropagator, W3CTraceContextPropagator,
} from '@opentelemetry/core';
import { ROOT_CONTEXT, defaultTextMapGetter, defaultTextMapSetter } from '@opentelemetry/api';

const T = '0af7651916cd43dd8448eb211c80319c';
const S = 'b7ad6b7169203331';
const tp = (flags = '01', version = '00', rest = '') => `${version}-${T}-${S}-${flags}${rest}`;
const long = (n, c = 'a') => c.repeat(n);

const cases = {
  // traceparent
  sampled: { traceparent: tp('01') },
  unsampled: { traceparent: tp('00') },
  random_flag: { traceparent: tp('02') },
  flags_ff: { traceparent: tp('ff') },
  upper_hex: { traceparent: `00-${T.toUpperCase()}-${S}-01` },
  version_ff: { traceparent: tp('01', 'ff') },
  version_00_extra: { traceparent: tp('01', '00', '-what') },
  version_01_extra: { traceparent: tp('01', '01', '-what-ever') },
  version_cc: { traceparent: tp('01', 'cc') },
  zero_trace: { traceparent: `00-${'0'.repeat(32)}-${S}-01` },
  zero_span: { traceparent: `00-${T}-${'0'.repeat(16)}-01` },
  short_span: { traceparent: `00-${T}-${S.slice(1)}-01` },
  leading_space: { traceparent: ' ' + tp() },
  trailing_space: { traceparent: tp() + ' ' },
  two_spaces: { traceparent: tp() + '  ' },
  leading_tab: { traceparent: '\t' + tp() },
  trailing_garbage: { traceparent: tp() + 'x' },
  empty: { traceparent: '' },
  // tracestate
  state_two: { traceparent: tp(), tracestate: 'a=1,b=2' },
  state_blanks: { traceparent: tp(), tracestate: ' a=1 ,\tb=2\t' },
  state_vendor: { traceparent: tp(), tracestate: 'tenant@sys=v,0t@s=w' },
  state_bad_key: { traceparent: tp(), tracestate: 'A=1,b=2,1a=3' },
  state_bad_value: { traceparent: tp(), tracestate: 'a=x=y,b=ok,c=trailing ,d=' },
  state_duplicate: { traceparent: tp(), tracestate: 'a=1,b=2,a=3' },
  state_empty_members: { traceparent: tp(), tracestate: ',,a=1,,b,=2' },
  state_many: { traceparent: tp(), tracestate: Array.from({ length: 40 }, (_, i) => `k${i}=v`).join(',') },
  state_long: { traceparent: tp(), tracestate: `a=${long(250)},b=${long(250)},c=${long(250)},d=1` },
  state_without_parent: { traceparent: 'bad', tracestate: 'a=1' },
  state_all_invalid: { traceparent: tp(), tracestate: 'A=1' },
  // baggage
  bag_simple: { baggage: 'k=v,l=w' },
  bag_blanks: { baggage: ' k = v , l=w ' },
  bag_percent: { baggage: 'k=a%20b%2Cc,u=%E2%82%AC%F0%9F%98%80' },
  bag_bad_percent: { baggage: 'k=%zz,l=ok,m=%E2%82' },
  bag_metadata: { baggage: 'k=v;p=1;q,l=w;' },
  bag_empty_parts: { baggage: 'k=,=v,,l=w,m' },
  bag_duplicate: { baggage: 'k=1,l=2,k=3' },
  bag_reserved: { baggage: "k=!~*'()-_.x,l=a/b?c" },
  bag_many: { baggage: Array.from({ length: 200 }, (_, i) => `k${i}=v`).join(',') },
  bag_big_pair: { baggage: `big=${long(5000)},small=1` },
  bag_total: { baggage: Array.from({ length: 9 }, (_, i) => `k${i}=${long(1000)}`).join(',') },
  both: { traceparent: tp(), tracestate: 'a=1', baggage: 'k=v' },
};

const propagator = new CompositePropagator({
  propagators: [new W3CTraceContextPropagator(), new W3CBaggagePropagator()],
});
for (const [name, carrier] of Object.entries(cases)) {
  const context = propagator.extract(ROOT_CONTEXT, carrier, defaultTextMapGetter);
  const out = {};
  propagator.inject(context, out, defaultTextMapSetter);
  if (out.tracestate === '') delete out.tracestate;
  process.stdout.write(JSON.stringify({ name, in: carrier, out }) + '\n');
}
