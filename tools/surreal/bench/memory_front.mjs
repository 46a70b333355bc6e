// The front of memory_rounds.mjs, in a process of its own: started as
// main.mjs starts it, and answering its parent with what it holds.
//
//   node --expose-gc bench/memory_front.mjs <storage url>

import { readFileSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";

import { frontModule, PASS } from "./front_bench.mjs";

// The sources of the front to run: this checkout's, or a baseline's.
const src = process.env.KAVRO_BENCH_FRONT_SRC ?? fileURLToPath(new URL("../src", import.meta.url));
const { FrontServer } = await import(pathToFileURL(frontModule(src, "server", "server.mjs")).href);

const quiet = { error: (m) => console.error(m), warn: () => {}, info: () => {}, debug: () => {}, enabled: () => false };
const front = await FrontServer.start({ url: process.argv[2], bind: "127.0.0.1:0", user: "root", pass: PASS, log: quiet });

const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync("/proc/self/status", "utf8"))[1]);

process.on("message", async (msg) => {
  if (msg === "stop") {
    await front.close();
    process.exit(0);
  }
  global.gc?.();
  const m = process.memoryUsage();
  process.send({
    rssMiB: kib("VmRSS") / 1024,
    heapMiB: m.heapUsed / 2 ** 20,
    externalMiB: m.external / 2 ** 20,
    // A baseline from before the front told what it holds shows none.
    ...(typeof front.held === "function" ? await front.held() : {}),
  });
});
// A parent that went away leaves no front behind.
process.on("disconnect", () => process.exit(0));
process.send({ port: front.address.port });
