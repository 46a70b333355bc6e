// A front killed while a record user's call runs: after its restart the
// front knows the call (its log names the account and the digest of its
// text), and that account may not sign in for a while, longer the next
// time, while the others sign in at once; an operator can let it in
// sooner. A front that stopped by itself holds nobody.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { definePeople, signInPerson, startFront } from "./helpers.mjs";

const launcher = fileURLToPath(new URL("../surreal", import.meta.url));
const HOLD_SECONDS = 3;

// A record user's statement that keeps the engine busy for seconds: each
// step of the fold copies the array it nests.
const SLOW = 'RETURN array::len(array::fold(string::split(string::repeat("a,", 15000), ","), [], |$a, $v| [$a]));';

async function until(what, check, ms = 120_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("a front that ended during a record user's call", () => {
  let dir;
  let storage;
  let state;
  let front = null;
  const env = { KAVRO_FRONT_HOLD_SECONDS: String(HOLD_SECONDS) };
  before(() => {
    dir = mkdtempSync(path.join(tmpdir(), "front-calls-"));
    storage = `rocksdb://${dir}/db`;
    state = `${dir}/db.front`;
  });
  after(async () => {
    await front?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const signin = (who) => signInPerson(front, who);
  const sql = (token, text) => fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });
  const journal = () => (existsSync(`${state}/calls`) ? readFileSync(`${state}/calls`, "utf8") : "");

  // Kills the front (`signal`) once alice's slow call is in its journal,
  // and starts it again on the same storage.
  async function endDuringAlicesCall(signal) {
    const alice = await signin("alice");
    assert.equal(alice.status, 200, alice.information);
    const pending = sql(alice.token, SLOW).catch(() => null);
    await until("alice's call in the journal", () => journal().includes('"a":"app/main/account/person:alice"'));
    const ended = new Promise((r) => front.child.once("exit", r));
    front.child.kill(signal);
    await ended;
    await pending;
    front = await startFront({ path: storage, env });
  }

  test("holds the account of the call in flight, longer the next time, and lets the others in", { timeout: 600_000 }, async () => {
    front = await startFront({ path: storage, env });
    await definePeople(front, ["alice", "bob"], { tokenLife: "1h" });
    const before = await signin("alice");

    await endDuringAlicesCall("SIGKILL");
    const digest = createHash("sha256").update(SLOW).digest("hex");
    assert.match(front.output(), new RegExp(`the database front ended while a call of the record user app/main/account/person:alice ran \\(method query, sha256 ${digest}, ${Buffer.byteLength(SLOW)} bytes`));
    assert.match(front.output(), /may not sign in until .* \(time 1 within a day\)/);

    // Alice is refused in words, by password and by the token she had;
    // bob is not.
    const held = await signin("alice");
    assert.equal(held.status, 401);
    assert.match(held.information, /this account may not use the database until .*because a request it sent was running when the database front last ended/);
    const old = await sql(before.token, "RETURN $auth.id;");
    assert.equal(old.status, 401);
    const bob = await signin("bob");
    assert.equal(bob.status, 200, bob.information);
    assert.equal((await (await sql(bob.token, "RETURN $auth.id;")).json())[0].result, "person:bob");

    // The hold ends by itself.
    await until("alice let in again", async () => (await signin("alice")).status === 200);

    // A second time within the day: held twice as long, and an operator
    // lets her in at once.
    await endDuringAlicesCall("SIGSEGV");
    assert.match(front.output(), /person:alice ran .*\(time 2 within a day\)/);
    assert.equal((await signin("alice")).status, 401);
    const released = execFileSync(launcher, ["release", "app/main/account/person:alice", storage], { encoding: "utf8" });
    assert.match(released, /released app\/main\/account\/person:alice/);
    await until("alice let in by the operator", async () => (await signin("alice")).status === 200);
  });

  test("holds nobody after a front that stopped by itself", { timeout: 600_000 }, async () => {
    await endDuringAlicesCall("SIGTERM");
    assert.doesNotMatch(front.output(), /the database front ended while a call/);
    assert.equal((await signin("alice")).status, 200);
  });
});
