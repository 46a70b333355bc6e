// The HTTP routes and refusals, spoken as plain requests, plus the websocket
// session rules that the SDK does not exercise.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { CborCodec } from "surrealdb";
import WebSocket from "ws";

import { basic, sqlAsRoot, startFront } from "../helpers.mjs";

const codec = new CborCodec({});
let front;
before(async () => {
  front = await startFront();
  await sqlAsRoot(front, "app", "main", `
    DEFINE TABLE secret SCHEMALESS PERMISSIONS NONE;
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE ACCESS account ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass))
      WITH REFRESH DURATION FOR TOKEN 15m, FOR SESSION 12h;
    CREATE person:alice SET email = 'alice@example.com', pass = crypto::argon2::generate('pw-alice');
    CREATE secret:1 SET v = 'classified';
  `);
});
after(async () => {
  await front.stop();
});

const post = (path, body, headers = {}) => fetch(`${front.url}${path}`, { method: "POST", headers, body });
const root = () => ({ Authorization: basic(front.user, front.pass), "Surreal-NS": "app", "Surreal-DB": "main" });

async function recordSignin(extra = {}) {
  const res = await post("/signin", JSON.stringify({ NS: "app", DB: "main", AC: "account", email: "alice@example.com", pass: "pw-alice", ...extra }), {
    "Content-Type": "application/json",
  });
  assert.equal(res.status, 200);
  return (await res.json()).token;
}

describe("routes", () => {
  test("health, status and version need no credentials", async () => {
    assert.equal((await fetch(`${front.url}/health`)).status, 200);
    assert.equal((await fetch(`${front.url}/status`)).status, 200);
    const v = await fetch(`${front.url}/version`);
    assert.equal(await v.text(), "surrealdb-3.0.2");
  });

  test("/sql answers statement results with status and time", async () => {
    const res = await post("/sql", "RETURN 1; THROW 'boom'; SELECT * FROM secret", root());
    assert.equal(res.status, 200);
    const body = await res.json();
    assert.deepEqual(body.map((s) => s.status), ["OK", "ERR", "OK"]);
    assert.equal(body[0].result, 1);
    assert.match(body[1].result, /boom/);
    assert.equal(typeof body[0].time, "string");
    assert.equal(body[2].result[0].id, "secret:1");
  });

  test("/sql takes variables from the query string", async () => {
    const body = await (await post("/sql?name=world", "RETURN 'hello ' + $name", root())).json();
    assert.equal(body[0].result, "hello world");
  });

  test("/sql answers CBOR when asked", async () => {
    const res = await post("/sql", "RETURN <uuid> '0191f0a0-0000-7000-8000-000000000000'", { ...root(), Accept: "application/cbor" });
    assert.equal(res.headers.get("content-type"), "application/cbor");
    const body = codec.decode(new Uint8Array(await res.arrayBuffer()));
    assert.equal(String(body[0].result), "0191f0a0-0000-7000-8000-000000000000");
  });

  test("/rpc takes JSON and CBOR requests and answers in kind", async () => {
    const json = await post("/rpc", JSON.stringify({ id: "q1", method: "query", params: ["RETURN $x * 2", { x: 21 }] }), {
      ...root(),
      "Content-Type": "application/json",
      Accept: "application/json",
    });
    assert.equal(json.status, 200);
    const jb = await json.json();
    assert.equal(jb.id, "q1");
    assert.equal(jb.result[0].result, 42);

    const cbor = await post("/rpc", codec.encode({ id: 7, method: "query", params: ["RETURN $x", { x: undefined }] }), {
      ...root(),
      "Content-Type": "application/cbor",
      Accept: "application/cbor",
    });
    const cb = codec.decode(new Uint8Array(await cbor.arrayBuffer()));
    assert.equal(cb.id, 7);
    assert.equal(cb.result[0].status, "OK");
    assert.equal(cb.result[0].result, undefined); // NONE comes back as NONE (tag 6)
  });

  test("/signin with a refresh grant returns a new access and refresh token", async () => {
    const first = await recordSignin();
    assert.equal(typeof first.access, "string");
    assert.equal(typeof first.refresh, "string");
    const res = await post("/signin", JSON.stringify({ NS: "app", DB: "main", AC: "account", refresh: first.refresh }), {
      "Content-Type": "application/json",
    });
    assert.equal(res.status, 200);
    const second = (await res.json()).token;
    assert.notEqual(second.refresh, first.refresh);
    const who = await (await post("/sql", "RETURN $auth.id", { Authorization: `Bearer ${second.access}`, "Surreal-NS": "app", "Surreal-DB": "main" })).json();
    assert.equal(who[0].result, "person:alice");
    // A refresh token works once.
    const again = await post("/signin", JSON.stringify({ NS: "app", DB: "main", AC: "account", refresh: first.refresh }), {
      "Content-Type": "application/json",
    });
    assert.equal(again.status, 401);
  });

  test("/import runs statements and refuses a failing script", async () => {
    const ok = await post("/import", "OPTION IMPORT;\nDEFINE TABLE imported SCHEMALESS;\nCREATE imported:1;\n", root());
    assert.equal(ok.status, 200);
    const rows = await (await post("/sql", "SELECT * FROM imported", root())).json();
    assert.equal(rows[0].result.length, 1);
    const bad = await post("/import", "DEFINE TABLE x SCHEMALESS; THROW 'nope';", root());
    assert.equal(bad.status, 400);
    assert.match(await bad.text(), /nope/);
  });

  test("/export writes the database as SurrealQL", async () => {
    const res = await fetch(`${front.url}/export`, { headers: root() });
    assert.equal(res.status, 200);
    assert.match(await res.text(), /DEFINE TABLE secret/);
  });
});

describe("refusals", () => {
  const cases = [
    ["no credentials on /sql", () => post("/sql", "RETURN 1", { "Surreal-NS": "app", "Surreal-DB": "main" }), 401],
    ["wrong password", () => post("/sql", "RETURN 1", { ...root(), Authorization: basic(front.user, "nope") }), 401],
    ["garbage bearer token", () => post("/sql", "RETURN 1", { ...root(), Authorization: "Bearer abc.def.ghi" }), 401],
    ["unknown scheme", () => post("/sql", "RETURN 1", { ...root(), Authorization: "Digest x" }), 401],
    ["no credentials on /import", () => post("/import", "DEFINE TABLE z", {}), 401],
    ["no credentials on /export", () => fetch(`${front.url}/export`), 401],
    ["bad sign-in", () => post("/signin", JSON.stringify({ user: front.user, pass: "x" }), { "Content-Type": "application/json" }), 401],
    ["sign-in body not JSON", () => post("/signin", "{", { "Content-Type": "application/json" }), 400],
    ["rpc body not JSON", () => post("/rpc", "{", root()), 400],
    ["rpc without a method", () => post("/rpc", "{}", root()), 400],
    ["oversized body", () => post("/sql", "x".repeat((16 << 20) + 1), root()), 413],
    ["unknown route", () => fetch(`${front.url}/nope`), 404],
    ["wrong method", () => fetch(`${front.url}/sql`), 405],
  ];
  for (const [name, call, status] of cases) {
    test(name, async () => {
      const res = await call();
      assert.equal(res.status, status, await res.text());
    });
  }

  test("an rpc query without credentials is refused, the version is not", async () => {
    const q = await post("/rpc", JSON.stringify({ id: 1, method: "query", params: ["SELECT * FROM secret"] }), {
      "Surreal-NS": "app",
      "Surreal-DB": "main",
    });
    assert.equal(q.status, 401);
    assert.equal((await q.json()).error.code, -32002);
    const v = await post("/rpc", JSON.stringify({ id: 2, method: "version" }), {});
    assert.equal(v.status, 200);
  });

  test("a record user cannot read what its permissions hide", async () => {
    const token = await recordSignin();
    const rows = await (
      await post("/sql", "SELECT * FROM secret; SELECT * FROM person", { Authorization: `Bearer ${token.access}`, "Surreal-NS": "app", "Surreal-DB": "main" })
    ).json();
    assert.deepEqual(rows[0].result, []);
    assert.deepEqual(rows[1].result.map((p) => p.id), ["person:alice"]);
    const imp = await post("/import", "CREATE secret:2", { Authorization: `Bearer ${token.access}`, "Surreal-NS": "app", "Surreal-DB": "main" });
    assert.equal(imp.status, 403);
  });

  test("a system user exports only the databases it belongs to", async () => {
    await sqlAsRoot(front, "app", "main", "DEFINE USER dbu ON DATABASE PASSWORD 'pw-dbu' ROLES OWNER;");
    await sqlAsRoot(front, "app", "other", "DEFINE NAMESPACE IF NOT EXISTS app; CREATE hidden:1 SET v = 'other db';");
    await sqlAsRoot(front, "zz", "main", "DEFINE USER nsu ON NAMESPACE PASSWORD 'pw-nsu' ROLES OWNER; CREATE hidden:1;");
    const signin = async (body) => {
      const res = await post("/signin", JSON.stringify(body), { "Content-Type": "application/json", Accept: "application/json" });
      assert.equal(res.status, 200);
      return (await res.json()).token;
    };
    const dbUser = await signin({ NS: "app", DB: "main", user: "dbu", pass: "pw-dbu" });
    const nsUser = await signin({ NS: "zz", user: "nsu", pass: "pw-nsu" });
    const exportAs = (token, ns, db) =>
      fetch(`${front.url}/export`, { headers: { Authorization: `Bearer ${token}`, "Surreal-NS": ns, "Surreal-DB": db } });
    const cases = [
      [dbUser, "app", "main", 200],
      [dbUser, "app", "other", 403],
      [nsUser, "zz", "main", 200],
      [nsUser, "app", "main", 403],
    ];
    for (const [token, ns, db, status] of cases) {
      const res = await exportAs(token, ns, db);
      const text = await res.text();
      assert.equal(res.status, status, `${ns}/${db}: ${text}`);
      if (status === 403) assert.doesNotMatch(text, /hidden|secret/);  // absence-marker: structural (the test's own table names)
    }
    // Two exports at once each get their own database.
    const [a, b] = await Promise.all([exportAs(dbUser, "app", "main"), fetch(`${front.url}/export`, { headers: { ...root(), "Surreal-DB": "other" } })]);
    const [ta, tb] = [await a.text(), await b.text()];
    assert.match(ta, /DEFINE TABLE secret/);
    assert.doesNotMatch(ta, /hidden/);  // absence-marker: structural (the test's own table names)
    assert.match(tb, /hidden/);
    assert.doesNotMatch(tb, /DEFINE TABLE secret/);
  });
});

// ---- websocket -------------------------------------------------------------

function openSocket(protocol = "json") {
  const ws = new WebSocket(`ws://127.0.0.1:${front.port}/rpc`, protocol);
  const waiting = new Map();
  const notes = [];
  let next = 1;
  ws.on("message", (data, binary) => {
    const msg = binary ? codec.decode(new Uint8Array(data)) : JSON.parse(data.toString());
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    } else {
      notes.push(msg);
    }
  });
  const call = (method, params = [], session = undefined) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      const msg = { id, method, params };
      if (session !== undefined) msg.session = session;
      ws.send(protocol === "cbor" ? codec.encode(msg) : JSON.stringify(msg));
    });
  const ready = new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  return { ws, call, notes, ready };
}

describe("websocket", () => {
  test("everything but sign-in, use, version and ping needs a sign-in", async () => {
    const s = openSocket();
    await s.ready;
    assert.equal((await s.call("use", ["app", "main"])).error, undefined);
    assert.equal((await s.call("ping")).error, undefined);
    assert.match((await s.call("version")).result, /3\.0\.2/);
    for (const [method, params] of [
      ["query", ["SELECT * FROM secret"]],
      ["select", ["secret"]],
      ["create", ["secret", { v: 1 }]],
      ["info", []],
      ["let", ["x", 1]],
      ["live", ["secret"]],
    ]) {
      const answer = await s.call(method, params);
      assert.equal(answer.error?.code, -32002, method);
    }
    s.ws.close();
  });

  test("a failed sign-in drops the earlier identity and invalidate ends it", async () => {
    const s = openSocket("cbor");
    await s.ready;
    assert.equal((await s.call("signin", [{ user: front.user, pass: front.pass }])).error, undefined);
    await s.call("use", ["app", "main"]);
    assert.equal((await s.call("query", ["SELECT * FROM secret"])).result[0].result.length, 1);
    assert.ok((await s.call("signin", [{ user: front.user, pass: "wrong" }])).error);
    assert.equal((await s.call("query", ["SELECT * FROM secret"])).error?.code, -32002);
    await s.call("signin", [{ user: front.user, pass: front.pass }]);
    await s.call("invalidate");
    assert.equal((await s.call("query", ["RETURN 1"])).error?.code, -32002);
    s.ws.close();
  });

  test("session ids are private to their socket", async () => {
    const a = openSocket();
    const b = openSocket();
    await a.ready;
    await b.ready;
    const sid = "7f3c6a52-5b1e-4d7a-9a8e-2c1d0e9f8a77";
    await a.call("attach", [], sid);
    await a.call("signin", [{ user: front.user, pass: front.pass }], sid);
    await a.call("use", ["app", "main"], sid);
    assert.deepEqual((await a.call("sessions")).result, [sid]);
    // The same id on another socket is not a's session.
    assert.equal((await b.call("query", ["SELECT * FROM secret"], sid)).error?.code, -32602);
    await b.call("attach", [], sid);
    assert.equal((await b.call("query", ["SELECT * FROM secret"], sid)).error?.code, -32002);
    // a's default session is not signed in either.
    assert.equal((await a.call("query", ["RETURN 1"])).error?.code, -32002);
    assert.equal((await a.call("query", ["RETURN 1"], sid)).result[0].result, 1);
    await a.call("detach", [], sid);
    assert.deepEqual((await a.call("sessions")).result, []);
    a.ws.close();
    b.ws.close();
  });

  test("live notifications go only to the session and socket that started the query", async () => {
    const a = openSocket();
    const b = openSocket();
    await a.ready;
    await b.ready;
    for (const s of [a, b]) {
      await s.call("signin", [{ user: front.user, pass: front.pass }]);
      await s.call("use", ["app", "main"]);
    }
    const sid = "0a1b2c3d-0000-4000-8000-000000000001";
    await a.call("attach", [], sid);
    await a.call("signin", [{ user: front.user, pass: front.pass }], sid);
    await a.call("use", ["app", "main"], sid);
    await a.call("query", ["DEFINE TABLE IF NOT EXISTS ping SCHEMALESS"]);
    const live = await a.call("live", ["ping"], sid);
    assert.equal(live.error, undefined);
    await b.call("query", ["CREATE ping:1 SET n = 1"]);
    for (let i = 0; i < 3000 && a.notes.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(a.notes.length, 1);
    assert.equal(a.notes[0].result.action, "CREATE");
    assert.equal(a.notes[0].result.session, sid);
    assert.equal(a.notes[0].result.id, live.result);
    assert.equal(b.notes.length, 0);
    a.ws.close();
    b.ws.close();
  });
});

test("data on disk is still there after a restart", async () => {
  for (const kind of ["rocksdb", "surrealkv"]) {
    const dir = mkdtempSync(join(tmpdir(), "front-kv-"));
    try {
      const first = await startFront({ path: `${kind}://${dir}/db` });
      await sqlAsRoot(first, "app", "main", "CREATE keep:1 SET v = 'durable'");
      assert.equal(await first.stop(), 0, first.output());
      const second = await startFront({ path: `${kind}://${dir}/db` });
      const rows = await sqlAsRoot(second, "app", "main", "SELECT VALUE v FROM keep");
      assert.deepEqual(rows[0].result, ["durable"], kind);
      assert.equal(await second.stop(), 0, second.output());
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

// The front made sure of its root user at every start by defining it again,
// which gave it a new key: each program's token, signed before the restart
// and inside its life, was refused after it. A new password ends them, and
// the log says which token was refused and why.
test("a root token from before a restart is taken after it, until the root's password changes", async () => {
  const dir = mkdtempSync(join(tmpdir(), "front-kv-"));
  const where = `rocksdb://${dir}/db`;
  const ask = (f, token) => fetch(`${f.url}/sql`, { method: "POST", headers: { Authorization: `Bearer ${token}`, Accept: "application/json" }, body: "RETURN 1" })
    .then((res) => res.status);
  const started = [];
  const start = async (options) => {
    const f = await startFront({ path: where, ...options });
    started.push(f);
    return f;
  };
  try {
    const first = await start();
    const signedIn = await fetch(`${first.url}/signin`, { method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ user: first.user, pass: first.pass }) });
    const { token } = await signedIn.json();
    assert.equal(await ask(first, token), 200);
    assert.equal(await first.stop(), 0);
    const second = await start();
    assert.equal(await ask(second, token), 200, second.output());
    assert.equal(await second.stop(), 0);
    const third = await start({ pass: "a-new-password" });
    assert.equal(await ask(third, token), 401);
    assert.equal(await third.stop(), 0);
    assert.match(third.output(), /INFO Refused sign-in \(bearer\) from 127\.0\.0\.1 on POST \/sql: the token of "root", root user, issued \S+Z and expiring \S+Z, was refused inside its life \(There was a problem with authentication\): the database no longer takes its key, as when its user or access was defined again or removed after it was issued; answered 401\n/);
    assert.equal(third.output().includes(token), false, "the token itself is never logged");
  } finally {
    for (const f of started) if (f.child.exitCode === null && f.child.signalCode === null) await f.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// rocksdb itself keeps its log in the process between the flushes of an
// interval (`sync=1s`), so a kill lost them: the front hands each commit to
// the system and flushes the log at the interval itself (log_sync.mjs).
test("each storage form the stack runs with keeps every answered write when the front is killed at once", async () => {
  for (const form of ["rocksdb://DIR/db?sync=1s", "rocksdb://DIR/db?sync=every", "rocksdb://DIR/db?sync=never", "surrealkv://DIR/db?sync=1s"]) {
    const dir = mkdtempSync(join(tmpdir(), "front-kv-"));
    try {
      // The data stays in DIR, the option is the engine's.
      const first = await startFront({ path: form.replace("DIR", dir) });
      for (let i = 0; i < 50; i++) await sqlAsRoot(first, "app", "main", `CREATE keep:${i} SET v = ${i}`);
      const killed = new Promise((resolve) => first.child.once("exit", (code, signal) => resolve(signal)));
      first.child.kill("SIGKILL");
      assert.equal(await killed, "SIGKILL");
      const second = await startFront({ path: form.replace("DIR", dir).replace(/\?.*$/, "") });
      const rows = await sqlAsRoot(second, "app", "main", "RETURN count(SELECT id FROM keep)");
      assert.equal(rows[0].result, 50, form);
      await second.stop();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test("file buckets work only inside SURREAL_BUCKET_FOLDER_ALLOWLIST", async () => {
  // The engine lowercases a bucket's folder: a mixed-case temporary name
  // would send the files to another folder, left behind after the test.
  const dir = join(tmpdir(), `front-bucket-${randomBytes(8).toString("hex")}`);
  mkdirSync(dir, { mode: 0o700 });
  try {
    const f = await startFront({ env: { SURREAL_BUCKET_FOLDER_ALLOWLIST: `${dir}/allowed` } });
    const rows = await sqlAsRoot(f, "app", "main", `
      DEFINE BUCKET inside BACKEND 'file:${dir}/allowed';
      DEFINE BUCKET outside BACKEND 'file:${dir}';
      f'inside:/hello.txt'.put('hi');
      RETURN <string> f'inside:/hello.txt'.get();
      DEFINE API '/ping' FOR get THEN { RETURN { status: 200, body: 'pong' } };
    `);
    assert.deepEqual(rows.map((s) => s.status), ["OK", "ERR", "OK", "OK", "OK"]);
    assert.match(rows[1].result, /denied/);
    assert.equal(rows[3].result, "hi");
    await f.stop();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
