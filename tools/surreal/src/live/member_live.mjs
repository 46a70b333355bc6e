// A record user's live queries, run so that nothing of hers runs inside
// anyone else's write. The engine evaluates a live query's condition, its
// fields and its FETCH inside the transaction of every write to its table,
// and fails that write with whatever they raise: a member's `LIVE SELECT *
// FROM repo_node WHERE { THROW "…" }`, a cast that fails, a builtin given
// an argument of the wrong type (a parameter bound with the query) or a
// closure that recurses stopped every write to the table. No reading of the
// text can tell what a condition does once it runs, so the front registers
// each of a record user's LIVE SELECT statements in the engine with its
// table alone (`LIVE SELECT * FROM <table>`: the table's own permissions
// still apply there, with her identity) and applies her fields, condition
// and FETCH to each notification itself, in her own engine session, outside
// the writer's transaction: a failure there ends her live query alone,
// with a KILLED notification carrying the error.
//
// What she hears is what the engine gave before, for every statement that
// worked: the engine's notification carries the row as her permissions let
// her see it (`$this`), and, when her statement names them or asks for a
// DIFF, the row before and after the write as the engine has them
// (`$before`, `$after`, `$value`); her statement is run as `SELECT <her
// fields> FROM $row <her WHERE and FETCH>`, with `$event` the action and
// the parameters her statement saw when it was registered (the query's,
// the session's and those a LET before it set), which the engine keeps
// with a live query. A DIFF is the engine's `value::diff` of the row before
// and as she sees it after, as the engine computes its own.

import { randomBytes } from "node:crypto";

import { Table } from "surrealdb";

import { codec } from "../engine/engine.mjs";
import { readText } from "../reading/nesting.mjs";
import { commentEnd, idText, QUOTES, quotedEnd, splitStatements } from "../server/requests.mjs";

// Parameters her session gives (her identity and session) and the row's own
// (`$this`, `$parent`), which the engine and her session bind themselves.
const SESSION_PARAMS = new Set(["auth", "session", "token", "access", "this", "parent"]);
// Parameters the engine binds to each notification of a live query.
const ROW_PARAMS = new Set(["before", "after", "value", "event"]);

// Notifications evaluated in one engine call at most: one call per
// notification costs most of a notification's time in a burst of writes
// (bench/member_live.mjs measures both).
const BATCH_MAX = 64;

const space = (c) => /[\s\u0085]/.test(c);
const wordChar = (c) => /[A-Za-z0-9_]/.test(c);

// The tokens of a text, skipping white space and comments: { kind, start,
// end, depth } with kind "word" (lower-cased in `word`), "param" (its name
// in `name`; `quoted` when the name is in backticks or brackets), "string",
// "ident" (a quoted identifier), "open", "close" or "punct". Null when a
// string or comment never ends.
function tokens(text, from = 0, to = text.length) {
  const out = [];
  let depth = 0;
  let i = from;
  while (i < to) {
    const c = text[i];
    if (space(c)) {
      i++;
      continue;
    }
    const past = commentEnd(text, i);
    if (past !== i) {
      if (past < 0 || past > to) return null;
      i = past;
      continue;
    }
    const start = i;
    if (QUOTES.has(c)) {
      const end = quotedEnd(text, i);
      if (end < 0 || end > to) return null;
      out.push({ kind: c === "'" || c === '"' ? "string" : "ident", start, end, depth });
      i = end;
    } else if (c === "$") {
      let j = i + 1;
      if (j < to && QUOTES.has(text[j])) {
        const end = quotedEnd(text, j);
        if (end < 0 || end > to) return null;
        out.push({ kind: "param", quoted: true, name: null, start, end, depth });
        i = end;
        continue;
      }
      while (j < to && wordChar(text[j])) j++;
      out.push({ kind: "param", quoted: false, name: text.slice(i + 1, j), start, end: j, depth });
      i = j;
    } else if (wordChar(c)) {
      let j = i + 1;
      while (j < to && wordChar(text[j])) j++;
      out.push({ kind: "word", word: text.slice(i, j).toLowerCase(), start, end: j, depth });
      i = j;
    } else if (c === "(" || c === "[" || c === "{") {
      out.push({ kind: "open", start, end: i + 1, depth });
      depth++;
      i++;
    } else if (c === ")" || c === "]" || c === "}") {
      depth--;
      out.push({ kind: "close", start, end: i + 1, depth });
      i++;
    } else {
      out.push({ kind: "punct", char: c, start, end: i + 1, depth });
      i++;
    }
  }
  return out;
}

// Whether a `live` word followed by `select` (white space and comments
// between) stands anywhere in the text, strings and quoted names included:
// a LIVE statement the front did not read as one would reach the engine as
// written. Where the engine may read a `/` as opening a regular expression,
// its reading of strings can differ from the front's, so the words are
// looked for everywhere; an unterminated block comment after `live` counts.
function liveWordsIn(text) {
  const live = /(?<![A-Za-z0-9_])live(?![A-Za-z0-9_])/gi;
  for (let m = live.exec(text); m !== null; m = live.exec(text)) {
    let i = m.index + 4;
    for (;;) {
      while (i < text.length && space(text[i])) i++;
      const past = commentEnd(text, i);
      if (past < 0) return true;
      if (past === i) break;
      i = past;
    }
    if (/^select(?![A-Za-z0-9_])/i.test(text.slice(i, i + 7))) return true;
  }
  return false;
}

export const LIVE_UNREAD = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: "The query holds a LIVE SELECT the database front cannot read as a statement of its own; a record user's " +
    "live query is written as its own statement: LIVE SELECT fields FROM table [WHERE condition] [FETCH fields]",
});

const targetRefused = (target) => Object.freeze({
  code: -32000,
  kind: "Validation",
  message: `A record user's LIVE SELECT names its table by a name, a parameter or type::table(…), not by ${JSON.stringify(target)}`,
});

const quotedParamRefused = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: "A record user's LIVE SELECT may use parameters by plain names only ($name), not quoted ones",
});

// Whether the tokens of a LIVE statement's table are one of the forms the
// engine registers once and never evaluates again: a name (plain or quoted,
// without escapes), a parameter, a record id (which the engine refuses in its
// own words), or type::table() of a parameter or a string without escapes.
function plainTarget(text, toks) {
  const plainQuote = (t) => !text.slice(t.start + 1, t.end - 1).includes("\\");
  const is = (t, kind, word) => t !== undefined && t.kind === kind && (word === undefined || t.word === word);
  if (toks.length === 1) {
    const [t] = toks;
    return t.kind === "word" || (t.kind === "ident" && plainQuote(t)) || (t.kind === "param" && !t.quoted);
  }
  if (toks.length === 3 && is(toks[0], "word") && toks[1].kind === "punct" && toks[1].char === ":" && is(toks[2], "word")) {
    return true;
  }
  if (toks.length !== 7) return false;
  const [a, c1, c2, b, open, arg, close] = toks;
  return is(a, "word", "type") && c1.char === ":" && c2.char === ":" && c2.start === c1.end && is(b, "word", "table") &&
    open.kind === "open" && text[open.start] === "(" && close.kind === "close" && text[close.start] === ")" &&
    ((arg.kind === "param" && !arg.quoted) || (arg.kind === "string" && plainQuote(arg)));
}

// Reads one top-level LIVE statement (its tokens `toks`, all of text):
// { target, diff, plain, fields: [start, end], rest: [start, end] } or an
// error answer. `plain` when nothing of it runs for a write (`*` or DIFF,
// no WHERE, no FETCH).
function readLive(text, toks) {
  if (toks.length < 4 || toks[0].word !== "live" || toks[1].kind !== "word" || toks[1].word !== "select") return null;
  let from = -1;
  for (let i = 2; i < toks.length; i++) {
    const t = toks[i];
    if (t.kind !== "word" || t.word !== "from" || t.depth !== 0) continue;
    const prev = toks[i - 1];
    if (prev.kind === "punct" && (prev.char === "." || prev.char === ":")) continue;
    const next = toks[i + 1];
    // A field named `from` comes before the keyword (`SELECT from FROM t`,
    // `a AS from FROM t`).
    if (next === undefined || (next.kind === "word" && (next.word === "from" || next.word === "as"))) continue;
    if (next.kind === "punct" || next.kind === "close") continue;
    from = i;
    break;
  }
  if (from < 3) return { error: LIVE_UNREAD };
  let restAt = toks.length;
  for (let i = from + 1; i < toks.length; i++) {
    const t = toks[i];
    if (t.depth === 0 && t.kind === "word" && (t.word === "where" || t.word === "fetch")) {
      restAt = i;
      break;
    }
  }
  const targetToks = toks.slice(from + 1, restAt);
  if (targetToks.length === 0) return { error: LIVE_UNREAD };
  if (!plainTarget(text, targetToks)) return { error: targetRefused(text.slice(targetToks[0].start, targetToks.at(-1).end)) };
  const target = targetToks.map((t) => text.slice(t.start, t.end)).join("");
  // A table named as it is written, not by a parameter.
  const named = targetToks.length === 1 && (targetToks[0].kind === "word" || targetToks[0].kind === "ident");
  // A table named by a parameter alone, as the SDK's own `live()` names it.
  const param = targetToks.length === 1 && targetToks[0].kind === "param" && !targetToks[0].quoted &&
    !SESSION_PARAMS.has(targetToks[0].name) ? targetToks[0].name : null;
  const fieldToks = toks.slice(2, from);
  const diff = fieldToks.length === 1 && fieldToks[0].kind === "word" && fieldToks[0].word === "diff";
  const star = fieldToks.length === 1 && fieldToks[0].kind === "punct" && fieldToks[0].char === "*";
  const restEnd = toks.at(-1).end;
  return {
    target,
    named,
    param,
    diff,
    plain: (diff || star) && restAt === toks.length,
    fields: [fieldToks[0].start, toks[from].start],
    rest: restAt === toks.length ? [restEnd, restEnd] : [toks[restAt].start, restEnd],
    toks,
  };
}

// The statement run for each notification, as pieces: literal text and,
// between, the parameters it uses, spelled `$__kavro_<slot>_<piece>` in the
// text of one slot of a batch: `p_<name>` for each of hers, `doc` for the
// row and `now` for the row after the write as she sees it (none for a
// DELETE). `names` are her parameters' names.
function evaluationPieces(text, live) {
  const pieces = [];
  const names = new Set();
  let lit = "SELECT ";
  let at = live.fields[0];
  const region = (start, end) => {
    for (const t of live.toks) {
      if (t.start < start || t.end > end || t.kind !== "param" || SESSION_PARAMS.has(t.name)) continue;
      lit += text.slice(at, t.start);
      pieces.push(lit, `p_${t.name}`);
      names.add(t.name);
      lit = "";
      at = t.end;
    }
    lit += text.slice(at, end);
  };
  if (live.diff) {
    pieces.push("SELECT VALUE value::diff(", "p_before", ", ", "now");
    names.add("before");
    lit = ")";
  } else {
    region(live.fields[0], live.fields[1]);
  }
  pieces.push(`${lit} FROM `, "doc");
  lit = " ";
  at = live.rest[0];
  region(live.rest[0], live.rest[1]);
  // A line comment at its end must not swallow what follows it in a batch.
  pieces.push(`${lit}\n`);
  return { pieces, names };
}

// The text of a statement's pieces for one slot of a batch; `row`, when
// given, names the row instead of the slot's `doc`.
function evaluationText(pieces, slot, row = null) {
  let out = pieces[0];
  for (let i = 1; i < pieces.length; i += 2) {
    out += row !== null && pieces[i] === "doc" ? row : `$__kavro_${slot}_${pieces[i]}`;
    out += pieces[i + 1];
  }
  return out;
}

// What the front makes of a record user's query text that may register
// live queries: null when it holds no LIVE statement (it runs as it is), an
// error answer when one cannot be read safely, or the plan: `text`, the
// query to run instead, in which each LIVE statement registers its table
// alone and is followed by an expression statement (a marker) that answers
// `nonce` with the statement's number and the parameters it uses as they
// are then; `specs`, what each registration is (see MemberLives); `shape`,
// whether each statement of `text` is a marker, and whether it is a CANCEL
// (which the engine answers with nothing); `statements`, her LIVE
// statements as she wrote them, and `evaluations`, the statements the front
// evaluates for their notifications (see probeText).
export function planMemberLive(text) {
  if (!liveWordsIn(text)) return null;
  const statements = splitStatements(text);
  if (statements === null) return { error: LIVE_UNREAD };
  const nonce = `k${randomBytes(12).toString("hex")}`;
  const specs = [];
  const written = [];
  const evaluations = [];
  const shape = [];
  let out = "";
  let remainder = "";
  let at = 0;
  for (const s of statements) {
    if (s.word !== "live") {
      shape.push({ marker: false, cancel: s.word === "cancel" });
      continue;
    }
    const toks = tokens(text, s.start, s.end);
    const live = toks === null ? null : readLive(text, toks);
    if (live === null) return { error: LIVE_UNREAD };
    if (live.error) return live;
    const k = specs.length;
    written.push(text.slice(s.start, s.end));
    out += text.slice(at, s.start);
    remainder += text.slice(at, s.start);
    at = s.end;
    shape.push({ marker: false, cancel: false }, { marker: true, cancel: false });
    // Her live queries whose registrations in the engine read the same
    // and follow a table by its name share one (see MemberLives).
    // One named by a parameter shares once the call's value of it is known
    // (sharedByParameter).
    const share = (fields) => (live.named ? shareKey(fields, live.target) : null);
    const byParam = (fields) => (live.param === null ? {} : { param: live.param, fields });
    if (live.plain) {
      const fields = live.diff ? "DIFF" : "*";
      out += `LIVE SELECT ${fields} FROM ${live.target};\n({ "${nonce}": ${k} })`;
      specs.push({ plain: true, share: share(fields), ...byParam(fields) });
      continue;
    }
    if (live.toks.some((t) => t.kind === "param" && t.quoted)) return { error: quotedParamRefused };
    const { pieces, names } = evaluationPieces(text, live);
    const raw = live.diff || [...names].some((n) => ROW_PARAMS.has(n) && n !== "event");
    const captured = [...names].filter((n) => !ROW_PARAMS.has(n));
    const fields = raw ? "$this AS d, $before AS b, $after AS a" : "*";
    const capture = captured.map((n) => `"${n}": $${n}`).join(", ");
    out += `LIVE SELECT ${fields} FROM ${live.target};\n({ "${nonce}": ${k}, "v": { ${capture} } })`;
    const probe = evaluationText(pieces, 0);
    const reading = readText(probe);
    if (reading.refusal !== null) return reading.refusal;
    evaluations.push(probe);
    // Run over many rows in one statement, each row its `$this`, when it
    // reads nothing of a write but the row (its `$parent` would be the
    // statement's row there).
    const overRows = !live.diff && ![...names].some((n) => ROW_PARAMS.has(n)) &&
      !live.toks.some((t) => t.kind === "param" && t.name === "parent");
    specs.push({ plain: false, pieces, names: [...names], raw, diff: live.diff, overRows, reading, text: probe, share: share(fields), ...byParam(fields) });
  }
  out += text.slice(at);
  remainder += text.slice(at);
  // Every LIVE statement the engine can see is one of those read above.
  if (liveWordsIn(remainder)) return { error: LIVE_UNREAD };
  return { text: out, specs, nonce, shape, statements: written, evaluations };
}

// What a registration in the engine reads: its fields and its table.
const shareKey = (fields, table) => `${fields}\u0000${table}`;

// The live queries of a plan whose table is named by a parameter of the
// call (`vars`), set by nothing in the text (`text`), share as those that
// name that table by its name.
export function sharedByParameter(plan, text, vars) {
  for (const spec of plan.specs) {
    if (spec.param === undefined) continue;
    if (new RegExp(`\\bLET\\s+\\$${spec.param}\\b`, "i").test(text)) continue;
    const value = get(vars, spec.param);
    const table = value instanceof Table ? value.name : typeof value === "string" ? value : null;
    if (table !== null && /^[A-Za-z_][A-Za-z0-9_]*$/.test(table)) spec.share = shareKey(spec.fields, table);
  }
}

// A text the engine parses whole and runs nothing of: `statements` (LIVE
// statements among them) after a THROW in a transaction, which the engine
// then answers as not executed, and `evaluations` in blocks that never
// run. A parse error is answered as the engine answers one of a query.
export function probeText(statements, evaluations = []) {
  const blocks = evaluations.map((e) => `IF false {\n${e}};\n`).join("");
  return `BEGIN; THROW "a reading of the text, which runs nothing";\n${statements.map((t) => `${t}\n;\n`).join("")}${blocks}COMMIT;`;
}

const get = (v, k) => (v instanceof Map ? v.get(k) : v?.[k]);

// The statement number of a marker the plan's text answered, or -1, and
// the parameters it carried.
function markerOf(result, nonce) {
  const value = result?.result;
  if (value === null || typeof value !== "object") return { k: -1 };
  const k = get(value, nonce);
  return typeof k === "number" ? { k, vars: get(value, "v") } : { k: -1 };
}

const UNPLANNED = "The live query was ended: the database front could not read it as a statement of its own";

// The answer of a plan's text as the query's own answer, without the
// markers, and the registrations it made: [{ id, spec, vars }]. Each
// statement answers once (a CANCEL not at all) unless the engine stopped
// early (a RETURN ends a transaction), and then the markers are told by
// their nonce alone. A live query the engine registered that no marker
// follows (none should) is answered as an error and returned in
// `unplanned`, to be ended.
export function planAnswer(plan, answer) {
  if (answer.error || !Array.isArray(answer.result)) return { answer, made: [], unplanned: [] };
  const results = answer.result;
  const answered = plan.shape.filter((s) => !s.cancel);
  const aligned = answered.length === results.length;
  const isMarker = (i) => (aligned ? answered[i]?.marker === true : markerOf(results[i], plan.nonce).k >= 0);
  const out = [];
  const made = [];
  const unplanned = [];
  for (let i = 0; i < results.length; i++) {
    const r = results[i];
    if (isMarker(i)) continue;
    if (r?.type === "live" && r.status === "OK") {
      const marker = isMarker(i + 1) ? markerOf(results[i + 1], plan.nonce) : { k: -1 };
      if (marker.k >= 0 && marker.k < plan.specs.length) {
        made.push({ id: idText(r.result) ?? String(r.result), raw: r.result, spec: plan.specs[marker.k], vars: marker.vars });
      } else {
        unplanned.push(r.result);
        out.push({ ...r, status: "ERR", result: UNPLANNED });
        continue;
      }
    }
    out.push(r);
  }
  return { answer: { result: out }, made, unplanned };
}

// A reading of several evaluation statements together (see readText): they
// write if one does, and call the functions any calls.
function readingOf(specs) {
  const functions = new Set();
  let writes = false;
  let upkeep = true;
  for (const spec of specs) {
    for (const f of spec.reading.functions) functions.add(f);
    if (spec.reading.writes) {
      writes = true;
      upkeep &&= spec.reading.upkeep;
    }
  }
  return { refusal: null, writes, upkeep: writes && upkeep, functions };
}

// Parameters as a key, equal only for equal values of equal types; values
// that cannot be encoded are equal to nothing.
let unequal = 0;
function varsKey(vars) {
  try {
    return Buffer.from(codec.encode(vars ?? null)).toString("base64");
  } catch {
    return `\u0000${unequal++}`;
  }
}

const actionWord = (action) => String(action ?? "change").toLowerCase();

// What a live query's end tells her when her statement failed on a change.
export function evaluationFailed(note, statement) {
  const text = String(statement?.result ?? statement?.message ?? "the statement failed");
  return Object.freeze({
    code: -32000,
    kind: statement?.kind ?? "Internal",
    message: `The live query ended because its fields, condition or FETCH failed on the ${actionWord(note.action)} of ` +
      `${String(note.record)}: ${text}`,
  });
}

// The live queries of one client session of a record user, and the order
// their notifications reach her in. `evaluate(text, vars, reading)` runs a
// text in her engine session and resolves to { result } or { error };
// `end(id, error)` ends a live query whose statement failed (the engine's
// registration killed, she told); `deliver(note)` passes a notification on.
//
// Her live queries whose registrations in the engine read the same (the
// same fields, `*` for every statement the front evaluates, of a table
// named the same) share the first one's: the engine passes each write of
// the table once for her, however many she follows, and the front gives
// each of her live queries its own notification, with its own id, in the
// order the engine gave them. A later one's own registration is ended at
// once (`registering` answers it); the shared one ends with the last live
// query that follows it.
export class MemberLives {
  // How many notifications one engine call evaluates at most (a benchmark
  // sets 1 to compare).
  static batchMax = BATCH_MAX;
  // Whether her live queries share registrations (a benchmark sets false
  // to compare).
  static sharing = true;

  #specs = new Map(); // her live id (lower-case text) -> { spec, vars, id, engine } of each of hers
  #engines = new Map(); // engine live id (lower-case text) -> { share, ids: her live ids that follow it }
  #shares = new Map(); // what a registration reads (spec.share) -> the engine live id of it
  #queue = []; // notifications from the engine, in the order they came
  #heard = 0; // notifications heard so far: a live query that takes a registration hears those after it
  #seq = new WeakMap(); // notification -> its number among those heard
  #held = []; // notifications of live queries not yet known, while a registration runs
  #registering = 0;
  #pumping = false;
  #closed = false;
  #evaluate;
  #end;
  #deliver;

  constructor({ evaluate, end, deliver }) {
    this.#evaluate = evaluate;
    this.#end = end;
    this.#deliver = deliver;
  }

  // Runs `register()`, which registers live queries and resolves to the
  // registrations it made ([{ id, raw, spec, vars }]); notifications of live
  // queries not yet known wait for it. Resolves to the engine's
  // registrations it made that another one stands for ([raw id]): to be
  // killed.
  async registering(register) {
    this.#registering++;
    const spare = [];
    try {
      const made = await register();
      for (const m of made) {
        const live = { spec: m.spec, vars: m.vars, id: m.raw ?? m.id, engine: m.id, key: null, since: 0 };
        const share = MemberLives.sharing ? m.spec.share ?? null : null;
        const shared = share === null ? undefined : this.#shares.get(share);
        if (shared !== undefined) {
          live.engine = shared;
          live.since = this.#heard;
        }
        if (m.spec.overRows) live.key = `${live.engine}\u0000${m.spec.text}\u0000${varsKey(m.vars)}`;
        if (shared !== undefined) {
          this.#engines.get(shared).ids.push(m.id);
          spare.push(m.raw ?? m.id);
        } else {
          this.#engines.set(m.id, { share, ids: [m.id] });
          if (share !== null) this.#shares.set(share, m.id);
        }
        this.#specs.set(m.id, live);
      }
      return spare;
    } finally {
      this.#registering--;
      if (this.#registering === 0 && this.#held.length > 0) {
        this.#queue.unshift(...this.#held.splice(0));
      }
      this.#pump();
    }
  }

  // A live query of hers registered outside a plan (the `live` method): its
  // notifications pass as the engine gives them.
  add(id, raw = id) {
    this.#specs.set(id, { spec: { plain: true }, vars: undefined, id: raw, engine: id });
    this.#engines.set(id, { share: null, ids: [id] });
  }

  // Whether `id` is a live query of hers this knows.
  knows(id) {
    return this.#specs.has(id);
  }

  // A live query of hers ended (killed, or its session's identity ended):
  // nothing more of it reaches her. Answers the engine's registration to
  // kill: its own or the one it shared, once no other of hers follows it;
  // null while another does; undefined for a live query this does not know.
  forget(id) {
    const live = this.#specs.get(id);
    if (live === undefined) return undefined;
    this.#specs.delete(id);
    const engine = this.#engines.get(live.engine);
    if (engine === undefined) return null;
    engine.ids = engine.ids.filter((other) => other !== id);
    if (engine.ids.length > 0) return null;
    this.#engines.delete(live.engine);
    if (engine.share !== null && this.#shares.get(engine.share) === live.engine) this.#shares.delete(engine.share);
    return live.engine;
  }

  // The engine's registrations her live queries follow.
  get engineIds() {
    return [...this.#engines.keys()];
  }

  clear() {
    this.#specs.clear();
    this.#engines.clear();
    this.#shares.clear();
    this.#queue.length = 0;
    this.#held.length = 0;
  }

  // Nothing more reaches her; what the engine holds for her live queries
  // is still told (engineIds), until clear().
  close() {
    this.#closed = true;
    this.#queue.length = 0;
    this.#held.length = 0;
  }

  // A notification from the engine for her engine session.
  notify(note) {
    if (this.#closed) return;
    this.#seq.set(note, ++this.#heard);
    this.#queue.push(note);
    this.#pump();
  }

  async #pump() {
    if (this.#pumping) return;
    this.#pumping = true;
    try {
      while (this.#queue.length > 0 && !this.#closed) {
        const batch = [];
        let notes = 0;
        while (this.#queue.length > 0 && notes < MemberLives.batchMax) {
          const note = this.#queue.shift();
          const engine = this.#engines.get(idText(note.id) ?? String(note.id));
          if (engine === undefined) {
            // Of a registration still running, or of a live query that
            // has ended since (whose rows she is not to hear of as the
            // engine gave them).
            if (this.#registering > 0) this.#held.push(note);
            continue;
          }
          notes++;
          const seq = this.#seq.get(note) ?? 0;
          for (const id of engine.ids) {
            const live = this.#specs.get(id);
            // Of a write before this live query of hers took the
            // registration: not hers to hear.
            if (seq <= live.since) continue;
            const own = id === live.engine ? note : { ...note, id: live.id };
            // A plain live query's notification passes as the engine gave
            // it, in its turn among the others.
            if (live.spec.plain && batch.length === 0) this.#deliver(own);
            else batch.push({ note: own, live, source: note });
          }
        }
        if (batch.length > 0) await this.#runSafely(batch);
      }
    } finally {
      this.#pumping = false;
    }
  }

  // An evaluation that throws (the engine closing under it) ends the live
  // queries of its batch rather than the pump.
  async #runSafely(batch) {
    try {
      await this.#run(batch);
    } catch (e) {
      for (const one of batch) await this.#fail(one, { message: String(e?.message ?? e) }).catch(() => {});
    }
  }

  // Evaluates a batch of notifications of her live queries and delivers
  // what each answers, in the order they came; a live query whose statement
  // failed on a notification ends there. The notifications of one live
  // query whose statement reads nothing of a write but the row are
  // evaluated by one statement over their rows (a statement each costs
  // about three times as much: bench/member_live.mjs); the others by a
  // statement each, all in one engine call. Where a statement over rows
  // fails, its notifications are evaluated again a statement each, so
  // the failure is told at the notification it failed on.
  async #run(batch) {
    const outcomes = new Array(batch.length); // { rows } or { failed }
    // One statement over the rows of the notifications of a registration
    // stands for every live query of hers that reads them with the same
    // statement and parameters.
    const grouped = new Map(); // registration, statement and parameters -> unit over its rows
    const units = [];
    batch.forEach((item, i) => {
      if (item.live.spec.plain) {
        outcomes[i] = { plain: true };
      } else if (item.live.spec.overRows) {
        let unit = grouped.get(item.live.key);
        if (unit === undefined) {
          unit = { live: item.live, overRows: true, items: [], rows: [], rowOf: new Map() };
          grouped.set(item.live.key, unit);
          units.push(unit);
        }
        let row = unit.rowOf.get(item.source);
        if (row === undefined) {
          row = unit.rows.length;
          unit.rows.push(item.source.result);
          unit.rowOf.set(item.source, row);
        }
        unit.items.push({ ...item, i, row });
      } else {
        units.push({ live: item.live, overRows: false, items: [{ ...item, i }] });
      }
    });
    const again = await this.#evaluateUnits(units, outcomes);
    if (again.length > 0 && !this.#closed) {
      const alone = again.map((item) => ({ live: item.live, overRows: false, items: [item] }));
      const still = await this.#evaluateUnits(alone, outcomes);
      for (const item of still) outcomes[item.i] = { failed: still.error };
    }
    for (let i = 0; i < batch.length && !this.#closed; i++) {
      const { note, live } = batch[i];
      if (this.#specs.get(idText(note.id) ?? String(note.id)) !== live) continue;
      const outcome = outcomes[i];
      if (outcome === undefined) continue;
      if (outcome.plain) {
        this.#deliver(note);
        continue;
      }
      if (outcome.failed !== undefined) {
        await this.#fail(batch[i], outcome.failed);
        continue;
      }
      const rows = outcome.rows;
      if (!Array.isArray(rows) || rows.length === 0) continue;
      this.#deliver({ id: note.id, action: note.action, record: note.record, result: rows[0], session: note.session });
    }
  }

  // Runs the statements of `units` in one engine call and fills the
  // outcome of each of their notifications; answers the notifications of
  // statements over rows that failed, to be evaluated again alone (with
  // `error` set on the array when the whole call failed, and then every
  // notification is in it).
  async #evaluateUnits(units, outcomes) {
    if (units.length === 0) return [];
    let text = "";
    const vars = {};
    units.forEach((unit, slot) => {
      const { spec } = unit.live;
      const put = (piece, value) => {
        if (value !== undefined) vars[`__kavro_${slot}_${piece}`] = value;
      };
      for (const name of spec.names) if (!ROW_PARAMS.has(name)) put(`p_${name}`, get(unit.live.vars, name));
      if (unit.overRows) {
        text += `SELECT VALUE (${evaluationText(spec.pieces, slot, "$this")}) FROM $__kavro_${slot}_rows;\n`;
        put("rows", unit.rows);
        return;
      }
      const { note } = unit.items[0];
      text += `${evaluationText(spec.pieces, slot)};\n`;
      const row = spec.raw ? get(note.result, "d") : note.result;
      put("doc", row);
      if (spec.diff) put("now", note.action === "DELETE" ? undefined : row);
      const after = spec.raw ? get(note.result, "a") : undefined;
      if (spec.names.includes("before")) put("p_before", get(note.result, "b"));
      if (spec.names.includes("after")) put("p_after", after);
      if (spec.names.includes("value")) put("p_value", after);
      if (spec.names.includes("event")) put("p_event", note.action);
    });
    const answer = await this.#evaluate(text, vars, readingOf(units.map((u) => u.live.spec)));
    const statements = answer.error ? null : answer.result;
    if (statements === null || !Array.isArray(statements) || statements.length !== units.length) {
      const all = units.flatMap((u) => u.items);
      all.error = answer.error ?? { message: "The database answered the live query with nothing" };
      return all;
    }
    const again = [];
    units.forEach((unit, slot) => {
      const statement = statements[slot];
      if (statement?.status !== "OK") {
        if (unit.overRows) again.push(...unit.items);
        else outcomes[unit.items[0].i] = { failed: statement };
        return;
      }
      if (!unit.overRows) {
        outcomes[unit.items[0].i] = { rows: statement.result };
        return;
      }
      unit.items.forEach((item) => {
        outcomes[item.i] = { rows: Array.isArray(statement.result) ? statement.result[item.row] : undefined };
      });
    });
    return again;
  }

  async #fail({ note, live }, statement) {
    const id = idText(note.id) ?? String(note.id);
    if (this.#specs.get(id) !== live) return;
    await this.#end(note.id, evaluationFailed(note, statement));
    this.forget(id);
  }
}
