// The front's memory bound and the engine threads' stack: the defaults on
// machines of every size leave the front room and the machine far more,
// the stack is larger than the bound wherever the kernel lets a thread
// have it (so a recursion passes the bound before it ends the stack), a
// front whose bound is the whole machine still starts, and the watch ends
// a process past its bound even while the main thread never yields.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { codec } from "../../src/engine/engine.mjs";
import { engineStack, LEAST_STACK_BYTES, memoryBound } from "../../src/bounds/memory_bound.mjs";
import { runAlone } from "../../src/bounds/run_alone.mjs";
import { startFront } from "../helpers.mjs";

const MIB = 1 << 20;
const GIB = 1 << 30;

test("the bound and the stack fit the machine they start on", () => {
  const cases = [
    // machine memory, memory and swap, setting, strict overcommit: bound, stack, whether the stack is short of the bound
    { name: "a 24 GiB machine", machine: { memory: 24 * GIB, withSwap: 24 * GIB }, bound: 6 * GIB, stack: 12 * GIB, short: false },
    { name: "a 4 GiB machine", machine: { memory: 4 * GIB, withSwap: 4 * GIB }, bound: GIB, stack: 2 * GIB, short: false },
    { name: "a 2 GiB machine", machine: { memory: 2 * GIB, withSwap: 2 * GIB }, bound: GIB, stack: 1536 * MIB, short: false },
    { name: "a 1 GiB machine", machine: { memory: GIB, withSwap: GIB }, bound: 512 * MIB, stack: 768 * MIB, short: false },
    { name: "a control group of 2 GiB on a large machine", machine: { memory: 2 * GIB, withSwap: 64 * GIB }, bound: GIB, stack: 2 * GIB, short: false },
    { name: "the operator's bound", machine: { memory: 24 * GIB, withSwap: 24 * GIB }, setting: "512", bound: 512 * MIB, stack: GIB, short: false },
    { name: "a bound of the whole machine", machine: { memory: 8 * GIB, withSwap: 8 * GIB }, setting: "8192", bound: 8 * GIB, stack: 6 * GIB, short: true },
    { name: "strict overcommit", machine: { memory: 24 * GIB, withSwap: 24 * GIB }, strict: true, bound: 6 * GIB, stack: LEAST_STACK_BYTES, short: true },
  ];
  for (const c of cases) {
    const bound = memoryBound(c.setting, c.machine);
    const stack = engineStack(bound, c.machine, c.strict ?? false);
    assert.deepEqual({ bound, stack: stack.bytes, short: stack.short !== null }, { bound: c.bound, stack: c.stack, short: c.short }, c.name);
    // The machine keeps far more than the default bound.
    if (c.setting === undefined) assert.ok(bound <= c.machine.memory / 2, c.name);
  }
  for (const bad of ["0", "127", "1.5", "-1", "lots", "1e9"]) {
    assert.throws(() => memoryBound(bad, cases[0].machine), /^Error: KAVRO_FRONT_MEMORY_MIB must be a whole number of MiB, at least 128, not /, bad);
  }
});

test("a recursion the front's text reading does not refuse passes the memory bound before it ends the engine's stack", { timeout: 120_000 }, async () => {
  const bound = 384 * MIB;
  const recursion = "RETURN { LET $f = |$g: any, $n: int| IF $n <= 0 { 0 } ELSE { $g($g, $n - 1) + 1 }; $f($f, 200000) };";
  const machine = { memory: 24 * GIB, withSwap: 24 * GIB };
  const verdict = await runAlone(codec.encode({ m: "query", p: [recursion] }), { bound, stackBytes: engineStack(bound, machine, false).bytes });
  assert.equal(verdict.kind, "bound", JSON.stringify(verdict));
});

test("a front whose bound is the whole machine still starts, its engine's stack within what the kernel gives a thread", { timeout: 120_000 }, async () => {
  const total = Number(/^MemTotal:\s+(\d+) kB/m.exec(readFileSync("/proc/meminfo", "utf8"))[1]);
  const front = await startFront({ env: { KAVRO_FRONT_MEMORY_MIB: String(Math.floor(total / 1024)) } });
  try {
    assert.match(front.output(), /WARN the engine's threads' stack is \d+ MiB, no larger than the memory bound, because a thread's stack may take at most \d+ MiB of this machine/);
    const res = await fetch(`${front.url}/sql`, {
      method: "POST",
      headers: { Authorization: `Basic ${Buffer.from(`${front.user}:${front.pass}`).toString("base64")}`, Accept: "application/json" },
      body: "RETURN 1",
    });
    assert.equal((await res.json())[0].result, 1);
  } finally {
    await front.stop();
  }
});

test("the watch ends a process past its bound while its main thread never yields", { timeout: 120_000 }, () => {
  const watch = fileURLToPath(new URL("../../src/bounds/memory_bound.mjs", import.meta.url));
  // Grows to 1 GiB in one synchronous loop; the watch's bound is 256 MiB.
  const program = `
    import { startMemoryWatch } from ${JSON.stringify(watch)};
    startMemoryWatch({ bound: ${256 * MIB} });
    const start = Date.now();
    while (Date.now() - start < 500) {}
    const kept = [];
    for (let i = 0; i < 1024; i++) kept.push(Buffer.alloc(${MIB}, i));
    console.log("grew-unwatched-to", kept.length, "MiB");`;
  const child = spawnSync(process.execPath, ["--input-type=module", "-e", program], { encoding: "utf8", timeout: 60_000 });
  assert.equal(child.signal, "SIGABRT", child.stdout + child.stderr);
  assert.match(child.stdout, /ERROR the database front's memory \(\d+ MiB resident\) passed its bound of 256 MiB \(KAVRO_FRONT_MEMORY_MIB\); no record user's call was in flight/);
  assert.doesNotMatch(child.stdout, /grew-unwatched-to/);
});
