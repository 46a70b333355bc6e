// What the engine's time bound of a statement (KAVRO_FRONT_STATEMENT_SECONDS,
// the engine's `query_timeout`) costs the statements that never meet it:
// the engine looks at the clock between the steps of a loop and between
// statements. An engine in a process of its own with the bound and one
// without, in turns, each running the same texts as root; per text the
// median CPU a run over the turns, and the median of each turn's ratio of
// bounded to unbounded. Not a test: run it by hand, pinned to a few cores.
//
//   node bench/statement_bound.mjs [--turns T] [--seconds S]

import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
};

const TEXTS = [
  ["RETURN 1", "RETURN 1"],
  ["a loop of 2,000 cheap steps", "FOR $i IN 0..2000 { LET $x = $i; }"],
  ["200 rows written one by one, then counted", "FOR $i IN 0..200 { CREATE t SET a = $i RETURN NONE }; SELECT count() FROM t GROUP ALL"],
  ["20 statements of a text", Array.from({ length: 20 }, (_, i) => `LET $v${i} = ${i};`).join(" ")],
];

if (option("child", null) !== null) {
  const { Engine } = await import("../src/engine/engine.mjs");
  const seconds = option("child", "none") === "none" ? null : Number(option("child"));
  const engine = await Engine.open("mem://", { statementSeconds: seconds });
  const session = await engine.newSession();
  await engine.call("use", ["bench", "bench"], session);
  const ms = Number(option("seconds", "2")) * 1000;
  const out = {};
  for (const [name, text] of TEXTS) {
    for (let i = 0; i < 20; i++) await engine.call("query", [text], session);
    let runs = 0;
    const cpu = process.cpuUsage();
    const started = performance.now();
    while (performance.now() - started < ms) {
      const answer = await engine.call("query", [text], session);
      if (answer.error) throw new Error(`${name}: ${answer.error.message}`);
      runs++;
    }
    const used = process.cpuUsage(cpu);
    out[name] = (used.user + used.system) / runs;
  }
  process.send(out);
  process.exit(0);
}

const turns = Number(option("turns", "5"));
const runs = { none: [], bounded: [] };
for (let turn = 0; turn < turns; turn++) {
  const order = turn % 2 === 0 ? ["none", "bounded"] : ["bounded", "none"];
  for (const which of order) {
    const child = fork(fileURLToPath(import.meta.url), ["--child", which === "none" ? "none" : "120", "--seconds", option("seconds", "2")]);
    runs[which].push(await new Promise((resolve, reject) => {
      child.once("message", resolve);
      child.once("exit", (code) => reject(new Error(`${which} ended with ${code}`)));
    }));
  }
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
console.log(`CPU a run as root, medians of ${turns} turns: without a time bound → with 120 s (each turn's ratio, median)`);
for (const [name] of TEXTS) {
  const none = median(runs.none.map((r) => r[name]));
  const bounded = median(runs.bounded.map((r) => r[name]));
  const ratio = median(runs.none.map((r, i) => runs.bounded[i][name] / r[name]));
  console.log(`  ${name.padEnd(45)} ${(none / 1000).toFixed(3)} → ${(bounded / 1000).toFixed(3)} ms (${ratio.toFixed(3)})`);
}
