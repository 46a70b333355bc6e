// The shape of every RPC request, checked before anything reaches the engine:
// the engine trusts its callers and aborts the whole process on some inputs
// (a `use` that names a database but leaves the namespace unset), so the
// front refuses what the engine could not have meant to accept.

import { Table, Uuid } from "surrealdb";

export const METHODS = new Set([
  "ping", "version", "info", "use", "signin", "signup", "authenticate", "invalidate", "reset",
  "let", "set", "unset", "query", "live", "kill", "select", "create", "insert", "insert_relation",
  "update", "upsert", "merge", "patch", "delete", "relate", "run", "graphql",
  "begin", "commit", "cancel", "attach", "detach", "sessions",
]);

// Sign-in methods change who the session is; they may run before a sign-in.
export const SIGNIN_METHODS = new Set(["signin", "signup", "authenticate"]);

// Methods after which an engine session holds state of this request, so it
// cannot serve another request.
export const STATEFUL_METHODS = new Set([
  "use", "signin", "signup", "authenticate", "invalidate", "reset", "let", "set", "unset",
  "live", "kill", "begin", "commit", "cancel",
]);

export function rpcError(code, message, extra = {}) {
  return { error: { code, message, ...extra } };
}

export const invalidParams = (message) => rpcError(-32602, message);

export const TXN_NOT_FOUND = Object.freeze({
  code: -32603,
  kind: "Validation",
  message: "Transaction not found",
  details: { kind: "InvalidParams" },
});

export function isPlainObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof Uint8Array) &&
    (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null || v instanceof Map);
}

const isName = (v) => v === undefined || v === null || typeof v === "string";

// Text of an id a client may give for a live query or a transaction.
export function idText(v) {
  if (v instanceof Uuid) return v.toString();
  if (typeof v === "string") return v.toLowerCase();
  return null;
}

// The namespace and database a `use` leaves selected, or an error answer.
// NONE keeps the current value, null clears it.
export function nextSelection(current, params) {
  if (params.length > 2 || !params.every(isName)) return { error: invalidParams("use takes a namespace and a database, each a string or null").error };
  const pick = (v, old) => (v === undefined ? old : v);
  const ns = pick(params[0], current.ns);
  const db = pick(params[1], current.db);
  if (db !== null && ns === null) {
    return { error: { code: -32000, kind: "Internal", message: "Cannot use database without namespace" } };
  }
  return { ns, db };
}

const SIGNIN_NAMES = ["ns", "db", "ac", "user", "pass", "access", "NS", "DB", "AC"];

// Checks a request's parameters; answers an error, or null when it may run.
export function checkParams(method, params) {
  if (!METHODS.has(method)) return rpcError(-32601, "Method not found");
  switch (method) {
    case "signin":
    case "signup": {
      const [vars] = params;
      if (params.length !== 1 || !isPlainObject(vars)) return invalidParams(`${method} takes one object`);
      const get = (k) => (vars instanceof Map ? vars.get(k) : vars[k]);
      for (const k of SIGNIN_NAMES) {
        const v = get(k);
        if (v !== undefined && typeof v !== "string") return invalidParams(`${k} must be a string`);
      }
      return null;
    }
    case "authenticate":
      return params.length === 1 && typeof params[0] === "string" ? null : invalidParams("authenticate takes one token");
    case "use": {
      const next = nextSelection({ ns: null, db: null }, params);
      return next.error && next.error.code === -32602 ? next : null;
    }
    case "let":
    case "set":
      return (params.length === 1 || params.length === 2) && typeof params[0] === "string"
        ? null : invalidParams(`${method} takes a name and a value`);
    case "unset":
      return params.length === 1 && typeof params[0] === "string" ? null : invalidParams("unset takes a name");
    case "query":
      if (params.length < 1 || params.length > 2 || typeof params[0] !== "string") return invalidParams("query takes a text and variables");
      if (params[1] !== undefined && params[1] !== null && !isPlainObject(params[1])) return invalidParams("query variables must be an object");
      return null;
    case "kill":
    case "commit":
    case "cancel":
      return params.length === 1 && idText(params[0]) !== null ? null : invalidParams(`${method} takes one id`);
    case "begin":
      return params.length === 0 ? null : invalidParams("begin takes no parameters");
    default:
      return null;
  }
}

// Words after which `kill` is a field or a value, not the start of a KILL
// statement.
const NOT_AFTER_KILL = new Set([
  "from", "as", "where", "and", "or", "is", "in", "not", "contains", "containsnot", "containsall",
  "containsany", "containsnone", "inside", "notinside", "outside", "intersects", "order", "group", "limit",
  "start", "fetch", "timeout", "parallel", "explain", "split", "with", "omit", "then", "else", "end", "asc",
  "desc", "by", "collate", "numeric", "on", "set", "unset", "merge", "content", "patch", "replace", "return",
]);

// The characters that open a quoted string or identifier.
export const QUOTES = new Set(["'", '"', "`", "⟨"]);

// What ends a line comment for the engine: a line feed, a carriage return,
// U+0085, U+2028 or U+2029.
const LINE_END = /[\n\r\u0085\u2028\u2029]/g;

// The index just past the comment that starts at `i`: `i` itself when none
// starts there, -1 for a block comment that never ends.
export function commentEnd(text, i) {
  if (text.startsWith("--", i) || text.startsWith("//", i) || text[i] === "#") {
    LINE_END.lastIndex = i;
    return LINE_END.exec(text)?.index ?? text.length;
  }
  if (text.startsWith("/*", i)) {
    const end = text.indexOf("*/", i + 2);
    return end < 0 ? -1 : end + 2;
  }
  return i;
}

// The index of the first character at or after `i` that is neither white
// space nor in a comment (the text's length at its end), or -1 inside a
// block comment that never ends.
function pastBlanks(text, i) {
  for (;;) {
    while (i < text.length && /\s/.test(text[i])) i++;
    const past = commentEnd(text, i);
    if (past === i || past < 0) return past;
    i = past;
  }
}

// The index just past the quoted text that opens at `i` (a backslash
// escapes the next character), or -1 when it never closes.
export function quotedEnd(text, i) {
  const closing = text[i] === "⟨" ? "⟩" : text[i];
  let j = i + 1;
  while (j < text.length && text[j] !== closing) j += text[j] === "\\" ? 2 : 1;
  return j >= text.length ? -1 : j + 1;
}

// Whether a SurrealQL text holds a KILL statement. Strings, identifiers in
// backticks or brackets and comments are skipped; `kill` used as a field
// name (`SELECT kill FROM t`, `a.kill`, `$kill`) is not a statement.
export function hasKillStatement(text) {
  // The scan below costs about a tenth of a millisecond for a statement of a
  // few hundred characters, on every request of a record session; a text
  // without the letters cannot hold the keyword.
  if (!/kill/i.test(text)) return false;
  const n = text.length;
  let i = 0;
  let prev = "";
  const nextToken = (from) => {
    let j = from;
    for (;;) {
      while (j < n && /\s/.test(text[j])) j++;
      const past = commentEnd(text, j);
      if (past === j) break;
      j = past < 0 ? n : past;
    }
    if (j >= n) return "";
    const m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(j, j + 64));
    return m ? m[0].toLowerCase() : text[j];
  };
  while (i < n) {
    const c = text[i];
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    const past = commentEnd(text, i);
    if (past !== i) {
      i = past < 0 ? n : past;
    } else if (QUOTES.has(c)) {
      const end = quotedEnd(text, i);
      i = end < 0 ? n : end;
      prev = "'";
    } else if (/[A-Za-z_]/.test(c)) {
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_]/.test(text[j])) j++;
      const word = text.slice(i, j).toLowerCase();
      i = j;
      if (word === "kill" && prev !== "." && prev !== "$" && prev !== ":" && prev !== ">") {
        const after = nextToken(i);
        if (after !== "" && !NOT_AFTER_KILL.has(after) && !",)]};.:=!<>+-*/|&?".includes(after)) return true;
      }
      prev = word;
    } else {
      prev = c;
      i++;
    }
  }
  return false;
}

// Statements whose effect reaches past their own statement in ways a text
// run piece by piece would not keep (the namespace and database, the
// query's options, live queries the session keeps).
const WHOLE_TEXT_WORDS = new Set(["use", "option", "live", "kill"]);

// The top-level statements of a SurrealQL text, each as
// { start, end, word } (the text between start and end holds the statement
// without its closing semicolon; `word` is its first keyword, lower-cased),
// or null when the text is not a plain run of statements this scanner reads
// with certainty: an unterminated string or comment, unbalanced brackets.
// Pieces that hold only white space and comments are left out.
export function splitStatements(text) {
  const n = text.length;
  const out = [];
  let depth = 0;
  let start = 0;
  let word = null; // first word of the current statement; "" once a non-word token came first
  let i = 0;
  const close = (end) => {
    if (word !== null) out.push({ start, end, word });
    start = end + 1;
    word = null;
  };
  while (i < n) {
    const c = text[i];
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    const past = commentEnd(text, i);
    if (past !== i) {
      if (past < 0) return null;
      i = past;
    } else if (QUOTES.has(c)) {
      i = quotedEnd(text, i);
      if (i < 0) return null;
      if (word === null) word = "";
    } else if (c === "(" || c === "[" || c === "{") {
      depth++;
      i++;
      if (word === null) word = "";
    } else if (c === ")" || c === "]" || c === "}") {
      if (--depth < 0) return null;
      i++;
    } else if (c === ";" && depth === 0) {
      close(i);
      i++;
    } else if (/[A-Za-z_]/.test(c)) {
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_]/.test(text[j])) j++;
      if (word === null) word = text.slice(i, j).toLowerCase();
      i = j;
    } else {
      if (word === null) word = "";
      i++;
    }
  }
  if (depth !== 0) return null;
  close(n);
  return out;
}

// Whether a LET statement's value may be or hold a closure: a `|` in its
// value (after its type, which may hold one) outside strings and comments
// that is not inside the arguments of a call, where a closure is handed to
// the function and what comes back is data (`$rows.map(|$r| $r.id)`). An
// OR written `||` counts too: the text then runs whole, as it may.
function letMayHoldClosure(statement) {
  const n = statement.length;
  let i = statement.indexOf("=");
  if (i < 0) return false;
  const calls = []; // for each open bracket, whether it opens a call's arguments
  let prev = "";
  for (i++; ; ) {
    i = pastBlanks(statement, i);
    if (i < 0) return true;
    if (i >= n) break;
    const c = statement[i];
    if (QUOTES.has(c)) {
      i = quotedEnd(statement, i);
      if (i < 0) return true;
      prev = "'";
      continue;
    }
    if (c === "|" && calls.at(-1) !== true) return true;
    if (c === "(") calls.push(/[A-Za-z0-9_]/.test(prev));
    else if (c === "[" || c === "{") calls.push(false);
    else if (c === ")" || c === "]" || c === "}") calls.pop();
    prev = c;
    i++;
  }
  return false;
}

// A text cut into the pieces a query may be run in, one after another, so a
// query whose client has gone stops before its next statement: each piece
// is one statement, or one transaction from BEGIN to its COMMIT or CANCEL.
// Each piece is { text, body, lets }: `body` is its statements without the
// BEGIN and COMMIT of a transaction, and `lets` names the parameters its LET
// statements set, which the later pieces read. Null when the text must run
// whole: a single piece, statements this cannot run apart, or a text the
// scanner does not read with certainty.
export function queryPieces(text) {
  if (!text.includes(";")) return null;
  const statements = splitStatements(text);
  if (statements === null || statements.length < 2) return null;
  const pieces = [];
  let open = null; // the transaction being gathered
  for (const s of statements) {
    if (WHOLE_TEXT_WORDS.has(s.word)) return null;
    const letName = s.word === "let" ? /^\s*let\s+\$([A-Za-z0-9_]+)/i.exec(text.slice(s.start, s.end)) : null;
    if (s.word === "let" && letName === null) return null;
    // A closure cannot be carried to the later pieces as a parameter.
    if (letName && letMayHoldClosure(text.slice(s.start, s.end))) return null;
    if (open === null && s.word === "begin") {
      open = { start: s.start, inner: s.end + 1, lets: [] };
      continue;
    }
    if (open !== null) {
      if (letName) open.lets.push(letName[1]);
      if (s.word === "begin") return null;
      if (s.word === "commit" || s.word === "cancel") {
        pieces.push({ text: text.slice(open.start, s.end), body: text.slice(open.inner, s.start), lets: open.lets });
        open = null;
      }
      continue;
    }
    if (s.word === "commit" || s.word === "cancel") return null;
    const piece = text.slice(s.start, s.end);
    pieces.push({ text: piece, body: piece, lets: letName ? [letName[1]] : [] });
  }
  if (open !== null || pieces.length < 2) return null;
  return pieces;
}

// The name of a table as a client gives it: text, or the SDK's table value.
export function tableName(v) {
  if (typeof v === "string") return v;
  if (v instanceof Table) return v.name;
  return null;
}

// The tables the top-level LIVE statements of a text follow (`FROM` a
// name, plain or quoted, or a parameter holding one), or null when the
// scanner cannot tell the table of one of them.
export function liveTables(text, vars = {}) {
  const statements = splitStatements(text);
  if (statements === null) return null;
  const get = (k) => (vars instanceof Map ? vars.get(k) : vars?.[k]);
  const tables = [];
  for (const s of statements) {
    if (s.word !== "live") continue;
    const name = liveTarget(text.slice(s.start, s.end), get);
    if (name === null) return null;
    tables.push(name);
  }
  return tables;
}

// The table after the statement's `FROM` outside brackets.
function liveTarget(statement, get) {
  const n = statement.length;
  let depth = 0;
  let prev = "";
  let afterFrom = false;
  let i = 0;
  for (;;) {
    i = pastBlanks(statement, i);
    if (i < 0) return null;
    if (i >= n) break;
    const c = statement[i];
    if (afterFrom) {
      if (c === "`" || c === "⟨") {
        const end = quotedEnd(statement, i);
        return end < 0 ? null : statement.slice(i + 1, end - 1).replace(/\\(.)/g, "$1");
      }
      const word = /^\$?([A-Za-z_][A-Za-z0-9_]*)/.exec(statement.slice(i, i + 256));
      if (word !== null) {
        if (c === "$") return tableName(get(word[1]));
        // A function's value (`type::table($name)`) is known only as it runs.
        if (/^\s*(::|\()/.test(statement.slice(i + word[0].length, i + word[0].length + 64))) return null;
        // A field named `from` (`SELECT from FROM t`) comes before the keyword.
        if (word[1].toLowerCase() !== "from") return word[1];
        i += word[0].length;
        continue;
      }
      // Nothing a table is named by: that `from` was a field (`from, a`).
      afterFrom = false;
    }
    if (QUOTES.has(c)) {
      const end = quotedEnd(statement, i);
      if (end < 0) return null;
      i = end;
      prev = "'";
    } else if (c === "(" || c === "[" || c === "{") {
      depth++;
      i++;
      prev = c;
    } else if (c === ")" || c === "]" || c === "}") {
      depth--;
      i++;
      prev = c;
    } else if (/[A-Za-z_]/.test(c)) {
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_]/.test(statement[j])) j++;
      const word = statement.slice(i, j).toLowerCase();
      afterFrom = word === "from" && depth === 0 && prev !== "." && prev !== "$" && prev !== ":";
      prev = word;
      i = j;
    } else {
      prev = c;
      i++;
    }
  }
  return null;
}
