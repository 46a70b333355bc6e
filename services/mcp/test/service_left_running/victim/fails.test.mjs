// Fails after starting a front and the service (start.mjs), once the gate
// VICTIM_GATE opens where one is named.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

import { startFrontAndService } from "./start.mjs";

test("fails after starting a front and the service", async () => {
  await startFrontAndService("node-fails");
  if (process.env.VICTIM_GATE !== undefined) await readFile(process.env.VICTIM_GATE);
  assert.fail("made to fail");
});
