// The front's memory watch, on a thread of its own so that nothing the
// main thread is busy with can keep it from looking (memory_bound.mjs).
// Past the bound it writes down the record users' calls in flight (the
// state folder's journal, calls_in_flight.mjs) and the memory it saw, says
// so in the log, and aborts the process.

import { readFileSync, writeFileSync, writeSync } from "node:fs";
import path from "node:path";
import { workerData } from "node:worker_threads";

import { BOUND_NOTE, callsLeftIn, journalBytes } from "./call_journal.mjs";
import { mib } from "./memory_bound.mjs";

const { bound, dir, intervalMs } = workerData;

// The readings of the last minute, kept for the note: who was in flight as
// the memory climbed tells the calls run again after it which to run first
// (calls_in_flight.mjs). One in five goes into the note.
const KEPT_MS = 60_000;
const kept = Math.ceil(KEPT_MS / intervalMs);
const times = new Float64Array(kept);
const sizes = new Float64Array(kept);
let taken = 0;

function readings() {
  const out = [];
  for (let i = Math.max(0, taken - kept); i < taken; i += 5) out.push([times[i % kept], sizes[i % kept]]);
  out.push([times[(taken - 1) % kept], sizes[(taken - 1) % kept]]);
  return out;
}

// The front's anonymous resident memory: its heaps and its threads' stacks,
// not the files it maps (which the system can take back).
function resident() {
  const status = readFileSync("/proc/self/status", "utf8");
  return Number(/^RssAnon:\s+(\d+) kB/m.exec(status)?.[1] ?? 0) * 1024;
}

function line(text) {
  try {
    writeSync(1, `${new Date().toISOString()} ERROR ${text}\n`);
  } catch {
    // No log to write to: the note in the state folder still says it.
  }
}

function passed(seen) {
  const at = Date.now();
  let calls = [];
  if (dir !== null) {
    try {
      calls = callsLeftIn(journalBytes(dir));
    } catch {
      // No journal (a full disk): the note names no call.
    }
    try {
      const note = { resident: seen, bound, at, calls: calls.map((c) => c.b), samples: readings() };
      writeFileSync(path.join(dir, BOUND_NOTE), JSON.stringify(note), { mode: 0o600 });
    } catch {
      // The next start then knows only what the supervisor says.
    }
  }
  const named = calls.length === 0 ? "no record user's call was in flight"
    : `the record users' calls in flight were ${calls.map((c) => `${c.a} (method ${c.m}, sha256 ${c.d}, begun ${new Date(c.t).toISOString()})`).join(", ")}`;
  line(`the database front's memory (${mib(seen)} resident) passed its bound of ${mib(bound)} (KAVRO_FRONT_MEMORY_MIB); ${named}. ` +
    "The front ends now (SIGABRT) rather than take the machine's memory; at its next start it runs each of those calls again alone " +
    "to tell which grew it, and holds that account away for a while.");
  // A worker may not call process.abort(); the signal ends the whole
  // process as an abort does.
  process.kill(process.pid, "SIGABRT");
}

setInterval(() => {
  const seen = resident();
  times[taken % kept] = Date.now();
  sizes[taken % kept] = seen;
  taken++;
  if (seen > bound) passed(seen);
}, intervalMs);
