// The front on a file system of its own, 48 MiB of tmpfs, filled by another
// writer: writes are refused with "the database's disk is full" while reads
// go on, and once space is freed writes are taken again by the same
// process; a front whose margin is off ends when its engine's log could not
// be written, and a front started again afterwards has every write that was
// answered.
//
// The tmpfs is mounted in a user and mount namespace of the front's own
// (`unshare -r`, as the sandboxed builds need anyway), so the test needs no
// root; where user namespaces are closed, a root test mounts it directly.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { closeSync, ftruncateSync, fstatSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { RecordId, Surreal, Table } from "surrealdb";
import WebSocket from "ws";

import { basic, startFront } from "./helpers.mjs";

const SIZE_MIB = 48;
const MIB = 1024 * 1024;

// A tmpfs of `SIZE_MIB` the fronts of a test run on: the command that
// starts a front on it (`enter`), the folder where another writer reaches
// it (`at`), and `release()`. In a namespace, a holder process keeps the
// mount for as long as the test needs it, across fronts.
async function smallFileSystem() {
  const dir = mkdtempSync(path.join(tmpdir(), "front-disk-"));
  const namespaced = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"];
  if (spawnSync(namespaced[0], [...namespaced.slice(1), "true"]).status === 0) {
    const holder = spawn(namespaced[0], [...namespaced.slice(1), "sh", "-c",
      `mount -t tmpfs -o size=${SIZE_MIB}m tmpfs "$0" && echo mounted && exec sleep infinity`, dir], { stdio: ["ignore", "pipe", "inherit"] });
    const [line] = await once(holder.stdout, "data");
    if (String(line).trim() !== "mounted") throw new Error(`no tmpfs in the namespace: ${line}`);
    return {
      dir,
      enter: ["nsenter", "--target", String(holder.pid), "--user", "--mount", "--preserve-credentials"],
      at: () => `/proc/${holder.pid}/root${dir}`,
      release: () => {
        holder.kill("SIGKILL");
        rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${SIZE_MIB}m`, "tmpfs", dir], { encoding: "utf8" });
  if (mounted.status !== 0) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`a tmpfs of its own is needed: unshare -r is refused here, and so is mount (${mounted.stderr.trim()})`);
  }
  return {
    dir,
    enter: [],
    at: () => dir,
    release: () => {
      spawnSync("umount", [dir]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Another program filling the file system to its last byte, then giving
// `leave` bytes back.
function fill(folder, leave = 0) {
  const file = path.join(folder, "filler");
  const fd = openSync(file, "w");
  const chunk = Buffer.alloc(MIB, 7);
  try {
    for (;;) writeSync(fd, chunk);
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  }
  if (leave > 0) ftruncateSync(fd, Math.max(0, fstatSync(fd).size - leave));
  closeSync(fd);
  return file;
}

async function sql(front, text) {
  const res = await fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: basic(front.user, front.pass), "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });
  return { status: res.status, body: await res.json() };
}

async function rpc(front, method, params) {
  const res = await fetch(`${front.url}/rpc`, {
    method: "POST",
    headers: { Authorization: basic(front.user, front.pass), "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: JSON.stringify({ id: 1, method, params }),
  });
  return res.json();
}

const FULL = "the database's disk is full";
const refusedSql = { code: 507, details: "Insufficient storage", information: FULL };

describe("the front on a full disk", () => {
  let disk;
  let front;
  before(async () => {
    disk = await smallFileSystem();
    front = await startFront({
      path: `surrealkv://${disk.dir}/db?sync=1s`,
      env: { KAVRO_FRONT_DISK_MARGIN_MIB: "16" },
      wrap: disk.enter,
    });
  });
  after(async () => {
    await front?.stop();
    disk?.release();
  });

  test("refuses writes with the message while reads go on, and takes them again once there is room", async () => {
    const setup = await sql(front, `
      DEFINE TABLE note SCHEMALESS;
      DEFINE FUNCTION fn::count() { RETURN count(SELECT * FROM note) };
      DEFINE FUNCTION fn::add($text: string) { CREATE note SET text = $text };
      DEFINE FUNCTION fn::add_through($text: string) { LET $before = fn::count(); RETURN fn::add($text) };
      CREATE note:first SET text = 'before';`);
    assert.equal(setup.status, 200);
    assert.ok(setup.body.every((s) => s.status === "OK"), JSON.stringify(setup.body));
    const db = new Surreal({ websocketImpl: WebSocket });
    await db.connect(`ws://127.0.0.1:${front.port}/rpc`);
    await db.signin({ username: front.user, password: front.pass });
    await db.use({ namespace: "app", database: "main" });

    const filler = fill(disk.at());
    const refused = [
      "CREATE note:second SET text = 'refused'",
      "UPDATE note:first SET text = 'changed'",
      "DELETE note:first",
      "RETURN fn::add('through a function')",
      "RETURN fn::add_through('two calls down')",
      "SELECT * FROM note; INSERT INTO note { text: 'in a second statement' }",
      "DEFINE FIELD extra ON note TYPE option<string>",
    ];
    // Together, as writers on a loaded stack send them.
    const answers = await Promise.all(refused.map((text) => sql(front, text)));
    answers.forEach((answer, i) => assert.deepEqual(answer, { status: 507, body: refusedSql }, refused[i]));
    for (const [method, params] of [["create", ["note", { text: "rpc" }]], ["merge", ["note:first", { text: "m" }]], ["run", ["fn::add", null, ["run"]]]]) {
      assert.deepEqual((await rpc(front, method, params)).error, { code: -32000, kind: "Internal", message: FULL }, method);
    }
    await assert.rejects(db.create(new Table("note")).content({ text: "sdk" }), (e) => e.message.includes(FULL));

    const read = await sql(front, "SELECT VALUE text FROM note; RETURN fn::count(); SELECT count() FROM note WHERE text = 'before' GROUP ALL");
    assert.equal(read.status, 200);
    assert.deepEqual(read.body.map((s) => s.result), [["before"], 1, [{ count: 1 }]]);
    assert.deepEqual(await db.select(new RecordId("note", "first")), { id: new RecordId("note", "first"), text: "before" });
    assert.match(front.output(), /WARN the database's disk is full: [0-9.]+ MiB free where the storage is \(.*\), under the 16\.0 MiB kept free \(KAVRO_FRONT_DISK_MARGIN_MIB\); writes are refused until there is room/);

    rmSync(filler);
    // The front reads the free space again at a request once its last
    // reading is 100 ms old: reads go on until it has.
    const room = /INFO the database's disk has room again: [0-9.]+ MiB free; writes are taken/;
    while (!room.test(front.output())) assert.equal((await sql(front, "SELECT VALUE text FROM note")).status, 200);
    const later = await sql(front, "CREATE note:second SET text = 'after'; RETURN fn::add_through('again'); SELECT VALUE text FROM note ORDER BY text");
    assert.equal(later.status, 200, JSON.stringify(later.body));
    assert.deepEqual(later.body[2].result, ["after", "again", "before"]);
    await db.create(new Table("note")).content({ text: "sdk after" });
    await db.close();
    assert.equal(front.child.exitCode, null, front.output());
  });
});

describe("a front without the margin on a full disk", () => {
  let disk;
  before(async () => {
    disk = await smallFileSystem();
  });
  after(() => disk?.release());

  test("ends when its storage refuses a write, and starts again with every answered write", async () => {
    const env = { KAVRO_FRONT_DISK_MARGIN_MIB: "0" };
    const storage = `surrealkv://${disk.dir}/db?sync=1s`;
    const first = await startFront({ path: storage, env, wrap: disk.enter });
    const answered = [];
    for (let i = 0; i < 5; i++) {
      assert.equal((await sql(first, `CREATE note:${i} SET text = 'kept ${i}'`)).status, 200);
      answered.push(`kept ${i}`);
    }
    const filler = fill(disk.at());
    const ended = once(first.child, "exit");
    const failed = await sql(first, "CREATE note:lost SET text = string::repeat('x', 100000)").catch((e) => e);
    assert.deepEqual(await ended, [1, null], first.output());
    assert.match(first.output(), /ERROR the storage could not be written \(There was a problem with a transaction: WAL error: IO error: .*No space left on device.*\); stopping/);
    assert.ok(!(failed?.status === 200 && failed.body.every((s) => s.status === "OK")), "the failed write was answered as done");

    rmSync(filler);
    const second = await startFront({ path: storage, env, wrap: disk.enter });
    try {
      const rows = await sql(second, "SELECT VALUE text FROM note ORDER BY text");
      assert.deepEqual(rows.body[0].result, answered);
      assert.equal((await sql(second, "CREATE note:new SET text = 'after'")).status, 200);
    } finally {
      await second.stop();
    }
  });
});
