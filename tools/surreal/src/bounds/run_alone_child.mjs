// Runs one call, alone, in a throwaway engine with the front's
// capabilities, memory bound, engine stack and statement time bound
// (run_alone.mjs starts it). Reads the call from its input (CBOR `{m:
// method, p: params, url, as}`): on `url`, a copy of the front's storage
// (review_storage.mjs), the call runs as the record user `as` names ({ ns,
// db, ac, id }), in a session signed in to her own access, so it meets her
// rows, her permissions and the module's functions as it did in the front;
// without one, as root of an empty database on memory storage. Says
// "ready" once the engine is open and the session is hers, and "ran" once
// the engine answered the call, whatever it answered; a session it could
// not make hers says "unsigned" and why. A call that ends the engine ends
// this process with it; one that passes the memory bound is ended by the
// watch (SIGABRT).
//
// usage: node run_alone_child.mjs BOUND_BYTES STACK_BYTES [STATEMENT_SECONDS]

import { createHmac, randomBytes, randomUUID } from "node:crypto";
import { readFileSync, writeSync } from "node:fs";
import { Socket } from "node:net";

import { codec, Engine } from "../engine/engine.mjs";
import { startMemoryWatch } from "./memory_bound.mjs";

const [bound, stackBytes, seconds] = process.argv.slice(2).map(Number);
// Ends with the process that started it (run_alone.mjs): a verdict nobody
// waits for is not worth the memory bound it may take.
const tie = new Socket({ fd: 3, readable: true, writable: false });
tie.on("end", () => process.exit(0));
tie.on("error", () => process.exit(0));
tie.resume();
const call = codec.decode(readFileSync(0));
startMemoryWatch({ bound });
const url = typeof call.url === "string" ? call.url : "mem://";
const engine = await Engine.open(url, { stackBytes, statementSeconds: seconds > 0 ? seconds : null });

// An access's definition as the engine shows it, its signing keys hidden:
// every form of its JWT clause.
const JWT_CLAUSE = /WITH JWT (?:ALGORITHM \w+ KEY '\[REDACTED\]'(?: WITH ISSUER KEY '\[REDACTED\]')?|URL '(?:[^'\\]|\\.)*')/;

// A session of the record user `as` on the copy: her access is given a key
// of this run's own (the copy is this run's alone), and a token for her
// record signed with it is authenticated, which runs her access's own
// checks. Resolves to the session, or throws saying why it could not be.
async function sessionOf(as) {
  const ok = (answer, what) => {
    const failed = answer.error?.message ?? (answer.result ?? []).find?.((s) => s?.status === "ERR")?.result;
    if (failed !== undefined) throw new Error(`${what}: ${failed}`);
    return answer.result;
  };
  ok(await engine.call("use", [as.ns, as.db]), "her database");
  const info = ok(await engine.call("query", ["INFO FOR DB"]), "her database's definitions")[0].result;
  const accesses = info instanceof Map ? Object.fromEntries(info.get("accesses")) : info?.accesses ?? {};
  const definition = accesses[as.ac];
  if (typeof definition !== "string") throw new Error(`her access ${as.ac} is not defined`);
  const key = randomBytes(32).toString("hex");
  const rekeyed = definition.replace(/^DEFINE ACCESS /, "DEFINE ACCESS OVERWRITE ")
    .replace(JWT_CLAUSE, `WITH JWT ALGORITHM HS512 KEY '${key}' WITH ISSUER KEY '${key}'`);
  if (!JWT_CLAUSE.test(definition)) throw new Error(`her access ${as.ac} has a signing clause of a form not known here`);
  ok(await engine.call("query", [rekeyed]), `her access ${as.ac} given a key of its own`);
  const now = Math.floor(Date.now() / 1000);
  const part = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
  const unsigned = `${part({ typ: "JWT", alg: "HS512" })}.${part({
    iat: now, nbf: now, exp: now + 3600, iss: "SurrealDB", jti: randomUUID(), NS: as.ns, DB: as.db, AC: as.ac, ID: as.id,
  })}`;
  const token = `${unsigned}.${createHmac("sha512", key).update(unsigned).digest("base64url")}`;
  const session = await engine.newSession();
  ok(await engine.call("authenticate", [token], session), "her sign-in");
  ok(await engine.call("use", [as.ns, as.db], session), "her database");
  return session;
}

let session;
if (call.as !== undefined && call.as !== null && url !== "mem://") {
  try {
    session = await sessionOf(call.as);
  } catch (e) {
    writeSync(1, `unsigned ${String(e?.message ?? e).replace(/\s+/g, " ")}\n`);
    process.exit(0);
  }
} else {
  await engine.call("use", ["throwaway", "throwaway"]);
}
// The call's time runs from here: the engine's start is none of it.
writeSync(1, "ready\n");
const started = performance.now();
await engine.call(String(call.m), Array.isArray(call.p) ? call.p : [], session);
writeSync(1, `ran ${Math.round(performance.now() - started)}\n`);
process.exit(0);
