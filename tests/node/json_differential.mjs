// Random cases for the differential check of tmsh's dict_to_json and
// json_to_dict against node's own JSON (no npm packages needed).
//
//   node json_differential.mjs SEED COUNT OUTFILE
//
// Writes four lines a case:
//   S <json>   an object whose values keep their kind through Tcl's rules
//              (strings without list white space, odd-length arrays, ...)
//   E <json>   what dict_to_json must write for it: node's JSON.stringify
//              with keys sorted by UTF-8 bytes and <, >, &, U+2028 and
//              U+2029 escaped; null comes back as {}
//   A <json>   an object of any shape, as JSON.stringify writes it
//   L <list>   a Tcl list of {path} hex pairs: what json_to_dict must give at
//              each leaf (path words k<hex key> or i<index>; hex of UTF-8)
import { writeFileSync } from 'node:fs';

const [seedArg, countArg, outFile] = process.argv.slice(2);
let state = Number(seedArg) >>> 0;
function random() {  // mulberry32
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const below = (n) => Math.floor(random() * n);

const CHARS = [
  'a', 'b', 'z', 'Q', '0', '7', '.', '-', '+', 'e', '_', '<', '>', '&', '\\', '"', '}', '{',
  '[', ']', '$', ';', '/', '\0', '\x01', '\x08', '\x1f', '\x7f', '\u00e9', '\u20ac',
  '\u2028', '\u2029', '\ud83d\ude00', '\uffff', '\ue000', '\u00a0', ' ', '\t', '\n', '\r',
  '\f', '\v',
];
const LIST_SPACE = /[ \t\n\v\f\r]/;

function anyString(max = 8) {
  let s = '';
  for (let n = below(max); n > 0; n--) s += pick(CHARS);
  return s;
}

// A text Tcl reads as one word that is no boolean or number.
function stableString() {
  for (;;) {
    const s = anyString(8);
    if (s === '' || LIST_SPACE.test(s) || s[0] === '{' || s[0] === '"') continue;
    if (/^[0-9.eE+-]+$/.test(s) || s === 'true' || s === 'false') continue;
    return s;
  }
}

const EDGE_NUMBERS = [
  0, -0, 1, -1, 0.5, 0.1, 1e-6, 9.99e-7, 1e-7, 1e21, 9.999999999999999e20, 1e20, 123456789.5,
  5e-324, 1.7976931348623157e308, 2 ** 53, 2 ** 53 + 2, 2 ** 60, -(2 ** 62), 1e6, 1e-5,
  0.000001, 1.5e300, 100, 4.35, 0.1 + 0.2, 1 / 3,
];

function randomDouble() {
  const bytes = new Uint8Array(8);
  for (let i = 0; i < 8; i++) bytes[i] = below(256);
  return new Float64Array(bytes.buffer)[0];
}

// Integers from 2^63 below 1e21 become strings by Tcl's rules (too long for
// an integer, not a float's shortest form): left out of the stable cases.
function stableNumber() {
  for (;;) {
    const kind = below(4);
    const x = kind === 0 ? pick(EDGE_NUMBERS) : kind === 1 ? below(2000001) - 1000000
      : kind === 2 ? (random() - 0.5) * 10 ** (below(40) - 20) : randomDouble();
    if (!Number.isFinite(x)) continue;
    if (Number.isInteger(x) && Math.abs(x) >= 2 ** 63 && Math.abs(x) < 1e21) continue;
    return x;
  }
}

function newObject() { return Object.create(null); }

function stableValue(depth) {
  const kind = below(depth > 2 ? 4 : 7);
  switch (kind) {
    case 0: return stableString();
    case 1: return stableNumber();
    case 2: return random() < 0.5;
    case 3: return random() < 0.2 ? null : stableString();
    case 4: case 5: return stableObject(depth + 1);
    default: {
      const a = [];
      for (let n = pick([3, 5]); n > 0; n--) a.push(stableValue(depth + 1));
      return a;
    }
  }
}

function stableObject(depth) {
  const o = newObject();
  for (let n = below(5); n > 0; n--) o[anyString(6)] = stableValue(depth);
  return o;
}

function anyValue(depth) {
  const kind = below(depth > 2 ? 5 : 7);
  switch (kind) {
    case 0: return anyString(10);
    case 1: return random() < 0.5 ? stableNumber() : randomDouble();
    case 2: return random() < 0.5;
    case 3: return null;
    case 4: return pick(EDGE_NUMBERS);
    case 5: return anyObject(depth + 1);
    default: {
      const a = [];
      for (let n = below(5); n > 0; n--) a.push(anyValue(depth + 1));
      return a;
    }
  }
}

function anyObject(depth) {
  const o = newObject();
  for (let n = below(6); n > 0; n--) o[anyString(6)] = anyValue(depth);
  return o;
}

const byUtf8 = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

function written(v) {
  if (v === null) return '{}';
  if (Array.isArray(v)) return '[' + v.map(written).join(',') + ']';
  if (typeof v === 'object') {
    return '{' + Object.keys(v).sort(byUtf8).map((k) => JSON.stringify(k) + ':' + written(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

function extraEscapes(text) {
  return text.replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

// The shortest digits in plain notation for exponents -4..5, else d.ddde+XX.
function generalForm(x) {
  if (x === 0) return Object.is(x, -0) ? '-0' : '0';
  const [mantissa, expText] = x.toExponential().split('e');
  const negative = mantissa.startsWith('-');
  const digits = mantissa.replace('-', '').replace('.', '');
  const exp = parseInt(expText, 10);
  let out = negative ? '-' : '';
  if (exp < -4 || exp >= 6) {
    out += digits[0] + (digits.length > 1 ? '.' + digits.slice(1) : '');
    return out + 'e' + (exp < 0 ? '-' : '+') + String(Math.abs(exp)).padStart(2, '0');
  }
  const point = exp + 1;
  if (point <= 0) return out + '0.' + '0'.repeat(-point) + digits;
  if (point >= digits.length) return out + digits + '0'.repeat(point - digits.length);
  return out + digits.slice(0, point) + '.' + digits.slice(point);
}

// The text json_to_dict gives for a number node wrote.
function numberText(x) {
  const text = JSON.stringify(x);
  if (!/[.eE]/.test(text)) return text;
  if (Number.isInteger(x) && Math.abs(x) < 2 ** 63) return BigInt(x).toString();
  return generalForm(x);
}

const hex = (s) => Buffer.from(s).toString('hex');

function leaves(v, path, out) {
  if (v !== null && typeof v === 'object') {
    const entries = Array.isArray(v) ? v.map((e, i) => ['i' + i, e]) : Object.keys(v).map((k) => ['k' + hex(k), v[k]]);
    if (entries.length === 0) out.push(`{${path.join(' ')}} {}`);
    for (const [step, e] of entries) leaves(e, [...path, step], out);
    return;
  }
  const text = v === null ? '' : typeof v === 'number' ? numberText(v) : String(v);
  out.push(`{${path.join(' ')}} {${hex(text)}}`);
}

const lines = [];
for (let i = 0, count = Number(countArg); i < count; i++) {
  const stable = stableObject(0);
  lines.push('S ' + JSON.stringify(stable), 'E ' + extraEscapes(written(stable)));
  const any = anyObject(0);
  const found = [];
  for (const k of Object.keys(any)) leaves(any[k], ['k' + hex(k)], found);
  lines.push('A ' + JSON.stringify(any), 'L ' + found.join(' '));
}
writeFileSync(outFile, lines.join('\n') + '\n');
