// Whether the engine's own threads have gone quiet, read from the system's
// view of this process's threads. The engine never closes its storage
// within the process (freeing it lets go of nothing: a second open of the
// same folder is refused until the process ends), so its threads outlive
// the front's last call. The process's exit then runs the storage library's
// exit handlers beside them, and one still at work (a memory table written
// out, a compaction) meets a lock those handlers destroyed and aborts the
// process ("pthread lock: Invalid argument": 3 to 5 of 40 stops under a
// stream of writes, test/engine/stop.test.mjs). Everything answered is in the
// storage's log by then, so nothing is lost, but the stop looks like a
// crash. A front that waits for these threads to rest before it exits ends
// cleanly (none of 120 such stops).

import { readdirSync, readFileSync } from "node:fs";

// The threads the engine starts, by the names it gives them: the storage's
// (rocksdb's pools of background work) and the engine's runtime. Node's own
// threads and the allocator's are not the engine's.
const ENGINE_THREAD = /^(?:rocksdb:|tokio-|surrealdb)/;

// How often the threads are looked at, and how many looks in a row must
// find every one asleep with no CPU time used since the look before: a
// thread between two pieces of work sleeps for moments only.
const LOOK_MS = 50;
const QUIET_LOOKS = 3;

// The state and CPU time (in clock ticks) of each engine thread, by id.
function engineThreads(tasks = "/proc/self/task") {
  const threads = new Map();
  let ids;
  try {
    ids = readdirSync(tasks);
  } catch {
    return null;
  }
  for (const id of ids) {
    try {
      if (!ENGINE_THREAD.test(readFileSync(`${tasks}/${id}/comm`, "utf8").trim())) continue;
      const stat = readFileSync(`${tasks}/${id}/stat`, "utf8");
      // The name in parentheses may hold spaces: the fields follow its end.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      threads.set(id, { state: fields[0], cpu: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // A thread that ended between the listing and the read.
    }
  }
  return threads;
}

// Resolves to true once every engine thread has slept, using no CPU time,
// through QUIET_LOOKS looks in a row; to false when they have not within
// `maxMs`, or when this system does not show them (then the exit is as it
// was: nothing better can be known).
export async function engineThreadsQuiet(maxMs) {
  const deadline = Date.now() + maxMs;
  let before = engineThreads();
  if (before === null) return false;
  let quiet = 0;
  while (Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, LOOK_MS));
    const now = engineThreads();
    if (now === null) return false;
    let resting = true;
    for (const [id, thread] of now) {
      const was = before.get(id);
      if (thread.state !== "S" || was === undefined || was.cpu !== thread.cpu) resting = false;
    }
    before = now;
    quiet = resting ? quiet + 1 : 0;
    if (quiet >= QUIET_LOOKS) return true;
  }
  return false;
}
