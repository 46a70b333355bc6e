// The screen that tells a request that can write from one that only reads,
// and a session's upkeep from other writes, which the disk guard refuses or
// lets through while the disk is short.

import assert from "node:assert/strict";
import { test } from "node:test";

import { functionJudge, requestKind, requestWrites } from "../src/write_screen.mjs";

const definitions = new Map([
  ["count", "{ RETURN count(SELECT * FROM note) }\ntrue"],
  ["add", "{ CREATE note SET text = $text }\ntrue"],
  ["through", "{ LET $n = fn::count(); RETURN fn::add($n) }\ntrue"],
  ["ping", "{ RETURN fn::pong() }\ntrue"],
  ["pong", "{ RETURN fn::ping() }\ntrue"],
  ["audited", "{ RETURN 1 }\n(CREATE audit SET at = time::now()) != NONE"],
]);

test("a query writes when a word, a built-in or a function it reaches writes", async () => {
  const judge = functionJudge(definitions);
  const cases = [
    ["SELECT * FROM note WHERE text = 'CREATE note'", false],
    ["SELECT * FROM note -- DELETE note\n", false],
    ["SELECT * FROM note /* UPDATE note */", false],
    ["SELECT `delete`, ⟨update⟩ FROM note", false],
    ["SELECT * FROM note WHERE $create = 1 OR meta.delete = true", false],
    ["RETURN { delete: true, update: false }", false],
    ["SELECT * FROM note:create, tag:update", false],
    ["INFO FOR DB; SHOW CHANGES FOR TABLE note SINCE 1", false],
    ["RETURN string::uppercase('x'); RETURN array::remove([1, 2], 0)", false],
    ["RETURN fn::count()", false],
    ["RETURN fn::ping()", false],
    ["RETURN fn::undefined_here()", false],
    ["SELECT * FROM note; create note:1", true],
    ["LET $x = (UPSERT note:1 SET a = 1)", true],
    ["IF true { RELATE a:1->likes->b:1 }", true],
    ["DEFINE FIELD x ON note", true],
    ["REMOVE TABLE note", true],
    ["LIVE SELECT * FROM note", true],
    ["ACCESS account GRANT FOR USER root", true],
    ["RETURN file::put('b', 'k', 'v')", true],
    ["RETURN f\"repo:/a.md\".put('text')", true],
    ["RETURN sequence::nextval('s')", true],
    ["RETURN fn::add('x')", true],
    ["RETURN fn::through()", true],
    ["RETURN fn::audited()", true],
    ["SELECT * FROM note WHERE text = 'never closed", true],
  ];
  for (const [text, writes] of cases) {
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
  const cases = [
    ["LIVE SELECT * FROM note WHERE owner = $auth.id", "upkeep"],
    ["KILL $live", "upkeep"],
    ["ACCESS module_session GRANT FOR RECORD user:⟨1abc⟩;", "upkeep"],
    ["ACCESS module_session REVOKE GRANT x1y2;", "upkeep"],
    ["SELECT * FROM note; LIVE SELECT * FROM note", "upkeep"],
    ["LIVE SELECT * FROM note; CREATE note SET a = 1", "write"],
    ["LIVE SELECT fn::add('x') FROM note", "write"],
    ["LIVE SELECT fn::count() FROM note", "upkeep"],
    ["(ACCESS account SHOW ALL)", "upkeep"],
    ["ACCESS `an account` ON DATABASE REVOKE ALL", "upkeep"],
    ["SELECT * FROM grant WHERE fn::grant_rank(access) > 1 AND (access = 'read')", "read"],
    ["SELECT * FROM note WHERE live = true", "upkeep"],
    ["SELECT * FROM note", "read"],
  ];
  for (const [text, kind] of cases) assert.equal(await requestKind("query", [text], judge), kind, text);
  for (const method of ["live", "kill"]) assert.equal(await requestKind(method, [], judge), "upkeep", method);
  for (const method of ["create", "signup", "commit"]) assert.equal(await requestKind(method, [], judge), "write", method);
});
