// The record users' calls the engine is running, written down as they go
// in and out, so that a front that ended in the middle of them knows after
// its restart what was in flight and whose it was: its log names each
// call's account and the digest of what it sent. When the front ended by a
// fault (a signal such as SEGV or ABRT: a text the screens missed ended the
// engine, or the front's memory watch ended it past its bound), each call
// that was in flight is run again, alone, in a throwaway engine on a copy
// of the storage as the end left it, as its sender (run_alone.mjs,
// review_storage.mjs), so it meets what it met in the front: her rows, her
// permissions, the module's functions. The person whose call ends that
// engine too or passes its memory bound is held away from the database for
// a while, longer each time it happens again, so that no member can end
// the front over and over and keep the database from the others. A person
// whose call ran to its end there, or was still running well past the time
// it had run in the front before the fault, merely ran beside the fault
// and is not held. Until her calls have been judged, or someone else has
// been held for the fault, a person's sign-ins wait.
//
// A person reaches the database as more than one record user: her own
// account's access and the service's session access name the same record
// (`ns/db/access/id`), so a hold is of the person (`ns/db/id`), whatever
// access she signs in with. A front stopped from outside (SIGKILL, SIGTERM,
// the operator) holds nobody: its supervisor writes how it ended into the
// state folder (`ended`) before it starts it again, since a process that
// ends by a fault runs none of its own code. The accesses the operator
// names as the system's own programs' (KAVRO_FRONT_SYSTEM_ACCESSES) are
// never held: what they send is the system's code, and holding them would
// keep the database from everyone. A front that stops by itself says so
// last, and holds nobody at its next start.
//
// Only record users' calls are written down: the service and the operator
// sign in as system users, whose texts are the system's own. Writes go to
// the file at once without waiting for the disk: what the process wrote
// survives its own end, which is the case this is for. A call's text (its
// method and parameters) is kept in the journal while it is in flight
// (written over as it ends; call_journal.mjs), and after a fault until it
// has been run again.

import { randomBytes } from "node:crypto";
import {
  closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, renameSync, rm, rmSync, statSync, writeFileSync, writeSync,
} from "node:fs";
import path from "node:path";
import { CborCodec } from "surrealdb";

import { BOUND_NOTE, callsLeftIn, JOURNAL, journalBytes, sha256 } from "./call_journal.mjs";
import { mib } from "./memory_bound.mjs";
import { copyStorage, dropStorage } from "./review_storage.mjs";
import { RUN_ALONE_MS, runAlone } from "./run_alone.mjs";

// How long a person is held the first time; each further time within
// STRIKES_FORGOTTEN_MS of the last doubles it, up to HOLD_CAP_MS. One who
// ends the front again and again gets about a dozen tries a day, each
// costing the others the few seconds of a restart.
export const DEFAULT_HOLD_MS = 60_000;
const HOLD_CAP_MS = 24 * 3600_000;
const STRIKES_FORGOTTEN_MS = 24 * 3600_000;

// The largest text kept while its call is in flight: a member's statements
// are far smaller. A call whose text was not kept cannot be run again, and
// after a fault its person is held as one whose call was in flight (else a
// sender would pad her text past this to go free).
export const TEXT_KEEP_BYTES = 1 << 20;

// The journal is written again from its start, with only the calls still
// in flight, once it has grown past this: the texts of members' calls make
// it long (see #wrap).
const JOURNAL_ROTATE_BYTES = 8 << 20;
// What an ended call's kept text is written over with, a piece at a time.
const BLANK = Buffer.alloc(64 << 10, 0x20);
// How often a journal that could not be written is tried again.
const JOURNAL_RETRY_MS = 60_000;

// How often the list of held persons is looked at again for an
// operator's release.
const HOLDS_REREAD_MS = 1000;

const HOLDS = "held.json";
const ENDED = "ended";
// The calls of a fault still to be run again, with their texts, should the
// front end again before it has judged them.
const REVIEW = "review.json";

// How the supervisor words a fault of the process: the signals the
// engine's own crash raises (a stack overflow, an abort, a bad access).
const FAULT = /\bsignal (?:SEGV|ABRT|BUS|ILL|FPE|TRAP|SYS)\b/;

const codec = new CborCodec({});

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

// The access of an account, and the person it is (`ns/db/id`): the same
// record signed in through any access.
export const accessOf = (account) => String(account).split("/")[2];
export function personOf(account) {
  const parts = String(account).split("/");
  return [parts[0], parts[1], parts.slice(3).join("/")].join("/");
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
  return { digest: sha256(text), bytes: Buffer.byteLength(text) };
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
    "because a request it sent ended the database front when it ran. The front keeps such an account away " +
    "for a while (longer each time) so that no request can end it again and again; an operator can let it in sooner " +
    "with `surreal release`.",
  details: { kind: "Auth", details: { kind: "NotAllowed" } },
});

// Whether an RPC error is the refusal of a held account, which says why and
// until when wherever the account is refused.
export const isAccountHeld = (error) => error?.[HOLD] === true;

// What a call run again alone did, as the log says it.
function verdictWords(verdict, bound) {
  switch (verdict.kind) {
    case "bound":
      return `passed the memory bound of ${mib(bound)} there`;
    case "ended":
      return `ended that engine too (${verdict.detail}${verdict.output ? `: ${verdict.output.split("\n").at(-1)}` : ""})`;
    case "time":
      return `was still running there after ${verdict.ms / 1000} s, well past the ${(verdict.ranMs / 1000).toFixed(1)} s it had run ` +
        "in the front when the front ended";
    case "ran":
      return `ran to its end there in ${(verdict.ms / 1000).toFixed(1)} s`;
    default:
      return `could not be run there: ${verdict.detail}`;
  }
}

// A call still running when its time to be run again is up had done, when
// the front ended, less than it has done there: it did not end the front by
// itself. That time is twice what it had run in the front, and at least
// RUN_ALONE_MS, so a sender who waits (`sleep`) before the fatal step is
// still seen to take it, however long she waited (each statement's own
// wait is bounded: statement_time.mjs).
const guilty = (verdict) => verdict.kind === "bound" || verdict.kind === "ended";
export const timeToRunAgain = (ranMs) => Math.max(RUN_ALONE_MS, 2 * ranMs + 5000);

// How many calls are run again at once: each may take the memory bound
// beside the front, so two take at most twice it. Two let the sender's be
// told while a bystander's long one runs beside it.
const RUN_AT_ONCE = 2;

// The state folder's copy of the storage the calls of a fault run again on.
const REVIEW_STORAGE = "review-storage";

// The order in which the calls of a fault are run again, most likely first
// to have ended it: after a fault of the memory bound, those in flight
// since before the front's memory began its last climb, latest first (a
// growth begins as its call does), then those begun during it; after
// another fault, latest first. `samples` are the watch's readings
// ([ms, bytes]) up to the end.
export function suspicionOrder(calls, samples = []) {
  const latestFirst = (a, b) => b.t - a.t;
  if (samples.length === 0) return [...calls].sort(latestFirst);
  const low = Math.min(...samples.map(([, bytes]) => bytes));
  const high = Math.max(...samples.map(([, bytes]) => bytes));
  const foot = low + (high - low) / 4;
  let climb = samples[0][0];
  for (const [t, bytes] of samples) if (bytes <= foot) climb = t;
  const before = calls.filter((c) => c.t <= climb).sort(latestFirst);
  const during = calls.filter((c) => c.t > climb).sort((a, b) => a.t - b.t);
  return [...before, ...during];
}

// The record user an account names (`ns/db/access/id`), as a call run
// again signs in.
function senderOf(account) {
  const parts = String(account).split("/");
  return { ns: parts[0], db: parts[1], ac: parts[2], id: parts.slice(3).join("/") };
}

export class CallsInFlight {
  #dir;
  #log;
  #holdMs;
  #systemAccesses;
  #runAlone;
  #fd = null;
  #bytes = 0; // where the journal's next line goes
  #next = 1;
  // call number -> { head: its line's members as JSON without its end,
  // body, form and textBytes: its kept text (body null: none), line: its
  // record under the journal's epoch, at: the record's place in the journal
  // (null: not written), textAt: its kept text's place in the record }
  #open = new Map();
  #holds = {}; // person -> { until, strikes, last, digest }
  #judging = new Map(); // person -> the promise of her calls' judgement
  #review = Promise.resolve();

  // Reads what the front's last run left in `dir`: after a fault, the calls
  // still in flight there are run again, and their persons held as they
  // are judged. Starts a fresh journal. `systemAccesses`: the names of the
  // accesses that are never held; `runAlone(text, timeMs, sender)` runs a
  // kept text again (run_alone.mjs with the front's memory bound, stack
  // and statement time bound: `bound`, `stackBytes`, `statementSeconds`).
  // `storage` is the front's storage, not yet opened again: the calls of a
  // fault run again on a copy of it, as their senders.
  static open(dir, {
    log, holdMs = DEFAULT_HOLD_MS, systemAccesses = [], now = Date.now(), bound = null, stackBytes = null, statementSeconds = null,
    storage = null, runAlone: run = null,
  } = {}) {
    const calls = new CallsInFlight(dir, log, holdMs, new Set(systemAccesses), bound);
    calls.#runAlone = run ?? ((text, timeMs, sender) =>
      runAlone(text, { bound, stackBytes, timeMs, statementSeconds, storage: calls.#reviewStorage, as: sender }));
    calls.#start(now, storage);
    return calls;
  }

  #bound;
  #reviewStorage = null; // the copy of the storage a fault's calls run again on

  constructor(dir, log, holdMs, systemAccesses, bound) {
    this.#dir = dir;
    this.#log = log;
    this.#holdMs = holdMs;
    this.#systemAccesses = systemAccesses;
    this.#bound = bound;
  }

  // A front whose disk is full must still start (its reads go on): what
  // cannot be written here is said in the log and goes unrecorded.
  #start(now, storage) {
    try {
      mkdirSync(this.#dir, { recursive: true, mode: 0o700 });
    } catch (e) {
      this.#log?.warn(`the front's state folder ${this.#dir} could not be made, so no call in flight is written down: ${e?.message ?? e}`);
      return;
    }
    this.#holds = this.#readHolds();
    const note = this.#readBoundNote();
    // When the front ended: the watch's note says it, else the supervisor's
    // word, written once it saw the end, is no earlier.
    const endedAt = note?.at ?? this.#endedAt() ?? now;
    const supervisor = this.#readEnded();
    const ended = note === null ? supervisor : `by its memory bound${supervisor === null ? "" : `, ${supervisor}`}`;
    const left = this.#leftInFlight();
    const suspects = this.#readReview();
    if (note !== null) {
      this.#log?.warn(`the database front ended by its memory bound: ${mib(note.resident)} resident against its bound of ` +
        `${mib(note.bound)} (KAVRO_FRONT_MEMORY_MIB) at ${new Date(note.at).toISOString()}, with ${note.calls?.length ?? 0} ` +
        "record users' calls in flight");
    }
    for (const call of left) {
      const why = this.#notJudged(call, ended, note !== null);
      if (why === null) suspects.push({ ...withoutCall(call), ended, text: keptText(call), ranMs: Math.max(0, endedAt - call.t) });
      else this.#log?.warn(`${this.#ranWhile(call, ended)}; the account is not held: ${why}`);
    }
    const fault = note !== null || (ended !== null && FAULT.test(ended));
    if (fault && left.length === 0) this.#log?.warn(`the database front ended (${ended}) with no record user's call in flight: nobody is held`);
    this.#writeReview(suspects);
    this.#holdsMtime = this.#holdsFileTime();
    this.#readAt = now;
    this.#dropAside();
    this.#rewrite();
    // The copies an earlier run's calls ran again on, had it ended first.
    for (const name of readdirSync(this.#dir)) {
      if (name.startsWith(`${REVIEW_STORAGE}.run-`)) rmSync(path.join(this.#dir, name), { recursive: true, force: true });
    }
    if (suspects.length === 0) {
      rmSync(path.join(this.#dir, REVIEW_STORAGE), { recursive: true, force: true });
      return;
    }
    this.#copyForReview(storage);
    this.#judge(suspects, Array.isArray(note?.samples) ? note.samples : []);
  }

  // The copy of the storage the calls of a fault run again on, taken before
  // the front opens it again (those of an earlier fault still to be judged
  // run on it too). Without one they run on an empty database.
  #copyForReview(storage) {
    if (storage === null) return;
    const folder = path.join(this.#dir, REVIEW_STORAGE);
    try {
      const started = performance.now();
      this.#reviewStorage = copyStorage(storage, folder);
      this.#log?.info(`the storage as the front's end left it is copied for its calls to run again on, each as its sender ` +
        `(${folder}, in ${(performance.now() - started).toFixed(0)} ms)`);
    } catch (e) {
      this.#log?.warn(`the storage could not be copied for the calls of the fault to run again on (${e?.message ?? e}): ` +
        "they run again on an empty database, where a call that needs the data cannot be told");
    }
  }

  #readHolds() {
    const file = path.join(this.#dir, HOLDS);
    if (!existsSync(file)) return {};
    try {
      const read = JSON.parse(readFileSync(file, "utf8"));
      if (read === null || typeof read !== "object" || Array.isArray(read)) return {};
      if (read.persons !== null && typeof read.persons === "object") return read.persons;
      // An earlier front's list, by account: each holds its person now.
      const holds = {};
      for (const [account, held] of Object.entries(read)) {
        const person = personOf(account);
        if (holds[person] === undefined || holds[person].until < held.until) holds[person] = held;
      }
      return holds;
    } catch (e) {
      this.#log?.warn(`the front's list of held accounts (${file}) could not be read and is started afresh: ${e?.message ?? e}`);
      return {};
    }
  }

  #readJson(name) {
    const file = path.join(this.#dir, name);
    if (!existsSync(file)) return null;
    try {
      return JSON.parse(readFileSync(file, "utf8"));
    } catch {
      return null;
    } finally {
      rmSync(file, { force: true });
    }
  }

  // What the memory watch saw as it ended the last run, or null; read once.
  #readBoundNote() {
    const note = this.#readJson(BOUND_NOTE);
    return note !== null && typeof note === "object" && Number.isFinite(note.resident) ? note : null;
  }

  // The calls of an earlier fault not yet judged when the front ended again.
  #readReview() {
    const review = this.#readJson(REVIEW);
    return Array.isArray(review) ? review : [];
  }

  // The calls the journal began and never ended, unless the run that wrote
  // it stopped by itself.
  #leftInFlight() {
    return callsLeftIn(journalBytes(this.#dir));
  }

  // When the supervisor wrote how the front's last run ended, or null.
  #endedAt() {
    try {
      return statSync(path.join(this.#dir, ENDED)).mtimeMs;
    } catch {
      return null;
    }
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

  // Why `call` is not judged (nor held), or null when it is run again.
  #notJudged(call, ended, byBound) {
    if (ended === null) return "no supervisor said how the front ended";
    if (!byBound && !FAULT.test(ended)) return "the front was stopped from outside, not by a fault";
    const access = accessOf(call.a);
    if (this.#systemAccesses.has(access)) return `its access ${access} is one of the system's own (KAVRO_FRONT_SYSTEM_ACCESSES)`;
    return null;
  }

  #ranWhile(call, ended) {
    return `the database front ended${ended === null ? "" : ` (${ended})`} while a call of the record user ${call.a} ran ` +
      `(method ${call.m}, sha256 ${call.d}, ${call.s} bytes, begun ${new Date(call.t).toISOString()})`;
  }

  // Runs the suspects' calls again, RUN_AT_ONCE at a time in the order of
  // suspicionOrder, each person's text once, and holds or clears each
  // person as her calls are judged. Once one is held for the fault, the
  // others' sign-ins wait no longer (a fault has one sender, and a
  // bystander's long call would keep her out for as long as it runs): their
  // calls are still judged, and a person found then is held from then on.
  #judge(suspects, samples) {
    const byPerson = new Map();
    for (const call of suspects) {
      const person = personOf(call.a);
      if (!byPerson.has(person)) byPerson.set(person, []);
      byPerson.get(person).push(call);
    }
    const pending = new Map([...byPerson].map(([person, calls]) => [person, calls.length]));
    const settle = new Map();
    for (const person of byPerson.keys()) {
      this.#judging.set(person, new Promise((resolve) => settle.set(person, resolve)));
    }
    const letIn = (person) => {
      this.#judging.delete(person);
      settle.get(person)?.();
    };
    const found = new Set();
    const outcomes = { ran: 0, time: 0, failed: 0 };
    let left = [...suspects];
    const groups = new Map();
    for (const call of suspicionOrder(suspects, samples)) {
      const key = call.text === null ? `unkept ${call.b}` : `${personOf(call.a)} ${call.d}`;
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(call);
    }
    const queue = [...groups.values()];
    const judgeOne = async (calls) => {
      const text = calls[0].text;
      const ranMs = Math.max(...calls.map((c) => c.ranMs ?? 0));
      const verdict = text === null ? { kind: "unkept" }
        : { ...(await this.#runAlone(Buffer.from(text, "base64"), timeToRunAgain(ranMs), senderOf(calls[0].a))), ranMs };
      for (const call of calls) {
        const person = personOf(call.a);
        if (this.#sentence(call, verdict, found.has(person))) {
          // Only a call seen to end the front there tells the fault's
          // cause; one held for a text not kept tells nothing of it.
          const first = found.size === 0 && guilty(verdict);
          found.add(person);
          if (first) for (const other of byPerson.keys()) if (other !== person) letIn(other);
        } else {
          outcomes[verdict.kind === "ran" || verdict.kind === "time" ? verdict.kind : "failed"]++;
        }
        left = left.filter((c) => c !== call);
        this.#writeReview(left);
        pending.set(person, pending.get(person) - 1);
        if (pending.get(person) === 0) letIn(person);
      }
    };
    const worker = async () => {
      for (let calls = queue.shift(); calls !== undefined; calls = queue.shift()) await judgeOne(calls);
    };
    this.#review = (async () => {
      await Promise.all(Array.from({ length: Math.min(RUN_AT_ONCE, queue.length) }, worker));
      if (this.#reviewStorage !== null) {
        dropStorage(this.#reviewStorage);
        this.#reviewStorage = null;
      }
      if (found.size === 0) {
        const parts = [
          [outcomes.ran, "ran again alone to its end"],
          [outcomes.time, "was still running again alone well past the time it had run in the front"],
          [outcomes.failed, "could not be run again"],
        ].filter(([n]) => n > 0);
        const ran = parts.length === 1 && outcomes.ran === suspects.length
          ? `each of the ${suspects.length} record users' calls in flight ran again alone to its end`
          : `of the ${suspects.length} record users' calls in flight, ${parts.map(([n, what]) => `${n} ${what}`).join(", ")}`;
        this.#log?.warn(`nothing could be told of what ended the database front (${suspects[0].ended}): ${ran}, so none of ` +
          "them is known to have ended it; nobody is held");
      }
    })();
  }

  // Holds or clears the person of `call` by what it did run again alone;
  // whether it holds her. A person held already for this fault is held no
  // longer for another of her calls.
  #sentence(call, verdict, heldForThis) {
    const ran = this.#ranWhile(call, call.ended);
    const person = personOf(call.a);
    if (verdict.kind === "unkept") {
      const why = call.s > TEXT_KEEP_BYTES ? `it was ${call.s} bytes, over the ${mib(TEXT_KEEP_BYTES)} the front keeps`
        : "it could not be written";
      this.#log?.warn(`${ran}; its text was not kept (${why}), so it could not be run again, and its person ${person} is held as ` +
        `one whose call was in flight: ${this.#hold(person, call, heldForThis)}`);
      return true;
    }
    const where = this.#reviewStorage === null ? "in a throwaway engine" : "in a throwaway engine on a copy of the storage, as its sender";
    if (guilty(verdict)) {
      this.#log?.warn(`${ran}; run again alone ${where}, it ${verdictWords(verdict, this.#bound)}, so it is taken for ` +
        `what ended the front: ${this.#hold(person, call, heldForThis)}`);
      return true;
    }
    const cleared = verdict.kind === "ran" ? "so it did not end the front"
      : verdict.kind === "time" ? "so it did not end the front by itself" : "so nothing can be told of it";
    this.#log?.warn(`${ran}; run again alone ${where}, it ${verdictWords(verdict, this.#bound)}, ${cleared}: ` +
      "the account is not held for it");
    return false;
  }

  // Holds `person` for the call `call` sent; what the log says of it.
  #hold(person, call, again) {
    const now = Date.now();
    // An operator's release since the last look stands.
    this.#reread(now);
    const previous = this.#holds[person];
    let held = previous;
    if (!again) {
      const strikes = previous !== undefined && now - previous.last < STRIKES_FORGOTTEN_MS ? previous.strikes + 1 : 1;
      const until = now + Math.min(HOLD_CAP_MS, this.#holdMs * 2 ** (strikes - 1));
      held = { until: Math.max(until, previous?.until ?? 0), strikes, last: now, digest: call.d };
      this.#holds[person] = held;
      this.#writeHolds();
    }
    return `the person ${person} may not sign in on any access until ${new Date(held.until).toISOString()} ` +
      `(time ${held.strikes} within a day)`;
  }

  // The holds are kept in memory as well: a list that cannot be written
  // holds its persons until the front ends.
  #writeHolds() {
    this.#writeState(HOLDS, { persons: this.#holds }, "list of held accounts");
    this.#holdsMtime = this.#holdsFileTime();
  }

  #writeReview(calls) {
    if (calls.length === 0) rmSync(path.join(this.#dir, REVIEW), { force: true });
    else this.#writeState(REVIEW, calls, "list of calls to run again");
  }

  #writeState(name, value, what) {
    const file = path.join(this.#dir, name);
    try {
      writeFileSync(`${file}.new`, JSON.stringify(value), { mode: 0o600 });
      renameSync(`${file}.new`, file);
    } catch (e) {
      this.#log?.warn(`the front's ${what} (${file}) could not be written: ${e?.message ?? e}`);
    }
  }

  // Journals a rotation moved aside and a run that ended did not get to
  // remove.
  #dropAside() {
    try {
      for (const name of readdirSync(this.#dir)) {
        if (name.startsWith(`${JOURNAL}.old`)) rmSync(path.join(this.#dir, name), { force: true });
      }
    } catch {
      // Nothing to read: nothing was left.
    }
  }

  // A fresh journal holding the calls still in flight, in a new file;
  // without one (the disk full) the calls go on unrecorded.
  #rewrite() {
    this.#triedAt = Date.now();
    const file = path.join(this.#dir, JOURNAL);
    if (this.#fd !== null) closeSync(this.#fd);
    this.#fd = null;
    this.#epoch = randomBytes(6).toString("hex");
    const lines = this.#relaid();
    try {
      writeFileSync(`${file}.new`, lines, { mode: 0o600 });
      // Moved aside first: ext4 writes a file renamed over another out at
      // once, some milliseconds a rotation; and let go of off the main
      // thread, as unlinking 8 MiB held it for tens of milliseconds on a
      // busy disk. Until the new one is in its place, it is the one read
      // (journalBytes).
      let aside = null;
      try {
        aside = `${file}.old.${this.#rotations++}`;
        renameSync(file, aside);
      } catch (e) {
        if (e?.code !== "ENOENT") throw e;
        aside = null;
      }
      renameSync(`${file}.new`, file);
      if (aside !== null) rm(aside, { force: true }, () => {});
      // Not in append mode: an ended call's text is blanked where it stands.
      this.#fd = openSync(file, "r+");
      this.#bytes = Buffer.byteLength(lines);
    } catch (e) {
      for (const entry of this.#open.values()) entry.at = null;
      this.#log?.warn(`the journal of calls in flight (${file}) could not be started, so they go unrecorded: ${e?.message ?? e}`);
    }
  }

  // The journal starts again at its beginning, in the same file, under a
  // new epoch: the calls still in flight first, in one write, and what
  // follows them of the earlier epoch is no longer read (call_journal.mjs).
  // The file's pages stay the front's: a journal written afresh in a new
  // file cost each call's text twice as much to write. The texts of the
  // calls moved are blanked where they stood.
  #wrap() {
    const before = [...this.#open.values()].filter((entry) => entry.at !== null && entry.textBytes > 0)
      .map((entry) => [entry.at + entry.textAt, entry.at + entry.textAt + entry.textBytes]);
    this.#epoch = randomBytes(6).toString("hex");
    const lines = this.#relaid();
    const written = writeSync(this.#fd, lines, 0);
    this.#bytes = written;
    for (const [from, to] of before) this.#blank(Math.max(from, written), to);
  }

  // The lines of the calls in flight under the journal's epoch, each
  // entry's place noted as they would stand from the journal's start.
  #relaid() {
    let at = 0;
    const lines = [];
    for (const entry of this.#open.values()) {
      entry.line = this.#lineOf(entry);
      entry.at = at;
      at += Buffer.byteLength(entry.line);
      lines.push(entry.line);
    }
    return lines.join("");
  }

  // A call's record under the journal's epoch (`textAt`: where its kept
  // text starts in it).
  #lineOf(entry) {
    if (entry.body === null) return `${entry.head},"g":"${this.#epoch}"}\n`;
    const head = `${entry.head},"g":"${this.#epoch}","f":"${entry.form}","k":${entry.textBytes}}`;
    entry.textAt = Buffer.byteLength(head) + 1;
    return `${head}\n${entry.body}\n`;
  }

  // Writes spaces over the journal's bytes from `from` to `to`.
  #blank(from, to) {
    for (let at = from; at < to; ) {
      const piece = Math.min(BLANK.length, to - at);
      writeSync(this.#fd, BLANK, 0, piece, at);
      at += piece;
    }
  }

  // Writes `line` at the journal's end (and notes its place in `entry`).
  #write(line, entry = null) {
    if (this.#fd === null) return;
    try {
      const written = writeSync(this.#fd, line, this.#bytes);
      if (entry !== null) entry.at = this.#bytes;
      this.#bytes += written;
      if (this.#bytes > JOURNAL_ROTATE_BYTES) this.#wrap();
    } catch (e) {
      // A full disk: the calls go on unrecorded rather than refused, and
      // the journal, which may hold part of the line, is started afresh
      // once there may be room.
      this.#log?.debug(`the journal of calls in flight could not be written: ${e?.message ?? e}`);
      this.#lost();
    }
  }

  #lost() {
    try {
      closeSync(this.#fd);
    } catch {
      // Closed already.
    }
    this.#fd = null;
    for (const entry of this.#open.values()) entry.at = null;
  }

  // The text of a call to keep while it is in flight ({ form, body }: see
  // call_journal.mjs), or null when it is too large or cannot be encoded.
  // A query's own text goes as it was sent (no escaping, no copy of it
  // into a line): the whole cost is its write.
  #keptOf(method, params, textBytes) {
    try {
      if (method === "query" && typeof params[0] === "string" && params.length <= 2) {
        const vars = JSON.stringify(params[1] ?? {}, plainOnly);
        return { form: "q", body: `${vars}\n${params[0]}`, bytes: Buffer.byteLength(vars) + 1 + textBytes };
      }
      const json = JSON.stringify({ m: method, p: params }, plainOnly);
      return json.length > TEXT_KEEP_BYTES ? null : { form: "j", body: json, bytes: Buffer.byteLength(json) };
    } catch {
      // A value of the engine's own types (a record id, a date, NONE).
    }
    try {
      const bytes = codec.encode({ m: method, p: params });
      if (bytes.byteLength > TEXT_KEEP_BYTES) return null;
      const body = Buffer.from(bytes).toString("base64");
      return { form: "x", body, bytes: body.length };
    } catch {
      return null;
    }
  }

  // The time until which `account`'s person may not sign in, or 0. The
  // system's own accesses are never held.
  heldUntil(account, now = Date.now()) {
    if (account === null || this.#systemAccesses.has(accessOf(account))) return 0;
    if (now - this.#readAt >= HOLDS_REREAD_MS) this.#reread(now);
    const held = this.#holds[personOf(account)];
    return held !== undefined && held.until > now ? held.until : 0;
  }

  // A promise that settles once the calls `account`'s person had in flight
  // when the front ended by a fault have been run again (see heldUntil
  // then), or null when she had none still to judge.
  judging(account) {
    if (account === null || this.#judging.size === 0) return null;
    return this.#judging.get(personOf(account)) ?? null;
  }

  // Settles once every call of the last fault has been judged.
  get judged() {
    return this.#review;
  }

  // Notes that a call of `account` goes to the engine; give the answer
  // to `end` once the engine is done with it.
  begin(account, method, params) {
    // A journal a full disk stopped is started again once there may be room.
    if (this.#fd === null && !this.#ended && Date.now() - this.#triedAt >= JOURNAL_RETRY_MS) this.#rewrite();
    const n = this.#next++;
    const query = method === "query" && typeof params[0] === "string";
    const bytes = query ? Buffer.byteLength(params[0]) : null;
    const kept = this.#fd !== null && !this.#systemAccesses.has(accessOf(account)) && (bytes ?? 0) <= TEXT_KEEP_BYTES
      ? this.#keptOf(method, params, bytes) : null;
    // A kept query's digest is told from its text when it is needed.
    const known = kept !== null && kept.form === "q" ? { bytes } : digestOf(method, params);
    // Its line's members but the journal's epoch, as JSON without its end.
    const named = { b: n, a: account, m: method, ...(known.digest === undefined ? {} : { d: known.digest }), s: known.bytes, t: Date.now() };
    const head = JSON.stringify(named).slice(0, -1);
    const entry = kept === null ? { head, body: null, form: null, textBytes: 0, textAt: 0, at: null, line: "" }
      : { head, body: kept.body, form: kept.form, textBytes: kept.bytes, textAt: 0, at: null, line: "" };
    entry.line = this.#lineOf(entry);
    this.#open.set(n, entry);
    this.#write(entry.line, entry);
    return n;
  }

  end(n) {
    const entry = this.#open.get(n);
    if (entry === undefined) return;
    this.#open.delete(n);
    // Its end is written first: a front that ends between the two writes
    // then leaves a call known to be over, not one in flight whose text is
    // gone, which could be neither run again nor cleared.
    const epoch = this.#epoch;
    this.#write(`${JSON.stringify({ e: n, g: this.#epoch })}\n`);
    // Its text is kept no longer than the call is in flight: it is written
    // over with spaces where it stands. A rotation that the end's record
    // set off laid the journal again from its start, over part of that
    // place: only what lies past the new lines is blanked, as the rotation
    // blanks the texts it moved.
    if (entry.textBytes > 0 && entry.at !== null && this.#fd !== null) {
      const from = entry.at + entry.textAt;
      try {
        this.#blank(this.#epoch === epoch ? from : Math.max(from, this.#bytes), from + entry.textBytes);
      } catch (e) {
        this.#log?.debug(`the journal of calls in flight could not be written: ${e?.message ?? e}`);
        this.#lost();
      }
    }
  }

  // The front stops by itself (`why`): the calls still in flight did not
  // end it.
  stopped(why) {
    this.#ended = true;
    this.#write(`${JSON.stringify({ stopped: why, g: this.#epoch })}\n`);
    if (this.#fd !== null) closeSync(this.#fd);
    this.#fd = null;
  }

  // Lets a held person in again, on every access: the operator's `surreal
  // release` with the account as the log names it (or the person,
  // `ns/db/id`), run while the front is stopped or running (the front reads
  // the list at its start and when it changes). Her earlier times still
  // count: should a call of hers end the front again within the day, she is
  // held longer. The person released, or null when she was not held.
  static release(dir, account, now = Date.now()) {
    const file = path.join(dir, HOLDS);
    if (!existsSync(file)) return null;
    const calls = new CallsInFlight(dir, null, DEFAULT_HOLD_MS, new Set(), null);
    const holds = calls.#readHolds();
    const person = holds[account] !== undefined ? account : personOf(account);
    if (!(holds[person]?.until > now)) return null;
    holds[person] = { ...holds[person], until: now };
    writeFileSync(`${file}.new`, JSON.stringify({ persons: holds }), { mode: 0o600 });
    renameSync(`${file}.new`, file);
    return person;
  }

  // Reads the list of held persons again when `surreal release` changed it.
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
  #rotations = 0;
  #epoch = "";
  #holdsMtime = null;
  #triedAt = 0;
  #ended = false;
}

// A journal entry's members but the call it kept (which the list of calls
// still to judge keeps as keptText gives it).
function withoutCall(entry) {
  const named = { ...entry };
  delete named.call;
  return named;
}

// A call's kept text as the throwaway engine takes it (base64 of CBOR
// `{m, p}`), from its journal entry, or null.
function keptText(call) {
  if (call.call === null) return null;
  try {
    return Buffer.from(codec.encode(call.call)).toString("base64");
  } catch {
    return null;
  }
}

// JSON.stringify's replacer that lets through only what JSON carries as it
// is: anything else (a class's value, one JSON would write as text such as
// a record id or a date, NONE, a big integer) throws. `this[key]` is the
// value before its own toJSON.
function plainOnly(key, value) {
  const original = this[key];
  if (original === undefined || typeof original === "bigint" || (typeof original === "number" && !Number.isFinite(original))) {
    throw NOT_PLAIN;
  }
  if (original !== null && typeof original === "object" && !Array.isArray(original)) {
    const proto = Object.getPrototypeOf(original);
    if (proto !== Object.prototype && proto !== null) throw NOT_PLAIN;
  }
  return value;
}
const NOT_PLAIN = new Error("not plain JSON");
