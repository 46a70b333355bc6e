// The copy of the storage a fault's calls run again on: it holds every row
// the storage held, and whatever a call run again writes there (rows
// written, rewritten and removed, the engine's tables written out and
// merged) never reaches the storage itself, whose files stay as they were.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { copyStorage, dropStorage } from "../../src/bounds/review_storage.mjs";
import { queryAsRoot, startFront } from "../helpers.mjs";

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), "front-review-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// Each file below a folder and the digest of its bytes.
function digests(folder, prefix = "") {
  const out = {};
  for (const name of readdirSync(folder).sort()) {
    if (name === "LOCK" || name === "LOG" || name.startsWith("LOG.old")) continue;
    const file = path.join(folder, name);
    if (statSync(file).isDirectory()) Object.assign(out, digests(file, `${prefix}${name}/`));
    else out[`${prefix}${name}`] = createHash("sha256").update(readFileSync(file)).digest("hex");
  }
  return out;
}

const count = async (front) => (await queryAsRoot(front, "app", "main", "SELECT count() FROM row GROUP ALL"))[0];

for (const kind of ["rocksdb", "surrealkv"]) {
  test(`a copy of a ${kind} storage holds its rows, and what is written to the copy leaves the storage as it was`, { timeout: 300_000 }, async () => {
    const storage = `${kind}://${dir}/${kind}`;
    let front = await startFront({ path: storage });
    for (let n = 0; n < 4; n++) {
      const rows = Array.from({ length: 5000 }, (_, k) => ({ id: n * 5000 + k, body: "b".repeat(500) }));
      await queryAsRoot(front, "app", "main", "INSERT INTO row $rows RETURN NONE", { rows });
    }
    await front.stop();
    // Opened again, rocksdb writes what its log holds out into tables.
    front = await startFront({ path: storage });
    await front.stop();
    const before = digests(`${dir}/${kind}`);
    if (kind === "rocksdb") assert.ok(Object.keys(before).some((name) => name.endsWith(".sst")), Object.keys(before).join(" "));

    const copy = copyStorage(storage, `${dir}/${kind}-review`);
    front = await startFront({ path: copy });
    assert.deepEqual(await count(front), [{ count: 20000 }]);
    // Rows removed, rewritten and added, as much again as the storage held,
    // until the engine writes its tables out and merges them.
    await queryAsRoot(front, "app", "main", "DELETE row WHERE id < 10000 RETURN NONE; UPDATE row SET body = string::repeat('c', 900) RETURN NONE;");
    for (let n = 0; n < 8; n++) {
      const rows = Array.from({ length: 5000 }, (_, k) => ({ id: 100000 + n * 5000 + k, body: "d".repeat(900) }));
      await queryAsRoot(front, "app", "main", "INSERT INTO row $rows RETURN NONE", { rows });
    }
    await front.stop();
    dropStorage(copy);

    assert.deepEqual(digests(`${dir}/${kind}`), before);
    front = await startFront({ path: storage });
    try {
      assert.deepEqual(await count(front), [{ count: 20000 }]);
      assert.deepEqual(await queryAsRoot(front, "app", "main", "SELECT VALUE body FROM ONLY row:1"), ["b".repeat(500)]);
    } finally {
      await front.stop();
    }
  });
}
