// mcp_query_bench run for several stacks in turn, round after round, so a
// change is measured beside its baseline in one run on the same machine and
// storage: each stack is a kavro_mcp with the database front and kernel of a
// checkout (KAVRO_BENCH_SERVICE and KAVRO_BENCH_STACK of the bench), the
// first the baseline; the order turns round each round. For each road it
// prints, per stack, the medians over the rounds of the rate on one and on
// eight sessions, the p50, the CPU a call cost the service and the front,
// the front's requests per call and the engine's time in them, each with
// the median of its per-round ratio to the baseline's, then the engine time
// of each request of a call. Not a test: run it by hand.
//
//   node services/mcp/bench/mcp_query_pairs.mjs [--rounds N] [--bench PROGRAM] [--out DIR] [--args "REQUESTS SECONDS"]
//        --stack NAME=KAVRO_MCP,CHECKOUT [--stack NAME=KAVRO_MCP,CHECKOUT]...
//
// The bench reads its other settings from the environment as ever
// (KAVRO_BENCH_ROADS, KAVRO_BENCH_STORAGE, KAVRO_BENCH_DB_SYNC); each run's
// whole output is kept in DIR (a temporary folder by default).

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const root = path.resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const ROUNDS = Number(option("rounds", 4));
const BENCH = option("bench", path.join(root, "build-rel/services/mcp/bench/mcp_query_bench"));
const BENCH_ARGS = option("args", "2000 30").split(/\s+/).filter(Boolean);
const OUT = option("out", null) ?? mkdtempSync(path.join(tmpdir(), "mcp-query-pairs-"));
mkdirSync(OUT, { recursive: true });
const stacks = args.flatMap((a, i) => (a === "--stack" ? [args[i + 1]] : [])).map((spec) => {
  const m = /^([^=]+)=([^,]+),(.+)$/.exec(spec);
  if (!m) throw new Error(`--stack NAME=KAVRO_MCP,CHECKOUT, not ${spec}`);
  return { name: m[1], service: path.resolve(m[2]), checkout: path.resolve(m[3]) };
});
if (stacks.length < 2) {
  console.error("name a baseline and at least one other stack: --stack NAME=KAVRO_MCP,CHECKOUT (twice or more)");
  process.exit(2);
}

const ROAD = /^(.+?)\s+sessions=(\d+) calls=\d+ errors=(\d+) seconds=[\d.]+ calls_per_s=([\d.]+) p50_ms=([\d.]+) p99_ms=[\d.]+(?: of_baseline=[\d.]+)?(?: service_cpu_ms=([\d.]+) front_cpu_ms=([\d.]+))?/;
const COUNT = /^(.+?)\s+front requests per call: ([\d.]+)/;
const REQUEST = /^\s+(\d+) ((?:GET|POST|PUT|DELETE) \S+ principal=\S+)\s+median ([\d.]+) ms(?: \(session ([\d.]+), engine ([\d.]+)\))?/;

// One run's figures: road -> { "1": {rate, p50, service, front}, "8": …, requests, perRequest: [{name, front, engine}] }
function parse(text) {
  const roads = new Map();
  const road = (label) => {
    if (!roads.has(label)) roads.set(label, { perRequest: [] });
    return roads.get(label);
  };
  let counting = null;
  for (const line of text.split("\n")) {
    let m = ROAD.exec(line);
    if (m) {
      if (Number(m[3]) > 0) throw new Error(`a run had failed calls: ${line}`);
      road(m[1])[m[2]] = { rate: Number(m[4]), p50: Number(m[5]), service: Number(m[6] ?? NaN), front: Number(m[7] ?? NaN) };
      continue;
    }
    m = COUNT.exec(line);
    if (m) {
      counting = road(m[1]);
      counting.requests = Number(m[2]);
      continue;
    }
    m = REQUEST.exec(line);
    if (m && counting !== null) counting.perRequest.push({ name: m[2], front: Number(m[3]), engine: Number(m[5] ?? NaN) });
  }
  return roads;
}

const median = (values) => {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return v.length === 0 ? NaN : v[Math.floor(v.length / 2)];
};

const runs = stacks.map(() => []);
console.log(`${ROUNDS} rounds of ${stacks.map((s) => s.name).join(", ")} (baseline ${stacks[0].name}); ` +
  `${cpus().length} cores seen; outputs in ${OUT}`);
for (let round = 0; round < ROUNDS; round++) {
  const order = stacks.map((_, i) => (i + round) % stacks.length);
  for (const i of order) {
    const s = stacks[i];
    const load = loadavg()[0].toFixed(1);
    const out = execFileSync(BENCH, BENCH_ARGS, {
      env: { ...process.env, KAVRO_BENCH_SERVICE: s.service, KAVRO_BENCH_STACK: s.checkout },
      encoding: "utf8",
      maxBuffer: 64 << 20,
      stdio: ["ignore", "pipe", "inherit"],
    });
    writeFileSync(path.join(OUT, `round${round + 1}-${s.name}.txt`), out);
    runs[i].push(parse(out));
    console.log(`round ${round + 1}: ${s.name} done (load ${load} before it)`);
  }
}

const fmt = (x, digits = 2) => (Number.isFinite(x) ? x.toFixed(digits) : "-");
const ratioOf = (i, get) => median(runs[i].map((r, n) => get(r) / get(runs[0][n])));
for (const label of runs[0][0].keys()) {
  console.log(`\n${label}`);
  const get = (key, field) => (r) => r.get(label)?.[key]?.[field];
  const columns = [
    ["rate, 1 session (calls/s)", get("1", "rate"), 1],
    ["rate, 8 sessions", get("8", "rate"), 1],
    ["p50, 1 session (ms)", get("1", "p50"), 2],
    ["p50, 8 sessions", get("8", "p50"), 2],
    ["service CPU a call, 1 session (ms)", get("1", "service"), 3],
    ["front CPU a call, 1 session (ms)", get("1", "front"), 3],
    ["front CPU a call, 8 sessions", get("8", "front"), 3],
    ["front requests a call", (r) => r.get(label)?.requests, 2],
    ["engine ms a request", (r) => {
      const each = r.get(label)?.perRequest ?? [];
      return each.reduce((sum, q) => sum + q.engine, 0) / each.length;
    }, 3],
  ];
  for (const [name, getter, digits] of columns) {
    const cells = stacks.map((s, i) => {
      const value = fmt(median(runs[i].map(getter)), digits);
      return i === 0 ? `${s.name} ${value}` : `${s.name} ${value} (${fmt(ratioOf(i, getter), 3)})`;
    });
    console.log(`  ${name.padEnd(36)} ${cells.join("   ")}`);
  }
  const shape = runs[0][0].get(label)?.perRequest ?? [];
  for (const [n, request] of shape.entries()) {
    const engine = (r) => r.get(label)?.perRequest?.[n]?.engine;
    const cells = stacks.map((s, i) => {
      const value = fmt(median(runs[i].map(engine)), 2);
      return i === 0 ? `${s.name} ${value}` : `${s.name} ${value} (${fmt(ratioOf(i, engine), 3)})`;
    });
    console.log(`  ${`${n + 1} ${request.name} engine ms`.padEnd(36)} ${cells.join("   ")}`);
  }
}
