// Whether a request can write to the storage, told from its method and its
// statement text before it reaches the engine, for the disk guard: while
// the disk is short, a request that can write is refused and one that only
// reads runs. A text reads only when no word of it (outside strings,
// quoted identifiers and comments) is a writing statement, no built-in it
// calls writes, and every `fn::` function it calls reads only, itself and
// the functions it calls in turn. The screen errs towards writing: a field
// that happens to be named like a writing statement makes its query count
// as a write. Among writes, a session's upkeep (opening and ending live
// queries, issuing and revoking access grants) is told apart: each is a few
// hundred bytes whatever the data holds, and sessions that only read need
// it, so the guard takes it for longer than the rest.

import { commentEnd, QUOTES, quotedEnd } from "./requests.mjs";

// Statements that change stored data or definitions.
const WRITING_WORDS = new Set([
  "create", "insert", "update", "upsert", "delete", "relate", "define", "remove", "alter", "rebuild",
]);
// Statements of a session's upkeep: the engine keeps live queries in the
// storage.
const UPKEEP_WORDS = new Set(["live", "kill"]);
// ACCESS opens a statement on a session's grants (ACCESS name [ON level]
// GRANT | REVOKE | SHOW | PURGE …) and is a common word elsewhere (a field
// `access`, an argument): it counts when the words after it make one.
const ACCESS_VERBS = new Set(["on", "grant", "revoke", "show", "purge"]);
// Built-ins that write: into a file bucket, or a sequence's counter, or
// through a defined API.
const WRITING_BUILTINS = new Set([
  "file::put", "file::put_if_not_exists", "file::delete", "file::copy", "file::copy_if_not_exists", "file::rename",
  "file::rename_if_not_exists", "sequence::nextval", "api::invoke",
]);
// The same as methods of a file pointer (`f"bucket:/key".put(…)`).
const WRITING_METHODS = new Set([
  "put", "put_if_not_exists", "copy", "copy_if_not_exists", "rename", "rename_if_not_exists", "delete",
]);

// RPC methods by what they do to the storage; `query` and `run` are judged
// by what they run, and any other method counts as a write.
const READING_METHODS = new Set([
  "ping", "version", "info", "use", "signin", "authenticate", "invalidate", "reset", "let", "set", "unset", "select",
  "begin", "cancel", "graphql", "attach", "detach", "sessions",
]);

const isWordStart = (c) => c !== undefined && /[A-Za-z_]/.test(c);
const isWordPart = (c) => c !== undefined && /[A-Za-z0-9_]/.test(c);

// The first character after `i` that is no white space.
function nextCharacter(text, i) {
  let j = i;
  while (j < text.length && /\s/.test(text[j])) j++;
  return text[j] ?? "";
}

// Whether the text after an ACCESS at `i` reads as the rest of an ACCESS
// statement: a name (plain or quoted), then one of its verbs.
function accessStatementAfter(text, i) {
  let j = i;
  while (j < text.length && /\s/.test(text[j])) j++;
  if (text[j] === "`" || text[j] === "⟨") {
    const end = quotedEnd(text, j);
    if (end < 0) return true;
    j = end;
  } else {
    if (!isWordStart(text[j])) return false;
    while (isWordPart(text[j])) j++;
  }
  while (j < text.length && /\s/.test(text[j])) j++;
  let k = j;
  while (isWordPart(text[k])) k++;
  return ACCESS_VERBS.has(text.slice(j, k).toLowerCase());
}

// What a SurrealQL text does by its own words: whether one of them writes
// (`writes`), whether every such word is a session's upkeep (`upkeep`), and
// the names of the `fn::` functions it calls, without the prefix
// (`functions`), whose bodies decide the rest. A text the scanner cannot
// read to its end (an unclosed string or comment) counts as writing.
export function scanText(text) {
  const n = text.length;
  const functions = new Set();
  let bulk = false; // a write that is no upkeep
  let upkeep = false;
  const result = () => ({ writes: bulk || upkeep, upkeep: upkeep && !bulk, functions });
  let prev = "";
  let opening = true; // at the start of a statement
  let i = 0;
  while (i < n) {
    const c = text[i];
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    const past = commentEnd(text, i);
    if (past !== i) {
      if (past < 0) return { writes: true, upkeep: false, functions };
      i = past;
      continue;
    }
    if (QUOTES.has(c)) {
      const end = quotedEnd(text, i);
      if (end < 0) return { writes: true, upkeep: false, functions };
      i = end;
      prev = "'";
      opening = false;
      continue;
    }
    if (isWordStart(c)) {
      let j = i + 1;
      while (isWordPart(text[j])) j++;
      const segments = [text.slice(i, j)];
      while (text.startsWith("::", j) && isWordStart(text[j + 2])) {
        let k = j + 3;
        while (isWordPart(text[k])) k++;
        segments.push(text.slice(j + 2, k));
        j = k;
      }
      const word = segments[0].toLowerCase();
      const next = nextCharacter(text, j);
      if (segments.length > 1) {
        if (word === "fn") functions.add(segments.slice(1).join("::"));
        else if (WRITING_BUILTINS.has(segments.join("::").toLowerCase())) bulk = true;
      } else if (prev === ".") {
        if (next === "(" && WRITING_METHODS.has(word)) bulk = true;
      } else if (prev !== "$" && prev !== ":" && !(next === ":" && !text.startsWith("::", j))) {
        // Not a parameter, a record id's part or an object's key.
        if (WRITING_WORDS.has(word)) bulk = true;
        else if (UPKEEP_WORDS.has(word) || (opening && word === "access" && accessStatementAfter(text, j))) upkeep = true;
      }
      prev = word;
      opening = false;
      i = j;
      continue;
    }
    opening = c === ";" || c === "{" || c === "(";
    prev = c;
    i++;
  }
  return result();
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
// calls one.
export async function requestKind(method, params, functionsOf) {
  if (READING_METHODS.has(method)) return "read";
  if (method === "live" || method === "kill") return "upkeep";
  if (method === "query") {
    const scan = scanText(String(params[0] ?? ""));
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
export async function requestWrites(method, params, functionsOf) {
  return (await requestKind(method, params, functionsOf)) !== "read";
}

// Whether an RPC request may write, told from its words alone, without the
// database's function definitions: a call of any `fn::` function counts as
// a write. A session's upkeep (opening or ending a live query) counts as
// none.
export function callMayWrite(method, params) {
  if (READING_METHODS.has(method) || method === "live" || method === "kill") return false;
  if (method === "query") {
    const scan = scanText(String(params[0] ?? ""));
    return (scan.writes && !scan.upkeep) || scan.functions.size > 0;
  }
  if (method === "run") {
    const name = String(params[0] ?? "");
    return /^fn::/i.test(name) || WRITING_BUILTINS.has(name.toLowerCase());
  }
  return true;
}
