// Texts whose tree the engine would recurse on past its threads' stack:
// how the front's reader counts them, and the real front refusing them in
// words to a record user over HTTP and the websocket while it stays up.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import {
  deepestReading, NESTING_LIMIT, nestingRefusal, readText, RECURSION_REFUSED, runRefusal, RUNTIME_RECORD_REFUSED,
  RUNTIME_TEXT_REFUSED, TOO_DEEP,
} from "../../src/reading/nesting.mjs";
import { RecordId } from "surrealdb";

import { Engine } from "../../src/engine/engine.mjs";
import { definePeople, rpcSocket, signInPerson, sqlAsRoot, startFront } from "../helpers.mjs";
import {
  ANSWERED_TEXTS, bang, bracketsBuilt, CLOSURES_ANSWERED, plusRun, RECURSION_FORMS, RUNTIME_RECORD_TEXTS, RUNTIME_RECORDS,
  RUNTIME_TEXTS, TOO_DEEP_TEXTS,
} from "../reader_tables.mjs";

// The seed of this run's random texts: KAVRO_FUZZ_SEED, else a fresh one.
function seedOfThisRun() {
  const given = Number(process.env.KAVRO_FUZZ_SEED);
  return Number.isInteger(given) && given !== 0 ? given : 1 + Math.floor(Math.random() * 0x7ffffffe);
}

// A generator of numbers in [0, 1) from `seed` (xorshift).
function random(seed) {
  let state = seed | 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 0x100000000;
  };
}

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
    const root = fileURLToPath(new URL("../../../../", import.meta.url));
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
    // A fresh seed each run (KAVRO_FUZZ_SEED gives one again): a failure
    // names the seed and the text.
    const seed = seedOfThisRun();
    const next = random(seed);
    const pieces = ["/", "\\", "'", '"', "`", "⟨", "⟩", "(", ")", "[", "]", "{", "}", "<", ">", "|", ",", ";", "#", "--",
      "/*", "*/", "*", "!", "r", "r\"", "$", ":", ".", " ", "\n", "\r", "\u2028", "a", "AND", "1", "function", "(",
      "record", "type::record(", "option", "{", "-", "::", "to_record", "is_edge", "\\u{72}", "s\"", ".to_record("];
    for (let n = 0; n < 3000; n++) {
      let text = "";
      const length = 1 + Math.floor(next() * 60);
      for (let k = 0; k < length; k++) text += pieces[Math.floor(next() * pieces.length)];
      const found = deepestReading(text);
      assert.ok(Number.isInteger(found.depth) && found.depth >= 0, `seed ${seed}: ${JSON.stringify(text)}`);
      const refused = nestingRefusal(text);
      assert.ok(refused === null || typeof refused.error.message === "string", `seed ${seed}: ${JSON.stringify(text)}`);
    }
  });

  test("refuses every spelling of a conversion the engine reads as one", async () => {
    const seed = seedOfThisRun();
    const next = random(seed);
    const pick = (list) => list[Math.floor(next() * list.length)];
    // What the engine's lexer passes over between two tokens.
    const gaps = ["", " ", "\n", "\t", "\u00a0", "\u3000", "/* c */", "/**/", "-- c\n", "# c\n", "// c\n", "-- c\r",
      "-- c\u2028", " /* , ) */ "];
    const gap = () => (next() < 0.5 ? "" : pick(gaps));
    const anyCase = (word) => [...word].map((c) => (next() < 0.5 ? c.toUpperCase() : c)).join("");
    // A path segment as a word in any case, in backticks or angle quotes,
    // a letter of it perhaps written as an escape.
    const segment = (word) => {
      const escaped = () => [...word].map((c) => (next() < 0.2 ? `\\u{${c.charCodeAt(0).toString(16)}}` : c)).join("");
      return pick([() => anyCase(word), () => `\`${escaped()}\``, () => `⟨${escaped()}⟩`])();
    };
    const methodName = () => pick([() => "to_record", () => "`to_record`", () => "⟨to_record⟩", () => "`to_\\u{72}ecord`"])();
    const kind = () => pick([() => anyCase("record"), () => `${anyCase("record")}<${gap()}t${gap()}>`,
      () => `${anyCase("option")}${gap()}<${gap()}${anyCase("record")}${gap()}>`, () => `${anyCase("array")}<${anyCase("record")}>`,
      () => `${anyCase("record")}${gap()}|${gap()}int`]);
    const forms = [
      () => `RETURN ${segment("type")}${gap()}::${gap()}${segment("record")}${gap()}(${gap()}$x${gap()}${pick(["", ","])}${gap()});`,
      () => `RETURN ${segment("record")}${gap()}::${gap()}${segment("is_edge")}${gap()}(${gap()}$x${gap()});`,
      () => `RETURN $x${gap()}.${gap()}${methodName()}${gap()}(${gap()});`,
      () => {
        const type = kind()();
        // A list type converts a list.
        const operand = /array/i.test(type) ? `[${gap()}$x${gap()}]` : "$x";
        return `RETURN <${gap()}${type}${gap()}>${gap()}${operand};`;
      },
    ];
    const engine = await Engine.open("mem://");
    try {
      const session = await engine.newSession();
      await engine.call("use", ["t", "t"], session);
      for (let n = 0; n < 400; n++) {
        const text = pick(forms)();
        const where = `seed ${seed}: ${JSON.stringify(text)}`;
        assert.deepEqual(nestingRefusal(text), { error: RUNTIME_RECORD_REFUSED }, where);
        // It is a conversion to the engine: it reads the record from the text.
        const answer = await engine.call("query", [text, { x: "t:1" }], session);
        const result = answer.result?.[0];
        assert.equal(result?.status, "OK", `${where}: ${JSON.stringify(answer)}`);
        assert.ok(result.result instanceof RecordId || (Array.isArray(result.result) && result.result[0] instanceof RecordId) ||
          result.result === false, `${where}: ${result.result}`);
      }
    } finally {
      await engine.close();
    }
  });

  // Each form recurses in the engine (a few levels answer), and each is
  // refused; every closure that calls no value from inside one reaches the
  // engine, which answers it.
  test("refuses every form of a closure that may call itself, and lets every other closure through", async () => {
    const engine = await Engine.open("mem://");
    try {
      const session = await engine.newSession();
      await engine.call("use", ["t", "t"], session);
      const last = async (text) => (await engine.call("query", [text], session)).result?.at(-1);
      for (const [name, form] of RECURSION_FORMS) {
        assert.deepEqual(readText(form(100_000)).recursion, { error: RECURSION_REFUSED }, name);
        const answer = await last(form(5));
        assert.equal(answer?.status, "OK", `${name}: ${JSON.stringify(answer)}`);
        assert.ok(answer.result === 5 || answer.result === 1, `${name}: ${JSON.stringify(answer.result)}`);
      }
      for (const [name, text, want] of CLOSURES_ANSWERED) {
        assert.equal(readText(text).recursion, null, name);
        assert.deepEqual((await last(text))?.result, want, name);
      }
    } finally {
      await engine.close();
    }
  });

  test("refuses every spelling of a closure calling a value that the engine reads", async () => {
    const seed = seedOfThisRun();
    const next = random(seed);
    const pick = (list) => list[Math.floor(next() * list.length)];
    const gaps = ["", " ", "\n", "\t", "\u3000", "/* c */", "/**/", "-- c\n", "# c\n", "// c\n", " /* ) ( */ "];
    const gap = () => (next() < 0.5 ? "" : pick(gaps));
    const anyCase = (word) => [...word].map((c) => (next() < 0.5 ? c.toUpperCase() : c)).join("");
    const param = (name) => pick([`$${name}`, `$\`${name}\``, `$⟨${name}⟩`]);
    // The callee of the call inside the closure, as a parameter, a field,
    // an element or a call's result, with what the closure is given.
    const callees = [
      () => ({ callee: param("g"), given: "$f" }),
      () => ({ callee: `${param("g")}${gap()}.${gap()}${pick(["f", "`f`", "F"])}`, given: "{ f: $f, F: $f }", self: true }),
      () => ({ callee: `${param("g")}${gap()}[${gap()}0${gap()}]`, given: "[$f]", self: true }),
      () => ({ callee: `(${gap()}${param("g")}${gap()})`, given: "$f" }),
    ];
    const engine = await Engine.open("mem://");
    try {
      const session = await engine.newSession();
      await engine.call("use", ["t", "t"], session);
      for (let n = 0; n < 300; n++) {
        const { callee, given, self } = pick(callees)();
        const arg = self ? param("g") : param("g");
        const body = `${anyCase("IF")}${gap()}$n <= 0 { 0 } ${anyCase("ELSE")} { ${callee}${gap()}(${gap()}${arg}, $n - 1${gap()}) + 1 }`;
        const text = `LET $f = |${gap()}$g: any,${gap()}$n: int${gap()}|${gap()}${body}; LET $o = ${given}; ` +
          `RETURN ${self ? "$o" : "$f"}${given.startsWith("{") ? ".f" : given.startsWith("[") ? "[0]" : ""}($o, 3);`;
        const where = `seed ${seed}: ${JSON.stringify(text)}`;
        assert.deepEqual(readText(text).recursion, { error: RECURSION_REFUSED }, where);
        // The engine reads it as the recursion it is: three levels answer 3.
        const answer = (await engine.call("query", [text], session)).result?.at(-1);
        assert.equal(answer?.result, 3, `${where}: ${JSON.stringify(answer)}`);
      }
    } finally {
      await engine.close();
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
    await definePeople(front, ["alice"]);
    token = (await signInPerson(front, "alice")).token;
  });
  after(async () => {
    await front?.stop();
  });

  const sql = (text) => fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });

  const socket = () => rpcSocket(front, token);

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
    // The methods that take values name a table with a string, or hold it as
    // a value: none parses it, so a deep one ends nothing.
    const deep = `t:${"[".repeat(100000)}${"]".repeat(100000)}`;
    const values = [
      ["select", [deep]], ["select", [bangs]], ["create", [deep, {}]], ["update", [deep, {}]], ["upsert", [deep, {}]],
      ["merge", [deep, {}]], ["patch", [deep, []]], ["delete", [deep]], ["insert", [deep, {}]],
      ["insert_relation", [deep, {}]], ["relate", [deep, deep, deep, {}]], ["let", ["x", deep]], ["set", ["x", deep]],
      ["live", [deep]], ["kill", [deep]], ["use", [deep, deep]], ["use", ["app", "main"]],
    ];
    for (const [method, params] of values) {
      assert.notEqual((await ws.call(method, params)).closed, true, method);
      await assertSameFrontUp();
    }
    // What these builtins are given written out short is theirs to answer.
    assert.deepEqual((await ws.call("run", ["type::record", null, ["t:1"]])).result, "t:1");
    // A GraphQL text goes to a reader of the engine's own, which the front
    // does not read.
    assert.equal((await ws.call("graphql", [{ query: "{ person { id } }" }])).error?.message,
      "Not enough permissions to perform this action: record users may not send GraphQL");
    ws.close();
  });

  // The module kernel's road from a caller's text to its record, which the
  // kernel, the service and the web app take in place of type::record.
  test("the kernel reads a record id's text without the engine's parser, a deep one too", { timeout: 120_000 }, async () => {
    const kernel = fileURLToPath(new URL("../../../../module-template/system/database/schema/010_functions/record_text.surql", import.meta.url));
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

  // Each form at a depth that ends the engine (a 64 MiB stack holds about
  // 5,000 levels of the first): a record user is told, and the same front
  // answers; the system's own texts use closures so, and reach the engine.
  test("refuses a record user's closures that call themselves in words over HTTP and the websocket, and stays up",
    { timeout: 120_000 }, async () => {
      const ws = await socket();
      await assertRefusedOverBoth(ws, RECURSION_FORMS.map(([name, form]) => [name, form(100_000)]), RECURSION_REFUSED);
      // Every other closure is answered over both, a LET of one over /sql
      // too (whose statements run one by one, each LET's value carried).
      for (const [name, text, want] of CLOSURES_ANSWERED) {
        assert.deepEqual((await (await sql(text)).json()).at(-1).result, want, name);
        assert.deepEqual((await ws.call("query", [text])).result?.at(-1).result, want, name);
      }
      ws.close();
      const [, answered] = await sqlAsRoot(front, "app", "main", RECURSION_FORMS[1][1](4));
      assert.equal(answered.result, 4);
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
