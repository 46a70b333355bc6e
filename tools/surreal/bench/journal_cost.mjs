// What the journal of a record user's calls in flight costs the front's
// main thread: the CPU of one call written down as it goes in and as it
// comes out (its begin and end) by the size of its text, and the longest
// any one of them held the thread (a rotation of the journal among them),
// for this checkout's journal and, in the same run, a baseline checkout's.
// Each checkout runs in a process of its own, in turns, on a state folder
// on the machine's disk (where the front keeps it). Not a test: run it by
// hand.
//
//   node bench/journal_cost.mjs [--baseline <checkout>] [--calls N] [--turns T]

import { execFileSync, fork } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { frontModule } from "./front_bench.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
};
const here = path.dirname(fileURLToPath(import.meta.url));

// The texts of the calls: a member's `RETURN 1` and a text of 20 KiB (a
// list written out, as the text-cost bench sends).
const SIZES = [["RETURN 1", 0], ["20 KiB", 20 << 10]];

function textOf(bytes) {
  if (bytes === 0) return "RETURN 1;";
  const items = [];
  let size = "RETURN array::len([]);".length;
  for (let k = 0; size < bytes; k++) {
    items.push(`{a: ${k}, b: 'text, with a comma', c: -${k}}`);
    size += items.at(-1).length + 2;
  }
  return `RETURN array::len([${items.join(", ")}]);`;
}

if (option("child", null) !== null) {
  // One checkout's journal: `--child <calls_in_flight.mjs>`.
  const { CallsInFlight } = await import(pathToFileURL(option("child")).href);
  const calls = Number(option("calls", "20000"));
  const dir = mkdtempSync(path.join(option("dir"), "journal-"));
  const journal = CallsInFlight.open(dir, { log: null });
  const account = "bench/bench/user/user:abcdefghij0123456789";
  const out = {};
  for (const [name, bytes] of SIZES) {
    const text = textOf(bytes);
    for (let i = 0; i < 200; i++) journal.end(journal.begin(account, "query", [text, {}]));
    let longest = 0;
    const cpu = process.cpuUsage();
    const started = performance.now();
    for (let i = 0; i < calls; i++) {
      const at = performance.now();
      journal.end(journal.begin(account, "query", [text, {}]));
      longest = Math.max(longest, performance.now() - at);
    }
    const wall = performance.now() - started;
    const used = process.cpuUsage(cpu);
    out[name] = { cpuUs: (used.user + used.system) / calls, wallUs: (wall * 1000) / calls, longestMs: longest };
  }
  journal.stopped("bench");
  rmSync(dir, { recursive: true, force: true });
  process.send(out);
  process.exit(0);
}

const baseline = option("baseline", null);
const turns = Number(option("turns", "5"));
const checkouts = [["this", path.join(here, "../src")]];
if (baseline !== null) checkouts.unshift(["baseline", path.resolve(baseline, "tools/surreal/src")]);
const dir = mkdtempSync(path.join(path.resolve(here, "../../.."), ".journal-bench-"));
const runs = new Map(checkouts.map(([name]) => [name, []]));
try {
  for (let turn = 0; turn < turns; turn++) {
    for (const [name, src] of checkouts) {
      const module = frontModule(src, "bounds", "calls_in_flight.mjs");
      if (!existsSync(module)) throw new Error(`no journal in ${src}`);
      const child = fork(fileURLToPath(import.meta.url), ["--child", module, "--dir", dir, "--calls", option("calls", "20000")]);
      runs.get(name).push(await new Promise((resolve, reject) => {
        child.once("message", resolve);
        child.once("exit", (code) => reject(new Error(`${name} ended with ${code}`)));
      }));
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
let commit = "";
try {
  commit = execFileSync("git", ["rev-parse", "--short", "HEAD"], { cwd: here, encoding: "utf8" }).trim();
} catch {
  // Not a checkout.
}
console.log(`the journal of one call (begin and end), medians of ${turns} turns of ${option("calls", "20000")} calls` +
  `${commit === "" ? "" : ` (this checkout at ${commit})`}`);
for (const [size] of SIZES) {
  const cells = [...runs].map(([name, list]) => {
    const of = (key) => median(list.map((r) => r[size][key]));
    return `${name}: CPU ${of("cpuUs").toFixed(1)} µs, wall ${of("wallUs").toFixed(1)} µs, longest ${of("longestMs").toFixed(2)} ms`;
  });
  console.log(`${size.padEnd(9)} ${cells.join("  |  ")}`);
}
