// What statements do when they run, sent by a member (a record user with
// her own token) over every road, against a front on the stack's storage
// and bounds: recursion (closures calling themselves in each form, recursive
// idioms, nested subqueries, functions given deep input), large
// transactions, and builtins that run long, many at once; and, on a front
// with a short time bound and a small memory bound, loops, waits and
// growths that the time bound ends. It passes when the process that
// started answers another member's probe on an account of her own
// throughout (during each long form too) and that member's writes
// succeed; it prints what it covered, form by road, and the outcomes.
//
// The forms and the roads are two tables: a form names the roads it takes
// (`text` for the query roads, `run` for the RPC method run) and what the
// front answers; a road says how a text or a run is sent. A form or a road
// of another kind is one more row.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { Engine } from "../../src/engine/engine.mjs";
import {
  CLOSURE_CALLING_FUNCTIONS, CLOSURE_CALLING_METHODS, ENGINE_METHODS, RECURSION_REFUSED, TOO_DEEP,
} from "../../src/reading/nesting.mjs";
import { definePeople, queryAsRoot, rpcSocket, signInPerson, startFront, within } from "../helpers.mjs";
import { RECURSION_FORMS } from "../reader_tables.mjs";

// What the front answers a form: refused with those words before the engine
// sees it, answered (every statement OK), or answered with the engine's
// error in a statement ("an error", whose words the form names).
const REFUSED = (error) => ({ refused: error.message });
const ANSWERED = { answered: true };
const ENGINE_ERROR = (words) => ({ error: words });

// Deep enough to end the engine's thread if it ran: a 64 MiB stack holds
// about 5,000 levels of the first recursion form.
const DEEP = 100_000;
const NOTES = 20_000;
const CHAIN = 400;
const LONG = 'string::distance::damerau_levenshtein(string::repeat("ab", 1500), string::repeat("ba", 1500))';
const longArgs = ["ab".repeat(1500), "ba".repeat(1500)];
const rows = NOTES.toLocaleString("en-US");

// A hang guard on each answer: a front that answers nothing fails the sweep
// ("unanswered") instead of holding it.
const GUARD_MS = 240_000;
const guarded = (promise) => within(promise, GUARD_MS);

export const FORMS = [
  ...RECURSION_FORMS.map(([name, form]) => ({ group: "recursion", name, text: form(DEEP), expect: REFUSED(RECURSION_REFUSED) })),
  { group: "recursion", name: "a recursive idiom past the engine's bound", text: `RETURN chain:0.{..}.next;`,
    expect: ENGINE_ERROR("Exceeded the idiom recursion limit of 256.") },
  { group: "recursion", name: "a recursive idiom asked for more levels than the bound", text: `RETURN chain:0.{1..${CHAIN}}.next;`,
    expect: ENGINE_ERROR(`Found ${CHAIN} for bound but expected 256 at most.`) },
  { group: "recursion", name: "a recursive idiom building a nested value", text: "RETURN chain:0.{..}.{ id, next: next.@ };",
    expect: ANSWERED },
  { group: "recursion", name: "a recursive idiom round a loop", text: "RETURN chain:0.{..}.self;", expect: ANSWERED },
  { group: "recursion", name: "subqueries nested past the engine's parser",
    text: `RETURN ${"(SELECT VALUE ".repeat(50)}1${" FROM ONLY 1)".repeat(50)};`, expect: { refused: "Parse error: Exceeded query recursion depth limit" } },
  { group: "recursion", name: "nested subqueries", text: `RETURN ${"(SELECT VALUE ".repeat(5)}1${" FROM ONLY 1)".repeat(5)};`,
    expect: ANSWERED },
  { group: "recursion", name: "brackets nested past the front's bound", text: `RETURN ${"[".repeat(5000)}${"]".repeat(5000)};`,
    expect: REFUSED(TOO_DEEP) },
  { group: "recursion", name: "a module function given a record id 100,000 brackets deep",
    text: 'RETURN fn::record_from_text(string::concat("t:", string::repeat("[", 100000), string::repeat("]", 100000)));',
    run: ["fn::record_from_text", [`t:${"[".repeat(DEEP)}${"]".repeat(DEEP)}`]], expect: ENGINE_ERROR("Not a record id") },
  { group: "large transactions", name: `a transaction over ${rows} rows of a unique index`,
    text: `BEGIN; UPDATE note SET body = string::repeat("y", 2048), path = string::concat(rand::string(8), "/", <string>i, ".md") ` +
      `WHERE i < ${NOTES} RETURN NONE; COMMIT;`, times: 1, expect: ANSWERED },
  { group: "large transactions", name: `one update of ${rows} rows`,
    text: 'UPDATE note SET body = string::repeat("z", 2048) RETURN NONE;', times: 1, expect: ANSWERED },
  { group: "long builtins", name: "16 builtins that run long at once", text: `RETURN ${LONG};`, times: 16,
    run: ["string::distance::damerau_levenshtein", longArgs], expect: ANSWERED },
  { group: "long builtins", name: "16 closures calling builtins that run long at once",
    text: `RETURN [1, 2].map(|$x| ${LONG} + $x);`, times: 16, expect: ANSWERED },
];

// A member's roads to a front, alice's and bob's sessions on it, and the
// sweep of `forms` over them: each form over each road it takes, with bob
// asking the front throughout and writing after each. `probeText`: what
// bob asks. Resolves to what it covered.
function roadsTo(world) {
  const sql = async (token, text) => {
    try {
      const res = await fetch(`${world.front.url}/sql`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
        body: text,
      });
      const body = await res.json();
      return res.status === 200 ? { result: body } : { error: { message: body.information } };
    } catch {
      return { closed: true };
    }
  };
  // How each road sends a member's text or run, as { result } (the
  // statements), { error }, or { closed } once the front went away.
  return [
    { name: "/sql", text: (text) => sql(world.alice, text) },
    { name: "websocket", text: (text) => world.aliceWs.call("query", [text]) },
    { name: "run", run: ([fn, args]) => world.aliceWs.call("run", [fn, null, args]) },
  ];
}

// What one answer was, against what the form expects.
function outcome(answer, expect) {
  if (answer.closed) return "lost";
  if (answer.unanswered) return "unanswered";
  if (answer.error) {
    const message = String(answer.error.message);
    if (expect.refused !== undefined && message.startsWith(expect.refused)) return "refused in words";
    // The method run answers a builtin's error as the call's.
    if (expect.error !== undefined && message.includes(expect.error)) return "the engine's error";
    return `error: ${message}`;
  }
  const results = Array.isArray(answer.result) ? answer.result : [{ status: "OK", result: answer.result }];
  const failed = results.find((s) => s.status !== "OK");
  if (failed === undefined) return "answered";
  return expect.error !== undefined && String(failed.result).includes(expect.error) ? "the engine's error" : `error: ${failed.result}`;
}
const wanted = (expect) => (expect.refused !== undefined ? "refused in words" : expect.error !== undefined ? "the engine's error" : "answered");

async function sweep(world, forms) {
  const covered = [];
  for (const form of forms) {
    for (const road of roadsTo(world)) {
      const payload = road.text !== undefined ? form.text : form.run;
      if (payload === undefined || (road.run !== undefined && form.run === undefined)) continue;
      const send = road.text ?? road.run;
      let running = form.times ?? 2;
      // Bob asks while the form runs: each answer that comes before the
      // form's last is one he got meanwhile.
      let meanwhile = 0;
      let probes = 0;
      const calls = Array.from({ length: running }, () => guarded(send(payload)).finally(() => running--));
      const probing = (async () => {
        while (running > 0) {
          const probe = await guarded(world.bobWs.call("query", ["RETURN $auth.id"]));
          assert.equal(probe.result?.[0]?.result, "person:bob", `${form.name} over ${road.name}: ${JSON.stringify(probe)}`);
          probes++;
          if (running > 0) meanwhile++;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      })();
      const answers = await Promise.all(calls);
      await probing;
      const words = [...new Set(answers.map((a) => outcome(a, form.expect)))];
      assert.deepEqual(words, [wanted(form.expect)], `${form.name} over ${road.name}: ${JSON.stringify(answers[0]).slice(0, 400)}`);
      // Her writes after it go in.
      const wrote = await guarded(world.bobWs.call("query", [`CREATE mark:${++world.marks} RETURN VALUE id`]));
      assert.equal(wrote.result?.[0]?.status, "OK", `${form.name} over ${road.name}: ${JSON.stringify(wrote)}`);
      covered.push({ group: form.group, form: form.name, road: road.name, calls: answers.length, outcome: words[0], probes, meanwhile });
    }
  }
  // The process that started is the one answering.
  assert.equal(world.front.child.exitCode, null);
  assert.equal(world.front.child.signalCode, null);
  assert.equal((world.front.output().match(/Started web server/g) ?? []).length, 1);
  const [count] = await queryAsRoot(world.front, "app", "main", "SELECT count() FROM mark GROUP ALL");
  assert.deepEqual(count, [{ count: world.marks }]);
  const roads = [...new Set(covered.map((r) => r.road))];
  console.log(`runtime sweep: ${forms.length} forms × ${roads.length} roads (${roads.join(", ")}), ${covered.length} cases`);
  for (const row of covered) {
    console.log(`  ${row.group} | ${row.form} | ${row.road} | ${row.calls} calls: ${row.outcome} | bob answered ${row.probes} times, ${row.meanwhile} while it ran`);
  }
  return covered;
}

// A front on the stack's storage with alice and bob, each on a websocket
// of her own, and `setUp` run as root.
function sweptFront(env, setUp) {
  const world = { marks: 0 };
  let dir;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "front-runtime-"));
    world.front = await startFront({ path: `rocksdb://${dir}/db?sync=1s`, env: { KAVRO_FRONT_STATE_DIR: path.join(dir, "state"), ...env } });
    await definePeople(world.front, ["alice", "bob"], { tokenLife: "1h" });
    await queryAsRoot(world.front, "app", "main", "DEFINE TABLE mark SCHEMALESS PERMISSIONS FULL;");
    await setUp(world.front);
    world.alice = (await signInPerson(world.front, "alice")).token;
    world.bob = (await signInPerson(world.front, "bob")).token;
    world.aliceWs = await rpcSocket(world.front, world.alice);
    world.bobWs = await rpcSocket(world.front, world.bob);
  });
  after(async () => {
    world.aliceWs?.close();
    world.bobWs?.close();
    // A front whose engine takes no write ends with no SIGTERM.
    if (world.front !== undefined && (await within(world.front.stop(), 20_000))?.unanswered) world.front.child.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  });
  return world;
}

describe("what statements do when they run, over every road", () => {
  const world = sweptFront({}, async (front) => {
    const kernel = fileURLToPath(new URL("../../../../module-template/system/database/schema/010_functions/record_text.surql", import.meta.url));
    await queryAsRoot(front, "app", "main", readFileSync(kernel, "utf8"));
    await queryAsRoot(front, "app", "main",
      "DEFINE TABLE note SCHEMALESS PERMISSIONS FULL; DEFINE INDEX note_path ON note FIELDS path UNIQUE; " +
      "DEFINE TABLE chain SCHEMALESS PERMISSIONS FULL; " +
      `FOR $i IN array::range(0, ${CHAIN}) { CREATE type::record("chain", $i) SET next = type::record("chain", $i + 1) }; ` +
      "UPDATE chain:0 SET self = chain:0;");
    for (let n = 0; n < NOTES; n += 1000) {
      const rows = Array.from({ length: 1000 }, (_, k) => ({ id: n + k, i: n + k, path: `p/${n + k}.md`, body: "a".repeat(2048) }));
      await queryAsRoot(front, "app", "main", "INSERT INTO note $rows RETURN NONE", { rows });
    }
  });

  test("the same front answers another member and takes her writes throughout", { timeout: 1_500_000 }, async () => {
    const covered = await sweep(world, FORMS);
    // A long form had another member answered while it ran.
    for (const row of covered.filter((r) => r.group !== "recursion")) assert.ok(row.meanwhile > 0, JSON.stringify(row));
  });
});

// What a member's statements that run long or grow do at the front's own
// time bound (3 s here) and a small memory bound (512 MiB): a loop of a
// billion cheap steps, a wait before a growth past the memory bound, a
// growth that waits between its steps, a transaction that grows the same
// way. Each is ended by the engine at the time bound, with its words to
// her ("exceeded the timeout"); unbounded, the loop ran for half an hour
// and the others ended the front by its memory bound for everyone.
export const BOUNDED_FORMS = [
  { group: "long statements", name: "a loop of a billion cheap steps", text: "FOR $i IN 0..1000000000 { LET $x = $i; };",
    expect: ENGINE_ERROR("exceeded the timeout: 3s") },
  { group: "growth", name: "a wait of 125 s, then a string doubled past the memory bound",
    text: `RETURN { sleep(125s); LET $s = string::repeat("x", 1000000); ${"LET $s = $s + $s; ".repeat(13)}string::len($s) };`,
    expect: ENGINE_ERROR("exceeded the timeout: 3s") },
  { group: "growth", name: "a string doubled past the memory bound, waiting between its steps",
    text: `RETURN { LET $s = string::repeat("x", 1000000); ${"LET $s = $s + $s; sleep(500ms); ".repeat(13)}string::len($s) };`,
    expect: ENGINE_ERROR("exceeded the timeout: 3s") },
  { group: "growth", name: "a transaction of large rows past the memory bound, waiting between its steps",
    text: 'BEGIN; FOR $i IN 0..3000 { CREATE big SET b = string::repeat("x", 1000000) RETURN NONE; sleep(50ms); }; COMMIT;',
    expect: ENGINE_ERROR("exceeded the timeout: 3s") },
];

describe("what long and growing statements do at the front's time bound, over every road", () => {
  const world = sweptFront({ KAVRO_FRONT_STATEMENT_SECONDS: "3", KAVRO_FRONT_MEMORY_MIB: "512" }, (front) =>
    queryAsRoot(front, "app", "main", "DEFINE TABLE big SCHEMALESS PERMISSIONS FULL;"));

  test("the same front answers another member throughout, and a transaction ended so leaves nothing", { timeout: 900_000 }, async () => {
    const covered = await sweep(world, BOUNDED_FORMS);
    for (const row of covered) assert.ok(row.meanwhile > 0, JSON.stringify(row));
    assert.deepEqual(await queryAsRoot(world.front, "app", "main", "SELECT count() FROM big GROUP ALL"), [[{ count: 0 }]]);
  });
});

// The screen's tables of builtins against the engine: each method name it
// takes for a builtin's dispatches as one (a field of that name is not
// called), and the builtins that call a closure they are given are the ones
// it names, with the argument they call.
describe("the engine's builtins that call closures", () => {
  test("are the ones the front's screen names", { timeout: 600_000 }, async () => {
    const engine = await Engine.open("mem://");
    try {
      const session = await engine.newSession();
      await engine.call("use", ["t", "t"], session);
      const answer = async (text) => (await engine.call("query", [text], session)).result?.at(-1);
      for (const name of ENGINE_METHODS) {
        const got = await answer(`LET $o = { ${name}: || "field-called-QZXW" }; RETURN $o.${name}();`);
        assert.notEqual(got?.result, "field-called-QZXW", name);
      }
      const MARK = "closure-called-QZXW";
      const called = (got) => String(got?.result ?? "").startsWith(`An error occurred: ${MARK}`);
      const closure = `|$a, $b, $c| THROW "${MARK}"`;
      const firsts = ["[1, 2, 3]", "<set>[1, 2]", '"abc"', "{ a: 1 }", "1"];
      const functions = readFileSync(new URL("../engine_functions.txt", import.meta.url), "utf8")
        .split("\n").filter((line) => line !== "" && !line.startsWith("#"));
      const found = new Map();
      for (const f of functions) {
        for (const first of firsts) for (const n of [2, 3]) for (let at = 1; at < n; at++) {
          const args = Array.from({ length: n }, (_, i) => (i === at ? closure : i === 0 ? first : "0"));
          if (!found.has(f) && called(await answer(`RETURN ${f}(${args.join(", ")});`))) found.set(f, at);
        }
      }
      assert.deepEqual(new Map([...found].sort()), new Map([...CLOSURE_CALLING_FUNCTIONS].sort()));
      const methods = new Map();
      for (const m of ENGINE_METHODS) {
        for (const first of firsts) for (const n of [1, 2]) for (let at = 0; at < n; at++) {
          const args = Array.from({ length: n }, (_, i) => (i === at ? closure : "0"));
          if (!methods.has(m) && called(await answer(`RETURN (${first}).${m}(${args.join(", ")});`))) methods.set(m, at);
        }
      }
      assert.deepEqual(new Map([...methods].sort()), new Map([...CLOSURE_CALLING_METHODS].sort()));
    } finally {
      await engine.close();
    }
  });
});
