// One client session on the engine, with the state the engine itself does
// not keep: an engine session that never signed in has every right, so until
// a sign-in succeeds nothing but the sign-in methods reaches the engine (and
// the engine session is only opened for them); the namespace and database
// chosen before are remembered and applied once the session has an identity.
// Live queries and transactions belong to the session that made them; a
// record user's live queries run as member_live.mjs says.

import { Uuid } from "surrealdb";

import { accountHeld, accountOfToken } from "../bounds/calls_in_flight.mjs";
import { Engine, RUNS_NOTHING } from "../engine/engine.mjs";
import { liveQueriesRefused } from "../live/live_quota.mjs";
import { MemberLives, planAnswer, planMemberLive, probeText, sharedByParameter } from "../live/member_live.mjs";
import { readText, runRefusal } from "../reading/nesting.mjs";
import { personOfToken } from "../bounds/person_turns.mjs";
import { callMayWrite } from "../reading/write_screen.mjs";
import {
  checkParams, hasKillStatement, idText, liveTables, nextSelection, queryPieces, rpcError, SIGNIN_METHODS, tableName,
  TXN_NOT_FOUND,
} from "./requests.mjs";

export const NOT_SIGNED_IN = Object.freeze({
  code: -32002,
  kind: "NotAllowed",
  message: "Not enough permissions to perform this action",
  details: { kind: "Auth", details: { kind: "NotAllowed" } },
});

// What a sign-in made of the session, and the namespace and database it
// belongs to, so routes that act outside the engine session (export) can
// tell whom they serve.
function principalOf(fields) {
  const get = (k) => (fields instanceof Map ? fields.get(k) ?? fields.get(k.toUpperCase()) : fields[k] ?? fields[k.toUpperCase()]);
  const ns = get("ns");
  const db = get("db");
  let level = "root";
  if (get("ac") !== undefined || get("access") !== undefined) level = "record";
  else if (db !== undefined) level = "database";
  else if (ns !== undefined) level = "namespace";
  return { level, ns: ns === undefined ? null : String(ns), db: db === undefined ? null : String(db) };
}

// The engine has verified the token by now; an unreadable payload counts as
// the least privileged principal.
export function principalOfToken(token) {
  try {
    return principalOf(JSON.parse(Buffer.from(String(token).split(".")[1], "base64url").toString("utf8")));
  } catch {
    return { level: "record", ns: null, db: null };
  }
}

// Where the engine puts a fresh session, as the server puts a new connection.
const DEFAULT_SELECTION = Object.freeze({ ns: "main", db: "main" });

// How often a `use` that met another session's definition of the same
// namespace or database is made again before its conflict is answered.
const USE_TRIES = 5;
const isRetriedConflict = (error) => typeof error?.message === "string" && error.message.includes("can be retried");

const selectionAnswer = (sel) => {
  const out = {};
  if (sel.db !== null) out.database = sel.db;
  if (sel.ns !== null) out.namespace = sel.ns;
  return out;
};

// The engine takes ids as UUIDs; JSON clients send them as text.
function asUuid(text) {
  try {
    return new Uuid(text);
  } catch {
    return text;
  }
}

export const QUERY_CANCELLED = Object.freeze({
  code: -32000,
  kind: "Internal",
  message: "The query was not executed because its client went away",
});

const tokenExpired = (error) => error?.details?.details?.kind === "TokenExpired";

// Whether the engine refused a credential, as opposed to failing otherwise
// (a conflict with a concurrent write, a storage failure): a refusal is
// not allowed (an expired token, a removed user), a THROW of the access's
// checks, or a token it cannot read.
const refusesCredential = (error) =>
  error?.code === -32002 || error?.code === -32006 || /^InvalidToken$|authentication/i.test(String(error?.message ?? ""));

// What a statement of a session gets once the credential it signed in with
// has ended (a revoked grant, a disabled account, a changed password), with
// the engine's reason; an expired token answers the engine's own error.
function credentialEnded(error) {
  if (tokenExpired(error)) return error;
  const reason = String(error?.message ?? "the credential no longer holds").replace(/^An error occurred: /, "");
  return Object.freeze({
    code: -32002,
    kind: "NotAllowed",
    message: `There was a problem with authentication: ${reason}`,
    details: { kind: "Auth", details: { kind: "InvalidAuth" } },
  });
}

// The `exp` of a token's payload in milliseconds, or null.
function expiryOf(token) {
  try {
    const exp = JSON.parse(Buffer.from(String(token).split(".")[1], "base64url").toString("utf8")).exp;
    return Number.isFinite(exp) ? exp * 1000 : null;
  } catch {
    return null;
  }
}

// Who a sign-in made of a session: its level, place, access and user, so a
// later sign-in as someone else is told from one that renews a token.
function identityOf(principal, token) {
  let claims = {};
  try {
    claims = JSON.parse(Buffer.from(String(token).split(".")[1], "base64url").toString("utf8")) ?? {};
  } catch {
    // An identity without a token's claims: its level and place alone.
  }
  const claim = (k) => claims[k] ?? claims[k.toUpperCase()] ?? "";
  return JSON.stringify([principal.level, principal.ns, principal.db, String(claim("ac")), String(claim("id"))]);
}

// What a live query's end tells her when her session signed in as someone
// else: the live query was registered with the identity that ended.
const IDENTITY_CHANGED = Object.freeze({
  code: -32002,
  kind: "NotAllowed",
  message: "The live query ended because its session signed in as another user",
  details: { kind: "Auth", details: { kind: "InvalidAuth" } },
});


// The words of an evaluation statement the engine could not parse.
const evaluationUnread = (error) => Object.freeze({
  code: -32000,
  kind: "Validation",
  message: `The live query's fields, condition or FETCH could not be read apart from its table: ${String(error?.message ?? error)}`,
});

// A credential verified this long ago is verified again even when nothing
// that could end it has run: an access's checks may read the clock.
const CREDENTIAL_RECHECK_MS = 10_000;

const killUnknown = (id) => ({ code: -32000, kind: "Internal", message: `Cannot execute KILL statement using id: u'${id}'` });

const KILL_REFUSED = Object.freeze({
  code: -32002,
  kind: "NotAllowed",
  message: "Not enough permissions to perform this action: record users end live queries with the kill method",
  details: { kind: "Auth", details: { kind: "NotAllowed" } },
});

// The engine takes a GraphQL text by its own reader, which the front does
// not read (the engine here answers the method as unknown): a record user
// may not send one.
const GRAPHQL_REFUSED = Object.freeze({
  code: -32002,
  kind: "NotAllowed",
  message: "Not enough permissions to perform this action: record users may not send GraphQL",
  details: { kind: "Auth", details: { kind: "NotAllowed" } },
});

// The places of live queries nobody counts (see LiveQuota).
const NO_PLACES = Object.freeze({ one: () => () => {}, rest: () => {} });

// Whether a call may start a live query (a text without the word cannot).
const mayRegisterLive = (method, params) => method === "live" || (method === "query" && /live/i.test(params[0]));

// The tables an answer of such a call started live queries on ([] for none),
// or null when that cannot be told.
function registeredTables(method, params, answer) {
  if (answer.error) return [];
  if (method === "live") {
    const name = tableName(params[0]);
    return name === null ? null : [name];
  }
  if (!Array.isArray(answer.result) || !answer.result.some((s) => s?.type === "live" && s.status === "OK")) return [];
  return liveTables(params[0], params[1] ?? {});
}

export class ClientSession {
  #engine;
  #engineId = null; // opened by the first sign-in attempt
  #gate;
  #guard;
  #calls; // the record users' calls in flight (see CallsInFlight), or null
  #account = null; // the record user signed in (`ns/db/access/id`), for it
  #identity = null; // who signed in (identityOf), while signed in
  #member = null; // a record user's live queries and their notifications (see MemberLives)
  #turns; // how many calls of one person run at once (see PersonTurns), or null
  #person = null; // the person signed in (personOfToken), for it
  #onNotification;
  #lives = new Set(); // live query ids (lower-case text) this session started
  #quota; // how many live queries one person follows (see LiveQuota), or null
  #places = new Map(); // live query id -> what gives its place back
  #txns = new Set(); // transaction ids this session began
  #closed = false;
  #watched; // whether each request verifies the credential again
  // The token the identity was verified with, to verify it again: the one
  // given to `authenticate` (`own`), or the one a sign-in answered. `exp`
  // is its expiry (ms), `changes` and `at` when it was last verified.
  #credential = null;
  #ended = null; // what requests get since the credential ended, until a new sign-in

  // `gate` bounds the password hashing of sign-ins (see SigninGate);
  // `guard` refuses writes while the disk is short (see DiskGuard);
  // `calls` writes down a record user's calls while the engine runs them
  // and refuses an account it holds (see CallsInFlight);
  // `turns` has a record user's calls wait their turn (see PersonTurns);
  // `quota` bounds a person's live queries (see LiveQuota);
  // `onNotification` receives the live notifications of this session;
  // `watched` makes every request verify the credential again first (a
  // session that lives as long as its connection: see checkCredential).
  constructor(engine, { gate = null, guard = null, calls = null, turns = null, quota = null, onNotification = null, watched = false } = {}) {
    this.#engine = engine;
    this.#quota = quota;
    this.#gate = gate;
    this.#guard = guard;
    this.#calls = calls;
    this.#turns = turns;
    this.#onNotification = onNotification;
    this.#watched = watched;
    if (onNotification !== null) {
      this.#member = new MemberLives({
        evaluate: (text, vars, reading) => this.#evaluate(text, vars, reading),
        end: (id, error) => this.#endLive(id, error),
        deliver: (note) => this.#onNotification(note),
      });
    }
    this.level = null; // null until signed in: "root" | "namespace" | "database" | "record"
    this.ns = null; // the namespace and database a system user belongs to
    this.db = null;
    this.selection = DEFAULT_SELECTION; // what `use` chose
  }

  get signedIn() {
    return this.level !== null;
  }

  get principalKind() {
    return this.level ?? "anonymous";
  }

  // The token the session's identity was verified with (the one given to
  // `authenticate`, or the one its sign-in answered), or null.
  get credentialToken() {
    return this.signedIn ? this.#credential?.token ?? null : null;
  }

  // Whether a system user of this session may act on the whole of that
  // database: root anywhere, a namespace user in its namespace, a database
  // user in its database. Record users never.
  covers(ns, db) {
    switch (this.level) {
      case "root":
        return true;
      case "namespace":
        return this.ns === ns;
      case "database":
        return this.ns === ns && this.db === db;
      default:
        return false;
    }
  }

  // Runs one RPC method for this session. `txn` is the transaction the
  // request names, if any. `stillWanted`, when given, tells whether the
  // client still waits for the answer: a query of several statements then
  // runs piece by piece and stops before its next statement once the client
  // has gone, as the server drops the work of a closed connection. (The
  // engine finishes a statement it has begun.) `once(mayWrite, run)`, when
  // given, decides whether the call runs, once it may reach the engine:
  // it resolves to run()'s answer or to another (see ResentCalls).
  // Resolves to { result } or { error }.
  async rpc(method, params = [], txn = undefined, { stillWanted = null, once = null } = {}) {
    if (this.#closed) return rpcError(-32000, "The session has ended");
    const invalid = checkParams(method, params);
    if (invalid) return invalid;
    if (SIGNIN_METHODS.has(method)) return this.#signIn(method, params);
    switch (method) {
      case "ping":
        return { result: undefined };
      case "version":
        return { result: `surrealdb-${Engine.version()}` };
      case "use":
        return this.#use(params);
      case "invalidate":
        await this.#endIdentity("invalidate");
        this.#ended = null;
        return { result: undefined };
      case "reset":
        await this.#endIdentity("reset");
        this.#ended = null;
        this.selection = DEFAULT_SELECTION;
        return { result: undefined };
      default:
        break;
    }
    if (!this.signedIn) return { error: this.#ended ?? NOT_SIGNED_IN };
    // A person held while her session was open (a call of hers judged
    // after a fault once others were let in) is refused from then on.
    const heldUntil = this.#account === null || this.#calls === null ? 0 : this.#calls.heldUntil(this.#account);
    if (heldUntil > 0) {
      await this.#endIdentity("invalidate");
      this.#ended = accountHeld(heldUntil);
      return { error: this.#ended };
    }
    if (this.#watched && method !== "kill" && method !== "cancel") {
      const ended = await this.checkCredential();
      if (ended !== null) return { error: ended };
    }
    let txnText;
    if (txn !== undefined && txn !== null) {
      txnText = idText(txn);
      if (txnText === null || !this.#txns.has(txnText)) return { error: TXN_NOT_FOUND };
    }
    // A text the engine could recurse on past its stack never reaches it,
    // whether a query holds it or a builtin run by name would parse it. A
    // query's text is read once, for this and for what the guard and the
    // engine ask of its words.
    if (method === "graphql" && this.level === "record") return { error: GRAPHQL_REFUSED };
    const reading = method === "query" ? readText(params[0]) : null;
    const nested = reading !== null ? reading.refusal : method === "run" ? runRefusal(params[0], params[2]) : null;
    if (nested !== null) return nested;
    // A closure that may call itself could recurse past the engine's
    // stack: a record user's text may not hold one. The system's own texts
    // (the module kernel's functions among them) use closures so, bounded.
    if (reading !== null && reading.recursion !== null && this.level === "record") return reading.recursion;
    const refused = this.#guard === null ? null : await this.#guard.refuses(method, params, this.selection, this.level, reading);
    if (refused !== null) return { error: refused };
    const run = async () => {
      const flight = this.#account === null || this.#calls === null ? null : this.#calls.begin(this.#account, method, params);
      try {
        return await this.#engineCall(method, params, txnText, stillWanted, reading);
      } finally {
        if (flight !== null) this.#calls.end(flight);
      }
    };
    // Ending a live query or a transaction waits for no turn.
    const turned = () => {
      if (this.#turns === null || this.#person === null || method === "kill" || method === "cancel") return run();
      return this.#turns.run(this.#person, run, { stillWanted, gone: { error: QUERY_CANCELLED } });
    };
    return once === null ? turned() : once(callMayWrite(method, params, reading), turned);
  }

  // The part of `rpc` that reaches the engine, once the request may.
  async #engineCall(method, params, txnText, stillWanted, reading) {
    switch (method) {
      case "kill": {
        const id = idText(params[0]);
        if (!this.#lives.has(id)) return { error: killUnknown(id) };
        // One of hers the front evaluates ends at once; a registration it
        // shares with another of hers is left to the other.
        const engineId = this.#member?.forget(id);
        if (engineId !== undefined) this.#dropLive(id);
        const answer = engineId === null ? { result: undefined } : await this.#call("kill", [asUuid(engineId ?? id)]);
        if (!answer.error) this.#dropLive(id);
        return answer;
      }
      case "commit":
      case "cancel": {
        const id = idText(params[0]);
        if (!this.#txns.has(id)) return { error: TXN_NOT_FOUND };
        this.#txns.delete(id);
        return this.#call(method, [asUuid(id)]);
      }
      case "query": {
        if (this.level !== "record") break;
        if (hasKillStatement(params[0])) return { error: KILL_REFUSED };
        const plan = planMemberLive(params[0]);
        if (plan === null) break;
        if (plan.error) return plan;
        const places = this.#takeLives(plan.specs.length);
        if (places === null) return { error: liveQueriesRefused(this.#quota.limit) };
        let planned;
        try {
          planned = await this.#registerPlanned(plan, params, txnText, reading);
        } catch (e) {
          places.rest();
          throw e;
        }
        return this.#recordLives("query", planned, places);
      }
      default:
        break;
    }
    // The engine tells no live query of a write that follows, in the same
    // call, a statement that reads with a closure (a LET, RETURN, SELECT or
    // IF holding one): a text that may hold a closure runs in pieces on
    // every road, one call each (a LET of a closure runs whole: see
    // queryPieces).
    const apart = stillWanted !== null || reading?.closures === true;
    const pieces = method === "query" && apart && txnText === undefined ? queryPieces(params[0]) : null;
    const txnId = txnText === undefined ? undefined : asUuid(txnText);
    const places = method === "live" ? this.#takeLives(1) : NO_PLACES;
    if (places === null) return { error: liveQueriesRefused(this.#quota.limit) };
    const answer = pieces !== null ? await this.#queryInPieces(pieces, params, stillWanted ?? (() => true), reading)
      : mayRegisterLive(method, params) ? await this.#callRegistering(method, params, txnId, reading)
      : await this.#call(method, params, txnId, reading);
    if (answer.error) {
      places.rest();
      return answer;
    }
    if (method === "begin") this.#txns.add(idText(answer.result) ?? String(answer.result));
    return this.#recordLives(method, answer, places);
  }

  // Places for `n` live queries of the person signed in (see LiveQuota),
  // or null past her bound.
  #takeLives(n) {
    if (this.#quota === null || this.level !== "record") return NO_PLACES;
    return this.#quota.take(this.#person, n);
  }

  // A live query of this session ended: its place goes back.
  #dropLive(id) {
    this.#lives.delete(id);
    this.#places.get(id)?.();
    this.#places.delete(id);
  }

  // Keeps the live queries an answer started as this session's, each in
  // one of `places` (the rest go back).
  #recordLives(method, answer, places = NO_PLACES) {
    const keep = (id) => {
      this.#lives.add(id);
      this.#places.set(id, places.one());
    };
    if (!answer.error && method === "live") {
      const id = idText(answer.result) ?? String(answer.result);
      keep(id);
      if (this.level === "record") this.#member?.add(id, answer.result);
    }
    if (!answer.error && method === "query" && Array.isArray(answer.result)) {
      for (const statement of answer.result) {
        if (statement?.type === "live" && statement.status === "OK") keep(idText(statement.result) ?? String(statement.result));
      }
    }
    places.rest();
    return answer;
  }

  // Runs a record user's query whose LIVE statements the front registers
  // with their tables alone (see planMemberLive), once every statement it
  // will evaluate for her parses, and answers as her text would have.
  async #registerPlanned(plan, params, txnText, reading) {
    // Parsed by the engine first, as it parses a text before it runs any
    // of it: her statements as she wrote them, and what the front will run
    // for them. A statement of hers that does not parse answers the
    // engine's own parse error.
    const probe = await this.#call("query", [probeText(plan.statements, plan.evaluations)], undefined, RUNS_NOTHING);
    if (probe.error) {
      if (plan.evaluations.length === 0) return probe;
      const own = await this.#call("query", [probeText(plan.statements)], undefined, RUNS_NOTHING);
      return own.error ? own : { error: evaluationUnread(probe.error) };
    }
    sharedByParameter(plan, params[0], params[1] ?? {});
    const txnId = txnText === undefined ? undefined : asUuid(txnText);
    let answer;
    const register = async () => {
      const ran = await this.#callRegistering("query", [plan.text, params[1] ?? {}], txnId, reading);
      const read = planAnswer(plan, ran);
      await Promise.all(read.unplanned.map((id) => this.#call("kill", [id])));
      answer = read.answer;
      return read.made;
    };
    if (this.#member === null) {
      await register();
    } else {
      const spare = await this.#member.registering(register);
      await Promise.all(spare.map((id) => this.#call("kill", [id])));
    }
    return answer;
  }

  // Runs the statements a record user's live queries evaluate for their
  // notifications, in her engine session, as a call of hers: written down
  // while it runs, with the rows it runs over (a call run again after a
  // fault needs them), and refused while the disk is short when it may
  // write.
  async #evaluate(text, vars, reading) {
    if (this.#closed || !this.signedIn) return { error: QUERY_CANCELLED };
    if (this.#guard !== null && callMayWrite("query", [text], reading)) {
      const refused = await this.#guard.refuses("query", [text], this.selection, this.level, reading);
      if (refused !== null) return { error: refused };
    }
    const flight = this.#account === null || this.#calls === null ? null : this.#calls.begin(this.#account, "query", [text, vars]);
    try {
      return await this.#call("query", [text, vars], undefined, reading);
    } finally {
      if (flight !== null) this.#calls.end(flight);
    }
  }

  // Ends one of her live queries whose statement failed on a change: the
  // engine's registration is killed and she is told with a KILLED
  // notification carrying `error`.
  async #endLive(id, error) {
    const key = idText(id) ?? String(id);
    if (!this.#lives.has(key)) return;
    const engineId = this.#member?.forget(key);
    this.#dropLive(key);
    if (engineId !== null) await this.#call("kill", [asUuid(engineId ?? key)]);
    this.#onNotification?.({ id, action: "KILLED", result: error });
  }

  // The statements' answers of a query run piece by piece, as one run of the
  // whole text gives them. The pieces are first parsed together, each in a
  // block that never runs (a transaction's statements without its BEGIN and
  // COMMIT, which a block does not take), so a text with an error anywhere
  // runs whole, and is refused whole, as before; so does a text with
  // statements a block does not take. A LET's value reaches the later pieces as a parameter, read
  // back by a statement added to its piece whose answer is not shown (after
  // a line break, so a comment that ends the piece cannot swallow it).
  async #queryInPieces(pieces, params, stillWanted, reading) {
    const probe = pieces.map((p) => `IF false {\n${p.body}\n};\n`).join("");
    const parsed = await this.#call("query", [probe], undefined, RUNS_NOTHING);
    if (parsed.error) return this.#call("query", params, undefined, reading);
    const vars = params[1] instanceof Map ? Object.fromEntries(params[1]) : { ...(params[1] ?? {}) };
    const results = [];
    for (const piece of pieces) {
      if (!stillWanted()) return { error: QUERY_CANCELLED };
      const carry = piece.lets.length === 0 ? ""
        : `\n;\nRETURN { ${piece.lets.map((name, n) => `"v${n}": $${name}`).join(", ")} }`;
      // The whole text's reading stands for its pieces': they say at most
      // what the whole says.
      const answer = await this.#call("query", [piece.text + carry, vars], undefined, reading);
      if (answer.error) return answer;
      if (!Array.isArray(answer.result)) return answer;
      const shown = carry === "" ? answer.result : answer.result.slice(0, -1);
      results.push(...shown);
      if (carry !== "") {
        const carried = answer.result.at(-1)?.result;
        const get = (k) => (carried instanceof Map ? carried.get(k) : carried?.[k]);
        piece.lets.forEach((name, n) => {
          vars[name] = get(`v${n}`);
        });
      }
    }
    return { result: results };
  }

  // Whether this session started a live query on a `query` of this request;
  // such a session cannot be reused for another request.
  get hasLiveQueries() {
    return this.#lives.size > 0;
  }

  // Whether a `use` of these names (undefined: keep) would leave the session
  // where it is: a database or record identity put it in its own database
  // at the sign-in, which therefore exists, and nothing has moved it since.
  staysAt(ns, db) {
    if (this.level !== "record" && this.level !== "database") return false;
    if (this.selection.ns !== this.ns || this.selection.db !== this.db) return false;
    return (ns === undefined || ns === this.ns) && (db === undefined || db === this.db);
  }

  // Verifies a token again on a session kept from an earlier request, so a
  // token revoked since stops working at once. Resolves to the refusal, or
  // null while the token holds.
  async recheck(token) {
    return (await this.#reauthenticate(token)).error ?? null;
  }

  // Runs the access's checks of `token` again on the engine session and
  // points the session back at its namespace and database (authenticating
  // moves a non-root session to the token's own).
  async #reauthenticate(token) {
    const answer = await this.#engine.reauthenticate(token, this.#engineId);
    if (answer.error) return answer;
    if (this.level !== "root" && (this.selection.ns !== this.ns || this.selection.db !== this.db)) {
      const used = await this.#sendUse(this.selection.ns, this.selection.db);
      if (used.error) return used;
    }
    return answer;
  }

  // Whether the credential may have ended since it was last verified:
  // something that could end it ran since, its token expired, or it was
  // verified long ago.
  get credentialMayHaveEnded() {
    const c = this.#credential;
    if (c === null || c.unverifiable || !this.signedIn) return false;
    const now = Date.now();
    return c.changes !== this.#engine.credentialChanges || now - c.at >= CREDENTIAL_RECHECK_MS ||
      (c.exp !== null && now >= c.exp);
  }

  // Verifies the session's credential again when it may have ended, and
  // ends the identity when it has: its live queries are ended (each told
  // with a KILLED notification carrying the error) and its transactions
  // cancelled, and every request until a new sign-in answers the error.
  // Resolves to that error, or null while the credential holds. A session
  // that signed in with a password keeps its identity once the token its
  // sign-in answered expires: that token only let its credential be
  // verified, it is not the credential.
  async checkCredential() {
    if (!this.credentialMayHaveEnded) return null;
    const c = this.#credential;
    const changes = this.#engine.credentialChanges;
    const at = Date.now();
    const answer = await this.#reauthenticate(c.token);
    if (!answer.error) {
      c.changes = changes;
      c.at = at;
      return null;
    }
    if (!c.own && tokenExpired(answer.error)) {
      c.unverifiable = true;
      return null;
    }
    // A failure that refuses nothing says nothing of the credential: it is
    // verified again next time.
    if (!refusesCredential(answer.error)) return null;
    const ended = credentialEnded(answer.error);
    const lives = [...this.#lives];
    await this.#endIdentity("invalidate");
    this.#ended = ended;
    for (const id of lives) this.#onNotification?.({ id: asUuid(id), action: "KILLED", result: ended });
    return ended;
  }

  // The one way a `use` reaches the engine: both names spelled out, and
  // never a database without a namespace, which aborts the engine.
  async #sendUse(ns, db) {
    if (db !== null && ns === null) {
      return { error: { code: -32000, kind: "Internal", message: "Cannot use database without namespace" } };
    }
    // A `use` of a namespace or database not there yet defines it, and two
    // sessions that do so at once conflict in the engine ("This transaction
    // can be retried"): the choice is the same however often it is made.
    let answer = await this.#call("use", [ns, db]);
    for (let tries = 1; tries < USE_TRIES && isRetriedConflict(answer.error); ++tries) {
      answer = await this.#call("use", [ns, db]);
    }
    if (!answer.error) this.#select(answer.result);
    return answer;
  }

  async #use(params) {
    const next = nextSelection(this.selection, params);
    if (next.error) return { error: next.error };
    if (!this.signedIn) {
      // Before a sign-in nothing reaches the engine: the choice waits for one.
      this.selection = next;
      return { result: selectionAnswer(next) };
    }
    return this.#sendUse(next.ns, next.db);
  }

  #select(answer) {
    const get = (k) => (answer instanceof Map ? answer.get(k) : answer?.[k]);
    this.selection = { ns: get("namespace") ?? null, db: get("database") ?? null };
  }

  async #signIn(method, params) {
    // A sign-up makes a record.
    const refused = method === "signup" && this.#guard !== null ? this.#guard.refusesWrite("record") : null;
    if (refused !== null) return { error: refused };
    const fresh = this.#engineId === null;
    if (fresh) {
      this.#engineId = await this.#engine.newSession();
      if (this.#closed) {
        await this.#engine.dropSession(this.#engineId);
        return rpcError(-32000, "The session has ended");
      }
      if (this.#onNotification) this.#engine.onNotifications(this.#engineId, (note) => this.#heard(note));
    }
    const changes = this.#engine.credentialChanges;
    const at = Date.now();
    const hashes = method !== "authenticate" && this.#gate !== null;
    const answer = hashes
      ? await this.#gate.run(() => this.#call(method, params))
      : await this.#call(method, params);
    if (answer.error) {
      // A failed sign-in must not leave an earlier identity half in place.
      if (this.signedIn) await this.#endIdentity("invalidate");
      return answer;
    }
    const principal = method === "signin" ? principalOf(params[0])
      : method === "signup" ? { ...principalOf(params[0]), level: "record" }
      : principalOfToken(params[0]);
    const token = method === "authenticate" ? params[0]
      : typeof answer.result === "string" ? answer.result
      : answer.result instanceof Map ? answer.result.get("access") : answer.result?.access;
    // The live queries of the identity before end with it: they were
    // registered, and are evaluated, as that identity.
    const identity = identityOf(principal, token);
    if (this.#identity !== null && this.#identity !== identity && this.#lives.size > 0) {
      const lives = [...this.#lives];
      await this.#endLives();
      for (const id of lives) this.#onNotification?.({ id: asUuid(id), action: "KILLED", result: IDENTITY_CHANGED });
    }
    this.#identity = identity;
    this.level = principal.level;
    this.ns = principal.ns;
    this.db = principal.db;
    this.#ended = null;
    this.#account = principal.level === "record" && typeof token === "string" ? accountOfToken(token) : null;
    this.#person = principal.level === "record" && typeof token === "string" ? personOfToken(token) : null;
    // A person whose call was in flight when the front ended by a fault
    // waits until that call has been run again (see CallsInFlight).
    const judging = this.#account === null || this.#calls === null ? null : this.#calls.judging(this.#account);
    if (judging !== null) await judging;
    const heldUntil = this.#account === null || this.#calls === null ? 0 : this.#calls.heldUntil(this.#account);
    if (heldUntil > 0) {
      await this.#endIdentity("invalidate");
      return { error: accountHeld(heldUntil) };
    }
    this.#credential = typeof token === "string"
      ? { token, own: method === "authenticate", exp: expiryOf(token), changes, at, unverifiable: false }
      : null;
    // The namespace and database chosen before the sign-in hold where the
    // identity does not fix them itself. Where nothing can have moved, the
    // engine is not asked: a fresh root session already sits where the
    // default choice points, and a database or record identity moves the
    // session to its own database.
    if (principal.level === "root" && fresh && this.selection === DEFAULT_SELECTION) return answer;
    if ((principal.level === "database" || principal.level === "record") && principal.ns !== null && principal.db !== null) {
      this.selection = { ns: principal.ns, db: principal.db };
      return answer;
    }
    const ns = principal.level === "root" || principal.ns === null ? this.selection.ns : principal.ns;
    const db = principal.level === "root" || principal.level === "namespace" || principal.db === null ? this.selection.db : principal.db;
    await this.#sendUse(ns, db);
    return answer;
  }

  // Ends the identity: its live queries and transactions end with it.
  async #endIdentity(method) {
    const hadEngine = this.#engineId !== null;
    this.#credential = null;
    this.#account = null;
    this.#identity = null;
    this.#person = null;
    this.level = null;
    this.ns = null;
    this.db = null;
    if (!hadEngine) return;
    await this.#endOwned();
    await this.#call(method, []);
  }

  async #endOwned() {
    const txns = [...this.#txns];
    this.#txns.clear();
    await Promise.all([this.#endLives(), ...txns.map((id) => this.#call("cancel", [asUuid(id)]))]);
  }

  // Kills the session's live queries. Detaching the engine session alone
  // does not end them: the engine drops them from its storage but goes on
  // evaluating them for every write to their tables (their conditions
  // failing those writes) until a live query of the table is registered or
  // killed again.
  async #endLives() {
    const lives = [...this.#lives];
    for (const id of lives) this.#dropLive(id);
    const member = this.#member;
    const engineIds = member === null ? lives : [...member.engineIds, ...lives.filter((id) => !member.knows(id))];
    member?.clear();
    await Promise.all(engineIds.map((id) => this.#call("kill", [asUuid(id)])));
  }

  #call(method, params, txn = undefined, reading = null) {
    return this.#engine.call(method, params, this.#engineId, txn, this.selection, reading);
  }

  // A call that may start live queries: answered once the engine hears them.
  #callRegistering(method, params, txn = undefined, reading = null) {
    return this.#engine.callRegistering(method, params, this.#engineId, txn, this.selection,
      (registered) => registeredTables(method, params, registered), reading);
  }

  // A notification of this session's engine session: a record user's
  // pass through her live queries' own evaluation.
  #heard(note) {
    // A session whose identity is ending (level null) drops them: her live
    // queries are being killed.
    if (this.#member !== null && (this.level === "record" || this.level === null)) this.#member.notify(note);
    else this.#onNotification?.(note);
  }

  // Ends the session; its transactions are cancelled and its live queries
  // killed before the engine session is detached.
  async close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#member?.close();
    if (this.#engineId === null) return;
    await this.#endOwned();
    await this.#engine.dropSession(this.#engineId);
  }
}
