// How deep the engine's tree of a SurrealQL text can grow, read before the
// engine parses it. The engine's parser bounds nested brackets and
// statements itself, but not a run of prefix operators or casts (each level
// recurses once) nor a chain of binary operators, whose tree is as deep as
// the chain and is walked recursively after the parse: a few thousand
// levels overflow the stack of the engine's thread, which ends the whole
// process. So the front reads each text first and refuses one that could
// build a tree deeper than NESTING_LIMIT.
//
// The reading is an upper bound, never an estimate: every word and every
// operator character counts as a level of the expression it stands in,
// brackets add theirs, and only a ',' or ';' the engine certainly reads as
// one ends an expression. Where the engine's reading turns on grammar the
// scanner does not know (a '/' after a word may open a regular expression
// or divide; a '<' after one may open a cast whose type holds commas), the
// scanner takes the reading that counts more, or reads the text both ways
// and keeps the deeper.

import { commentEnd, quotedEnd } from "./requests.mjs";

// Far below what the engine's threads take once their stack is raised (see
// engine.mjs), far above what a hand-written or generated statement holds.
export const NESTING_LIMIT = 1000;

export const TOO_DEEP = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: `The query is too deeply nested to run: one of its expressions chains or nests more than ${NESTING_LIMIT} ` +
    "operators, casts and brackets. Split it into smaller expressions (LET a part of it first).",
});

// The engine runs with scripting off and would refuse the function when it
// runs, but it reads the function's body by rules of its own first, which
// this scanner does not follow: such a text is refused whole, in the words
// the engine would use.
export const SCRIPT_REFUSED = Object.freeze({
  code: -32000,
  kind: "Internal",
  message: "Problem with embedded script function. Embedded functions are not enabled.",
});

// The engine parses the text handed to type::field and type::fields when
// the statement runs, by the same rules as a query (a run of prefix
// operators unbounded there too), and the statement can build that text as
// long as it likes. So only a string written in the query, whose text is
// read here as code, may reach them. The service and the module kernel
// never call them.
export const RUNTIME_TEXT_REFUSED = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: "The query passes type::field or type::fields a value built when it runs: the database parses that text " +
    "then, where its nesting cannot be bounded. Pass a string written in the query (a list of them for type::fields), " +
    "or write the field path itself.",
});

// A record id read from a text when the statement runs (type::record given
// the whole id, a cast to a type that holds a record) is parsed by a
// recursive reader of its own: about 70,000 nested brackets in the key,
// which the statement can build as long as it likes, end the engine. Given
// the table and the key apart, type::record reads nothing.
export const RUNTIME_RECORD_REFUSED = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: "The query reads a record id from a value built when it runs (type::record given the whole id, or a cast " +
    "to a record type): the database parses that text then, where its nesting cannot be bounded. Pass the table and " +
    "the key apart (type::record($table, $key)), or a record id written in the query.",
});

// Readings of one text looked at, and the characters they may pass over
// together, before the text is judged by its length alone.
const MAX_READINGS = 16;
const READING_CHARS = 32 << 20;

// The answer to a text that may not reach the engine, or null.
export function nestingRefusal(text, limit = NESTING_LIMIT) {
  const found = deepestReading(text, limit);
  if (found.script) return { error: SCRIPT_REFUSED };
  if (found.runtimeText) return { error: found.runtimeText };
  return found.depth > limit ? { error: TOO_DEEP } : null;
}

// The deepest tree any reading of the text can build, in levels (past
// `limit` the count may stop early), whether a reading holds an embedded
// script function, and the refusal of a text parsed at run time that is not
// written in it, when a reading passes one (`runtimeText`, else false).
export function deepestReading(text, limit = NESTING_LIMIT) {
  const budget = { readings: MAX_READINGS, chars: READING_CHARS };
  try {
    return readings(text, new Set(), 0, limit, budget);
  } catch (e) {
    if (e !== OUT_OF_READINGS) throw e;
    // Judged by the words alone: any of the forms the text may hold.
    const lower = text.toLowerCase();
    const type = lower.indexOf("type");
    const runtimeText = type >= 0 && lower.indexOf("field", type) >= 0 ? RUNTIME_TEXT_REFUSED :
      lower.includes("record") ? RUNTIME_RECORD_REFUSED : false;
    return { depth: lengthBound(text), script: false, runtimeText };
  }
}

const OUT_OF_READINGS = Symbol("out of readings");

// Every character but white space could be a level of its own: the bound of
// a text whose readings are too many to look at.
function lengthBound(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) if (!isSpace(text.charCodeAt(i))) n++;
  return n;
}

// The text read with the '/' at each position of `regexAt` opening a
// regular expression, then each reading that also takes an unclear '/' at
// or after `from` for one.
function readings(text, regexAt, from, limit, budget) {
  budget.readings--;
  budget.chars -= text.length;
  if (budget.readings < 0 || budget.chars < 0) throw OUT_OF_READINGS;
  const unclear = [];
  const found = walk(text, regexAt, limit, budget, unclear);
  for (const u of unclear) {
    if (found.script || found.runtimeText || found.depth > limit) break;
    if (u.at < from) continue;
    const other = readings(text, new Set([...regexAt, u.at]), u.end, limit, budget);
    found.depth = Math.max(found.depth, other.depth);
    found.script ||= other.script;
    found.runtimeText ||= other.runtimeText;
  }
  return found;
}

// What the last significant character makes of a following '/' or '<'.
const OPERATOR = 0; // a value comes next: '/' opens a regex, '<' a cast
const VALUE = 1; // a value ended: '/' divides, '<' compares
const WORD = 2; // a bare word or the like: either

const CODE = (c) => c.charCodeAt(0);
const SLASH = CODE("/");
const BACKSLASH = CODE("\\");
const LT = CODE("<");
const GT = CODE(">");
const PIPE = CODE("|");
const COMMA = CODE(",");
const SEMICOLON = CODE(";");
const DOLLAR = CODE("$");
const DOT = CODE(".");
const COLON = CODE(":");
const PAREN = CODE("(");
const QUOTE = CODE('"');
const APOSTROPHE = CODE("'");
const BACKTICK = CODE("`");
const ANGLE_QUOTE = CODE("⟨");
const R = CODE("r");
const MINUS = CODE("-");
const STAR = CODE("*");
const HASH = CODE("#");
const OPENERS = new Map([[CODE("("), CODE(")")], [CODE("["), CODE("]")], [CODE("{"), CODE("}")]]);
const CLOSERS = new Set(OPENERS.values());
// After these a value comes; '*' and '?' are left out, since a value can
// end with them (`a.*`, `a?`).
const OPERATOR_CHARS = new Set([..."([{,;=<>!+-/%|&:^~"].map(CODE));

// White space as the engine reads it between tokens. The engine refuses
// U+0085, U+2028 and U+2029 there; taken for space, they change nothing
// the engine reads before its refusal.
function isSpace(c) {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x202f || c === 0x205f || c === 0x3000 ||
    c === 0x85 || c === 0x2028 || c === 0x2029;
}

const isQuote = (c) => c === QUOTE || c === APOSTROPHE || c === BACKTICK || c === ANGLE_QUOTE;
const isWordStart = (c) => (c >= 0x61 && c <= 0x7a) || (c >= 0x41 && c <= 0x5a) || c === 0x5f;
const isDigit = (c) => c >= 0x30 && c <= 0x39;
const isWordPart = (c) => isWordStart(c) || isDigit(c);

// The index of the next character past white space and comments, or the
// text's length.
function significant(text, i) {
  for (;;) {
    while (i < text.length && isSpace(text.charCodeAt(i))) i++;
    const past = commentEnd(text, i);
    if (past === i) return i;
    if (past < 0) return text.length;
    i = past;
  }
}

// Just past the unescaped '/' that closes a regex opened at `i`, or -1. A
// backslash takes the next character with it.
function regexEnd(text, i) {
  for (let j = i + 1; j < text.length; j++) {
    const c = text.charCodeAt(j);
    if (c === BACKSLASH) j++;
    else if (c === SLASH) return j + 1;
  }
  return -1;
}

// Whether the '/' at `at`, whose regex reading ends at `end`, reads as
// plain code when taken for a division: no quote, comment or escape
// inside, brackets that close where they open, a division by the closing
// '/' too, and nothing after it that one reading takes for a comment or a
// regex and the other not. Read so, the code inside counts at least the
// one level a regex counts, and both readings go on alike after it.
function plainDivision(text, at, end) {
  let depth = 0;
  let last = -1;
  for (let i = at + 1; i < end - 1; i++) {
    const c = text.charCodeAt(i);
    if (isQuote(c) || c === HASH || c === BACKSLASH || (c === MINUS && text.charCodeAt(i + 1) === MINUS)) return false;
    if (OPENERS.has(c)) depth++;
    else if (CLOSERS.has(c) && --depth < 0) return false;
    if (!isSpace(c)) last = i;
  }
  if (depth !== 0 || last < 0 || OPERATOR_CHARS.has(text.charCodeAt(last))) return false;
  const next = text.charCodeAt(end);
  if (next === SLASH || next === STAR) return false;
  let after = end;
  for (;;) {
    while (after < text.length && isSpace(text.charCodeAt(after))) after++;
    const c = text.charCodeAt(after);
    if (c !== HASH && !(c === MINUS && text.charCodeAt(after + 1) === MINUS)) break;
    after = commentEnd(text, after);
  }
  return text.charCodeAt(after) !== SLASH;
}

// The text between the quotes of a string with its escapes decoded as the
// engine decodes them, or null for an escape it refuses.
function unescaped(body) {
  let out = "";
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== "\\") {
      out += c;
      continue;
    }
    const e = body[++i];
    const simple = { b: "\b", f: "\f", n: "\n", r: "\r", t: "\t", 0: "\0", "\\": "\\", "'": "'", '"': '"', "`": "`" }[e];
    if (simple !== undefined) {
      out += simple;
      continue;
    }
    if (e !== "u") return null;
    let digits;
    if (body[i + 1] === "{") {
      const close = body.indexOf("}", i + 2);
      if (close < 0) return null;
      digits = body.slice(i + 2, close);
      i = close;
    } else {
      digits = body.slice(i + 1, i + 5);
      if (digits.length < 4) return null;
      i += 4;
    }
    if (!/^[0-9A-Fa-f]{1,6}$/.test(digits)) return null;
    const point = parseInt(digits, 16);
    if (point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return null;
    out += String.fromCodePoint(point);
  }
  return out;
}

// The function (`field`, `fields` or `record`) and where its arguments
// start (past its '('), when the word `type` ending at `i` opens a call of
// one that parses a text when it runs, or null.
function runtimeTextCall(text, i) {
  let j = significant(text, i);
  if (text.charCodeAt(j) !== COLON || text.charCodeAt(j + 1) !== COLON) return null;
  j = significant(text, j + 2);
  const start = j;
  while (j < text.length && isWordPart(text.charCodeAt(j))) j++;
  const name = text.slice(start, j).toLowerCase();
  if (name !== "field" && name !== "fields" && name !== "record") return null;
  j = significant(text, j);
  return text.charCodeAt(j) === PAREN ? { name, args: j + 1 } : null;
}

// Whether the call whose arguments start at `from` certainly has a second
// one: a ',' outside brackets, quotes and comments before its ')'. A '/',
// '|' or '<' before it may open a regex, closure parameters or a type that
// holds the comma, so the answer is then no.
function hasSecondArgument(text, from) {
  let depth = 0;
  for (let j = significant(text, from); j < text.length; j = significant(text, j)) {
    const c = text.charCodeAt(j);
    if (isQuote(c)) {
      j = quotedEnd(text, j);
      if (j < 0) return false;
      continue;
    }
    if (c === SLASH || c === PIPE || c === LT) return false;
    if (OPENERS.has(c)) depth++;
    else if (CLOSERS.has(c) && --depth < 0) return false;
    else if (c === COMMA && depth === 0) return true;
    j++;
  }
  return false;
}

// The names of the types that take parameters in angle brackets: a '<'
// right after one opens them, never a cast.
const GENERIC_KINDS = new Set(["option", "array", "set", "record", "geometry", "range", "file", "table", "references",
  "literal", "either"]);

// Just past the '>' that closes a cast opened by the '<' at `i` whose type
// holds a record (`<record>`, `<option<record<t>>>`, `<array<record>>`,
// `<{ a: record }>`), or -1: for another type, a '<' that opens a type's
// parameters, or a text that reads as no type.
function recordCastEnd(text, i) {
  let k = i - 1;
  while (k >= 0 && isSpace(text.charCodeAt(k))) k--;
  let w = k;
  while (w >= 0 && isWordPart(text.charCodeAt(w))) w--;
  if (w < k && GENERIC_KINDS.has(text.slice(w + 1, k + 1).toLowerCase())) return -1;
  let depth = 0;
  let record = false;
  let lastWasWord = false;
  for (let j = i; j < text.length;) {
    const c = text.charCodeAt(j);
    if (isSpace(c)) {
      j++;
      continue;
    }
    if (c === QUOTE || c === APOSTROPHE) {
      j = quotedEnd(text, j);
      if (j < 0) return -1;
      lastWasWord = false;
      continue;
    }
    if (isWordPart(c) || c === MINUS) {
      // Two words in a row are no type: `a < b AND c > d` compares.
      if (lastWasWord) return -1;
      const start = j;
      j++;
      while (j < text.length && isWordPart(text.charCodeAt(j))) j++;
      if (text.slice(start, j).toLowerCase() === "record") record = true;
      lastWasWord = true;
      continue;
    }
    lastWasWord = false;
    if (c === LT) depth++;
    else if (c === GT) {
      if (--depth === 0) return record ? j + 1 : -1;
    } else if (!"|,{}[]:.".includes(text[j])) return -1;
    j++;
  }
  return -1;
}

// The texts of the call's arguments from `from` on when they are one
// string written in quotes, or (when `lists`) a list of them, up to the
// call's ')'; otherwise null. A string whose escapes the engine refuses
// gives no text: the engine refuses the query before it runs.
function literalArguments(text, from, lists = true) {
  const texts = [];
  const string = (j) => {
    const c = text.charCodeAt(j);
    if (c !== QUOTE && c !== APOSTROPHE) return -1;
    const end = quotedEnd(text, j);
    if (end < 0) return -1;
    const body = unescaped(text.slice(j + 1, end - 1));
    if (body !== null) texts.push(body);
    return significant(text, end);
  };
  let j = significant(text, from);
  if (lists && text.charCodeAt(j) === CODE("[")) {
    j = significant(text, j + 1);
    while (text.charCodeAt(j) !== CODE("]")) {
      j = string(j);
      if (j < 0) return null;
      if (text.charCodeAt(j) === COMMA) j = significant(text, j + 1);
      else if (text.charCodeAt(j) !== CODE("]")) return null;
    }
    j = significant(text, j + 1);
  } else {
    j = string(j);
    if (j < 0) return null;
  }
  return text.charCodeAt(j) === CODE(")") ? texts : null;
}

function frame(closer) {
  // `ops`: levels of the expression under way; `child`: the deepest
  // bracket in it; `best`: the deepest expression ended in this bracket.
  // While `angle`, `pipe` or `knn` is set, or before `quietUntil`, a ',' or
  // ';' may be inside a type, closure parameters, a '<|…|>' operator or a
  // regex, and ends nothing.
  return { closer, ops: 0, child: 0, best: 0, angle: 0, pipe: false, knn: false, quietUntil: -1 };
}

const depthOf = (f) => Math.max(f.best, f.ops + f.child);

// One reading: `regexAt` holds the positions of the '/' it takes for the
// opening of a regex where the scanner cannot tell. Each '/' of this
// reading whose other reading may count more goes to `unclear`.
function walk(text, regexAt, limit, budget, unclear) {
  const n = text.length;
  const frames = [frame(-1)];
  let top = frames[0];
  let before = OPERATOR;
  let script = false;
  let runtimeText = false;
  // Ends the brackets still open, as the engine has built them when it
  // stops at the end of the text or at a token it refuses.
  const finish = () => {
    while (frames.length > 1) close();
    return { depth: depthOf(top), script, runtimeText };
  };
  const close = () => {
    const inner = frames.pop();
    top = frames[frames.length - 1];
    top.child = Math.max(top.child, 1 + depthOf(inner));
  };
  // Whether the '<' at `at` opens a cast to a record type whose operand
  // ends the reading: one built when the statement runs, or a string
  // whose text, parsed as the engine parses one written with r"…", nests
  // too deeply. A record id needs no parse.
  const readsRecordCast = (at) => {
    const cast = recordCastEnd(text, at);
    if (cast < 0) return false;
    const j = significant(text, cast);
    const c = text.charCodeAt(j);
    if (c === R && (text.charCodeAt(j + 1) === QUOTE || text.charCodeAt(j + 1) === APOSTROPHE)) return false;
    if (c !== QUOTE && c !== APOSTROPHE) {
      runtimeText = RUNTIME_RECORD_REFUSED;
      return true;
    }
    const end = quotedEnd(text, j);
    const inner = end < 0 ? null : unescaped(text.slice(j + 1, end - 1));
    if (inner === null) return true;
    const found = readings(inner, new Set(), 0, limit, budget);
    script ||= found.script;
    runtimeText ||= found.runtimeText;
    top.child = Math.max(top.child, 1 + found.depth);
    return script || runtimeText || top.ops + top.child > limit;
  };
  const level = (count = 1) => {
    top.ops += count;
    return top.ops + top.child > limit;
  };
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (isSpace(c)) {
      i++;
      continue;
    }
    const past = c === MINUS || c === SLASH || c === HASH ? commentEnd(text, i) : i;
    if (past !== i) {
      if (past < 0) return finish();
      i = past;
      continue;
    }
    if (isQuote(c)) {
      const end = quotedEnd(text, i);
      if (end < 0) return finish();
      i = end;
      before = VALUE;
      continue;
    }
    if (isWordPart(c)) {
      const start = i;
      while (i < n && isWordPart(text.charCodeAt(i))) i++;
      const prev = start > 0 ? text.charCodeAt(start - 1) : -1;
      if (isDigit(c)) {
        // A number; a suffix of letters (`1e5`, `10dec`) counts as a word.
        let j = start;
        while (j < i && isDigit(text.charCodeAt(j))) j++;
        before = VALUE;
        if (j < i && level()) return finish();
        continue;
      }
      if (i - start === 1 && c === R && (text.charCodeAt(i) === QUOTE || text.charCodeAt(i) === APOSTROPHE)) {
        // A record id written as a string: the engine parses its text as code.
        const end = quotedEnd(text, i);
        if (end < 0) return finish();
        const inner = unescaped(text.slice(i + 1, end - 1));
        if (inner === null) return finish();
        const found = readings(inner, new Set(), 0, limit, budget);
        script ||= found.script;
        runtimeText ||= found.runtimeText;
        top.child = Math.max(top.child, 1 + found.depth);
        i = end;
        before = VALUE;
        if (script || runtimeText || top.ops + top.child > limit) return finish();
        continue;
      }
      if (i - start === 4 && prev !== DOT && prev !== DOLLAR && prev !== COLON && text.slice(start, i).toLowerCase() === "type") {
        const call = runtimeTextCall(text, i);
        const record = call?.name === "record";
        // Given a table and a key, type::record parses neither.
        if (call !== null && !(record && hasSecondArgument(text, call.args))) {
          const texts = literalArguments(text, call.args, !record);
          if (texts === null) {
            runtimeText = record ? RUNTIME_RECORD_REFUSED : RUNTIME_TEXT_REFUSED;
            return finish();
          }
          // The engine builds each field path or record id as an expression
          // of its own, inside the call.
          for (const inner of texts) {
            const found = readings(inner, new Set(), 0, limit, budget);
            script ||= found.script;
            runtimeText ||= found.runtimeText;
            top.child = Math.max(top.child, 2 + found.depth);
          }
          if (script || runtimeText || top.ops + top.child > limit) return finish();
        }
      }
      if (i - start === 8 && prev !== DOT && prev !== DOLLAR && prev !== COLON &&
          text.slice(start, i).toLowerCase() === "function" && text.charCodeAt(significant(text, i)) === PAREN) {
        script = true;
        return finish();
      }
      before = prev === DOLLAR || prev === DOT ? VALUE : WORD;
      if (level()) return finish();
      continue;
    }
    if (OPENERS.has(c)) {
      frames.push(frame(OPENERS.get(c)));
      top = frames[frames.length - 1];
      i++;
      before = OPERATOR;
      continue;
    }
    if (CLOSERS.has(c)) {
      // One the engine refuses: nothing after it is read.
      if (frames.length === 1 || top.closer !== c) return finish();
      close();
      i++;
      before = c === CODE("}") ? WORD : VALUE;
      if (top.ops + top.child > limit) return finish();
      continue;
    }
    if (c === COMMA || c === SEMICOLON) {
      const quiet = i < top.quietUntil;
      if (c === SEMICOLON && !quiet) {
        top.angle = 0;
        top.pipe = false;
        top.knn = false;
      }
      if (!quiet && top.angle === 0 && !top.pipe && !top.knn) {
        top.best = depthOf(top);
        top.ops = 0;
        top.child = 0;
      }
      i++;
      before = OPERATOR;
      continue;
    }
    if (c === SLASH) {
      const regex = before === OPERATOR || regexAt.has(i);
      if (regex) {
        const end = regexEnd(text, i);
        if (end < 0) return finish();
        i = end;
        before = VALUE;
        if (level()) return finish();
        continue;
      }
      if (before === WORD) {
        const end = regexEnd(text, i);
        if (end >= 0) {
          if (plainDivision(text, i, end)) top.quietUntil = Math.max(top.quietUntil, end);
          else unclear.push({ at: i, end });
        }
      }
      i++;
      before = OPERATOR;
      if (level()) return finish();
      continue;
    }
    if (c === LT && text.charCodeAt(i + 1) === PIPE) {
      top.knn = true;
      i += 2;
      before = OPERATOR;
      if (level(2)) return finish();
      continue;
    }
    if (c === PIPE && text.charCodeAt(i + 1) === GT && top.knn) {
      top.knn = false;
      i += 2;
      before = OPERATOR;
      if (level(2)) return finish();
      continue;
    }
    if (c === PIPE && text.charCodeAt(i + 1) === PIPE) {
      i += 2;
      before = OPERATOR;
      if (level(2)) return finish();
      continue;
    }
    if (c === LT && before !== VALUE && readsRecordCast(i)) return finish();
    if (c === PIPE && top.angle === 0) {
      top.pipe = !top.pipe;
    } else if (c === LT && before !== VALUE && isWordStart(text.charCodeAt(significant(text, i + 1)))) {
      // A cast may follow (`<array<int, 5>>`); a comparison read so only
      // counts more.
      top.angle++;
    } else if (c === GT && top.angle > 0) {
      top.angle--;
    }
    i++;
    before = OPERATOR_CHARS.has(c) ? OPERATOR : WORD;
    if (level()) return finish();
  }
  return finish();
}
