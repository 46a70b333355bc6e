// Texts whose tree the engine would recurse on past its threads' stack:
// how the front's reader counts them, and the real front refusing them in
// words to a record user over HTTP and the websocket while it stays up.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";

import {
  deepestReading, NESTING_LIMIT, nestingRefusal, runRefusal, RUNTIME_RECORD_REFUSED, RUNTIME_TEXT_REFUSED, TOO_DEEP,
} from "../src/nesting.mjs";
import { sqlAsRoot, startFront } from "./helpers.mjs";

const bang = (n) => "!".repeat(n);
const plusRun = (n) => " + 1".repeat(n);

// Each text the engine overflows its stack on when it reaches it whole
// (found by running them against it), written in the ways that could hide
// its depth from a reader that lexes otherwise than the engine.
const TOO_DEEP_TEXTS = [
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
const bangsBuilt = 'string::repeat("!", 30000)';
const RUNTIME_TEXTS = [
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
const bracketsBuilt = '"t:" + string::repeat("[", 100000) + string::repeat("]", 100000)';
const RUNTIME_RECORDS = [
  ["a record id read by type::record", `RETURN type::record(${bracketsBuilt});`],
  ["a cast to a record", `RETURN <record>(${bracketsBuilt});`],
  ["a cast to a record of a table", `RETURN <record<t>>(${bracketsBuilt});`],
  ["a cast to an optional record", `RETURN <option<record>>(${bracketsBuilt});`],
  ["a cast to a union that holds a record", `RETURN <record|int>(${bracketsBuilt});`],
  ["a cast to a list of records", `RETURN <array<record>>[${bracketsBuilt}];`],
];
const RUNTIME_RECORD_TEXTS = [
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
const ANSWERED_TEXTS = [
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
  ["record::is_edge of a string written in the query, and methods of other names", 'RETURN record::is_edge("t:1"); RETURN $r.is_edge(); RETURN $s.to_string();'],
];

describe("the nesting reader", () => {
  test("counts past the limit every text the engine would recurse on too deeply", () => {
    for (const [name, text] of TOO_DEEP_TEXTS) {
      assert.deepEqual(nestingRefusal(text), { error: TOO_DEEP }, name);
    }
  });

  test("refuses a field path the engine would parse from a text built at run time", () => {
    for (const [name, text] of RUNTIME_TEXTS) {
      assert.deepEqual(nestingRefusal(text), { error: RUNTIME_TEXT_REFUSED }, name);
    }
    // A field path written in the query is read as code.
    assert.deepEqual(nestingRefusal(`RETURN type::field("a[WHERE ${bang(NESTING_LIMIT)}true]");`), { error: TOO_DEEP });
    assert.deepEqual(nestingRefusal(`RETURN type::fields(['a', 'a[WHERE ${"\\u{21}".repeat(NESTING_LIMIT)}true]']);`), { error: TOO_DEEP });
  });

  test("refuses a record id the engine would parse from a text built at run time", () => {
    for (const [name, text] of RUNTIME_RECORD_TEXTS) {
      assert.deepEqual(nestingRefusal(text), { error: RUNTIME_RECORD_REFUSED }, name);
    }
    // A string written in the query for a conversion is read as code.
    for (const text of [`RETURN "t:${"[".repeat(NESTING_LIMIT)}".to_record();`, `RETURN record::is_edge("t:${"[".repeat(NESTING_LIMIT)}");`]) {
      assert.deepEqual(nestingRefusal(text), { error: TOO_DEEP }, text.slice(0, 40));
    }
  });

  test("reads the builtins the RPC method run names as a query's calls of them", () => {
    const deep = `t:${"[".repeat(NESTING_LIMIT)}${"]".repeat(NESTING_LIMIT)}`;
    for (const [name, args] of [["type::record", [deep]], ["record::is_edge", [deep]], ["type::field", [`a[WHERE ${bang(NESTING_LIMIT)}true]`]],
      ["type::fields", [["a", `a[WHERE ${bang(NESTING_LIMIT)}true]`]]]]) {
      assert.deepEqual(runRefusal(name, args), { error: TOO_DEEP }, name);
    }
    for (const [name, args] of [["type::record", ["t:1"]], ["type::record", ["t", deep]], ["string::len", [deep]], ["fn::x", [deep]],
      ["type::fields", [["a", "b.c"]]]]) {
      assert.equal(runRefusal(name, args), null, name);
    }
  });

  test("lets through texts the engine answers", () => {
    for (const [name, text] of ANSWERED_TEXTS) {
      assert.equal(nestingRefusal(text), null, name);
    }
    // Right below the limit and right above it.
    assert.equal(deepestReading(`RETURN ${bang(NESTING_LIMIT - 1)}`).depth, NESTING_LIMIT);
    assert.ok(deepestReading(`RETURN ${bang(NESTING_LIMIT)}`).depth > NESTING_LIMIT);
  });

  test("every schema file of the module kernel stays far below the limit and is let through", () => {
    const root = fileURLToPath(new URL("../../../", import.meta.url));
    const files = execFileSync("git", ["ls-files", "*.surql"], { cwd: root, encoding: "utf8" }).trim().split("\n");
    assert.ok(files.length > 50, files.join(" "));
    for (const file of files) {
      const text = readFileSync(`${root}${file}`, "utf8");
      const depth = deepestReading(text).depth;
      assert.ok(depth < NESTING_LIMIT / 4, `${file}: ${depth}`);
      assert.equal(nestingRefusal(text), null, file);
    }
  });

  test("reads any text to an answer: random runs of the characters its rules turn on", () => {
    // A fixed seed: a failure names the text, and the next run meets it again.
    let seed = 0x2545f491;
    const next = () => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) / 0x100000000;
    };
    const pieces = ["/", "\\", "'", '"', "`", "⟨", "⟩", "(", ")", "[", "]", "{", "}", "<", ">", "|", ",", ";", "#", "--",
      "/*", "*/", "*", "!", "r", "r\"", "$", ":", ".", " ", "\n", "\r", "\u2028", "a", "AND", "1", "function", "(",
      "record", "type::record(", "option", "{", "-"];
    for (let n = 0; n < 3000; n++) {
      let text = "";
      const length = 1 + Math.floor(next() * 60);
      for (let k = 0; k < length; k++) text += pieces[Math.floor(next() * pieces.length)];
      const found = deepestReading(text);
      assert.ok(Number.isInteger(found.depth) && found.depth >= 0, JSON.stringify(text));
      const refused = nestingRefusal(text);
      assert.ok(refused === null || typeof refused.error.message === "string", JSON.stringify(text));
    }
  });

  test("an embedded script function is refused in the engine's words", () => {
    for (const text of ["RETURN function() { return 1; };", "RETURN FUNCTION /* c */ ($a) { return '}'; } + 1;"]) {
      assert.equal(nestingRefusal(text)?.error.message,
        "Problem with embedded script function. Embedded functions are not enabled.", text);
    }
  });
});

describe("the front", () => {
  let front;
  let token;
  before(async () => {
    front = await startFront();
    await sqlAsRoot(front, "app", "main", `
      DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
      DEFINE ACCESS account ON DATABASE TYPE RECORD
        SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass))
        DURATION FOR TOKEN 15m, FOR SESSION 12h;
      CREATE person:alice SET email = 'alice@example.com', pass = crypto::argon2::generate('pw-alice');
    `);
    const signin = await fetch(`${front.url}/signin`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ ns: "app", db: "main", ac: "account", email: "alice@example.com", pass: "pw-alice" }),
    });
    token = (await signin.json()).token;
  });
  after(async () => {
    await front?.stop();
  });

  const sql = (text) => fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });

  async function socket() {
    const ws = new WebSocket(`ws://127.0.0.1:${front.port}/rpc`, "json");
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    let next = 1;
    const call = (method, params) => new Promise((resolve) => {
      const id = next++;
      const onMessage = (data) => {
        const msg = JSON.parse(data.toString());
        if (msg.id !== id) return;
        ws.off("message", onMessage);
        resolve(msg);
      };
      ws.on("message", onMessage);
      ws.send(JSON.stringify({ id, method, params }));
    });
    assert.equal((await call("authenticate", [token])).error, undefined);
    return { call, close: () => ws.close() };
  }

  // The process that started is the one answering: none of the texts ended it.
  async function assertSameFrontUp() {
    assert.equal(front.child.exitCode, null);
    assert.equal(front.child.signalCode, null);
    assert.equal((front.output().match(/Started web server/g) ?? []).length, 1);
    const answer = await (await sql("RETURN $auth.id")).json();
    assert.equal(answer[0].result, "person:alice");
  }

  // Each text refused with `refusal` over HTTP and over the socket `ws`,
  // the same front answering after each.
  async function assertRefusedOverBoth(ws, texts, refusal) {
    for (const [name, text] of texts) {
      const answer = await sql(text);
      assert.equal(answer.status, 400, name);
      assert.equal((await answer.json()).information, refusal.message, name);
      await assertSameFrontUp();
      const over = await ws.call("query", [text]);
      assert.equal(over.error?.message, refusal.message, name);
      await assertSameFrontUp();
    }
  }

  const ISSUE_TEXTS = [
    ["1,000 prefix operators in 1,012 bytes", `RETURN ${bang(1000)}true;`, 1012],
    ["10,000 casts in 80 KB", `RETURN ${"<string>".repeat(10000)}1;`, 80009],
    ["200,000 slashes", `RETURN ${"/ ".repeat(200000)};`, 400008],
  ];

  test("refuses a record user's too deeply nested texts in words over HTTP and the websocket, and stays up",
    { timeout: 120_000 }, async () => {
      for (const [name, text, bytes] of ISSUE_TEXTS) assert.equal(Buffer.byteLength(text), bytes, name);
      const ws = await socket();
      await assertRefusedOverBoth(ws, ISSUE_TEXTS, TOO_DEEP);
      ws.close();
    });

  test("refuses a record user's field paths built at run time in words over HTTP and the websocket, and stays up",
    { timeout: 120_000 }, async () => {
      const ws = await socket();
      await assertRefusedOverBoth(ws, RUNTIME_TEXTS.slice(0, 2), RUNTIME_TEXT_REFUSED);
      const written = await (await sql(`RETURN type::field("a"); RETURN type::fields(["a", "b[WHERE ${bang(300)}true]"]);`)).json();
      assert.deepEqual(written.map((a) => a.status), ["OK", "OK"]);
      ws.close();
    });

  test("refuses a record user's record ids built at run time in words over HTTP and the websocket, and stays up",
    { timeout: 120_000 }, async () => {
      const ws = await socket();
      await assertRefusedOverBoth(ws, RUNTIME_RECORDS, RUNTIME_RECORD_REFUSED);
      // Given the table and the key apart, the engine parses neither.
      const apart = await (await sql(`RETURN record::id(type::record("t", string::repeat("[", 100000))) = string::repeat("[", 100000);`)).json();
      assert.deepEqual(apart.map((a) => a.result), [true]);
      ws.close();
    });

  // The roads past the reader before it read as the engine's lexer does:
  // a comment inside a cast, the method form, and builtins named by the
  // RPC method `run`, over HTTP and the websocket.
  test("refuses a record user's conversions in every spelling and through run, and stays up", { timeout: 120_000 }, async () => {
    const concat = 'string::concat("t:", string::repeat("[", 100000), string::repeat("]", 100000))';
    const texts = [
      ["a comment inside a cast, 99 bytes", `RETURN </*c*/record>${concat};`],
      ["the method form, 98 bytes", `RETURN ${concat}.to_record();`],
    ];
    assert.deepEqual(texts.map(([, t]) => Buffer.byteLength(t)), [99, 98]);
    const ws = await socket();
    await assertRefusedOverBoth(ws, texts, RUNTIME_RECORD_REFUSED);
    const bangs = `a[WHERE ${bang(60000)}true]`;
    const runs = [
      ["type::record", [`t:${"[".repeat(100000)}${"]".repeat(100000)}`]],
      ["type::field", [bangs]],
      ["type::fields", [[bangs]]],
    ];
    for (const [name, args] of runs) {
      const posted = await fetch(`${front.url}/rpc`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json", "Content-Type": "application/json" },
        body: JSON.stringify({ id: 1, method: "run", params: [name, null, args] }),
      });
      assert.equal((await posted.json()).error?.message, TOO_DEEP.message, name);
      await assertSameFrontUp();
      assert.equal((await ws.call("run", [name, null, args])).error?.message, TOO_DEEP.message, name);
      await assertSameFrontUp();
    }
    // What these builtins are given written out short is theirs to answer.
    assert.deepEqual((await ws.call("run", ["type::record", null, ["t:1"]])).result, "t:1");
    ws.close();
  });

  // The module kernel's road from a caller's text to its record, which the
  // kernel, the service and the web app take in place of type::record.
  test("the kernel reads a record id's text without the engine's parser, a deep one too", { timeout: 120_000 }, async () => {
    const kernel = fileURLToPath(new URL("../../../module-template/system/database/schema/010_functions/record_text.surql", import.meta.url));
    await sqlAsRoot(front, "app", "main", readFileSync(kernel, "utf8"));
    const read = async (text, table) =>
      (await (await sql(`RETURN fn::record_from_text($text${table === undefined ? "" : ", $table"});`.replace("$text", JSON.stringify(text)).replace("$table", JSON.stringify(table)))).json())[0];
    const SPELLINGS = [
      ["person:alice", undefined, "person:alice"],
      ["person:alice", "person", "person:alice"],
      ["user:⟨107vbhl2h705q1gxx4e5⟩", "user", "user:⟨107vbhl2h705q1gxx4e5⟩"],
      ["user:`a-b`", undefined, "user:⟨a-b⟩"],
      ["user:a-b", undefined, "user:⟨a-b⟩"],
      ["t:42", undefined, "t:42"],
      ["t:-5", undefined, "t:-5"],
      ["t:⟨42⟩", undefined, "t:⟨42⟩"],
      ["t:99999999999999999999", undefined, "t:⟨99999999999999999999⟩"],
    ];
    for (const [text, table, want] of SPELLINGS) {
      const got = await read(text, table);
      assert.equal(got.status, "OK", `${text}: ${got.result}`);
      assert.equal(got.result, want, text);
    }
    // The records the engine reads from the same texts.
    const same = await (await sql('RETURN fn::record_from_text("user:`a-b`") = type::record("user:`a-b`") AND fn::record_from_text("t:42") = t:42;')).json();
    assert.equal(same[0].result, true);
    for (const [text, table] of [["t:[1]", undefined], ["t:{a:1}", undefined], ["t:u'0190-x'", undefined], ["person:alice", "user"],
      ["t:⟨a\\⟩b⟩", undefined], ["t:", undefined], [":a", undefined], ["t:⟨⟩", undefined], ["no id", undefined]]) {
      const got = await read(text, table);
      assert.equal(got.status, "ERR", text);
      assert.match(got.result, /^An error occurred: Not a record id/, text);
    }
    const deep = await (await sql(`RETURN fn::record_from_text(${bracketsBuilt});`)).json();
    assert.equal(deep[0].status, "ERR");
    assert.match(deep[0].result, /^An error occurred: Not a record id of table t: t:\[\[/);
    await assertSameFrontUp();
  });

  // Right under the bound the engine's threads have room: Rust's default
  // stack would end the process at about 680 levels of these.
  test("answers texts a few hundred levels deep, and right under the bound, as the engine does", async () => {
    const ws = await socket();
    const deep = NESTING_LIMIT - 10;
    const answers = await (await sql(`RETURN ${bang(300)}true; RETURN 1${plusRun(600)}; RETURN ${bang(deep)}true; RETURN 1${plusRun(deep)};`)).json();
    for (const k of [0, 2]) {
      assert.equal(answers[k].status, "ERR");
      assert.match(answers[k].result, /Reached excessive computation depth/);
    }
    assert.equal(answers[1].result, 601);
    assert.equal(answers[3].result, deep + 1);
    const over = await ws.call("query", [`RETURN 1${plusRun(deep)}`]);
    assert.equal(over.result?.[0]?.result, deep + 1);
    ws.close();
    await assertSameFrontUp();
  });
});
