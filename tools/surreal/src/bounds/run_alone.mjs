// Runs a call that was in flight when the front ended by a fault again,
// alone, in a throwaway engine in a child process (run_alone_child.mjs),
// to tell whether it is what ended the front: a call that ends that engine
// too or passes its memory bound would end the front again. Given a copy of
// the storage the front left (review_storage.mjs), it runs on a copy of its
// own of that, as its sender; else on an empty memory storage. The child
// gets a cleared environment: no bucket folder is allowed to it, nor any
// network target.

import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";

import { codec } from "../engine/engine.mjs";
import { copyStorage, dropStorage } from "./review_storage.mjs";
import { storageFolder } from "../storage/disk_guard.mjs";

const child = fileURLToPath(new URL("./run_alone_child.mjs", import.meta.url));

// How long a call run again may take at the least (calls_in_flight.mjs
// gives one that had run longer in the front twice that time). A member's
// call in an empty database answers in milliseconds, one that waits
// (`sleep`) in the seconds it asked for. A text that ends the engine or
// passes its bound does so in a second or two on an idle machine, but on
// one loaded to its memory (two test suites side by side) such a text was
// still running after 15 s, and its sender went free: the wait is set for
// the loaded machine. Only a call that is still running is given that
// long.
export const RUN_ALONE_MS = 60_000;

// How long the throwaway engine may take to open before the call's own
// time starts: a machine under load can take seconds to start a node
// program and its engine, which must not count against the call.
const START_LIMIT_MS = 120_000;

// What of the child's output is kept, for the log.
const OUTPUT_CAP = 4096;

// The variables the child keeps: the allocator the launcher chose, so it
// grows as the front did.
const KEPT = ["PATH", "LD_PRELOAD", "MALLOC_CONF"];

let runs = 0;

// Runs `call` (CBOR `{m, p}` as calls_in_flight.mjs keeps it). With
// `storage` (the URL of a copy of the front's storage) and `as` (the
// sender: { ns, db, ac, id }) it runs on a copy of that, as her. Resolves
// to { kind, ms, detail }: "ran" (it answered; `ms` its time in the
// engine), "bound" (it passed the memory bound), "ended" (it ended the
// engine: `detail` names the signal), "time" (still running at `timeMs`,
// its `ms`), or "failed" (the child could not run it: `detail` says why).
// Never rejects.
export async function runAlone(call, { bound, stackBytes, timeMs = RUN_ALONE_MS, statementSeconds = null, storage = null, as = null }) {
  if (storage === null) return runChild(call, { bound, stackBytes, timeMs, statementSeconds });
  let url;
  try {
    url = copyStorage(storage, `${storageFolder(storage)}.run-${process.pid}-${runs++}`);
  } catch (e) {
    return { kind: "failed", detail: `the copy of the storage could not be made: ${e?.message ?? e}` };
  }
  try {
    const job = codec.encode({ ...codec.decode(call), url, as });
    return await runChild(job, { bound, stackBytes, timeMs, statementSeconds });
  } finally {
    dropStorage(url);
  }
}

function runChild(call, { bound, stackBytes, timeMs, statementSeconds }) {
  return new Promise((resolve) => {
    const env = { RUST_MIN_STACK: String(stackBytes) };
    for (const name of KEPT) if (process.env[name] !== undefined) env[name] = process.env[name];
    let proc;
    try {
      proc = spawn(process.execPath, [child, String(bound), String(stackBytes), String(statementSeconds ?? 0)],
        // The fourth pipe is the child's tie to this process: it is never
        // written, and it closes when this process ends, however it ends
        // (a front that ends again while it judges), and the child with it.
        { env, cwd: tmpdir(), stdio: ["pipe", "pipe", "pipe", "pipe"] });
    } catch (e) {
      resolve({ kind: "failed", detail: `the throwaway engine could not be started: ${e?.message ?? e}` });
      return;
    }
    let started = null; // when the engine was ready and the call began
    let out = "";
    let err = "";
    const keep = (text, chunk) => (text.length < OUTPUT_CAP ? (text + chunk.toString("utf8")).slice(0, OUTPUT_CAP) : text);
    let timedOut = false;
    let timer = setTimeout(() => proc.kill("SIGKILL"), START_LIMIT_MS);
    proc.stdout.on("data", (d) => {
      out = keep(out, d);
      if (started !== null || !/^ready$/m.test(out)) return;
      started = Date.now();
      clearTimeout(timer);
      timer = setTimeout(() => {
        timedOut = true;
        proc.kill("SIGKILL");
      }, timeMs);
    });
    proc.stderr.on("data", (d) => {
      err = keep(err, d);
    });
    proc.on("error", (e) => {
      clearTimeout(timer);
      resolve({ kind: "failed", detail: `the throwaway engine could not be started: ${e?.message ?? e}` });
    });
    proc.on("close", (code, signal) => {
      clearTimeout(timer);
      const ms = started === null ? 0 : Date.now() - started;
      const ran = /^ran (\d+)$/m.exec(out);
      const unsigned = /^unsigned (.*)$/m.exec(out);
      if (timedOut) resolve({ kind: "time", ms: timeMs });
      else if (unsigned) resolve({ kind: "failed", detail: `it could not run as its sender there: ${unsigned[1]}` });
      else if (started === null && signal === "SIGKILL") resolve({ kind: "failed", detail: `the throwaway engine did not open within ${START_LIMIT_MS / 1000} s` });
      else if (/passed its bound of/.test(out)) resolve({ kind: "bound", ms });
      else if (signal !== null) resolve({ kind: "ended", ms, detail: `killed by signal ${signal.replace(/^SIG/, "")}`, output: err.trim() });
      else if (code === 0 && ran) resolve({ kind: "ran", ms: Number(ran[1]) });
      else resolve({ kind: "failed", ms, detail: `the throwaway engine ended with exit status ${code}: ${lastLine(err)}` });
    });
    proc.stdio[3].on("error", () => {});
    proc.stdin.on("error", () => {});
    proc.stdin.end(Buffer.from(call));
  });
}

function lastLine(text) {
  const lines = text.trim().split("\n");
  return lines.at(-1) || "it said nothing";
}
