// The front's one reading of a query's text, before the engine sees it:
// how deep the engine's tree of it can grow, whether it hands a builtin
// that parses a string when the statement runs a value built then, and
// what it does by its own words (whether it may write, the functions it
// calls), for the session, the disk guard and the engine alike.
//
// The engine's parser bounds nested brackets and statements itself, but
// not a run of prefix operators or casts (each level recurses once) nor a
// chain of binary operators, whose tree is as deep as the chain and is
// walked recursively after the parse: a few thousand levels overflow the
// stack of the engine's thread, which ends the whole process. So the front
// refuses a text that could build a tree deeper than NESTING_LIMIT.
//
// The reading is an upper bound, never an estimate: every word and every
// operator character counts as a level of the expression it stands in,
// brackets add theirs, and only a ',' or ';' the engine certainly reads as
// one ends an expression. Where the engine's reading turns on grammar the
// scanner does not know (a '/' after a word may open a regular expression
// or divide; a '<' after one may open a cast whose type holds commas), the
// scanner takes the reading that counts more, or reads the text both ways
// and keeps the deeper, and what either reading writes. Names are told
// from tokens as the engine's lexer makes them: white space and comments
// of every kind between them, any case, quoted segments with escapes.

import { commentEnd, quotedEnd } from "../server/requests.mjs";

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
// the engine would use, as a refusal before it runs (the engine's own kind
// for it, Internal, would leave its caller unsure whether anything ran).
export const SCRIPT_REFUSED = Object.freeze({
  code: -32000,
  kind: "Validation",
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

// A record id read from a text when the statement runs (type::record or
// record::is_edge given the whole id, the method to_record() without a
// table, a cast to a type that holds a record) is parsed by a recursive
// reader of its own: about 70,000 nested brackets in the key, which the
// statement can build as long as it likes, end the engine. Given the table
// and the key apart, type::record reads nothing.
export const RUNTIME_RECORD_REFUSED = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: "The query reads a record id from a value built when it runs (type::record or record::is_edge given the " +
    "whole id, to_record() without a table, or a cast to a record type): the database parses that text then, where " +
    "its nesting cannot be bounded. Pass the table and the key apart (type::record($table, $key)), or a record id " +
    "written in the query; of a record, record::is_edge($id) is $id.is_edge(), which reads no text.",
});

// The engine bounds neither the depth nor the time of closures calling
// closures: a closure applied to itself (`$f($f, 20000)`) recurses until
// the stack of the engine's thread is gone, which ends the whole process,
// and its time limits are not looked at inside the recursion. A recursion
// needs a closure whose body calls a value the text does not write right
// there (a parameter or variable, a field or element of a value, the result
// of a call) or hands such a value to a builtin that calls closures, so a
// record user's text holding that shape is refused before it runs; every
// other use of closures is left alone.
export const RECURSION_REFUSED = Object.freeze({
  code: -32000,
  kind: "Validation",
  message: "The query calls a closure from inside a closure, which could recurse without end: inside a closure, call " +
    "only a closure written right there (such as (|$x| $x + 1)(2)) and builtin functions, and give the builtins that " +
    "call closures (array::map, array::fold, array::filter and the like, and their methods) a closure written in " +
    "place. A closure kept in a parameter, a field, an element or the result of a call can be called outside every " +
    "closure.",
});

// The names the engine dispatches as a builtin method (`$v.len()`): a call
// of any other name after a '.' calls the closure held in that field of
// the value (`$o.f(1)`). The engine matches them exactly, case included.
const METHODS = new Set([
  "abs", "acos", "acot", "add", "all", "any", "append", "area", "asin", "at", "atan", "bearing", "boolean_and",
  "boolean_not", "boolean_or", "boolean_xor", "bucket", "capitalize", "ceil", "centroid", "chain", "clump", "combine",
  "complement", "concat", "contains", "copy", "copy_if_not_exists", "cos", "cot", "day", "days", "deg2rad", "delete",
  "diff", "difference", "distance", "distance_damerau_levenshtein", "distance_hamming", "distance_levenshtein",
  "distance_normalized_damerau_levenshtein", "distance_normalized_levenshtein", "distinct", "ends_with", "entries",
  "every", "exists", "extend", "fill", "filter", "filter_index", "find", "find_index", "first", "flatten", "floor",
  "fold", "format", "get", "group", "hash_decode", "hash_encode", "head", "hour", "hours", "html_encode",
  "html_sanitize", "id", "insert", "intersect", "is_alpha", "is_alphanum", "is_array", "is_ascii", "is_bool",
  "is_bytes", "is_collection", "is_datetime", "is_decimal", "is_domain", "is_duration", "is_edge", "is_email",
  "is_empty", "is_float", "is_geometry", "is_hexadecimal", "is_int", "is_ip", "is_ipv4", "is_ipv6", "is_latitude",
  "is_leap_year", "is_line", "is_longitude", "is_multiline", "is_multipoint", "is_multipolygon", "is_none", "is_null",
  "is_number", "is_numeric", "is_object", "is_point", "is_polygon", "is_range", "is_record", "is_semver", "is_string",
  "is_ulid", "is_url", "is_uuid", "is_valid", "join", "key", "keys", "last", "len", "list", "ln", "log", "log10",
  "log2", "logical_and", "logical_or", "logical_xor", "lowercase", "map", "matches", "max", "micros", "millis", "min",
  "mins", "minute", "month", "nano", "nanos", "patch", "pop", "prepend", "push", "put", "put_if_not_exists",
  "rad2deg", "reduce", "remove", "rename", "rename_if_not_exists", "repeat", "replace", "reverse", "round", "second",
  "secs", "semver_compare", "semver_inc_major", "semver_inc_minor", "semver_inc_patch", "semver_major",
  "semver_minor", "semver_patch", "semver_set_major", "semver_set_minor", "semver_set_patch", "set_day", "set_hour",
  "set_minute", "set_month", "set_nanosecond", "set_second", "set_year", "shuffle", "sign", "similarity_fuzzy",
  "similarity_jaro", "similarity_jaro_winkler", "sin", "slice", "slug", "some", "sort", "sort_asc", "sort_desc",
  "sort_lexical", "sort_natural", "sort_natural_lexical", "split", "starts_with", "swap", "table", "tan", "tb",
  "to_array", "to_bool", "to_bytes", "to_datetime", "to_decimal", "to_duration", "to_float", "to_int", "to_number",
  "to_point", "to_range", "to_record", "to_string", "to_string_lossy", "to_uuid", "transpose", "trim", "type_of", "union", "unix",
  "uppercase", "values", "vector_add", "vector_angle", "vector_cross", "vector_distance_chebyshev",
  "vector_distance_euclidean", "vector_distance_hamming", "vector_distance_mahalanobis", "vector_distance_manhattan",
  "vector_distance_minkowski", "vector_divide", "vector_dot", "vector_magnitude", "vector_multiply",
  "vector_normalize", "vector_project", "vector_scale", "vector_similarity_cosine", "vector_similarity_jaccard",
  "vector_similarity_pearson", "vector_similarity_spearman", "vector_subtract", "wday", "week", "weeks", "windows",
  "words", "yday", "year", "years",
]);

// The builtins that call a closure they are given, with the argument they
// call: a function by its path (in any case), a method by its name (the
// receiver not counted). The front's own sweep (runtime_sweep.test.mjs)
// keeps both lists whole against the engine.
export const CLOSURE_CALLING_FUNCTIONS = new Map([
  ["array::all", 1], ["array::any", 1], ["array::filter", 1], ["array::filter_index", 1], ["array::find", 1],
  ["array::find_index", 1], ["array::fold", 2], ["array::map", 1], ["array::reduce", 1], ["set::filter", 1],
  ["set::find", 1], ["set::fold", 2], ["set::map", 1], ["set::reduce", 1],
]);
export const CLOSURE_CALLING_METHODS = new Map([
  ["all", 0], ["any", 0], ["chain", 0], ["every", 0], ["filter", 0], ["filter_index", 0], ["find", 0],
  ["find_index", 0], ["fold", 1], ["map", 0], ["reduce", 0], ["some", 0],
]);
export const ENGINE_METHODS = METHODS;

// The engine's builtins that parse a string they are given when the
// statement runs, each with the refusal of an argument built then and when
// a call parses: every builtin and method of the engine was given strings
// of 100,000 brackets built at run time, and these ended it (the front's
// own sweep, conversion_sweep.test.mjs, keeps the list whole). `parses`
// tells from the number of arguments certainly there whether a call may
// parse.
const CONVERSIONS = new Map([
  ["type::record", { refusal: RUNTIME_RECORD_REFUSED, parses: (n) => n <= 1 }],
  ["record::is_edge", { refusal: RUNTIME_RECORD_REFUSED, parses: () => true }],
  ["type::field", { refusal: RUNTIME_TEXT_REFUSED, parses: () => true, lists: false }],
  ["type::fields", { refusal: RUNTIME_TEXT_REFUSED, parses: () => true, lists: true }],
]);
// The same conversions as methods of a value, by the name the engine
// dispatches (a method name is matched without regard to case here,
// though the engine matches it exactly: refusing a name it does not know
// costs nothing). Given a table, to_record() reads nothing.
const METHOD_CONVERSIONS = new Map([
  ["to_record", { refusal: RUNTIME_RECORD_REFUSED, parses: (n) => n === 0 }],
]);

// The answer to the RPC method `run` of a builtin that parses what it is
// given (its name exactly as the engine registers it, in any case here),
// or null: each text it would parse is read as code, as a string written
// in a query for it is.
export function runRefusal(name, args, limit = NESTING_LIMIT) {
  const conversion = CONVERSIONS.get(String(name ?? "").trim().toLowerCase());
  if (conversion === undefined || !Array.isArray(args) || !conversion.parses(args.length)) return null;
  const texts = [];
  const gather = (v) => {
    if (typeof v === "string") texts.push(v);
    else if (Array.isArray(v)) v.forEach(gather);
  };
  args.forEach(gather);
  for (const text of texts) {
    const refused = nestingRefusal(text, limit);
    if (refused !== null) return refused;
  }
  return null;
}

// Readings of one text looked at, and the characters they may pass over
// together, before the text is judged by its length alone.
const MAX_READINGS = 16;
const READING_CHARS = 32 << 20;

// The answer to a text that may not reach the engine, or null.
export function nestingRefusal(text, limit = NESTING_LIMIT) {
  return refusalOf(deepestReading(text, limit), limit);
}

function refusalOf(found, limit) {
  if (found.script) return { error: SCRIPT_REFUSED };
  if (found.runtimeText) return { error: found.runtimeText };
  return found.depth > limit ? { error: TOO_DEEP } : null;
}

// Everything the front needs to know of a query's text, from one reading
// of it: `refusal`, the answer to a text that may not reach the engine (or
// null); and what the text does by its own words: whether one of them
// writes (`writes`: a writing statement or builtin outside strings,
// quoted identifiers, comments and regexes, or a text that ends inside
// one of them), whether every such word is a session's upkeep (`upkeep`:
// opening and ending live queries, issuing and revoking access grants),
// and the `fn::` functions it calls (`functions`, names without the
// prefix), whose bodies decide the rest; `recursion`, the answer to a
// record user whose text calls a closure from inside a closure (see
// RECURSION_REFUSED), or null; and whether the text may hold a closure at
// all (`closures`). A text refused may have been read only up to what
// refuses it.
export function readText(text, limit = NESTING_LIMIT) {
  const found = deepestReading(text, limit);
  const writes = found.bulk || found.upkeep || found.unreadable;
  return {
    refusal: refusalOf(found, limit),
    writes,
    upkeep: writes && !found.bulk && !found.unreadable,
    functions: found.functions,
    recursion: found.recursion ? { error: RECURSION_REFUSED } : null,
    closures: found.closures,
  };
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
    // A quoted name may spell a conversion with escapes.
    const runtimeText = type >= 0 && lower.indexOf("field", type) >= 0 ? RUNTIME_TEXT_REFUSED :
      /record|edge|\\u/.test(lower) ? RUNTIME_RECORD_REFUSED : false;
    // Every word may write, the functions are not known, and any '|' may
    // open a closure.
    return {
      depth: lengthBound(text), script: false, runtimeText, bulk: true, upkeep: false, unreadable: true, functions: new Set(),
      recursion: text.includes("|"), closures: text.includes("|"),
    };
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
    found.bulk ||= other.bulk;
    found.upkeep ||= other.upkeep;
    found.unreadable ||= other.unreadable;
    found.recursion ||= other.recursion;
    found.closures ||= other.closures;
    for (const name of other.functions) found.functions.add(name);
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

// The arguments of the call whose '(' ends just before `from`, read up to
// its ')' the way the engine's lexer reads them: `count` of them certainly
// there (a trailing comma opens none), `exact` when the scanner read to
// the call's ')', and for each argument the texts it is made of when it
// is one string written in quotes, or (when `lists`) a list of them, else
// null. The scanner stops short at a '/', '|' or '<' outside quotes, which
// may open a regex, closure parameters or a type that holds a comma or a
// bracket, and at the end of the text: the arguments before it stand.
// A string whose escapes the engine refuses gives no text: the engine
// refuses the query before it runs.
function callArguments(text, from, lists) {
  const literals = [];
  let depth = 0;
  let tokens = 0; // significant tokens of the argument under way
  let argStart = from;
  const endArgument = (end) => {
    if (tokens === 0) return;
    literals.push(literalArgument(text, argStart, end, lists));
    tokens = 0;
  };
  const stopped = () => ({ count: literals.length + (tokens > 0 ? 1 : 0), exact: false, literals });
  for (let j = significant(text, from); j < text.length; j = significant(text, j)) {
    const c = text.charCodeAt(j);
    if (depth === 0 && tokens === 0) argStart = j;
    if (c === SLASH || c === PIPE || c === LT) {
      // It starts or goes on an argument, whichever it opens.
      if (depth === 0) tokens++;
      return stopped();
    }
    if (isQuote(c)) {
      j = quotedEnd(text, j);
      if (j < 0) return stopped();
      if (depth === 0) tokens++;
      continue;
    }
    if (OPENERS.has(c)) {
      if (depth === 0) tokens++;
      depth++;
    } else if (CLOSERS.has(c)) {
      if (depth === 0) {
        if (c !== CODE(")")) return stopped();
        endArgument(j);
        return { count: literals.length, exact: true, literals };
      }
      depth--;
    } else if (c === COMMA && depth === 0) {
      endArgument(j);
    } else if (depth === 0) {
      tokens++;
    }
    j++;
  }
  return stopped();
}

// The texts of the argument between `start` and `end` when it is one
// string written in quotes, or (when `lists`) a list of them, else null.
function literalArgument(text, start, end, lists) {
  const texts = [];
  // Past the string at `j` (its text kept), or -1 for anything else.
  const string = (j) => {
    const c = text.charCodeAt(j);
    if (c !== QUOTE && c !== APOSTROPHE) return -1;
    const past = quotedEnd(text, j);
    if (past < 0 || past > end) return -1;
    const body = unescaped(text.slice(j + 1, past - 1));
    if (body !== null) texts.push(body);
    return significant(text, past);
  };
  let j = significant(text, start);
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
  return j >= end ? texts : null;
}

// The names of the types that take parameters in angle brackets: a '<'
// right after one opens them, never a cast.
const GENERIC_KINDS = new Set(["option", "array", "set", "record", "geometry", "range", "file", "table", "references",
  "literal", "either"]);

// Just past the '>' that closes a cast opened by the '<' at `i` whose type
// holds a record (`<record>`, `<option<record<t>>>`, `<array<record>>`,
// `<{ a: record }>`, in any case, with comments anywhere between its
// words), or -1: for another type, or a text that reads as no type.
function recordCastEnd(text, i) {
  let depth = 0;
  let record = false;
  let lastWasWord = false;
  for (let j = i; j < text.length; j = significant(text, j)) {
    const c = text.charCodeAt(j);
    if (isQuote(c)) {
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

// Statements that change stored data or definitions.
const WRITING_WORDS = new Set([
  "create", "insert", "update", "upsert", "delete", "relate", "define", "remove", "alter", "rebuild",
]);
// Statements of a session's upkeep: the engine keeps live queries in the
// storage.
const UPKEEP_WORDS = new Set(["live", "kill"]);
// The words a statement that writes may open with, looked at more closely.
const STATEMENT_WORDS = new Set([...WRITING_WORDS, ...UPKEEP_WORDS, "access", "put", "put_if_not_exists", "copy",
  "copy_if_not_exists", "rename", "rename_if_not_exists"]);
// ACCESS opens a statement on a session's grants (ACCESS name [ON level]
// GRANT | REVOKE | SHOW | PURGE …) and is a common word elsewhere (a field
// `access`, an argument): it counts when the words after it make one.
const ACCESS_VERBS = new Set(["on", "grant", "revoke", "show", "purge"]);
// Built-ins that write: into a file bucket, or a sequence's counter, or
// through a defined API.
export const WRITING_BUILTINS = new Set([
  "file::put", "file::put_if_not_exists", "file::delete", "file::copy", "file::copy_if_not_exists", "file::rename",
  "file::rename_if_not_exists", "sequence::nextval", "api::invoke",
]);
// The same as methods of a file pointer (`f"bucket:/key".put(…)`).
const WRITING_METHODS = new Set([
  "put", "put_if_not_exists", "copy", "copy_if_not_exists", "rename", "rename_if_not_exists", "delete",
]);

const WRITES = 1;
const UPKEEP = 2;

// What the word ending at `i` (lower-cased, one of STATEMENT_WORDS, not a
// parameter) does where it stands: WRITES, UPKEEP or 0. A method of a file
// pointer writes when it is called; a statement's word counts unless it is
// a record id's part or a path's, or an object's key, and ACCESS only when
// it opens a statement of grants. The screen errs towards writing: a field
// named like a writing statement makes its text count as writing.
function writingWord(text, i, word, history) {
  const kind = history.kind(0);
  const after = significant(text, i);
  const next = text.charCodeAt(after);
  if (kind === DOT_TOKEN) return WRITING_METHODS.has(word) && next === PAREN ? WRITES : 0;
  if (kind === PATH_TOKEN || (kind === OTHER_TOKEN && history.value(0) === COLON) || next === COLON) return 0;
  if (WRITING_WORDS.has(word)) return WRITES;
  if (UPKEEP_WORDS.has(word)) return UPKEEP;
  const opening = history.size === 0 || (kind === OTHER_TOKEN && OPENING.has(history.value(0)));
  return word === "access" && opening && accessStatementAfter(text, after) ? UPKEEP : 0;
}
const OPENING = new Set([SEMICOLON, CODE("{"), PAREN]);

// Whether the text from `i` reads as the rest of an ACCESS statement: a
// name (plain or quoted), then one of its verbs.
function accessStatementAfter(text, i) {
  let j = i;
  const c = text.charCodeAt(j);
  if (c === BACKTICK || c === ANGLE_QUOTE) {
    j = quotedEnd(text, j);
    if (j < 0) return true;
  } else {
    if (!isWordStart(c)) return false;
    while (isWordPart(text.charCodeAt(j))) j++;
  }
  j = significant(text, j);
  let k = j;
  while (isWordPart(text.charCodeAt(k))) k++;
  return ACCESS_VERBS.has(text.slice(j, k).toLowerCase());
}

// The segments of a path after a '::' that ends just before `from` (`a`
// and `b` of `fn::a::b`), as written, a quoted one with its escapes
// decoded, with white space and comments between them as the engine's
// lexer takes them.
function restOfPath(text, from) {
  const segments = [];
  let j = from;
  for (;;) {
    j = significant(text, j);
    const c = text.charCodeAt(j);
    if (c === BACKTICK || c === ANGLE_QUOTE) {
      const end = quotedEnd(text, j);
      if (end < 0) return segments;
      const body = unescaped(text.slice(j + 1, end - 1));
      if (body === null) return segments;
      segments.push(body);
      j = end;
    } else if (isWordPart(c)) {
      const start = j;
      while (isWordPart(text.charCodeAt(j))) j++;
      segments.push(text.slice(start, j));
    } else {
      return segments;
    }
    const k = significant(text, j);
    if (text.charCodeAt(k) !== COLON || text.charCodeAt(k + 1) !== COLON) return segments;
    j = k + 2;
  }
}

// The kinds of token the history keeps: a word or a quoted identifier
// (its text lower-cased), a string written in quotes (its text), '::',
// '.', and anything else.
const SEGMENT_TOKEN = 1;
const STRING_TOKEN = 2;
const PATH_TOKEN = 3;
const DOT_TOKEN = 4;
const OTHER_TOKEN = 5;
const PARAM_TOKEN = 6; // a parameter's name ($name), lower-cased
const HISTORY = 16;

// The last HISTORY significant tokens of a reading, newest last.
class TokenHistory {
  kinds = new Uint8Array(HISTORY);
  values = new Array(HISTORY).fill(null);
  size = 0;
  push(kind, value) {
    const at = this.size++ % HISTORY;
    this.kinds[at] = kind;
    this.values[at] = value;
  }
  // The kind and value `back` tokens before the newest (0: the newest), or
  // OTHER_TOKEN past what is kept.
  kind(back) {
    return back < Math.min(this.size, HISTORY) ? this.kinds[(this.size - 1 - back) % HISTORY] : OTHER_TOKEN;
  }
  value(back) {
    return back < Math.min(this.size, HISTORY) ? this.values[(this.size - 1 - back) % HISTORY] : null;
  }
  // Whether the newest token names a type whose parameters a '<' opens.
  followsGenericKind() {
    return this.kind(0) === SEGMENT_TOKEN && GENERIC_KINDS.has(this.value(0));
  }
}

// The conversion a call names when its '(' follows the tokens of
// `history`: { conversion } for a builtin's path (`type::record`, in any
// case, with white space, comments or quoted segments between its parts),
// { conversion, receiver } for a method (`.to_record`), where `receiver`
// is the text of a string written right before the '.', else null; or
// null for any other call.
function conversionBefore(history) {
  if (history.kind(0) !== SEGMENT_TOKEN) return null;
  if (history.kind(1) === DOT_TOKEN) {
    const conversion = METHOD_CONVERSIONS.get(history.value(0));
    if (conversion === undefined) return null;
    return { conversion, receiver: history.kind(2) === STRING_TOKEN ? history.value(2) : null };
  }
  const segments = [history.value(0)];
  let back = 1;
  while (history.kind(back) === PATH_TOKEN && history.kind(back + 1) === SEGMENT_TOKEN && back < HISTORY - 1) {
    segments.unshift(history.value(back + 1));
    back += 2;
  }
  if (segments.length < 2) return null;
  const conversion = CONVERSIONS.get(segments.join("::"));
  return conversion === undefined ? null : { conversion };
}

function frame(closer, opensAt = -1) {
  // `ops`: levels of the expression under way; `child`: the deepest
  // bracket in it; `best`: the deepest expression ended in this bracket.
  // While `angle`, `pipe` or `knn` is set, or before `quietUntil`, a ',' or
  // ';' may be inside a type, closure parameters, a '<|…|>' operator or a
  // regex, and ends nothing. `returnType`: a closure's return type is under
  // way (`-> int | string {`), whose '|' opens nothing.
  // `closure`: the expression under way holds a closure, whose body runs to
  // the end of it (see RECURSION_REFUSED); `literal`: the bracket, opened at
  // `opensAt`, starts with a closure; `calls`: the bracket holds the
  // arguments of a builtin that calls closures, `at` the one it calls and
  // `arg` the one under way.
  return {
    closer, ops: 0, child: 0, best: 0, angle: 0, pipe: false, knn: false, quietUntil: -1, returnType: false,
    closure: false, literal: false, opensAt, calls: null,
  };
}

const depthOf = (f) => Math.max(f.best, f.ops + f.child);

// The words a value follows, so that a '||' after one opens a closure; after
// any other word (a field's name) it is an OR.
const VALUE_FOLLOWS = new Set(["return", "else", "then", "throw", "if", "where", "and", "or", "not", "in", "select",
  "value", "yield", "contains", "inside", "is"]);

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
  // What the text does by its own words (see readText): a statement or
  // builtin that writes (`bulk`), a session's upkeep (`upkeep`), the `fn::`
  // functions it calls, and whether it ends inside a string, comment or
  // regex (`unreadable`), which counts as writing.
  let bulk = false;
  let upkeep = false;
  let unreadable = false;
  const functions = new Set();
  // Whether the text calls a closure from inside one (see RECURSION_REFUSED),
  // how many open brackets hold a closure under way, whether the bracket
  // closed last held only a closure written there, and the newest word or
  // quoted segment as written (a method's name is matched exactly).
  let recursion = false;
  let anyClosure = false;
  let closures = 0;
  let closedLiteral = false;
  let segment = null;
  // Ends the brackets still open, as the engine has built them when it
  // stops at the end of the text or at a token it refuses.
  const finish = () => {
    while (frames.length > 1) close();
    return { depth: depthOf(top), script, runtimeText, bulk, upkeep, unreadable, functions, recursion, closures: anyClosure };
  };
  const unfinished = () => {
    unreadable = true;
    return finish();
  };
  const close = () => {
    const inner = frames.pop();
    if (inner.closure) closures--;
    top = frames[frames.length - 1];
    top.child = Math.max(top.child, 1 + depthOf(inner));
  };
  // A closure opens at `at` (its '|' or '||'): its body runs to the end of
  // the expression under way.
  const openClosure = (at) => {
    anyClosure = true;
    if (!top.closure) {
      top.closure = true;
      closures++;
    }
    if (top.opensAt >= 0 && text.charCodeAt(top.opensAt) === PAREN && significant(text, top.opensAt + 1) === at) {
      top.literal = true;
    }
  };
  // The expression under way in the top bracket ends: so does a closure's
  // body in it.
  const endExpression = () => {
    if (top.closure) {
      top.closure = false;
      closures--;
    }
    top.returnType = false;
  };
  // Whether the argument that starts at `at` is a closure written there.
  const closureAt = (at) => text.charCodeAt(significant(text, at)) === PIPE;
  const returnTypeAt = (at) => {
    const j = significant(text, at);
    return text.charCodeAt(j) === MINUS && text.charCodeAt(j + 1) === GT;
  };
  // What the call whose '(' comes next does inside a closure, told from
  // the tokens before it: true when it calls a value the text does not
  // write there; the argument of a builtin that calls closures it calls (a
  // number), when there is one; else false.
  const callInClosure = () => {
    const kind = history.kind(0);
    if (kind === PARAM_TOKEN) return true;
    if (kind === OTHER_TOKEN) {
      const v = history.value(0);
      if (v === CODE("]") || v === CODE("}")) return true;
      if (v === CODE(")")) return !closedLiteral;
      return false;
    }
    if (kind !== SEGMENT_TOKEN) return false;
    if (history.kind(1) === DOT_TOKEN) {
      // A name the engine has no method of calls the field of that name.
      if (segment === null || !METHODS.has(segment)) return true;
      return CLOSURE_CALLING_METHODS.get(segment) ?? false;
    }
    const segments = [history.value(0)];
    for (let back = 1; history.kind(back) === PATH_TOKEN && history.kind(back + 1) === SEGMENT_TOKEN && back < HISTORY - 1; back += 2) {
      segments.unshift(history.value(back + 1));
    }
    return segments.length > 1 ? CLOSURE_CALLING_FUNCTIONS.get(segments.join("::")) ?? false : false;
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
  // Reads each text the engine parses when the call runs as code of its
  // own, a level inside the call, or ends the reading with the refusal.
  const readsParsed = (texts, refusal) => {
    if (texts === null) {
      runtimeText = refusal;
      return true;
    }
    for (const inner of texts) {
      const found = readings(inner, new Set(), 0, limit, budget);
      script ||= found.script;
      runtimeText ||= found.runtimeText;
      top.child = Math.max(top.child, 2 + found.depth);
    }
    return script || runtimeText || top.ops + top.child > limit;
  };
  // Whether the call whose '(' is at `at` converts a text when it runs and
  // ends the reading: its name is told from the tokens before the '('
  // (`history`), so white space, comments, case and quoted segments spell
  // it as the engine's lexer reads them.
  const readsConversion = (at) => {
    const found = conversionBefore(history);
    if (found === null) return false;
    const { conversion, receiver } = found;
    const args = callArguments(text, at + 1, conversion.lists === true);
    if (!conversion.parses(args.count)) return false;
    if (receiver !== undefined) return readsParsed(receiver === null ? null : [receiver], conversion.refusal);
    const whole = args.exact && args.literals.every((l) => l !== null);
    return readsParsed(whole ? args.literals.flat() : null, conversion.refusal);
  };
  // The last significant tokens, for the names of calls and what a cast's
  // '<' follows.
  const history = new TokenHistory();
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (isSpace(c)) {
      i++;
      continue;
    }
    const past = c === MINUS || c === SLASH || c === HASH ? commentEnd(text, i) : i;
    if (past !== i) {
      if (past < 0) return unfinished();
      i = past;
      continue;
    }
    if (isQuote(c)) {
      const end = quotedEnd(text, i);
      if (end < 0) return unfinished();
      const body = unescaped(text.slice(i + 1, end - 1));
      if (c === QUOTE || c === APOSTROPHE) history.push(STRING_TOKEN, body);
      else if (i > 0 && text.charCodeAt(i - 1) === DOLLAR) history.push(PARAM_TOKEN, body === null ? null : body.toLowerCase());
      else {
        history.push(SEGMENT_TOKEN, body === null ? null : body.toLowerCase());
        segment = body;
      }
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
        history.push(OTHER_TOKEN, null);
        before = VALUE;
        if (j < i && level()) return finish();
        continue;
      }
      if (i - start === 1 && c === R && (text.charCodeAt(i) === QUOTE || text.charCodeAt(i) === APOSTROPHE)) {
        // A record id written as a string: the engine parses its text as code.
        const end = quotedEnd(text, i);
        if (end < 0) return unfinished();
        const inner = unescaped(text.slice(i + 1, end - 1));
        if (inner === null) return finish();
        const found = readings(inner, new Set(), 0, limit, budget);
        script ||= found.script;
        runtimeText ||= found.runtimeText;
        top.child = Math.max(top.child, 1 + found.depth);
        history.push(STRING_TOKEN, inner);
        i = end;
        before = VALUE;
        if (script || runtimeText || top.ops + top.child > limit) return finish();
        continue;
      }
      if (i - start === 8 && prev !== DOT && prev !== DOLLAR && prev !== COLON &&
          text.slice(start, i).toLowerCase() === "function" && text.charCodeAt(significant(text, i)) === PAREN) {
        script = true;
        return finish();
      }
      const word = text.slice(start, i).toLowerCase();
      if (prev !== DOLLAR && STATEMENT_WORDS.has(word)) {
        const writes = writingWord(text, i, word, history);
        if (writes === WRITES) bulk = true;
        else if (writes === UPKEEP) upkeep = true;
      }
      history.push(prev === DOLLAR ? PARAM_TOKEN : SEGMENT_TOKEN, word);
      if (prev !== DOLLAR) segment = text.slice(start, i);
      before = prev === DOLLAR || prev === DOT ? VALUE : WORD;
      if (level()) return finish();
      continue;
    }
    if (OPENERS.has(c)) {
      if (c === PAREN && readsConversion(i)) return finish();
      const called = c === PAREN && closures > 0 ? callInClosure() : false;
      if (called === true) recursion = true;
      history.push(OTHER_TOKEN, c);
      top.returnType = false;
      frames.push(frame(OPENERS.get(c), i));
      top = frames[frames.length - 1];
      if (typeof called === "number") {
        top.calls = { at: called, arg: 0 };
        if (called === 0 && !closureAt(i + 1)) recursion = true;
      }
      i++;
      before = OPERATOR;
      continue;
    }
    if (CLOSERS.has(c)) {
      // One the engine refuses: nothing after it is read.
      if (frames.length === 1 || top.closer !== c) return finish();
      history.push(OTHER_TOKEN, c);
      closedLiteral = top.literal;
      close();
      i++;
      before = c === CODE("}") ? WORD : VALUE;
      if (top.ops + top.child > limit) return finish();
      continue;
    }
    if (c === COMMA || c === SEMICOLON) {
      history.push(OTHER_TOKEN, c);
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
        endExpression();
        if (c === COMMA && top.calls !== null && ++top.calls.arg === top.calls.at && !closureAt(i + 1)) recursion = true;
      }
      i++;
      before = OPERATOR;
      continue;
    }
    if (c === SLASH) {
      history.push(OTHER_TOKEN, c);
      const regex = before === OPERATOR || regexAt.has(i);
      if (regex) {
        const end = regexEnd(text, i);
        if (end < 0) return unfinished();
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
    if (c === COLON && text.charCodeAt(i + 1) === COLON) {
      // The start of a path: the function it names, for what it writes.
      if (history.kind(0) === SEGMENT_TOKEN && history.kind(1) !== PATH_TOKEN && history.value(0) !== null) {
        const rest = restOfPath(text, i + 2);
        if (history.value(0) === "fn") {
          if (rest.length > 0) functions.add(rest.join("::"));
        } else if (WRITING_BUILTINS.has([history.value(0), ...rest].join("::").toLowerCase())) {
          bulk = true;
        }
      }
      history.push(PATH_TOKEN, null);
      i += 2;
      before = OPERATOR;
      if (level(2)) return finish();
      continue;
    }
    if (c === LT && before !== VALUE && !history.followsGenericKind() && readsRecordCast(i)) return finish();
    history.push(c === DOT ? DOT_TOKEN : OTHER_TOKEN, c);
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
      // A closure without parameters where a value comes, else an OR.
      if (before === OPERATOR || (before === WORD && history.kind(0) === SEGMENT_TOKEN && VALUE_FOLLOWS.has(history.value(0)))) {
        openClosure(i);
        if (returnTypeAt(i + 2)) top.returnType = true;
      }
      i += 2;
      before = OPERATOR;
      if (level(2)) return finish();
      continue;
    }
    if (c === PIPE && top.angle === 0 && !top.returnType) {
      top.pipe = !top.pipe;
      if (top.pipe) openClosure(i);
      else if (returnTypeAt(i + 1)) top.returnType = true;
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
