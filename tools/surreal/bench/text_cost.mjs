// What a request costs the front by the size of its text, for the fronts of
// several checkouts in one run: each front in a process and storage folder
// of its own, driven in turns (the order rotating each turn) with the same
// texts over keep-alive `POST /sql` with a bearer, as root and as a record
// user (whose calls the front writes down while they run). Per front, text
// and caller it prints the median over the turns of the rate and of the
// front process's CPU (all its threads: the engine's and node's) per
// request, and each turn's figure over the baseline front's in the same
// turn, as their median. Not a test: run it by hand, pinned to a few cores
// (`taskset`) on a machine as quiet as there is.
//
//   node bench/text_cost.mjs --baseline <checkout> [--also <checkout>]... [--seconds S] [--turns T]
//                            [--storage rocksdb|surrealkv]
//
// A checkout needs its tools/surreal node modules (`npm ci` there). The
// texts: `RETURN 1`, and a read of a list of small objects written out in
// the text (`RETURN array::len([...])`) of 20 KiB and of 2 MiB, which the
// front reads before the engine parses it and the engine answers with one
// number.

import http from "node:http";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { listText, measure, MEMBER_ACCESS, PASS, request, startFront } from "./front_bench.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const every = (name) => args.flatMap((a, i) => (a === `--${name}` ? [args[i + 1]] : []));
const SECONDS = Number(option("seconds", 3));
const TURNS = Number(option("turns", 5));
const STORAGE = option("storage", "rocksdb");
const baseline = option("baseline", null);
if (baseline === null) {
  console.error("usage: node bench/text_cost.mjs --baseline <checkout> [--also <checkout>]... [--seconds S] [--turns T]");
  process.exit(2);
}
if (!["surrealkv", "rocksdb"].includes(STORAGE)) throw new Error(`--storage is surrealkv or rocksdb, not ${STORAGE}`);

const here = path.resolve(fileURLToPath(new URL("../../..", import.meta.url)));
// A checkout is named by its commit, a copy outside git by its folder.
const revision = (checkout) => {
  try {
    return execFileSync("git", ["-C", checkout, "rev-parse", "--short=8", "HEAD"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return path.basename(checkout);
  }
};
const checkouts = [baseline, ...every("also"), here].map((c) => path.resolve(c));

const texts = [
  ["RETURN 1", { text: "RETURN 1", count: 1 }],
  ["20 KiB", listText(20 << 10)],
  ["2 MiB", listText(2 << 20)],
];

const json = { Accept: "application/json", "Content-Type": "application/json" };

async function ready(front) {
  const basic = `Basic ${Buffer.from(`root:${PASS}`).toString("base64")}`;
  const schema = `${MEMBER_ACCESS}
    CREATE member:one SET name = 'm', pass = 'p';`;
  const made = await request(undefined, front.port, "/sql", schema, { Authorization: basic, "Surreal-NS": "bench", "Surreal-DB": "bench", ...json });
  if (made.status !== 200 || JSON.parse(made.body).some((s) => s.status !== "OK")) throw new Error(`set-up failed: ${made.body}`);
  const signin = async (body) => {
    const res = await request(undefined, front.port, "/signin", JSON.stringify(body), json);
    if (res.status !== 200) throw new Error(`sign-in answered ${res.status}: ${res.body}`);
    return JSON.parse(res.body).token;
  };
  const headers = (token) => ({ Authorization: `Bearer ${token}`, "Surreal-NS": "bench", "Surreal-DB": "bench", Accept: "application/json", "Content-Type": "text/plain" });
  front.callers = [
    ["root", headers(await signin({ user: "root", pass: PASS }))],
    ["member", headers(await signin({ ns: "bench", db: "bench", ac: "member", name: "m", pass: "p" }))],
  ];
  return front;
}

async function drive(front, headers, { text, count }) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const result = await measure(SECONDS, 1, async () => {
    const res = await request(agent, front.port, "/sql", text, headers);
    if (res.status !== 200) throw new Error(`/sql answered ${res.status}: ${res.body.slice(0, 300)}`);
    const [statement] = JSON.parse(res.body);
    if (statement.status !== "OK" || statement.result !== count) throw new Error(`unexpected answer: ${res.body.slice(0, 300)}`);
  }, front.pid);
  agent.destroy();
  return result;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const folder = mkdtempSync(path.join(tmpdir(), "text-cost-bench-"));
const fronts = [];
try {
  for (const [n, checkout] of checkouts.entries()) {
    const front = await startFront(`${STORAGE}://${folder}/front${n}?sync=1s`, {}, checkout);
    front.label = `${revision(checkout)}${checkout === here ? " (this)" : n === 0 ? " (baseline)" : ""}`;
    fronts.push(await ready(front));
  }
  console.log(`${STORAGE} storage; ${TURNS} turns of ${SECONDS} s a text, caller and front, one connection; fronts: ` +
    fronts.map((f) => f.label).join(", "));
  // figures[front][case] = [{ rate, cpu }, ...] over the turns
  const figures = fronts.map(() => new Map());
  for (let turn = 0; turn < TURNS; turn++) {
    const order = fronts.map((_, i) => (i + turn) % fronts.length);
    for (const [name, text] of texts) {
      for (const caller of ["root", "member"]) {
        for (const i of order) {
          const headers = fronts[i].callers.find(([c]) => c === caller)[1];
          const key = `${name}, ${caller}`;
          const figure = await drive(fronts[i], headers, text);
          if (!figures[i].has(key)) figures[i].set(key, []);
          figures[i].get(key).push(figure);
        }
      }
    }
    console.log(`turn ${turn + 1} of ${TURNS} done`);
  }
  const width = Math.max(...fronts.map((f) => f.label.length));
  for (const key of figures[0].keys()) {
    console.log(`\n${key}: requests/s, front CPU ms a request; in brackets each turn's over the baseline's, median`);
    for (const [i, front] of fronts.entries()) {
      const mine = figures[i].get(key);
      const base = figures[0].get(key);
      const rate = median(mine.map((f) => f.rate));
      const cpu = median(mine.map((f) => f.cpu));
      const ratios = i === 0 ? "" : ` (rate ${median(mine.map((f, t) => f.rate / base[t].rate)).toFixed(3)}, ` +
        `CPU ${median(mine.map((f, t) => f.cpu / base[t].cpu)).toFixed(3)})`;
      console.log(`  ${front.label.padEnd(width)}  ${rate.toFixed(1).padStart(8)}/s  ${cpu.toFixed(3).padStart(8)} ms${ratios}`);
    }
  }
} finally {
  for (const front of fronts) await front.stop();
  rmSync(folder, { recursive: true, force: true });
}
