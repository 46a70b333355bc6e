// The front's memory bound. The engine honours no bound of its own on what
// a statement allocates (its builtins bound their output, the `+` operator
// and a closure that calls itself do not), and an allocation it cannot get
// aborts the process; without a bound the kernel's out-of-memory killer
// ends it, or another program of the machine. So a watch off the main
// thread reads the front's resident memory and, once it passes the bound,
// writes down which calls were in flight and ends the front with SIGABRT: a
// fault, which holds away the person whose call grew it (calls_in_flight.mjs).
//
// The engine threads' stack is made larger than the bound, so a recursion
// passes the memory bound (its stack pages count as resident) before it
// can overflow the stack, which would end the front with nothing written
// down. A thread's stack is address space only: its pages are used as deep
// as it recurses.

import { readFileSync } from "node:fs";
import { Worker } from "node:worker_threads";

const MIB = 1 << 20;

// A working stack's front holds a few hundred MiB, its tests' fronts less;
// a quarter of the machine leaves the rest of it to everything else.
const DEFAULT_SHARE = 4;
// On a small machine the bound is at least this, or half the machine, so
// its front still has room for its caches and a burst of clients.
const DEFAULT_FLOOR = 1024 * MIB;
// An operator's bound below this would end a front at rest.
const LEAST_BOUND_MIB = 128;

// The engine's stack outside any bound: about 20,000 levels of the deepest
// trees the engine builds of an expression (nesting.mjs bounds texts far
// below that).
export const LEAST_STACK_BYTES = 64 * MIB;
// A recursion's resident memory grows faster than its stack (about 24 KB
// against 10 KB a level), so twice the bound leaves the watch a bound's
// worth of stack to see it by.
const STACK_PER_BOUND = 2;
// The kernel refuses a thread's stack larger than the machine's memory and
// swap (its heuristic overcommit, the default), and every engine thread
// takes one: a stack above this share of them would keep the front from
// starting.
const STACK_SHARE_OF_MACHINE = 0.75;

// How often the watch reads the front's memory: a `+` doubling a string
// copies some 5 GB/s, so the front grows by at most a few hundred MiB
// between two readings.
const WATCH_MS = 20;

// The machine's memory (the smaller of its memory and its control group's
// bound) and its memory with swap, in bytes.
export function machineMemory() {
  const info = readFileSync("/proc/meminfo", "utf8");
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(info)?.[1] ?? 0) * 1024;
  const total = kib("MemTotal");
  let group = Infinity;
  for (const file of ["/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"]) {
    try {
      const text = readFileSync(file, "utf8").trim();
      if (/^\d+$/.test(text)) group = Math.min(group, Number(text));
    } catch {
      // No such control group file.
    }
  }
  return { memory: Math.min(total, group), withSwap: total + kib("SwapTotal") };
}

// Whether the kernel commits every page a mapping may use at once (its
// strict overcommit), in which case each thread's stack costs its whole size.
function strictOvercommit() {
  try {
    return readFileSync("/proc/sys/vm/overcommit_memory", "utf8").trim() === "2";
  } catch {
    return false;
  }
}

// The memory bound in bytes: KAVRO_FRONT_MEMORY_MIB, or a quarter of the
// machine's memory, and on a small machine 1 GiB or half of it.
export function memoryBound(text, machine = machineMemory()) {
  if (text === undefined || text === "") {
    const share = (parts) => Math.floor(machine.memory / parts / MIB) * MIB;
    return Math.max(share(DEFAULT_SHARE), Math.min(DEFAULT_FLOOR, share(2)));
  }
  if (!/^[0-9]{1,9}$/.test(text) || Number(text) < LEAST_BOUND_MIB) {
    throw new Error(`KAVRO_FRONT_MEMORY_MIB must be a whole number of MiB, at least ${LEAST_BOUND_MIB}, not "${text}"`);
  }
  return Number(text) * MIB;
}

// The engine threads' stack for a memory bound, and why it is not larger
// than the bound when it is not (null otherwise).
export function engineStack(bound, machine = machineMemory(), strict = strictOvercommit()) {
  if (strict) {
    return { bytes: LEAST_STACK_BYTES, short: "the kernel commits each thread's whole stack (vm.overcommit_memory = 2)" };
  }
  const cap = Math.floor((machine.withSwap * STACK_SHARE_OF_MACHINE) / MIB) * MIB;
  const bytes = Math.max(LEAST_STACK_BYTES, Math.min(bound * STACK_PER_BOUND, cap));
  return { bytes, short: bytes > bound ? null : `a thread's stack may take at most ${mib(cap)} of this machine` };
}

export const mib = (bytes) => `${(bytes / MIB).toFixed(0)} MiB`;

// Starts the watch: `bound` in bytes; `dir` the state folder the calls in
// flight are journalled in (null: the watch names none). The watch writes
// its one line itself, as the main thread may be the one that is busy;
// `log` hears of a watch that could not run. Returns the worker (unref'd).
export function startMemoryWatch({ bound, dir = null, intervalMs = WATCH_MS, log = null }) {
  const worker = new Worker(new URL("./memory_watch_worker.mjs", import.meta.url), {
    workerData: { bound, dir, intervalMs },
    // The process's own flags (an `--eval`'s) are not the watch's.
    execArgv: [],
    // The watch needs little: its own heap stays small (a journal it reads
    // at the end is at most some MiB).
    resourceLimits: { maxOldGenerationSizeMb: 64, maxYoungGenerationSizeMb: 8 },
    stdout: false,
    stderr: false,
  });
  worker.on("error", (e) => {
    log?.error(`the front's memory watch stopped, so its memory is no longer bounded: ${e?.message ?? e}`);
  });
  worker.unref();
  return worker;
}
