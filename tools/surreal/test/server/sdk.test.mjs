// Conformance with the official SDK over both transports: what works against
// the database server must work against the front.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { RecordId, ServerError, Surreal, Table, Uuid, WebSocketEngine } from "surrealdb";
import WebSocket from "ws";

import { sqlAsRoot, startFront } from "../helpers.mjs";

// Node 20 has no global WebSocket; the SDK takes the ws package instead.
const newSurreal = () => new Surreal({ websocketImpl: WebSocket });

let front;
before(async () => {
  front = await startFront();
  await sqlAsRoot(front, "app", "main", `
    DEFINE TABLE person SCHEMALESS
      PERMISSIONS FOR select, update WHERE id = $auth.id FOR create, delete NONE;
    DEFINE TABLE event SCHEMALESS;
    DEFINE TABLE note SCHEMALESS
      PERMISSIONS FOR select WHERE owner = $auth.id OR public = true FOR create, update, delete NONE;
    DEFINE ACCESS account ON DATABASE TYPE RECORD
      SIGNUP (CREATE person SET email = $email, pass = crypto::argon2::generate($pass))
      SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass))
      WITH REFRESH
      DURATION FOR TOKEN 15m, FOR SESSION 12h;
    CREATE person:alice SET email = 'alice@example.com', pass = crypto::argon2::generate('pw-alice');
    CREATE note:a SET owner = person:alice, text = 'mine';
    CREATE note:b SET owner = person:other, text = 'hidden';
    CREATE note:c SET owner = person:other, public = true, text = 'shared';
  `);
});
after(async () => {
  await front.stop();
});

for (const transport of ["ws", "http"]) {
  describe(`SDK over ${transport}`, () => {
    const endpoint = () => `${transport}://127.0.0.1:${front.port}/rpc`;

    test("root sign-in and queries with variables", async () => {
      const db = newSurreal();
      await db.connect(endpoint());
      await db.signin({ username: front.user, password: front.pass });
      await db.use({ namespace: "app", database: "main" });
      const [sum, echo, rows] = await db
        .query("RETURN $a + $b; RETURN $obj; SELECT * FROM note WHERE id = $id", {
          a: 40,
          b: 2,
          obj: { nested: [1, "two", null, true] },
          id: new RecordId("note", "a"),
        })
        .collect();
      assert.equal(sum, 42);
      assert.deepEqual(echo, { nested: [1, "two", null, true] });
      assert.equal(rows.length, 1);
      assert.equal(rows[0].text, "mine");
      await db.close();
    });

    test("root sign-in with a wrong password is refused", async () => {
      const db = newSurreal();
      await db.connect(endpoint());
      await assert.rejects(db.signin({ username: front.user, password: "wrong" }));
      await db.close();
    });

    test("a record user sees only what the permissions allow", async () => {
      const db = newSurreal();
      await db.connect(endpoint(), { namespace: "app", database: "main" });
      const tokens = await db.signin({ namespace: "app", database: "main", access: "account", variables: { email: "alice@example.com", pass: "pw-alice" } });
      assert.equal(typeof tokens.access, "string");
      assert.equal(typeof tokens.refresh, "string");
      const [notes, who, created] = await db
        .query("SELECT text FROM note ORDER BY text; RETURN $auth.id; CREATE note:new SET text = 'x'")
        .collect();
      assert.deepEqual(notes.map((n) => n.text), ["mine", "shared"]);
      assert.equal(String(who), "person:alice");
      assert.deepEqual(created, []);
      await db.close();
    });

    test("sign-up creates a record user", async () => {
      const db = newSurreal();
      await db.connect(endpoint(), { namespace: "app", database: "main" });
      const email = `bob-${transport}@example.com`;
      await db.signup({ namespace: "app", database: "main", access: "account", variables: { email, pass: "pw-bob" } });
      const [me] = await db.query("SELECT VALUE email FROM person").collect();
      assert.deepEqual(me, [email]);
      await db.close();
    });
  });
}

test("a live query's notifications reach the socket that started it", async () => {
  const watcher = newSurreal();
  await watcher.connect(`ws://127.0.0.1:${front.port}/rpc`, { namespace: "app", database: "main" });
  await watcher.signin({ username: front.user, password: front.pass });
  const live = await watcher.live(new Table("event"));
  const seen = [];
  const done = new Promise((resolve) => {
    live.subscribe((message) => {
      seen.push(message);
      if (seen.length === 2) resolve();
    });
  });

  const writer = newSurreal();
  await writer.connect(`http://127.0.0.1:${front.port}/rpc`, { namespace: "app", database: "main" });
  await writer.signin({ username: front.user, password: front.pass });
  await writer.query("CREATE event:1 SET n = 1; UPDATE event:1 SET n = 2").collect();

  // A generous wait for the event; the timer is dropped once it has come.
  let timer;
  await Promise.race([done, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("no notification")), 60_000)))]);
  clearTimeout(timer);
  // The engine does not promise the order of notifications from one query.
  assert.deepEqual(seen.map((m) => m.action).sort(), ["CREATE", "UPDATE"]);
  assert.equal(seen.find((m) => m.action === "UPDATE").value.n, 2);
  await live.kill();
  await watcher.close();
  await writer.close();
});

// The web app's way of following rows as a record user: a session
// authenticated with the user's token, a LIVE SELECT with variables attached
// with liveOf, ended with the kill method. The SDK's own kill sends a KILL
// statement, which a record user's query may not hold.
test("a record user follows a LIVE SELECT with liveOf and ends it with the kill method", async () => {
  const signer = newSurreal();
  await signer.connect(`ws://127.0.0.1:${front.port}/rpc`, { namespace: "app", database: "main" });
  const tokens = await signer.signin({ namespace: "app", database: "main", access: "account", variables: { email: "alice@example.com", pass: "pw-alice" } });
  await signer.close();

  let engine;
  const db = new Surreal({
    websocketImpl: WebSocket,
    engines: { ws: (context) => (engine = new WebSocketEngine(context)) },
  });
  await db.connect(`ws://127.0.0.1:${front.port}/rpc`, { namespace: "app", database: "main" });
  await db.authenticate(tokens.access);
  const [who] = await db.query("RETURN $auth.id").collect();
  assert.equal(String(who), "person:alice");
  const [id] = await db.query("LIVE SELECT id, text FROM note WHERE text = $text;", { text: "followed" }).collect();
  assert.ok(id instanceof Uuid);
  const live = await db.liveOf(id);
  const seen = new Promise((resolve) => live.subscribe(resolve));

  const writer = newSurreal();
  await writer.connect(`ws://127.0.0.1:${front.port}/rpc`, { namespace: "app", database: "main" });
  await writer.signin({ username: front.user, password: front.pass });
  await writer.query("CREATE note:followed SET owner = person:alice, text = 'followed'").collect();
  const message = await seen;
  assert.equal(message.action, "CREATE");
  assert.equal(String(message.recordId), "note:followed");
  assert.equal(message.value.text, "followed");

  await assert.rejects(live.kill(), (e) => e instanceof ServerError && e.kind === "NotAllowed");
  assert.equal(await engine.send({ method: "kill", params: [id] }), undefined);
  // Ended: a second kill of the same id finds nothing.
  await assert.rejects(engine.send({ method: "kill", params: [id] }), /Cannot execute KILL/);
  await db.close();
  await writer.close();
});
