// How many calls of one person the engine runs at once: the turns
// themselves, and a member who sends many long calls at once over HTTP and
// several sockets, whose calls the engine runs a few at a time (as the
// front's journal of calls in flight shows) while another member is
// answered throughout.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { journalRecords } from "../../src/bounds/call_journal.mjs";
import { personOfToken, PersonTurns } from "../../src/bounds/person_turns.mjs";
import { definePeople, rpcSocket, signInPerson, startFront } from "../helpers.mjs";

const tokenOf = (claims) => `e30.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.sig`;

describe("a person's turns", () => {
  test("a person's calls past the limit wait in the order they came; others and the exempt wait for none", async () => {
    const turns = new PersonTurns({ limit: 2, exempt: ["module_service"] });
    const alice = personOfToken(tokenOf({ NS: "n", DB: "d", AC: "user", ID: "user:alice" }));
    // Her own sign-in and the service's session for her are one person.
    assert.deepEqual(personOfToken(tokenOf({ ns: "n", db: "d", ac: "module_session", id: "user:alice" })).person, alice.person);
    const watcher = personOfToken(tokenOf({ ns: "n", db: "d", ac: "module_service", id: "module:w" }));
    const bob = personOfToken(tokenOf({ ns: "n", db: "d", ac: "user", id: "user:bob" }));
    const order = [];
    const gates = [];
    const held = (who, name) => turns.run(who, () => new Promise((resolve) => {
      order.push(name);
      gates.push(resolve);
    }));
    const calls = [held(alice, "a1"), held(alice, "a2"), held(alice, "a3"), held(alice, "a4")];
    const others = [held(bob, "b1"), held(watcher, "w1"), held(watcher, "w2"), held(watcher, "w3")];
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(order, ["a1", "a2", "b1", "w1", "w2", "w3"]);
    assert.deepEqual(turns.held, { people: 2, running: 3, waiting: 2 });
    gates[0]();
    await calls[0];
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(order.slice(6), ["a3"]);
    for (const open of gates.slice(1)) open();
    await new Promise((resolve) => setImmediate(resolve));
    for (const open of gates.slice(7)) open();
    await Promise.all([...calls, ...others]);
    assert.deepEqual(order.slice(6), ["a3", "a4"]);
    assert.deepEqual(turns.held, { people: 0, running: 0, waiting: 0 });
  });

  test("a call whose client went away while it waited is not run, and the turn passes on", async () => {
    const turns = new PersonTurns({ limit: 1 });
    const who = personOfToken(tokenOf({ ns: "n", db: "d", ac: "user", id: "user:alice" }));
    let open;
    const first = turns.run(who, () => new Promise((resolve) => (open = resolve)));
    let ran = false;
    const gone = { error: "gone" };
    const second = turns.run(who, async () => (ran = true), { stillWanted: () => false, gone });
    const third = turns.run(who, async () => "third");
    open("first");
    assert.deepEqual(await Promise.all([first, second, third]), ["first", gone, "third"]);
    assert.equal(ran, false);
  });
});

describe("the front", () => {
  const LIMIT = 2;
  const LONG_CALLS = 16;
  let dir;
  let front;
  let alice;
  let bob;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "front-turns-"));
    front = await startFront({ env: { KAVRO_FRONT_STATE_DIR: dir, KAVRO_FRONT_CALLS_PER_PERSON: String(LIMIT) } });
    await definePeople(front, ["alice", "bob"], { tokenLife: "1h" });
    alice = (await signInPerson(front, "alice")).token;
    bob = (await signInPerson(front, "bob")).token;
  });
  after(async () => {
    await front?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  // The most calls of one account the engine ran at once, by the journal of
  // record users' calls in flight (written as each goes in and comes out).
  const mostAtOnce = (who) => {
    let running = 0;
    let most = 0;
    const mine = new Set();
    for (const entry of journalRecords(readFileSync(path.join(dir, "calls")))) {
      if (entry.b !== undefined && String(entry.a).endsWith(who)) {
        mine.add(entry.b);
        most = Math.max(most, ++running);
      } else if (entry.e !== undefined && mine.delete(entry.e)) {
        running--;
      }
    }
    return most;
  };

  test("a member's long calls sent at once run a few at a time while another member is answered throughout",
    { timeout: 300_000 }, async () => {
      // A builtin the engine runs in one piece, for a fraction of a second.
      const long = 'RETURN string::distance::damerau_levenshtein(string::repeat("ab", 1500), string::repeat("ba", 1500));';
      const sockets = await Promise.all(Array.from({ length: LONG_CALLS / 2 }, () => rpcSocket(front, alice)));
      const probe = await rpcSocket(front, bob);
      let longDone = 0;
      const answers = [];
      const longCalls = Array.from({ length: LONG_CALLS }, async (_, i) => {
        const answer = i % 2 === 0
          ? await sockets[i / 2].call("query", [long])
          : { result: await (await fetch(`${front.url}/sql`, {
            method: "POST",
            headers: { Authorization: `Bearer ${alice}`, Accept: "application/json" },
            body: long,
          })).json() };
        longDone++;
        return answer;
      });
      // Bob asks over and over until the last of her calls is answered.
      const probing = (async () => {
        while (longDone < LONG_CALLS) answers.push(await probe.call("query", ["RETURN $auth.id"]));
      })();
      const done = await Promise.all(longCalls);
      await probing;
      for (const answer of done) assert.equal(answer.result?.at(-1)?.result, 2, JSON.stringify(answer));
      assert.ok(answers.length > 0);
      for (const answer of answers) assert.equal(answer.result?.[0]?.result, "person:bob", JSON.stringify(answer));
      assert.equal(mostAtOnce("person:alice"), LIMIT);
      for (const ws of [...sockets, probe]) ws.close();
    });
});
