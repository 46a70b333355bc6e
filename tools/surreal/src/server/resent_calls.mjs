// A request sent once runs once, even when its client sends it again on a
// new connection. The database's SDK keeps each call it sent until the
// answer comes, and when its socket closes first it opens a new one, signs
// in again and sends every such call again, as it was. A call that may
// write and was already running (or had run) when its connection closed
// then ran twice: the front answers the copy with the first run's outcome
// instead, once that run ends, and never runs it again.
//
// A copy is the same message, byte for byte (its id, its session and its
// parameters), from the same principal, after the connection the first one
// came on closed before it was answered. A call that only reads runs again.

import { createHash } from "node:crypto";

import { codec } from "../engine/engine.mjs";
import { QUERY_CANCELLED } from "./session.mjs";

// How long the outcome of a call whose connection closed before it was
// answered is kept for a copy: the SDK's reconnections wait at most 20 s
// between tries, and a copy comes right after the new connection signed in.
const KEEP_MS = 5 * 60_000;
// Outcomes kept at once, and the bytes of their answers: past either the
// oldest go. An answer over 1 MiB is not kept (its copy is told it ran, in
// words).
const MAX_KEPT = 1024;
const MAX_KEPT_BYTES = 32 << 20;
const MAX_ANSWER_BYTES = 1 << 20;

// Kept outcomes past their time are looked for at most this often.
const SWEEP_MS = 1000;

const resentError = (message) => ({ error: { code: -32000, kind: "Internal", message } });

const HEAD = "This request was already received on an earlier connection, which closed before its answer went out, and was not run again.";
export const RESENT_NOT_KEPT = `${HEAD} It ran there; its answer was too large to keep: read what it writes to learn its outcome.`;
export const RESENT_CUT = `${HEAD} It stopped there before its next statement, so it may have run in part: read what it writes to learn how far it went.`;

// What a kept outcome becomes once its answer is let go of.
const NOT_KEPT = Symbol("answer not kept");

// What a copy gets: the first run's answer, or words where it has none.
function forCopy(outcome) {
  if (outcome === NOT_KEPT) return resentError(RESENT_NOT_KEPT);
  if (outcome.error === QUERY_CANCELLED) return resentError(RESENT_CUT);
  return outcome;
}

// The key of a message as it came (its bytes), for comparing copies.
export function messageDigest(data) {
  return createHash("sha256").update(data).digest("base64");
}

export class ResentCalls {
  #calls = new Map(); // principal and digest -> entry
  #keptBytes = 0;
  #kept = 0; // entries whose connection closed before the answer went out
  #sweptAt = 0;
  #waiting = 0; // copies waiting for their first run to end

  // A connection's state as the calls of it see it: `closed` once it has.
  static connection() {
    return { closed: false };
  }

  // Runs a call of a client session, or answers it as a copy of one that
  // ran. `identity` names the signed-in principal (null: none, and the
  // call runs); `mayWrite` whether it may write; `run()` runs it. Resolves
  // to { answer, copy, done(sent) }: `copy` when it did not run here;
  // `done(sent)` must be told whether its answer went out. `taken()` is
  // called when a copy comes while the call still runs: its client waits
  // for the answer again. A copy whose own connection closes before its
  // answer went out is one a later copy may take in turn.
  async call({ identity, digest, connection, mayWrite, run, taken = () => {} }) {
    const alone = { copy: false, done: () => {} };
    if (!mayWrite || identity === null) return { ...alone, answer: await run() };
    this.#expire();
    const key = `${identity}\n${digest}`;
    const first = this.#calls.get(key);
    if (first !== undefined && !first.connection.closed) {
      // The same message on a connection still open: another client's own
      // call, not a copy.
      return { ...alone, answer: await run() };
    }
    const turn = {};
    if (first !== undefined) {
      this.#unkeep(first);
      first.taken();
      first.connection = connection;
      first.turn = turn;
      first.taken = taken;
      this.#waiting++;
      const outcome = await first.outcome.finally(() => this.#waiting--);
      return { answer: forCopy(outcome), copy: true, done: (sent) => this.#settle(key, first, turn, outcome, sent) };
    }
    const entry = { connection, turn, taken, outcome: run(), bytes: 0, until: Infinity };
    this.#calls.set(key, entry);
    let answer;
    try {
      answer = await entry.outcome;
    } catch (e) {
      this.#drop(key, entry);
      throw e;
    }
    return { answer, copy: false, done: (sent) => this.#settle(key, entry, turn, answer, sent) };
  }

  // The answer of the call's latest turn went out (the entry goes), or its
  // connection had closed (it is kept for a copy). An earlier turn, whose
  // place a copy took, settles nothing.
  #settle(key, entry, turn, answer, sent) {
    if (entry.turn !== turn) return;
    if (sent) {
      this.#drop(key, entry);
      return;
    }
    entry.until = Date.now() + KEEP_MS;
    let bytes = Infinity;
    try {
      bytes = answer === NOT_KEPT ? Infinity : codec.encode(answer).length;
    } catch {
      // An answer that cannot be encoded is not kept.
    }
    if (bytes <= MAX_ANSWER_BYTES) {
      entry.bytes = bytes;
      this.#keptBytes += bytes;
    } else {
      entry.outcome = Promise.resolve(NOT_KEPT);
    }
    this.#kept++;
    this.#bound();
  }

  // A kept outcome taken by a copy is kept no more while the copy runs.
  #unkeep(entry) {
    if (entry.until === Infinity) return;
    entry.until = Infinity;
    this.#kept--;
    this.#keptBytes -= entry.bytes;
    entry.bytes = 0;
  }

  #drop(key, entry) {
    if (this.#calls.get(key) !== entry) return;
    this.#unkeep(entry);
    this.#calls.delete(key);
  }

  // The kept outcomes past their time go.
  #expire() {
    const now = Date.now();
    if (this.#kept === 0 || now - this.#sweptAt < SWEEP_MS) return;
    this.#sweptAt = now;
    for (const [key, entry] of this.#calls) {
      if (entry.until < now) this.#drop(key, entry);
    }
  }

  #bound() {
    for (const [key, entry] of this.#calls) {
      if (this.#kept <= MAX_KEPT && this.#keptBytes <= MAX_KEPT_BYTES) return;
      if (entry.until === Infinity) continue;
      if (this.#kept > MAX_KEPT) {
        this.#drop(key, entry);
      } else if (entry.bytes > 0) {
        // Only the answer goes: its copy is still told, in words, that it ran.
        this.#keptBytes -= entry.bytes;
        entry.bytes = 0;
        entry.outcome = Promise.resolve(NOT_KEPT);
      }
    }
  }

  // Outcomes kept for copies, and copies waiting for the run they are
  // copies of, for tests that check what the front holds.
  get kept() {
    return this.#kept;
  }

  get waiting() {
    return this.#waiting;
  }
}
