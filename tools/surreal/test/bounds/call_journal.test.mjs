// The journal of the record users' calls in flight, read as the memory
// watch and the next start read it: exactly the calls still in flight, each
// with the text it sent, however often the journal has been written again
// from its start; nothing a member sends reads as a record; an ended call's
// text is gone from the file; a journal an earlier front wrote still reads.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { callsLeftIn, journalBytes, sha256 } from "../../src/bounds/call_journal.mjs";
import { CallsInFlight } from "../../src/bounds/calls_in_flight.mjs";

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), "front-journal-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

const at = (who) => `app/main/account/person:${who}`;

// A text that holds what a record looks like, line breaks around it: a
// reader that looked for lines in it would take mallory's text for a call
// of the victim's.
const forged = (n) => `RETURN "\n${JSON.stringify({ b: 900000 + n, a: at("victim"), m: "query", s: 3, t: 1 })}\n";`;
const MARK = "ended-text-QZXW";

test("reads the calls still in flight with their texts, through many rewrites from the start, and nothing a text holds", () => {
  const calls = CallsInFlight.open(path.join(dir, "many"), { log: null });
  const filler = `RETURN "${"f".repeat(20 << 10)}";`;
  // Two calls stay in flight throughout; thousands of others come and go,
  // with forged records and texts that must not outlive their calls.
  const long = calls.begin(at("alice"), "query", ["RETURN sleep(1s);", { n: 1 }]);
  const other = calls.begin(at("bob"), "run", ["fn::one", null, [1, "two"]]);
  let last = null;
  for (let i = 0; i < 2000; i++) {
    const n = calls.begin(at("mallory"), "query", [i % 2 === 1 ? forged(i) : `${filler} -- ${MARK}`]);
    if (last !== null) calls.end(last);
    last = n;
  }
  const bytes = journalBytes(path.join(dir, "many"));
  // The journal stayed at its bound: it was written again from its start.
  assert.ok(bytes.length < 9 << 20, `${bytes.length} bytes`);
  const left = callsLeftIn(bytes);
  assert.deepEqual(left.map((c) => [c.a, c.m, c.call]), [
    [at("alice"), "query", { m: "query", p: ["RETURN sleep(1s);", { n: 1 }] }],
    [at("bob"), "run", { m: "run", p: ["fn::one", null, [1, "two"]] }],
    [at("mallory"), "query", { m: "query", p: [forged(1999), {}] }],
  ]);
  assert.equal(left[0].d, sha256("RETURN sleep(1s);"));
  assert.match(left[1].d, /^[0-9a-f]{64}$/);
  // Of the ended calls' texts nothing is left, where they stood or where
  // they were moved from.
  assert.equal(bytes.includes(MARK), false);
  calls.end(last);
  calls.end(long);
  calls.end(other);
  assert.deepEqual(callsLeftIn(journalBytes(path.join(dir, "many"))), []);
  assert.equal(journalBytes(path.join(dir, "many")).includes("sleep(1s)"), false);
  calls.stopped("test");
});

test("a record cut short ends the reading, and a journal an earlier front wrote still reads", () => {
  const calls = CallsInFlight.open(path.join(dir, "cut"), { log: null });
  calls.begin(at("alice"), "query", ["RETURN 1;"]);
  calls.begin(at("bob"), "query", [forged(1)]);
  const whole = journalBytes(path.join(dir, "cut"));
  // Cut inside bob's text: alice's call stands, bob's is named without a
  // text, and the record his text forges is not read.
  const cut = whole.subarray(0, whole.indexOf("victim") - 10);
  assert.deepEqual(callsLeftIn(cut).map((c) => [c.a, c.call?.p[0] ?? null]), [[at("alice"), "RETURN 1;"], [at("bob"), null]]);
  // Past the records of the journal's epoch lie an earlier epoch's (after
  // a write from the start), where a reading may land inside a text: a
  // record found there, however well formed, is not read.
  const stale = Buffer.concat([whole, Buffer.from(`${JSON.stringify({ b: 7, a: at("victim"), m: "query", d: "0", s: 1, t: 1, g: "0123456789ab" })}\n`)]);
  assert.deepEqual(callsLeftIn(stale).map((c) => c.a), [at("alice"), at("bob")]);
  // A text written over whole is a call that came back, though the front
  // ended before its end was written: a bystander's `RETURN 1` that ended
  // as the front did is not taken for a call in flight whose text is lost.
  const text = Buffer.from(`{}\n${forged(1)}`);
  const from = whole.indexOf(text);
  const blanked = Buffer.from(whole);
  blanked.fill(0x20, from, from + text.length);
  assert.deepEqual(callsLeftIn(blanked).map((c) => c.a), [at("alice")]);
  calls.stopped("test");

  // An earlier front's lines: texts as base64 inside the line.
  const earlierText = "RETURN 'earlier';";
  const earlier = [
    { b: 1, a: at("carol"), m: "query", d: sha256(earlierText), s: earlierText.length, t: 5, v: { x: 1 }, q: Buffer.from(earlierText).toString("base64") },
    { b: 2, a: at("dave"), m: "query", d: sha256("x"), s: 1, t: 6, v: {}, q: Buffer.from("x").toString("base64") },
    { e: 2 },
  ].map((line) => `${JSON.stringify(line)}\n`).join("");
  writeFileSync(path.join(dir, "earlier"), earlier);
  assert.deepEqual(callsLeftIn(readFileSync(path.join(dir, "earlier"))).map((c) => [c.a, c.d, c.call]),
    [[at("carol"), sha256(earlierText), { m: "query", p: [earlierText, { x: 1 }] }]]);
});
