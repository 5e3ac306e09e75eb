#!/usr/bin/env bash
# validate_json and yaml_to_json side by side with their Node peers (ajv and
# js-yaml, pinned in tests/node).
#
#   bench/schema_yaml.sh [BUILD-DIR] [RUNS]
#
# 1. validate_json on a realistic tool input schema and 20000 instances (one
#    JSON text each) versus ajv's JSON.parse + compiled validate on the same
#    texts; instances per second; target: at least ajv's rate. ajv keeps the
#    parsed value, validate_json does not: the rate of validate_json followed
#    by json_to_dict of every instance (a script that goes on to use the
#    value) is printed beside it.
# 2. yaml_to_json on a 7.8 MB document versus js-yaml load + JSON.stringify;
#    target: at least twice js-yaml's speed.
# Each figure is the best of RUNS runs; ratios above 1 mean tmsh is faster.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${1:-build}
runs=${2:-5}
tmsh=$build/tmsh
modules=$here/../tests/node/node_modules
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$node" - "$work" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const schema = {
  type: 'object',
  required: ['query', 'mode', 'limit'],
  additionalProperties: false,
  properties: {
    query: { type: 'string', minLength: 1, maxLength: 500 },
    mode: { enum: ['fast', 'thorough', 'auto'] },
    limit: { type: 'integer', minimum: 1, maximum: 1000 },
    offset: { type: 'integer', minimum: 0 },
    language: { type: 'string', pattern: '^[a-z]{2}(-[A-Z]{2})?$' },
    tags: { type: 'array', items: { type: 'string', maxLength: 40 }, maxItems: 20, uniqueItems: true },
    filters: {
      type: 'object',
      properties: {
        since: { type: 'string' },
        score: { type: 'number', exclusiveMinimum: 0, maximum: 1 },
        kinds: { type: 'array', items: { anyOf: [{ type: 'string' }, { type: 'integer' }] } },
      },
      additionalProperties: false,
    },
    verbose: { type: 'boolean' },
  },
};
let seed = 7;
const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const words = ['alpha', 'beta', 'gamma', 'delta', 'omega', 'sigma', 'kappa', 'lambda'];
const instances = [];
for (let i = 0; i < 20000; i++) {
  const inst = { query: Array.from({ length: 1 + rand(8) }, () => words[rand(8)]).join(' '),
                 mode: ['fast', 'thorough', 'auto'][rand(3)], limit: 1 + rand(999) };
  if (rand(2)) inst.offset = rand(10000);
  if (rand(2)) inst.language = ['en', 'de-DE', 'fr', 'pt-BR'][rand(4)];
  if (rand(2)) inst.tags = [...new Set(Array.from({ length: rand(6) }, () => words[rand(8)]))];
  if (rand(2)) inst.filters = { since: '2024-01-0' + (1 + rand(9)), score: (1 + rand(99)) / 100, kinds: [words[rand(8)], rand(50)] };
  if (rand(2)) inst.verbose = rand(2) === 1;
  if (i % 10 === 0) inst.limit = 0;  // one in ten invalid
  instances.push(JSON.stringify(inst));
}
fs.writeFileSync(`${dir}/schema.json`, JSON.stringify(schema));
fs.writeFileSync(`${dir}/instances.txt`, instances.join('\n') + '\n');
const docs = [];
for (let i = 0; i < 30000; i++) {
  docs.push(`- id: ${i}\n  name: "item ${i} ${words[rand(8)]}"\n  price: ${(rand(100000) / 100).toFixed(2)}\n` +
            `  active: ${rand(2) ? 'true' : 'false'}\n  tags: [${words[rand(8)]}, ${words[rand(8)]}]\n` +
            `  owner:\n    login: user${rand(1000)}\n    note: plain text with spaces and commas, no colon\n` +
            `  description: >\n    A folded description of item ${i},\n    spread over two lines.\n`);
}
fs.writeFileSync(`${dir}/doc.yaml`, docs.join(''));
JS

cat > "$work/bench.tcl" <<'TCL'
package require mcp
lassign $argv dir runs
proc slurp {path} {set f [open $path rb]; set d [encoding convertfrom utf-8 [read $f]]; close $f; return $d}
set schema [slurp $dir/schema.json]
set instances [split [string trimright [slurp $dir/instances.txt] \n] \n]
set yaml [slurp $dir/doc.yaml]
# The loops run inside procs, as a script's own loops would.
proc validateAll {schema instances} {
    set t [clock microseconds]
    foreach inst $instances {catch {mcp::_raw::validate_json $schema $inst}}
    expr {[clock microseconds] - $t}
}
proc validateAndReadAll {schema instances} {
    set t [clock microseconds]
    foreach inst $instances {
        catch {mcp::_raw::validate_json $schema $inst}
        set value [mcp::_raw::json_to_dict $inst]
    }
    expr {[clock microseconds] - $t}
}
# The interpreter's own share: the same loop and catch around a command that
# does nothing with the same words (lrepeat with a count of 0) and fails where
# validate_json fails (a count of -1).
proc idleAll {schema instances counts} {
    set t [clock microseconds]
    foreach inst $instances n $counts {catch {lrepeat $n $schema $inst}}
    expr {[clock microseconds] - $t}
}
set counts [lmap inst $instances {expr {[catch {mcp::_raw::validate_json $schema $inst}] ? -1 : 0}}]
set vbest {}
set rbest {}
set ibest {}
for {set r 0} {$r < $runs} {incr r} {
    set took [validateAll $schema $instances]
    if {$vbest eq {} || $took < $vbest} {set vbest $took}
    set took [validateAndReadAll $schema $instances]
    if {$rbest eq {} || $took < $rbest} {set rbest $took}
    set took [idleAll $schema $instances $counts]
    if {$ibest eq {} || $took < $ibest} {set ibest $took}
}
set ybest {}
for {set r 0} {$r < $runs} {incr r} {
    set t [clock microseconds]
    mcp::_raw::yaml_to_json $yaml
    set took [expr {[clock microseconds] - $t}]
    if {$ybest eq {} || $took < $ybest} {set ybest $took}
}
puts "$vbest $ybest [llength $instances] [string length $yaml] $ibest $rbest"
TCL

cat > "$work/bench.js" <<'JS'
const fs = require('fs');
const [dir, runs, modules] = process.argv.slice(2);
const Ajv = require(`${modules}/ajv`).default;
const yaml = require(`${modules}/js-yaml`);
const validate = new Ajv({ strict: false }).compile(JSON.parse(fs.readFileSync(`${dir}/schema.json`, 'utf8')));
const instances = fs.readFileSync(`${dir}/instances.txt`, 'utf8').trimEnd().split('\n');
const doc = fs.readFileSync(`${dir}/doc.yaml`, 'utf8');
const best = (f) => { let b = Infinity; for (let r = 0; r < runs; r++) { const t = process.hrtime.bigint(); f(); b = Math.min(b, Number(process.hrtime.bigint() - t) / 1000); } return b; };
let valid = 0;
const v = best(() => { valid = 0; for (const text of instances) if (validate(JSON.parse(text))) valid++; });
const y = best(() => JSON.stringify(yaml.load(doc)));
console.log(`${Math.round(v)} ${Math.round(y)}`);
JS

read -r tv ty count size ti tr < <("$tmsh" "$work/bench.tcl" "$work" "$runs")
read -r nv ny < <("$node" "$work/bench.js" "$work" "$runs" "$modules")
awk -v tv="$tv" -v nv="$nv" -v ty="$ty" -v ny="$ny" -v n="$count" -v size="$size" -v ti="$ti" -v tr="$tr" 'BEGIN {
    printf "validate_json  %d instances: tmsh %.0f/s, ajv %.0f/s, ratio %.2f (target >= 1)\n", n, n / tv * 1e6, n / nv * 1e6, nv / tv
    printf "               then json_to_dict of each, as ajv keeps its value: tmsh %.0f/s, ratio %.2f\n", n / tr * 1e6, nv / tr
    printf "               of tmsh %.1f ms, the Tcl loop and catch alone take %.1f ms; ajv %.1f ms\n", tv / 1000, ti / 1000, nv / 1000
    printf "yaml_to_json   %.1f MB: tmsh %.1f ms, js-yaml %.1f ms, ratio %.2f (target >= 2)\n", size / 1e6, ty / 1000, ny / 1000, ny / ty
}'
