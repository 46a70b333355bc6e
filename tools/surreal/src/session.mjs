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

// What a sign-in made of the session, so routes that need a system user
// (export) can tell.
function levelOfSignin(params) {
  const p = params?.[0] ?? {};
  const has = (k) => p[k] !== undefined || p[k.toUpperCase()] !== undefined;
  if (has("ac") || has("access")) return "record";
  if (has("db")) return "database";
  if (has("ns")) return "namespace";
  return "root";
}

function levelOfToken(token) {
  try {
    const payload = JSON.parse(Buffer.from(String(token).split(".")[1], "base64url").toString("utf8"));
    if (payload.AC || payload.ac) return "record";
    if (payload.DB || payload.db) return "database";
    if (payload.NS || payload.ns) return "namespace";
    return "root";
  } catch {
    return "record";
  }
}

export class ClientSession {
  constructor(engine, engineId) {
    this.engine = engine;
    this.engineId = engineId;
    this.level = null; // null until signed in: "root" | "namespace" | "database" | "record"
  }

  get signedIn() {
    return this.level !== null;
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
          this.level = method === "signup" ? "record" : levelOfSignin(params);
        }
        break;
      case "authenticate":
        if (answer.error) {
          await this.#forget();
        } else {
          this.level = levelOfToken(params?.[0]);
        }
        break;
      case "invalidate":
      case "reset":
        this.level = null;
        break;
      default:
        break;
    }
    return answer;
  }

  // A failed sign-in must not leave an earlier identity half in place.
  async #forget() {
    this.level = null;
    await this.engine.call("invalidate", [], this.engineId);
  }

  async close() {
    await this.engine.dropSession(this.engineId);
  }
}
