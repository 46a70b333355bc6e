// What a member's live query costs now that the front evaluates it: the
// notifications per second one live query of a member delivers during a
// burst of writes to its table, registered the engine's own way (its
// condition and fields run inside each write's transaction: the front's
// registration before, the baseline) and the front's way (the table alone
// in the engine, her statement run by the front in her session, one
// statement per notification in batches, and one engine call per
// notification), in one engine, in one run. Each burst is written twice:
// as the watcher's bulk projection writes (one INSERT of many rows) and as a
// loop of single CREATEs; each figure is the median of R rounds.
//
//   node bench/member_live.mjs [--rows N] [--rounds R] [--storage mem|rocksdb]
//
// Not a test: run it by hand on an idle machine.

import { MemberLives } from "../src/live/member_live.mjs";
import { ClientSession } from "../src/server/session.mjs";
import { memberWorld } from "./member_world.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const ROWS = Number(option("rows", 2000));
const ROUNDS = Number(option("rounds", 5));
const STORAGE = option("storage", "mem");

const { engine, root, close } = await memberWorld(STORAGE);

// The web app's Files query, following a folder half the rows are in.
const FILES = "LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);";
const vars = { dir: "notes/" };
const member = { ns: "bench", db: "bench", ac: "account", email: "member" };

// A follower: `open()` registers the live query and resolves to
// { count(), stop() }.
const followers = {
  "the engine's own": async () => {
    const session = await engine.newSession();
    let count = 0;
    engine.onNotifications(session, () => count++);
    await engine.call("signin", [member], session);
    const live = await engine.call("query", [FILES, vars], session);
    if (live.error || live.result[0].status !== "OK") throw new Error(JSON.stringify(live));
    return { count: () => count, stop: () => engine.dropSession(session).then(() => engine.call("kill", [live.result[0].result])) };
  },
  "the front's": async () => {
    let count = 0;
    const session = new ClientSession(engine, { onNotification: () => count++ });
    await session.rpc("signin", [member]);
    const live = await session.rpc("query", [FILES, vars]);
    if (live.error || live.result[0].status !== "OK") throw new Error(JSON.stringify(live));
    return { count: () => count, stop: () => session.close() };
  },
};

let next = 0;
// One burst of ROWS rows, half in the followed folder.
const bursts = {
  "bulk INSERT": async () => {
    const rows = Array.from({ length: ROWS }, (_, i) => ({ dir: i % 2 === 0 ? "notes/" : "other/", name: `n${next++}` }));
    const answer = await root.rpc("query", ["INSERT INTO repo_node $rows RETURN NONE", { rows }]);
    if (answer.error || answer.result[0].status !== "OK") throw new Error(JSON.stringify(answer).slice(0, 400));
  },
  "loop of CREATEs": async () => {
    for (let i = 0; i < ROWS; i++) {
      const answer = await root.rpc("query", ["CREATE repo_node CONTENT $row RETURN NONE", { row: { dir: i % 2 === 0 ? "notes/" : "other/", name: `n${next++}` } }]);
      if (answer.error || answer.result[0].status !== "OK") throw new Error(JSON.stringify(answer).slice(0, 400));
    }
  },
};

// Writes a burst and waits for every notification of the followed folder:
// the seconds the writes took and until the last notification came.
async function round(follow, burst) {
  const f = await follow();
  const started = performance.now();
  await burst();
  const written = performance.now();
  const want = ROWS / 2;
  while (f.count() < want) await new Promise((resolve) => setImmediate(resolve));
  const delivered = performance.now();
  await f.stop();
  await root.rpc("query", ["DELETE repo_node"]);
  return { write: (written - started) / 1000, all: (delivered - started) / 1000 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const variants = [
  ["the engine's own", followers["the engine's own"], null],
  ["the front's, batched", followers["the front's"], MemberLives.batchMax],
  ["the front's, one call each", followers["the front's"], 1],
];

console.log(`${ROWS} rows a burst, half of them heard, ${STORAGE} storage, median of ${ROUNDS} rounds`);
for (const [burstName, burst] of Object.entries(bursts)) {
  const results = new Map(variants.map(([name]) => [name, []]));
  for (let r = 0; r < ROUNDS; r++) {
    for (const [name, follow, batch] of variants) {
      if (batch !== null) MemberLives.batchMax = batch;
      results.get(name).push(await round(follow, burst));
    }
  }
  const base = median(results.get(variants[0][0]).map((x) => x.all));
  for (const [name] of variants) {
    const all = median(results.get(name).map((x) => x.all));
    const write = median(results.get(name).map((x) => x.write));
    console.log([
      burstName.padEnd(16),
      name.padEnd(28),
      `${Math.round(ROWS / 2 / all)} notifications/s`.padEnd(24),
      `writes ${write.toFixed(3)} s`.padEnd(16),
      `last heard ${all.toFixed(3)} s`.padEnd(20),
      `x${(all / base).toFixed(2)} the engine's own time`,
    ].join(" "));
  }
}
await close();
