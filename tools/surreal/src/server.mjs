// The server's HTTP and websocket interfaces over the embedded engine. Every
// HTTP request and every websocket session runs in an engine session of its
// own, so each acts as its own principal and nothing leaks between clients.

import http from "node:http";
import { WebSocketServer } from "ws";

import { codec, Engine } from "./engine.mjs";
import { ClientSession, NOT_SIGNED_IN } from "./session.mjs";
import { toJsonText } from "./values.mjs";

const LIMITS = {
  sql: 16 << 20,
  rpc: 16 << 20,
  signin: 1 << 20,
  import: 256 << 20,
  wsMessage: 64 << 20,
};

class HttpError extends Error {
  constructor(status, information, details) {
    super(information);
    this.status = status;
    this.information = information;
    this.details = details;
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
};

function header(req, name) {
  const v = req.headers[name.toLowerCase()];
  return Array.isArray(v) ? v[0] : v;
}

function wantsCbor(req, fallback) {
  const accept = header(req, "accept") ?? "";
  if (accept.includes("application/cbor")) return true;
  if (accept.includes("application/json")) return false;
  return fallback;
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

function sendError(req, res, err) {
  const status = err.status ?? 500;
  const body = {
    code: status,
    details: REASONS[status] ?? "Error",
    information: err.information ?? (status === 500 ? "There was a problem with our servers" : String(err.message)),
  };
  if (status === 401) {
    body.description = "Your authentication details are invalid. Reauthenticate using valid authentication parameters.";
  }
  if (!res.headersSent) send(res, status, toJsonText(body), "application/json");
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(header(req, "content-length") ?? "0");
    if (declared > limit) {
      reject(new HttpError(413, `The request body is larger than ${limit} bytes`));
      req.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new HttpError(413, `The request body is larger than ${limit} bytes`));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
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

export class FrontServer {
  #engine;
  #server;
  #wss;
  #log;
  #sockets = new Set();

  constructor(engine, log) {
    this.#engine = engine;
    this.#log = log;
  }

  static async start({ url, bind, user, pass, log }) {
    const engine = await Engine.open(url);
    if (user && pass) {
      // The root user of --user/--pass exists with exactly that password.
      // DEFINE USER takes no parameters here, so both go in as quoted literals.
      if (/[\x00-\x1f\x7f]/.test(user + pass)) throw new Error("--user and --pass must not hold control characters");
      const ident = "`" + user.replace(/\\/g, "\\\\").replace(/`/g, "\\`") + "`";
      const literal = '"' + pass.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
      const answer = await engine.call("query", [`DEFINE USER OVERWRITE ${ident} ON ROOT PASSWORD ${literal} ROLES OWNER`]);
      const failed = answer.error ?? answer.result?.find?.((s) => s.status !== "OK");
      if (failed) throw new Error(`cannot set the root user: ${failed.message ?? failed.result}`);
    }
    const front = new FrontServer(engine, log);
    await front.#listen(bind);
    return front;
  }

  get address() {
    return this.#server.address();
  }

  async #listen(bind) {
    const idx = bind.lastIndexOf(":");
    const host = bind.slice(0, idx).replace(/^\[|\]$/g, "") || "0.0.0.0";
    const port = Number(bind.slice(idx + 1));
    this.#server = http.createServer({ maxHeaderSize: 64 * 1024 }, (req, res) => {
      this.#handle(req, res).catch((err) => {
        if (!(err instanceof HttpError)) this.#log.error(`request failed: ${err?.stack ?? err}`);
        sendError(req, res, err);
      });
    });
    this.#server.keepAliveTimeout = 90_000;
    this.#server.headersTimeout = 60_000;
    this.#server.on("connection", (s) => {
      this.#sockets.add(s);
      s.on("close", () => this.#sockets.delete(s));
    });
    this.#wss = new WebSocketServer({
      noServer: true,
      maxPayload: LIMITS.wsMessage,
      handleProtocols: (protocols) => {
        for (const p of ["cbor", "json"]) if (protocols.has(p)) return p;
        return false;
      },
    });
    this.#server.on("upgrade", (req, socket, head) => {
      const path = new URL(req.url, "http://x").pathname;
      if (path !== "/rpc") {
        socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      this.#wss.handleUpgrade(req, socket, head, (ws) => this.#websocket(ws, req));
    });
    await new Promise((resolve, reject) => {
      this.#server.once("error", reject);
      this.#server.listen(port, host, resolve);
    });
  }

  async close() {
    for (const ws of this.#wss.clients) ws.close(1001, "server shutting down");
    await new Promise((resolve) => {
      this.#server.close(() => resolve());
      for (const s of this.#sockets) s.destroy();
    });
    await this.#engine.close();
  }

  // ---- HTTP -------------------------------------------------------------

  async #handle(req, res) {
    const url = new URL(req.url, "http://x");
    const route = `${req.method} ${url.pathname}`;
    switch (route) {
      case "GET /health":
      case "GET /status":
        return send(res, 200, "", "text/plain");
      case "GET /version":
        return send(res, 200, `surrealdb-${Engine.version()}`, "text/plain");
      case "POST /signin":
      case "POST /signup":
        return this.#signin(req, res, url.pathname.slice(1));
      case "POST /sql":
        return this.#sql(req, res, url);
      case "POST /rpc":
        return this.#rpc(req, res);
      case "POST /import":
        return this.#import(req, res);
      case "GET /export":
        return this.#export(req, res);
      default:
        if (["/health", "/status", "/version", "/signin", "/signup", "/sql", "/rpc", "/import", "/export"]
            .includes(url.pathname)) {
          throw new HttpError(405, `Method ${req.method} is not allowed on ${url.pathname}`);
        }
        throw new HttpError(404, `No route for ${url.pathname}`);
    }
  }

  // Opens an engine session for one request, signed in from the
  // Authorization header and pointed at the Surreal-NS/Surreal-DB headers.
  // With `required`, a request without credentials is answered 401.
  async #requestSession(req, { required }) {
    const session = new ClientSession(this.#engine, await this.#engine.newSession());
    try {
      const auth = header(req, "authorization") ?? "";
      const ns = header(req, "surreal-ns") ?? header(req, "ns");
      const db = header(req, "surreal-db") ?? header(req, "db");
      if (/^bearer /i.test(auth)) {
        const answer = await session.rpc("authenticate", [auth.slice(7).trim()]);
        if (answer.error) throw new HttpError(401, "There was a problem with authentication");
      } else if (/^basic /i.test(auth)) {
        const decoded = Buffer.from(auth.slice(6).trim(), "base64").toString("utf8");
        const colon = decoded.indexOf(":");
        if (colon < 0) throw new HttpError(401, "There was a problem with authentication");
        const creds = { user: decoded.slice(0, colon), pass: decoded.slice(colon + 1) };
        // The most specific level the headers name first, then wider ones.
        const attempts = [];
        if (ns && db) attempts.push({ ns, db, ...creds });
        if (ns) attempts.push({ ns, ...creds });
        attempts.push(creds);
        let ok = false;
        for (const a of attempts) {
          if (!(await session.rpc("signin", [a])).error) {
            ok = true;
            break;
          }
        }
        if (!ok) throw new HttpError(401, "There was a problem with authentication");
      } else if (auth !== "") {
        throw new HttpError(401, "There was a problem with authentication");
      } else if (required) {
        throw new HttpError(401, "There was a problem with authentication");
      }
      if (ns || db) {
        const answer = await session.rpc("use", [ns ?? undefined, db ?? undefined]);
        if (answer.error) throw new HttpError(400, answer.error.message);
      }
      return session;
    } catch (e) {
      await session.close();
      throw e;
    }
  }

  async #signin(req, res, method) {
    const body = signinParams(parseJson(await readBody(req, LIMITS.signin)));
    const session = new ClientSession(this.#engine, await this.#engine.newSession());
    try {
      const answer = await session.rpc(method, [body]);
      if (answer.error) throw new HttpError(401, answer.error.message);
      sendValue(req, res, 200, {
        code: 200,
        details: method === "signin" ? "Authentication succeeded" : "Signup succeeded",
        token: answer.result,
      });
    } finally {
      await session.close();
    }
  }

  async #sql(req, res, url) {
    const text = (await readBody(req, LIMITS.sql)).toString("utf8");
    const session = await this.#requestSession(req, { required: true });
    try {
      const vars = Object.fromEntries(url.searchParams.entries());
      const answer = await session.rpc("query", [text, vars]);
      if (answer.error) throw new HttpError(400, answer.error.message);
      sendValue(req, res, 200, answer.result);
    } finally {
      await session.close();
    }
  }

  async #rpc(req, res) {
    const type = header(req, "content-type") ?? "application/json";
    const isCbor = type.includes("application/cbor");
    const raw = await readBody(req, LIMITS.rpc);
    const request = isCbor ? parseCbor(raw) : parseJson(raw);
    if (request === null || typeof request !== "object" || typeof request.method !== "string") {
      throw new HttpError(400, "The request must be an object with a method");
    }
    const params = request.params ?? [];
    if (!Array.isArray(params)) throw new HttpError(400, "params must be an array");
    const session = await this.#requestSession(req, { required: false });
    try {
      let answer;
      if (["attach", "detach", "sessions"].includes(request.method)) {
        answer = { error: { code: -32000, message: "Sessions are only available over websockets" } };
      } else {
        answer = await session.rpc(request.method, params);
      }
      const out = { id: request.id ?? null, ...answer };
      const status = answer.error === NOT_SIGNED_IN ? 401 : 200;
      sendValue(req, res, status, out, isCbor);
    } finally {
      await session.close();
    }
  }

  async #import(req, res) {
    const text = (await readBody(req, LIMITS.import)).toString("utf8");
    const session = await this.#requestSession(req, { required: true });
    try {
      if (session.level === "record") throw new HttpError(403, "Record users cannot import");
      const answer = await session.rpc("query", [text]);
      if (answer.error) throw new HttpError(400, answer.error.message);
      const failed = answer.result.find((s) => s.status !== "OK");
      if (failed) throw new HttpError(400, String(failed.result));
      send(res, 200, "", "text/plain");
    } finally {
      await session.close();
    }
  }

  async #export(req, res) {
    const session = await this.#requestSession(req, { required: true });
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
      await session.close();
    }
  }

  // ---- websocket ----------------------------------------------------------

  #websocket(ws, req) {
    const cbor = ws.protocol === "cbor";
    const sessions = new Map(); // client session key -> ClientSession; "" is the socket's own
    let queue = Promise.resolve();
    let closed = false;

    const sendMessage = (msg) => {
      if (ws.readyState !== ws.OPEN) return;
      if (cbor) {
        ws.send(codec.encode(msg), { binary: true });
      } else {
        ws.send(toJsonText(msg));
      }
    };

    const open = async (key) => {
      const s = new ClientSession(this.#engine, await this.#engine.newSession());
      sessions.set(key, s);
      this.#engine.onNotifications(s.engineId, (note) => {
        const result = { id: note.id, action: note.action, record: note.record, result: note.result };
        if (key !== "") result.session = key;
        sendMessage({ result });
      });
      return s;
    };

    const handle = async (data, isBinary) => {
      let msg;
      try {
        msg = isBinary ? codec.decode(new Uint8Array(data)) : JSON.parse(data.toString("utf8"));
      } catch (e) {
        sendMessage({ id: null, error: { code: -32700, message: `Parse error: ${e?.message ?? e}` } });
        return;
      }
      if (msg === null || typeof msg !== "object" || typeof msg.method !== "string") {
        sendMessage({ id: msg?.id ?? null, error: { code: -32600, message: "Invalid request" } });
        return;
      }
      const id = msg.id ?? null;
      const key = msg.session === undefined || msg.session === null ? "" : String(msg.session);
      const reply = (answer) => {
        const out = { id, ...answer };
        if (key !== "") out.session = msg.session;
        sendMessage(out);
      };
      const params = Array.isArray(msg.params) ? msg.params : [];
      switch (msg.method) {
        case "attach":
          if (key === "") return reply({ error: { code: -32602, message: "attach needs a session id" } });
          if (!sessions.has(key)) await open(key);
          return reply({ result: null });
        case "detach": {
          const s = sessions.get(key);
          if (key === "" || !s) return reply({ error: { code: -32602, message: "No such session" } });
          sessions.delete(key);
          await s.close();
          return reply({ result: null });
        }
        case "sessions":
          return reply({ result: [...sessions.keys()].filter((k) => k !== "") });
        default: {
          const s = sessions.get(key) ?? (key === "" ? await open("") : undefined);
          if (!s) return reply({ error: { code: -32602, message: "No such session" } });
          return reply(await s.rpc(msg.method, params));
        }
      }
    };

    ws.on("message", (data, isBinary) => {
      queue = queue.then(() => (closed ? undefined : handle(data, isBinary))).catch((e) => {
        this.#log.error(`websocket message failed: ${e?.stack ?? e}`);
      });
    });
    ws.on("close", () => {
      closed = true;
      queue = queue.then(async () => {
        for (const s of sessions.values()) await s.close();
        sessions.clear();
      });
    });
    void req;
  }
}
