// Whether the front's engine answers, on the stack's storage: the health
// answer of a front whose engine takes no write (its storage's bounds made
// small, so a few MiB in one transaction are past them), and transactions
// as large as root and a member write in one go at the front's own bounds,
// after which others are answered and write.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { basic, definePeople, queryAsRoot, rpcSocket, signInPerson, startFront, within } from "../helpers.mjs";

// As scripts/run-local.sh opens the stack's storage.
const stackStorage = (dir) => `rocksdb://${dir}/db?sync=1s`;
const launcher = fileURLToPath(new URL("../../surreal", import.meta.url));

const health = async (front) => {
  const res = await fetch(`${front.url}/health`);
  return { status: res.status, text: await res.text() };
};

const rootSql = (front, text) => fetch(`${front.url}/sql`, {
  method: "POST",
  headers: { Authorization: basic(front.user, front.pass), "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
  body: text,
}).then(async (res) => ({ status: res.status, body: await res.json() }));

describe("the health answer", () => {
  let dir;
  let front;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "front-health-"));
    front = await startFront({
      path: stackStorage(dir),
      env: {
        SURREAL_ROCKSDB_BLOCK_CACHE_SIZE: String(4 << 20), SURREAL_ROCKSDB_WRITE_BUFFER_SIZE: String(1 << 20),
        SURREAL_ROCKSDB_MAX_WRITE_BUFFER_NUMBER: "2",
      },
    });
  });
  after(async () => {
    // An engine that takes no write ends with no SIGTERM.
    front?.child.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  });

  test("answers 200 while a long call runs, and 503 in words once the engine takes no write", { timeout: 180_000 }, async () => {
    // A call in flight for seconds has the health answer write too: it
    // answers, so the engine does.
    const sleeping = rootSql(front, "RETURN sleep(4s);");
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.deepEqual(await health(front), { status: 200, text: "" });
    assert.equal((await sleeping).status, 200);

    // 4,000 rows of 2 KiB in one transaction: answered, the last write the
    // storage takes. Reads still answer.
    const wedging = await rootSql(front, "DEFINE TABLE note SCHEMALESS; FOR $i IN array::range(0, 4000) { CREATE note SET body = string::repeat('x', 2048) };");
    assert.equal(wedging.status, 200, JSON.stringify(wedging.body));
    assert.deepEqual(await health(front), { status: 200, text: "" });
    const stuck = within(rootSql(front, "CREATE other:1;"), 600_000);
    // Once that write has been in flight for 2 s, the health answer writes
    // too, and tells (on two cores the engine's threads are all held by
    // then, and its read goes unanswered first).
    let told = await health(front);
    while (told.status === 200) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      told = await health(front);
    }
    assert.equal(told.status, 503);
    assert.match(JSON.parse(told.text).information,
      /^The database's engine does not answer: (?:a read|a write of the front's own to its storage, asked as a call has been in flight for \d+ s,) gave no answer within 5 s\.$/);
    // Every asker meets the same answer under way, and isready says so.
    const [again, ready] = await Promise.all([
      health(front),
      promisify(execFile)(launcher, ["isready", "--endpoint", front.url]).then(() => "ready", (e) => e.stderr),
    ]);
    assert.equal(again.status, 503);
    assert.match(ready, /^Not ready: /);
    // The write is still waiting: the engine takes no write.
    assert.deepEqual(await within(stuck, 1000), { unanswered: true });
  });
});

describe("large transactions at the front's bounds", () => {
  const ROWS = 80_000;
  let dir;
  let front;
  let alice;
  let bob;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "front-large-"));
    front = await startFront({ path: stackStorage(dir) });
    await definePeople(front, ["alice", "bob"], { tokenLife: "1h" });
    await queryAsRoot(front, "app", "main",
      "DEFINE TABLE note SCHEMALESS PERMISSIONS FULL; DEFINE INDEX note_path ON note FIELDS path UNIQUE; " +
      "DEFINE TABLE mark SCHEMALESS PERMISSIONS FULL;");
    for (let n = 0; n < ROWS; n += 1000) {
      const rows = Array.from({ length: 1000 }, (_, k) => ({ id: n + k, i: n + k, path: `p/${n + k}.md`, body: "a".repeat(2048) }));
      await queryAsRoot(front, "app", "main", "INSERT INTO note $rows RETURN NONE", { rows });
    }
    alice = await rpcSocket(front, (await signInPerson(front, "alice")).token);
    bob = await rpcSocket(front, (await signInPerson(front, "bob")).token);
  });
  after(async () => {
    alice?.close();
    bob?.close();
    if (front?.child.exitCode === null) front.child.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  });

  const GUARD_MS = 240_000;

  // After each transaction another member is answered and writes, and the
  // health answer says the engine answers.
  let marks = 0;
  async function othersGoOn(what) {
    const read = await within(bob.call("query", ["RETURN $auth.id"]), GUARD_MS);
    assert.equal(read.result?.[0]?.result, "person:bob", `${what}: ${JSON.stringify(read)}`);
    const wrote = await within(bob.call("query", [`CREATE mark:${++marks} SET after = ${JSON.stringify(what)} RETURN VALUE id`]), GUARD_MS);
    assert.equal(wrote.result?.[0]?.status, "OK", `${what}: ${JSON.stringify(wrote)}`);
    assert.deepEqual(await health(front), { status: 200, text: "" }, what);
  }

  const each = (statement, answer) => {
    assert.equal(answer.unanswered, undefined, "the transaction was not answered");
    const results = answer.status === undefined ? answer.result : answer.body;
    assert.ok(Array.isArray(results), JSON.stringify(answer).slice(0, 300));
    for (const s of results) assert.equal(s.status, "OK", `${statement}: ${JSON.stringify(s).slice(0, 300)}`);
  };

  test("root's 20,000 updates in one transaction, three times in a row", { timeout: 900_000 }, async () => {
    for (let round = 1; round <= 3; round++) {
      const text = `BEGIN;\n${Array.from({ length: 20_000 }, (_, i) =>
        `UPDATE note:${i} SET body = string::repeat("${"bcd"[round - 1]}", 2048) RETURN NONE;`).join("\n")}\nCOMMIT;`;
      each("20,000 updates", await within(rootSql(front, text), GUARD_MS));
      await othersGoOn(`root's transaction ${round}`);
    }
  });

  test("root's one update of 80,000 rows, twice", { timeout: 900_000 }, async () => {
    for (let round = 1; round <= 2; round++) {
      each("an update of every row", await within(rootSql(front, `UPDATE note SET body = string::repeat("${"ef"[round - 1]}", 2048) RETURN NONE;`), GUARD_MS));
      await othersGoOn(`root's update ${round}`);
    }
  });

  test("a member's transaction over 20,000 rows of a unique index, three times", { timeout: 900_000 }, async () => {
    for (let round = 1; round <= 3; round++) {
      const text = `BEGIN; UPDATE note SET body = string::repeat("y", 2048), path = string::concat("r${round}/", <string>i, ".md") ` +
        "WHERE i < 20000 RETURN NONE; COMMIT;";
      each("her transaction", await within(alice.call("query", [text]), GUARD_MS));
      await othersGoOn(`her transaction ${round}`);
    }
    const [moved] = await queryAsRoot(front, "app", "main", "SELECT count() FROM note WHERE string::starts_with(path, 'r3/') GROUP ALL");
    assert.deepEqual(moved, [{ count: 20_000 }]);
  });
});
