// The front's pieces against the embedded engine in this process: what the
// engine does with concurrent calls and ended sessions, which the front
// relies on, the KILL statement finder, and queries run piece by piece.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Engine } from "../../src/engine/engine.mjs";
import { hasKillStatement, liveTables, queryPieces } from "../../src/server/requests.mjs";
import { ClientSession } from "../../src/server/session.mjs";

let engine;
before(async () => {
  engine = await Engine.open("mem://");
  await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'pw' ROLES OWNER"]);
});
after(async () => {
  await engine.close();
});

async function signedIn() {
  const s = new ClientSession(engine);
  assert.equal((await s.rpc("signin", [{ user: "root", pass: "pw" }])).error, undefined);
  assert.equal((await s.rpc("use", ["t", "t"])).error, undefined);
  return s;
}

test("the engine runs calls of different sessions side by side", async () => {
  const slow = await signedIn();
  const fast = await signedIn();
  let slowDone = false;
  const pending = slow.rpc("query", ["RETURN sleep(2s)"]).then(() => {
    slowDone = true;
  });
  assert.equal((await fast.rpc("query", ["RETURN 1"])).result[0].result, 1);
  assert.equal(slowDone, false);
  await pending;
  await slow.close();
  await fast.close();
});

test("a session's transactions end with it", async () => {
  const owner = await signedIn();
  const other = await signedIn();
  await other.rpc("query", ["DEFINE TABLE gone SCHEMALESS"]);
  const txn = (await owner.rpc("begin", [])).result;
  assert.equal((await owner.rpc("query", ["CREATE gone:1"], txn)).error, undefined);
  await owner.close();
  // The engine itself would still run a request in it.
  const answer = await engine.call("query", ["RETURN 1"], undefined, txn);
  assert.equal(answer.error?.message, "Transaction not found");
  assert.deepEqual((await other.rpc("query", ["SELECT * FROM gone"])).result[0].result, []);
  await other.close();
});

test("a session's live queries end with it", async () => {
  const owner = await signedIn();
  const live = (await owner.rpc("live", ["watched"])).result;
  await owner.close();
  await engine.call("use", ["t", "t"]);
  const answer = await engine.call("kill", [live]);
  assert.match(answer.error?.message ?? "", /Cannot execute KILL/);
});

test("KILL statements are told from fields named kill", () => {
  const cases = [
    ["KILL $id", true],
    ["kill u'0191f0a0-0000-7000-8000-000000000000'", true],
    ["RETURN 1; KILL $id;", true],
    ["IF true THEN KILL $id END", true],
    ["BEGIN; KILL $x; COMMIT;", true],
    ["{ KILL $x }", true],
    ["/* c */ KiLl\n$x", true],
    ["SELECT kill FROM t", false],
    ["SELECT * FROM t WHERE kill = 1", false],
    ["SELECT a.kill, $kill FROM kill", false],
    ["RETURN 'KILL $x'", false],
    ["RETURN \"KILL $x\"", false],
    ["-- KILL $x\nRETURN 1", false],
    ["# KILL $x\nRETURN 1", false],
    ["SELECT `kill` FROM t", false],
    ["CREATE t SET kill = true", false],
    ["SELECT * FROM t ORDER BY kill", false],
    ["SELECT kill, other FROM t", false],
    ["RETURN [kill]", false],
  ];
  for (const [text, want] of cases) assert.equal(hasKillStatement(text), want, text);
});

test("the tables of a text's LIVE statements are read, or left unknown", () => {
  const cases = [
    ["LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);", ["repo_node"]],
    ["live select diff from Note; SELECT * FROM other; LIVE SELECT * FROM `odd name`", ["Note", "odd name"]],
    ["LIVE SELECT (SELECT * FROM inner_t) AS a, from, b.from FROM ⟨quoted⟩", ["quoted"]],
    ["LIVE SELECT * /* FROM c */ FROM -- FROM d\n real", ["real"]],
    ["LIVE SELECT * FROM $tb", ["from_var"]],
    ["LIVE SELECT * FROM note:one", ["note"]],
    ["SELECT * FROM t; RETURN 'LIVE SELECT * FROM s'", []],
    ["LIVE SELECT * FROM $missing", null],
    ["LIVE SELECT * FROM type::table($tb)", null],
    ["LIVE SELECT * FROM (", null],
  ];
  for (const [text, want] of cases) assert.deepEqual(liveTables(text, { tb: "from_var" }), want, text);
});

test("the session pool keeps the latest sessions and closes the least recently kept", async () => {
  const { SessionPool } = await import("../../src/server/session_pool.mjs");
  const pool = new SessionPool();
  const closed = [];
  const fake = (name) => ({ name, close: async () => void closed.push(name) });
  // Callers that present a token once (one per admitted request) fill it.
  for (let i = 0; i < 64; i++) pool.put(SessionPool.key(`once-${i}`, "ns", "db"), fake(`once-${i}`));
  assert.deepEqual(closed, []);
  // A caller arriving later is still kept, for its next request.
  const regular = SessionPool.key("regular", "ns", "db");
  pool.put(regular, fake("regular"));
  assert.deepEqual(closed, ["once-0"]);
  assert.equal(pool.size, 64);
  assert.equal(pool.take(regular).name, "regular");
  assert.equal(pool.take(regular), null);
  // Taking a session and keeping it again makes it the most recent.
  pool.put(regular, fake("regular"));
  pool.put(SessionPool.key("once-1", "ns", "db"), pool.take(SessionPool.key("once-1", "ns", "db")));
  pool.put(SessionPool.key("late", "ns", "db"), fake("late"));
  assert.deepEqual(closed, ["once-0", "once-2"]);
  assert.equal(pool.take(SessionPool.key("once-1", "ns", "db")).name, "once-1");
  assert.equal(pool.take(SessionPool.key("once-2", "ns", "db")), null);
  // Closing the pool closes the 63 still kept.
  await pool.close();
  assert.equal(closed.length, 2 + 63);
});

test("sessions attached ahead of need each get an engine session of their own", async () => {
  // More sign-ins at once than the engine keeps attached ahead.
  const sessions = await Promise.all(Array.from({ length: 10 }, async (_, i) => {
    const s = new ClientSession(engine);
    assert.equal((await s.rpc("signin", [{ user: "root", pass: "pw" }])).error, undefined);
    assert.equal((await s.rpc("use", ["ahead", `db${i}`])).error, undefined);
    return s;
  }));
  const where = await Promise.all(sessions.map((s) => s.rpc("query", ["RETURN session::db()"])));
  assert.deepEqual(where.map((a) => a.result[0].result), sessions.map((_, i) => `db${i}`));
  await Promise.all(sessions.map((s) => s.close()));
  // One never signed in reaches nothing, whichever engine session waits for it.
  const anonymous = new ClientSession(engine);
  assert.equal((await anonymous.rpc("query", ["RETURN 1"])).error?.code, -32002);
  await anonymous.close();
});

test("sessions that choose a namespace and database not there yet, all at once, each get them", async () => {
  // The engine defines what a `use` names, and definitions made at once
  // conflict: without a second try about a third of these were refused.
  for (let round = 0; round < 5; ++round) {
    const sessions = await Promise.all(Array.from({ length: 20 }, async () => {
      const s = new ClientSession(engine);
      assert.equal((await s.rpc("signin", [{ user: "root", pass: "pw" }])).error, undefined);
      return s;
    }));
    const chosen = await Promise.all(sessions.map((s, i) => s.rpc("use", [`fresh${round}`, `db${i % 3}`])));
    assert.deepEqual(chosen.map((a) => a.error), sessions.map(() => undefined));
    await Promise.all(sessions.map((s) => s.close()));
  }
});

test("a database identity stays in its own database until a use moves it", async () => {
  await engine.call("query", ["USE NS own DB home; DEFINE USER keeper ON DATABASE PASSWORD 'kpw' ROLES EDITOR"]);
  const s = new ClientSession(engine);
  assert.equal((await s.rpc("signin", [{ ns: "own", db: "home", user: "keeper", pass: "kpw" }])).error, undefined);
  const cases = [
    [["own", "home"], true],
    [[undefined, "home"], true],
    [[undefined, undefined], true],
    [["own", "elsewhere"], false],
    [["other", "home"], false],
  ];
  for (const [[ns, db], want] of cases) assert.equal(s.staysAt(ns, db), want, `${ns}/${db}`);
  assert.equal((await s.rpc("query", ["RETURN session::db()"])).result[0].result, "home");
  const root = new ClientSession(engine);
  assert.equal((await root.rpc("signin", [{ user: "root", pass: "pw" }])).error, undefined);
  assert.equal(root.staysAt("main", "main"), false);
  await s.close();
  await root.close();
});

// What a query's statements answered, without the times, and what the
// database holds afterwards.
async function outcome(session, text, options) {
  const answer = await session.rpc("query", [text, { given: 7 }], undefined, options);
  const shown = answer.error
    ? { error: answer.error.message }
    : answer.result.map((r) => ({ status: r.status, result: JSON.stringify(r.result) }));
  const held = await session.rpc("query", ["SELECT * FROM thing ORDER BY id"]);
  return { shown, held: JSON.stringify(held.result?.[0]?.result) };
}

test("a query run piece by piece answers and writes as the whole text does", async () => {
  const unparsable = "CREATE thing:1; SELEC * FROM thing;";
  const texts = [
    "CREATE thing:1 SET v = 'a;b'; CREATE thing:2 SET v = $given;",
    "LET $t = (CREATE thing:1 SET n = 1); LET $n: int = 41; CREATE thing:2 SET of = $t[0].id, n = $n + 1; SELECT * FROM $t[0].id.*;",
    "LET $r = thing:⟨semi;colon⟩; CREATE $r; SELECT id FROM thing; RETURN $r.id;",
    "BEGIN; LET $x = 3; CREATE thing:1 SET x = $x; COMMIT; CREATE thing:2 SET x = $x;",
    "BEGIN TRANSACTION; CREATE thing:1; THROW 'no'; COMMIT TRANSACTION; CREATE thing:2;",
    "CREATE thing:1; BEGIN; CREATE thing:2; CANCEL; CREATE thing:3 -- the end; CREATE thing:4",
    "CREATE thing:1 /* ; */; # ; \n CREATE thing:2 SET s = \"it's;\"; // done;\n",
    "IF true { CREATE thing:1; CREATE thing:2 }; RETURN [1, {a: 2}];",
    unparsable,
    "CREATE thing:1; CREATE thing:1; CREATE thing:2;",
    "FOR $i IN [1, 2] { IF $i > 1 { CREATE thing:2 } ELSE { CREATE thing:1 } }; LET $all = SELECT VALUE id FROM thing; RETURN count($all);",
    "LET $y = array::map([1, 2], |$i| $i + 1); CREATE thing:1 SET y = $y; LET $x: int | string = 'a|b'; RETURN [$y, $x];",
  ];
  for (const [n, text] of texts.entries()) {
    const whole = await signedIn();
    const pieces = await signedIn();
    await whole.rpc("use", ["pieces", `whole${n}`]);
    await pieces.rpc("use", ["pieces", `apart${n}`]);
    const expected = await outcome(whole, text);
    let asked = 0;
    const got = await outcome(pieces, text, { stillWanted: () => ++asked > 0 });
    assert.deepEqual(got, expected, text);
    // Only the text that does not parse runs whole.
    assert.equal(asked > 0, text !== unparsable, text);
    await whole.close();
    await pieces.close();
  }
});

test("texts that must run whole are not cut", () => {
  for (const text of [
    "CREATE thing:1",
    "CREATE thing:1;",
    "USE DB other; CREATE thing:1;",
    "CREATE thing:1; OPTION IMPORT; CREATE thing:2;",
    "LIVE SELECT * FROM thing; CREATE thing:1;",
    "CREATE thing:1; KILL u'0189d6e3-8eac-703a-9a48-d9faa78b44b9';",
    "BEGIN; CREATE thing:1;",
    "CREATE thing:1; COMMIT;",
    "CREATE thing:1 SET v = 'open; CREATE thing:2;",
    "CREATE thing:1; /* open; CREATE thing:2;",
    "CREATE thing:1 SET v = (1; CREATE thing:2;",
    "CREATE thing:1 SET v = 1); CREATE thing:2;",
    // A closure cannot be carried to a later piece.
    "LET $f = |$x| $x + 1; CREATE thing:1 SET v = $f(1);",
    "LET $f: any = (|$x: int| $x); RETURN $f(2);",
  ]) {
    assert.equal(queryPieces(text), null, text);
  }
});

// The engine hears no write that follows, in one call, a statement that
// reads with a closure: a live query on the table misses it. Over every
// road the front runs such a text a statement at a time.
test("a write after a statement that reads with a closure is heard by the live queries on its table", async () => {
  const notes = [];
  const heard = new ClientSession(engine, { onNotification: (note) => notes.push(note) });
  assert.equal((await heard.rpc("signin", [{ user: "root", pass: "pw" }])).error, undefined);
  await heard.rpc("use", ["closures", "heard"]);
  await heard.rpc("query", ["DEFINE TABLE heard SCHEMALESS"]);
  const live = await heard.rpc("live", ["heard"]);
  assert.equal(live.error, undefined);
  const writer = await signedIn();
  await writer.rpc("use", ["closures", "heard"]);
  const texts = [
    ["over HTTP", "LET $y = array::map([1], |$i| $i + 1); CREATE heard:http SET y = $y;", { stillWanted: () => true }],
    ["over a socket", "RETURN [1].map(|$i| $i); SELECT * FROM [1].filter(|$i| $i > 0); CREATE heard:socket;", {}],
  ];
  for (const [road, text, options] of texts) {
    const answer = await writer.rpc("query", [text], undefined, options);
    assert.equal(answer.error, undefined, road);
    assert.ok(answer.result.every((s) => s.status === "OK"), road);
  }
  // The engine sends the notifications of separate calls in no set order
  // (under load the first write's came after a later one's), so the wait
  // ends once both came; a write left unheard ends it by the hang guard.
  const heardBoth = () => ["heard:http", "heard:socket"].every((r) => notes.some((n) => String(n.record) === r));
  const guard = Date.now() + 120_000;
  while (!heardBoth() && Date.now() < guard) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(notes.map((n) => `${n.action} ${n.record}`).sort(), ["CREATE heard:http", "CREATE heard:socket"]);
  await writer.close();
  await heard.close();
});

test("a query whose client has gone stops before its next statement", async () => {
  const s = await signedIn();
  await s.rpc("use", ["pieces", "gone"]);
  let asked = 0;
  const answer = await s.rpc("query", ["CREATE thing:1; CREATE thing:2; CREATE thing:3;"], undefined, {
    stillWanted: () => ++asked < 2,
  });
  assert.equal(answer.error?.message, "The query was not executed because its client went away");
  const held = await s.rpc("query", ["SELECT VALUE id FROM thing"]);
  assert.deepEqual(held.result[0].result.map(String), ["thing:1"]);
  await s.close();
});

// A person held while her session is open (her call of a fault judged
// after the others were let in) is refused on that session from its next
// call on, in the hold's words, and stays signed out.
test("a record user held while her session is open is refused from its next call on", async () => {
  const root = await signedIn();
  await root.rpc("query", [`
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE ACCESS account ON DATABASE TYPE RECORD SIGNIN (SELECT * FROM person WHERE name = $name) DURATION FOR TOKEN 1h;
    CREATE person:held SET name = 'held';`]);
  let until = 0;
  const calls = { begin: () => null, end: () => {}, judging: () => null, heldUntil: () => until };
  const s = new ClientSession(engine, { calls });
  assert.equal((await s.rpc("signin", [{ ns: "t", db: "t", ac: "account", name: "held" }])).error, undefined);
  assert.equal((await s.rpc("query", ["RETURN $auth.id"])).result[0].result.toString(), "person:held");
  until = Date.now() + 60_000;
  for (let i = 0; i < 2; i++) {
    const refused = await s.rpc("query", ["RETURN $auth.id"]);
    assert.match(refused.error?.message ?? "", /this account may not use the database until .*because a request it sent ended the database front/);
  }
  assert.equal(s.signedIn, false);
  await s.close();
  await root.close();
});
