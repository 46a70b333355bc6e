// The front as a hostile client finds it: malformed requests and frames,
// resets, work before a sign-in, uploads without credentials, slow and
// noisy neighbours, and other principals' live queries and transactions.

import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { CborCodec } from "surrealdb";
import WebSocket from "ws";

import { basic, sqlAsRoot, startFront } from "../helpers.mjs";

const codec = new CborCodec({});
const launcher = fileURLToPath(new URL("../../surreal", import.meta.url));

let front;
before(async () => {
  front = await startFront({ log: "debug" });
  await sqlAsRoot(front, "app", "main", `
    DEFINE TABLE secret SCHEMALESS PERMISSIONS NONE;
    DEFINE TABLE watch SCHEMALESS PERMISSIONS FULL;
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE ACCESS account ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass))
      DURATION FOR TOKEN 15m, FOR SESSION 12h;
    CREATE person:alice SET email = 'alice@example.com', pass = crypto::argon2::generate('pw-alice');
    CREATE secret:1 SET v = 'classified';
  `);
});
after(async () => {
  await front?.stop();
});

const post = (path, body, headers = {}) => fetch(`${front.url}${path}`, { method: "POST", headers, body });
const rootHeaders = () => ({ Authorization: basic(front.user, front.pass), "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" });
const rootCreds = () => ({ user: front.user, pass: front.pass });
const aliceCreds = { ns: "app", db: "main", ac: "account", email: "alice@example.com", pass: "pw-alice" };

async function assertUp() {
  assert.equal((await fetch(`${front.url}/health`)).status, 200);
  const rows = await sqlAsRoot(front, "app", "main", "SELECT VALUE v FROM secret");
  assert.deepEqual(rows[0].result, ["classified"]);
}

// Resolves when the front's log holds a line matching `pattern`.
function logged(f, pattern) {
  return new Promise((resolve) => {
    const check = () => {
      if (pattern.test(f.output())) {
        f.child.stdout.off("data", check);
        resolve();
        return true;
      }
      return false;
    };
    if (!check()) f.child.stdout.on("data", check);
  });
}

function openSocket(protocol = "json") {
  const ws = new WebSocket(`ws://127.0.0.1:${front.port}/rpc`, protocol);
  const waiting = new Map();
  const notes = [];
  const noteWaiters = [];
  let next = 1;
  ws.on("message", (data, binary) => {
    const msg = binary ? codec.decode(new Uint8Array(data)) : JSON.parse(data.toString());
    if (msg.id !== undefined && msg.id !== null && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    } else {
      notes.push(msg);
      for (const w of noteWaiters.splice(0)) w();
    }
  });
  const send = (msg) => ws.send(protocol === "cbor" ? codec.encode(msg) : JSON.stringify(msg));
  const call = (method, params = [], extra = {}) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      send({ id, method, params, ...extra });
    });
  // Resolves with the notes once one satisfies `pred`.
  const noteWhere = async (pred) => {
    while (!notes.some(pred)) await new Promise((r) => noteWaiters.push(r));
    return notes;
  };
  const ready = new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const close = () => new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) return resolve();
    ws.once("close", resolve);
    ws.close();
  });
  return { ws, call, send, notes, noteWhere, ready, close };
}

async function rootSocket(protocol = "json") {
  const s = openSocket(protocol);
  await s.ready;
  assert.equal((await s.call("signin", [rootCreds()])).error, undefined);
  assert.equal((await s.call("use", ["app", "main"])).error, undefined);
  return s;
}

async function namespaces() {
  const rows = await sqlAsRoot(front, "app", "main", "INFO FOR ROOT");
  return Object.keys(rows[0].result.namespaces);
}

// ---- malformed requests ------------------------------------------------------

describe("requests the engine must never see", () => {
  test("a use that names a database but no namespace is refused everywhere", async () => {
    const s = openSocket();
    await s.ready;
    // Not signed in: remembered state is checked too.
    assert.match((await s.call("use", [null, "x"])).error.message, /without namespace/);
    assert.equal((await s.call("signin", [rootCreds()])).error, undefined);
    assert.match((await s.call("use", [null, "x"])).error.message, /without namespace/);
    assert.equal((await s.call("use", ["a", null])).error, undefined);
    assert.match((await s.call("use", [null, "x"])).error.message, /without namespace/);
    await s.close();

    // Over CBOR, NONE keeps the namespace; only a null one is refused.
    const c = openSocket("cbor");
    await c.ready;
    assert.deepEqual((await c.call("use", [undefined, "x"])).result, { namespace: "main", database: "x" });
    assert.match((await c.call("use", [null, "x"])).error.message, /without namespace/);
    await c.call("signin", [rootCreds()]);
    assert.deepEqual((await c.call("query", ["RETURN [session::ns(), session::db()]"])).result[0].result, ["main", "x"]);
    await c.close();

    const rpc = await post("/rpc", JSON.stringify({ id: 1, method: "use", params: [null, "x"] }), rootHeaders());
    assert.match((await rpc.json()).error.message, /without namespace/);
    // A database header alone keeps the namespace a new session starts in.
    const onlyDb = await post("/sql", "RETURN [session::ns(), session::db()]", { Authorization: basic(front.user, front.pass), "Surreal-DB": "x", Accept: "application/json" });
    assert.deepEqual((await onlyDb.json())[0].result, ["main", "x"]);
    const rootToken = (await (await post("/signin", JSON.stringify(rootCreds()), { "Content-Type": "application/json" })).json()).token;
    for (let i = 0; i < 2; i++) {
      const bearerDb = await post("/sql", "RETURN session::db()", { Authorization: `Bearer ${rootToken}`, "Surreal-DB": "y", Accept: "application/json" });
      assert.equal((await bearerDb.json())[0].result, "y");
    }

    const shell = await new Promise((resolve) => {
      const child = execFile(launcher, ["sql", "--endpoint", front.url, "--user", front.user, "--hide-welcome"],
        { env: { PATH: process.env.PATH, SURREAL_PASS: front.pass }, timeout: 30_000 },
        (error, stdout, stderr) => resolve({ code: error ? error.code ?? 1 : 0, stdout, stderr }));
      child.stdin.end("USE DB x;\nUSE NS shellns;\nUSE DB two;\nRETURN 1;\n");
    });
    assert.notEqual(shell.code, 0);
    assert.match(shell.stderr, /without namespace/);
    assert.match(shell.stdout, /"database":"two","namespace":"shellns"/);
    await assertUp();
  });

  test("parameters of the wrong shape answer an error", async () => {
    const s = await rootSocket();
    const cases = [
      ["unknown method", "drop_everything", [], -32601],
      ["sign-in without an object", "signin", ["root"], -32602],
      ["sign-in with a numeric namespace", "signin", [{ ns: 5, user: "x", pass: "y" }], -32602],
      ["authenticate without a token", "authenticate", [5], -32602],
      ["query without text", "query", [5], -32602],
      ["query with a list of variables", "query", ["RETURN 1", [1]], -32602],
      ["use with a number", "use", [1, 2], -32602],
      ["let without a name", "let", [1, 2], -32602],
      ["kill without an id", "kill", [], -32602],
      ["commit with an object", "commit", [{}], -32602],
    ];
    for (const [name, method, params, code] of cases) {
      const answer = await s.call(method, params);
      assert.equal(answer.error?.code, code, name);
    }
    // Not arrays, not objects, not requests.
    for (const raw of ['{"id":1,"method":"query","params":"RETURN 1"}', "[1,2]", "null", "{", '{"id":1}']) {
      const before = s.notes.length;
      s.ws.send(raw);
      await s.noteWhere(() => s.notes.length > before);
      assert.ok(s.notes.at(-1).error, raw);
    }
    await s.close();
    await assertUp();
  });
});

// ---- the wire ----------------------------------------------------------------

function rawUpgrade(path = "/rpc") {
  return new Promise((resolve, reject) => {
    const sock = net.connect(front.port, "127.0.0.1");
    sock.once("error", reject);
    sock.once("connect", () => {
      sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json\r\n\r\n");
    });
    let head = "";
    const onData = (d) => {
      head += d.toString("latin1");
      if (head.includes("\r\n\r\n")) {
        sock.off("data", onData);
        sock.off("error", reject);
        sock.on("error", () => {});
        resolve({ sock, head });
      }
    };
    sock.on("data", onData);
  });
}

const closedSocket = (sock) => new Promise((resolve) => (sock.destroyed ? resolve() : sock.once("close", resolve)));

// A client frame: first byte, then the masked payload.
function frame(first, payload, { mask = true } = {}) {
  const len = payload.length;
  const head = len < 126 ? [first, (mask ? 0x80 : 0) | len] : [first, (mask ? 0x80 : 0) | 126, len >> 8, len & 0xff];
  if (!mask) return Buffer.concat([Buffer.from(head), payload]);
  const key = Buffer.from([1, 2, 3, 4]);
  const body = Buffer.from(payload.map((b, i) => b ^ key[i % 4]));
  return Buffer.concat([Buffer.from(head), key, body]);
}

describe("protocol errors end their own connection only", () => {
  test("malformed websocket frames from a client that never signed in", async () => {
    const hello = Buffer.from('{"id":1,"method":"ping"}');
    const cases = [
      ["reserved bit set", frame(0x80 | 0x40 | 0x1, hello)],
      ["invalid opcode", frame(0x83, hello)],
      ["invalid UTF-8 in a text frame", frame(0x81, Buffer.from([0xff, 0xfe, 0xfd]))],
      ["header declaring more than the message limit", Buffer.from([0x82, 0x80 | 127, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4])],
      ["header declaring more than 2^53 bytes", Buffer.from([0x82, 0x80 | 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff])],
      ["unmasked client frame", frame(0x81, hello, { mask: false })],
      ["fragmented control frame", frame(0x09, Buffer.from("x"))],
      ["continuation without a start", frame(0x80, hello)],
    ];
    const bystander = await rootSocket();
    for (const [name, bytes] of cases) {
      const { sock, head } = await rawUpgrade();
      assert.match(head, /^HTTP\/1\.1 101/, name);
      sock.write(bytes);
      await closedSocket(sock);
      assert.equal((await fetch(`${front.url}/health`)).status, 200, name);
    }
    // Another client's connection is untouched.
    assert.equal((await bystander.call("query", ["RETURN 1"])).result[0].result, 1);
    await bystander.close();
  });

  test("resets: during an upgrade to another path, a handshake and a body", async () => {
    for (let i = 0; i < 20; i++) {
      for (const path of ["/elsewhere", "/rpc"]) {
        const sock = net.connect(front.port, "127.0.0.1");
        sock.on("error", () => {});
        await new Promise((r) => sock.once("connect", r));
        sock.write(`GET ${path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`);
        sock.resetAndDestroy();
      }
      const body = net.connect(front.port, "127.0.0.1");
      body.on("error", () => {});
      await new Promise((r) => body.once("connect", r));
      body.write(`POST /sql HTTP/1.1\r\nHost: x\r\nAuthorization: ${basic(front.user, front.pass)}\r\nContent-Length: 100000\r\n\r\nRETURN`);
      body.resetAndDestroy();
    }
    const { sock } = await rawUpgrade("/rpc");
    sock.resetAndDestroy();
    await assertUp();
  });

  test("a run of random frames and resets leaves the server up", async () => {
    let seed = 0x2545f491;
    const rand = (n) => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) % n;
    };
    for (let i = 0; i < 60; i++) {
      const { sock } = await rawUpgrade();
      const bytes = Buffer.from(Array.from({ length: 1 + rand(64) }, () => rand(256)));
      if (rand(2) === 0) bytes[0] = [0x81, 0x82, 0x88, 0x89, 0x8a, 0x01, 0xc1, 0x8f][rand(8)];
      if (rand(2) === 0 && bytes.length > 1) bytes[1] |= 0x80;
      sock.write(bytes);
      if (rand(3) === 0) {
        sock.resetAndDestroy();
      } else {
        sock.end();
        await closedSocket(sock);
      }
    }
    await assertUp();
  });
});

// ---- before a sign-in --------------------------------------------------------

describe("before a sign-in", () => {
  test("use and Surreal-NS/Surreal-DB headers create nothing", async () => {
    const s = openSocket();
    await s.ready;
    assert.deepEqual((await s.call("use", ["evil_ws", "evil_db"])).result, { namespace: "evil_ws", database: "evil_db" });
    assert.equal((await s.call("query", ["INFO FOR DB"])).error?.code, -32002);
    await s.close();
    const ping = await post("/rpc", JSON.stringify({ id: 1, method: "ping" }), { "Surreal-NS": "evil_http", "Surreal-DB": "evil_db", Accept: "application/json" });
    assert.equal(ping.status, 200);
    const query = await post("/rpc", JSON.stringify({ id: 1, method: "query", params: ["INFO FOR DB"] }), { "Surreal-NS": "evil_http2", "Surreal-DB": "evil_db" });
    assert.equal(query.status, 401);
    const names = await namespaces();
    for (const evil of ["evil_ws", "evil_http", "evil_http2"]) assert.ok(!names.includes(evil), `${evil} in ${names}`);  // absence-marker: structural (whole names in a list)
  });

  test("a use before the sign-in holds once signed in, with a password or a token", async () => {
    const s = openSocket("cbor");
    await s.ready;
    await s.call("use", ["app", "main"]);
    assert.equal((await s.call("signin", [rootCreds()])).error, undefined);
    assert.equal((await s.call("query", ["SELECT VALUE v FROM secret"])).result[0].result[0], "classified");
    const token = (await s.call("signin", [rootCreds()])).result;
    await s.close();

    const t = openSocket();
    await t.ready;
    await t.call("use", ["app", "main"]);
    assert.equal((await t.call("authenticate", [token])).error, undefined);
    assert.deepEqual((await t.call("query", ["SELECT VALUE v FROM secret"])).result[0].result, ["classified"]);
    await t.close();
  });

  test("credentials are checked before a body is read", { timeout: 60_000 }, async () => {
    const upload = (path, headers) => new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port: front.port, method: "POST", path, headers: { "Content-Length": 250 << 20, ...headers } });
      let answered = false;
      req.on("response", (res) => {
        answered = true;
        res.resume();
        req.destroy();
        resolve(res.statusCode);
      });
      // The server lingers after refusing an unread upload, so the answer
      // always arrives before any reset.
      req.on("error", (e) => {
        if (!answered) reject(e);
      });
      // One megabyte of the promised 250: the answer must not wait for more.
      req.write(Buffer.alloc(1 << 20, 0x20));
    });
    assert.equal(await upload("/import", { "Surreal-NS": "app", "Surreal-DB": "main" }), 401);
    assert.equal(await upload("/sql", { Authorization: "Bearer not.a.token" }), 401);
    assert.equal(await upload("/import", { Authorization: basic(front.user, "wrong") }), 401);
    const alice = (await (await post("/signin", JSON.stringify(aliceCreds), { "Content-Type": "application/json" })).json()).token;
    assert.equal(await upload("/import", { Authorization: `Bearer ${alice}`, "Surreal-NS": "app", "Surreal-DB": "main" }), 403);
    // A small refused request keeps its connection for the next one.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const small = (auth) => new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port: front.port, method: "POST", path: "/sql", agent, headers: { Authorization: auth, "Surreal-NS": "app", "Surreal-DB": "main" } }, (res) => {
        res.resume();
        res.on("end", () => resolve({ status: res.statusCode, reused: req.reusedSocket }));
      });
      req.on("error", reject);
      req.end("RETURN 1");
    });
    assert.deepEqual(await small("Bearer not.a.token"), { status: 401, reused: false });
    assert.deepEqual(await small(basic(front.user, front.pass)), { status: 200, reused: true });
    agent.destroy();
    // Without credentials only a small body is read at all.
    assert.equal(await upload("/rpc", {}), 413);
    assert.equal(await upload("/signin", {}), 413);
    await assertUp();
  });

  test("a refused upload still being sent gets its answer, not a reset", async () => {
    const sock = net.connect({ port: front.port, host: "127.0.0.1", allowHalfOpen: true });
    let answer = "";
    sock.on("data", (d) => (answer += d.toString("latin1")));
    const ended = new Promise((resolve) => sock.once("end", resolve));
    const failed = new Promise((resolve) => sock.once("error", resolve));
    await new Promise((resolve) => sock.once("connect", resolve));
    sock.write(`POST /sql HTTP/1.1\r\nHost: x\r\nAuthorization: ${basic(front.user, front.pass)}\r\nContent-Length: ${(16 << 20) + 1}\r\n\r\n`);
    await ended;
    assert.match(answer, /^HTTP\/1\.1 413 /);
    // The client goes on sending after the answer and the server's close, as
    // a slow one would: its writes must still land.
    const write = (bytes) => new Promise((resolve) => sock.write(bytes, resolve));
    for (let i = 0; i < 4; i++) {
      const outcome = await Promise.race([write(Buffer.alloc(1 << 20, 0x20)), failed]);
      assert.equal(outcome?.code, undefined, `write ${i} failed`);
    }
    sock.end();
    await closedSocket(sock);
  });

  test("a large message from a socket that never signed in is refused unread", async () => {
    const s = openSocket();
    await s.ready;
    const big = { ns: "app", db: "main", ac: "account", email: "x".repeat(100_000), pass: "y" };
    const answer = await new Promise((resolve) => {
      s.ws.once("message", (d) => resolve(JSON.parse(d.toString())));
      s.ws.send(JSON.stringify({ id: 1, method: "signin", params: [big] }));
    });
    assert.equal(answer.error.code, -32600);
    await s.close();
  });
});

// ---- neighbours ------------------------------------------------------------

describe("one client does not hold up another", () => {
  test("a slow query, a large sign-in and a run of wrong passwords stall nobody else", async () => {
    const slowSocket = await rootSocket();
    let slowDone = false;
    const slow = slowSocket.call("query", ["RETURN sleep(10s)"]).then((r) => {
      slowDone = true;
      return r;
    });
    const noisy = openSocket();
    await noisy.ready;
    let noisyDone = false;
    const burst = Promise.all([
      noisy.call("signin", [{ ...aliceCreds, email: "x".repeat(60_000) }]),
      ...Array.from({ length: 40 }, () => noisy.call("signin", [{ user: front.user, pass: "wrong" }])),
    ]).then(() => {
      noisyDone = true;
    });

    const other = await rootSocket("cbor");
    assert.equal((await other.call("query", ["RETURN 1"])).result[0].result, 1);
    const token = (await other.call("signin", [rootCreds()])).result;
    const overHttp = await post("/sql", "RETURN 2", { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" });
    assert.equal((await overHttp.json())[0].result, 2);
    // A second session on the slow socket is not behind the first.
    const sid = "5d1f8a2e-3c4b-4a59-8e6f-7a8b9c0d1e2f";
    await slowSocket.call("attach", [], { session: sid });
    await slowSocket.call("authenticate", [token], { session: sid });
    assert.equal((await slowSocket.call("query", ["RETURN 3"], { session: sid })).result[0].result, 3);
    assert.equal(slowDone, false);
    assert.equal(noisyDone, false);
    // The slow query need not be waited for: closing its socket ends its session.
    for (const s of [slowSocket, noisy, other]) await s.close();
  });

  test("a session's requests still run in the order they were sent", async () => {
    const s = await rootSocket();
    // Sent without waiting: each request sees the one before it.
    const answers = [s.call("use", ["app", "ordered"]), s.call("let", ["n", 1])];
    for (let i = 2; i <= 20; i++) answers.push(s.call("let", ["n", i]));
    answers.push(s.call("query", ["RETURN [$n, session::db()]"]));
    const last = (await Promise.all(answers)).at(-1);
    assert.deepEqual(last.result[0].result, [20, "ordered"]);
    await s.close();
  });
});

// ---- ownership ---------------------------------------------------------------

describe("a client that goes away", () => {
  // Each case ends its connection while the query sleeps between its first
  // and its last statement; the front says when it stopped the query.
  test("stops its query before the next statement, over HTTP and over a websocket", { timeout: 600_000 }, async () => {
    const held = async (id) => (await sqlAsRoot(front, "app", "main", `SELECT VALUE id FROM ${id}`))[0].result.length;
    const appear = async (id) => {
      while ((await held(id)) === 0) await new Promise((r) => setTimeout(r, 20));
    };
    const stopsSoFar = () => front.output().split("stopped before its next statement").length - 1;
    const cases = [
      ["http", (text) => {
        const req = http.request(`${front.url}/sql`, { method: "POST", headers: rootHeaders() });
        req.on("error", () => {});
        req.end(text);
        return () => req.destroy();
      }],
      ["ws", (text) => {
        const ws = new WebSocket(`ws://127.0.0.1:${front.port}/rpc`, "json");
        ws.on("error", () => {});
        ws.once("open", () => {
          ws.send(JSON.stringify({ id: 1, method: "signin", params: [rootCreds()] }));
          ws.send(JSON.stringify({ id: 2, method: "use", params: ["app", "main"] }));
          ws.send(JSON.stringify({ id: 3, method: "query", params: [text] }));
        });
        return () => ws.terminate();
      }],
    ];
    for (const [name, start] of cases) {
      // A client seen to leave only after the query had ended tells
      // nothing (on a loaded machine the first row can take longer to show
      // than the sleep): the case runs again with a longer sleep.
      for (let seconds = 3, round = 0; ; seconds *= 2, round++) {
        const id = `${name}${round}`;
        const before = stopsSoFar();
        const end = start(`CREATE watch:${id}first; SLEEP ${seconds}s; CREATE watch:${id}late;`);
        await appear(`watch:${id}first`);
        end();
        // Ended by the front's word that it stopped the query, or by the
        // query's last row.
        while (stopsSoFar() === before && (await held(`watch:${id}late`)) === 0) {
          await new Promise((r) => setTimeout(r, 20));
        }
        if (stopsSoFar() > before) {
          assert.equal(await held(`watch:${id}late`), 0, name);
          break;
        }
        assert.ok(seconds < 48, `${name}: the query ran to its end every time, its client gone for the last ${seconds} s of it`);
      }
    }
    // Asked to run whole, the text goes on to its end after its client left.
    const req = http.request(`${front.url}/sql`, {
      method: "POST",
      headers: { ...rootHeaders(), "Kavro-Statements": "whole" },
    });
    req.on("error", () => {});
    req.end("CREATE watch:wholefirst; SLEEP 1s; CREATE watch:wholelate;");
    await appear("watch:wholefirst");
    req.destroy();
    await appear("watch:wholelate");
  });

  // Its own front, whose log pipe is closed at once: every request below
  // writes log lines into it, and each reader leaves halfway through a
  // large answer.
  test("mid-answer, or as the reader of the log, leaves the server up", { timeout: 120_000 }, async () => {
    const lonely = await startFront({ log: "debug" });
    try {
      lonely.child.stdout.destroy();
      lonely.child.stderr.destroy();
      const big = "RETURN string::repeat('x', 8000000);";
      const headers = { Authorization: basic(lonely.user, lonely.pass), "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" };
      for (let round = 0; round < 4; round++) {
        await new Promise((resolve) => {
          const req = http.request(`${lonely.url}/sql`, { method: "POST", headers }, (res) => {
            res.once("data", () => {
              req.destroy();
              resolve();
            });
          });
          req.on("error", resolve);
          req.end(big);
        });
        await new Promise((resolve) => {
          const ws = new WebSocket(`ws://127.0.0.1:${lonely.port}/rpc`, "json");
          ws.on("error", resolve);
          ws.once("open", () => {
            ws.send(JSON.stringify({ id: 1, method: "signin", params: [{ user: lonely.user, pass: lonely.pass }] }));
            ws.send(JSON.stringify({ id: 2, method: "query", params: [big] }));
            ws._socket.once("data", () => {
              ws.terminate();
              resolve();
            });
          });
        });
      }
      const answer = await sqlAsRoot(lonely, "app", "main", "RETURN 'still-here-7f3a';");
      assert.equal(answer[0].result, "still-here-7f3a");
      assert.equal(lonely.child.exitCode, null);
      assert.equal(lonely.child.signalCode, null);
    } finally {
      await lonely.stop();
    }
  });
});

describe("live queries and transactions belong to their session", () => {
  test("kill, cancel, commit and txn act only on the caller's own", async () => {
    const a = await rootSocket();
    const b = await rootSocket();
    const live = (await a.call("live", ["watch"])).result;
    const txn = (await a.call("begin")).result;
    assert.equal(typeof txn, "string");

    assert.match((await b.call("kill", [live])).error.message, /Cannot execute KILL/);
    for (const method of ["cancel", "commit"]) {
      assert.equal((await b.call(method, [txn])).error.message, "Transaction not found", method);
    }
    assert.equal((await b.call("query", ["CREATE watch:stolen"], { txn })).error.message, "Transaction not found");

    // The owner's transaction works, and its txn field is honoured.
    assert.equal((await a.call("query", ["CREATE watch:in_txn SET n = 1"], { txn })).error, undefined);
    assert.deepEqual((await b.call("query", ["SELECT VALUE id FROM watch:in_txn"])).result[0].result, []);
    assert.equal((await a.call("commit", [txn])).error, undefined);
    assert.equal((await b.call("query", ["SELECT VALUE n FROM watch:in_txn"])).result[0].result[0], 1);
    assert.equal((await a.call("commit", [txn])).error.message, "Transaction not found");

    // The owner's live query still runs, and only the owner ends it.
    await b.call("query", ["CREATE watch:after SET n = 2"]);
    await a.noteWhere((n) => n.result?.id === live && n.result.action === "CREATE");
    assert.equal((await a.call("kill", [live])).error, undefined);
    await a.close();
    await b.close();
  });

  test("a record user's queries cannot kill live queries", async () => {
    const s = openSocket();
    await s.ready;
    await s.call("signin", [aliceCreds]);
    const own = (await s.call("live", ["watch"])).result;
    const refused = await s.call("query", [`KILL u'${own}'`]);
    assert.equal(refused.error?.code, -32002);
    assert.equal((await s.call("query", ["SELECT kill FROM watch WHERE kill = 'kill'"])).error, undefined);
    assert.equal((await s.call("kill", [own])).error, undefined);
    await s.close();
  });

  for (const [name, end] of [
    ["a failed sign-in", (s) => s.call("signin", [{ user: front.user, pass: "wrong" }])],
    ["invalidate", (s) => s.call("invalidate")],
  ]) {
    test(`${name} ends the earlier identity's live queries`, async () => {
      const a = await rootSocket();
      const writer = await rootSocket();
      const first = (await a.call("live", ["watch"])).result;
      await end(a);
      assert.equal((await a.call("query", ["RETURN 1"])).error?.code, -32002);
      await a.call("signin", [rootCreds()]);
      const second = (await a.call("live", ["watch"])).result;
      const tag = Math.random().toString(36).slice(2);
      await writer.call("query", [`CREATE watch SET tag = '${tag}', n = 1`]);
      await writer.call("query", [`CREATE watch SET tag = '${tag}', n = 2`]);
      // Notifications leave the engine in order: had the first query lived,
      // its note on the first record would come before this one.
      const notes = await a.noteWhere((n) => n.result?.id === second && n.result.result?.n === 2);
      assert.ok(notes.every((n) => n.result?.id !== first), JSON.stringify(notes));
      await a.close();
      await writer.close();
    });
  }
});

// ---- kept sessions -----------------------------------------------------------

describe("kept bearer sessions", () => {
  test("a revoked token stops working at once", async () => {
    await sqlAsRoot(front, "app", "main", "DEFINE USER OVERWRITE temp ON ROOT PASSWORD 'pw-temp' ROLES OWNER");
    const token = (await (await post("/signin", JSON.stringify({ user: "temp", pass: "pw-temp" }), { "Content-Type": "application/json" })).json()).token;
    const ask = () => post("/sql", "SELECT VALUE v FROM secret", { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" });
    for (let i = 0; i < 3; i++) assert.equal((await ask()).status, 200);
    await sqlAsRoot(front, "app", "main", "REMOVE USER temp ON ROOT");
    assert.equal((await ask()).status, 401);
  });

  test("kept sessions keep each request's namespace, database and principal", async () => {
    const token = (await (await post("/signin", JSON.stringify(aliceCreds), { "Content-Type": "application/json" })).json()).token;
    const rootToken = (await (await post("/signin", JSON.stringify(rootCreds()), { "Content-Type": "application/json" })).json()).token;
    for (let i = 0; i < 3; i++) {
      const who = await (await post("/sql", "RETURN [$auth.id, session::db()]; SELECT * FROM secret", { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" })).json();
      assert.deepEqual(who[0].result, ["person:alice", "main"]);
      assert.deepEqual(who[1].result, []);
      for (const db of ["main", "other"]) {
        const where = await (await post("/sql", "RETURN session::db()", { Authorization: `Bearer ${rootToken}`, "Surreal-NS": "app", "Surreal-DB": db, Accept: "application/json" })).json();
        assert.equal(where[0].result, db);
      }
    }
    // A LET or USE in a request stays in that request.
    const auth = { Authorization: `Bearer ${rootToken}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" };
    await post("/sql", "LET $leak = 1; USE DB elsewhere;", auth);
    await post("/rpc", JSON.stringify({ id: 1, method: "let", params: ["leak", 2] }), auth);
    const after = await (await post("/sql", "RETURN [$leak, session::db()]", auth)).json();
    assert.deepEqual(after[0].result, [null, "main"]);
  });
});

// ---- logging -----------------------------------------------------------------

test("logging: start, stop, refused sign-ins and requests without their contents", async () => {
  const f = await startFront({ log: null, env: { SURREAL_LOG: "debug" } });
  try {
    await logged(f, /INFO Started web server/);
    const wrong = await fetch(`${f.url}/signin`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ user: f.user, pass: "hunter2-secret" }) });
    assert.equal(wrong.status, 401);
    await logged(f, /INFO Refused sign-in \(signin\) from 127\.0\.0\.1/);
    // A refused token's names reach the log quoted on its one line, with its
    // times, and never the token itself.
    const forged = `x.${Buffer.from(JSON.stringify({ ID: "mallory\nERROR a forged line", exp: 1 })).toString("base64url")}.forged-signature`;
    const refused = await fetch(`${f.url}/sql`, { method: "POST", headers: { Authorization: `Bearer ${forged}` }, body: "RETURN 1" });
    assert.equal(refused.status, 401);
    await logged(f, /INFO Refused sign-in \(bearer\) from 127\.0\.0\.1 on POST \/sql: the token of "mallory\\nERROR a forged line", root user, expiring 1970-01-01T00:00:01Z, was refused past its life \([^\n]*\); answered 401\n/);
    assert.doesNotMatch(f.output(), /^ERROR a forged line/m);
    await sqlAsRoot(f, "app", "main", "RETURN 'needle-in-the-query'");
    await logged(f, /DEBUG POST \/sql principal=root status=200 time=[\d.]+ms/);
    const ws = new WebSocket(`ws://127.0.0.1:${f.port}/rpc`, "json");
    await new Promise((r) => ws.once("open", r));
    ws.send(JSON.stringify({ id: 1, method: "signin", params: [{ user: f.user, pass: "another-secret" }] }));
    await new Promise((r) => ws.once("message", r));
    await logged(f, /DEBUG rpc signin principal=anonymous status=error -?\d+ time=/);
    ws.close();
  } finally {
    await f.stop();
  }
  assert.match(f.output(), /INFO Web server stopped/);
  for (const secret of ["hunter2-secret", "another-secret", "needle-in-the-query", "forged-signature", f.pass]) {
    assert.ok(!f.output().includes(secret), secret);
  }
  // --log is honoured over the environment.
  const quiet = await startFront({ log: "info", env: { SURREAL_LOG: "debug" } });
  await sqlAsRoot(quiet, "app", "main", "RETURN 1");
  await quiet.stop();
  assert.match(quiet.output(), /INFO Web server stopped/);
  assert.doesNotMatch(quiet.output(), /DEBUG/);  // absence-marker: structural (a log level)
});

test("logging at trace: each request's statement on one line, shortened, without its bindings", async () => {
  const f = await startFront({ log: "trace" });
  try {
    const long = `RETURN [${"'piece', ".repeat(40)}'last-of-the-long-one'];`;
    await sqlAsRoot(f, "app", "main", "LET $x = 1;\n  RETURN $x;");
    await sqlAsRoot(f, "app", "main", long);
    // The service's bindings preamble is left out: the statement proper shows.
    await sqlAsRoot(f, "app", "main", "LET $__kavro_bindings = { a: 2 };\nLET $a = $__kavro_bindings.a;\nRETURN $a * 21;");
    const rootToken = (await (await fetch(`${f.url}/signin`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ user: f.user, pass: f.pass }) })).json()).token;
    const rpc = await fetch(`${f.url}/rpc`, {
      method: "POST",
      headers: { Authorization: `Bearer ${rootToken}`, "Surreal-NS": "app", "Surreal-DB": "main", "Content-Type": "application/json" },
      body: JSON.stringify({ id: 1, method: "query", params: ["RETURN $bound", { bound: "bound-value-never-logged" }] }),
    });
    assert.equal(rpc.status, 200);
    await fetch(`${f.url}/rpc`, {
      method: "POST",
      headers: { Authorization: `Bearer ${rootToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({ id: 2, method: "version" }),
    });
    await logged(f, /DEBUG POST \/rpc principal=root status=200 [^\n]* sql="rpc version"/);
    const out = f.output();
    assert.match(out, /DEBUG POST \/sql principal=root status=200 [^\n]* sql="LET \$x = 1; RETURN \$x;"\n/);
    assert.match(out, /DEBUG POST \/rpc principal=root status=200 [^\n]* sql="RETURN \$bound"\n/);
    assert.match(out, /DEBUG POST \/sql principal=root status=200 [^\n]* sql="RETURN \$a \* 21;"\n/);
    const shortened = out.match(/sql="(RETURN \['piece'[^"]*)"/);
    assert.ok(shortened, out);
    assert.equal([...shortened[1]].length, 161);
    assert.ok(shortened[1].endsWith("…"));
    for (const secret of ["bound-value-never-logged", "last-of-the-long-one", f.pass]) assert.ok(!out.includes(secret), secret);
  } finally {
    await f.stop();
  }
});
