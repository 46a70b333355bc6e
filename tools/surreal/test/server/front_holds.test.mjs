// What the front holds once its clients are gone: a front in this process,
// so its counts can be read. Every engine session a request or a websocket
// opened is detached when it ends, whichever way it ends; only the bearer
// sessions kept for reuse stay, no more of them than the pool keeps; and a
// statement that runs on after its client left stops at the front's time
// bound (2 s here).

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import WebSocket from "ws";

import { FrontServer } from "../../src/server/server.mjs";

const PASS = "holds-pw";
const quiet = { error: () => {}, warn: () => {}, info: () => {}, debug: () => {}, enabled: () => false };
let front;
let url;

before(async () => {
  front = await FrontServer.start({ url: "mem://", bind: "127.0.0.1:0", user: "root", pass: PASS, log: quiet, statementSeconds: 2 });
  url = `http://127.0.0.1:${front.address.port}`;
  const schema = `
    DEFINE TABLE member SCHEMAFULL PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE FIELD name ON member TYPE string;
    DEFINE ACCESS member ON DATABASE TYPE RECORD SIGNIN (SELECT * FROM member WHERE name = $name) DURATION FOR TOKEN 1h;
    DEFINE TABLE note SCHEMALESS PERMISSIONS FULL;
    CREATE member:1 SET name = 'm1';`;
  const res = await fetch(`${url}/sql`, {
    method: "POST",
    headers: { Authorization: `Basic ${Buffer.from(`root:${PASS}`).toString("base64")}`, "Surreal-NS": "h", "Surreal-DB": "h", Accept: "application/json" },
    body: schema,
  });
  assert.equal(res.status, 200, await res.text());
});
after(async () => {
  await front.close();
});

const signin = { ns: "h", db: "h", ac: "member", name: "m1" };

async function token() {
  const res = await fetch(`${url}/signin`, { method: "POST", headers: { Accept: "application/json" }, body: JSON.stringify(signin) });
  assert.equal(res.status, 200);
  return (await res.json()).token;
}

// What the front holds once nothing is under way: the engine's sessions
// less those it attaches ahead of need (which it keeps the same number
// of), waited for until nothing is in flight and the spare sessions are
// all attached, since a socket's sessions are closed after its close event.
async function settled() {
  let held;
  for (let tries = 0; tries < 1500; tries++) {
    held = await front.held();
    // The call that asked counts itself.
    if (held.inFlight <= 1 && held.engineSessions !== null && held.spareSessions === 4 && held.websockets === 0) {
      const again = await front.held();
      if (again.engineSessions === held.engineSessions) return { ...again, ownSessions: again.engineSessions - again.spareSessions };
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`the front never settled: ${JSON.stringify(held)}`);
}

function socket() {
  const ws = new WebSocket(`${url.replace("http", "ws")}/rpc`, "json");
  const waiting = new Map();
  let next = 1;
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  const call = (method, params = [], session = undefined) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params, ...(session === undefined ? {} : { session }) }));
  });
  const open = new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const closed = new Promise((resolve) => ws.once("close", resolve));
  return { ws, open, call, closed };
}

test("websockets closed or dropped leave no engine session, live query or listener behind", async () => {
  const before = await settled();
  const ends = [];
  for (let n = 0; n < 6; n++) {
    const s = socket();
    await s.open;
    assert.equal((await s.call("signin", [signin])).error, undefined);
    assert.equal((await s.call("live", ["note"])).error, undefined);
    assert.equal((await s.call("attach", [], "side")).error, undefined);
    assert.equal((await s.call("signin", [signin], "side")).error, undefined);
    assert.equal((await s.call("query", ["LIVE SELECT * FROM note"], "side")).error, undefined);
    assert.equal((await s.call("begin", [], "side")).error, undefined);
    // An attached session that never signed in, and one gone mid-sign-in.
    assert.equal((await s.call("attach", [], "idle")).error, undefined);
    void s.call("signin", [signin], "late");
    void s.call("attach", [], "late");
    if (n % 2 === 0) s.ws.close();
    else s.ws.terminate();
    ends.push(s.closed);
  }
  await Promise.all(ends);
  const held = await settled();
  assert.deepEqual({ own: held.ownSessions, ws: held.wsSessions, listeners: held.listeners },
    { own: before.ownSessions, ws: 0, listeners: 0 });
  // The engine ran no live query of theirs on: a write notifies no one.
  const lives = await fetch(`${url}/sql`, {
    method: "POST",
    headers: { Authorization: `Basic ${Buffer.from(`root:${PASS}`).toString("base64")}`, "Surreal-NS": "h", "Surreal-DB": "h", Accept: "application/json" },
    body: "INFO FOR TABLE note",
  });
  assert.deepEqual((await lives.json())[0].result.lives, {});
});

test("requests keep no engine session but the pool's, and the pool keeps no more than its bound", async () => {
  const before = await settled();
  const bearer = (t) => ({ Authorization: `Bearer ${t}`, "Surreal-NS": "h", "Surreal-DB": "h", Accept: "application/json" });
  // Sessions that cannot be kept: a refused token, a transaction begun and
  // never ended, a query that failed.
  assert.equal((await fetch(`${url}/sql`, { method: "POST", headers: bearer("not-a-token"), body: "RETURN 1" })).status, 401);
  const kept = await token();
  const begun = await fetch(`${url}/rpc`, { method: "POST", headers: bearer(kept), body: JSON.stringify({ id: 1, method: "begin", params: [] }) });
  assert.equal(begun.status, 200);
  assert.equal((await fetch(`${url}/sql`, { method: "POST", headers: bearer(kept), body: "SELEC nothing" })).status, 400);
  assert.equal((await settled()).ownSessions, before.ownSessions);
  // One token used twice is one kept session; more tokens than the pool
  // keeps leave it full and no more engine sessions open than it holds.
  for (let i = 0; i < 2; i++) assert.equal((await fetch(`${url}/sql`, { method: "POST", headers: bearer(kept), body: "RETURN 1" })).status, 200);
  assert.equal((await settled()).pooled, before.pooled + 1);
  const tokens = await Promise.all(Array.from({ length: 70 }, () => token()));
  for (const t of tokens) assert.equal((await fetch(`${url}/sql`, { method: "POST", headers: bearer(t), body: "RETURN 1" })).status, 200);
  const held = await settled();
  assert.equal(held.pooled, 64);
  assert.equal(held.ownSessions, before.ownSessions - before.pooled + 64);
});

test("a member's statement whose client has gone stops in the engine", async () => {
  // A loop of a billion cheap steps: some 36 minutes unbounded.
  const LOOP = "FOR $i IN 0..1000000000 { LET $x = $i; };";
  const inFlight = async () => (await front.held()).queriesInFlight;
  const roads = [
    ["/sql", async (t) => {
      const gone = new AbortController();
      const sent = fetch(`${url}/sql`, {
        method: "POST", headers: { Authorization: `Bearer ${t}`, "Surreal-NS": "h", "Surreal-DB": "h" }, body: LOOP, signal: gone.signal,
      }).catch(() => null);
      return async () => {
        gone.abort();
        await sent;
      };
    }],
    ["the websocket", async (t) => {
      const s = socket();
      await s.open;
      assert.equal((await s.call("authenticate", [t])).error, undefined);
      void s.call("query", [LOOP]);
      return async () => {
        s.ws.terminate();
        await s.closed;
      };
    }],
  ];
  for (const [road, send] of roads) {
    const leave = await send(await token());
    for (let tries = 0; (await inFlight()) === 0; tries++) {
      assert.ok(tries < 3000, `${road}: the loop never ran`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await leave();
    const deadline = Date.now() + 60_000;
    while ((await inFlight()) > 0) {
      assert.ok(Date.now() < deadline, `${road}: the loop ran on in the engine a minute after its client left`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
});
