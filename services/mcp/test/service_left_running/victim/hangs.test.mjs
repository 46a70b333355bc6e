// Runs past its time-out after starting a front and the service (start.mjs).
import { test } from "node:test";

import { startFrontAndService } from "./start.mjs";

test("runs past its time-out after starting a front and the service", async () => {
  await startFrontAndService("node-hangs");
  await new Promise(() => setInterval(() => {}, 60_000));
});
