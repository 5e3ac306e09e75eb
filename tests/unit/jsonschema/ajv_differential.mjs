// Differential test: the validator against ajv on the JSON Schema Test
// Suite's schemas (drafts 2020-12 and 7, outside optional/), with the
// suite's instances and mutations of them. Prints each disagreement that
// is not one of ajv's known deviations and exits 1 when there is any.
//
//   node ajv_differential.mjs CHECK_TOOL SUITE_DIR NODE_MODULES
//
// TMSH_TESTDATA_DIR, when set, names the test data in place of SUITE_DIR's
// (as for the suite's own test), for checkouts that keep it elsewhere.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const [checkTool, givenSuiteDir, nodeModules] = process.argv.slice(2);
const suiteDir = process.env.TMSH_TESTDATA_DIR
  ? join(process.env.TMSH_TESTDATA_DIR, 'json-schema-test-suite/tests')
  : givenSuiteDir;
const require = createRequire(join(resolve(nodeModules), 'noop.js'));
const Ajv2020 = require('ajv/dist/2020').default;
const Ajv07 = require('ajv').default;

// Groups where ajv departs from the drafts (each checked by hand against the
// suite's own cases, which the validator passes), or which need remote
// documents that nothing here fetches.
const knownDeviations = [
  /refRemote|remote ref|metaschema|vocabulary/,
  // ajv keeps annotations of the first passing anyOf branch only, and none
  // from contains or from an if without then and else.
  /unevaluatedItems\.json: unevaluatedItems (and contains|depends on|with nested items|with minContains|can see annotations from if)/,
  /unevaluatedProperties\.json: unevaluatedProperties (with if\/then\/else, then not defined|can see annotations from if)/,
  // In draft-07 ajv still applies the keywords beside "$ref", "$id" included.
  /draft7\/ref\.json: (ref overrides any sibling keywords|\$ref prevents a sibling \$id)/,
  // ajv's $dynamicRef fails the suite's own cases for these groups.
  /draft2020-12\/dynamicRef\.json/,
  // JavaScript objects: ajv sees inherited members such as toString and
  // __proto__, and mutating such objects in JavaScript changes their prototype.
  /Javascript object property names/,
];

function mutations(value, depth = 0) {
  const out = [];
  if (depth > 3) return out;
  if (value === null) out.push(0, '', false);
  else if (typeof value === 'boolean') out.push(!value, value ? 1 : 0);
  else if (typeof value === 'number') out.push(value + 1, value - 1, value / 2, -value, String(value), Number.isInteger(value) ? value + 0.5 : Math.round(value));
  else if (typeof value === 'string') out.push(value + 'x', value.slice(1), '', value.toUpperCase(), value.length);
  else if (Array.isArray(value)) {
    out.push([], [...value, value[0] ?? null], value.slice(1), [...value].reverse(), {});
    value.forEach((item, i) => {
      for (const m of mutations(item, depth + 1)) { const copy = [...value]; copy[i] = m; out.push(copy); }
    });
  } else {
    const keys = Object.keys(value);
    out.push({}, { ...value, extra: 1 }, [value]);
    for (const k of keys) {
      const { [k]: _, ...rest } = value;
      out.push(rest);
      for (const m of mutations(value[k], depth + 1)) out.push({ ...value, [k]: m });
    }
  }
  return out;
}

const cases = [];
for (const draft of ['draft2020-12', 'draft7']) {
  const dir = join(suiteDir, draft);
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    for (const group of JSON.parse(readFileSync(join(dir, file), 'utf8'))) {
      const label = `${draft}/${file}: ${group.description}`;
      if (knownDeviations.some((re) => re.test(label))) continue;
      const ajv = draft === 'draft7'
        ? new Ajv07({ strict: false, validateFormats: false, allErrors: false })
        : new Ajv2020({ strict: false, validateFormats: false, allErrors: false });
      let validate;
      try { validate = ajv.compile(group.schema); } catch { continue; }
      const seen = new Set();
      for (const test of group.tests) {
        for (const instance of [test.data, ...mutations(test.data)]) {
          const text = JSON.stringify(instance);
          if (text === undefined || seen.has(text)) continue;
          seen.add(text);
          let expected;
          try { expected = validate(instance); } catch { continue; }  // ajv's own stack overflows on loops
          cases.push({ label, schema: group.schema, instance, draft7: draft === 'draft7', expected });
        }
      }
    }
  }
}

const input = cases.map((c) => JSON.stringify({ schema: c.schema, instance: c.instance, draft7: c.draft7 })).join('\n') + '\n';
const run = spawnSync(checkTool, { input, maxBuffer: 1 << 28 });
if (run.status !== 0) { console.error(`${checkTool} failed: ${run.stderr}`); process.exit(2); }
const answers = run.stdout.toString().trim().split('\n');
let disagreements = 0;
cases.forEach((c, i) => {
  const ours = answers[i];
  const theirs = c.expected ? '1' : '0';
  if (ours === theirs) return;
  disagreements++;
  console.log(`${c.label}\n  instance ${JSON.stringify(c.instance)}: ajv ${theirs}, ours ${ours}`);
});
console.log(`${cases.length} instances compared, ${disagreements} disagreements`);
process.exit(disagreements ? 1 : 0);
