// What the engine keeps in memory as its storage grows: notes of 2 KiB
// written in batches onto surrealkv storage in a temporary folder, each
// step followed by three scans of every note (a count that reads each
// body) and an idle wait; after each step it prints the RSS right after
// the writes and after the scans and the wait. Each engine runs in a
// process of its own on jemalloc, as the launcher runs the front. Not a
// test: run it by hand.
//
//   node bench/storage_memory.mjs [--notes N] [--step S] [--idle SECONDS] [--baseline <checkout>]
//
// With --baseline, the engine of that checkout (its tools/surreal/src,
// with its node modules installed) runs beside this one, at the same time.

import { fork } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const NOTES = Number(option("notes", 180_000));
const STEP = Number(option("step", 20_000));
const IDLE_S = Number(option("idle", 12));
const here = path.dirname(fileURLToPath(import.meta.url));

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync("/proc/self/status", "utf8"))[1]) / 1024;

async function child(engineFile) {
  const { Engine } = await import(pathToFileURL(engineFile).href);
  const folder = mkdtempSync(path.join(tmpdir(), "storage-memory-"));
  const engine = await Engine.open(`surrealkv://${folder}/db`);
  await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);
  const s = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: "bench-pw" }], s);
  await engine.call("use", ["bench", "bench"], s);
  await engine.call("query", ["DEFINE TABLE note SCHEMALESS; DEFINE INDEX note_path ON note FIELDS path UNIQUE"], s);
  const body = "y".repeat(2000);
  for (let n = 0; n < NOTES;) {
    for (const end = n + STEP; n < end;) {
      const rows = Array.from({ length: 1000 }, () => ({ path: `p/${n}.md`, body: `${body}${n++}` }));
      const answer = await engine.call("query", ["INSERT INTO note $rows RETURN NONE", { rows }], s);
      if (answer.error || answer.result[0].status !== "OK") throw new Error(`insert failed: ${JSON.stringify(answer)}`);
    }
    const written = rssMiB();
    for (let r = 0; r < 3; r++) await engine.call("query", ["SELECT count() FROM note WHERE string::len(body) > 10 GROUP ALL"], s);
    await new Promise((resolve) => setTimeout(resolve, IDLE_S * 1000));
    process.send({ notes: n, written, settled: rssMiB() });
  }
  rmSync(folder, { recursive: true, force: true });
  process.exit(0);
}

function run(name, engineFile) {
  const env = { ...process.env, LD_PRELOAD: "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2", MALLOC_CONF: process.env.MALLOC_CONF ?? "background_thread:true" };
  const proc = fork(fileURLToPath(import.meta.url), ["--child", engineFile, ...args], { env });
  const steps = [];
  proc.on("message", (m) => steps.push(m));
  return new Promise((resolve, reject) => proc.on("exit", (code) => (code === 0 ? resolve({ name, steps }) : reject(new Error(`${name} exited with ${code}`)))));
}

if (option("child", null) !== null) {
  await child(option("child"));
} else {
  const runs = [run("this", path.join(here, "../src/engine.mjs"))];
  const baseline = option("baseline", null);
  if (baseline !== null) runs.unshift(run("baseline", path.resolve(baseline, "tools/surreal/src/engine.mjs")));
  const done = await Promise.all(runs);
  console.log(`notes    ${done.map((d) => `${d.name}: written / settled MiB`.padStart(34)).join("")}`);
  for (let i = 0; i < done[0].steps.length; i++) {
    const cells = done.map((d) => `${d.steps[i].written.toFixed(0)} / ${d.steps[i].settled.toFixed(0)}`.padStart(34));
    console.log(`${String(done[0].steps[i].notes).padEnd(8)} ${cells.join("")}`);
  }
}
