// A record user's live queries, which the front registers with their tables
// alone and evaluates itself (member_live.mjs): what she hears is what the
// engine's own registration of the same statement, in a session of the same
// member, hears; and no statement of hers, however it fails when it runs,
// fails another caller's write or sign-in, while she learns that her live
// query ended and why. The engine runs in this process.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { RecordId } from "surrealdb";

import { Engine } from "../../src/engine/engine.mjs";
import { FrontServer } from "../../src/server/server.mjs";
import { ClientSession } from "../../src/server/session.mjs";
import { notingSocket } from "../helpers.mjs";

const quiet = { error: () => {}, warn: () => {}, info: () => {}, debug: () => {}, enabled: () => false };
const member = { ns: "m", db: "m", ac: "account", email: "alice" };

// The kernel's reader of a record id's text, as the web app's Bots page
// calls it in its live query.
const recordFromText = readFileSync(new URL("../../../../module-template/system/database/schema/010_functions/record_text.surql", import.meta.url), "utf8");

const SCHEMA = `
  DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
  DEFINE ACCESS account ON DATABASE TYPE RECORD SIGNIN (SELECT * FROM person WHERE email = $email) DURATION FOR TOKEN 15m, FOR SESSION 12h;
  CREATE person:alice SET email = 'alice';
  CREATE person:bob SET email = 'bob';
  DEFINE TABLE u SCHEMALESS PERMISSIONS FULL;
  CREATE u:1 SET name = 'one';
  CREATE u:2 SET name = 'two';
  -- A row she may not see while a = 2, and a field she never sees.
  DEFINE TABLE t SCHEMALESS PERMISSIONS FOR select WHERE a != 2 FOR create, update, delete FULL;
  DEFINE FIELD secret ON t PERMISSIONS FOR select WHERE false;
`;

// Every form of statement she may follow a table with, with the
// parameters bound with the query: each is heard through the front's own
// evaluation as through the engine's registration of it.
const STATEMENTS = [
  ["LIVE SELECT * FROM t"],
  ["LIVE SELECT DIFF FROM t"],
  ["LIVE SELECT id, a FROM t WHERE a > $x", { x: 1 }],
  ["LIVE SELECT VALUE a FROM t WHERE a != 3"],
  ["LIVE SELECT DIFF FROM t WHERE a >= 1"],
  ["LIVE SELECT * FROM t FETCH l"],
  ["LIVE SELECT a, l.name AS n FROM t WHERE l.name = 'one' FETCH l"],
  ["LIVE SELECT a, $before.a AS was, $after.a AS now, $value.secret AS v, $event AS e FROM t"],
  ["LIVE SELECT a FROM t WHERE $before.a = 2 OR $event = 'DELETE'"],
  // Her condition sees the row as she may see it: it never holds.
  ["LIVE SELECT * FROM t WHERE secret = 's'", {}, { silent: true }],
  ["LIVE SELECT a, $auth.id AS who FROM t WHERE $auth.id = person:alice"],
  ["LET $y = 3; LIVE SELECT a FROM t WHERE a >= $y"],
  ["LIVE SELECT a, (SELECT VALUE name FROM u WHERE id = $parent.l)[0] AS n FROM t"],
  ["LIVE SELECT a FROM type::table($tb) -- of a table named as it runs", { tb: "t" }],
  ["LIVE SELECT id, dir FROM t WHERE string::starts_with(dir, $dir);", { dir: "a/" }],
  ["LIVE SELECT id, type::record('u', record::id(l)).name AS n FROM t WHERE l != NONE"],
  ["LIVE SELECT a, $z AS z FROM t WHERE a > $z"],
];

const WRITES = [
  "CREATE t:1 SET a = 1, b = 2, secret = 's', l = u:1, dir = 'a/b'",
  "UPDATE t:1 SET a = 2",
  "UPDATE t:1 SET a = 3, l = u:2",
  "CREATE t:2 SET a = 5, dir = 'c/', secret = 'x'",
  "UPSERT t:3 SET a = 4, dir = 'a/'",
  "DELETE t:1",
  "UPDATE t:2 SET dir = 'a/c'",
  // Many rows in one statement, whose notifications come together.
  "INSERT INTO t [{ id: t:4, a: 6, dir: 'a/x', l: u:1, secret: 's' }, { id: t:5, a: 1, dir: 'b/' }, { id: t:6, a: 2, dir: 'a/' }, { id: t:7, a: 9, dir: 'z/', l: u:2 }]",
  "UPDATE t SET a = a + 10 WHERE a < 100",
  "DELETE t",
];

let engine;
let root;
before(async () => {
  engine = await Engine.open("mem://");
  await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'pw' ROLES OWNER"]);
  root = new ClientSession(engine);
  assert.equal((await root.rpc("signin", [{ user: "root", pass: "pw" }])).error, undefined);
  assert.equal((await root.rpc("use", ["m", "m"])).error, undefined);
  const ddl = await root.rpc("query", [SCHEMA]);
  assert.ok(ddl.result.every((s) => s.status === "OK"), JSON.stringify(ddl));
});
after(async () => {
  await root.close();
  await engine.close();
});

// A notification as a client compares it: records and values as the codec
// decodes them, maps as objects.
function plain(v) {
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [k, plain(x)]));
  if (Array.isArray(v)) return v.map(plain);
  if (v !== null && typeof v === "object" && Object.getPrototypeOf(v) === Object.prototype) {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

// Hears the notifications of the live queries `texts` registers (in one
// session each, `register(text, vars)` answering the query's answer), and
// resolves, once the sentinel write has been heard by the session's own
// plain live query, to what each live query heard.
function hearing() {
  const heard = new Map();
  return {
    heard,
    note(n) {
      const id = String(n.id);
      if (!heard.has(id)) heard.set(id, []);
      heard.get(id).push({ action: n.action, record: plain(n.record), result: plain(n.result) });
    },
  };
}

// Her notifications are evaluated as they come, or, held until the last
// write is done, together: many of one live query in one statement.
for (const together of [false, true]) {
test(`a member's live query hears what the engine's own registration of it hears, its notifications evaluated ${together ? "together" : "as they come"}`, { timeout: 120_000 }, async (t) => {
  // The engine's own: a session of hers in the engine, as the front
  // registered every live query before.
  const direct = hearing();
  const session = await engine.newSession();
  // Dropped however the test ends: the engine's own registrations of the
  // statements that throw would otherwise fail every later write to t.
  t.after(() => engine.dropSession(session));
  engine.onNotifications(session, (n) => direct.note(n));
  assert.equal((await engine.call("signin", [member], session)).error, undefined);
  assert.equal((await engine.call("let", ["z", 1], session)).error, undefined);
  // The front's: her client session.
  const front = hearing();
  const alice = new ClientSession(engine, { onNotification: (n) => front.note(n) });
  t.after(() => alice.close());
  assert.equal((await alice.rpc("signin", [member])).error, undefined);
  assert.equal((await alice.rpc("let", ["z", 1])).error, undefined);

  const pairs = [];
  for (const [text, vars, { silent = false } = {}] of STATEMENTS) {
    const own = await engine.call("query", [text, vars ?? {}], session);
    const ours = await alice.rpc("query", [text, vars ?? {}]);
    assert.equal(own.error, undefined, text);
    // The same answer, statement by statement, but for the ids and times.
    const shape = (a) => a.result?.map((s) => ({ status: s.status, type: s.type })) ?? a;
    assert.deepEqual(shape(ours), shape(own), text);
    pairs.push({ text, silent, own: String(own.result.at(-1).result), ours: String(ours.result.at(-1).result) });
  }
  // A parameter the session sets after the registration changes nothing.
  await engine.call("let", ["z", 100], session);
  await alice.rpc("let", ["z", 100]);
  // The sentinel: a plain live query of each session, registered last,
  // hears the last write after every notification before it was passed on.
  const ownEnd = String((await engine.call("query", ["LIVE SELECT * FROM u"], session)).result[0].result);
  const oursEnd = String((await alice.rpc("query", ["LIVE SELECT * FROM u"])).result[0].result);

  let open = () => {};
  if (together) {
    const gate = new Promise((resolve) => {
      open = resolve;
    });
    const call = engine.call;
    const evaluated = (method, params) => method === "query" && /FROM \$__kavro_/.test(String(params[0])) && !String(params[0]).startsWith("BEGIN;");
    engine.call = function held(method, params, ...rest) {
      return evaluated(method, params) ? gate.then(() => call.call(this, method, params, ...rest)) : call.call(this, method, params, ...rest);
    };
    t.after(() => {
      delete engine.call;
    });
  }
  for (const w of [...WRITES, `CREATE u:end${Number(together)}`]) {
    const done = await root.rpc("query", [w]);
    assert.equal(done.result?.[0]?.status, "OK", `${w}: ${JSON.stringify(done)}`);
  }
  open();
  const heardEnd = (h, id) => (h.heard.get(id) ?? []).some((n) => String(n.record) === `u:end${Number(together)}`);
  const deadline = Date.now() + 60_000;
  while (!(heardEnd(direct, ownEnd) && heardEnd(front, oursEnd))) {
    assert.ok(Date.now() < deadline, "the sentinel write was never heard");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  // Her live queries are evaluated each on its own: a plain one may pass
  // the sentinel on while another's last batch is still being evaluated.
  // And the engine sends the notifications of separate live queries in no
  // set order, so its own registration may hear the sentinel before the
  // last write of another: each side is waited for until they agree.
  const agree = () => pairs.every(({ own, ours }) => (front.heard.get(ours) ?? []).length === (direct.heard.get(own) ?? []).length);
  while (!agree() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  for (const { text, silent, own, ours } of pairs) {
    assert.equal((direct.heard.get(own) ?? []).length === 0, silent, `what the engine's own registration heard: ${text}`);
    assert.deepEqual(front.heard.get(ours) ?? [], direct.heard.get(own) ?? [], text);
  }
});
}

// What a record user may not send as a live query, each refused before
// anything of it runs: the table stays writable.
test("a member's LIVE SELECT the front cannot read as a statement of its own is refused before it runs", async () => {
  const alice = new ClientSession(engine, { onNotification: () => {} });
  assert.equal((await alice.rpc("signin", [member])).error, undefined);
  const cases = [
    // A regular expression the front does not read as the engine does hides
    // a statement between its quotes.
    ["LET $a = /'/; LIVE SELECT * FROM t WHERE { THROW 'hidden' }; LET $b = /'/", /^The query holds a LIVE SELECT the database front cannot read/],
    ["RETURN 'we live select nothing'", /^The query holds a LIVE SELECT the database front cannot read/],
    ["LIVE SELECT * FROM (SELECT * FROM t) WHERE { THROW 'x' }", /^A record user's LIVE SELECT names its table by a name, a parameter or type::table\(…\), not by "\(SELECT \* FROM t\)"$/],
    ["LIVE SELECT * FROM t WHERE $`odd name` = 1", /^A record user's LIVE SELECT may use parameters by plain names only/],
    // The engine's own parse error, as it answers the statement itself.
    ["LIVE SELECT * OMIT b FROM t WHERE a = 1", /^Parse error: Unexpected token `OMIT`, expected FROM/],
  ];
  for (const [text, words] of cases) {
    const answer = await alice.rpc("query", [text]);
    assert.match(String(answer.error?.message), words, text);
    const row = `r${Math.random().toString(36).slice(2)}`;
    assert.equal((await root.rpc("query", [`CREATE t SET tag = '${row}'`])).result[0].status, "OK", text);
  }
  await root.rpc("query", ["DELETE t"]);
  await alice.close();
});

// ---- over the front's websocket ---------------------------------------------

const PASS = "member-live-pw";
const FRONT_SCHEMA = `
  DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
  -- Each token is noted at its first use, as the kernel's accesses note
  -- its key generation, or by the service as it hands the token out.
  DEFINE TABLE token_generation SCHEMALESS PERMISSIONS FOR select WHERE subject = $auth FOR create, update, delete NONE;
  DEFINE ACCESS account ON DATABASE TYPE RECORD
    SIGNIN (SELECT * FROM person WHERE email = $email)
    AUTHENTICATE {
      IF $auth.enabled = false { THROW "This user is not enabled" };
      IF (SELECT VALUE id FROM ONLY type::record('token_generation', <string>$token.jti)) = NONE {
        CREATE type::record('token_generation', <string>$token.jti) SET subject = $auth.id;
      };
      RETURN $auth;
    }
    DURATION FOR TOKEN 15m, FOR SESSION 12h;
  DEFINE USER keeper ON DATABASE PASSWORD 'pw-keeper' ROLES VIEWER;
  CREATE person:alice SET email = 'alice';
  CREATE person:bob SET email = 'bob';
  CREATE person:carol SET email = 'carol';
  DEFINE TABLE watched SCHEMALESS PERMISSIONS FULL;
  DEFINE TABLE repo_node SCHEMALESS PERMISSIONS FULL;
  DEFINE TABLE bot_turn SCHEMALESS PERMISSIONS FULL;
  ${recordFromText}
`;

let front;
let url;
before(async () => {
  front = await FrontServer.start({ url: "mem://", bind: "127.0.0.1:0", user: "root", pass: PASS, log: quiet });
  url = `http://127.0.0.1:${front.address.port}`;
  await asRoot(FRONT_SCHEMA);
});
after(async () => {
  await front?.close();
});

// The statements' results of a text run as root over /sql; each must have
// run unless `anyStatus`.
async function asRoot(text, { anyStatus = false } = {}) {
  const res = await fetch(`${url}/sql`, {
    method: "POST",
    headers: { Authorization: `Basic ${Buffer.from(`root:${PASS}`).toString("base64")}`, "Surreal-NS": "m", "Surreal-DB": "m", Accept: "application/json" },
    body: text,
  });
  assert.equal(res.status, 200, await res.clone().text());
  const answer = await res.json();
  if (!anyStatus) for (const s of answer) assert.equal(s.status, "OK", `${text.slice(0, 120)}: ${JSON.stringify(s.result)}`);
  return answer;
}

async function tokenOf(email) {
  const res = await fetch(`${url}/signin`, {
    method: "POST",
    headers: { Accept: "application/json" },
    body: JSON.stringify({ ns: "m", db: "m", ac: "account", email }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return (await res.json()).token;
}

const openSocket = () => notingSocket(front.address.port);

async function memberSocket(email) {
  const s = await openSocket();
  assert.equal((await s.call("authenticate", [await tokenOf(email)])).error, undefined);
  return s;
}

const tag = () => `t${Math.random().toString(36).slice(2)}`;

// Another member's write to the table, over her own socket.
async function bobCreates(bob, table, fields) {
  const answer = await bob.call("query", [`CREATE ${table} CONTENT $row`, { row: fields }]);
  assert.equal(answer.error, undefined, JSON.stringify(answer));
  assert.equal(answer.result[0].status, "OK", JSON.stringify(answer.result[0]));
}

// A member's fresh token, noted as the service notes a token it hands out,
// works.
async function freshTokenWorks(email) {
  const token = await tokenOf(email);
  const jti = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8")).jti;
  await asRoot(`UPSERT type::record('token_generation', '${jti}') SET subject = person:${email}, key_epoch = 0, expires_at = time::now() + 15m`);
  const s = await openSocket();
  assert.equal((await s.call("authenticate", [token])).error, undefined);
  const who = await s.call("query", ["RETURN $auth.id"]);
  s.close();
  assert.equal(who.result?.[0]?.result, `person:${email}`, JSON.stringify(who));
}

// Conditions that fail when they run, by every road the engine has for it:
// each fails her live query alone, on a table like the watcher's and on one
// like the accesses' note of each token. A closure recursing 100 times,
// which the engine refused inside a writer's transaction (the write's
// depth and the closure's together), is refused before it registers, as
// every closure that may call itself in a member's text is.
const REFUSED = Symbol("refused before it registers");
const CONDITIONS = [
  ["a THROW", "{ THROW \"stopped by a member's live query\" }", "An error occurred: stopped by a member's live query"],
  ["a cast that fails", "<int>\"abc\" = 1", "Could not cast into `int` using input `'abc'`"],
  ["a subquery that throws", "(SELECT VALUE x FROM [{ x: 1 }] WHERE { THROW 'from a subquery' }) = []", "An error occurred: from a subquery"],
  ["a closure that recurses 100 times",
    "{ LET $f = |$g: any, $n: int| IF $n <= 0 { 0 } ELSE { $g($g, $n - 1) + 1 }; $f($f, 100) = 100 }", REFUSED],
];

// `words`: what her live query's end carries, null when it goes on and
// hears the writes, or REFUSED when it never registers.
const HOSTILE = [
  ...["repo_node", "token_generation"].flatMap((table) => CONDITIONS.map(([what, condition, words]) =>
    [`${what} on ${table}`, table, `LIVE SELECT * FROM ${table} WHERE ${condition};`, {}, words])),
  ["fields that fail", "repo_node", "LIVE SELECT id, <int>dir AS n FROM repo_node;", {}, "Could not cast into `int`"],
  // The web app's own live queries with parameters it never sends.
  ["the Files page's query with $dir an object", "repo_node",
    "LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);", { dir: { not: "a folder" } },
    "Incorrect arguments for function string::starts_with(). Argument 2 was the wrong type"],
  ["the Bots page's query with a $turn that names no record", "bot_turn",
    "LIVE SELECT id FROM bot_turn WHERE id = fn::record_from_text($turn);", { turn: "bot_turn:[[[" }, "Not a record id"],
];

for (const [what, table, text, vars, words] of HOSTILE) {
  const outcome = words === null ? "hears the writes" : words === REFUSED ? "is refused before it registers" : "ends with the error";
  test(`a member's live query with ${what} fails nobody's write or sign-in and ${outcome}`, { timeout: 120_000 }, async (t) => {
    const alice = await memberSocket("alice");
    const bob = await memberSocket("bob");
    t.after(() => {
      alice.close();
      bob.close();
    });
    const registered = await alice.call("query", [text, vars]);
    if (words === REFUSED) {
      assert.match(String(registered.error?.message), /^The query calls a closure from inside a closure, which could recurse without end/);
      if (table === "token_generation") await freshTokenWorks("bob");
      else await bobCreates(bob, table, { dir: `${tag()}/b/`, tag: `${tag()}-b` });
      return;
    }
    assert.equal(registered.error, undefined, JSON.stringify(registered));
    assert.equal(registered.result[0].status, "OK", JSON.stringify(registered.result[0]));
    const live = registered.result[0].result;
    const row = tag();
    if (table === "token_generation") {
      // New sign-ins, another member's and hers, get a working token.
      await freshTokenWorks("bob");
      await freshTokenWorks("alice");
    } else {
      await asRoot(`CREATE ${table} SET dir = '${row}/', tag = '${row}'`);
      await bobCreates(bob, table, { dir: `${row}/b/`, tag: `${row}-b` });
    }
    if (words === null) {
      const heard = await alice.noteWhere((n) => n?.id === live, "of the writes");
      assert.match(heard.action, /^(CREATE|UPDATE)$/);
      return;
    }
    const killed = await alice.noteWhere((n) => n?.id === live && n.action === "KILLED", "ending her live query");
    assert.match(killed.result.message, /^The live query ended because its fields, condition or FETCH failed on the (create|update) of /);
    assert.ok(killed.result.message.includes(words), killed.result.message);
    // Her socket goes on; the failed live query is gone, heard no more and
    // ended for the engine too.
    assert.equal((await alice.call("query", ["RETURN 6120447"])).result[0].result, 6120447);
    assert.match((await alice.call("kill", [live])).error?.message ?? "", /Cannot execute KILL/);
    const later = tag();
    await asRoot(`CREATE ${table} SET dir = '${later}/', tag = '${later}', subject = person:alice`);
    assert.equal((await asRoot(`SELECT VALUE tag FROM ${table} WHERE tag = '${later}'`))[0].result.length, 1);
    assert.deepEqual(alice.notes.filter((n) => n?.id === live).map((n) => n.action), ["KILLED"]);
  });
}

// ---- the end of a socket's live queries --------------------------------------

// Resolves once nothing the front runs is under way (the call that asks
// counts itself) and `websockets` are open, so the sessions of a socket
// closed have been closed.
async function settled(websockets) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const held = await front.held();
    if (held.inFlight <= 1 && held.websockets === websockets) return held;
    assert.ok(Date.now() < deadline, `the front never settled: ${JSON.stringify(held)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// How a socket's live query can end: `end(s, session)` ends it for the
// socket `s` whose client session `session` (undefined: the socket's own)
// registered it; `told` is the words of the KILLED notification she gets,
// when she gets one.
const ENDS = [
  ["the socket closes", async (s) => {
    s.close();
    await s.closed;
  }, null],
  ["the socket drops", async (s) => {
    s.terminate();
    await s.closed;
  }, null],
  ["its client session is detached, as the web app's live channel ends its bound session", async (s, session) => {
    assert.equal((await s.call("detach", [], session)).error, undefined);
  }, null],
  ["its credential ends", async (s, session, who) => {
    await asRoot(who.level === "record" ? `UPDATE person:${who.name} SET enabled = false` : `REMOVE USER ${who.name} ON DATABASE`);
  }, /^There was a problem with authentication: /],
  ["its session signs in as another user", async (s, session) => {
    assert.equal((await s.call("authenticate", [await tokenOf("bob")], session)).error, undefined);
  }, /^The live query ended because its session signed in as another user$/],
];

// A member, whose live queries the front evaluates, and a database user,
// whose live queries the engine evaluates as it always did: the engine
// fails a write its condition fails (a system user's text is the
// system's own), which shows whether the engine still runs it. The
// engine kept running a live query whose engine session was detached, for
// every write to its table, until a live query of that table was
// registered or killed again.
const WHO = [
  { level: "record", name: "carol", signin: async () => ["authenticate", [await tokenOf("carol")]] },
  { level: "database", name: "keeper", signin: async () => ["signin", [{ ns: "m", db: "m", user: "keeper", pass: "pw-keeper" }]] },
];

for (const who of WHO) {
  for (const [how, end, told] of ENDS) {
    test(`a live query of a ${who.level} user is evaluated no more once ${how}`, { timeout: 120_000 }, async (t) => {
      await settled(0);
      await asRoot("UPDATE person:carol SET enabled = true; DEFINE USER OVERWRITE keeper ON DATABASE PASSWORD 'pw-keeper' ROLES VIEWER;");
      // Root's own live query of the table, registered first: once it hears
      // the last write, every notification of the writes before has come.
      const observer = await openSocket();
      assert.equal((await observer.call("signin", [{ user: "root", pass: PASS }])).error, undefined);
      assert.equal((await observer.call("use", ["m", "m"])).error, undefined);
      const watching = (await observer.call("live", ["watched"])).result;
      const s = await openSocket();
      t.after(() => {
        observer.close();
        s.close();
      });
      const session = how.includes("detached") ? "bound" : undefined;
      if (session !== undefined) assert.equal((await s.call("attach", [], session)).error, undefined);
      const [method, params] = await who.signin();
      assert.equal((await s.call(method, params, session)).error, undefined);
      // A condition that fails a write of the trap row alone: every other
      // write is heard, and has the engine keep the live query at hand.
      const trap = tag();
      const text = `LIVE SELECT * FROM watched WHERE IF tag = '${trap}' { THROW 'kept evaluating qzvxkwmtrb' } ELSE { true };`;
      const live = await s.call("query", [text], session);
      assert.equal(live.result?.[0]?.status, "OK", JSON.stringify(live));
      const id = live.result[0].result;
      const heard = tag();
      await asRoot(`CREATE watched SET tag = '${heard}'`);
      await s.noteWhere((n) => n?.id === id && n.result?.tag === heard, "of a write");
      const before = (await settled(2)).strayNotifications;
      await end(s, session, who);
      if (told !== null) {
        await s.noteWhere((n) => n?.action === "KILLED" && told.test(String(n.result?.message)), "telling her the live query ended");
      }
      await settled(how.startsWith("the socket") ? 1 : 2);
      const written = await asRoot(`CREATE watched SET tag = '${trap}'`, { anyStatus: true });
      assert.equal(written[0].status, "OK", JSON.stringify(written));
      const last = tag();
      await asRoot(`CREATE watched SET tag = '${last}'`);
      await observer.noteWhere((n) => n?.id === watching && n.result?.tag === last, "of the last write");
      // Nothing of hers is evaluated for the writes: the engine sent no
      // notification to a session that has gone.
      assert.equal((await front.held()).strayNotifications, before);
    });
  }
}
