// What the engine keeps in memory as its storage grows, and what reading it
// costs: notes of 2 KiB written in batches onto storage in a temporary
// folder, each step followed by three scans of every note (a count that
// reads each body) and an idle wait; after each step it prints the RSS
// right after the writes and after the scans and the wait. Then the storage
// is opened again in a process of its own, where it times a scan of every
// note (the median of three) and point reads through the unique index on
// the path (the median of 200), and counts the notes it finds. Each engine runs in a process of its own
// on jemalloc, as the launcher runs the front. Not a test: run it by hand.
//
//   node bench/storage_memory.mjs [--notes N] [--step S] [--idle SECONDS] [--baseline <checkout> | --storages]
//
// The storage is rocksdb, flushed once a second (the stack's). With
// --baseline, the engine of that checkout (its tools/surreal/src, with its
// node modules installed) runs beside this one, at the same time; with
// --storages, this engine on surrealkv storage does (as the stack kept its
// data before).

import { fork } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { frontModule } from "./front_bench.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const NOTES = Number(option("notes", 180_000));
const STEP = Number(option("step", 20_000));
const IDLE_S = Number(option("idle", 12));
const POINT_READS = 200;
const here = path.dirname(fileURLToPath(import.meta.url));

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync("/proc/self/status", "utf8"))[1]) / 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function openAt(engineFile, url) {
  const { Engine } = await import(pathToFileURL(engineFile).href);
  const engine = await Engine.open(url);
  const s = await engine.newSession();
  await engine.call("use", ["bench", "bench"], s);
  const query = async (text, vars) => {
    const answer = await engine.call("query", vars === undefined ? [text] : [text, vars], s);
    if (answer.error || answer.result.some((r) => r.status !== "OK")) throw new Error(`${text.slice(0, 60)}: ${JSON.stringify(answer)}`);
    return answer.result;
  };
  return { engine, query };
}

async function write(engineFile, url) {
  const { query } = await openAt(engineFile, url);
  await query("DEFINE TABLE note SCHEMALESS; DEFINE INDEX note_path ON note FIELDS path UNIQUE");
  const body = "y".repeat(2000);
  for (let n = 0; n < NOTES;) {
    for (const end = n + STEP; n < end;) {
      const rows = Array.from({ length: 1000 }, () => ({ path: `p/${n}.md`, body: `${body}${n++}` }));
      await query("INSERT INTO note $rows RETURN NONE", { rows });
    }
    const written = rssMiB();
    for (let r = 0; r < 3; r++) await query("SELECT count() FROM note WHERE string::len(body) > 10 GROUP ALL");
    await new Promise((resolve) => setTimeout(resolve, IDLE_S * 1000));
    process.send({ notes: n, written, settled: rssMiB() });
  }
}

async function read(engineFile, url) {
  const { query } = await openAt(engineFile, url);
  const scans = [];
  let found = 0;
  for (let r = 0; r < 3; r++) {
    const started = performance.now();
    const [counted] = await query("SELECT count() FROM note WHERE string::len(body) > 10 GROUP ALL");
    scans.push(performance.now() - started);
    found = counted.result[0]?.count ?? 0;
  }
  const points = [];
  let missed = 0;
  for (let i = 0; i < POINT_READS; i++) {
    const p = `p/${Math.floor(Math.random() * NOTES)}.md`;
    const started = performance.now();
    const [row] = await query("SELECT VALUE id FROM note WHERE path = $p", { p });
    points.push(performance.now() - started);
    if (row.result.length !== 1) missed++;
  }
  process.send({ scanMs: median(scans), pointMs: median(points), rss: rssMiB(), found, missed });
}

function child(role, name, engineFile, url) {
  const env = { ...process.env, LD_PRELOAD: "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2", MALLOC_CONF: process.env.MALLOC_CONF ?? "background_thread:true" };
  const proc = fork(fileURLToPath(import.meta.url), ["--child", role, engineFile, url, ...args], { env });
  const said = [];
  proc.on("message", (m) => said.push(m));
  // The engine on rocksdb now and then aborts as its process exits, after
  // its work is done: what the child said counts.
  return new Promise((resolve, reject) => proc.on("exit", (code) => (said.length > 0 ? resolve(said) : reject(new Error(`${name} ${role} exited with ${code}`)))));
}

async function run(name, engineFile, kind) {
  const folder = mkdtempSync(path.join(tmpdir(), "storage-memory-"));
  const url = `${kind}://${folder}/db?sync=1s`;
  try {
    const steps = await child("write", name, engineFile, url);
    const [reopened] = await child("read", name, engineFile, url);
    return { name, steps, reopened };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

if (option("child", null) !== null) {
  const [, role, engineFile, url] = args;
  await (role === "write" ? write : read)(engineFile, url);
  process.exit(0);
} else {
  const thisEngine = path.join(here, "../src/engine/engine.mjs");
  const runs = [run("this", thisEngine, "rocksdb")];
  const baseline = option("baseline", null);
  if (baseline !== null) runs.unshift(run("baseline", frontModule(path.resolve(baseline, "tools/surreal/src"), "engine", "engine.mjs"), "rocksdb"));
  if (args.includes("--storages")) runs.unshift(run("surrealkv", thisEngine, "surrealkv"));
  const done = await Promise.all(runs);
  console.log(`notes    ${done.map((d) => `${d.name}: written / settled MiB`.padStart(34)).join("")}`);
  for (let i = 0; i < done[0].steps.length; i++) {
    const cells = done.map((d) => `${d.steps[i].written.toFixed(0)} / ${d.steps[i].settled.toFixed(0)}`.padStart(34));
    console.log(`${String(done[0].steps[i].notes).padEnd(8)} ${cells.join("")}`);
  }
  for (const d of done) {
    console.log(`${d.name}, opened again: a scan of every note ${d.reopened.scanMs.toFixed(0)} ms (${d.reopened.found} of ${NOTES} found), ` +
      `a point read by the path index ${d.reopened.pointMs.toFixed(2)} ms (${d.reopened.missed} of ${POINT_READS} found none), ` +
      `RSS ${d.reopened.rss.toFixed(0)} MiB`);
  }
}
