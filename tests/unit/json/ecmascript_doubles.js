// Prints random doubles as "<16 hex digits of the bits> <String(x)>" lines,
// drawn from all bit patterns, from the edges of the plain notation and from
// the integers of every magnitude up to 2^53, for json_double_check to
// compare with FormatDouble. Negative zero prints as -0.
'use strict';
const count = Number(process.argv[2] || 100000);
const buffer = new DataView(new ArrayBuffer(8));
let seed = 0x2545F4914F6CDD1Dn;
function next64() {  // xorshift64*, so every run checks the same values
  seed ^= seed >> 12n; seed ^= (seed << 25n) & 0xFFFFFFFFFFFFFFFFn; seed ^= seed >> 27n;
  return (seed * 0x2545F4914F6CDD1Dn) & 0xFFFFFFFFFFFFFFFFn;
}
const edges = [1e-7, 1e-6, 1e-5, 1, 1e20, 1e21, 1e22, 5e-324, 1.7976931348623157e308];
const lines = [];
for (let i = 0; i < count; ++i) {
  let x;
  if (i % 4 === 0) {
    buffer.setBigUint64(0, next64());
    x = buffer.getFloat64(0);
    if (!Number.isFinite(x)) continue;
  } else if (i % 4 === 2) {
    x = Number(next64() >> BigInt(11 + Number(next64() % 53n)));
    if (next64() & 1n) x = -x;
  } else {
    const edge = edges[Number(next64() % BigInt(edges.length))];
    const scale = Number(next64() >> 11n) / 2 ** 53;  // [0, 1)
    x = edge * (0.5 + scale);
    if (next64() & 1n) x = -x;
    if (!Number.isFinite(x)) continue;
  }
  buffer.setFloat64(0, x);
  const text = Object.is(x, -0) ? '-0' : String(x);
  lines.push(buffer.getBigUint64(0).toString(16).padStart(16, '0') + ' ' + text);
}
lines.push('8000000000000000 -0', '0000000000000000 0');
process.stdout.write(lines.join('\n') + '\n');
