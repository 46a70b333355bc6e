// Whether a request can write to the storage, told from its method and its
// statement text before it reaches the engine, for the disk guard: while
// the disk is short, a request that can write is refused and one that only
// reads runs. A text reads only when no word of it (outside strings,
// quoted identifiers, comments and regexes) is a writing statement, no
// built-in it calls writes, and every `fn::` function it calls reads only,
// itself and the functions it calls in turn, as the one reading of the
// text (nesting.mjs) tells. The screen errs towards writing: a field that
// happens to be named like a writing statement makes its query count as a
// write. Among writes, a session's upkeep (opening and ending live
// queries, issuing and revoking access grants) is told apart: each is a few
// hundred bytes whatever the data holds, and sessions that only read need
// it, so the guard takes it for longer than the rest.

import { readText, WRITING_BUILTINS } from "./nesting.mjs";

// RPC methods by what they do to the storage; `query` and `run` are judged
// by what they run, and any other method counts as a write.
const READING_METHODS = new Set([
  "ping", "version", "info", "use", "signin", "authenticate", "invalidate", "reset", "let", "set", "unset", "select",
  "begin", "cancel", "graphql", "attach", "detach", "sessions",
]);

// What a SurrealQL text does by its own words (see readText): `writes`,
// `upkeep` and `functions`. The text is read to its end, however deep.
export function scanText(text) {
  return readText(text, Infinity);
}

// Judges functions by their definitions: `definitions` maps a function's
// name (without `fn::`) to its block and permission clause as text, or is
// null when they could not be read, and then every function counts as
// writing. A function writes when its own words write or a function it
// reaches through its calls does; one that is not defined writes nothing
// (the engine refuses the call).
export function functionJudge(definitions) {
  const scans = new Map();
  const scanOf = (name) => {
    if (!scans.has(name)) {
      const text = definitions.get(name);
      scans.set(name, text === undefined ? null : scanText(text));
    }
    return scans.get(name);
  };
  const verdicts = new Map();
  return (name) => {
    if (definitions === null) return true;
    if (verdicts.has(name)) return verdicts.get(name);
    const seen = new Set([name]);
    const queue = [name];
    let writes = false;
    while (queue.length > 0 && !writes) {
      const scan = scanOf(queue.shift());
      if (scan === null) continue;
      writes = scan.writes;
      for (const called of scan.functions) {
        if (!seen.has(called)) {
          seen.add(called);
          queue.push(called);
        }
      }
    }
    verdicts.set(name, writes);
    return writes;
  };
}

// What an RPC request does to the storage: "read", "upkeep" (it writes a
// session's upkeep only) or "write". `functionsOf()` gives the judge of the
// session's database's functions (a promise), asked only when the request
// calls one; `reading` is the reading of a query's text (readText), when
// the caller has it.
export async function requestKind(method, params, functionsOf, reading = null) {
  if (READING_METHODS.has(method)) return "read";
  if (method === "live" || method === "kill") return "upkeep";
  if (method === "query") {
    const scan = reading ?? scanText(String(params[0] ?? ""));
    if (scan.writes && !scan.upkeep) return "write";
    if (scan.functions.size > 0) {
      const judge = await functionsOf();
      for (const name of scan.functions) if (judge(name)) return "write";
    }
    return scan.upkeep ? "upkeep" : "read";
  }
  if (method === "run") {
    const name = String(params[0] ?? "");
    if (/^fn::/i.test(name)) return (await functionsOf())(name.slice(4)) ? "write" : "read";
    return WRITING_BUILTINS.has(name.toLowerCase()) ? "write" : "read";
  }
  return "write";
}

// Whether an RPC request can write at all.
export async function requestWrites(method, params, functionsOf, reading = null) {
  return (await requestKind(method, params, functionsOf, reading)) !== "read";
}

// Whether an RPC request may write, told from its words alone, without the
// database's function definitions: a call of any `fn::` function counts as
// a write. A session's upkeep (opening or ending a live query) counts as
// none. `reading` as for requestKind.
export function callMayWrite(method, params, reading = null) {
  if (READING_METHODS.has(method) || method === "live" || method === "kill") return false;
  if (method === "query") {
    const scan = reading ?? scanText(String(params[0] ?? ""));
    return (scan.writes && !scan.upkeep) || scan.functions.size > 0;
  }
  if (method === "run") {
    const name = String(params[0] ?? "");
    return /^fn::/i.test(name) || WRITING_BUILTINS.has(name.toLowerCase());
  }
  return true;
}
