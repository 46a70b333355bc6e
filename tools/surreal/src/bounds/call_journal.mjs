// The names of what the front keeps in its state folder about the record
// users' calls in flight, and the journal's form and reading, shared by the
// front's main thread and its memory watch (memory_watch_worker.mjs).
//
// The journal is a run of records of one epoch (`"g"` in each), the one
// its first record names: past their end it may hold records of an earlier
// epoch, which are not read (once it is long, the front writes it again
// from its start under a new epoch). Each call as it goes to the engine is
// a line of JSON, `{"b": n, "a": account, "m": method, "s": bytes, "t": ms}`,
// with the digest of what it sent (`"d"`) unless its text is kept; a kept
// text follows its line as it was sent, `"k"` bytes and a line break, its
// form named by `"f"`: "q" for a query (its parameters as JSON, a line
// break, then the query's own text, raw), "j" for another call's method and
// parameters as JSON, "x" for them as base64 of CBOR (values JSON does not
// carry). As the call comes back its kept text is written over with spaces
// and `{"e": n}` follows; a run that stops by itself says so last
// (`{"stopped": why}`). A text is read by its length, never for line
// breaks, and a record of another epoch ends the reading: nothing a member
// sends can be read as a record, even where a rewrite cut an earlier one.

import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { CborCodec } from "surrealdb";

export const JOURNAL = "calls";
// What the memory watch saw as it ended the front.
export const BOUND_NOTE = "bound.json";

const codec = new CborCodec({});
const NEWLINE = 0x0a;
const SPACE = 0x20;

export const sha256 = (text) => createHash("sha256").update(text).digest("hex");

// The journal's bytes in `dir` (empty for none): a front that ended as it
// rotated its journal left the new one beside it (calls_in_flight.mjs).
export function journalBytes(dir) {
  for (const name of [JOURNAL, `${JOURNAL}.new`]) {
    try {
      return readFileSync(path.join(dir, name));
    } catch (e) {
      if (e?.code !== "ENOENT") throw e;
    }
  }
  return Buffer.alloc(0);
}

// The call a kept text holds ({ m, p }), or null: blanked (the call came
// back as the front ended) or cut short.
function keptCall(form, body) {
  if (body.every((byte) => byte === SPACE)) return null;
  try {
    if (form === "q") {
      const split = body.indexOf(NEWLINE);
      if (split < 0) return null;
      return { m: "query", p: [body.subarray(split + 1).toString("utf8"), JSON.parse(body.subarray(0, split).toString("utf8"))] };
    }
    if (form === "j") return JSON.parse(body.toString("utf8"));
    if (form === "x") return codec.decode(Buffer.from(body.toString("latin1"), "base64"));
  } catch {
    // Written over in part as the front ended.
  }
  return null;
}

// The call an earlier front's line kept in its own members (`q`: base64 of
// a query's text, `v` its parameters; `j` or `x` as above), or null.
function inlineCall(entry) {
  try {
    if (typeof entry.x === "string" && entry.x !== "") return codec.decode(Buffer.from(entry.x, "base64"));
    if (typeof entry.q === "string" && entry.q !== "") return { m: "query", p: [Buffer.from(entry.q, "base64").toString("utf8"), entry.v ?? {}] };
    if (entry.j !== null && typeof entry.j === "object") return entry.j;
  } catch {
    // A value that no longer decodes.
  }
  return null;
}

// Each record of a journal's epoch in order: its line's members, and for a
// call that began, `call`, the call it kept ({ m, p }, null when none was
// kept), and `d`, its digest.
export function* journalRecords(bytes) {
  let epoch;
  for (let at = 0; at < bytes.length; ) {
    const end = bytes.indexOf(NEWLINE, at);
    if (end < 0) return;
    let entry;
    try {
      entry = JSON.parse(bytes.subarray(at, end).toString("utf8"));
    } catch {
      // A line cut short as the process ended: nothing after it was written.
      return;
    }
    if (entry === null || typeof entry !== "object") return;
    // The records of an earlier epoch past the current one's end.
    if (epoch === undefined) epoch = entry.g;
    else if (entry.g !== epoch) return;
    at = end + 1;
    if (entry.b === undefined) {
      yield entry;
      continue;
    }
    let call;
    let blanked = false;
    if (Number.isSafeInteger(entry.k) && entry.k >= 0) {
      const body = at + entry.k > bytes.length ? null : bytes.subarray(at, at + entry.k);
      // A text written over whole: its call came back (a front before its
      // end was written first could end between the two).
      blanked = body !== null && entry.k > 0 && body.every((byte) => byte === SPACE);
      call = body === null ? null : keptCall(entry.f, body);
      at += entry.k + 1;
    } else {
      call = inlineCall(entry);
    }
    const { q, v, j, x, k, f, ...head } = entry;
    if (head.d === undefined && call?.m === "query") head.d = sha256(String(call.p[0]));
    yield blanked ? { ...head, call, blanked } : { ...head, call };
  }
}

// The calls a journal began and never ended, unless the run that wrote it
// stopped by itself (each as journalRecords gives it).
export function callsLeftIn(bytes) {
  const begun = new Map();
  let stopped = false;
  for (const entry of journalRecords(bytes)) {
    if (entry.stopped !== undefined) stopped = true;
    else if (entry.e !== undefined) begun.delete(entry.e);
    else if (!entry.blanked) begun.set(entry.b, entry);
  }
  return stopped ? [] : [...begun.values()];
}
