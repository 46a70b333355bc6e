// The stack's storage keeps every row it answered written, at a size where
// surrealkv (engine 3.0.2) lost the last rows of one batch each time it was
// opened again: 80,000 rows of 2 KiB, written through the front in batches
// of 1,000 into a table with a unique index on `path`, are all there after
// the front stopped and started again, and after it was killed (SIGKILL)
// once its flush interval had passed: each row found by a scan of the
// table, through the index by its path, and by its id.

import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { queryAsRoot, startFront } from "../helpers.mjs";

// As scripts/run-local.sh opens the stack's storage, flushed once a second
// (KAVRO_DB_SYNC's default).
const stackStorage = (dir) => `rocksdb://${dir}/db?sync=1s`;
const FLUSH_INTERVAL_MS = 1000;

const ROWS = 80_000;
const BATCH = 1000;
const BODY = "n".repeat(2048);

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), "front-rows-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

const query = (front, text, vars = {}) => queryAsRoot(front, "app", "main", text, vars);

const pathOf = (n) => `notes/${Math.floor(n / 100)}/${n}.md`;

async function writeRows(front) {
  await query(front, "DEFINE TABLE note SCHEMALESS; DEFINE INDEX note_path ON note FIELDS path UNIQUE");
  for (let n = 0; n < ROWS; n += BATCH) {
    const rows = Array.from({ length: BATCH }, (_, i) => ({ id: n + i, path: pathOf(n + i), body: BODY }));
    await query(front, "INSERT INTO note $rows RETURN NONE", { rows });
  }
  const [counted] = await query(front, "SELECT count() FROM note GROUP ALL");
  assert.deepEqual(counted, [{ count: ROWS }]);
}

// The rows of 0 … ROWS - 1 that the storage does not answer, each way, as
// runs of row numbers ("46568-46999").
async function missingRows(front) {
  const runs = (numbers) => {
    const out = [];
    for (const n of numbers) {
      const last = out[out.length - 1];
      if (last !== undefined && last[1] === n - 1) last[1] = n;
      else out.push([n, n]);
    }
    return out.map(([a, b]) => (a === b ? `${a}` : `${a}-${b}`));
  };
  const [scanned] = await query(front, "SELECT VALUE meta::id(id) FROM note");
  const seen = new Set(scanned);
  const byScan = [];
  for (let n = 0; n < ROWS; n++) if (!seen.has(n)) byScan.push(n);

  // The lookup by path goes through the unique index.
  const [plan] = await query(front, "SELECT VALUE meta::id(id) FROM note WHERE path = $p EXPLAIN", { p: pathOf(0) });
  assert.match(JSON.stringify(plan), /"index":"note_path".*"operator":"IndexScan"/);
  const byIndex = [];
  const byId = [];
  for (let n = 0; n < ROWS; n += BATCH) {
    const numbers = Array.from({ length: BATCH }, (_, i) => n + i);
    const [found] = await query(front, "RETURN $paths.map(|$p| (SELECT VALUE meta::id(id) FROM note WHERE path = $p))", { paths: numbers.map(pathOf) });
    found.forEach((ids, i) => {
      if (ids.length !== 1 || ids[0] !== numbers[i]) byIndex.push(numbers[i]);
    });
    const [kept] = await query(front, "SELECT VALUE meta::id(id) FROM $keys.map(|$k| type::record('note', $k)) WHERE body = $body", { keys: numbers, body: BODY });
    const keptSet = new Set(kept);
    for (const k of numbers) if (!keptSet.has(k)) byId.push(k);
  }
  return { scan: runs(byScan), index: runs(byIndex), id: runs(byId) };
}

const none = { scan: [], index: [], id: [] };

test("80,000 rows of 2 KiB written in batches of 1,000 are all there after the front stopped and started again", async () => {
  const storage = stackStorage(path.join(dir, "stopped"));
  const first = await startFront({ path: storage });
  try {
    await writeRows(first);
  } finally {
    await first.stop();
  }
  const second = await startFront({ path: storage });
  try {
    assert.deepEqual(await missingRows(second), none);
  } finally {
    await second.stop();
  }
});

test("80,000 rows of 2 KiB written in batches of 1,000 are all there after the front was killed once its flush interval had passed", async () => {
  const storage = stackStorage(path.join(dir, "killed"));
  const first = await startFront({ path: storage });
  try {
    await writeRows(first);
    await new Promise((resolve) => setTimeout(resolve, 2 * FLUSH_INTERVAL_MS));
  } finally {
    const ended = once(first.child, "exit");
    first.child.kill("SIGKILL");
    assert.deepEqual(await ended, [null, "SIGKILL"]);
  }
  const second = await startFront({ path: storage });
  try {
    assert.deepEqual(await missingRows(second), none);
  } finally {
    await second.stop();
  }
});
