// Live queries registered over the websocket while another connection's
// long write runs on the same table: a front in this process, so the
// engine's calls in flight show when the write has reached the engine.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Surreal, Table } from "surrealdb";
import WebSocket from "ws";

import { FrontServer } from "../../src/server/server.mjs";

const PASS = "overlap-pw";
const quiet = { error: () => {}, warn: () => {}, info: () => {}, debug: () => {}, enabled: () => false };
let front;

before(async () => {
  front = await FrontServer.start({ url: "mem://", bind: "127.0.0.1:0", user: "root", pass: PASS, log: quiet });
});
after(async () => {
  await front.close();
});

async function connect(database = "o") {
  const db = new Surreal({ websocketImpl: WebSocket });
  await db.connect(`ws://127.0.0.1:${front.address.port}/rpc`);
  await db.signin({ username: "root", password: PASS });
  await db.use({ namespace: "o", database });
  return db;
}

// Resolves once `done()` holds, polled; fails with `what()` past the deadline.
async function until(done, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  while (!(await done())) {
    if (Date.now() > deadline) assert.fail(what());
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const ROWS = 20_000;
const LATER = 50;

// `register(watcher, table)` starts the live query and resolves to its
// subscription. Each form has a database of its own, holding only the
// table: a table the front cannot tell from the text has every table of
// the database refreshed.
const forms = [
  ["a LIVE SELECT statement", async (db, table) => {
    const [id] = await db.query(`LIVE SELECT id, n, later, last FROM ${table} WHERE n >= 0;`).collect();
    return db.liveOf(id);
  }],
  ["the live method", (db, table) => db.live(new Table(table))],
  ["a LIVE SELECT of a table named as it runs", async (db, table) => {
    const [id] = await db.query("LIVE SELECT * FROM type::table($tb);", { tb: table }).collect();
    return db.liveOf(id);
  }],
];

for (const [n, [form, register]] of forms.entries()) {
  test(`${form} registered during a long write on its table sees the write and hears every write after it`, async () => {
    const table = "batch";
    const writer = await connect(`form${n}`);
    const watcher = await connect(`form${n}`);
    await writer.query(`DEFINE TABLE ${table} SCHEMALESS;`).collect();
    const refreshedBefore = (await front.held()).liveRefreshes;
    // Nothing else in flight (the sessions attached ahead of need are), so
    // the next call seen in flight is the write.
    await until(async () => {
      const held = await front.held();
      return held.inFlight === 0 && held.spareSessions === 4;
    }, () => "the front never settled");
    let written = false;
    const writing = writer.query(`BEGIN; FOR $i IN 0..${ROWS} { CREATE ${table} SET n = $i; }; COMMIT;`).collect()
      .then(() => {
        written = true;
      });
    await until(async () => written || (await front.held()).queriesInFlight > 0, () => "the write never reached the engine");
    assert.equal(written, false, "the write ended before the live query was registered: make it longer");

    const live = await register(watcher, table);
    const heard = [];
    live.subscribe((message) => {
      if (message.action === "CREATE") heard.push(message.value);
    });
    // The client's read after its subscription is answered, as the web app
    // makes it: the overlapping write, heard by no live query, is in it.
    const [[counted]] = await watcher.query(`SELECT count() AS n FROM ${table} GROUP ALL;`).collect();
    assert.equal(counted?.n, ROWS);
    await writing;
    assert.equal((await front.held()).liveRefreshes, refreshedBefore + 1);

    await writer.query(`FOR $i IN 0..${LATER} { CREATE ${table} SET n = $i, later = true; };`).collect();
    await writer.query(`CREATE ${table} SET n = ${LATER}, last = true;`).collect();
    // The engine keeps no order between the notifications of two calls: on
    // a busy machine the last create's can come before the loop's.
    await until(() => heard.filter((v) => v.later === true).length === LATER && heard.some((v) => v.last === true),
      () => `the live query heard ${heard.length} of the ${LATER + 1} creates after the write`, 120_000);
    // What it heard of the overlapping write itself is the engine's affair:
    // some of it or none, the read above has it all. Each later create is
    // heard once.
    assert.equal(heard.filter((v) => v.later === true || v.last === true).length, LATER + 1);
    await live.kill();
    await writer.close();
    await watcher.close();
  });
}

test("a live query registered while nothing runs is answered without a refresh", async () => {
  const db = await connect();
  await db.query("DEFINE TABLE quiet SCHEMALESS;").collect();
  const refreshedBefore = (await front.held()).liveRefreshes;
  const [id] = await db.query("LIVE SELECT * FROM quiet;").collect();
  const live = await db.liveOf(id);
  const other = await db.live(new Table("quiet"));
  assert.equal((await front.held()).liveRefreshes, refreshedBefore);
  await other.kill();
  const heard = [];
  live.subscribe((message) => heard.push(message.value));
  await db.query("CREATE quiet:one SET n = 1;").collect();
  await until(() => heard.length > 0, () => "the live query heard nothing");
  assert.equal(String(heard[0].id), "quiet:one");
  await live.kill();
  await db.close();
});

test("a live query registered while another call only reads is answered at once, without a refresh", async () => {
  const reader = await connect("reading");
  const watcher = await connect("reading");
  await reader.query("DEFINE TABLE still SCHEMALESS;").collect();
  const refreshedBefore = (await front.held()).liveRefreshes;
  let slept = false;
  const sleeping = reader.query("SLEEP 15s; SELECT * FROM still;").collect().then(() => {
    slept = true;
  });
  await until(async () => slept || (await front.held()).queriesInFlight > 0, () => "the sleep never reached the engine");
  const live = await watcher.live(new Table("still"));
  // Answered while the read still sleeps: a read holds no registration.
  assert.equal(slept, false, "the registration waited for a call that only reads");
  assert.equal((await front.held()).liveRefreshes, refreshedBefore);
  const heard = [];
  live.subscribe((message) => heard.push(message.value));
  await watcher.query("CREATE still:one SET n = 1;").collect();
  await until(() => heard.length > 0, () => "the live query heard nothing");
  await live.kill();
  await sleeping;
  await reader.close();
  await watcher.close();
});
