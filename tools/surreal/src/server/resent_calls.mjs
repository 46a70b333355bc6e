// A request sent once runs once, even when its client sends it again on a
// new connection. The database's SDK keeps each call it sent until it has
// read the answer, and when its socket closes first it opens a new one,
// presents its token again and sends every such call again, as it was. A
// call that may write and was already running (or had run, its answer lost
// on the way) when its connection closed then ran twice: the front answers
// the copy with the first run's outcome instead, once that run ends, and
// never runs it again.
//
// A copy is known only by what belongs to the one request: the same
// message, byte for byte (its id, its session and its parameters), on a
// session that presents the very token a sign-in on one of the front's
// websockets answered, after the connection the first one came on closed.
// Equal bytes alone tell nothing: the SDK numbers its requests from 1 in
// every process, so two runs of one program send the same n-th message. A
// token answered to a sign-in carries an id of its own (`jti`) and is held
// by the client that signed in, whose ids never repeat; a token handed to
// `authenticate` from elsewhere may be held by many programs, and their
// calls always run. So does a call that only reads.
//
// The answer written to a socket may still be lost on the way (a proxy or
// the network holds it when the link drops), so an outcome is kept until
// the client has read past it: the front pings the connection after the
// answer, and its pong, which comes behind every byte before it, lets the
// outcome go. A connection that closes first leaves it kept for a copy.

import { createHash } from "node:crypto";

import { codec } from "../engine/engine.mjs";
import { QUERY_CANCELLED } from "./session.mjs";

// How long the outcome of a call whose answer its client may not have read
// is kept for a copy: the SDK's reconnections wait at most 20 s between
// tries, and a copy comes right after the new connection signed in.
export const KEEP_MS = 5 * 60_000;
// Outcomes kept at once, and the bytes of their answers: past either the
// oldest go. An answer over 1 MiB is not kept (its copy is told it ran, in
// words).
export const MAX_KEPT = 4096;
const MAX_KEPT_BYTES = 32 << 20;
export const MAX_ANSWER_BYTES = 1 << 20;
// Tokens answered to websocket sign-ins known at once: past it the oldest
// go (their clients' calls then run again when sent again).
const MAX_CLIENTS = 65_536;
// How long a token without an expiry of its own counts as its client's.
const CLIENT_MS = 24 * 3600_000;

// Kept outcomes past their time are looked for at most this often.
const SWEEP_MS = 1000;

const resentError = (message) => ({ error: { code: -32000, kind: "Internal", message } });

const HEAD = "This request was already received on an earlier connection, which closed before its client read the answer, and was not run again.";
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

const digestOf = (data) => createHash("sha256").update(data).digest("base64");

// The key of a message as it came (its bytes), for comparing copies.
export function messageDigest(data) {
  return digestOf(data);
}

// When a token's life ends (ms), from its `exp`.
function tokenEnds(token) {
  try {
    const exp = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8")).exp;
    if (Number.isFinite(exp)) return exp * 1000;
  } catch {
    // A token the database did not issue ends with the default.
  }
  return Date.now() + CLIENT_MS;
}

export class ResentCalls {
  #calls = new Map(); // client and digest -> entry
  #clients = new Map(); // digest of a token a websocket sign-in answered -> when its life ends (ms)
  #keptBytes = 0;
  #kept = 0; // entries kept for a copy: answered and not known read, or whose connection closed first
  #sweptAt = 0;
  #waiting = 0; // copies waiting for their first run to end

  // A connection's state as the calls of it see it: `closed` once it has;
  // `ping(data)` sends a websocket ping, whose pong (see pong) tells that
  // the client has read every answer before it.
  static connection(ping = () => {}) {
    return { closed: false, ping, unread: new Set(), asked: null, pings: 0 };
  }

  // A sign-in on a websocket answered `token`: its client alone holds it.
  minted(token) {
    if (typeof token !== "string") return;
    const key = digestOf(token);
    this.#clients.delete(key);
    this.#clients.set(key, tokenEnds(token));
    for (const old of this.#clients.keys()) {
      if (this.#clients.size <= MAX_CLIENTS) break;
      this.#clients.delete(old);
    }
  }

  // The client a session presenting `token` is (null: one whose copies
  // cannot be told from other programs' calls, and whose calls all run).
  clientOf(token) {
    if (typeof token !== "string") return null;
    const key = digestOf(token);
    const ends = this.#clients.get(key);
    if (ends === undefined) return null;
    if (ends <= Date.now()) {
      this.#clients.delete(key);
      return null;
    }
    return key;
  }

  // Runs a call of a client session, or answers it as a copy of one that
  // ran. `client` is clientOf the session's token; `mayWrite` whether it
  // may write; `run()` runs it. Resolves to { answer, copy, done(sent) }:
  // `copy` when it did not run here; `done(sent)` must be told the bytes of
  // its answer written to the socket, or false when it was not. `taken()` is called when a copy comes
  // while the call still runs: its client waits for the answer again. A
  // copy whose own connection closes before its client read the answer is
  // one a later copy may take in turn.
  async call({ client, digest, connection, mayWrite, run, taken = () => {} }) {
    const alone = { copy: false, done: () => {} };
    if (!mayWrite || client === null) return { ...alone, answer: await run() };
    this.#expire();
    const key = `${client}\n${digest}`;
    const first = this.#calls.get(key);
    if (first !== undefined && !first.connection.closed) {
      // The same message while the connection it came on is still open:
      // the client's own new call, not a copy.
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
      return { answer: forCopy(outcome), copy: true, done: (sent) => this.#settle(first, turn, outcome, sent) };
    }
    const entry = { key, connection, turn, taken, outcome: run(), bytes: 0, until: Infinity };
    this.#calls.set(key, entry);
    let answer;
    try {
      answer = await entry.outcome;
    } catch (e) {
      this.#drop(entry);
      throw e;
    }
    return { answer, copy: false, done: (sent) => this.#settle(entry, turn, answer, sent) };
  }

  // The answer of the call's latest turn was written to its socket, or its
  // connection had closed: either way it is kept for a copy, until the
  // client is known to have read it. An earlier turn, whose place a copy
  // took, settles nothing.
  #settle(entry, turn, answer, sent) {
    if (entry.turn !== turn) return;
    entry.until = Date.now() + KEEP_MS;
    let bytes = typeof sent === "number" && sent > 0 && answer !== NOT_KEPT ? sent : Infinity;
    try {
      if (bytes === Infinity && answer !== NOT_KEPT) bytes = codec.encode(answer).length;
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
    const connection = entry.connection;
    if (sent && !connection.closed && this.#calls.get(entry.key) === entry) {
      connection.unread.add(entry);
      this.#askRead(connection);
    }
  }

  // One ping at a time asks whether the answers written so far were read.
  #askRead(connection) {
    if (connection.asked !== null || connection.unread.size === 0 || connection.closed) return;
    connection.asked = connection.unread;
    connection.unread = new Set();
    connection.pings++;
    try {
      connection.ping(String(connection.pings));
    } catch {
      // A socket closing: its outcomes stay kept for a copy.
    }
  }

  // A pong of `connection`: the answers written before its ping were read,
  // and their outcomes go.
  pong(connection, data) {
    if (connection.asked === null || String(data) !== String(connection.pings)) return;
    for (const entry of connection.asked) {
      if (entry.connection === connection) this.#drop(entry);
    }
    connection.asked = null;
    this.#askRead(connection);
  }

  // The connection closed: what it had not been read stays kept for a copy.
  closed(connection) {
    connection.closed = true;
    connection.asked = null;
    connection.unread.clear();
  }

  // A kept outcome taken by a copy is kept no more while the copy runs.
  #unkeep(entry) {
    if (entry.until === Infinity) return;
    entry.until = Infinity;
    this.#kept--;
    this.#keptBytes -= entry.bytes;
    entry.bytes = 0;
  }

  #drop(entry) {
    if (this.#calls.get(entry.key) !== entry) return;
    this.#unkeep(entry);
    this.#calls.delete(entry.key);
  }

  // The kept outcomes past their time go.
  #expire() {
    const now = Date.now();
    if (this.#kept === 0 || now - this.#sweptAt < SWEEP_MS) return;
    this.#sweptAt = now;
    for (const entry of this.#calls.values()) {
      if (entry.until < now) this.#drop(entry);
    }
  }

  #bound() {
    for (const entry of this.#calls.values()) {
      if (this.#kept <= MAX_KEPT && this.#keptBytes <= MAX_KEPT_BYTES) return;
      if (entry.until === Infinity) continue;
      if (this.#kept > MAX_KEPT) {
        this.#drop(entry);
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
