// What naming a row by its id costs the engine, in one run: an audit row's
// completion (an UPDATE of one open mcp_audit row, as the service sends it)
// with the row named by the kernel's reader of a whole id
// (`fn::record_from_text($id)`), by the table and the key apart
// (`type::record('mcp_audit', $key)`), and by the engine's own reader of a
// whole id (`type::record($id)`, which the front now refuses from clients,
// run here in the engine directly as the baseline), as root in a database of
// the module kernel; then the same three forms alone in a RETURN. Prints the
// median engine time of each and its ratio to the baseline's. Not a test:
// run it by hand.
//
//   node bench/record_naming.mjs [--runs R]

import { fileURLToPath } from "node:url";

import { Engine } from "../src/engine/engine.mjs";
import { kernelFiles, micros } from "./kernel_world.mjs";

const args = process.argv.slice(2);
const at = args.indexOf("--runs");
const RUNS = at >= 0 ? Number(args[at + 1]) : 300;
const ROUNDS = 3;

const root = fileURLToPath(new URL("../../../", import.meta.url));
const engine = await Engine.open("mem://");
const session = await engine.newSession();
await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);
await engine.call("signin", [{ user: "root", pass: "bench-pw" }], session);
await engine.call("use", ["bench", "bench"], session);
const defined = await engine.call("query", [kernelFiles(root, "/tmp/bench-module").join("\n")], session);
if (defined.error) throw new Error(`kernel: ${defined.error.message}`);

const completion = (named) =>
  `UPDATE ${named} SET outcome = $outcome, outputs = $outputs WHERE outcome = 'open' RETURN VALUE <string>id;`;
const forms = [
  ["the engine's reader of a whole id (baseline)", "type::record($id)"],
  ["the kernel's reader of a whole id", "fn::record_from_text($id)"],
  ["the table and the key apart", "type::record('mcp_audit', $key)"],
];

async function engineTime(text, vars) {
  const answer = await engine.call("query", [text, vars], session);
  const [statement] = answer.result ?? [];
  if (answer.error || statement?.status !== "OK") throw new Error(`${text}: ${JSON.stringify(answer.error ?? statement)}`);
  return { us: micros(statement.time), result: statement.result };
}

// Rounds of every form in turn, so the machine's load falls on all alike;
// the median of all runs of each form.
async function measure(textOf, check) {
  const times = forms.map(() => []);
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, [, named]] of forms.entries()) {
      for (let n = 0; n < RUNS; n++) {
        const opened = await engineTime(
          "RETURN <string>(CREATE ONLY mcp_audit SET tool = 'count_file', user = user:bench, outcome = 'open', " +
            "inputs = {}, outputs = {}).id;", {});
        const id = opened.result;
        const key = id.slice("mcp_audit:".length).replace(/^[`⟨]|[`⟩]$/g, "");
        const { us, result } = await engineTime(textOf(named), { id, key, outcome: "ok", outputs: { chars: 30 } });
        check(result, id);
        times[i].push(us);
      }
    }
  }
  return times.map((t) => t.sort((a, b) => a - b)[Math.floor(t.length / 2)]);
}

const report = (title, medians) => {
  console.log(title);
  const width = Math.max(...forms.map(([name]) => name.length));
  for (const [i, [name]] of forms.entries()) {
    console.log(`  ${name.padEnd(width)}  ${(medians[i] / 1000).toFixed(3)} ms  (${(medians[i] / medians[0]).toFixed(2)})`);
  }
};

report(`an audit row's completion, median of ${ROUNDS * RUNS} runs, engine time as root`,
  await measure(completion, (result, id) => {
    if (!Array.isArray(result) || result.length !== 1) throw new Error(`the completion of ${id} answered ${JSON.stringify(result)}`);
  }));
report(`the record alone (RETURN), median of ${ROUNDS * RUNS} runs`,
  await measure((named) => `RETURN ${named};`, () => {}));
await engine.dropSession(session);
process.exit(0);
