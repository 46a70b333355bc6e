// The front reads a query's text once, for its nesting bound, whether the
// call may write and whether it may end a credential, where it once read
// it three times (a reader of nesting, then two scans of its words). Over
// the front's own tables of texts and the module kernel's schema files,
// the one reading answers as the three did (`former_readings.json`, their
// answers kept by the digest of each text), but where it was meant to
// answer otherwise: spellings of a conversion the former reader passed
// over.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { readText, RUNTIME_RECORD_REFUSED, RUNTIME_TEXT_REFUSED, SCRIPT_REFUSED, TOO_DEEP } from "../../src/reading/nesting.mjs";
import { callMayWrite, functionJudge, requestKind } from "../../src/reading/write_screen.mjs";
import {
  ANSWERED_TEXTS, DEFINITIONS, KIND_CASES, RUNTIME_RECORD_TEXTS, RUNTIME_TEXTS, TOO_DEEP_TEXTS, WRITE_CASES,
} from "../reader_tables.mjs";

const FORMER = JSON.parse(readFileSync(new URL("./former_readings.json", import.meta.url), "utf8"));

// The spellings of a record id conversion the former reader let through.
const SPELLINGS_PASSED_OVER = new Set([
  "a comment opening a cast", "a comment closing a cast", "a line comment inside a cast", "a hash comment inside a cast",
  "a slash comment ended by U+2028 inside a cast", "a comment inside an optional record type", "the method to_record",
  "the method to_record with comments and line breaks", "the method to_record in backticks",
  "the method to_record in angle quotes with an escape", "the method to_record of a value built by the statement",
  "the method to_record of a bracketed string", "record::is_edge", "record::is_edge in capitals", "a quoted first segment",
  "a quoted last segment", "a segment spelled with an escape", "a trailing comma, which opens no second argument",
]);

const refusalKind = (refusal) => {
  if (refusal === null) return null;
  return new Map([[TOO_DEEP, "too deep"], [RUNTIME_TEXT_REFUSED, "field path"], [RUNTIME_RECORD_REFUSED, "record id"],
    [SCRIPT_REFUSED, "script"]]).get(refusal.error) ?? "other";
};

function texts() {
  const named = [];
  for (const table of [TOO_DEEP_TEXTS, RUNTIME_TEXTS, RUNTIME_RECORD_TEXTS, ANSWERED_TEXTS]) named.push(...table);
  for (const [text] of [...WRITE_CASES, ...KIND_CASES]) named.push([text, text]);
  for (const [name, body] of DEFINITIONS) named.push([`the body of fn::${name}`, body]);
  return named;
}

function kernelFiles() {
  const root = fileURLToPath(new URL("../../../../", import.meta.url));
  return execFileSync("git", ["ls-files", "*.surql"], { cwd: root, encoding: "utf8" }).trim().split("\n")
    .map((file) => [file, readFileSync(`${root}${file}`, "utf8")]);
}

test("one reading answers as the nesting reader and the two scans of words did", async () => {
  const judge = functionJudge(DEFINITIONS);
  for (const [name, text, fromKernel] of [...texts(), ...kernelFiles().map(([f, t]) => [f, t, true])]) {
    const former = FORMER[createHash("sha256").update(text).digest("hex")];
    if (former === undefined) {
      // A kernel file changed since: the tables' texts are all there.
      assert.ok(fromKernel, `${name}: no former reading kept`);
      continue;
    }
    const reading = readText(text);
    const now = {
      refusal: refusalKind(reading.refusal),
      mayWrite: callMayWrite("query", [text], reading),
      mayEndCredentials: reading.writes || reading.functions.size > 0,
      kind: await requestKind("query", [text], async () => judge, reading),
    };
    if (SPELLINGS_PASSED_OVER.has(name)) {
      assert.equal(former.refusal, null, name);
      assert.equal(now.refusal, "record id", name);
      continue;
    }
    assert.equal(now.refusal, former.refusal, name);
    // What a refused text does by its words is of no account: it never
    // reaches the engine.
    if (now.refusal !== null) continue;
    assert.deepEqual({ ...now, refusal: undefined }, { ...former, refusal: undefined }, name);
  }
});
