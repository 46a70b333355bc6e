// What a member's live queries cost the writers of their table, and how
// soon she hears each write, as she follows more of them: root's bulk
// INSERTs of 100 rows and single CREATEs (half of them in the folder she
// follows), another member's `RETURN 1` meanwhile, and the time from the
// last write to the last notification she hears. Her live queries are the
// Files page's query of one folder, registered in one session as the front
// does now (one registration of the engine's for all of them), in one
// session with a registration each (as before), and one per session (as
// many tabs of one page); each figure is against no live query at all, in
// one engine, in one run, the median of R rounds.
//
//   node bench/live_count.mjs [--counts 10,200] [--rounds R] [--storage mem|rocksdb]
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
const COUNTS = option("counts", "10,200").split(",").map(Number);
const ROUNDS = Number(option("rounds", 3));
const STORAGE = option("storage", "mem");
const BULKS = 10; // INSERTs of 100 rows a round
const SINGLES = 200; // CREATEs a round

const { engine, root, close } = await memberWorld(STORAGE, ["member", "other"]);

const FILES = "LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);";
const signedIn = async (email, onNotification = null) => {
  const s = new ClientSession(engine, { onNotification });
  const answer = await s.rpc("signin", [{ ns: "bench", db: "bench", ac: "account", email }]);
  if (answer.error) throw new Error(JSON.stringify(answer.error));
  return s;
};

// Her `count` live queries in `sessions` sessions: resolves to
// { heard(), last(), stop() }.
async function follow(count, sessions) {
  let heard = 0;
  let last = 0;
  const note = () => {
    heard++;
    last = performance.now();
  };
  const open = await Promise.all(Array.from({ length: sessions }, () => signedIn("member", note)));
  for (let i = 0; i < count; i++) {
    const answer = await open[i % sessions].rpc("query", [FILES, { dir: "notes/" }]);
    if (answer.error || answer.result[0].status !== "OK") throw new Error(JSON.stringify(answer));
  }
  return { heard: () => heard, last: () => last, stop: () => Promise.all(open.map((s) => s.close())) };
}

let next = 0;
const row = (i) => ({ dir: i % 2 === 0 ? "notes/" : "other/", name: `n${next++}` });

// One round: the writes, timed, while another member asks `RETURN 1` in a
// loop; then the wait for her last notification.
async function round(count, sessions) {
  const f = count === 0 ? null : await follow(count, sessions);
  const other = await signedIn("other");
  let writing = true;
  const asks = [];
  const asking = (async () => {
    while (writing) {
      const at = performance.now();
      await other.rpc("query", ["RETURN 1"]);
      asks.push(performance.now() - at);
    }
  })();
  let at = performance.now();
  for (let b = 0; b < BULKS; b++) {
    const rows = Array.from({ length: 100 }, (_, i) => row(i));
    const answer = await root.rpc("query", ["INSERT INTO repo_node $rows RETURN NONE", { rows }]);
    if (answer.error || answer.result[0].status !== "OK") throw new Error(JSON.stringify(answer).slice(0, 400));
  }
  const bulk = (BULKS * 100) / ((performance.now() - at) / 1000);
  at = performance.now();
  for (let i = 0; i < SINGLES; i++) {
    const answer = await root.rpc("query", ["CREATE repo_node CONTENT $row RETURN NONE", { row: row(i) }]);
    if (answer.error || answer.result[0].status !== "OK") throw new Error(JSON.stringify(answer).slice(0, 400));
  }
  const written = performance.now();
  const single = SINGLES / ((written - at) / 1000);
  writing = false;
  await asking;
  let late = 0;
  let all = true;
  if (f !== null) {
    const want = count * (BULKS * 100 + SINGLES) / 2;
    const deadline = performance.now() + 120_000;
    while (f.heard() < want && performance.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
    all = f.heard() === want;
    late = Math.max(0, f.last() - written) / 1000;
    await f.stop();
  }
  await other.close();
  await root.rpc("query", ["DELETE repo_node"]);
  asks.sort((a, b) => a - b);
  return { bulk, single, ask: asks[Math.floor(asks.length / 2)] ?? 0, late, all };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const variants = [["none", 0, 1, true]];
for (const n of COUNTS) {
  variants.push([`${n} in one session, sharing`, n, 1, true]);
  variants.push([`${n} in one session, a registration each`, n, 1, false]);
  variants.push([`${n} in ${n} sessions`, n, n, true]);
}

console.log(`${BULKS} INSERTs of 100 rows and ${SINGLES} CREATEs a round, half in her folder, ${STORAGE} storage, median of ${ROUNDS} rounds`);
const results = new Map(variants.map(([name]) => [name, []]));
for (let r = 0; r < ROUNDS; r++) {
  for (const [name, count, sessions, sharing] of variants) {
    MemberLives.sharing = sharing;
    results.get(name).push(await round(count, sessions));
  }
}
const base = results.get("none");
const baseBulk = median(base.map((x) => x.bulk));
const baseSingle = median(base.map((x) => x.single));
const baseAsk = median(base.map((x) => x.ask));
for (const [name] of variants) {
  const xs = results.get(name);
  const bulk = median(xs.map((x) => x.bulk));
  const single = median(xs.map((x) => x.single));
  const ask = median(xs.map((x) => x.ask));
  console.log([
    name.padEnd(44),
    `bulk ${Math.round(bulk)} rows/s x${(bulk / baseBulk).toFixed(3)}`.padEnd(28),
    `single ${Math.round(single)}/s x${(single / baseSingle).toFixed(3)}`.padEnd(26),
    `another's RETURN 1 p50 ${ask.toFixed(2)} ms x${(ask / baseAsk).toFixed(2)}`.padEnd(40),
    `last heard ${median(xs.map((x) => x.late)).toFixed(3)} s after the writes`.padEnd(36),
    xs.every((x) => x.all) ? "every notification heard" : "NOT every notification heard",
  ].join(" "));
}
await close();
