// The embedded engine. The native engine takes concurrent `execute` calls
// (a slow query in one session does not hold up another), so requests go
// straight through; only exports, which act on the engine's default
// session, take turns. Live notifications are fanned out to whoever
// registered the engine session that started the query.

import { createRequire } from "node:module";
import { CborCodec, Uuid } from "surrealdb";

import { storageFolder } from "../storage/disk_guard.mjs";
import { LiveRefresh } from "../live/live_refresh.mjs";
import { intervalMs, LogSync } from "../storage/log_sync.mjs";
import { callMayWrite, scanText } from "../reading/write_screen.mjs";

const require = createRequire(import.meta.url);

// The stack of each of the engine's threads when the front sets no memory
// bound (memory_bound.mjs makes it larger than the bound). Rust's default
// of 2 MiB holds about 680 levels of the deepest trees the engine builds
// of an expression (a run of prefix operators or a chain of binary ones);
// this holds about 20 times the front's nesting limit (nesting.mjs). Only
// address space is reserved: a thread's pages are used as deep as it
// recurses.
const ENGINE_STACK_BYTES = 64 << 20;

// The stack the engine's threads get for `stackBytes` (undefined: the
// front's own): an operator's larger choice stands.
export function engineStackBytes(stackBytes = ENGINE_STACK_BYTES) {
  const chosen = Number(process.env.RUST_MIN_STACK);
  return chosen >= stackBytes ? chosen : stackBytes;
}

function loadNative(stackBytes) {
  // The engine's threads take their stack size from here when it spawns
  // them.
  process.env.RUST_MIN_STACK = String(engineStackBytes(stackBytes));
  const entry = new URL(import.meta.resolve("@surrealdb/node"));
  const dir = entry.pathname.replace(/[^/]+$/, "");
  const arch = process.arch === "arm64" ? "arm64" : "x64";
  return require(`${dir}surrealdb-node.linux-${arch}-gnu.node`);
}

// surrealkv's cache of the blocks it has read. The engine's own bound is
// far above what a local stack has room for: the front's memory grew with
// the data read and written (1.3 GiB at 180,000 notes of 2 KiB, against
// 0.37 GiB at this bound) and never came back. Point reads cost the same at
// this bound; a scan of every note takes about a third longer, as its
// blocks come from the system's file cache.
const SURREALKV_BLOCK_CACHE_BYTES = 64 << 20;

// rocksdb's cache of the blocks it has read (its row and blob caches take
// the same setting; the engine's own is half the machine's memory). It also
// bounds the transactions rocksdb takes: once one transaction had written
// more than about this much (with the tables in memory below), every write
// after it waited for good, reads and the front's HTTP loop still
// answering. At 64 MiB, 20,000 rows of 2 KiB updated in one transaction
// twice in a row did; at 512 MiB one of 80,000 rows three times did not. At
// this bound transactions of 200,000 such rows (400 MB, the front at
// 1.6 GB while one ran) went in three times in a row, each write after them
// answered. The cache holds no more than the blocks read and the tables in
// memory: a front that read 120,000 notes kept 0.44 GiB at the engine's own
// bound (docs/benchmarks.md).
const ROCKSDB_BLOCK_CACHE_BYTES = 1 << 30;

// rocksdb's tables in memory: each takes writes until it holds this much,
// and at most this many are kept while the full ones are written out. The
// engine's own 128 MiB times 8 let the front grow by a gigabyte under a
// burst of writes (the full tables are kept to check transactions against);
// at this bound 80,000 notes of 2 KiB went in as fast. They also bound the
// largest statement rocksdb can check against the writes of others: one
// that writes more at once while others write is refused (an index over
// many rows is then defined CONCURRENTLY: database-front.md).
const ROCKSDB_WRITE_BUFFER_BYTES = 32 << 20;
const ROCKSDB_WRITE_BUFFERS = 2;

// What bounds the storage's memory, by the engine's settings; an operator's
// own value of any of them stands.
const CACHE_BOUNDS = {
  "SURREAL_SURREALKV_BLOCK_CACHE_CAPACITY": SURREALKV_BLOCK_CACHE_BYTES,
  "SURREAL_ROCKSDB_BLOCK_CACHE_SIZE": ROCKSDB_BLOCK_CACHE_BYTES,
  "SURREAL_ROCKSDB_WRITE_BUFFER_SIZE": ROCKSDB_WRITE_BUFFER_BYTES,
  "SURREAL_ROCKSDB_MAX_WRITE_BUFFER_NUMBER": ROCKSDB_WRITE_BUFFERS,
  // A full table is written out alone, not held until a second one fills.
  "SURREAL_ROCKSDB_MIN_WRITE_BUFFER_NUMBER_TO_MERGE": 1,
};

function boundCaches() {
  for (const [name, value] of Object.entries(CACHE_BOUNDS)) {
    if (!process.env[name]) process.env[name] = String(value);
  }
}

// The storage as the engine opens it, and the front's own flush of its log:
// a rocksdb storage asked to flush at an interval is opened with the
// engine's `sync=never` and its log flushed by the front (see LogSync).
function storageForm(url) {
  const m = /^rocksdb:\/\/([^?]+)\?(.*)$/.exec(url);
  if (!m) return { url, every: null };
  const params = new URLSearchParams(m[2]);
  const every = intervalMs(params.get("sync") ?? "");
  if (every === null) return { url, every: null };
  params.set("sync", "never");
  return { url: `rocksdb://${m[1]}?${params}`, every };
}

export const codec = new CborCodec({});

// The reading of a text that only parses (a probe whose statements sit in a
// block that never runs): whatever its words, it writes nothing, can end no
// credential, and is no client's query running.
export const RUNS_NOTHING = Object.freeze({ refusal: null, writes: false, upkeep: false, functions: new Set() });

const ENGINE_STOPPED = Object.freeze({ code: -32000, message: "The database front has stopped: this request was not run." });

function isErrorAnswer(answer) {
  return answer !== null && typeof answer === "object" && !Array.isArray(answer) && !(answer instanceof Map) &&
    "error" in answer && Object.keys(answer).length === 1;
}

// The engine's answer when its storage could not take a commit (the disk
// full or failing): surrealkv's write-ahead log ("WAL error: IO error"), or
// rocksdb's log or tables ("IO error"). After one, the engine takes no
// commit again: on surrealkv the next ones wait for good or abort the
// process, on rocksdb each is refused until the storage is opened again.
const STORAGE_FAILURE = /^There was a problem with a transaction: (?:WAL error: )?IO error/;

// The engine's text of a storage failure in an answer, or null. Only the
// engine words an error so at its start: a THROW's text starts "An error
// occurred: ".
function storageFailure(answer) {
  if (isErrorAnswer(answer)) {
    const message = String(answer.error?.message ?? "");
    return STORAGE_FAILURE.test(message) ? message : null;
  }
  if (!Array.isArray(answer)) return null;
  for (const statement of answer) {
    const text = statement?.status === "ERR" ? statement.result : undefined;
    if (typeof text === "string" && STORAGE_FAILURE.test(text)) return text;
  }
  return null;
}

// Calls that change no stored data, so no credential can have ended by them.
const KEEPS_CREDENTIALS = new Set([
  "ping", "version", "info", "use", "let", "set", "unset", "select", "attach", "detach", "sessions", "begin", "cancel",
  "live", "kill", "invalidate", "reset",
]);

// Whether a call may have changed what decides that a session's credential
// still holds (an account disabled, a grant revoked): anything that can
// write, a sign-in too (its access may write), and a query whose words write
// or that calls a function (`scan`: the reading of its text, readText).
function mayEndCredentials(method, scan) {
  if (KEEPS_CREDENTIALS.has(method)) return false;
  if (method !== "query") return true;
  return scan.writes || scan.functions.size > 0;
}

// How long the health answer waits for the engine, and how long a call may
// be in flight before the health answer asks for a write of its own too.
// The engine's reads go on while its storage takes no write (a transaction
// past the storage's bounds wedged every later write so, a sign-in among
// them, the front's HTTP loop still answering), so only a write tells that:
// a short one of the front's own, which leaves nothing behind. The
// service's answer watch waits 10 s for the health answer.
export const HEALTH_LIMIT_MS = 5000;
const CALL_WATCHED_MS = 2000;
const HEALTH_WRITE =
  "BEGIN; DEFINE NAMESPACE kavro_front_health_probe; REMOVE NAMESPACE kavro_front_health_probe; COMMIT;";

// Engine sessions attached ahead of need, so a request that needs a fresh
// one (a sign-in, the first use of a token) does not wait for the attach.
// Such a session has no identity yet, and the front lets nothing but a
// sign-in reach a session without one.
const SPARE_SESSIONS = 4;

export class Engine {
  #native;
  #nextId = 1;
  #inFlight = new Map(); // call -> { method, probe: it only parses, at: when it began (ms) }
  #health = null; // the health answer under way, shared by every asker
  #healthStep = ""; // what it waits for, in words
  #spare = [];
  #attaching = 0;
  #exports = Promise.resolve();
  #listeners = new Map(); // engine session id (string) -> fn(notification)
  #receiving = false;
  #onStorageFailure = null;
  #failed = null; // the error every call answers once the storage failed
  #freed = false; // the native engine is gone: a call reaching it would abort the process
  #changes = 0; // calls finished that may have ended a credential
  #stray = 0; // notifications of engine sessions nobody listens to
  #lives = new LiveRefresh(this);
  #logSync = null;

  // `stackBytes`: the engine threads' stack (see memory_bound.mjs);
  // `statementSeconds`: how long one statement may run (statement_time.mjs;
  // null: as long as it likes).
  static async open(url, { experimental = true, stackBytes = ENGINE_STACK_BYTES, statementSeconds = null } = {}) {
    boundCaches();
    const { SurrealNodeEngine } = loadNative(stackBytes);
    const engine = new Engine();
    const form = storageForm(url);
    engine.#native = await SurrealNodeEngine.connect(form.url, {
      ...(statementSeconds === null ? {} : { query_timeout: statementSeconds }),
      capabilities: {
        experimental: experimental ? true : false,
        functions: true,
        network_targets: false,
        scripting: false,
        live_query_notifications: true,
      },
    });
    engine.#startNotifications();
    if (form.every !== null) {
      const failed = (text) => engine.#storageFailed(`the log could not be flushed to the disk: ${text}`);
      engine.#logSync = new LogSync(storageFolder(url), form.every, failed);
      engine.#logSync.start();
    }
    return engine;
  }

  // `listener(text)` learns of the first answer that tells of a failed
  // write to the storage; from then on every call answers an error.
  onStorageFailure(listener) {
    this.#onStorageFailure = listener;
  }

  // The error every call answers since the storage failed, or null.
  get failed() {
    return this.#failed;
  }

  static version() {
    return "3.0.2";
  }

  // How many calls that may have ended a session's credential have finished
  // (see mayEndCredentials): while it stays put, a credential verified
  // before still holds.
  get credentialChanges() {
    return this.#changes;
  }

  // Verifies a session's token again, as `authenticate` does, without
  // counting as a change: the access's checks run again, nothing else.
  reauthenticate(token, session) {
    return this.#track(this.#run("authenticate", [token], session, undefined, false), null, "authenticate");
  }

  // Runs one RPC. Resolves to { result } or { error }, never rejects for an
  // error the engine reports or for parameters that cannot be encoded.
  // `place` is the namespace and database ({ ns, db }) a client session's
  // call runs at; a call there that may write is counted while it runs (see
  // LiveRefresh). A write inside an interactive transaction is not: the
  // engine loses nothing to one. `reading` is the reading of a query's text
  // (readText) when the caller has it; the text is read here otherwise.
  call(method, params = [], session = undefined, txn = undefined, place = null, reading = null) {
    const scan = method === "query" ? reading ?? scanText(String(params[0] ?? "")) : null;
    const counted = place !== null && txn === undefined && callMayWrite(method, params, scan) ? place : null;
    const probe = reading === RUNS_NOTHING;
    return this.#track(this.#run(method, params, session, txn, mayEndCredentials(method, scan)), counted, method, probe);
  }

  // Runs a client session's call that may register live queries, as `call`
  // does, and answers once the engine hears them (see LiveRefresh).
  // `tablesOf(answer)` names the tables they follow.
  callRegistering(method, params, session, txn, place, tablesOf, reading = null) {
    return this.#lives.register(place, () => this.call(method, params, session, txn, place, reading), tablesOf);
  }

  #track(run, place = null, method = "call", probe = false) {
    if (place !== null) this.#lives.enter(place, run);
    this.#inFlight.set(run, { method, probe, at: performance.now() });
    run.finally(() => this.#inFlight.delete(run));
    return run;
  }

  // Whether the engine answers: null when it does, else what it does not
  // do, in words. A read goes through the engine and its storage; while a
  // call has been in flight for a while, a write of the front's own goes
  // too. Each waits at most HEALTH_LIMIT_MS; one answer is under way at a
  // time, so a wedged engine is not asked again and again.
  async health() {
    if (this.#failed !== null) return this.#failed.message;
    this.#health ??= this.#askHealth().finally(() => {
      this.#health = null;
    });
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(`${this.#healthStep} gave no answer within ${HEALTH_LIMIT_MS / 1000} s`), HEALTH_LIMIT_MS);
    });
    try {
      return await Promise.race([this.#health, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async #askHealth() {
    const failed = (answer) => answer.error?.message ?? (answer.result ?? []).find((s) => s?.status === "ERR")?.result ?? null;
    this.#healthStep = "a read";
    const read = await this.#run("query", ["RETURN 1"], undefined, undefined, false);
    if (failed(read) !== null) return `a read failed: ${failed(read)}`;
    const now = performance.now();
    let oldest = now;
    for (const { at } of this.#inFlight.values()) oldest = Math.min(oldest, at);
    if (now - oldest < CALL_WATCHED_MS) return null;
    this.#healthStep = `a write of the front's own to its storage, asked as a call has been in flight for ` +
      `${Math.round((now - oldest) / 1000)} s,`;
    const wrote = await this.#run("query", [HEALTH_WRITE], undefined, undefined, false);
    return failed(wrote) === null ? null : `a write failed: ${failed(wrote)}`;
  }

  async #run(method, params, session, txn, counted) {
    if (this.#failed !== null) return { error: this.#failed };
    // A call of the native engine once it has been let go of aborts the
    // process (its runtime finds no engine); one sent after the stop (a
    // session ending as its socket closes) is answered here.
    if (this.#freed) return { error: ENGINE_STOPPED };
    const request = { id: this.#nextId++, method, params };
    if (session !== undefined) request.session = session;
    if (txn !== undefined) request.txn = txn;
    let answer;
    try {
      answer = codec.decode(await this.#native.execute(codec.encode(request)));
    } catch (e) {
      return { error: { code: -32000, message: String(e?.message ?? e) } };
    } finally {
      // Counted once the engine is done, before its caller learns of it.
      if (counted) this.#changes++;
    }
    const failure = storageFailure(answer);
    if (failure !== null) this.#storageFailed(failure);
    if (isErrorAnswer(answer)) return { error: answer.error };
    return { result: answer };
  }

  // From the first failure to write the storage on, every call answers it.
  #storageFailed(text) {
    if (this.#failed !== null) return;
    this.#failed = Object.freeze({ code: -32000, message: `The database's storage could not be written: ${text}` });
    this.#onStorageFailure?.(text);
  }

  // Exports one database. The engine exports whatever its default session
  // points at, so choosing the database and exporting are one step, and
  // exports take turns: no other export can move the default session in
  // between. Nothing else uses the default session once the server runs.
  exportDatabase(ns, db, options = {}) {
    const run = async () => {
      const use = await this.call("use", [ns, db]);
      if (use.error) throw new Error(`cannot export ${ns}/${db}: ${use.error?.message ?? use.error}`);
      return this.#track(this.#native.export(codec.encode(options)), null, "export");
    };
    const next = this.#exports.then(run, run);
    this.#exports = next.catch(() => {});
    return next;
  }

  async newSession() {
    const id = this.#spare.pop() ?? (await this.#attach());
    this.#attachAhead();
    return id;
  }

  async #attach() {
    const id = Uuid.v4();
    const answer = await this.call("attach", [], id);
    if (answer.error) throw new Error(`attach failed: ${answer.error.message}`);
    return id;
  }

  #attachAhead() {
    while (this.#receiving && this.#spare.length + this.#attaching < SPARE_SESSIONS) {
      this.#attaching++;
      this.#attach()
        .then((id) => {
          if (this.#receiving) this.#spare.push(id);
        }, () => {})
        .finally(() => {
          this.#attaching--;
        });
    }
  }

  // Detaching ends the session's live queries in the engine.
  async dropSession(id) {
    this.#listeners.delete(id.toString());
    await this.call("detach", [], id);
  }

  onNotifications(session, listener) {
    this.#listeners.set(session.toString(), listener);
  }

  // What the engine object holds for its callers, and the engine sessions
  // the engine itself keeps (the spare ones included), for tests and
  // benchmarks that check nothing is left behind; with how many tables'
  // live queries were refreshed (see LiveRefresh), and how many
  // notifications came for engine sessions nobody listens to (a live query
  // the engine still evaluates for a session that has ended).
  async held() {
    const sessions = await this.call("sessions", []);
    return {
      engineSessions: sessions.error ? null : sessions.result.length,
      spareSessions: this.#spare.length,
      listeners: this.#listeners.size,
      inFlight: this.#inFlight.size,
      // The queries among them that run: the engine's own upkeep (the spare
      // sessions' attach) is in flight beside a client's calls too, and a
      // text's parse before it runs is none.
      queriesInFlight: [...this.#inFlight.values()].filter((c) => c.method === "query" && !c.probe).length,
      liveRefreshes: this.#lives.refreshes,
      strayNotifications: this.#stray,
    };
  }

  // Resolves once no call is in flight (calls that start meanwhile are
  // waited for too), or `waitMs` has passed, to the calls still running
  // then ({ method, ms }).
  async settle(waitMs = Infinity) {
    const deadline = performance.now() + waitMs;
    while (this.#inFlight.size > 0) {
      const left = deadline - performance.now();
      if (left <= 0) break;
      const ended = Promise.allSettled([...this.#inFlight.keys()]);
      if (!Number.isFinite(left)) {
        await ended;
        continue;
      }
      let timer;
      await Promise.race([ended, new Promise((resolve) => (timer = setTimeout(resolve, left)))]);
      clearTimeout(timer);
    }
    const now = performance.now();
    return [...this.#inFlight.values()].map(({ method, at }) => ({ method, ms: now - at }));
  }

  // Stops once the calls in flight have ended (see settle), after which the
  // storage's log is flushed: every commit answered is on the disk. Calls
  // still running end with the process, unanswered; what they had not
  // committed is not written. The engine is let go of only when none runs.
  async close({ waitMs = Infinity } = {}) {
    this.#receiving = false;
    await this.settle(waitMs);
    await this.#logSync?.stop();
    if (this.#inFlight.size === 0) {
      this.#freed = true;
      this.#native.free();
    }
  }

  async #startNotifications() {
    this.#receiving = true;
    const receiver = await this.#native.notifications();
    while (this.#receiving) {
      const value = await receiver.recv();
      if (value === null) break;
      let note;
      try {
        note = codec.decode(value);
      } catch {
        continue;
      }
      const listener = this.#listeners.get(String(note.session));
      if (listener) listener(note);
      // The engine announces a kill with no session: such a note is
      // nobody's.
      else if (note.session !== undefined && note.session !== null) this.#stray++;
    }
  }
}
