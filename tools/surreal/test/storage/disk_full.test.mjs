// The front on a file system of its own, 48 MiB of tmpfs, filled by another
// writer: with the default margin it keeps a quarter of the small disk;
// record users' writes are refused with the free and the kept space while
// reads, a session's upkeep and system users' writes go on, and these too
// once the free space is under a quarter of the margin; once space is
// freed writes are taken again by the same process. A `dd` at full speed
// during many writes never makes the engine meet the full disk, and its log
// on the full disk does not end it. A front whose margin is off ends when
// its engine's log could not be written, and a front started again
// afterwards has every write that was answered.
//
// The tmpfs is mounted in a user and mount namespace of the front's own
// (`unshare -r`, as the sandboxed builds need anyway), so the test needs no
// root; where user namespaces are closed, a root test mounts it directly.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { closeSync, existsSync, ftruncateSync, fstatSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { RecordId, Surreal, Table, WebSocketEngine } from "surrealdb";
import WebSocket from "ws";

import { CallsInFlight } from "../../src/bounds/calls_in_flight.mjs";
import { basic, startFront } from "../helpers.mjs";

// As scripts/run-local.sh opens the stack's storage.
const stackStorage = (folder) => `rocksdb://${folder}/db?sync=1s`;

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
      `mount -t tmpfs -o size=${SIZE_MIB}m tmpfs "$0" && echo mounted && while [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$PPID" ]; do sleep 1; done`, dir], { stdio: ["ignore", "pipe", "inherit"] });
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

// A suite whose tests share a small file system of their own (`disk`, its
// members once the suite starts).
function onSmallDisk(title, body) {
  describe(title, () => {
    const disk = {};
    before(async () => Object.assign(disk, await smallFileSystem()));
    after(() => disk.release?.());
    body(disk);
  });
}

// Another program filling the file system to its last byte, then giving
// `leave` bytes back.
function fill(folder, name = "filler", leave = 0) {
  const file = path.join(folder, name);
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

// The refusal of a write for want of space: what is free, and the quarter
// of the 48 MiB disk that the default margin keeps.
const FULL = /^the database's disk is full: [0-9]+\.[0-9] MiB free, 12\.0 MiB kept free$/;
const SETUP = `
  DEFINE TABLE note SCHEMALESS PERMISSIONS FULL;
  DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
  DEFINE ACCESS account ON DATABASE TYPE RECORD
    SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass));
  DEFINE FUNCTION fn::count() { RETURN count(SELECT * FROM note) } PERMISSIONS FULL;
  DEFINE FUNCTION fn::add($text: string) { CREATE note SET text = $text } PERMISSIONS FULL;
  DEFINE FUNCTION fn::add_through($text: string) { LET $before = fn::count(); RETURN fn::add($text) } PERMISSIONS FULL;
  CREATE person:alice SET email = 'alice@example.com', pass = crypto::argon2::generate('pw-alice');
  CREATE note:first SET text = 'before';`;

async function signin(front, body) {
  const res = await fetch(`${front.url}/signin`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
  return (await res.json()).token;
}
const recordToken = (front) => signin(front, { NS: "app", DB: "main", AC: "account", email: "alice@example.com", pass: "pw-alice" });
// A bearer of the root user: its requests skip the password's hashing.
const rootToken = (front) => signin(front, { user: front.user, pass: front.pass });

// As the record user `token` (a bearer) or as root.
async function sqlAs(front, token, text) {
  const auth = token === null ? basic(front.user, front.pass) : `Bearer ${token}`;
  const res = await fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: auth, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });
  return { status: res.status, body: await res.json() };
}

async function rpcAs(front, token, method, params) {
  const auth = token === null ? basic(front.user, front.pass) : `Bearer ${token}`;
  const res = await fetch(`${front.url}/rpc`, {
    method: "POST",
    headers: { Authorization: auth, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: JSON.stringify({ id: 1, method, params }),
  });
  return res.json();
}

const ok = (answer) => answer.status === 200 && answer.body.every((s) => s.status === "OK");

function assertRefused(answer, what) {
  assert.equal(answer.status, 507, `${what}: ${JSON.stringify(answer.body)}`);
  assert.equal(answer.body.code, 507, what);
  assert.equal(answer.body.details, "Insufficient storage", what);
  assert.match(answer.body.information, FULL, what);
}

describe("the front on a full disk", () => {
  let disk;
  let front;
  before(async () => {
    disk = await smallFileSystem();
    // The default margin (256 MiB) on a disk of 48 MiB.
    front = await startFront({ path: stackStorage(disk.dir), wrap: disk.enter });
  });
  after(async () => {
    await front?.stop();
    disk?.release();
  });

  test("refuses record users' writes with the space there is while reads, upkeep and system users' writes go on, then everything but reads, and takes them again once there is room", async () => {
    assert.match(front.output(), /INFO keeping 12\.0 MiB free on the storage's disk of 48\.0 MiB \(.*\/db; KAVRO_FRONT_DISK_MARGIN_MIB, at most a quarter of the disk\), half of it as room at the end of the engine's log/);
    const setup = await sqlAs(front, null, SETUP);
    assert.ok(ok(setup), JSON.stringify(setup.body));
    const alice = await recordToken(front);
    let engine;
    const db = new Surreal({ websocketImpl: WebSocket, engines: { ws: (context) => (engine = new WebSocketEngine(context)) } });
    await db.connect(`ws://127.0.0.1:${front.port}/rpc`);
    await db.signin({ namespace: "app", database: "main", access: "account", variables: { email: "alice@example.com", pass: "pw-alice" } });

    const fillers = [fill(disk.at(), "filler")];
    const refused = [
      "CREATE note:second SET text = 'refused'",
      "UPDATE note:first SET text = 'changed'",
      "DELETE note:first",
      "RETURN fn::add('through a function')",
      "RETURN fn::add_through('two calls down')",
      "SELECT * FROM note; INSERT INTO note { text: 'in a second statement' }",
    ];
    // Together, as writers on a loaded stack send them.
    const answers = await Promise.all(refused.map((text) => sqlAs(front, alice, text)));
    answers.forEach((answer, i) => assertRefused(answer, refused[i]));
    for (const [method, params] of [["create", ["note", { text: "rpc" }]], ["merge", ["note:first", { text: "m" }]], ["run", ["fn::add", null, ["run"]]]]) {
      const answer = await rpcAs(front, alice, method, params);
      assert.equal(answer.error?.code, -32000, method);
      assert.match(answer.error?.message, FULL, method);
    }
    await assert.rejects(db.create(new Table("note")).content({ text: "sdk" }), (e) => FULL.test(e.message));
    assert.match(front.output(), /WARN the database's disk is full: [0-9.]+ MiB free where the storage is \(.*\), under the 12\.0 MiB kept free \(KAVRO_FRONT_DISK_MARGIN_MIB, at most a quarter of the disk's 48\.0 MiB\); writes are refused until there is room/);

    // Reads, a record user's live query and a system user's write go on.
    const read = await sqlAs(front, alice, "SELECT VALUE text FROM note; RETURN fn::count(); SELECT count() FROM note WHERE text = 'before' GROUP ALL");
    assert.equal(read.status, 200);
    assert.deepEqual(read.body.map((s) => s.result), [["before"], 1, [{ count: 1 }]]);
    assert.deepEqual(await db.select(new RecordId("note", "first")), { id: new RecordId("note", "first"), text: "before" });
    const [live] = await db.query("LIVE SELECT * FROM note").collect();
    await engine.send({ method: "kill", params: [live] });
    assert.ok(ok(await sqlAs(front, null, "CREATE note:system SET text = 'a system user writes'")));

    // System users' writes take the room down to a quarter of the margin;
    // then they wait too, and so does a session's upkeep.
    let system;
    for (let i = 0; i < 40; i++) {
      system = await sqlAs(front, null, `CREATE note:big${i} SET text = string::repeat('y', 1000000)`);
      if (system.status !== 200) break;
    }
    assertRefused(system, "a system user's write under a quarter of the margin");
    assert.match(front.output(), /WARN the database's disk is nearly full: [0-9.]+ MiB free; the writes of sessions and system users are refused too/);
    assertRefused(await sqlAs(front, alice, "LIVE SELECT * FROM note"), "a live query under a quarter of the margin");
    assert.equal((await sqlAs(front, alice, "SELECT VALUE text FROM note:first")).status, 200);

    for (const filler of fillers) rmSync(filler);
    // The front reads the free space at every request: the next write is taken.
    const later = await sqlAs(front, alice, "CREATE note:second SET text = 'after'; RETURN fn::add_through('again'); SELECT VALUE text FROM note WHERE text IN ['after', 'again', 'before'] ORDER BY text");
    assert.ok(ok(later), JSON.stringify(later.body));
    assert.deepEqual(later.body[2].result, ["after", "again", "before"]);
    assert.match(front.output(), /INFO the database's disk has room again: [0-9.]+ MiB free; writes are taken/);
    await db.create(new Table("note")).content({ text: "sdk after" });
    await db.close();
    assert.equal(front.child.exitCode, null, front.output());
  });
  test("a write let through near the end of the disk lands in the room at the end of the engine's log", async () => {
    // 4 MiB left to everyone: over a quarter of the margin, so a system
    // user's write of 5 MB is taken, which the disk alone has no room for.
    const filler = fill(disk.at(), "filler", 4 * MIB);
    try {
      const answer = await sqlAs(front, null, "CREATE note:large SET parts = [1, 2, 3, 4, 5].map(|$i| string::repeat('w', 1000000)) RETURN NONE");
      assert.ok(ok(answer), JSON.stringify(answer.body));
      assert.equal(front.child.exitCode, null, front.output());
      const read = await sqlAs(front, null, "RETURN math::sum((SELECT VALUE parts FROM ONLY note:large).map(|$p| string::len($p)))");
      assert.equal(read.body[0].result, 5000000);
    } finally {
      rmSync(filler);
    }
    assert.ok(ok(await sqlAs(front, null, "DELETE note:large")));
  });
});

onSmallDisk("a disk filled at full speed during writes", (disk) => {

  test("the engine's commits land in the room at the end of its log: the front stays up, keeps every answered write, and takes writes again once there is room", async () => {
    // At debug, a line a request: the log fills its last page on the full disk.
    // The log is made by the front's shell in the namespace: until it has
    // started (a loaded machine takes its time), there is nothing to read.
    const readLog = () => {
      try {
        return readFileSync(`${disk.at()}/front.log`, "utf8");
      } catch (e) {
        if (e.code === "ENOENT") return "";
        throw e;
      }
    };
    const logTo = { path: `${disk.dir}/front.log`, read: readLog };
    const front = await startFront({ path: stackStorage(disk.dir), wrap: disk.enter, log: "debug", logTo });
    try {
      assert.ok(ok(await sqlAs(front, null, SETUP)));
      const alice = await recordToken(front);
      const root = await rootToken(front);
      const answered = new Set();
      for (let round = 0; round < 5; round++) {
        let stop = false;
        let full = false;
        let answeredFull = 0; // requests answered since the disk was full
        const writer = async (w) => {
          for (let n = 0; !stop; n++) {
            const id = `r${round}w${w}n${n}`;
            const answer = await sqlAs(front, w % 2 === 0 ? root : alice, `CREATE note:${id} SET text = string::repeat('z', 4000)`).catch(() => null);
            if (answer === null) return;
            if (full) answeredFull++;
            if (ok(answer)) answered.add(id);
            else assertRefused(answer, id);
          }
        };
        const writers = Array.from({ length: 16 }, (_, w) => writer(w));
        let writersEnded = false;
        Promise.all(writers).then(() => (writersEnded = true), () => (writersEnded = true));
        await new Promise((resolve) => setTimeout(resolve, 200));
        // Another program fills the disk at full speed, well within one of
        // the engine's commits.
        const dd = spawnSync("dd", ["if=/dev/zero", `of=${disk.at()}/filler`, "bs=1M"], { encoding: "utf8" });
        assert.match(dd.stderr, /No space left on device/);
        // The writes go on on the full disk until their log lines (one a
        // request) are past what the log's last page can still take.
        full = true;
        while (answeredFull < 100 && !writersEnded) await new Promise((resolve) => setTimeout(resolve, 20));
        stop = true;
        await Promise.all(writers);
        assert.equal(front.child.exitCode, null, front.output());
        rmSync(`${disk.at()}/filler`);
        const again = await sqlAs(front, alice, `CREATE note:after${round} SET text = 'room again'`);
        assert.ok(ok(again), JSON.stringify(again.body));
        answered.add(`after${round}`);
      }
      const rows = await sqlAs(front, null, "SELECT VALUE record::id(id) FROM note");
      const kept = new Set(rows.body[0].result);
      assert.deepEqual([...answered].filter((id) => !kept.has(id)), []);
      assert.ok(answered.size > 5 * 16, `${answered.size} writes answered`);
      const text = front.output();
      assert.doesNotMatch(text, /storage could not be written/);
      // Its own log is on the full disk too: the lines it could not write
      // are counted once there is room.
      assert.match(text, /WARN [0-9]+ log lines were lost: the log could not be written \(.*no space left on device.*\)/i);
    } finally {
      await front.stop();
    }
  });
});

onSmallDisk("a front that ended on a full disk", (disk) => {

  test("starts again there on the room kept beside its storage, serves reads, and takes writes and the room again once there is space", async () => {
    const storage = stackStorage(disk.dir);
    const first = await startFront({ path: storage, wrap: disk.enter });
    assert.match(first.output(), /, and 3\.0 MiB more beside it as room to open the storage again \(.*\/db\.kavro-reserve\)/);
    assert.ok(ok(await sqlAs(first, null, SETUP)));
    for (let i = 0; i < 20; i++) assert.ok(ok(await sqlAs(first, null, `CREATE note:kept${i} SET text = string::repeat('k', 4000)`)));
    // The room is taken once the front has looked at the disk.
    while (!existsSync(`${disk.at()}/db.kavro-reserve`)) await sqlAs(first, null, "RETURN 1");
    const ended = once(first.child, "exit");
    first.child.kill("SIGKILL");
    await ended;
    const filler = fill(disk.at());
    const second = await startFront({ path: storage, wrap: disk.enter });
    try {
      assert.match(second.output(), /INFO let go of 3\.0 MiB kept beside the storage, the room to open it again/);
      const read = await sqlAs(second, null, "SELECT count() FROM note WHERE text != NONE GROUP ALL");
      assert.deepEqual(read.body[0].result, [{ count: 21 }]);
      assertRefused(await sqlAs(second, await recordToken(second), "CREATE note:refused SET text = 'no room'"), "a write on the full disk");
      rmSync(filler);
      assert.ok(ok(await sqlAs(second, null, "CREATE note:after SET text = 'room again'")));
      while (!existsSync(`${disk.at()}/db.kavro-reserve`)) await sqlAs(second, null, "RETURN 1");
    } finally {
      await second.stop();
    }
  });
});

onSmallDisk("a front without the margin on a full disk", (disk) => {

  test("ends when its storage refuses a write, and starts again with every answered write", async () => {
    const env = { KAVRO_FRONT_DISK_MARGIN_MIB: "0" };
    const storage = stackStorage(disk.dir);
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
    assert.match(first.output(), /ERROR the storage could not be written \(There was a problem with a transaction: IO error: No space left on device: While appending to file: .*\/db\/[0-9]+\.log: No space left on device\); stopping/);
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

onSmallDisk("the journal of record users' calls on a full disk", (disk) => {

  test("starts, holds the account whose call ended the front, and writes nothing while there is no room", async () => {
    const dir = `${disk.at()}/journal.front`;
    const lines = [];
    const log = { warn: (line) => lines.push(line), debug: () => {} };
    // Her call, run again, ends the throwaway engine too.
    const runAlone = async () => ({ kind: "ended", detail: "killed by signal SEGV" });
    const first = CallsInFlight.open(dir, { log, runAlone });
    first.begin("app/main/account/person:alice", "query", ["RETURN 1"]);
    // The supervisor says the front ended by a fault, then the disk fills.
    writeFileSync(`${dir}/ended`, "killed by signal SEGV\n");
    const filler = fill(disk.at());
    try {
      // The front that ended comes back on the full disk.
      const second = CallsInFlight.open(dir, { log, runAlone });
      await second.judged;
      assert.ok(second.heldUntil("app/main/account/person:alice") > Date.now(), lines.join("\n"));
      assert.equal(second.heldUntil("app/main/account/person:bob"), 0);
      second.end(second.begin("app/main/account/person:bob", "query", ["RETURN 2"]));
      second.stopped("stop");
    } finally {
      rmSync(filler);
    }
  });
});
