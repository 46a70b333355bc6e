// `surreal move-storage` carries a surrealkv storage into a new rocksdb one
// (what the local stack does with the storage of an earlier version): every
// definition and row, compared here apart from the tool's own comparison,
// and the new storage behaves as the earlier one did (STRICT, events,
// indexes, graph edges, references that cascade, views, sequences, users);
// the tool's comparison finds a row lost, changed or added and a definition
// changed; and a move killed half-way leaves no step of it running.

import assert from "node:assert/strict";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { compareStorages, identifier } from "../../src/storage/storage_move.mjs";
import { queryAsRoot, spawnTied, startFront } from "../helpers.mjs";

const launcher = fileURLToPath(new URL("../../surreal", import.meta.url));

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), "front-move-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// Runs `surreal move-storage`: its exit status and output.
async function move(from, to) {
  const child = spawnTied(launcher, ["move-storage", from, to], { env: { PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp" }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const [code] = await once(child, "exit");
  return { code, output };
}

const BODY = "b".repeat(2048);

// A storage with each kind of definition and of value, rows older than the
// clauses that came after them, and enough rows of one table for several
// pages.
async function fillEarlier(front, bucketFolder) {
  await queryAsRoot(front, null, null, `
    DEFINE USER operator ON ROOT PASSWORD 'pw-operator' ROLES OWNER;
    DEFINE ACCESS outside ON ROOT TYPE JWT ALGORITHM HS256 KEY 'outside-secret';
    DEFINE NAMESPACE n1 COMMENT 'the first';
    DEFINE NAMESPACE n2;
    DEFINE CONFIG OVERWRITE DEFAULT NAMESPACE n1 DATABASE d1;`);
  // A request naming a database that does not exist makes it without
  // STRICT: d1 is defined first.
  await queryAsRoot(front, "n1", null, `
    DEFINE USER editor ON NAMESPACE PASSWORD 'pw-editor' ROLES EDITOR;
    DEFINE DATABASE d1 STRICT COMMENT 'strict one';
    DEFINE DATABASE loose;`);
  await queryAsRoot(front, "n1", "d1", `
    DEFINE USER viewer ON DATABASE PASSWORD 'pw-viewer' ROLES VIEWER;
    DEFINE FUNCTION fn::next($x: int) { RETURN $x + 1 } PERMISSIONS FULL;
    DEFINE PARAM $limits VALUE { a: 1, b: [2f, 3dec] };
    DEFINE ANALYZER words TOKENIZERS blank FILTERS lowercase;
    DEFINE SEQUENCE ticket BATCH 10 START 100;
    DEFINE BUCKET scratch BACKEND "memory";
    DEFINE BUCKET files BACKEND "file:${bucketFolder}";
    DEFINE ACCESS account ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM person WHERE name = $name AND crypto::argon2::compare(pass, $pass)) WITH REFRESH
      DURATION FOR GRANT 1h, FOR TOKEN 1h, FOR SESSION 1h;
    DEFINE TABLE person SCHEMAFULL PERMISSIONS FULL;
    DEFINE FIELD name ON person TYPE string;
    DEFINE FIELD pass ON person TYPE string;
    DEFINE FIELD created ON person TYPE datetime VALUE time::now() READONLY;
    DEFINE FIELD shout ON person COMPUTED string::uppercase(name);
    DEFINE INDEX person_name ON person FIELDS name UNIQUE;
    DEFINE EVENT person_made ON person WHEN $event = "CREATE" THEN { CREATE log SET who = $after.id };
    DEFINE TABLE log SCHEMALESS;
    DEFINE TABLE doc SCHEMALESS; DEFINE INDEX doc_words ON doc FIELDS body FULLTEXT ANALYZER words BM25;
    DEFINE TABLE knows TYPE RELATION IN person OUT person SCHEMAFULL; DEFINE FIELD since ON knows TYPE int;
    DEFINE TABLE grant SCHEMAFULL; DEFINE FIELD who ON grant TYPE record<person> REFERENCE ON DELETE CASCADE;
    DEFINE FIELD note ON grant TYPE string;
    DEFINE TABLE src SCHEMALESS; DEFINE TABLE tally TYPE NORMAL AS SELECT name, body.x AS x FROM src;
    DEFINE TABLE mixed SCHEMALESS;
    DEFINE TABLE \`odd table\` SCHEMALESS;
    CREATE person:ada SET name = 'ada', pass = crypto::argon2::generate('pw-ada');
    CREATE person:bo SET name = 'bo', pass = crypto::argon2::generate('pw-bo');
    RELATE person:ada->knows->person:bo SET since = 2020;
    CREATE grant:one SET who = person:ada, note = 'kept';
    CREATE doc:1 SET body = 'hello storage world';
    CREATE src:1 SET name = 's', body = { x: 1 };
    RELATE person:ada->mixed->person:bo SET w = 1;
    CREATE mixed:plain SET in = person:ada, out = person:bo;
    CREATE \`odd table\`:1 SET f = 1.0f, nan = <float> 'NaN', inf = math::INF, neg = -0.0f, dec = 1.50dec,
      big = 9007199254740993, d = d'2020-01-01T00:00:00.123456789Z', dur = 1y2w3d4h5m6s7ms8us9ns,
      u = u'0191b0b0-0000-7000-8000-000000000000', by = <bytes> 'abc', g = (1.5, 2), rid = person:ada,
      arr = [NONE, NULL, 1], obj = { 'weird key': 1, nested: { a: [] } }, setv = <set> [3, 1, 2], s = "it's \\"q\\" ✓";
    CREATE type::record('odd table', "id ⟩ with ' quotes") SET x = 1;
    CREATE \`odd table\`:['a', 1] SET x = 2; CREATE \`odd table\`:{ k: d'2020-01-01T00:00:00Z' } SET x = 3;
    CREATE \`odd table\`:u'0191b0b0-0000-7000-8000-000000000001' SET x = 4; CREATE \`odd table\`:-5 SET x = 5;
    -- Rows older than the clauses that came after them stay as they are.
    DEFINE FIELD late ON person TYPE int DEFAULT 7;
    DEFINE FIELD OVERWRITE name ON person TYPE string ASSERT string::len($value) > 2;
    RETURN sequence::nextval('ticket'); RETURN sequence::nextval('ticket');`);
  for (let n = 0; n < 3000; n += 500) {
    const rows = Array.from({ length: 500 }, (_, i) => ({ id: n + i, path: `notes/${n + i}.md`, body: BODY }));
    await queryAsRoot(front, "n1", "d1", "DEFINE TABLE IF NOT EXISTS note SCHEMALESS; INSERT INTO note $rows RETURN NONE", { rows });
  }
  await queryAsRoot(front, "n1", "d1", "DEFINE INDEX note_path ON note FIELDS path UNIQUE");
  await queryAsRoot(front, "n2", "dd", "CREATE t:1 SET x = 1");
}

// Every table of every database as the engine writes its rows, and each
// database's and table's definitions: what a comparison of two storages
// starts from. The root's users are left out: each front sets its own
// root user's password as it starts.
async function contents(front) {
  const out = {};
  const [rootInfo] = await queryAsRoot(front, null, null, "INFO FOR ROOT");
  out.root = { accesses: rootInfo.accesses, namespaces: rootInfo.namespaces, defaults: rootInfo.defaults };
  for (const ns of Object.keys(rootInfo.namespaces)) {
    const [nsInfo] = await queryAsRoot(front, ns, null, "INFO FOR NS");
    out[ns] = nsInfo;
    for (const db of Object.keys(nsInfo.databases)) {
      const [dbInfo] = await queryAsRoot(front, ns, db, "INFO FOR DB");
      // A sequence goes on from where it was, not from where it started.
      for (const name of Object.keys(dbInfo.sequences)) dbInfo.sequences[name] = dbInfo.sequences[name].replace(/ START [0-9]+/, "");
      out[`${ns}/${db}`] = dbInfo;
      for (const table of Object.keys(dbInfo.tables)) {
        const [tableInfo, rows] = await queryAsRoot(front, ns, db, `INFO FOR TABLE ${identifier(table)}; SELECT VALUE [id.is_edge(), <string> $this] FROM type::table($t)`, { t: table });
        out[`${ns}/${db}/${table}`] = { ...tableInfo, lives: undefined, rows };
      }
    }
  }
  return out;
}

test("a move carries every definition and row, and the new storage behaves as the earlier one did", async () => {
  const earlier = `surrealkv://${dir}/whole/earlier?sync=1s`;
  const later = `rocksdb://${dir}/whole/later`;
  const bucketFolder = path.join(dir, "whole", "files");
  mkdirSync(bucketFolder, { recursive: true });
  const env = { SURREAL_BUCKET_FOLDER_ALLOWLIST: bucketFolder };

  let front = await startFront({ path: earlier, env });
  let tokenBefore;
  try {
    await fillEarlier(front, bucketFolder);
    // Grants in force: the refresh grant of a sign-in and a bearer grant;
    // one revoked, which ends nothing more.
    tokenBefore = await signin(front, { NS: "n1", DB: "d1", AC: "account", name: "ada", pass: "pw-ada" });
    await queryAsRoot(front, "n1", "d1", "ACCESS account GRANT FOR RECORD person:bo");
    const [revoked] = await queryAsRoot(front, "n1", "d1", "ACCESS account GRANT FOR RECORD person:bo");
    await queryAsRoot(front, "n1", "d1", `ACCESS account REVOKE GRANT ${revoked.grant.id}`);
  } finally {
    await front.stop();
  }

  // The move's own front has no allow-list: the bucket's folder is allowed
  // for the move, as the earlier storage holds that bucket.
  const moved = await move(earlier, later);
  assert.equal(moved.code, 0, moved.output);
  assert.match(moved.output, /^moved 3017 rows of 11 tables in 5 databases of 3 namespaces in [0-9.]+ s, each table counted and compared row by row after the new storage was opened again$/m);
  assert.match(moved.output, /^2 accesses have new signing keys \(the engine shows no key\): the 2 database grants still in force and every token the database issued before end, and whoever holds one signs in to the database again; sign-ins at the service, their tokens and the clients' registrations go on$/m);

  const before = await startFront({ path: earlier, env });
  front = await startFront({ path: later, env });
  try {
    assert.deepEqual(await contents(front), await contents(before));
    const db = (text, vars) => queryAsRoot(front, "n1", "d1", text, vars);

    // A table nobody defined is refused, as in the STRICT database it was.
    await assert.rejects(db("CREATE nobody:1"), /The table 'nobody' does not exist/);
    // The event acted when the earlier rows were written, not again as they
    // were copied; it and the clauses act on what is written from now on.
    await db("CREATE person:cy SET name = 'cyd', pass = 'x'");
    assert.deepEqual((await db("SELECT VALUE who FROM log"))[0].sort(), ["person:ada", "person:bo", "person:cy"]);
    assert.deepEqual((await db("SELECT late, shout FROM person:cy"))[0], [{ late: 7, shout: "CYD" }]);
    await assert.rejects(db("CREATE person:dee SET name = 'ada', pass = 'x'"), /already contains 'ada'/);
    await assert.rejects(db("CREATE person:ed SET name = 'ed', pass = 'x'"), /must conform to: string::len\(\$value\) > 2/);
    // The indexes answer, graph edges are edges, a plain row with in and out
    // is none.
    assert.deepEqual((await db("SELECT VALUE id FROM doc WHERE body @@ 'storage'"))[0], ["doc:1"]);
    assert.deepEqual((await db("SELECT VALUE ->knows->person FROM ONLY person:ada"))[0], ["person:bo"]);
    assert.deepEqual((await db("SELECT VALUE id.is_edge() FROM [mixed:plain, (SELECT VALUE id FROM mixed WHERE w = 1)[0]]"))[0], [false, true]);
    assert.deepEqual((await db("SELECT VALUE id FROM note WHERE path = 'notes/2999.md'"))[0], ["note:2999"]);
    // The view follows its table; a reference cascades.
    await db("CREATE src:2 SET name = 't', body = { x: 2 }");
    assert.deepEqual((await db("SELECT VALUE x FROM tally ORDER BY x"))[0], [1, 2]);
    await db("DELETE person:ada");
    assert.deepEqual((await db("SELECT * FROM grant"))[0], []);
    // A computed field was not stored with the rows: removed, it leaves
    // nothing behind.
    await db("REMOVE FIELD shout ON person");
    assert.deepEqual((await db("SELECT VALUE shout FROM person:bo"))[0], [null]);
    // The sequence goes on past what it gave before.
    assert.ok((await db("RETURN sequence::nextval('ticket')"))[0] > 101);
    // The users sign in with their passwords; the record access signs in
    // with its new key, and a token of the earlier storage's key ends.
    for (const [user, pass, ns, db_] of [["operator", "pw-operator"], ["editor", "pw-editor", "n1"], ["viewer", "pw-viewer", "n1", "d1"]]) {
      await signin(front, { user, pass, ...(ns === undefined ? {} : { NS: ns }), ...(db_ === undefined ? {} : { DB: db_ }) });
    }
    await signin(front, { NS: "n1", DB: "d1", AC: "account", name: "bo", pass: "pw-bo" });
    const refused = await fetch(`${front.url}/sql`, { method: "POST", headers: { Authorization: `Bearer ${tokenBefore}`, Accept: "application/json" }, body: "RETURN 1" });
    assert.equal(refused.status, 401);
  } finally {
    await front.stop();
    await before.stop();
  }
});

async function signin(front, body) {
  const res = await fetch(`${front.url}/signin`, { method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" }, body: JSON.stringify(body) });
  assert.equal(res.status, 200, `${JSON.stringify(body)}: ${await res.clone().text()}`);
  return (await res.json()).token;
}

test("the move's comparison finds a row lost, changed or added, and a definition changed", async () => {
  const earlier = `surrealkv://${dir}/compare/earlier`;
  const later = `rocksdb://${dir}/compare/later`;
  let front = await startFront({ path: earlier });
  try {
    await queryAsRoot(front, "n", "d", `DEFINE TABLE t SCHEMALESS; DEFINE FIELD x ON t TYPE int; DEFINE INDEX tx ON t FIELDS x;
      FOR $i IN 0..2000 { CREATE type::record('t', $i) SET x = $i };`);
  } finally {
    await front.stop();
  }
  assert.equal((await move(earlier, later)).code, 0);
  assert.deepEqual(await compareStorages(earlier, later), []);

  front = await startFront({ path: later });
  try {
    await queryAsRoot(front, "n", "d", `DELETE t:1500; UPDATE t:7 SET x = 8; CREATE t:5000 SET x = 1; REMOVE INDEX tx ON t;
      DEFINE FIELD OVERWRITE x ON t TYPE number;`);
  } finally {
    await front.stop();
  }
  const found = await compareStorages(earlier, later);
  for (const expected of [
    "n/d: t: field x: DEFINE FIELD x ON t TYPE number PERMISSIONS FULL where the earlier storage has DEFINE FIELD x ON t TYPE int PERMISSIONS FULL",
    "n/d: t: index tx: missing from the new storage",
    "n/d: t: the row t:7 differs",
    "n/d: t: the row t:1500 is missing from the new storage",
    "n/d: t: the row t:5000 is only in the new storage",
  ]) assert.ok(found.includes(expected), `${expected}\nin:\n${found.join("\n")}`);
});

test("a move killed half-way leaves none of its steps running, and the next is refused its half-filled folder", async () => {
  const earlier = `surrealkv://${dir}/killed/earlier`;
  const laterFolder = path.join(dir, "killed", "later");
  let front = await startFront({ path: earlier });
  try {
    for (let n = 0; n < 40_000; n += 1000) {
      const rows = Array.from({ length: 1000 }, (_, i) => ({ id: n + i, body: BODY }));
      await queryAsRoot(front, "n", "d", "INSERT INTO note $rows RETURN NONE", { rows });
    }
  } finally {
    await front.stop();
  }
  const child = spawnTied(launcher, ["move-storage", earlier, `rocksdb://${laterFolder}`], { env: { PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp" }, stdio: "ignore" });
  const ended = once(child, "exit");
  // Killed once the copy has opened the new storage.
  while (!existsSync(path.join(laterFolder, "CURRENT"))) await new Promise((resolve) => setTimeout(resolve, 20));
  child.kill("SIGKILL");
  assert.deepEqual(await ended, [null, "SIGKILL"]);
  // The earlier storage opens: no step of the move still holds it.
  front = await startFront({ path: earlier });
  try {
    const [counted] = await queryAsRoot(front, "n", "d", "SELECT count() FROM note GROUP ALL");
    assert.deepEqual(counted, [{ count: 40_000 }]);
  } finally {
    await front.stop();
  }
  const again = await move(earlier, `rocksdb://${laterFolder}`);
  assert.equal(again.code, 1);
  assert.match(again.output, /the new storage's folder .* is not empty/);
});
