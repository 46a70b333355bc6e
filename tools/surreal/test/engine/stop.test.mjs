// The front's stop ends it cleanly every time, within a bound, its storage
// whole after. Its engine never closes the storage within the process, so
// the exit met the engine's threads still at work: a memory table being
// written out met the storage library's exit handlers ("pthread lock:
// Invalid argument", SIGABRT), and a session that ended as its socket
// closed reached an engine already let go of (a panic of its runtime,
// SIGABRT). A call that never ends kept the stop waiting for good.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Surreal, Table } from "surrealdb";
import WebSocket from "ws";

import { Engine } from "../../src/engine/engine.mjs";
import { queryAsRoot, startFront } from "../helpers.mjs";

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), "front-stop-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// How the child ended: its exit code, or the signal that ended it.
const ending = (front) => new Promise((resolve) => {
  if (front.child.exitCode !== null || front.child.signalCode !== null) {
    resolve({ code: front.child.exitCode, signal: front.child.signalCode });
    return;
  }
  front.child.once("exit", (code, signal) => resolve({ code, signal }));
});

// As the stack opens its storage; the memory tables kept small, so they are
// written out all the time, as on a stack under a burst of writes.
const storage = (name) => `rocksdb://${path.join(dir, name)}?sync=1s`;
const busyEngine = { SURREAL_ROCKSDB_WRITE_BUFFER_SIZE: String(256 << 10) };

const STOPS = 40;

test("a front stopped back to back under writes, live queries and open sockets ends cleanly each time and keeps every write it answered", async () => {
  const where = storage("busy");
  let answered = 0;
  let sent = 0;
  const endings = [];
  for (let round = 0; round < STOPS; round++) {
    const front = await startFront({ path: where, env: busyEngine });
    const clients = [];
    for (let k = 0; k < 3; k++) {
      const db = new Surreal({ websocketImpl: WebSocket });
      await db.connect(`ws://127.0.0.1:${front.port}/rpc`, { reconnect: false });
      await db.signin({ username: front.user, password: front.pass });
      await db.use({ namespace: "app", database: "main" });
      if (round === 0 && k === 0) await db.query("DEFINE TABLE kept SCHEMALESS;").collect();
      await db.live(new Table("kept"));
      clients.push(db);
    }
    let writing = true;
    const writers = clients.map(async (db) => {
      while (writing) {
        sent += 300;
        try {
          await db.query(`FOR $i IN 0..300 { CREATE kept SET round = ${round}, pad = string::repeat("x", 2000); };`).collect();
          answered += 300;
        } catch {
          return;
        }
      }
    });
    // Stopped while the writes go on, once some have landed, at a moment
    // that differs from round to round.
    const landed = answered;
    while (answered === landed) await new Promise((resolve) => setTimeout(resolve, 10));
    await new Promise((resolve) => setTimeout(resolve, Math.random() * 700));
    const ended = ending(front);
    front.child.kill("SIGTERM");
    const how = await ended;
    writing = false;
    await Promise.all(writers);
    for (const db of clients) await db.close().catch(() => {});
    endings.push(how.code === 0 && how.signal === null ? "clean" : `round ${round}: ${JSON.stringify(how)} ${front.output().split("\n").slice(-4).join(" | ")}`);
  }
  assert.deepEqual(endings.filter((e) => e !== "clean"), []);
  const front = await startFront({ path: where });
  try {
    const [[counted]] = await queryAsRoot(front, "app", "main", "SELECT count() AS n FROM kept GROUP ALL;");
    assert.ok(counted.n >= answered && counted.n <= sent, `${counted.n} rows of ${answered} answered and ${sent} sent`);
  } finally {
    assert.equal((await front.stop()), 0);
  }
});

test("a front whose call never ends stops within its bound: the call that ended meanwhile is answered, the other one cut and named", async (t) => {
  const where = storage("wedged");
  const front = await startFront({ path: where });
  // A front the assertions below find still running goes with the test.
  t.after(() => front.child.kill("SIGKILL"));
  await queryAsRoot(front, "app", "main", "DEFINE TABLE kept SCHEMALESS;");
  // Each request's first statement lands before its sleep: once both are
  // there, both sleeps are in the engine (a request still on its way would
  // be refused as the front stops, and that is no wedge).
  const forever = queryAsRoot(front, "app", "main", "CREATE kept:forever_began; SLEEP 100d; CREATE kept:never;").then(() => "answered", (e) => e.message);
  const soon = queryAsRoot(front, "app", "main", "CREATE kept:soon_began; SLEEP 2s; CREATE kept:soon;").then(() => "answered", (e) => e.message);
  const began = async () => (await queryAsRoot(front, "app", "main", "RETURN count(SELECT id FROM kept);"))[0] === 2;
  while (!(await began())) await new Promise((resolve) => setTimeout(resolve, 10));
  const ended = ending(front);
  front.child.kill("SIGTERM");
  // A hang guard only: the front's own bound ends it.
  const how = await Promise.race([ended, new Promise((resolve) => setTimeout(() => resolve("still running"), 300_000))]);
  assert.deepEqual(how, { code: 0, signal: null }, front.output());
  assert.equal(await soon, "answered");
  assert.notEqual(await forever, "answered");
  assert.match(front.output(), /WARN 1 call still ran in the engine 10 s after the stop began \(query; the longest for \d+\.\d s\): they end with the front, unanswered, and what they had not committed is not written\n/);
  const again = await startFront({ path: where });
  try {
    assert.deepEqual((await queryAsRoot(again, "app", "main", "RETURN array::sort(SELECT VALUE record::id(id) FROM kept);"))[0],
      ["forever_began", "soon", "soon_began"]);
  } finally {
    assert.equal(await again.stop(), 0);
  }
});

// A session that ends as its socket closes asks the engine to let it go,
// and may do so once the engine has stopped: such a call reached the native
// engine after it was freed, whose runtime then aborted the process.
test("a call that reaches the engine after it stopped is answered that it was not run", async () => {
  const engine = await Engine.open("mem://");
  const session = await engine.newSession();
  await engine.close();
  const answers = await Promise.all([engine.call("detach", [], session), engine.call("query", ["RETURN 1;"])]);
  for (const answer of answers) assert.deepEqual(answer, { error: { code: -32000, message: "The database front has stopped: this request was not run." } });
});
