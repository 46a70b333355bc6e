// How many live queries a person follows, and what they cost the writers:
// a person's live queries are bounded over all her connections and refused
// past it in words, on every road she registers one; her live queries of
// one table in one session take one registration of the engine's, however
// many she follows, and each of them hears every write she may read, in
// the order the writes were made. A front in this process, reached over
// its websocket as the SDK and the service's live channel reach it.

import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { Surreal, Table } from "surrealdb";
import WebSocket from "ws";

import { FrontServer } from "../../src/server/server.mjs";
import { notingSocket, queryAsRoot } from "../helpers.mjs";

const PASS = "live-count-pw";
const LIMIT = 4;
const quiet = { error: () => {}, warn: () => {}, info: () => {}, debug: () => {}, enabled: () => false };
let front;
let asRoot;

// A front with the people and the table of these tests; `livesPerPerson`
// undefined takes its default.
async function open(livesPerPerson) {
  const started = await FrontServer.start({
    url: "mem://", bind: "127.0.0.1:0", user: "root", pass: PASS, log: quiet, livesPerPerson, systemAccesses: ["service"],
  });
  front = started;
  asRoot = { url: `http://127.0.0.1:${started.address.port}`, user: "root", pass: PASS };
  await queryAsRoot(asRoot, "app", "main", `
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    ${["account", "other", "service"].map((ac) => `DEFINE ACCESS ${ac} ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM person WHERE email = $email) DURATION FOR TOKEN 15m, FOR SESSION 12h;`).join("\n")}
    CREATE person:ann SET email = 'ann';
    CREATE person:bob SET email = 'bob';
    -- Rows under private/ she may not read.
    DEFINE TABLE t SCHEMALESS PERMISSIONS FOR select WHERE !string::starts_with(dir, 'private/') FOR create, update, delete NONE;
  `);
}
afterEach(async () => {
  await front?.close();
  front = undefined;
});

// The engine's registrations on `table`, as root sees them.
const engineLives = async (table) => {
  const [info] = await queryAsRoot(asRoot, "app", "main", `INFO FOR TABLE ${table};`);
  return Object.keys(info.lives ?? {}).length;
};

// A websocket of `email` signed in through `access`.
async function member(email, access = "account") {
  const socket = await notingSocket(front.address.port);
  const signedIn = await socket.call("signin", [{ ns: "app", db: "main", ac: access, email }]);
  assert.equal(signedIn.error, undefined, JSON.stringify(signedIn.error));
  return socket;
}

const REFUSED = new RegExp(`^The live query was not started: one person follows at most ${LIMIT} live queries at once`);
const liveIds = (answer) => (answer.result ?? []).filter((s) => s.type === "live" && s.status === "OK").map((s) => s.result);

test("a person's live queries past the bound are refused in words over all her connections and roads, and each that ends gives its place back", async () => {
  await open(LIMIT);
  const before = await engineLives("t");
  // Her own sign-in and the service's session for her are one person.
  const a = await member("ann");
  const b = await member("ann", "other");
  const sdk = new Surreal({ websocketImpl: WebSocket });
  await sdk.connect(`ws://127.0.0.1:${front.address.port}/rpc`);
  await sdk.signin({ namespace: "app", database: "main", access: "account", variables: { email: "ann" } });

  const two = await a.call("query", ["LIVE SELECT * FROM t; LIVE SELECT id FROM t WHERE dir = 'x/';"]);
  assert.equal(liveIds(two).length, 2, JSON.stringify(two));
  const byMethod = await b.call("live", ["t"]);
  assert.equal(byMethod.error, undefined, JSON.stringify(byMethod.error));
  // Two more would pass the bound: the whole text is refused, and nothing
  // of it is registered.
  const pastIt = await b.call("query", ["LIVE SELECT * FROM t; LIVE SELECT DIFF FROM t;"]);
  assert.match(pastIt.error?.message ?? "", REFUSED, JSON.stringify(pastIt));
  const fourth = await b.call("query", ["LIVE SELECT id FROM t WHERE dir = 'y/';"]);
  assert.equal(liveIds(fourth).length, 1, JSON.stringify(fourth));

  // At the bound, every road is refused in the same words.
  const roads = [
    ["a LIVE SELECT over the websocket", () => a.call("query", ["LIVE SELECT * FROM t;"]).then((r) => r.error?.message)],
    ["the live method", () => b.call("live", ["t"]).then((r) => r.error?.message)],
    ["the SDK's live query", () => sdk.query("LIVE SELECT * FROM t").collect().then(() => "registered", (e) => e.message)],
  ];
  for (const [road, register] of roads) assert.match(String(await register()), REFUSED, road);
  // Another person, and the system's own programs, are not held to hers.
  const bob = await member("bob");
  assert.equal(liveIds(await bob.call("query", ["LIVE SELECT * FROM t;"])).length, 1);
  const service = await member("ann", "service");
  for (let i = 0; i <= LIMIT; i++) assert.equal(liveIds(await service.call("query", ["LIVE SELECT * FROM t;"])).length, 1);

  // A kill gives its place back, and so does a connection that closes.
  assert.equal((await a.call("kill", [liveIds(two)[0]])).error, undefined);
  assert.equal(liveIds(await a.call("query", ["LIVE SELECT * FROM t;"])).length, 1);
  assert.match(String(await roads[0][1]()), REFUSED);
  b.close();
  await b.closed;
  let placed = [];
  const deadline = Date.now() + 60_000;
  // Her sessions on the closed socket end as it closes, a moment after.
  while (placed.length < 2 && Date.now() < deadline) {
    const answer = await a.call("query", ["LIVE SELECT * FROM t;"]);
    if (answer.error === undefined) placed.push(...liveIds(answer));
    else await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(placed.length, 2, "the closed connection's live queries never gave their places back");
  assert.match(String(await roads[0][1]()), REFUSED);

  for (const s of [a, bob, service]) s.close();
  await sdk.close();
  await Promise.all([a.closed, bob.closed, service.closed]);
  const settled = Date.now() + 60_000;
  while ((await engineLives("t")) !== before && Date.now() < settled) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(await engineLives("t"), before, "live queries were left in the engine");
});

test("a person's many live queries of a table take one registration of the engine's, and each hears every write she may read, in order", { timeout: 240_000 }, async () => {
  await open(undefined);
  const before = await engineLives("t");
  const ann = await member("ann");
  // The web app's Files query for two folders, many times over (as many
  // tabs of one page would), a query of every row and a DIFF of every row:
  // what the engine registers reads the same for all but the DIFF.
  const follows = [
    ...Array.from({ length: 12 }, () => ["LIVE SELECT id, dir FROM t WHERE string::starts_with(dir, $dir);", { dir: "a/" }, (n) => n.dir.startsWith("a/")]),
    ...Array.from({ length: 6 }, () => ["LIVE SELECT id, dir FROM t WHERE string::starts_with(dir, $dir);", { dir: "b/" }, (n) => n.dir.startsWith("b/")]),
    ["LIVE SELECT * FROM t", {}, () => true],
    ["LIVE SELECT VALUE n FROM t WHERE n % 2 = 0", {}, (n) => n.n % 2 === 0],
    ["LIVE SELECT DIFF FROM t", {}, () => true],
  ];
  const ids = [];
  for (const [text, vars] of follows) {
    const answer = await ann.call("query", [text, vars]);
    assert.equal(liveIds(answer).length, 1, `${text}: ${JSON.stringify(answer)}`);
    ids.push(liveIds(answer)[0]);
  }
  assert.equal(await engineLives("t") - before, 2, "her live queries of one table took a registration each");
  // The SDK's own live queries name the table by a parameter of the call.
  const sdk = new Surreal({ websocketImpl: WebSocket });
  await sdk.connect(`ws://127.0.0.1:${front.address.port}/rpc`);
  await sdk.signin({ namespace: "app", database: "main", access: "account", variables: { email: "ann" } });
  const sdkHeard = [[], []];
  for (const into of sdkHeard) {
    const live = await sdk.live(new Table("t"));
    live.subscribe((message) => {
      if (message.action === "CREATE") into.push(Number(String(message.recordId).split(":")[1]));
    });
  }
  assert.equal(await engineLives("t") - before, 3, "the SDK's live queries of one table took a registration each");

  // A burst: bulk inserts as the watcher writes, and single writes beside
  // them, rows under private/ among them, which she never hears of.
  const rows = Array.from({ length: 600 }, (_, n) => ({ id: n, n, dir: ["a/x/", "b/", "private/", "c/"][n % 4] }));
  for (let at = 0; at < 400; at += 100) {
    await queryAsRoot(asRoot, "app", "main", "INSERT INTO t $rows RETURN NONE;", { rows: rows.slice(at, at + 100) });
  }
  for (const row of rows.slice(400)) await queryAsRoot(asRoot, "app", "main", "CREATE t CONTENT $row RETURN NONE;", { row });
  const visible = rows.filter((r) => !r.dir.startsWith("private/"));
  const expected = follows.map(([, , heard]) => visible.filter(heard).map((r) => r.n));
  const heard = (id) => ann.notes.filter((note) => note.id === id && note.action === "CREATE").map((note) => Number(String(note.record).split(":")[1]));
  const deadline = Date.now() + 180_000;
  while (!ids.every((id, k) => heard(id).length >= expected[k].length) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  ids.forEach((id, k) => assert.deepEqual(heard(id), expected[k], `${follows[k][0]} ${JSON.stringify(follows[k][1])}`));
  const all = visible.map((r) => r.n);
  while (!sdkHeard.every((h) => h.length >= all.length) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  for (const h of sdkHeard) assert.deepEqual(h, all, "what the SDK's live query heard");
  // (A record user's live queries end with the kill method or with her
  // connection, not the KILL statement the SDK's kill() sends.)
  await sdk.close();
  while ((await engineLives("t")) - before !== 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));

  // Her live queries end one by one; the registration they share ends with
  // the last, and the rest hear on meanwhile.
  for (const id of ids.slice(0, -2)) assert.equal((await ann.call("kill", [id])).error, undefined);
  assert.equal(await engineLives("t") - before, 2);
  await queryAsRoot(asRoot, "app", "main", "CREATE t:1000 SET n = 1000, dir = 'a/';");
  await ann.noteWhere((note) => note.id === ids.at(-2) && note.result === 1000, "of the write after the kills");
  for (const id of ids.slice(-2)) assert.equal((await ann.call("kill", [id])).error, undefined);
  assert.equal(await engineLives("t"), before);
  ann.close();
  await ann.closed;
});
