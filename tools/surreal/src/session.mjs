// One client session on the engine, with the sign-in state the engine itself
// does not keep: an engine session that never signed in has every right, so
// until a sign-in succeeds only the methods below may run.

export const OPEN_METHODS = new Set([
  "signin",
  "signup",
  "authenticate",
  "invalidate",
  "reset",
  "use",
  "version",
  "ping",
  "attach",
  "detach",
  "sessions",
]);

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
  const pick = (k) => fields[k] ?? fields[k.toUpperCase()];
  const ns = pick("ns");
  const db = pick("db");
  let level = "root";
  if (pick("ac") !== undefined || pick("access") !== undefined) level = "record";
  else if (db !== undefined) level = "database";
  else if (ns !== undefined) level = "namespace";
  return { level, ns: ns === undefined ? null : String(ns), db: db === undefined ? null : String(db) };
}

function principalOfSignin(params) {
  return principalOf(params?.[0] ?? {});
}

// The engine has verified the token by now; an unreadable payload counts as
// the least privileged principal.
function principalOfToken(token) {
  try {
    return principalOf(JSON.parse(Buffer.from(String(token).split(".")[1], "base64url").toString("utf8")));
  } catch {
    return { level: "record", ns: null, db: null };
  }
}

export class ClientSession {
  constructor(engine, engineId) {
    this.engine = engine;
    this.engineId = engineId;
    this.level = null; // null until signed in: "root" | "namespace" | "database" | "record"
    this.ns = null; // the namespace and database a system user belongs to
    this.db = null;
  }

  get signedIn() {
    return this.level !== null;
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

  #become(principal) {
    this.level = principal.level;
    this.ns = principal.ns;
    this.db = principal.db;
  }

  // Runs one RPC method for this session, enforcing the sign-in gate.
  async rpc(method, params = []) {
    if (!OPEN_METHODS.has(method) && !this.signedIn) return { error: NOT_SIGNED_IN };
    const answer = await this.engine.call(method, params, this.engineId);
    switch (method) {
      case "signin":
      case "signup":
        if (answer.error) {
          await this.#forget();
        } else {
          this.#become(method === "signup" ? { level: "record", ns: null, db: null } : principalOfSignin(params));
        }
        break;
      case "authenticate":
        if (answer.error) {
          await this.#forget();
        } else {
          this.#become(principalOfToken(params?.[0]));
        }
        break;
      case "invalidate":
      case "reset":
        this.#become({ level: null, ns: null, db: null });
        break;
      default:
        break;
    }
    return answer;
  }

  // A failed sign-in must not leave an earlier identity half in place.
  async #forget() {
    this.#become({ level: null, ns: null, db: null });
    await this.engine.call("invalidate", [], this.engineId);
  }

  async close() {
    await this.engine.dropSession(this.engineId);
  }
}
