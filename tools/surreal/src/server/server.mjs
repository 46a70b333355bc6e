// The server's HTTP and websocket interfaces over the embedded engine. Every
// HTTP request and every websocket session acts in an engine session of its
// own, so each acts as its own principal and nothing leaks between clients.
// Credentials are checked from the headers before a body is read; a client
// that breaks the protocol loses its own connection and nothing else.

import http from "node:http";
import { WebSocketServer } from "ws";

import { CallsInFlight, isAccountHeld } from "../bounds/calls_in_flight.mjs";
import { DiskGuard, isDiskFull, storageFolder } from "../storage/disk_guard.mjs";
import { codec, Engine, engineStackBytes } from "../engine/engine.mjs";
import { memoryBound } from "../bounds/memory_bound.mjs";
import { rpcError, STATEFUL_METHODS } from "./requests.mjs";
import { messageDigest, ResentCalls } from "./resent_calls.mjs";
import { ClientSession, NOT_SIGNED_IN, QUERY_CANCELLED } from "./session.mjs";
import { LiveQuota } from "../live/live_quota.mjs";
import { PersonTurns } from "../bounds/person_turns.mjs";
import { SessionPool } from "./session_pool.mjs";
import { SigninGate } from "./signin_gate.mjs";
import { toJsonText } from "./values.mjs";

const LIMITS = {
  sql: 16 << 20,
  rpc: 16 << 20,
  // Sign-in bodies, and anything from a client not signed in: names, a
  // password and a few record-access variables fit many times over.
  preauth: 64 << 10,
  import: 256 << 20,
  wsMessage: 64 << 20,
  // Client-chosen sessions one socket may hold.
  wsSessions: 256,
  // How often a socket's sessions with live queries verify their
  // credential again (when something that could end it ran since), so a
  // live query of a revoked session ends without waiting for a request.
  wsCredentialMs: 1000,
  // Requests one socket may have waiting before its reads pause.
  wsPending: 256,
};

// How long a connection refused before its body was read may still take to
// read the answer before it is dropped.
const CLOSE_GRACE_MS = 2000;
// How long a stop waits for its connections to close once their answers
// are out, and then for their sessions to end in the engine.
const STOP_GRACE_MS = 2000;

class HttpError extends Error {
  constructor(status, information) {
    super(information);
    this.status = status;
    this.information = information;
  }
}

const REASONS = {
  400: "Request problems detected",
  401: "Authentication failed",
  403: "Forbidden",
  404: "Requested resource not found",
  405: "Method not allowed",
  413: "Payload too large",
  415: "Unsupported media type",
  500: "There was a problem with our servers",
  503: "Service unavailable",
  507: "Insufficient storage",
};

const AUTH_FAILED = "There was a problem with authentication";

// What a request gets once the front has begun to stop: it never reached
// the engine, so its client may send it again to the next front.
const STOPPING = "The database front is stopping: this request was not run.";

// A statement as the trace log shows it: one line, its first characters,
// quoted, after the service's own preamble that unpacks its bindings (the
// same in every request; the statement proper tells requests apart).
// Bindings never travel in the text, but literals do, so only a
// developer's trace level shows it.
const SKETCH_CHARS = 160;
const BINDINGS_PREAMBLE = /^LET \$__kavro_bindings = [^;]*; (?:LET \$\w+ = \$__kavro_bindings\.\w+; )*/;
function statementSketch(text) {
  const line = String(text).replace(/\s+/g, " ").trim().replace(BINDINGS_PREAMBLE, "");
  const chars = [...line];
  return JSON.stringify(chars.length > SKETCH_CHARS ? `${chars.slice(0, SKETCH_CHARS).join("")}…` : line);
}

// A name a token carries, as the log shows it: quoted, on one line, short.
const claimText = (value) => JSON.stringify(String(value).slice(0, 120));

// A token's time (whole seconds since 1970) as a date, or as the number
// where no date has it.
function isoSeconds(seconds) {
  const at = new Date(seconds * 1000);
  return Number.isNaN(at.getTime()) ? String(seconds) : at.toISOString().replace(/\.000Z$/, "Z");
}

// Which token a refusal was about and why, in the log's words: the
// principal it names, its times against the front's clock, and the
// engine's reason. Never the token itself.
function tokenRefusal(token, error) {
  let claims = null;
  try {
    claims = JSON.parse(Buffer.from(String(token).split(".")[1] ?? "", "base64url").toString("utf8"));
  } catch {
    // Not a token the database issues.
  }
  const reason = String(error?.message ?? "refused");
  if (claims === null || typeof claims !== "object" || Array.isArray(claims)) return `a token the database cannot read (${reason})`;
  const who = claims.ID === undefined ? "no one" : claimText(claims.ID);
  const where = claims.AC !== undefined ? `record user of access ${claimText(claims.AC)} in ${claimText(claims.NS)}/${claimText(claims.DB)}`
    : claims.DB !== undefined ? `user of database ${claimText(claims.NS)}/${claimText(claims.DB)}`
    : claims.NS !== undefined ? `user of namespace ${claimText(claims.NS)}` : "root user";
  const now = Math.floor(Date.now() / 1000);
  const timed = (name) => Number.isSafeInteger(claims[name]);
  const times = [timed("iat") ? `issued ${isoSeconds(claims.iat)}` : null, timed("exp") ? `expiring ${isoSeconds(claims.exp)}` : null]
    .filter((t) => t !== null).join(" and ");
  const life = timed("nbf") && now < claims.nbf ? " before its life began"
    : timed("exp") && now >= claims.exp ? " past its life" : timed("exp") ? " inside its life" : "";
  const inside = life === " inside its life" && error?.details?.details?.kind === "InvalidAuth"
    ? ": the database no longer takes its key, as when its user or access was defined again or removed after it was issued" : "";
  return `the token of ${who}, ${where}${times === "" ? "" : `, ${times},`} was refused${life} (${reason})${inside}`;
}

function header(req, name) {
  const v = req.headers[name];
  return Array.isArray(v) ? v[0] : v;
}

function wantsCbor(req, fallback) {
  const accept = header(req, "accept") ?? "";
  if (accept.includes("application/cbor")) return true;
  if (accept.includes("application/json")) return false;
  return fallback;
}

// Whether the client of `res` still waits for its answer: false once its
// connection has closed before the answer went out.
function waiting(res) {
  let gone = false;
  res.once("close", () => {
    gone = true;
  });
  return () => !gone && res.socket !== null && !res.socket.destroyed;
}

// A client that sends "Kavro-Statements: whole" asks for its text to run as
// one piece: statements it wrote to go together (an admission's reads, an
// audit row's completion) then cost one engine call instead of one per
// statement, and run to the end even when the client goes away meanwhile.
// Every other request stops before its next statement once its client has
// gone.
function stopsWhenGone(req, res) {
  if (String(header(req, "kavro-statements") ?? "").toLowerCase() === "whole") return null;
  return waiting(res);
}

function send(res, status, body, contentType) {
  const data = typeof body === "string" ? Buffer.from(body, "utf8") : Buffer.from(body);
  res.writeHead(status, { "Content-Type": contentType, "Content-Length": data.length });
  res.end(data);
}

function sendValue(req, res, status, value, cborFallback = false) {
  if (wantsCbor(req, cborFallback)) {
    send(res, status, codec.encode(value), "application/cbor");
  } else {
    send(res, status, toJsonText(value), "application/json");
  }
}

function sendError(res, err) {
  const status = err.status ?? 500;
  const body = {
    code: status,
    details: REASONS[status] ?? "Error",
    information: err.information ?? (status === 500 ? "There was a problem with our servers" : String(err.message)),
  };
  if (status === 401) {
    body.description = "Your authentication details are invalid. Reauthenticate using valid authentication parameters.";
  }
  if (!res.headersSent && !res.destroyed) send(res, status, toJsonText(body), "application/json");
}

// Reads a body up to `limit` bytes; past it the read stops and the request
// is answered 413 (the connection then closes, see #respondFailure).
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => new HttpError(413, `The request body is larger than ${limit} bytes`);
    const declared = Number(header(req, "content-length") ?? "0");
    if (declared > limit) {
      reject(tooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    const onData = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.off("data", onData);
        req.pause();
        chunks.length = 0;
        reject(tooLarge());
        return;
      }
      chunks.push(chunk);
    };
    req.on("data", onData);
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
    req.on("aborted", () => reject(new HttpError(400, "The request was aborted")));
  });
}

// Node ends a "Connection: close" answer with `socket.destroySoon()`, which
// closes the socket as soon as the answer is flushed. Closing with unread
// bytes in the socket makes the kernel send a reset, which can overtake the
// answer before a client still busy sending its body read it. This socket
// half-closes instead and discards what still arrives for a grace period.
function lingerAfterAnswer(req) {
  const socket = req.socket;
  socket.destroySoon = () => {
    socket.end();
    req.resume();
    setTimeout(() => socket.destroy(), CLOSE_GRACE_MS).unref();
  };
}

function parseJson(buffer) {
  try {
    return JSON.parse(buffer.toString("utf8"));
  } catch (e) {
    throw new HttpError(400, `Invalid JSON: ${e.message}`);
  }
}

function parseCbor(buffer) {
  try {
    return codec.decode(new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength));
  } catch (e) {
    throw new HttpError(400, `Invalid CBOR: ${e?.message ?? e}`);
  }
}

// Sign-in parameters accept the server's capitalised names too.
function signinParams(body) {
  if (body === null || typeof body !== "object" || Array.isArray(body)) {
    throw new HttpError(400, "The sign-in body must be an object");
  }
  const out = {};
  for (const [k, v] of Object.entries(body)) {
    const lower = k.toLowerCase();
    out[["ns", "db", "ac", "user", "pass", "access"].includes(lower) ? lower : k] = v;
  }
  return out;
}

const ROUTES = new Set(["/health", "/status", "/version", "/signin", "/signup", "/sql", "/rpc", "/import", "/export"]);

export class FrontServer {
  #engine;
  #server;
  #wss;
  #log;
  #sockets = new Set();
  #gate = new SigninGate();
  #guard;
  #calls;
  #turns;
  #quota;
  #pool = new SessionPool();
  #websockets = new Set(); // the client sessions (a Map) of each open websocket
  #stopping = false; // set by close(): nothing new runs
  #resent = new ResentCalls();
  #endings = new Set(); // per websocket: settles once it closed and its sessions ended

  constructor(engine, log, guard, calls, turns, quota) {
    this.#engine = engine;
    this.#log = log;
    this.#guard = guard;
    this.#calls = calls;
    this.#turns = turns;
    this.#quota = quota;
  }

  // `diskMargin`: the free bytes kept on the storage's file system (0: no
  // guard); `onStorageFailure(text)` learns when the engine could not write
  // to its storage after all, after which it takes no commit again;
  // `stateDir`: where the front keeps the record users' calls in flight
  // and the accounts it holds (null: it keeps neither), `holdMs` how long
  // it holds an account the first time, `systemAccesses` the accesses it
  // never holds; `callsPerPerson` how many calls of one person the engine
  // runs at once (see PersonTurns; undefined: its default);
  // `livesPerPerson` how many live queries one person follows at once (see
  // LiveQuota; undefined: its default).
  // `bound` is the front's memory bound and `stackBytes` the engine
  // threads' stack (memory_bound.mjs), and `statementSeconds` how long one
  // statement may run (statement_time.mjs; null: no bound), which a call
  // run again after a fault is given too.
  static async start({
    url, bind, user, pass, log, diskMargin = 0, onStorageFailure = null, stateDir = null, holdMs, systemAccesses = [], bound = null,
    stackBytes = undefined, callsPerPerson = undefined, livesPerPerson = undefined, statementSeconds = null,
  }) {
    // Before the engine opens the storage again: the calls of a fault are
    // run again on a copy of it as it was left.
    const calls = stateDir === null ? null
      : CallsInFlight.open(stateDir, {
        log, holdMs, systemAccesses, bound: bound ?? memoryBound(undefined), stackBytes: engineStackBytes(stackBytes),
        statementSeconds, storage: url,
      });
    const engine = await Engine.open(url, { stackBytes, statementSeconds });
    if (onStorageFailure !== null) engine.onStorageFailure(onStorageFailure);
    const folder = storageFolder(url);
    const guard = folder !== null && diskMargin > 0 ? new DiskGuard({ folder, margin: diskMargin, log, engine }) : null;
    if (user && pass) await FrontServer.#ensureRootUser(engine, user, pass, guard);
    const turns = new PersonTurns({ limit: callsPerPerson, exempt: systemAccesses });
    const quota = new LiveQuota({ limit: livesPerPerson, exempt: systemAccesses });
    const front = new FrontServer(engine, log, guard, calls, turns, quota);
    await front.#listen(bind);
    return front;
  }

  // The root user of --user/--pass exists with exactly that password, an
  // owner. One that already signs in so and owns everything is left as it
  // is: defining a user again gives it a new key, and every token it had
  // signed, inside its life or not, is refused from then on. A front that
  // defined its root user at every start so refused the tokens of each
  // program that had signed in before the restart.
  static async #ensureRootUser(engine, user, pass, guard) {
    // DEFINE USER takes no parameters here, so both go in as quoted literals.
    if (/[\x00-\x1f\x7f]/.test(user + pass)) throw new Error("--user and --pass must not hold control characters");
    const ident = "`" + user.replace(/\\/g, "\\\\").replace(/`/g, "\\`") + "`";
    const probe = new ClientSession(engine);
    const signedIn = !(await probe.rpc("signin", [{ user, pass }])).error;
    const definition = signedIn ? (await probe.rpc("query", [`INFO FOR USER ${ident} ON ROOT`])).result?.[0]?.result : null;
    await probe.close();
    if (/\bROLES OWNER\b/.test(String(definition ?? ""))) return;
    // While the disk is too full even for a system user's write, a user
    // that already signs in so is left as it is.
    const refused = guard?.refusesWrite("root") ?? null;
    if (refused !== null) {
      if (signedIn) return;
      throw new Error(`cannot set the root user: ${refused.message}`);
    }
    const literal = '"' + pass.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
    const answer = await engine.call("query", [`DEFINE USER OVERWRITE ${ident} ON ROOT PASSWORD ${literal} ROLES OWNER`]);
    const failed = answer.error ?? answer.result?.find?.((s) => s.status !== "OK");
    if (failed) throw new Error(`cannot set the root user: ${failed.message ?? failed.result}`);
  }

  get address() {
    return this.#server.address();
  }

  // What the front holds between requests: the bearer sessions kept, the
  // open websockets and their client sessions, and what the engine holds.
  async held() {
    let wsSessions = 0;
    for (const sessions of this.#websockets) wsSessions += sessions.size;
    return { pooled: this.#pool.size, websockets: this.#websockets.size, wsSessions, resentKept: this.#resent.kept, resentWaiting: this.#resent.waiting, ...(await this.#engine.held()) };
  }

  async #listen(bind) {
    const idx = bind.lastIndexOf(":");
    const host = bind.slice(0, idx).replace(/^\[|\]$/g, "") || "0.0.0.0";
    const port = Number(bind.slice(idx + 1));
    this.#server = http.createServer({ maxHeaderSize: 64 * 1024 }, (req, res) => this.#request(req, res));
    // Longer than the service's client keeps an idle connection (90 s): a
    // request it writes into a connection this side is closing that moment
    // could not be sent again.
    this.#server.keepAliveTimeout = 120_000;
    this.#server.headersTimeout = 60_000;
    this.#server.on("connection", (s) => {
      this.#sockets.add(s);
      s.on("close", () => this.#sockets.delete(s));
    });
    // Unparsable requests: answered and closed, as the server does.
    this.#server.on("clientError", (err, socket) => {
      this.#log.debug(`client error: ${err.code ?? err.message}`);
      if (!socket.writable || err.code === "ECONNRESET") {
        socket.destroy();
        return;
      }
      const status = err.code === "HPE_HEADER_OVERFLOW" ? "431 Request Header Fields Too Large" : "400 Bad Request";
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    });
    this.#wss = new WebSocketServer({
      noServer: true,
      maxPayload: LIMITS.wsMessage,
      handleProtocols: (protocols) => {
        for (const p of ["cbor", "json"]) if (protocols.has(p)) return p;
        return false;
      },
    });
    this.#wss.on("error", (e) => this.#log.debug(`websocket server error: ${e.message}`));
    this.#server.on("upgrade", (req, socket, head) => {
      // A reset in the middle of a handshake is the client's loss alone.
      socket.on("error", () => socket.destroy());
      const path = new URL(req.url, "http://x").pathname;
      if (path !== "/rpc") {
        socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      this.#wss.handleUpgrade(req, socket, head, (ws) => this.#websocket(ws, req));
    });
    await new Promise((resolve, reject) => {
      this.#server.once("error", reject);
      this.#server.listen(port, host, resolve);
    });
  }

  // The front stops by itself (`why`): the calls still in flight hold
  // nobody at its next start.
  stopping(why) {
    this.#calls?.stopped(why);
  }

  // Stops. From here on no request runs (each is answered that it was not
  // run, so its client may send it again); the calls in flight are answered
  // as they end, for at most `waitMs`. Then every connection closes and the
  // engine stops, its log on the disk. Resolves to the calls the engine
  // still ran by then ({ method, ms }): they end with the process.
  async close({ waitMs = Infinity } = {}) {
    this.#calls?.stopped("stop");
    this.#stopping = true;
    const closed = new Promise((resolve) => this.#server.close(() => resolve()));
    const running = await this.#engine.settle(waitMs);
    // The answers of the calls that ended go out before their connections
    // close: a websocket closes after what it has queued, an HTTP
    // connection after the answer it is writing.
    await new Promise((resolve) => setImmediate(resolve));
    for (const ws of this.#wss.clients) ws.close(1001, "server shutting down");
    for (const s of this.#sockets) s.end();
    this.#server.closeIdleConnections();
    const grace = new Promise((resolve) => setTimeout(resolve, STOP_GRACE_MS).unref());
    await Promise.race([closed, grace]);
    for (const ws of this.#wss.clients) ws.terminate();
    for (const s of this.#sockets) s.destroy();
    // The sessions of the sockets and the kept ones end before the engine
    // is let go of; ending them asks the engine, which may not answer.
    const sessionsEnded = Promise.allSettled([this.#pool.close(), ...this.#endings]);
    await Promise.race([sessionsEnded, new Promise((resolve) => setTimeout(resolve, STOP_GRACE_MS).unref())]);
    this.#guard?.close();
    await this.#engine.close({ waitMs: 0 });
    return running;
  }

  // ---- HTTP -------------------------------------------------------------

  #request(req, res) {
    const started = performance.now();
    // `session` is the time the request's engine session took to be ready
    // (taken from the pool and verified again, or opened and signed in),
    // `engine` the time of the request's own statements in the engine.
    const ctx = { principal: "anonymous", sessionMs: 0, engineMs: 0 };
    res.on("error", () => {});
    req.on("error", () => {});
    if (this.#log.enabled("debug")) {
      res.on("finish", () => {
        const path = (req.url ?? "").replace(/\?.*$/, "");
        const ms = (performance.now() - started).toFixed(2);
        const split = `session=${ctx.sessionMs.toFixed(2)}ms engine=${ctx.engineMs.toFixed(2)}ms`;
        const said = this.#log.enabled("trace") && ctx.statement !== undefined ? ` sql=${statementSketch(ctx.statement)}` : "";
        this.#log.debug(`${req.method} ${path} principal=${ctx.principal} status=${res.statusCode} time=${ms}ms ${split}${said}`);
      });
    }
    this.#handle(req, res, ctx).catch((err) => {
      if (!(err instanceof HttpError)) this.#log.error(`request failed: ${err?.stack ?? err}`);
      this.#respondFailure(req, res, err);
    });
  }

  // A refusal before a large body was read ends the connection once the
  // answer is out, so an unread upload is never read in.
  #respondFailure(req, res, err) {
    const declared = Number(header(req, "content-length") ?? "NaN");
    if (!req.complete && !req.readableFlowing && declared <= LIMITS.preauth) {
      // A small body is let through unread, which keeps the connection for
      // the client's next request (a 401 is followed by a retry).
      req.resume();
    } else if (!req.complete && !res.headersSent) {
      res.setHeader("Connection", "close");
      lingerAfterAnswer(req);
    }
    sendError(res, err);
  }

  async #handle(req, res, ctx) {
    const url = new URL(req.url, "http://x");
    const route = `${req.method} ${url.pathname}`;
    // The front is about to end: nothing is answered as if it went on.
    if (this.#engine.failed !== null) throw new HttpError(503, this.#engine.failed.message);
    if (this.#stopping) {
      res.setHeader("Connection", "close");
      throw new HttpError(503, STOPPING);
    }
    switch (route) {
      case "GET /health": {
        // Answered only once the engine itself answers (Engine.health).
        const silent = await this.#engine.health();
        if (silent !== null) throw new HttpError(503, `The database's engine does not answer: ${silent}.`);
        return send(res, 200, "", "text/plain");
      }
      case "GET /status":
        return send(res, 200, "", "text/plain");
      case "GET /version":
        return send(res, 200, `surrealdb-${Engine.version()}`, "text/plain");
      case "POST /signin":
      case "POST /signup":
        return this.#signin(req, res, ctx, url.pathname.slice(1));
      case "POST /sql":
        return this.#sql(req, res, ctx, url);
      case "POST /rpc":
        return this.#rpc(req, res, ctx);
      case "POST /import":
        return this.#import(req, res, ctx);
      case "GET /export":
        return this.#export(req, res, ctx);
      default:
        if (ROUTES.has(url.pathname)) throw new HttpError(405, `Method ${req.method} is not allowed on ${url.pathname}`);
        throw new HttpError(404, `No route for ${url.pathname}`);
    }
  }

  #newSession(req) {
    return new ClientSession(this.#engine, {
      gate: this.#gate.forClient(req.socket.remoteAddress), guard: this.#guard, calls: this.#calls, turns: this.#turns,
      quota: this.#quota,
    });
  }

  // The session of one request, signed in from the Authorization header and
  // pointed at the Surreal-NS/Surreal-DB headers; nothing of the body has
  // been read yet. A bearer request may get a session kept from an earlier
  // request with the same token, verified again. With `required`, a request
  // without credentials is answered 401. Give the lease back with #release.
  async #requestSession(req, ctx, options) {
    const started = performance.now();
    try {
      return await this.#openRequestSession(req, ctx, options);
    } finally {
      ctx.sessionMs = performance.now() - started;
    }
  }

  async #openRequestSession(req, ctx, { required }) {
    const auth = header(req, "authorization") ?? "";
    const ns = header(req, "surreal-ns") ?? header(req, "ns");
    const db = header(req, "surreal-db") ?? header(req, "db");
    const lease = { session: null, key: null };
    if (/^bearer /i.test(auth)) {
      const token = auth.slice(7).trim();
      lease.key = SessionPool.key(token, ns, db);
      const kept = this.#pool.take(lease.key);
      if (kept) {
        const ended = await kept.recheck(token);
        if (ended !== null) {
          await kept.close();
          this.#refused(req, "bearer", `${tokenRefusal(token, ended)}; answered 401`);
          throw new HttpError(401, AUTH_FAILED);
        }
        lease.session = kept;
        ctx.principal = kept.principalKind;
        return lease;
      }
      lease.session = this.#newSession(req);
      const refused = (await lease.session.rpc("authenticate", [token])).error;
      if (refused) {
        await lease.session.close();
        this.#refused(req, "bearer", `${tokenRefusal(token, refused)}; answered 401`);
        // A held account is told why and until when, as its sign-in is;
        // any other refusal keeps the one answer that tells nothing.
        throw new HttpError(401, isAccountHeld(refused) ? refused.message : AUTH_FAILED);
      }
    } else if (/^basic /i.test(auth)) {
      const decoded = Buffer.from(auth.slice(6).trim(), "base64").toString("utf8");
      const colon = decoded.indexOf(":");
      if (colon < 0) throw new HttpError(401, AUTH_FAILED);
      const creds = { user: decoded.slice(0, colon), pass: decoded.slice(colon + 1) };
      // The most specific level the headers name first, then wider ones.
      const attempts = [];
      if (ns && db) attempts.push({ ns, db, ...creds });
      if (ns) attempts.push({ ns, ...creds });
      attempts.push(creds);
      lease.session = this.#newSession(req);
      let ok = false;
      for (const a of attempts) {
        if (!(await lease.session.rpc("signin", [a])).error) {
          ok = true;
          break;
        }
      }
      if (!ok) {
        await lease.session.close();
        this.#refused(req, "basic");
        throw new HttpError(401, AUTH_FAILED);
      }
    } else if (auth !== "" || required) {
      throw new HttpError(401, AUTH_FAILED);
    } else {
      lease.session = this.#newSession(req);
    }
    ctx.principal = lease.session.principalKind;
    if ((ns !== undefined || db !== undefined) && !lease.session.staysAt(ns, db)) {
      // Before a sign-in this only remembers the choice: nothing is created.
      const answer = await lease.session.rpc("use", [ns, db]);
      if (answer.error) {
        await lease.session.close();
        throw new HttpError(400, answer.error.message);
      }
    }
    return lease;
  }

  // Keeps a bearer session for the next request with the same token when
  // this request left nothing behind in it.
  #release(lease, { reusable }) {
    const s = lease.session;
    if (reusable && lease.key !== null && s.signedIn && !s.hasLiveQueries) {
      this.#pool.put(lease.key, s);
    } else {
      void s.close();
    }
  }

  #noteStopped(req, answer) {
    if (answer.error === QUERY_CANCELLED) this.#log.info(`${req.method} ${req.url?.replace(/\?.*$/, "")} stopped before its next statement: the client went away`);
  }

  #refused(req, how, why = null) {
    const said = why === null ? "" : `: ${why}`;
    this.#log.info(`Refused sign-in (${how}) from ${req.socket.remoteAddress ?? "unknown"} on ${req.method} ${(req.url ?? "").replace(/\?.*$/, "")}${said}`);
  }

  async #signin(req, res, ctx, method) {
    const body = signinParams(parseJson(await readBody(req, LIMITS.preauth)));
    const session = this.#newSession(req);
    try {
      const started = performance.now();
      const answer = await session.rpc(method, [body]);
      ctx.engineMs = performance.now() - started;
      if (answer.error) {
        this.#refused(req, method);
        throw new HttpError(answer.error.code === -32602 ? 400 : 401, answer.error.message);
      }
      ctx.principal = session.principalKind;
      sendValue(req, res, 200, {
        code: 200,
        details: method === "signin" ? "Authentication succeeded" : "Signup succeeded",
        token: answer.result,
      });
    } finally {
      await session.close();
    }
  }

  async #sql(req, res, ctx, url) {
    const lease = await this.#requestSession(req, ctx, { required: true });
    let reusable = false;
    try {
      const text = (await readBody(req, LIMITS.sql)).toString("utf8");
      ctx.statement = text;
      const vars = Object.fromEntries(url.searchParams.entries());
      const started = performance.now();
      const answer = await lease.session.rpc("query", [text, vars], undefined, { stillWanted: stopsWhenGone(req, res) });
      ctx.engineMs = performance.now() - started;
      this.#noteStopped(req, answer);
      if (answer.error) throw new HttpError(isDiskFull(answer.error) ? 507 : 400, answer.error.message);
      sendValue(req, res, 200, answer.result);
      reusable = true;
    } finally {
      this.#release(lease, { reusable });
    }
  }

  async #rpc(req, res, ctx) {
    const lease = await this.#requestSession(req, ctx, { required: false });
    let reusable = false;
    try {
      const type = header(req, "content-type") ?? "application/json";
      const isCbor = type.includes("application/cbor");
      const raw = await readBody(req, lease.session.signedIn ? LIMITS.rpc : LIMITS.preauth);
      const request = isCbor ? parseCbor(raw) : parseJson(raw);
      if (request === null || typeof request !== "object" || typeof request.method !== "string") {
        throw new HttpError(400, "The request must be an object with a method");
      }
      const params = request.params ?? [];
      if (!Array.isArray(params)) throw new HttpError(400, "params must be an array");
      ctx.statement = request.method === "query" && typeof params[0] === "string" ? params[0] : `rpc ${request.method}`;
      let answer;
      if (["attach", "detach", "sessions"].includes(request.method)) {
        answer = rpcError(-32000, "Sessions are only available over websockets");
      } else {
        const started = performance.now();
        answer = await lease.session.rpc(request.method, params, request.txn, { stillWanted: stopsWhenGone(req, res) });
        ctx.engineMs = performance.now() - started;
        this.#noteStopped(req, answer);
      }
      ctx.principal = lease.session.principalKind;
      const out = { id: request.id ?? null, ...answer };
      const status = answer.error === NOT_SIGNED_IN ? 401 : 200;
      sendValue(req, res, status, out, isCbor);
      reusable = !STATEFUL_METHODS.has(request.method) && request.txn === undefined;
    } finally {
      this.#release(lease, { reusable });
    }
  }

  async #import(req, res, ctx) {
    const lease = await this.#requestSession(req, ctx, { required: true });
    try {
      if (lease.session.level === "record") throw new HttpError(403, "Record users cannot import");
      const text = (await readBody(req, LIMITS.import)).toString("utf8");
      const answer = await lease.session.rpc("query", [text]);
      if (answer.error) throw new HttpError(isDiskFull(answer.error) ? 507 : 400, answer.error.message);
      const failed = answer.result.find((s) => s.status !== "OK");
      if (failed) throw new HttpError(400, String(failed.result));
      send(res, 200, "", "text/plain");
    } finally {
      this.#release(lease, { reusable: false });
    }
  }

  async #export(req, res, ctx) {
    const lease = await this.#requestSession(req, ctx, { required: true });
    const session = lease.session;
    try {
      if (session.level === "record") throw new HttpError(403, "Record users cannot export");
      const ns = header(req, "surreal-ns") ?? header(req, "ns");
      const db = header(req, "surreal-db") ?? header(req, "db");
      if (!ns || !db) throw new HttpError(400, "Specify a namespace and a database to export");
      // The export runs outside this request's engine session, so the
      // principal's reach is checked here: a system user exports only the
      // databases it belongs to.
      if (!session.covers(ns, db)) throw new HttpError(403, "Not enough permissions to perform this action");
      const sql = await this.#engine.exportDatabase(ns, db);
      send(res, 200, sql, "application/octet-stream");
    } finally {
      this.#release(lease, { reusable: false });
    }
  }

  // ---- websocket ----------------------------------------------------------

  // Requests of one client session run in order (a `use` sent before a
  // query applies to it); different sessions of a socket, and different
  // sockets, run side by side. A `ping` is answered at once, beside a long
  // call of its session: a client takes a socket whose keep-alive goes
  // unanswered for dead, opens another and sends its calls again.
  #websocket(ws, req) {
    const cbor = ws.protocol === "cbor";
    const remote = req.socket.remoteAddress;
    const gate = this.#gate.forClient(remote);
    const sessions = new Map(); // client session key -> { session }; "" is the socket's own
    // The tail of each client session's requests, attach and detach
    // included, so a session's requests run in the order they came.
    const queues = new Map();
    this.#websockets.add(sessions);
    // Settles once the socket has closed and its sessions have ended.
    let ended;
    const ending = new Promise((resolve) => (ended = resolve));
    this.#endings.add(ending);
    void ending.then(() => this.#endings.delete(ending));
    const raw = ws._socket;
    let pending = 0;
    let closed = false;
    const connection = ResentCalls.connection((data) => ws.ping(data));

    ws.on("error", (e) => this.#log.debug(`websocket from ${remote} closed on a protocol error: ${e.message}`));
    ws.on("pong", (data) => this.#resent.pong(connection, data));

    // The bytes of the message written to the socket, or false once the
    // socket has closed.
    const sendMessage = (msg) => {
      if (ws.readyState !== ws.OPEN) return false;
      let data;
      try {
        data = cbor ? codec.encode(msg) : toJsonText(msg);
      } catch (e) {
        data = cbor
          ? codec.encode({ id: msg.id ?? null, error: { code: -32000, message: "The answer could not be encoded" } })
          : toJsonText({ id: msg.id ?? null, error: { code: -32000, message: "The answer could not be encoded" } });
        this.#log.debug(`websocket answer not encodable: ${e?.message ?? e}`);
      }
      ws.send(data, { binary: cbor });
      return data.length;
    };

    const entryFor = (key) => {
      let entry = sessions.get(key);
      if (entry) return entry;
      const session = new ClientSession(this.#engine, {
        gate,
        guard: this.#guard,
        calls: this.#calls,
        turns: this.#turns,
        quota: this.#quota,
        watched: true,
        onNotification: (note) => {
          const result = { id: note.id, action: note.action, record: note.record, result: note.result };
          if (key !== "") result.session = key;
          sendMessage({ result });
        },
      });
      entry = { session };
      sessions.set(key, entry);
      return entry;
    };

    const anySignedIn = () => {
      for (const e of sessions.values()) if (e.session.signedIn) return true;
      return false;
    };

    const handle = async (msg, key, size, digest) => {
      const started = performance.now();
      const id = msg.id ?? null;
      const reply = (answer) => {
        const out = { id, ...answer };
        if (key !== "") out.session = msg.session;
        const sent = sendMessage(out);
        if (this.#log.enabled("debug")) {
          const entry = sessions.get(key);
          const status = answer.error ? `error ${answer.error.code}` : "ok";
          const ms = (performance.now() - started).toFixed(2);
          this.#log.debug(`rpc ${msg.method} principal=${entry?.session.principalKind ?? "anonymous"} status=${status} time=${ms}ms`);
        }
        return sent;
      };
      if (this.#stopping && msg.method !== "ping") return reply(rpcError(-32000, STOPPING));
      const params = msg.params ?? [];
      if (!Array.isArray(params)) return reply(rpcError(-32602, "params must be an array"));
      switch (msg.method) {
        case "attach":
          if (key === "") return reply(rpcError(-32602, "attach needs a session id"));
          if (!sessions.has(key) && sessions.size >= LIMITS.wsSessions) return reply(rpcError(-32000, "Too many sessions on this connection"));
          entryFor(key);
          return reply({ result: null });
        case "detach": {
          const entry = sessions.get(key);
          if (key === "" || !entry) return reply(rpcError(-32602, "No such session"));
          sessions.delete(key);
          await entry.session.close();
          return reply({ result: null });
        }
        case "sessions":
          return reply({ result: [...sessions.keys()].filter((k) => k !== "") });
        default: {
          const entry = key === "" ? entryFor("") : sessions.get(key);
          if (!entry) return reply(rpcError(-32602, "No such session"));
          const session = entry.session;
          if (!session.signedIn && size > LIMITS.preauth) {
            return reply(rpcError(-32600, "The request is too large for a session that has not signed in"));
          }
          const wasSignedIn = session.signedIn;
          let told = () => {};
          // A call whose client came back for it on a new connection is
          // wanted again, to its last statement.
          let taken = false;
          const once = async (mayWrite, run) => {
            const client = this.#resent.clientOf(session.credentialToken);
            const call = await this.#resent.call({ client, digest, connection, mayWrite, run, taken: () => (taken = true) });
            told = call.done;
            if (call.copy) {
              this.#log.info(`rpc ${msg.method} came again from ${remote ?? "unknown"} on a new connection, after the one it first came on ` +
                "closed before its client read the answer: answered with the first run's outcome, not run again");
            }
            return call.answer;
          };
          const answer = await session.rpc(msg.method, params, msg.txn, { stillWanted: () => !closed || taken, once });
          if (answer.error === QUERY_CANCELLED) this.#log.info(`rpc ${msg.method} stopped before its next statement: the client went away`);
          if (["signin", "signup"].includes(msg.method) && answer.error) {
            this.#log.info(`Refused sign-in (${msg.method}) from ${remote ?? "unknown"} over websocket`);
          } else if (["signin", "signup"].includes(msg.method)) {
            this.#resent.minted(session.credentialToken);
          } else if (msg.method === "authenticate" && answer.error && wasSignedIn !== session.signedIn) {
            this.#log.info(`Refused sign-in (authenticate) from ${remote ?? "unknown"} over websocket: ${tokenRefusal(params[0], answer.error)}`);
          }
          told(reply(answer));
          return undefined;
        }
      }
    };

    ws.on("message", (data, isBinary) => {
      const size = data.length;
      if (size > LIMITS.preauth && !anySignedIn()) {
        sendMessage({ id: null, error: { code: -32600, message: "The request is too large for a session that has not signed in" } });
        return;
      }
      let msg;
      try {
        msg = isBinary ? codec.decode(new Uint8Array(data.buffer, data.byteOffset, data.byteLength)) : JSON.parse(data.toString("utf8"));
      } catch (e) {
        sendMessage({ id: null, error: { code: -32700, message: `Parse error: ${e?.message ?? e}` } });
        return;
      }
      if (msg === null || typeof msg !== "object" || Array.isArray(msg) || typeof msg.method !== "string") {
        const id = msg !== null && typeof msg === "object" ? msg.id ?? null : null;
        sendMessage({ id, error: { code: -32600, message: "Invalid request" } });
        return;
      }
      const key = msg.session === undefined || msg.session === null ? "" : String(msg.session);
      if (msg.method === "ping" && (key === "" || sessions.has(key))) {
        void handle(msg, key, size, null).catch((e) => this.#log.error(`websocket message failed: ${e?.stack ?? e}`));
        return;
      }
      const digest = messageDigest(data);
      pending++;
      if (pending >= LIMITS.wsPending) raw?.pause();
      enqueue(key, () => handle(msg, key, size, digest)).finally(() => {
        pending--;
        if (pending < LIMITS.wsPending / 2 && !closed) raw?.resume();
      });
    });

    // Runs `task` after the session's requests before it, as one of them.
    const enqueue = (key, task) => {
      const run = () => (closed ? undefined : task());
      const previous = queues.get(key) ?? Promise.resolve();
      const next = previous.then(run).catch((e) => {
        this.#log.error(`websocket message failed: ${e?.stack ?? e}`);
      }).finally(() => {
        if (queues.get(key) === next) queues.delete(key);
      });
      queues.set(key, next);
      return next;
    };

    // A session whose credential ended learns it at its next request; one
    // that only waits on live queries is looked at here, in its turn among
    // its requests.
    const checking = new Set();
    const credentials = setInterval(() => {
      for (const [key, entry] of sessions) {
        const s = entry.session;
        if (!s.hasLiveQueries || !s.credentialMayHaveEnded || checking.has(key)) continue;
        checking.add(key);
        void enqueue(key, () => s.checkCredential()).finally(() => checking.delete(key));
      }
    }, LIMITS.wsCredentialMs);
    credentials.unref();

    ws.on("close", () => {
      clearInterval(credentials);
      closed = true;
      this.#resent.closed(connection);
      this.#websockets.delete(sessions);
      const closes = [...sessions].map(([key, entry]) => (queues.get(key) ?? Promise.resolve()).then(() => entry.session.close()).catch(() => {}));
      void Promise.allSettled(closes).then(ended);
    });
  }
}
