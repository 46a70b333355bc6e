// The front's tables of texts for its reader of queries: texts the engine
// would recurse on too deeply, texts that hand a conversion a value built
// at run time, texts the engine answers, and what texts write. The reader's
// tests and the check that one reading answers as the readings before it
// did share them.

export const bang = (n) => "!".repeat(n);
export const plusRun = (n) => " + 1".repeat(n);

// Each text the engine overflows its stack on when it reaches it whole
// (found by running them against it), written in the ways that could hide
// its depth from a reader that lexes otherwise than the engine.
export const TOO_DEEP_TEXTS = [
  ["a run of prefix operators", `RETURN ${bang(1000)}true;`],
  ["negations", `RETURN ${"- ".repeat(1000)}1;`],
  ["casts", `RETURN ${"<string>".repeat(10000)}1;`],
  ["a run of slashes the engine lexes as regexes and divisions", `RETURN ${"/ ".repeat(200000)};`],
  ["a chain of binary operators", `RETURN 1${plusRun(1000)};`],
  ["a chain of word operators", `RETURN true${" AND true".repeat(1000)};`],
  ["a graph path", `RETURN a:b${"->e".repeat(3000)};`],
  ["ranges", `RETURN ${"1..".repeat(1000)}1;`],
  ["mixed prefixes", `RETURN ${"!<int>-".repeat(300)}1;`],
  ["a line comment the engine ends at a carriage return", `RETURN 1 # note\r${plusRun(1000)};`],
  ["a line comment ended by U+2028", `RETURN 1 -- note\u2028${plusRun(1000)};`],
  ["a record id string, parsed as code", `RETURN r"t:[${bang(2000)}true]";`],
  ["an escaped record id string", `RETURN r"t:[${"\\u{21}".repeat(1500)}true]";`],
  ["casts whose types hold commas", `RETURN ${"<array<int, 5>>".repeat(1000)}[1];`],
  ["nearest-neighbour operators with a comma inside", `RETURN ${"[1] <|2,EUCLIDEAN|> [1] AND ".repeat(1000)}true;`],
  ["a closure whose parameters hold a comma", `RETURN ${bang(600)}|$a, $b| 1${plusRun(600)};`],
  ["a regex holding a quote after a value's star", `RETURN 2 * /"/${plusRun(1200)} + "x";`],
  ["a regex holding a quote after an operator", `RETURN "x" = /"/${plusRun(1200)} + "y";`],
  ["a regex holding a comma after a word operator", `RETURN true${" AND true".repeat(350)} AND /a,b/${" AND true".repeat(350)};`],
  ["a regex holding a comma after a keyword", `RETURN /,/${plusRun(1200)};`],
  ["a division whose regex reading would hide a string", `SELECT a / 2, "x/y"${plusRun(1200)} FROM t;`],
  ["levels split over brackets", `RETURN ${`${bang(100)}(`.repeat(15)}1${")".repeat(15)};`],
  ["a string cast to a record, parsed as code", `RETURN <record>"t:[${bang(2000)}true]";`],
  ["a record id written for type::record", `RETURN type::record('t:${"[".repeat(1200)}${"]".repeat(1200)}');`],
];

// Texts that hand the engine's run-time parser of field paths a text the
// reader cannot see: 30,000 prefix operators built so end the engine.
export const bangsBuilt = 'string::repeat("!", 30000)';
export const RUNTIME_TEXTS = [
  ["a field path built by the statement", `RETURN type::field("a[WHERE " + ${bangsBuilt} + "true]");`],
  ["field paths built by the statement", `RETURN type::fields(["a", "a[WHERE " + ${bangsBuilt} + "true]"]);`],
  ["a parameter", "SELECT type::field($f) FROM t;"],
  ["a list that is not written out", "SELECT type::fields($f) FROM t;"],
  ["a call in capitals with comments", "RETURN TYPE :: FIELD /* c */ ($f);"],
  ["a call inside a record id string", 'RETURN r"t:[type::field($f)]";'],
  ["a call inside a closure", 'RETURN array::map(["a"], |$v| type::field($v));'],
];

// Texts that hand the engine's run-time reader of record ids a text the
// reader cannot see: 100,000 brackets in a key built so end the engine, in
// each of these forms (about 70,000 do; 60,000 are answered).
export const bracketsBuilt = '"t:" + string::repeat("[", 100000) + string::repeat("]", 100000)';
export const RUNTIME_RECORDS = [
  ["a record id read by type::record", `RETURN type::record(${bracketsBuilt});`],
  ["a cast to a record", `RETURN <record>(${bracketsBuilt});`],
  ["a cast to a record of a table", `RETURN <record<t>>(${bracketsBuilt});`],
  ["a cast to an optional record", `RETURN <option<record>>(${bracketsBuilt});`],
  ["a cast to a union that holds a record", `RETURN <record|int>(${bracketsBuilt});`],
  ["a cast to a list of records", `RETURN <array<record>>[${bracketsBuilt}];`],
];
export const RUNTIME_RECORD_TEXTS = [
  ...RUNTIME_RECORDS,
  ["a parameter in capitals with comments", "RETURN TYPE :: RECORD /* c */ ( $id );"],
  ["a record cast of a parameter", "SELECT * FROM <record> $id;"],
  ["an object type that holds a record", "RETURN <{ a: record }>$v;"],
  ["a literal list type that holds a record", "RETURN <[record, int]>$v;"],
  ["a second argument hidden in closure parameters", "RETURN type::record(|$a, $b| $a);"],
  ["a second argument hidden in a regex", "RETURN type::record($a + /,/);"],
  ["a cast inside a record id string", 'RETURN r"t:[<record>$id]";'],
  // Spelled as the engine's lexer reads them, which a reader of the words
  // alone would pass over.
  ["a comment opening a cast", "RETURN </*c*/record>$id;"],
  ["a comment closing a cast", "RETURN <record/*c*/>$id;"],
  ["a line comment inside a cast", "RETURN <record -- c\n>$id;"],
  ["a hash comment inside a cast", "RETURN <record#c\n>$id;"],
  ["a slash comment ended by U+2028 inside a cast", "RETURN <record// c\u2028>$id;"],
  ["a comment inside an optional record type", "RETURN <option</**/record>>$id;"],
  ["a cast in capitals spaced out", "RETURN <  OPTION < RECORD<t> >  >$id;"],
  ["a cast of a prefixed string", 'RETURN <record>s"t:1";'],
  ["a cast of a cast", 'RETURN <record> <string> "t:1";'],
  ["the method to_record", "RETURN $id.to_record();"],
  ["the method to_record with comments and line breaks", "RETURN $id ./*c*/\nto_record /* c */ ( );"],
  ["the method to_record in backticks", "RETURN $id.`to_record`();"],
  ["the method to_record in angle quotes with an escape", "RETURN $id.⟨to_\\u{72}ecord⟩();"],
  ["the method to_record of a value built by the statement", `RETURN string::concat(${bracketsBuilt}).to_record();`],
  ["the method to_record of a bracketed string", 'RETURN ("t:1").to_record();'],
  ["record::is_edge", "RETURN record::is_edge($id);"],
  ["record::is_edge in capitals", "RETURN RECORD::IS_EDGE($id);"],
  ["a quoted first segment", "RETURN `type`::record($id);"],
  ["a quoted last segment", "RETURN type::⟨record⟩($id);"],
  ["a segment spelled with an escape", "RETURN `typ\\u{65}`::record($id);"],
  ["a line comment between the segments", "RETURN type -- c\n:: record($id);"],
  ["a trailing comma, which opens no second argument", "RETURN type::record($id, );"],
  ["a comma inside a comment", "RETURN type::record($id /* , */ );"],
];

// Texts the engine answers: they must reach it.
export const ANSWERED_TEXTS = [
  ["a few hundred prefix operators", `RETURN ${bang(300)}true;`],
  ["a chain of five hundred additions", `RETURN 1${plusRun(500)};`],
  ["a division and a regex", "RETURN 10 / 2; RETURN 'abc' = /a.c/; RETURN a / 2; RETURN b / 4;"],
  ["a comparison followed by many columns", `SELECT a < b, ${Array.from({ length: 200 }, (_, k) => `c${k}`).join(", ")} FROM t;`],
  ["a large insert", `INSERT INTO t [${Array.from({ length: 5000 }, (_, k) => `{a: ${k}, b: 'x,y', c: -1}`).join(", ")}];`],
  ["a script function's name as a field", "SELECT function FROM t; RETURN fn::function(1);"],
  ["field paths written in the query", `SELECT type::field("a.b"), type::fields(['a', "b[WHERE ${bang(300)}true]",]) FROM t;`],
  ["the words of a field path call elsewhere", 'RETURN "type::field($f)"; RETURN $type; RETURN a.type; RETURN type::is_string("x");'],
  ["a record of a table and a key, which is not parsed", `RETURN type::record("t", string::repeat("[", 100000)); RETURN type::record($t, $k);`],
  ["record ids written in the query", `RETURN type::record("t:a"); RETURN <record>'t:[1, 2]'; RETURN <option<record<t>>> r"t:a";`],
  ["record types that are no casts", "DEFINE FIELD f ON t TYPE option<record<t>> | array<record>; DEFINE FUNCTION fn::f($a: set<record<t>>) -> option<record> { RETURN NONE; };"],
  ["a comparison with a field called record", "SELECT * FROM t WHERE a < record AND b > 2; RETURN type::is_record($v); RETURN string::is_record($v);"],
  ["a second argument after a cast", "RETURN type::record($tb, <int>$key); RETURN type::record('t', crypto::sha256(<string>$u));"],
  ["to_record given a table", "RETURN $key.to_record('t'); RETURN $key.to_record($table);"],
  ["to_record of a string written in the query", 'RETURN "t:1".to_record(); RETURN "t:1" . /* c */ to_record();'],
  ["record::is_edge of a string written in the query, and methods of other names", 'RETURN record::is_edge("t:1"); RETURN $r.is_edge(); RETURN $s.to_string(); SELECT VALUE id.is_edge() FROM t;'],
];

// Function definitions as the engine gives them (block, then permission),
// for the texts below that call them.
export const DEFINITIONS = new Map([
  ["count", "{ RETURN count(SELECT * FROM note) }\ntrue"],
  ["add", "{ CREATE note SET text = $text }\ntrue"],
  ["through", "{ LET $n = fn::count(); RETURN fn::add($n) }\ntrue"],
  ["ping", "{ RETURN fn::pong() }\ntrue"],
  ["pong", "{ RETURN fn::ping() }\ntrue"],
  ["audited", "{ RETURN 1 }\n(CREATE audit SET at = time::now()) != NONE"],
]);

// Whether a query's text writes, by its words and the functions it calls.
export const WRITE_CASES = [
  ["SELECT * FROM note WHERE text = 'CREATE note'", false],
  ["SELECT * FROM note -- DELETE note\n", false],
  ["SELECT * FROM note /* UPDATE note */", false],
  ["SELECT `delete`, ⟨update⟩ FROM note", false],
  ["SELECT * FROM note WHERE $create = 1 OR meta.delete = true", false],
  ["RETURN { delete: true, update: false }", false],
  ["SELECT * FROM note:create, tag:update", false],
  ["INFO FOR DB; SHOW CHANGES FOR TABLE note SINCE 1", false],
  ["RETURN string::uppercase('x'); RETURN array::remove([1, 2], 0)", false],
  ["RETURN fn::count()", false],
  ["RETURN fn::ping()", false],
  ["RETURN fn::undefined_here()", false],
  ["SELECT * FROM note; create note:1", true],
  ["LET $x = (UPSERT note:1 SET a = 1)", true],
  ["IF true { RELATE a:1->likes->b:1 }", true],
  ["DEFINE FIELD x ON note", true],
  ["REMOVE TABLE note", true],
  ["LIVE SELECT * FROM note", true],
  ["ACCESS account GRANT FOR USER root", true],
  ["RETURN file::put('b', 'k', 'v')", true],
  ["RETURN f\"repo:/a.md\".put('text')", true],
  ["RETURN sequence::nextval('s')", true],
  ["RETURN fn::add('x')", true],
  ["RETURN fn::through()", true],
  ["RETURN fn::audited()", true],
  ["SELECT * FROM note WHERE text = 'never closed", true],
];

// What a text does to the storage: "read", "upkeep" or "write".
export const KIND_CASES = [
  ["LIVE SELECT * FROM note WHERE owner = $auth.id", "upkeep"],
  ["KILL $live", "upkeep"],
  ["ACCESS module_session GRANT FOR RECORD user:⟨1abc⟩;", "upkeep"],
  ["ACCESS module_session REVOKE GRANT x1y2;", "upkeep"],
  ["SELECT * FROM note; LIVE SELECT * FROM note", "upkeep"],
  ["LIVE SELECT * FROM note; CREATE note SET a = 1", "write"],
  ["LIVE SELECT fn::add('x') FROM note", "write"],
  ["LIVE SELECT fn::count() FROM note", "upkeep"],
  ["(ACCESS account SHOW ALL)", "upkeep"],
  ["ACCESS `an account` ON DATABASE REVOKE ALL", "upkeep"],
  ["SELECT * FROM grant WHERE fn::grant_rank(access) > 1 AND (access = 'read')", "read"],
  ["SELECT * FROM note WHERE live = true", "upkeep"],
  ["SELECT * FROM note", "read"],
];

// The forms a recursion of closures takes, each `depth` levels deep: at a
// few levels the engine answers `depth`, at tens of thousands its thread's
// stack is gone. Each calls a closure from inside one by a callee the text
// does not write right there, or hands one to a builtin that calls it.
export const RECURSION_FORMS = [
  ["a closure applied to itself", (depth) =>
    `RETURN { LET $f = |$g: any, $n: int| IF $n <= 0 { 0 } ELSE { $g($g, $n - 1) + 1 }; $f($f, ${depth}) };`],
  ["a closure that calls itself by its name", (depth) =>
    `LET $f = |$n: int| IF $n <= 0 { 0 } ELSE { $f($n - 1) + 1 }; RETURN $f(${depth});`],
  ["a closure held in a field of an object", (depth) =>
    `LET $o = { f: |$o: any, $n: int| IF $n <= 0 { 0 } ELSE { $o.f($o, $n - 1) + 1 } }; RETURN $o.f($o, ${depth});`],
  ["a closure held in an element of an array", (depth) =>
    `LET $a = [|$a: any, $n: int| IF $n <= 0 { 0 } ELSE { $a[0]($a, $n - 1) + 1 }]; RETURN $a[0]($a, ${depth});`],
  ["a closure returned by a closure", (depth) =>
    `LET $mk = || |$m: any, $n: int| IF $n <= 0 { 0 } ELSE { $m()($m, $n - 1) + 1 }; RETURN $mk()($mk, ${depth});`],
  ["a closure handed to array::fold", (depth) =>
    "LET $f = |$acc: any, $x: any| IF $acc.n <= 0 { 0 } ELSE { array::fold([$x], { n: $acc.n - 1, f: $acc.f }, $acc.f) + 1 }; " +
    `RETURN array::fold([1], { n: ${depth}, f: $f }, $f);`],
  ["a closure handed to the method map", (depth) =>
    "LET $f = |$p: any| IF $p.n <= 0 { 0 } ELSE { [{ n: $p.n - 1, f: $p.f }].map($p.f)[0] + 1 }; " +
    `RETURN [{ n: ${depth}, f: $f }].map($f)[0];`],
  ["a closure handed to the method chain", (depth) =>
    "LET $f = |$p: any| IF $p.n <= 0 { 0 } ELSE { ({ n: $p.n - 1, f: $p.f }).chain($p.f) + 1 }; " +
    `RETURN ({ n: ${depth}, f: $f }).chain($f);`],
  ["a closure handed to array::filter", (depth) =>
    "LET $f = |$p: any| IF $p.n <= 0 { true } ELSE { array::len(array::filter([{ n: $p.n - 1, f: $p.f }], $p.f)) = 1 }; " +
    `RETURN array::len(array::filter([{ n: ${depth}, f: $f }], $f));`],
];

// Closures that call no value from inside one, with the engine's answer:
// each reaches the engine whoever sends it.
export const CLOSURES_ANSWERED = [
  ["a closure called by its name outside every closure", "LET $f = |$x: int| $x * 2; RETURN $f(3);", 6],
  ["a method given a closure written in place", "RETURN [1, 2, 3].map(|$x| $x * 2);", [2, 4, 6]],
  ["array::fold given a closure written in place", "RETURN array::fold([1, 2, 3], 0, |$a, $x| $a + $x);", 6],
  ["a closure written in place and called inside a closure", "RETURN [1, 2].map(|$x| (|$y| $y + 1)($x));", [2, 3]],
  ["a closure in a field, called outside every closure", "LET $o = { f: |$x| $x + 1 }; RETURN $o.f(1);", 2],
  ["a closure in an element, called outside every closure", "LET $a = [|$x| $x * 3]; RETURN $a[0](2);", 6],
  ["a closure that returns a closure", "LET $mk = |$a: int| |$b: int| $a + $b; RETURN $mk(1)(2);", 3],
  ["closures inside closures, and builtin methods", "RETURN [[1, 2], [3]].map(|$r| $r.map(|$x| $x * 10).len());", [2, 1]],
  ["a filter and a map in a chain", "RETURN [{ n: 1 }, { n: 0 }].filter(|$r| $r.n > 0).map(|$r| $r.n);", [1]],
  ["a closure used twice as the module kernel does",
    'LET $runs = |$t: string| array::join(string::split($t, "-"), "+"); RETURN $runs($runs("a-b"));', "a+b"],
  ["the method chain given a closure written in place", "RETURN (1).chain(|$v| $v + 1);", 2],
  ["a closure with a return type of two kinds", "LET $f = |$x: int| -> int | string { $x }; RETURN [1].map(|$y| $y + 1);", [2]],
  ["an OR before a call of a closure outside every closure", "LET $f = |$x: int| $x > 1; RETURN false || $f(2);", true],
];
