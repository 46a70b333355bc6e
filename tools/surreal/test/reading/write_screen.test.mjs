// The screen that tells a request that can write from one that only reads,
// and a session's upkeep from other writes, which the disk guard refuses or
// lets through while the disk is short.

import assert from "node:assert/strict";
import { test } from "node:test";

import { functionJudge, requestKind, requestWrites } from "../../src/reading/write_screen.mjs";
import { DEFINITIONS as definitions, KIND_CASES, WRITE_CASES } from "../reader_tables.mjs";


test("a query writes when a word, a built-in or a function it reaches writes", async () => {
  const judge = functionJudge(definitions);
  for (const [text, writes] of WRITE_CASES) {
    assert.equal(await requestWrites("query", [text], async () => judge), writes, text);
  }
});

test("RPC methods write unless they only read, and a function run writes as its body does", async () => {
  const judge = async () => functionJudge(definitions);
  for (const method of ["create", "insert", "insert_relation", "update", "upsert", "merge", "patch", "delete", "relate", "live", "kill", "commit", "unknown"]) {
    assert.equal(await requestWrites(method, [], judge), true, method);
  }
  for (const method of ["select", "info", "use", "let", "begin", "cancel", "signin", "authenticate", "ping"]) {
    assert.equal(await requestWrites(method, [], judge), false, method);
  }
  assert.equal(await requestWrites("run", ["fn::add", null, ["x"]], judge), true);
  assert.equal(await requestWrites("run", ["fn::count"], judge), false);
  assert.equal(await requestWrites("run", ["time::now"], judge), false);
  assert.equal(await requestWrites("run", ["file::delete", null, ["b", "k"]], judge), true);
  // Definitions that could not be read make every function a writer.
  assert.equal(await requestWrites("query", ["RETURN fn::count()"], async () => functionJudge(null)), true);
});

test("a session's upkeep is told from other writes: live queries and access grants alone", async () => {
  const judge = async () => functionJudge(definitions);
  for (const [text, kind] of KIND_CASES) assert.equal(await requestKind("query", [text], judge), kind, text);
  for (const method of ["live", "kill"]) assert.equal(await requestKind(method, [], judge), "upkeep", method);
  for (const method of ["create", "signup", "commit"]) assert.equal(await requestKind(method, [], judge), "write", method);
});
