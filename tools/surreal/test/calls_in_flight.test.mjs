// A front that ended while record users' calls ran: after its restart the
// front knows the calls (its log names each account and the digest of its
// text). When it ended by a fault, as its supervisor says, each such
// account may not sign in for a while, longer the next time, while the
// others sign in at once; an operator can let it in sooner. A front
// stopped from outside, or one that stopped by itself, holds nobody, nor
// does a fault hold the accesses of the system's own programs.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { accountHeld, isAccountHeld } from "../src/calls_in_flight.mjs";
import { definePeople, signInPerson, sqlAsRoot, startFront } from "./helpers.mjs";

const launcher = fileURLToPath(new URL("../surreal", import.meta.url));
// Long enough that a loaded machine's restart and sign-ins fall inside the
// first hold (3 s did not at a load of 97); the second, twice as long, is
// let go of by an operator.
const HOLD_SECONDS = 30;

// A record user's statement that keeps the engine busy for seconds: each
// step of the fold copies the array it nests.
const SLOW = 'RETURN array::len(array::fold(string::split(string::repeat("a,", 15000), ","), [], |$a, $v| [$a]));';
const ALICE = "app/main/account/person:alice";
const ROBOT = "app/main/service/robot:one";

async function until(what, check, ms = 120_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("a front that ended during record users' calls", () => {
  let dir;
  let storage;
  let state;
  let front = null;
  const env = { KAVRO_FRONT_HOLD_SECONDS: String(HOLD_SECONDS), KAVRO_FRONT_SYSTEM_ACCESSES: "service" };
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "front-calls-"));
    storage = `rocksdb://${dir}/db`;
    state = `${dir}/db.front`;
    front = await startFront({ path: storage, env });
    await definePeople(front, ["alice", "bob"], { tokenLife: "1h" });
    // A program of the system's own, signed in as a record user of an
    // access of its own.
    await sqlAsRoot(front, "app", "main", `
      DEFINE TABLE robot SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
      DEFINE ACCESS service ON DATABASE TYPE RECORD
        SIGNIN (SELECT * FROM robot WHERE key = $key) DURATION FOR TOKEN 1h, FOR SESSION 12h;
      CREATE robot:one SET key = 'robot-key';
    `);
  });
  after(async () => {
    await front?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const signin = (who) => signInPerson(front, who);
  const robotToken = async () => {
    const res = await fetch(`${front.url}/signin`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ ns: "app", db: "main", ac: "service", key: "robot-key" }),
    });
    return (await res.json()).token;
  };
  const sql = (token, text) => fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });
  const journal = () => (existsSync(`${state}/calls`) ? readFileSync(`${state}/calls`, "utf8") : "");

  // Ends the front with `signal` once the slow calls of alice and the
  // robot are in its journal, says how it ended as a supervisor does
  // (`ended`: false for one that says nothing), and starts it again on
  // the same storage. Its log since the start, and alice's token.
  async function endDuringCalls(signal, { ended = true } = {}) {
    const alice = await signin("alice");
    assert.equal(alice.status, 200, alice.information);
    const robot = await robotToken();
    const pending = [sql(alice.token, SLOW).catch(() => null), sql(robot, SLOW).catch(() => null)];
    await until("the calls in the journal", () => journal().includes(`"a":"${ALICE}"`) && journal().includes(`"a":"${ROBOT}"`));
    const exited = new Promise((r) => front.child.once("exit", (code, sig) => r(sig)));
    front.child.kill(signal);
    const how = await exited;
    await Promise.all(pending);
    if (ended && how !== null) {
      mkdirSync(state, { recursive: true });
      writeFileSync(`${state}/ended`, `killed by signal ${how.replace(/^SIG/, "")}\n`);
    }
    front = await startFront({ path: storage, env });
    return { log: front.output(), token: alice.token };
  }

  const digest = createHash("sha256").update(SLOW).digest("hex");
  const ran = (account) => `while a call of the record user ${account} ran \\(method query, sha256 ${digest}, ${Buffer.byteLength(SLOW)} bytes`;

  test("after a fault, holds the member whose call ran, longer the next time, and lets the others in", { timeout: 600_000 }, async () => {
    const { log, token } = await endDuringCalls("SIGSEGV");
    assert.match(log, new RegExp(`the database front ended \\(killed by signal SEGV\\) ${ran(ALICE)}.*may not sign in until .* \\(time 1 within a day\\)`));
    // The system's own program is named, and not held.
    assert.match(log, new RegExp(`${ran(ROBOT)}.*the account is not held: its access service is one of the system's own`));
    assert.ok((await robotToken()) !== undefined);

    // Alice is refused in words, by password and by the token she had;
    // bob is not.
    const held = await signin("alice");
    assert.equal(held.status, 401);
    assert.match(held.information, /this account may not use the database until .*because a request it sent was running when the database front last ended/);
    assert.equal((await sql(token, "RETURN $auth.id;")).status, 401);
    const bob = await signin("bob");
    assert.equal(bob.status, 200, bob.information);
    assert.equal((await (await sql(bob.token, "RETURN $auth.id;")).json())[0].result, "person:bob");

    // The hold ends by itself.
    await until("alice let in again", async () => (await signin("alice")).status === 200);

    // A second time within the day: held twice as long, and an operator
    // lets her in at once.
    const again = await endDuringCalls("SIGABRT");
    assert.match(again.log, new RegExp(`${ran(ALICE)}.*\\(time 2 within a day\\)`));
    assert.equal((await signin("alice")).status, 401);
    const released = execFileSync(launcher, ["release", ALICE, storage], { encoding: "utf8" });
    assert.match(released, /released app\/main\/account\/person:alice/);
    await until("alice let in by the operator", async () => (await signin("alice")).status === 200);
  });

  test("holds nobody after a front stopped from outside, one whose end no one told, or one that stopped by itself", { timeout: 600_000 }, async () => {
    const killed = await endDuringCalls("SIGKILL");
    assert.match(killed.log, new RegExp(`\\(killed by signal KILL\\) ${ran(ALICE)}.*the account is not held: the front was stopped from outside`));
    assert.equal((await signin("alice")).status, 200);

    const untold = await endDuringCalls("SIGSEGV", { ended: false });
    assert.match(untold.log, new RegExp(`${ran(ALICE)}.*the account is not held: no supervisor said how the front ended`));
    assert.equal((await signin("alice")).status, 200);

    const stopped = await endDuringCalls("SIGTERM");
    assert.doesNotMatch(stopped.log, /the database front ended/);
    assert.equal((await signin("alice")).status, 200);
  });
});

// A held account is told the hold's words wherever it is refused, and only
// a refusal the front made is taken for a hold: the same words from
// anywhere else are any refusal's.
test("only the front's own refusal of a held account is taken for a hold", () => {
  const held = accountHeld(Date.parse("2026-12-30T12:00:00Z"));
  assert.equal(isAccountHeld(held), true);
  const copied = JSON.parse(JSON.stringify(held));
  assert.equal(copied.message, held.message);
  assert.equal(isAccountHeld(copied), false);
  assert.equal(isAccountHeld({ message: held.message }), false);
  assert.equal(isAccountHeld(new Error(held.message)), false);
  assert.equal(isAccountHeld(undefined), false);
});
