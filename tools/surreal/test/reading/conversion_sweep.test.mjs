// Every builtin function of the engine and every method it derives from
// them, given strings nested 100,000 levels deep as each argument, by a
// record user over /sql, the websocket and the RPC method `run`: the front
// refuses the ones whose parse would end the engine and answers the rest,
// and the process that started is the one answering at the end. A builtin
// the front's screen does not know that parses what it is given ends the
// front here.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { definePeople, rpcSocket, signInPerson, startFront } from "../helpers.mjs";

const DEPTH = 100_000;
const FUNCTIONS = readFileSync(new URL("../engine_functions.txt", import.meta.url), "utf8")
  .split("\n").filter((line) => line !== "" && !line.startsWith("#"));

// The strings, as a statement builds them and as a client sends them: a
// record id, a field path and an object, each nested DEPTH levels deep.
const built = (open, close, prefix = "", suffix = "") =>
  `string::concat("${prefix}", string::repeat("${open}", ${DEPTH}), string::repeat("${close}", ${DEPTH}), "${suffix}")`;
const DEEP = [
  { name: "record id", built: built("[", "]", "t:"), sent: `t:${"[".repeat(DEPTH)}${"]".repeat(DEPTH)}` },
  { name: "field path", built: `string::concat("a[WHERE ", string::repeat("!", ${DEPTH}), "true]")`, sent: `a[WHERE ${"!".repeat(DEPTH)}true]` },
  { name: "object", built: built("{", "}"), sent: `${"{".repeat(DEPTH)}${"}".repeat(DEPTH)}` },
];

// The types a cast names, alone and inside the types that take others.
const KINDS = ["any", "bool", "bytes", "datetime", "decimal", "duration", "float", "int", "number", "object", "point", "string",
  "uuid", "regex", "record", "geometry", "set", "array", "range", "file", "table", "record<t>", "geometry<point>"];
const CASTS = KINDS.flatMap((k) => [k, `option<${k}>`, `array<${k}>`, `set<${k}>`, `${k} | string`, `string | ${k}`]);

// The names a method of a builtin may go by: its last segment, its last
// segments joined, and the conversion and test forms of a type's.
function methodCandidates() {
  const names = new Set();
  for (const f of FUNCTIONS) {
    const parts = f.split("::");
    const last = parts.at(-1);
    names.add(last).add(`to_${last}`).add(`is_${last}`).add(parts.slice(1).join("_")).add(parts.join("_"));
    if (parts.length > 2) names.add(parts.slice(-2).join("_"));
  }
  return [...names].sort();
}

// Runs `calls` (async functions) `width` at a time.
async function inTurns(calls, width) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < calls.length) await calls[next++]();
  }));
}

describe("every builtin and method of the engine given deeply nested strings", () => {
  let front;
  let token;
  before(async () => {
    front = await startFront();
    await definePeople(front, ["alice"], { tokenLife: "1h" });
    token = (await signInPerson(front, "alice")).token;
  });
  after(async () => {
    await front?.stop();
  });

  const sql = async (text) => {
    const res = await fetch(`${front.url}/sql`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
      body: text,
    });
    return { status: res.status, body: await res.json() };
  };

  const socket = () => rpcSocket(front, token);

  // The answer of one road to one call, as a word: refused by the front,
  // answered with an error (the front's refusal among them), or lost (the
  // front went away).
  const outcome = (answer) => (answer.closed ? "lost" : answer.error ? "an error" : "answered");

  test("leave the front up through /sql, the websocket and run", { timeout: 1_500_000 }, async () => {
    // Every name of the list is a builtin this engine knows.
    const unknown = [];
    await inTurns(FUNCTIONS.map((f) => async () => {
      const { body } = await sql(`RETURN ${f}();`);
      if (/Unknown function|no such function|Invalid function/i.test(JSON.stringify(body))) unknown.push(f);
    }), 8);
    assert.deepEqual(unknown, []);

    const methods = [];
    await inTurns(methodCandidates().map((m) => async () => {
      const { status, body } = await sql(`RETURN "x".${m}();`);
      if (status === 200 && !/no such method found/.test(body[0].result)) methods.push(m);
    }), 8);
    assert.ok(methods.includes("to_record") && methods.includes("len"), methods.join(" "));

    const texts = [];
    for (const deep of DEEP) {
      const arg = "$d";
      const let_ = `LET $d = ${deep.built}; `;
      for (const f of FUNCTIONS) for (const n of [1, 2, 3]) texts.push(`${let_}RETURN ${f}(${Array(n).fill(arg).join(", ")});`);
      for (const m of methods) for (const n of [0, 1, 2]) texts.push(`${let_}RETURN ${arg}.${m}(${Array(n).fill(arg).join(", ")});`);
      for (const kind of CASTS) texts.push(`${let_}RETURN <${kind}>${arg};`, `${let_}RETURN <${kind}>[${arg}];`);
    }
    const ws = await socket();
    const tally = { sql: {}, websocket: {}, run: {} };
    // A lost call fails the test naming the calls in flight then, the one
    // that ended the front among them.
    const inFlight = new Set();
    const sent = async (road, what, send) => {
      const label = `${road}: ${what.replace(/^LET \$d = [^;]*; /, "").slice(0, 120)}`;
      inFlight.add(label);
      const word = outcome(await send());
      tally[road][word] = (tally[road][word] ?? 0) + 1;
      if (word === "lost") assert.fail(`the front went away while these ran:\n${[...inFlight].join("\n")}`);
      inFlight.delete(label);
    };
    await inTurns(texts.map((text) => async () => {
      await sent("sql", text, async () => {
        try {
          const { status, body } = await sql(text);
          return status === 200 ? { result: body } : { error: body };
        } catch {
          return { closed: true };
        }
      });
      await sent("websocket", text, () => ws.call("query", [text]));
    }), 8);
    const runs = [];
    for (const deep of DEEP) for (const f of FUNCTIONS) for (const n of [1, 2, 3]) runs.push([f, Array(n).fill(deep.sent)]);
    await inTurns(runs.map(([f, args]) => () => sent("run", `${f} of ${args.length}`, () => ws.call("run", [f, null, args]))), 8);
    ws.close();

    // Nothing was lost, and each road met errors (the refused conversions
    // among them) and answers.
    for (const [road, words] of Object.entries(tally)) {
      assert.equal(words.lost, undefined, `${road}: ${JSON.stringify(words)}`);
      assert.ok(words["an error"] > 0 && words.answered > 0, `${road}: ${JSON.stringify(words)}`);
    }
    assert.equal(front.child.exitCode, null);
    assert.equal(front.child.signalCode, null);
    assert.equal((front.output().match(/Started web server/g) ?? []).length, 1);
    const still = await sql("RETURN $auth.id;");
    assert.equal(still.body[0].result, "person:alice");
    console.log(`swept ${FUNCTIONS.length} functions, ${methods.length} methods and ${CASTS.length} casts: ${JSON.stringify(tally)}`);
  });
});
