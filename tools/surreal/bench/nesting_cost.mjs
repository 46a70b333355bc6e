// What the front spends on a query's text before the engine sees it,
// against what the engine itself spends on the same text, in one run: the
// one reading of the text (readText in src/reading/nesting.mjs: the nesting bound,
// whether the call may write and whether it may end a credential), and for
// a record user's call the journal of calls in flight (src/bounds/calls_in_flight.mjs:
// the text's sha256 and a line written as the call goes in and one as it
// comes out), each as its median time per text over the engine's median for
// that text, run as root in a database of the module kernel (so a kernel
// statement meets its real functions and tables). Not a test: run it by
// hand on an idle machine.
//
//   node bench/nesting_cost.mjs [--runs R]

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { CallsInFlight } from "../src/bounds/calls_in_flight.mjs";
import { Engine } from "../src/engine/engine.mjs";
import { readText } from "../src/reading/nesting.mjs";
import { listText } from "./front_bench.mjs";

const args = process.argv.slice(2);
const at = args.indexOf("--runs");
const RUNS = at >= 0 ? Number(args[at + 1]) : 200;

const root = fileURLToPath(new URL("../../../", import.meta.url));
const schema = execFileSync("git", ["ls-files", "module-template/system/database/schema/*.surql"], { cwd: root, encoding: "utf8" })
  .trim().split("\n").sort();

const engine = await Engine.open("mem://");
const session = await engine.newSession();
await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);
await engine.call("signin", [{ user: "root", pass: "bench-pw" }], session);
await engine.call("use", ["bench", "bench"], session);
let kernel = "";
for (const file of schema) {
  const text = readFileSync(`${root}${file}`, "utf8").replaceAll("${MODULE_ROOT}", "/tmp/bench-module");
  kernel += `${text}\n`;
}

const rows = 2000;
const texts = [
  ["RETURN 1", "RETURN 1"],
  ["a member's note read (the tool road's)",
    "SELECT id, dir, name, file_type, body_len, updated_at FROM repo_node WHERE dir = $dir AND name = $name AND file_type = 'md' LIMIT 1"],
  ["the service's preamble and a write",
    "LET $__kavro_bindings = $b; LET $path = $__kavro_bindings.path; LET $now = time::now(); " +
    "UPDATE repo_node SET updated_at = $now WHERE dir = $path AND name = 'x' AND file_type = 'md' RETURN NONE;"],
  // Cancelled, so every run meets the same empty table.
  [`an insert of ${rows} rows (${rows * 48 / 1000} KB)`,
    `BEGIN; INSERT INTO bench_rows [${Array.from({ length: rows }, (_, k) => `{a: ${k}, b: 'text, with a comma', c: -${k}}`).join(", ")}] RETURN NONE; CANCEL;`],
  [`the module kernel's schema (${Math.round(kernel.length / 1000)} KB, defined once before)`, kernel],
  ["a read of 20 KiB written out in the text", listText(20 << 10).text],
  ["a read of 2 MiB written out in the text", listText(2 << 20).text],
];

function median(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// A few runs first, so the timed ones meet compiled code.
async function timeOf(runs, once) {
  for (let i = 0; i < 3; i++) await once();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const started = performance.now();
    await once();
    times.push(performance.now() - started);
  }
  return median(times);
}

// The kernel is defined once, so each timed run of it redefines. (Its
// bucket is refused here: the folder is not allowed, which costs nothing.)
const defined = await engine.call("query", [kernel], session);
if (defined.error) throw new Error(`kernel: ${defined.error.message}`);

const journalDir = mkdtempSync(path.join(tmpdir(), "nesting-cost-"));
const calls = CallsInFlight.open(journalDir, { log: null });
const account = "bench/bench/user/user:abcdefghij0123456789";

console.log(`median of ${RUNS} runs each (a twentieth for texts over 10 KB); the engine runs the text as root in one ` +
  "session; in brackets each one's time over the engine's");
const width = Math.max(...texts.map(([name]) => name.length));
for (const [name, text] of texts) {
  const runs = text.length > 10_000 ? Math.max(5, Math.floor(RUNS / 20)) : RUNS;
  const reading = await timeOf(runs, () => readText(text));
  const journal = await timeOf(runs, () => calls.end(calls.begin(account, "query", [text])));
  const engineTime = await timeOf(runs, async () => {
    const answer = await engine.call("query", [text], session);
    if (answer.error) throw new Error(`${name}: ${answer.error.message}`);
  });
  const ms = (t) => `${t.toFixed(4).padStart(9)} ms`;
  console.log(`${name.padEnd(width)}  engine ${ms(engineTime)}  reading ${ms(reading)} (${(reading / engineTime).toFixed(3)})  ` +
    `journal ${ms(journal)} (${(journal / engineTime).toFixed(3)})`);
}
calls.stopped("bench");
rmSync(journalDir, { recursive: true, force: true });
await engine.dropSession(session);
await engine.close();
