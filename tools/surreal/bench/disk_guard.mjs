// What the disk guard costs a request, in one run: two fronts on storage in
// folders of their own on the same disk (the temporary folder's), one with
// the guard off (KAVRO_FRONT_DISK_MARGIN_MIB=0, the baseline) and one with
// the default margin, which reads the free space and the log's room before
// every request. Each is driven in turns (baseline, guarded, baseline, …)
// with reads and with writes over keep-alive `POST /sql` with a bearer
// token, on one connection and on several; it prints each median rate, the
// guarded front's rate and CPU per request over the baseline's. Not a
// test: run it by hand on an idle machine.
//
//   node bench/disk_guard.mjs [--seconds S] [--connections N] [--turns T]

import http from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { measure, PASS, request, startFront } from "./front_bench.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const SECONDS = option("seconds", 2);
const CONNECTIONS = option("connections", 8);
const TURNS = option("turns", 3);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function ready(front) {
  const signin = await request(undefined, front.port, "/signin", JSON.stringify({ user: "root", pass: PASS }), {
    "Content-Type": "application/json",
    Accept: "application/json",
  });
  front.token = JSON.parse(signin.body).token;
  const headers = { Authorization: `Bearer ${front.token}`, "Surreal-NS": "bench", "Surreal-DB": "bench", Accept: "application/json", "Content-Type": "text/plain" };
  const made = await request(undefined, front.port, "/sql", "DEFINE TABLE row SCHEMALESS; CREATE row:one SET n = 1", headers);
  if (made.status !== 200) throw new Error(`set-up answered ${made.status}: ${made.body}`);
  front.headers = headers;
  return front;
}

async function drive(front, text, lanes) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: lanes });
  const result = await measure(SECONDS, lanes, async () => {
    const res = await request(agent, front.port, "/sql", text, front.headers);
    if (res.status !== 200) throw new Error(`/sql answered ${res.status}: ${res.body}`);
  }, front.pid);
  agent.destroy();
  return result;
}

const folder = mkdtempSync(path.join(tmpdir(), "disk-guard-bench-"));
const baseline = await ready(await startFront(`rocksdb://${folder}/off?sync=1s`, { KAVRO_FRONT_DISK_MARGIN_MIB: "0" }));
const guarded = await ready(await startFront(`rocksdb://${folder}/on?sync=1s`, {}));
const work = [
  ["read, 1 connection", "SELECT * FROM row:one", 1],
  [`read, ${CONNECTIONS} connections`, "SELECT * FROM row:one", CONNECTIONS],
  ["write, 1 connection", "CREATE row SET n = 2 RETURN NONE", 1],
  [`write, ${CONNECTIONS} connections`, "CREATE row SET n = 2 RETURN NONE", CONNECTIONS],
];
const rows = [];
try {
  for (const [name, text, lanes] of work) {
    const off = [];
    const on = [];
    for (let turn = 0; turn < TURNS; turn++) {
      off.push(await drive(baseline, text, lanes));
      on.push(await drive(guarded, text, lanes));
    }
    rows.push({
      name,
      off: median(off.map((r) => r.rate)),
      on: median(on.map((r) => r.rate)),
      cpuOff: median(off.map((r) => r.cpu)),
      cpuOn: median(on.map((r) => r.cpu)),
    });
  }
} finally {
  await baseline.stop();
  await guarded.stop();
  rmSync(folder, { recursive: true, force: true });
}

const width = Math.max(...rows.map((r) => r.name.length));
console.log(`keep-alive POST /sql with a bearer, rocksdb storage flushed once a second (the stack's); medians of ${TURNS} turns of ${SECONDS} s`);
console.log(`${"".padEnd(width)}  guard off    guard on   rate on/off   CPU a request off → on`);
for (const r of rows) {
  console.log(`${r.name.padEnd(width)}  ${r.off.toFixed(0).padStart(7)}/s  ${r.on.toFixed(0).padStart(7)}/s  ` +
    `${(r.on / r.off).toFixed(3).padStart(11)}   ${r.cpuOff.toFixed(3)} → ${r.cpuOn.toFixed(3)} ms (${(r.cpuOn / r.cpuOff).toFixed(3)})`);
}
