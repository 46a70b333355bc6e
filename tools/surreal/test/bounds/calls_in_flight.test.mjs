// A front that ended while record users' calls ran: after its restart the
// front knows the calls (its log names each account and the digest of its
// text). When it ended by a fault, as its supervisor says, or by its own
// memory bound, each such call is run again alone in a throwaway engine,
// and only the person whose call ends that engine, passes its memory bound
// or outlasts its time there is held, on every access she signs in with,
// for a while, longer the next time; whoever merely ran beside it is not.
// An operator can let her in sooner. A front stopped from outside, or one
// that stopped by itself, holds nobody, nor does a fault hold the accesses
// of the system's own programs.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { RecordId } from "surrealdb";

import { callsLeftIn } from "../../src/bounds/call_journal.mjs";
import {
  accountHeld, CallsInFlight, isAccountHeld, suspicionOrder, TEXT_KEEP_BYTES, timeToRunAgain,
} from "../../src/bounds/calls_in_flight.mjs";
import { runAlone } from "../../src/bounds/run_alone.mjs";
import { definePeople, signInPerson, sqlAsRoot, startFront } from "../helpers.mjs";

const launcher = fileURLToPath(new URL("../../surreal", import.meta.url));
// Long enough that a loaded machine's restart and sign-ins fall inside the
// first hold (3 s did not at a load of 97); the second, twice as long, is
// let go of by an operator.
const HOLD_SECONDS = 30;

// A record user's statement that keeps the engine busy for seconds: each
// step of the fold copies the array it nests. Run again alone, it ends.
const SLOW = 'RETURN array::len(array::fold(string::split(string::repeat("a,", 15000), ","), [], |$a, $v| [$a]));';
// One that keeps it busy for minutes (a member may not SLEEP that long:
// a hundred million turns of a loop), past the time a call run again has.
const BUSY = "FOR $i IN array::range(0, 10000) { FOR $j IN array::range(0, 10000) { LET $x = $i + $j; }; }; RETURN 'busy';";
// One that waits, then grows a string past the memory bound of the front
// below (its fault comes from the test before that): run again alone, it
// is seen to grow it in the time the wait leaves (a minute at the least;
// 15 s, less a wait of 4 s, was too little on a machine loaded to its
// memory).
const WAITS_THEN_GROWS = `RETURN { sleep(4s); LET $s = string::repeat("x", 1000000); ${"LET $s = $s + $s; ".repeat(10)}string::len($s) };`;
const ALICE = "app/main/account/person:alice";
const CAROL = "app/main/account/person:carol";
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

const digestOf = (text) => createHash("sha256").update(text).digest("hex");
const ran = (account, text) => `while a call of the record user ${account} ran \\(method query, sha256 ${digestOf(text)}, ${Buffer.byteLength(text)} bytes`;

// A front on rocksdb storage with its state folder beside it, with people
// who sign in through two accesses (`account` and `second`, as a member
// signs in as herself and through the service) and a program of the
// system's own; `restart(how)` says how it ended as a supervisor does
// (`ended`: null for one that says nothing) and starts it again on the
// same storage.
function frontWithState(env) {
  const world = { front: null };
  let dir;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "front-calls-"));
    world.storage = `rocksdb://${dir}/db`;
    world.state = `${dir}/db.front`;
    world.front = await startFront({ path: world.storage, env });
    await definePeople(world.front, ["alice", "bob", "carol"], { tokenLife: "1h", accesses: ["second"] });
    // A program of the system's own, signed in as a record user of an
    // access of its own.
    await sqlAsRoot(world.front, "app", "main", `
      DEFINE TABLE robot SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
      DEFINE ACCESS service ON DATABASE TYPE RECORD
        SIGNIN (SELECT * FROM robot WHERE key = $key) DURATION FOR TOKEN 1h, FOR SESSION 12h;
      CREATE robot:one SET key = 'robot-key';
    `);
  });
  after(async () => {
    await world.front?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  world.restart = async (how) => {
    if (how !== null) {
      mkdirSync(world.state, { recursive: true });
      writeFileSync(`${world.state}/ended`, `${how}\n`);
    }
    world.front = await startFront({ path: world.storage, env });
    return world.front.output();
  };
  world.sql = (token, text) => fetch(`${world.front.url}/sql`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Surreal-NS": "app", "Surreal-DB": "main", Accept: "application/json" },
    body: text,
  });
  world.signin = (who, access = "account") => signInPerson(world.front, who, access);
  world.robotToken = async () => {
    const res = await fetch(`${world.front.url}/signin`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ ns: "app", db: "main", ac: "service", key: "robot-key" }),
    });
    return (await res.json()).token;
  };
  world.journal = () => (existsSync(`${world.state}/calls`) ? readFileSync(`${world.state}/calls`) : Buffer.alloc(0));
  // The lines the front logged of each call run again, once every call of
  // the last fault has been judged.
  world.judged = (count) => until(`${count} calls judged`, () => {
    const lines = world.front.output().split("\n").filter((l) => /run again alone|its text was not kept/.test(l));
    return lines.length >= count ? world.front.output() : null;
  });
  return world;
}

// Whether a person is refused on both her accesses, by password and by a
// token of each she had, in the hold's words.
async function refusedEverywhere(world, who, tokens) {
  const words = /this account may not use the database until .*because a request it sent ended the database front/;
  for (const access of ["account", "second"]) {
    const held = await world.signin(who, access);
    assert.equal(held.status, 401, `${who} signed in through ${access}`);
    assert.match(held.information, words);
  }
  for (const token of tokens) {
    const res = await world.sql(token, "RETURN $auth.id;");
    assert.equal(res.status, 401);
    assert.match((await res.json()).information, words);
  }
}

describe("a front that a fault ended during record users' calls", () => {
  const world = frontWithState({
    KAVRO_FRONT_HOLD_SECONDS: String(HOLD_SECONDS), KAVRO_FRONT_SYSTEM_ACCESSES: "service", KAVRO_FRONT_MEMORY_MIB: "512",
  });

  // Ends the front with `signal` once alice's busy call, carol's slow one
  // and the robot's are in its journal, says how it ended as a supervisor
  // does (`ended`: false for one that says nothing), and starts it again
  // on the same storage. Its log since the start, and alice's tokens of
  // both accesses.
  async function endDuringCalls(signal, { ended = true, aliceText = WAITS_THEN_GROWS } = {}) {
    const alice = await world.signin("alice");
    assert.equal(alice.status, 200, alice.information);
    const second = await world.signin("alice", "second");
    assert.equal(second.status, 200, second.information);
    const carol = await world.signin("carol");
    const robot = await world.robotToken();
    const pending = [world.sql(second.token, aliceText), world.sql(carol.token, SLOW), world.sql(robot, SLOW)]
      .map((p) => p.catch(() => null));
    const inJournal = (account) => world.journal().includes(`"a":"${account}"`);
    await until("the calls in the journal", () => inJournal("app/main/second/person:alice") && inJournal(CAROL) && inJournal(ROBOT));
    const exited = new Promise((r) => world.front.child.once("exit", (code, sig) => r(sig)));
    world.front.child.kill(signal);
    const how = await exited;
    await Promise.all(pending);
    const log = await world.restart(ended && how !== null ? `killed by signal ${how.replace(/^SIG/, "")}` : null);
    return { log, tokens: [alice.token, second.token] };
  }

  // The line that judged `account`'s call of `text`, once the front wrote
  // it. A hold runs from its verdict, and the calls judged after it may
  // take their whole time, so a held person is looked at as soon as hers.
  const judgedCall = (account, text) => until(`the call of ${account} judged`, () =>
    world.front.output().split("\n").find((l) => new RegExp(ran(account, text)).test(l) && /run again alone/.test(l)) ?? null);

  test("after a fault, holds on every access the person whose call ends a throwaway engine's run of it, longer the next time, and no one who ran beside it", { timeout: 600_000 }, async () => {
    const { tokens } = await endDuringCalls("SIGSEGV");
    const second = "app/main/second/person:alice";
    // Alice is refused in words on both her accesses, by password and by
    // the tokens she had, from her call's verdict on.
    assert.match(await judgedCall(second, WAITS_THEN_GROWS), /passed the memory bound of 512 MiB there/);
    await refusedEverywhere(world, "alice", tokens);
    // Alice's call, given its time again, passes the bound; carol's runs
    // to its end, or outlasts the little it had run when the front ended;
    // the system's own program is named, and not run again.
    const log = await world.judged(2);
    assert.match(log, new RegExp(`the database front ended \\(killed by signal SEGV\\) ${ran(second, WAITS_THEN_GROWS)}.*run again alone in a throwaway engine on a copy of the storage, as its sender, it passed the memory bound of 512 MiB there.*the person app/main/person:alice may not sign in on any access until .* \\(time 1 within a day\\)`));
    assert.match(log, new RegExp(`${ran(CAROL, SLOW)}.*run again alone in a throwaway engine on a copy of the storage, as its sender, it (?:ran to its end there in .* s, so it did not end the front|was still running there after .*, so it did not end the front by itself): the account is not held for it`));
    assert.match(log, new RegExp(`${ran(ROBOT, SLOW)}.*the account is not held: its access service is one of the system's own`));
    assert.ok((await world.robotToken()) !== undefined);

    // Carol and bob are not held.
    for (const who of ["carol", "bob"]) {
      const signedIn = await world.signin(who, "second");
      assert.equal(signedIn.status, 200, signedIn.information);
      assert.equal((await (await world.sql(signedIn.token, "RETURN $auth.id;")).json())[0].result, `person:${who}`);
    }

    // The hold ends by itself, on both accesses.
    await until("alice let in again", async () => (await world.signin("alice", "second")).status === 200);
    assert.equal((await world.signin("alice")).status, 200);

    // A second time within the day: held twice as long, and an operator
    // lets her in at once on both accesses with the account the log named.
    // Carol, beside her again, is still not held.
    const again = await endDuringCalls("SIGABRT");
    assert.match(await judgedCall(second, WAITS_THEN_GROWS), /\(time 2 within a day\)/);
    await refusedEverywhere(world, "alice", again.tokens);
    // Let in while her hold still runs, whatever is still being judged.
    const released = execFileSync(launcher, ["release", second, world.storage], { encoding: "utf8" });
    assert.match(released, /released app\/main\/person:alice, on every access/);
    await until("alice let in by the operator", async () => (await world.signin("alice")).status === 200);
    assert.equal((await world.signin("alice", "second")).status, 200);
    const judgedAgain = await world.judged(2);
    assert.match(judgedAgain, new RegExp(`${ran(CAROL, SLOW)}.*so it did not end the front(?: by itself)?: the account is not held for it`));
    assert.equal((await world.signin("carol")).status, 200);
  });

  test("holds nobody after a front stopped from outside, one whose end no one told, or one that stopped by itself", { timeout: 600_000 }, async () => {
    // (A stop waits for the calls under way, so alice's call here ends.)
    const killed = await endDuringCalls("SIGKILL", { aliceText: SLOW });
    assert.match(killed.log, new RegExp(`\\(killed by signal KILL\\) ${ran("app/main/second/person:alice", SLOW)}.*the account is not held: the front was stopped from outside`));
    assert.equal((await world.signin("alice")).status, 200);

    const untold = await endDuringCalls("SIGSEGV", { ended: false, aliceText: SLOW });
    assert.match(untold.log, new RegExp(`${ran("app/main/second/person:alice", SLOW)}.*the account is not held: no supervisor said how the front ended`));
    assert.equal((await world.signin("alice")).status, 200);

    const stopped = await endDuringCalls("SIGTERM", { aliceText: SLOW });
    assert.doesNotMatch(stopped.log, /the database front ended/);
    assert.equal((await world.signin("alice")).status, 200);
  });
});

// Statements that grow a value by `+` past the front's memory bound (512
// MiB here, some 1.5 GiB each would take): a string, an array and an
// object doubled.
const steps = (count, step) => Array.from({ length: count }, (_, i) => step(i)).join(" ");
const GROWTH = [
  ["a string", `RETURN { LET $s = string::repeat("x", 1000000); ${steps(9, () => "LET $s = $s + $s;")} string::len($s) };`],
  ["an array", `RETURN { LET $a = array::range(0, 10000); ${steps(10, () => "LET $a = $a + $a;")} array::len($a) };`],
  ["an object", `RETURN { LET $o = { k: string::repeat("x", 1000000) }; ${steps(9, (i) => `LET $o = $o + { k${i}: $o };`)} object::len($o) };`],
];

describe("a front past its memory bound", () => {
  const world = frontWithState({ KAVRO_FRONT_HOLD_SECONDS: "3600", KAVRO_FRONT_MEMORY_MIB: "512" });

  // A member beside the sender, on her own account, for as long as the
  // test runs: two-second sleeps one after another and `RETURN 1` one
  // after another, side by side, signing in again on each front that comes
  // up. Every refusal she met, and which fronts answered her `RETURN 1`.
  function bystander() {
    const seen = { refusals: [], answeredBy: new Set() };
    let going = true;
    const loop = async (text) => {
      let token = null;
      let front = null;
      while (going) {
        try {
          if (front !== world.front) {
            front = world.front;
            const signedIn = await world.signin("bob");
            if (signedIn.status !== 200) {
              seen.refusals.push(`sign-in ${signedIn.status}: ${signedIn.information}`);
              front = null;
              continue;
            }
            token = signedIn.token;
          }
          const res = await world.sql(token, text);
          const body = await res.json();
          if (res.status !== 200) seen.refusals.push(`${text} ${res.status}: ${body.information}`);
          else if (body[0].result === 1) seen.answeredBy.add(front);
        } catch {
          // The front went away under the call: the next one is waited for.
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    };
    const done = Promise.all([loop("RETURN sleep(2s);"), loop("RETURN 1;")]);
    return { seen, stop: () => { going = false; return done; } };
  }

  test("ends by its bound, not the machine's, holds the person whose statement grew it on every access, longer each time, and never the member beside her", { timeout: 900_000 }, async () => {
    const bob = bystander();
    const fronts = [];
    let besideIt = 0;
    try {
      for (const [n, [what, text]] of GROWTH.entries()) {
        // She alternates her roads: her own access, then the other one.
        const access = n % 2 === 0 ? "account" : "second";
        const alice = await world.signin("alice", access);
        assert.equal(alice.status, 200, `${what}: ${alice.information}`);
        await until("the bystander answered", () => bob.seen.answeredBy.has(world.front));
        const sleep = digestOf("RETURN sleep(2s);");
        await until("the bystander's sleep in flight", () => callsLeftIn(world.journal()).some((c) => c.d === sleep));
        const ended = world.front;
        fronts.push(ended);
        const exited = new Promise((r) => ended.child.once("exit", (code, sig) => r(sig)));
        const sent = await world.sql(alice.token, text).then((r) => r.status, () => "cut");
        assert.equal(sent, "cut", `${what} was answered`);
        assert.equal(await exited, "SIGABRT", what);
        assert.match(ended.output(), new RegExp(`ERROR the database front's memory \\(\\d+ MiB resident\\) passed its bound of 512 MiB \\(KAVRO_FRONT_MEMORY_MIB\\); the record users' calls in flight were .*app/main/${access}/person:alice \\(method query, sha256 ${digestOf(text)}`));

        await world.restart("killed by signal ABRT");
        const log = await until("her call judged", () => {
          const out = world.front.output();
          return !existsSync(`${world.state}/review.json`) && /person:alice ran .*run again alone/.test(out) ? out : null;
        });
        assert.match(log, /the database front ended by its memory bound: \d+ MiB resident against its bound of 512 MiB/);
        assert.match(log, new RegExp(`${ran(`app/main/${access}/person:alice`, text)}.*it passed the memory bound of 512 MiB there, so it is taken for what ended the front: the person app/main/person:alice may not sign in on any access until .* \\(time ${n + 1} within a day\\)`));
        // Her sleep was in flight beside the sender's statement (but for the
        // moment between two of them).
        if (/person:bob \(method query/.test(ended.output())) {
          besideIt++;
          assert.match(log, /person:bob ran .*it ran to its end there in .*so it did not end the front: the account is not held for it/);
        }
        assert.doesNotMatch(log, /person:bob may not sign in/);
        await refusedEverywhere(world, "alice", [alice.token]);
        // The operator lets her in, so she can try again.
        execFileSync(launcher, ["release", `app/main/${access}/person:alice`, world.storage], { encoding: "utf8" });
        await until("alice let in by the operator", async () => (await world.signin("alice", access)).status === 200);
      }
      await until("the bystander answered by the last front", () => bob.seen.answeredBy.has(world.front));
    } finally {
      await bob.stop();
    }
    assert.deepEqual(bob.seen.refusals, []);
    assert.equal(fronts.length, GROWTH.length);
    assert.ok(besideIt > 0, "the bystander's call never ran beside the sender's");
  });
});

// Statements that pass the front's memory bound (512 MiB) only on what the
// database holds: her rows, a function an administrator defined, a cycle
// of her own rows, a live query's condition on a row written, a
// transaction. Run again as root of an empty database, each ran to its end
// in a moment and nobody was held; run again on a copy of the storage as
// their sender, each passes the bound there.
const doubled = (start, times) => `RETURN { LET $s = ${start}; ${"LET $s = $s + $s; ".repeat(times)}string::len($s) };`;
const NEEDS_THE_DATA = [
  ["her rows, doubled", doubled("<string>(SELECT * FROM repo_node)", 14)],
  ["a recursing function an administrator defined", "RETURN fn::vr(400000);"],
  ["a recursive idiom over a cycle of her rows", "RETURN array::len(note:a.{1..18+path}.fa);"],
  ["a transaction of large rows", 'BEGIN; FOR $i IN 0..3000 { CREATE big SET b = string::repeat("x", 1000000) RETURN NONE; }; COMMIT;'],
];
const GROWING_CONDITION = `LIVE SELECT * FROM repo_node WHERE ${doubled('string::repeat("x", 1000000)', 10).slice("RETURN ".length, -1)} > 0;`;

describe("a fault whose statement needed what the database holds", () => {
  const world = frontWithState({ KAVRO_FRONT_HOLD_SECONDS: "3600", KAVRO_FRONT_MEMORY_MIB: "512" });
  before(async () => {
    await sqlAsRoot(world.front, "app", "main", `
      DEFINE TABLE repo_node SCHEMALESS PERMISSIONS FULL;
      FOR $i IN 0..40 { CREATE repo_node SET body = string::repeat("n", 1000) };
      DEFINE TABLE note SCHEMALESS PERMISSIONS FULL;
      DEFINE TABLE big SCHEMALESS PERMISSIONS FULL;
      DEFINE FUNCTION fn::vr($n: int) { RETURN IF $n <= 0 { 0 } ELSE { 1 + fn::vr($n - 1) }; } PERMISSIONS FULL;
    `);
  });

  // Ends the front by `send`ing alice's statement (`text`, in flight as her
  // account of `access`), beside bob's long sleep, says so as a supervisor
  // does, and starts it again. Resolves once it has judged her call, to
  // its log and her token.
  async function endedBy(text, send, access = "account") {
    const alice = await world.signin("alice", access);
    assert.equal(alice.status, 200, alice.information);
    const bob = await world.signin("bob");
    const sleeping = world.sql(bob.token, "RETURN sleep(100s);").catch(() => null);
    const sleep = digestOf("RETURN sleep(100s);");
    await until("bob's sleep in flight", () => callsLeftIn(world.journal()).some((c) => c.d === sleep));
    const ended = world.front;
    const exited = new Promise((r) => ended.child.once("exit", (code, sig) => r(sig)));
    await send(alice.token);
    assert.equal(await exited, "SIGABRT", ended.output());
    await sleeping;
    await world.restart("killed by signal ABRT");
    // Bob, whose sleep is judged beside her call, is let in as soon as she
    // is found, long before his own call's time to run again is up.
    const bobAgain = await world.signin("bob");
    assert.equal(bobAgain.status, 200, bobAgain.information);
    assert.doesNotMatch(world.front.output(), /person:bob ran .*run again alone/);
    const log = await until("her call judged", () => {
      const out = world.front.output();
      return /person:alice ran .*run again alone/.test(out) ? out : null;
    });
    assert.match(log, /the storage as the front's end left it is copied for its calls to run again on, each as its sender/);
    return { log, token: alice.token, bob: bobAgain.token };
  }

  test("holds the sender whatever her statement needed of the database, and lets the member beside her in at once", { timeout: 900_000 }, async () => {
    for (const [n, [what, text]] of NEEDS_THE_DATA.entries()) {
      // Her own rows, written before, as the cycle needs them.
      if (n === 2) {
        const alice = await world.signin("alice");
        const wrote = await world.sql(alice.token, "CREATE note:a SET fa = [note:b, note:c]; CREATE note:b SET fa = [note:a, note:c]; " +
          "CREATE note:c SET fa = [note:a, note:b];");
        assert.equal(wrote.status, 200);
      }
      const access = n % 2 === 0 ? "account" : "second";
      const { log, token, bob } = await endedBy(text, (t) => world.sql(t, text).then(() => assert.fail(`${what} was answered`), () => {}), access);
      assert.match(log, new RegExp(`${ran(`app/main/${access}/person:alice`, text)}.*run again alone in a throwaway engine on a copy of the storage, as its sender, ` +
        `it passed the memory bound of 512 MiB there, so it is taken for what ended the front: the person app/main/person:alice may not sign in on any access until .* \\(time ${n + 1} within a day\\)`), what);
      await refusedEverywhere(world, "alice", [token]);
      assert.equal((await (await world.sql(bob, "RETURN $auth.id;")).json())[0].result, "person:bob", what);
      execFileSync(launcher, ["release", `app/main/${access}/person:alice`, world.storage], { encoding: "utf8" });
      await until("alice let in by the operator", async () => (await world.signin("alice")).status === 200);
    }
  });

  test("holds the member whose live query's condition grew past the bound on a row someone else wrote", { timeout: 600_000 }, async () => {
    const { default: WebSocket } = await import("ws");
    let socket;
    const { log, token } = await endedBy(GROWING_CONDITION, async (t) => {
      socket = new WebSocket(`ws://127.0.0.1:${world.front.port}/rpc`, "json");
      await new Promise((resolve) => socket.once("open", resolve));
      const answers = [];
      socket.on("message", (data) => answers.push(JSON.parse(data.toString())));
      socket.send(JSON.stringify({ id: 1, method: "authenticate", params: [t] }));
      socket.send(JSON.stringify({ id: 2, method: "query", params: [GROWING_CONDITION] }));
      await until("her live query registered", () => answers.find((a) => a.id === 2));
      assert.equal(answers.find((a) => a.id === 2).result?.[0]?.status, "OK", JSON.stringify(answers));
      // Root's write, which her condition runs over.
      await sqlAsRoot(world.front, "app", "main", 'CREATE repo_node SET body = "written"').catch(() => null);
    });
    socket.terminate();
    assert.match(log, /person:alice ran \(method query, .*run again alone in a throwaway engine on a copy of the storage, as its sender, it passed the memory bound of 512 MiB there, so it is taken for what ended the front/);
    await refusedEverywhere(world, "alice", [token]);
  });
});

// The journal and the judgement in this process, each call run again in a
// real throwaway engine (with a shorter time bound than the front's: still
// ample for a recursion to pass the bound on a loaded machine, where 5 s
// was not).
describe("the calls of a fault, each run again alone", () => {
  const bound = 384 << 20;
  const run = (text) => runAlone(text, { bound, stackBytes: 2 * bound, timeMs: 30_000 });
  const RECURSION = "RETURN { LET $f = |$g: any, $n: int| IF $n <= 0 { 0 } ELSE { $g($g, $n - 1) + 1 }; $f($f, 200000) };";
  const PADDED = `RETURN 1; -- ${"x".repeat(TEXT_KEEP_BYTES)}`;
  const at = (who, access = "account") => `app/main/${access}/person:${who}`;
  let dir;
  before(() => {
    dir = mkdtempSync(path.join(tmpdir(), "front-judge-"));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test("hold the person whose call ends the engine or passes its memory bound, once for the fault on every access, and no one else", { timeout: 300_000 }, async () => {
    const lines = [];
    const log = { warn: (line) => lines.push(line), debug: () => {} };
    const open = () => CallsInFlight.open(dir, { log, systemAccesses: ["service"], runAlone: run, bound });
    const first = open();
    // Alice's recursion passes the bound before the stack ends, and her
    // other call beside it runs; bob's loop outlasts twice what it had run
    // in the front, which clears him; carol's sleep ends, and so does her
    // call that finished before the fault;
    // dave's text was too large to keep; the service's program is the
    // system's.
    const calls = [
      [at("alice", "second"), RECURSION], [at("alice"), "RETURN 1;"], [at("bob"), BUSY], [at("carol"), "RETURN sleep(1s);"],
      [at("dave"), PADDED], ["app/main/service/robot:one", RECURSION],
    ];
    for (const [account, text] of calls) first.begin(account, "query", [text]);
    first.end(first.begin(at("carol"), "query", ["RETURN 'finished';"]));
    // Calls of other methods, and with values only CBOR carries, are kept
    // and run again too.
    first.begin(at("hank"), "run", ["time::now", null, []]);
    first.begin(at("ivy"), "query", ["RETURN $id;", { id: new RecordId("person", "ivy") }]);
    // Texts are kept only while in flight, for none but the members, and
    // only to their size, where only the front's own user reads them.
    const journal = readFileSync(`${dir}/calls`);
    const kept = (c) => c.call?.p?.[0] ?? "";
    assert.deepEqual(callsLeftIn(journal).slice(0, calls.length).map((c) => [c.a, kept(c)]), calls.map(([account, text]) =>
      [account, account.includes("/service/") || text === PADDED ? "" : text]));
    assert.ok(!journal.includes("RETURN 'finished';"), journal.toString("utf8"));
    assert.equal(statSync(`${dir}/calls`).mode & 0o777, 0o600);
    writeFileSync(`${dir}/ended`, "killed by signal SEGV\n");

    const second = open();
    // Sign-ins of the persons being judged wait, or meet the hold already
    // told (a text not kept is told at once); the others go on.
    const waitsOrHeld = (account) => second.judging(account) !== null || second.heldUntil(account) > Date.now();
    assert.ok(waitsOrHeld(at("alice")));
    assert.ok(waitsOrHeld(at("dave", "second")));
    assert.equal(second.judging("app/main/account/person:erin"), null);
    assert.equal(second.judging("app/main/service/robot:one"), null);
    await second.judged;
    const held = (account) => second.heldUntil(account) > Date.now();
    assert.equal(held(at("hank")) || held(at("ivy")), false);
    assert.deepEqual(Object.fromEntries(["alice", "bob", "carol", "dave"].flatMap((who) =>
      ["account", "second"].map((access) => [`${who}/${access}`, held(at(who, access))]))), {
      "alice/account": true, "alice/second": true, "bob/account": false, "bob/second": false,
      "carol/account": false, "carol/second": false, "dave/account": true, "dave/second": true,
    });
    assert.equal(held("app/main/service/robot:one"), false);
    const said = lines.join("\n");
    assert.match(said, /person:alice ran .*it passed the memory bound of 384 MiB there, so it is taken for what ended the front: the person app\/main\/person:alice may not sign in on any access until .* \(time 1 within a day\)/);
    assert.match(said, /person:alice ran \(method query, sha256 [0-9a-f]+, 9 bytes.*it ran to its end there in .*the account is not held for it/);
    assert.match(said, /person:bob ran .*it was still running there after 30 s, well past the 0\.\d s it had run in the front when the front ended, so it did not end the front by itself: the account is not held for it/);
    assert.match(said, /person:carol ran .*it ran to its end there in 1\.\d s, so it did not end the front: the account is not held for it/);
    assert.match(said, new RegExp(`person:dave ran .*its text was not kept \\(it was ${Buffer.byteLength(PADDED)} bytes, over the 1 MiB the front keeps\\), so it could not be run again, and its person app/main/person:dave is held`));
    assert.match(said, /robot:one ran .*the account is not held: its access service is one of the system's own/);
    assert.match(said, /person:hank ran \(method run, .*it ran to its end there in .*the account is not held for it/);
    assert.match(said, /person:ivy ran \(method query, .*it ran to its end there in .*the account is not held for it/);
    // Carol's call that finished before the fault is not judged, nor named.
    assert.equal((said.match(/person:carol ran /g) ?? []).length, 1, said);
    assert.doesNotMatch(said, /nothing could be told/);
    // Once for the fault, though two calls of hers were in flight.
    assert.equal(JSON.parse(readFileSync(`${dir}/held.json`, "utf8")).persons["app/main/person:alice"].strikes, 1);
    assert.equal(existsSync(`${dir}/review.json`), false);
    second.stopped("test");

    // A fault beside calls that all run to their end holds nobody, and
    // says that nothing could be told.
    const third = open();
    third.begin(at("erin"), "query", ["RETURN sleep(1s);"]);
    third.begin(at("frank", "second"), "query", ["RETURN 2;"]);
    writeFileSync(`${dir}/ended`, "killed by signal SEGV\n");
    lines.length = 0;
    const fourth = open();
    await fourth.judged;
    assert.equal(fourth.heldUntil(at("erin")) + fourth.heldUntil(at("frank")), 0);
    assert.match(lines.join("\n"), /nothing could be told of what ended the database front \(killed by signal SEGV\): each of the 2 record users' calls in flight ran again alone to its end, so none of them is known to have ended it; nobody is held/);
    fourth.stopped("test");
  });

  test("a front that ends again before it has judged a fault's calls judges them at its next start", { timeout: 120_000 }, async () => {
    const lines = [];
    const log = { warn: (line) => lines.push(line), debug: () => {} };
    const first = CallsInFlight.open(dir, { log, runAlone: run, bound });
    first.begin(at("gina"), "query", [RECURSION]);
    writeFileSync(`${dir}/ended`, "killed by signal ABRT\n");
    // This start never gets to judge: its run again never answers.
    CallsInFlight.open(dir, { log, runAlone: () => new Promise(() => {}), bound });
    assert.ok(existsSync(`${dir}/review.json`));
    assert.equal(statSync(`${dir}/review.json`).mode & 0o777, 0o600);
    writeFileSync(`${dir}/ended`, "killed by signal KILL\n");
    const third = CallsInFlight.open(dir, { log, runAlone: run, bound });
    await third.judged;
    assert.ok(third.heldUntil(at("gina", "second")) > Date.now(), lines.join("\n"));
    assert.match(lines.join("\n"), /the database front ended \(killed by signal ABRT\) while a call of the record user app\/main\/account\/person:gina ran .*passed the memory bound/);
    third.stopped("test");
  });
});

// A call run again is given twice the time it had run in the front, and a
// minute at the least, however long that was: one that waited two minutes
// before it grew (the longest a statement may wait is the front's time
// bound; a text of several statements waits longer) still grows there.
// The calls are run again in the order most likely to find the sender
// first.
test("a call run again is given the time it needs, and the likeliest sender's call runs first", () => {
  for (const [ranMs, atLeast] of [[0, 60_000], [20_000, 60_000], [129_500, 264_000], [1_005_100, 2_015_200]]) {
    assert.ok(timeToRunAgain(ranMs) >= atLeast, `${ranMs} ms in the front: ${timeToRunAgain(ranMs)} ms`);
  }
  const call = (who, t) => ({ a: `app/main/account/person:${who}`, t });
  // The memory at rest until 10 s, then climbing to the bound at 12 s.
  const samples = [[0, 200], [5_000, 210], [10_000, 205], [10_500, 400], [11_000, 900], [12_000, 1600]];
  const cases = [
    // a sleeper begun long before, the sender just before the climb, a
    // bystander's quick call begun during it
    { calls: [call("sleeper", 1_000), call("sender", 9_900), call("quick", 11_500)], order: ["sender", "sleeper", "quick"] },
    // the sender waited, then grew: the others begun later but before the
    // climb come first, those begun during it last
    { calls: [call("waited", 500), call("later", 8_000), call("quick", 11_200), call("quicker", 10_800)], order: ["later", "waited", "quicker", "quick"] },
    // after a fault with no readings (a signal of the engine), latest first
    { calls: [call("first", 1), call("last", 3), call("middle", 2)], order: ["last", "middle", "first"], samples: [] },
  ];
  for (const c of cases) {
    assert.deepEqual(suspicionOrder(c.calls, c.samples ?? samples).map((x) => x.a.split(":").at(-1)), c.order);
  }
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
