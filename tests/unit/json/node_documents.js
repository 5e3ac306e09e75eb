// Prints pairs of lines for json_node_check: a random document as node's
// JSON.stringify writes it, then the same document as our writer must write
// it (members sorted by UTF-8 bytes; <, >, &, U+2028 and U+2029 escaped).
'use strict';
const count = Number(process.argv[2] || 2000);
let seed = 0x9E3779B97F4A7C15n;
function next() {  // xorshift64*, so every run checks the same documents
  seed ^= seed >> 12n; seed ^= (seed << 25n) & 0xFFFFFFFFFFFFFFFFn; seed ^= seed >> 27n;
  return Number(((seed * 0x2545F4914F6CDD1Dn) & 0xFFFFFFFFFFFFFFFFn) >> 11n) / 2 ** 53;
}
const pick = (n) => Math.floor(next() * n);
const pieces = ['a', 'Z', '1', ' ', '"', '\\', '/', '<', '>', '&', '\n', '\t', '\u0000', '\u0001', '\u001f',
                '\u007f', '\u00e9', '\u20ac', '\u2028', '\u2029', '\ufffd', '\ud83d\ude00', '\u4e2d', 'key'];
function text() {
  let s = '';
  for (let n = pick(8); n > 0; --n) s += pieces[pick(pieces.length)];
  return s;
}
function number() {
  switch (pick(5)) {
    case 0: return pick(2 ** 31) - 2 ** 30;
    case 1: return (next() - 0.5) * 10 ** (pick(40) - 20);
    case 2: return (next() - 0.5) * 10 ** (pick(600) - 300);
    case 3: return Number.MAX_SAFE_INTEGER - pick(10);
    default: return pick(1000) / 8;
  }
}
function value(depth) {
  switch (pick(depth > 0 ? 7 : 5)) {
    case 0: return null;
    case 1: return pick(2) === 1;
    case 2: return number();
    case 3: case 4: return text();
    case 5: return Array.from({ length: pick(5) }, () => value(depth - 1));
    default: {
      const o = {};
      for (let n = pick(6); n > 0; --n) o[text()] = value(depth - 1);
      return o;
    }
  }
}
const quote = (s) => JSON.stringify(s).replace(/[<>&\u2028\u2029]/g,
  (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
function ours(v) {
  if (v === null || typeof v !== 'object') return typeof v === 'string' ? quote(v) : JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(ours).join(',') + ']';
  const names = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return '{' + names.map((k) => quote(k) + ':' + ours(v[k])).join(',') + '}';
}
const out = [];
for (let i = 0; i < count; ++i) {
  const v = value(4);
  out.push(JSON.stringify(v), ours(v));
}
process.stdout.write(out.join('\n') + '\n');
