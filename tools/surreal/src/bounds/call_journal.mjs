// The names of what the front keeps in its state folder about the record
// users' calls in flight, and the reading of its journal, shared by the
// front's main thread and its memory watch (memory_watch_worker.mjs).

import { readFileSync } from "node:fs";
import path from "node:path";

// Each call as it goes to the engine (`{"b": n, "a": account, "m":
// method, "d": digest, "s": bytes, "t": ms, "k": 1 when its text is
// kept}`) and as it comes back (`{"e": n}`); a run that stops by itself
// says so last (`{"stopped": why}`).
export const JOURNAL = "calls";
// What the memory watch saw as it ended the front.
export const BOUND_NOTE = "bound.json";

// The journal's text in `dir` ("" for none): a front that ended as it
// rotated its journal left the new one beside it (calls_in_flight.mjs).
export function journalText(dir) {
  for (const name of [JOURNAL, `${JOURNAL}.new`]) {
    try {
      return readFileSync(path.join(dir, name), "utf8");
    } catch (e) {
      if (e?.code !== "ENOENT") throw e;
    }
  }
  return "";
}

// The calls a journal's text began and never ended, unless the run that
// wrote it stopped by itself.
export function callsLeftIn(text) {
  const begun = new Map();
  let stopped = false;
  for (const line of text.split("\n")) {
    if (line === "") continue;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch {
      // A line cut short as the process ended: nothing after it was written.
      continue;
    }
    if (entry.stopped !== undefined) stopped = true;
    else if (entry.e !== undefined) begun.delete(entry.e);
    else if (entry.b !== undefined) begun.set(entry.b, entry);
  }
  return stopped ? [] : [...begun.values()];
}
