// A request sent once runs once. The official SDK takes a socket whose
// keep-alive goes unanswered for dead, opens a new one, signs in again and
// sends every call still unanswered again; a write already running (or
// done) then ran twice. A front in this process, so the engine's calls in
// flight and what the front keeps for copies show.

import assert from "node:assert/strict";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { Surreal } from "surrealdb";
import WebSocket from "ws";

import { RESENT_CUT, RESENT_NOT_KEPT } from "../../src/server/resent_calls.mjs";
import { FrontServer } from "../../src/server/server.mjs";
import { queryAsRoot, spawnTied } from "../helpers.mjs";

const PASS = "sent-once-pw";
const quiet = { error: () => {}, warn: () => {}, info: () => {}, debug: () => {}, enabled: () => false };
let front;
let asRoot;

before(async () => {
  front = await FrontServer.start({ url: "mem://", bind: "127.0.0.1:0", user: "root", pass: PASS, log: quiet });
  asRoot = { url: `http://127.0.0.1:${front.address.port}`, user: "root", pass: PASS };
  await queryAsRoot(asRoot, "once", "main", "DEFINE TABLE batch SCHEMALESS; DEFINE TABLE once SCHEMALESS; DEFINE TABLE counter SCHEMALESS;");
});
after(async () => {
  await front.close();
});

// Resolves once `done()` holds, polled; fails with `what()` past the deadline.
async function until(done, what, ms = 120_000) {
  const deadline = Date.now() + ms;
  while (!(await done())) {
    if (Date.now() > deadline) assert.fail(what());
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The SDK signed in as root at once/main, through `port`, hearing of each
// reconnection.
async function connect(port) {
  const db = new Surreal({ websocketImpl: WebSocket });
  const events = [];
  db.subscribe("reconnecting", () => events.push("reconnecting"));
  await db.connect(`ws://127.0.0.1:${port}/rpc`);
  await db.signin({ username: "root", password: PASS });
  await db.use({ namespace: "once", database: "main" });
  return { db, events };
}

// A TCP relay to the front whose connections the test cuts. While held, a
// new connection is taken but nothing of it reaches the front until the
// relay lets it go. `stop("up")` keeps what the client sends on the
// connections open now from the front, `stop("down")` what the front
// answers from the client (`stopped()` tells the bytes kept from it).
async function relay(to) {
  const pairs = new Set();
  const waiting = [];
  let held = false;
  const server = net.createServer((client) => {
    const join = () => {
      const upstream = net.connect(to, "127.0.0.1");
      const pair = { client, upstream, stopped: { up: false, down: false }, kept: { up: 0, down: 0 } };
      pairs.add(pair);
      const end = () => {
        client.destroy();
        upstream.destroy();
        pairs.delete(pair);
      };
      for (const s of [client, upstream]) {
        s.on("error", end);
        s.on("close", end);
      }
      const pass = (from, into, way) => from.on("data", (chunk) => {
        if (pair.stopped[way]) pair.kept[way] += chunk.length;
        else into.write(chunk);
      });
      pass(client, upstream, "up");
      pass(upstream, client, "down");
    };
    if (held) waiting.push(join);
    else join();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    hold: () => (held = true),
    stop: (way) => {
      for (const pair of pairs) pair.stopped[way] = true;
    },
    stopped: (way) => [...pairs].reduce((n, pair) => n + pair.kept[way], 0),
    cut: () => {
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
    },
    release: () => {
      held = false;
      for (const join of waiting.splice(0)) join();
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const ids = async (table) => (await queryAsRoot(asRoot, "once", "main", `RETURN array::sort(SELECT VALUE record::id(id) FROM ${table});`))[0];

test("a call longer than the SDK's keep-alive limit is answered once on the socket it came on, and writes its rows once", async () => {
  const { db, events } = await connect(front.address.port);
  // About a minute: the SDK pings every 30 s and gives a ping 10 s.
  const [, , committed] = await db.query("BEGIN; FOR $i IN 0..12 { CREATE batch SET n = $i; sleep(5s); }; COMMIT; RETURN 'committed';").collect()
    .then((r) => r.slice(-3));
  assert.equal(committed, "committed");
  assert.deepEqual(events, [], "the SDK took its socket for dead while the call ran");
  const [[counted]] = await queryAsRoot(asRoot, "once", "main", "SELECT count() AS n FROM batch GROUP ALL;");
  assert.equal(counted.n, 12);
  await db.close();
});

// The connection the call came on is cut before the call reached the
// front, while it runs, or once its answer was written to the socket and
// before the client read it; the SDK reconnects through the relay and sends
// it again.
const cases = [
  {
    name: "a write cut on its way to the front runs once, on the new connection",
    text: "CREATE once:a SET s = sleep(1s);",
    rows: ["a"],
    cut: "before",
    outcome: (answer) => assert.equal(String(answer[0][0].id), "once:a"),
  },
  {
    name: "a write that ended while its client was away answers the copy with what it answered then",
    text: "CREATE once:b SET s = sleep(1s);",
    rows: ["b"],
    // The copy comes only once the first run has ended and its answer is kept.
    cut: "running",
    held: true,
    outcome: (answer) => assert.equal(String(answer[0][0].id), "once:b"),
  },
  {
    name: "a write whose answer was too large to keep tells the copy it ran",
    text: "CREATE once:big SET pad = [string::repeat('x', 600000), string::repeat('y', 600000)], s = sleep(1s);",
    rows: ["big"],
    cut: "running",
    held: true,
    refused: RESENT_NOT_KEPT,
  },
  {
    name: "a write of statements that stopped before its next one as its connection closed tells the copy so",
    text: "CREATE once:c1 SET s = sleep(1s); CREATE once:c2;",
    rows: ["c1"],
    cut: "running",
    held: true,
    refused: RESENT_CUT,
  },
  {
    name: "a write its client came back for while it ran runs to its last statement and answers the copy",
    text: "CREATE once:d1 SET s = sleep(15s); CREATE once:d2;",
    rows: ["d1", "d2"],
    cut: "running",
    held: false,
    outcome: (answer) => assert.deepEqual(answer.map((rows) => String(rows[0].id)), ["once:d1", "once:d2"]),
  },
  {
    name: "a write whose answer was written to the socket and lost on the way answers the copy with it",
    text: "CREATE once:e SET tag = 'C';",
    rows: ["e"],
    cut: "after",
    outcome: (answer) => assert.equal(answer[0][0].tag, "C"),
  },
  {
    name: "a longer write whose answer was lost on the way answers the copy with it",
    text: "CREATE once:f SET s = sleep(2s);",
    rows: ["f"],
    cut: "after",
    outcome: (answer) => assert.equal(String(answer[0][0].id), "once:f"),
  },
];

for (const c of cases) {
  test(`sent again after a real reconnection: ${c.name}`, async () => {
    await queryAsRoot(asRoot, "once", "main", "DELETE once;");
    const path = await relay(front.address.port);
    const { db, events } = await connect(path.port);
    await until(async () => (await front.held()).inFlight === 0, () => "the front never settled");
    if (c.cut === "before") path.stop("up");
    if (c.cut === "after") path.stop("down");
    const sent = db.query(c.text).collect().then((answer) => ({ answer }), (error) => ({ error }));
    if (c.cut === "before") {
      await until(() => path.stopped("up") > 0, () => "the write never left the client");
    } else if (c.cut === "after") {
      await until(async () => path.stopped("down") > 0 && (await front.held()).inFlight === 0, () => "the write's answer was never written");
    } else {
      await until(async () => (await front.held()).queriesInFlight > 0, () => "the write never reached the engine");
    }
    if (c.held) path.hold();
    path.cut();
    if (c.held) {
      await until(async () => (await front.held()).inFlight === 0, () => "the first run never ended");
      path.release();
    } else if (c.held === false) {
      // The copy waits for the first run, or (were it run) runs beside it.
      await until(async () => {
        const held = await front.held();
        return held.resentWaiting === 1 || held.inFlight >= 2;
      }, () => "the copy never came");
      assert.ok((await front.held()).inFlight > 0, "the first run ended before its copy came: make it longer");
    }
    const got = await sent;
    assert.deepEqual(events, ["reconnecting"]);
    if (c.refused === undefined) {
      assert.equal(got.error, undefined, String(got.error?.message));
      c.outcome(got.answer);
    } else {
      assert.equal(got.error?.message, c.refused);
    }
    assert.deepEqual(await ids("once"), c.rows);
    // The copy's answer is let go of once the client has read it.
    await until(async () => (await front.held()).resentKept === 0, () => "the front still keeps an outcome whose answer its client read");
    assert.equal((await front.held()).resentWaiting, 0);
    await db.close();
    await path.close();
  });
}

// Two runs of one program, or two programs of one person, send the same
// n-th message byte for byte: the SDK numbers its requests from 1 in every
// process. The second run's write is its own, and runs.
test("a second run of a program whose first run was killed while its write ran runs its own write", async () => {
  await queryAsRoot(asRoot, "once", "main", "DELETE counter;");
  const url = `ws://127.0.0.1:${front.address.port}/rpc`;
  const text = "UPSERT counter:f SET n += 1 RETURN VALUE n; sleep(3s);";
  const program = fileURLToPath(new URL("sdk_program.mjs", import.meta.url));
  const run = () => {
    const child = spawnTied(process.execPath, [program, url, PASS, text], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const ended = new Promise((resolve) => child.on("close", (code, signal) => resolve({ code, signal, out })));
    return { child, ended };
  };
  const first = run();
  await until(async () => (await front.held()).queriesInFlight > 0, () => "the first run's write never reached the engine");
  await until(async () => (await ids("counter")).length === 1, () => "the first run's increment never landed");
  first.child.kill("SIGKILL");
  assert.equal((await first.ended).signal, "SIGKILL");
  const second = await run().ended;
  assert.equal(second.code, 0, second.out);
  assert.deepEqual(JSON.parse(second.out)[0], [2], `the second run was answered ${second.out}`);
  const [[n]] = await queryAsRoot(asRoot, "once", "main", "SELECT VALUE n FROM counter:f;");
  assert.equal(n, 2);
});

// The same message, byte for byte, from someone else after the first one's
// connection closed is that person's own call: it runs, and never gets the
// first one's answer.
test("a message like one whose connection closed runs for another principal and never gets its answer", async () => {
  await queryAsRoot(asRoot, "once", "main", `
    DEFINE TABLE OVERWRITE mine SCHEMALESS PERMISSIONS FULL;
    DEFINE ACCESS OVERWRITE member ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM member WHERE name = $name AND crypto::argon2::compare(pass, $pass))
      DURATION FOR TOKEN 15m, FOR SESSION 12h;
    DEFINE TABLE OVERWRITE member SCHEMALESS;
    CREATE member:ann SET name = 'ann', pass = crypto::argon2::generate('pw-ann');
    CREATE member:bob SET name = 'bob', pass = crypto::argon2::generate('pw-bob');
  `);
  const open = async (name) => {
    const ws = new WebSocket(`ws://127.0.0.1:${front.address.port}/rpc`, "json");
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    const answers = new Map();
    ws.on("message", (data) => {
      const msg = JSON.parse(data.toString());
      answers.get(msg.id)?.(msg);
    });
    const send = (text) => new Promise((resolve) => {
      answers.set(JSON.parse(text).id, resolve);
      ws.send(text);
    });
    const signedIn = await send(JSON.stringify({ id: `signin-${name}`, method: "signin", params: [{ ns: "once", db: "main", ac: "member", name, pass: `pw-${name}` }] }));
    assert.equal(signedIn.error, undefined, JSON.stringify(signedIn.error));
    return { ws, send };
  };
  const message = JSON.stringify({ id: "same", method: "query", params: ["CREATE mine SET owner = $auth, s = sleep(500ms) RETURN VALUE owner;"] });
  const ann = await open("ann");
  // What earlier tests' clients left kept for a copy, for minutes yet.
  const kept = (await front.held()).resentKept;
  ann.ws.send(message);
  await until(async () => (await front.held()).queriesInFlight > 0, () => "ann's write never reached the engine");
  ann.ws.terminate();
  await until(async () => (await front.held()).resentKept === kept + 1, () => "ann's outcome was never kept");
  const bob = await open("bob");
  const answer = await bob.send(message);
  assert.deepEqual(answer.result?.[0]?.result?.map(String), ["member:bob"], JSON.stringify(answer));
  const owners = await queryAsRoot(asRoot, "once", "main", "RETURN array::sort(SELECT VALUE record::id(owner) FROM mine);");
  assert.deepEqual(owners[0], ["ann", "bob"]);
  bob.ws.close();
});
