// The record users' calls the engine is running, written down as they go
// in and out, so that a front that ended in the middle of them knows after
// its restart what was in flight and whose it was: its log names each
// call's account and the digest of what it sent. When the front ended by a
// fault of the engine (a text the screens missed ended it: a signal such as
// SEGV or ABRT), each account that had a call in flight then is held away
// from the database for a while, longer each time it happens again, so that
// no member can end the front over and over and keep the database from the
// others. A front stopped from outside (SIGKILL, SIGTERM, the operator)
// holds nobody: its supervisor writes how it ended into the state folder
// (`ended`) before it starts it again, since a process that ends by a
// fault runs none of its own code. The accesses the operator names as the
// system's own programs' (KAVRO_FRONT_SYSTEM_ACCESSES) are never held: what
// they send is the system's code, and holding them would keep the database
// from everyone. A front that stops by itself says so last, and holds
// nobody at its next start.
//
// Only record users' calls are written down: the service and the operator
// sign in as system users, whose texts are the system's own. Writes go to
// the file at once without waiting for the disk: what the process wrote
// survives its own end, which is the case this is for.

import { createHash } from "node:crypto";
import {
  closeSync, existsSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, statSync, writeFileSync, writeSync,
} from "node:fs";
import path from "node:path";

// How long an account is held the first time; each further time within
// STRIKES_FORGOTTEN_MS of the last doubles it, up to HOLD_CAP_MS. At the
// first time a member whose call merely ran beside the fatal one waits a
// minute; one who ends the front again and again gets about a dozen tries
// a day, each costing the others the few seconds of a restart.
export const DEFAULT_HOLD_MS = 60_000;
const HOLD_CAP_MS = 24 * 3600_000;
const STRIKES_FORGOTTEN_MS = 24 * 3600_000;

// The journal is written afresh, with only the calls still in flight, once
// it has grown past this.
const JOURNAL_ROTATE_BYTES = 1 << 20;
// How often a journal that could not be written is tried again.
const JOURNAL_RETRY_MS = 60_000;

// How often the list of held accounts is looked at again for an
// operator's release.
const HOLDS_REREAD_MS = 1000;

const JOURNAL = "calls";
const HOLDS = "held.json";
const ENDED = "ended";

// How the supervisor words a fault of the process: the signals the
// engine's own crash raises (a stack overflow, an abort, a bad access).
const FAULT = /\bsignal (?:SEGV|ABRT|BUS|ILL|FPE|TRAP|SYS)\b/;

// The account a record user's token names (`ns/db/access/id`), or null.
export function accountOfToken(token) {
  try {
    const claims = JSON.parse(Buffer.from(String(token).split(".")[1], "base64url").toString("utf8"));
    const get = (k) => claims[k] ?? claims[k.toUpperCase()];
    const id = get("id");
    if (id === undefined) return null;
    return [get("ns"), get("db"), get("ac"), id].map((part) => String(part ?? "")).join("/");
  } catch {
    return null;
  }
}

// The digest a call is known by in the log: its text for a query, its
// parameters otherwise.
function digestOf(method, params) {
  let text;
  if (method === "query") text = String(params[0] ?? "");
  else {
    try {
      text = `${method} ${JSON.stringify(params, (_, v) => (typeof v === "bigint" ? String(v) : v instanceof Uint8Array ? Buffer.from(v).toString("base64") : v))}`;
    } catch {
      text = method;
    }
  }
  return { digest: createHash("sha256").update(text).digest("hex"), bytes: Buffer.byteLength(text) };
}

const HELD = "There was a problem with authentication: this account may not use the database until ";

// Marks the refusals made here: the words alone could come from elsewhere,
// and a symbol never reaches the wire.
const HOLD = Symbol("account held");

export const accountHeld = (until) => Object.freeze({
  [HOLD]: true,
  code: -32002,
  kind: "NotAllowed",
  message: `${HELD}${new Date(until).toISOString()}, ` +
    "because a request it sent was running when the database front last ended. The front keeps such an account away " +
    "for a while (longer each time) so that no request can end it again and again; an operator can let it in sooner " +
    "with `surreal release`.",
  details: { kind: "Auth", details: { kind: "NotAllowed" } },
});

// Whether an RPC error is the refusal of a held account, which says why and
// until when wherever the account is refused.
export const isAccountHeld = (error) => error?.[HOLD] === true;

export class CallsInFlight {
  #dir;
  #log;
  #holdMs;
  #fd = null;
  #bytes = 0;
  #next = 1;
  #open = new Map(); // call number -> its journal line
  #holds = {}; // account -> { until, strikes, last, digest }

  // Reads what the front's last run left in `dir`: calls still in flight
  // there hold their accounts from now on. Starts a fresh journal.
  // `systemAccesses`: the names of the accesses that are never held.
  static open(dir, { log, holdMs = DEFAULT_HOLD_MS, systemAccesses = [], now = Date.now() } = {}) {
    const calls = new CallsInFlight(dir, log, holdMs, new Set(systemAccesses));
    calls.#start(now);
    return calls;
  }

  #systemAccesses;

  constructor(dir, log, holdMs, systemAccesses) {
    this.#dir = dir;
    this.#log = log;
    this.#holdMs = holdMs;
    this.#systemAccesses = systemAccesses;
  }

  // A front whose disk is full must still start (its reads go on): what
  // cannot be written here is said in the log and goes unrecorded.
  #start(now) {
    try {
      mkdirSync(this.#dir, { recursive: true, mode: 0o700 });
    } catch (e) {
      this.#log?.warn(`the front's state folder ${this.#dir} could not be made, so no call in flight is written down: ${e?.message ?? e}`);
      return;
    }
    this.#holds = this.#readHolds();
    const ended = this.#readEnded();
    const left = this.#leftInFlight();
    let held = 0;
    for (const call of left) {
      const why = this.#notHeld(call, ended);
      if (why === null) {
        this.#hold(call, now, ended);
        held++;
      } else {
        this.#log?.warn(`${this.#ranWhile(call, ended)}; the account is not held: ${why}`);
      }
    }
    if (held > 0) this.#writeHolds();
    this.#holdsMtime = this.#holdsFileTime();
    this.#readAt = now;
    this.#rewrite();
  }

  #readHolds() {
    const file = path.join(this.#dir, HOLDS);
    if (!existsSync(file)) return {};
    try {
      const holds = JSON.parse(readFileSync(file, "utf8"));
      return holds !== null && typeof holds === "object" && !Array.isArray(holds) ? holds : {};
    } catch (e) {
      this.#log?.warn(`the front's list of held accounts (${file}) could not be read and is started afresh: ${e?.message ?? e}`);
      return {};
    }
  }

  // The calls the journal began and never ended, unless the run that wrote
  // it stopped by itself.
  #leftInFlight() {
    const file = path.join(this.#dir, JOURNAL);
    if (!existsSync(file)) return [];
    const begun = new Map();
    let stopped = false;
    for (const line of readFileSync(file, "utf8").split("\n")) {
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

  // How the supervisor said the front's last run ended, or null; read once.
  #readEnded() {
    const file = path.join(this.#dir, ENDED);
    if (!existsSync(file)) return null;
    try {
      const text = readFileSync(file, "utf8").trim();
      rmSync(file, { force: true });
      return text;
    } catch {
      return null;
    }
  }

  // Why `call` holds nobody, or null when it holds its account.
  #notHeld(call, ended) {
    if (ended === null) return "no supervisor said how the front ended";
    if (!FAULT.test(ended)) return "the front was stopped from outside, not by a fault";
    const access = String(call.a).split("/")[2];
    if (this.#systemAccesses.has(access)) return `its access ${access} is one of the system's own (KAVRO_FRONT_SYSTEM_ACCESSES)`;
    return null;
  }

  #ranWhile(call, ended) {
    return `the database front ended${ended === null ? "" : ` (${ended})`} while a call of the record user ${call.a} ran ` +
      `(method ${call.m}, sha256 ${call.d}, ${call.s} bytes, begun ${new Date(call.t).toISOString()})`;
  }

  #hold(call, now, ended) {
    const previous = this.#holds[call.a];
    const strikes = previous !== undefined && now - previous.last < STRIKES_FORGOTTEN_MS ? previous.strikes + 1 : 1;
    const until = now + Math.min(HOLD_CAP_MS, this.#holdMs * 2 ** (strikes - 1));
    const held = { until: Math.max(until, previous?.until ?? 0), strikes, last: now, digest: call.d };
    this.#holds[call.a] = held;
    this.#log?.warn(`${this.#ranWhile(call, ended)}; the account may not sign in until ${new Date(held.until).toISOString()} ` +
      `(time ${strikes} within a day)`);
  }

  // The holds are kept in memory as well: a list that cannot be written
  // holds its accounts until the front ends.
  #writeHolds() {
    const file = path.join(this.#dir, HOLDS);
    try {
      writeFileSync(`${file}.new`, JSON.stringify(this.#holds), { mode: 0o600 });
      renameSync(`${file}.new`, file);
    } catch (e) {
      this.#log?.warn(`the front's list of held accounts (${file}) could not be written: ${e?.message ?? e}`);
    }
  }

  // A fresh journal holding the calls still in flight; without one (the
  // disk full) the calls go on unrecorded.
  #rewrite() {
    this.#triedAt = Date.now();
    const file = path.join(this.#dir, JOURNAL);
    const text = [...this.#open.values()].join("");
    if (this.#fd !== null) closeSync(this.#fd);
    this.#fd = null;
    try {
      writeFileSync(`${file}.new`, text, { mode: 0o600 });
      renameSync(`${file}.new`, file);
      this.#fd = openSync(file, "a");
      this.#bytes = Buffer.byteLength(text);
    } catch (e) {
      this.#log?.warn(`the journal of calls in flight (${file}) could not be started, so they go unrecorded: ${e?.message ?? e}`);
    }
  }

  #write(line) {
    if (this.#fd === null) return;
    try {
      writeSync(this.#fd, line);
      this.#bytes += line.length;
      if (this.#bytes > JOURNAL_ROTATE_BYTES) this.#rewrite();
    } catch (e) {
      // A full disk: the calls go on unrecorded rather than refused.
      this.#log?.debug(`the journal of calls in flight could not be written: ${e?.message ?? e}`);
    }
  }

  // The time until which `account` may not sign in, or 0.
  heldUntil(account, now = Date.now()) {
    if (now - this.#readAt >= HOLDS_REREAD_MS) this.#reread(now);
    const held = account === null ? undefined : this.#holds[account];
    return held !== undefined && held.until > now ? held.until : 0;
  }

  // Notes that a call of `account` goes to the engine; give the answer
  // to `end` once the engine is done with it.
  begin(account, method, params) {
    // A journal a full disk stopped is started again once there may be room.
    if (this.#fd === null && !this.#ended && Date.now() - this.#triedAt >= JOURNAL_RETRY_MS) this.#rewrite();
    const n = this.#next++;
    const { digest, bytes } = digestOf(method, params);
    const line = `${JSON.stringify({ b: n, a: account, m: method, d: digest, s: bytes, t: Date.now() })}\n`;
    this.#open.set(n, line);
    this.#write(line);
    return n;
  }

  end(n) {
    if (!this.#open.delete(n)) return;
    this.#write(`${JSON.stringify({ e: n })}\n`);
  }

  // The front stops by itself (`why`): the calls still in flight did not
  // end it.
  stopped(why) {
    this.#ended = true;
    this.#write(`${JSON.stringify({ stopped: why })}\n`);
    if (this.#fd !== null) closeSync(this.#fd);
    this.#fd = null;
  }

  // Lets a held account in again: the operator's `surreal release`, run
  // while the front is stopped or running (the front reads the list at its
  // start and when it changes).
  static release(dir, account) {
    const file = path.join(dir, HOLDS);
    if (!existsSync(file)) return false;
    const holds = JSON.parse(readFileSync(file, "utf8"));
    if (holds[account] === undefined) return false;
    delete holds[account];
    writeFileSync(`${file}.new`, JSON.stringify(holds), { mode: 0o600 });
    renameSync(`${file}.new`, file);
    return true;
  }

  // Reads the list of held accounts again when `surreal release` changed it.
  #reread(now) {
    this.#readAt = now;
    const mtime = this.#holdsFileTime();
    if (mtime === this.#holdsMtime) return;
    this.#holdsMtime = mtime;
    this.#holds = mtime === null ? {} : this.#readHolds();
  }

  #holdsFileTime() {
    try {
      return statSync(path.join(this.#dir, HOLDS)).mtimeMs;
    } catch {
      return null;
    }
  }

  #readAt = 0;
  #holdsMtime = null;
  #triedAt = 0;
  #ended = false;
}
