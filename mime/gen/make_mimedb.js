#!/usr/bin/env node
// Generates ../mimedb_table.cpp, the package's built-in extension table, from
// the pinned npm package mime-db (tests/node) and the rows below.
//
//   node make_mimedb.js          write the table
//   node make_mimedb.js --check  fail unless the committed table is current
//
// Which extensions the table holds is fixed by extensions.txt. Each takes:
//   1. its row in `decided` when there is one;
//   2. else the one type mime-db lists it under;
//   3. else, when several types list it, the one mime-types 3 prefers (the
//      score below, which favours IANA-registered, standards-tree types);
//   4. else its row in `registered`: types IANA registered after the pinned
//      mime-db was cut.
'use strict';
const fs = require('fs');
const path = require('path');

const PINNED_VERSION = '1.54.0';
const here = __dirname;
const nodeDir = path.join(here, '..', '..', 'tests', 'node');
const output = path.join(here, '..', 'mimedb_table.cpp');

// Rows whose type this table fixes whatever mime-db says.
const decided = {
  '.html': 'text/html', '.htm': 'text/html', '.shtml': 'text/html', '.css': 'text/css',
  '.js': 'application/javascript', '.mjs': 'text/javascript', '.json': 'application/json',
  '.map': 'application/json', '.xml': 'text/xml', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp',
  '.ico': 'image/vnd.microsoft.icon', '.bmp': 'image/x-ms-bmp', '.pdf': 'application/pdf',
  '.txt': 'text/plain', '.md': 'text/markdown', '.markdown': 'text/markdown', '.mkd': 'text/x-markdown',
  '.csv': 'text/csv', '.tsv': 'text/tab-separated-values', '.yaml': 'text/yaml', '.yml': 'text/yaml',
  '.toml': 'application/toml', '.tcl': 'application/x-tcl', '.tk': 'application/x-tcl',
  '.sql': 'application/sql', '.sqlite': 'application/vnd.sqlite3', '.zip': 'application/x-zip-compressed',
  '.gz': 'application/gzip', '.tar': 'application/x-tar', '.rar': 'application/x-compressed',
  '.7z': 'application/x-7z-compressed', '.wasm': 'application/wasm', '.mp3': 'audio/mp3',
  '.mp4': 'application/mp4', '.ts': 'video/mp2t', '.wav': 'audio/wav', '.bin': 'application/octet-stream',
  '.exe': 'application/x-msdownload', '.sh': 'application/x-sh', '.rs': 'application/rls-services+xml',
  '.key': 'application/vnd.apple.keynote', '.c': 'text/x-c', '.h': 'text/x-c',
  '.jsonld': 'application/ld+json', '.woff2': 'font/woff2',
};

// IANA registrations that the pinned mime-db does not carry yet.
const registered = {
  '.facti': 'image/vnd.blockfact.facti',
  '.kbl': 'application/kbl+xml',
  '.parquet': 'application/vnd.apache.parquet',
  '.sqlite3': 'application/vnd.sqlite3',
  '.systemverify': 'application/vnd.pp.systemverify+xml',
  '.vec': 'application/vec+xml',
};

// What the table holds: its rows, its distinct media types and its rows under
// each top-level type. The check fails on any other count, so a change of
// mime-db or of the rows above cannot alter the table unnoticed.
const TABLE_COUNTS = {
  rows: 1246, distinct: 993,
  byTopLevel: {application: 858, image: 107, text: 100, video: 59, audio: 54, model: 46,
               message: 10, chemical: 6, font: 5, 'x-conference': 1},
};

// mime-types 3's preference among types sharing an extension.
function score(type, source) {
  if (type === 'application/octet-stream') return 0;
  const [top, subtype] = type.split('/');
  const facet = subtype.replace(/(\.|x-).*/, '$1');
  const facetScore = {'prs.': 100, 'x-': 200, 'x.': 300, 'vnd.': 400}[facet] || 900;
  const sourceScore = {nginx: 10, apache: 20, iana: 40}[source] || 30;
  const typeScore = {application: 1, font: 2}[top] || 0;
  return facetScore + sourceScore + typeScore + (1 - type.length / 100);
}

function fail(message) {
  console.error(`make_mimedb: ${message}`);
  process.exit(1);
}

function loadMimeDb() {
  const packageDir = path.join(nodeDir, 'node_modules', 'mime-db');
  let pkg;
  try {
    pkg = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  } catch (e) {
    fail(`mime-db is not installed: run npm ci in ${nodeDir}`);
  }
  if (pkg.version !== PINNED_VERSION) fail(`mime-db ${pkg.version} installed, ${PINNED_VERSION} pinned`);
  return JSON.parse(fs.readFileSync(path.join(packageDir, 'db.json'), 'utf8'));
}

function resolve(extensions, db) {
  const candidates = new Map();
  for (const [type, entry] of Object.entries(db)) {
    for (const ext of entry.extensions || []) {
      const key = '.' + ext;
      if (!candidates.has(key)) candidates.set(key, []);
      candidates.get(key).push(type);
    }
  }
  return extensions.map((ext) => {
    if (decided[ext]) return [ext, decided[ext]];
    const types = candidates.get(ext);
    if (types) {
      const best = types.reduce((a, b) => (score(b, db[b].source) > score(a, db[a].source) ? b : a));
      return [ext, best];
    }
    if (registered[ext]) return [ext, registered[ext]];
    return fail(`no media type for ${ext}`);
  });
}

function checkCounts(rows) {
  const problems = [];
  const expect = (what, actual, expected) => {
    if (actual !== expected) problems.push(`${what}: ${actual}, expected ${expected}`);
  };
  expect('rows', rows.length, TABLE_COUNTS.rows);
  expect('distinct', new Set(rows.map(([, type]) => type)).size, TABLE_COUNTS.distinct);
  const byTop = {};
  for (const [, type] of rows) byTop[type.split('/')[0]] = (byTop[type.split('/')[0]] || 0) + 1;
  for (const top of new Set([...Object.keys(byTop), ...Object.keys(TABLE_COUNTS.byTopLevel)])) {
    expect(top, byTop[top] || 0, TABLE_COUNTS.byTopLevel[top] || 0);
  }
  for (const [ext, type] of Object.entries(decided)) {
    if (!rows.some(([e, t]) => e === ext && t === type)) problems.push(`row ${ext} ${type} missing`);
  }
  if (problems.length) fail(`table counts:\n  ${problems.join('\n  ')}`);
}

function render(rows) {
  const lines = rows.map(([ext, type]) => `    {"${ext}", "${type}"},`);
  return `// Generated by gen/make_mimedb.js from mime-db ${PINNED_VERSION}; do not edit.
#include "mimedb.h"

namespace tmsh::mime {

const MimeRow mimeDB[kMimeDBSize] = {
${lines.join('\n')}
};

}  // namespace tmsh::mime
`;
}

function main() {
  const extensions = fs.readFileSync(path.join(here, 'extensions.txt'), 'utf8').split('\n').filter(Boolean);
  const sorted = [...extensions].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));
  if (new Set(extensions).size !== extensions.length) fail('extensions.txt repeats an extension');
  if (sorted.some((e, i) => e !== extensions[i])) fail('extensions.txt is not in ascending byte order');
  if (!extensions.every((e) => /^\.[a-z0-9_-]+$/.test(e))) fail('extensions.txt holds a malformed extension');
  const rows = resolve(extensions, loadMimeDb());
  checkCounts(rows);
  const text = render(rows);
  if (process.argv.includes('--check')) {
    const committed = fs.existsSync(output) ? fs.readFileSync(output, 'utf8') : '';
    if (committed !== text) fail(`${output} is not what the generator makes; run node ${path.relative(process.cwd(), __filename)}`);
    console.log(`${rows.length} rows, table current`);
    return;
  }
  fs.writeFileSync(output, text);
  console.log(`wrote ${rows.length} rows to ${output}`);
}

main();
