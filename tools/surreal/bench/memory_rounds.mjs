// What the front holds after rounds of many clients: a front on rocksdb
// storage (the stack's, flushed once a second) in a temporary folder, driven in rounds of concurrent clients as
// the services and web apps drive it (record users signing in for tokens,
// bearer requests over `POST /sql`, a transaction begun over `POST /rpc`
// and never ended, websockets with live queries killed and left open,
// client sessions attached and never detached, sockets closed and dropped
// without a close), each round followed by an idle wait longer than the
// session pool's 30 s. After each wait it prints the front's RSS, its JS
// heap and external memory (after a collection) and what it holds: bearer
// sessions kept, websockets and their sessions, the engine's sessions and
// notification listeners. Not a test: run it by hand.
//
//   node bench/memory_rounds.mjs [--rounds R] [--clients C] [--repeats N] [--idle S] [--baseline <checkout> | --storages]
//
// Two fronts run side by side, driven the same way at the same time, each
// in a process and folder of its own, both on jemalloc as the launcher
// runs them: this checkout's with the MALLOC_CONF its launcher sets, and
// beside it the same with the allocator's defaults, or with --baseline
// that checkout's front (its tools/surreal/src, its node modules
// installed) with the allocator's defaults, or with --storages this
// checkout's front on surrealkv storage (as the stack kept its data
// before). KAVRO_FRONT_MALLOC=system runs both on glibc's malloc instead.

import http from "node:http";
import { fork } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

import { MEMBER_ACCESS, PASS, request } from "./front_bench.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const ROUNDS = Number(option("rounds", 10));
const CLIENTS = Number(option("clients", 32));
const IDLE_S = Number(option("idle", 50));
// How many times each client goes through its round.
const REPEATS = Number(option("repeats", 10));
// What the launcher (../surreal) sets when the operator sets nothing.
const LAUNCHER_CONF = "background_thread:true";
// A client's tokens in a round, and its bearer requests with each.
const TOKENS = 4;
const REQUESTS = 3;

const here = path.dirname(fileURLToPath(import.meta.url));
const NS = "bench";
const DB = "bench";

// A front on jemalloc with `conf` as its MALLOC_CONF, as the launcher
// runs it (on glibc's malloc with KAVRO_FRONT_MALLOC=system).
async function startFront(name, conf, src, kind = "rocksdb") {
  const folder = mkdtempSync(path.join(tmpdir(), "front-memory-"));
  const allocator = process.env.KAVRO_FRONT_MALLOC ?? "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  const env = { ...process.env, MALLOC_CONF: conf, KAVRO_BENCH_FRONT_SRC: src };
  if (allocator !== "system") env.LD_PRELOAD = allocator;
  const child = fork(path.join(here, "memory_front.mjs"), [`${kind}://${folder}/db?sync=1s`], { env, execArgv: ["--expose-gc"] });
  const port = await new Promise((resolve, reject) => {
    child.once("message", (m) => resolve(m.port));
    child.once("exit", (code) => reject(new Error(`${name} front exited with ${code}`)));
  });
  const ask = () => new Promise((resolve) => {
    child.once("message", resolve);
    child.send("held");
  });
  const stop = async () => {
    await new Promise((resolve) => {
      child.once("exit", resolve);
      child.send("stop");
    });
    rmSync(folder, { recursive: true, force: true });
  };
  return { name, port, ask, stop };
}

const json = { Accept: "application/json", "Content-Type": "application/json" };
const basic = `Basic ${Buffer.from(`root:${PASS}`).toString("base64")}`;

async function setUp(front, agent) {
  const schema = `${MEMBER_ACCESS}
    DEFINE TABLE note SCHEMALESS PERMISSIONS FULL;
    FOR $i IN 0..${CLIENTS} { CREATE type::record('member', $i) SET name = 'm' + <string>$i, pass = 'p' + <string>$i };`;
  const res = await request(agent, front.port, "/sql", schema, { Authorization: basic, "Surreal-NS": NS, "Surreal-DB": DB, ...json });
  if (res.status !== 200 || JSON.parse(res.body).some((s) => s.status !== "OK")) throw new Error(`set-up failed: ${res.body}`);
}

async function token(front, agent, n) {
  const body = JSON.stringify({ ns: NS, db: DB, ac: "member", name: `m${n}`, pass: `p${n}` });
  const res = await request(agent, front.port, "/signin", body, json);
  if (res.status !== 200) throw new Error(`sign-in answered ${res.status}: ${res.body}`);
  return JSON.parse(res.body).token;
}

function socket(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/rpc`, "json");
  const waiting = new Map();
  const notes = [];
  let next = 1;
  let noted = () => {};
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.id === undefined || msg.id === null) {
      notes.push(msg.result);
      noted();
      return;
    }
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  const call = (method, params = [], session = undefined) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params, ...(session === undefined ? {} : { session }) }));
  });
  const note = () => (notes.length > 0 ? Promise.resolve(notes.shift()) : new Promise((resolve) => {
    noted = () => resolve(notes.shift());
  }));
  const open = new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  return { ws, open, call, note };
}

const must = (answer, what) => {
  if (answer.error) throw new Error(`${what}: ${answer.error.message}`);
  return answer.result;
};

// One client's round: tokens and bearer requests, a transaction left open
// over /rpc, and three websockets.
async function client(front, agent, n, round) {
  for (let t = 0; t < TOKENS; t++) {
    const bearer = { Authorization: `Bearer ${await token(front, agent, n)}`, "Surreal-NS": NS, "Surreal-DB": DB, ...json };
    for (let r = 0; r < REQUESTS; r++) {
      const text = r === 0 ? `CREATE note SET by = ${n}, round = ${round}, body = '${"x".repeat(500)}'`
        : r === 1 ? "SELECT count() FROM note GROUP ALL" : `SELECT * FROM note WHERE by = ${n} LIMIT 5`;
      const res = await request(agent, front.port, "/sql", text, bearer);
      if (res.status !== 200) throw new Error(`/sql answered ${res.status}: ${res.body}`);
    }
    if (t === 0) await request(agent, front.port, "/rpc", JSON.stringify({ id: 1, method: "begin", params: [] }), bearer);
  }
  const signin = [{ ns: NS, db: DB, ac: "member", name: `m${n}`, pass: `p${n}` }];
  // Live queries killed and left open, an attached session with a
  // transaction, closed politely.
  const a = socket(front.port);
  await a.open;
  must(await a.call("signin", signin), "ws sign-in");
  const live = must(await a.call("live", ["note"]), "live");
  must(await a.call("query", [`CREATE note SET by = ${n}, round = ${round}, ws = true`]), "ws create");
  await a.note();
  must(await a.call("kill", [live]), "kill");
  must(await a.call("query", ["LIVE SELECT * FROM note WHERE by = -1"]), "live select");
  must(await a.call("attach", [], "s1"), "attach");
  must(await a.call("signin", signin, "s1"), "attached sign-in");
  must(await a.call("live", ["note"], "s1"), "attached live");
  must(await a.call("begin", [], "s1"), "attached begin");
  a.ws.close();
  // Dropped without a close, live query and transaction open.
  const b = socket(front.port);
  await b.open;
  must(await b.call("signin", signin), "ws sign-in");
  must(await b.call("live", ["note"]), "live");
  must(await b.call("begin", []), "begin");
  b.ws.terminate();
  // Gone while its sign-in runs.
  const c = socket(front.port);
  await c.open;
  void c.call("signin", signin);
  c.ws.terminate();
}

async function round(front, agent, r) {
  await Promise.all(Array.from({ length: CLIENTS }, async (_, n) => {
    for (let k = 0; k < REPEATS; k++) await client(front, agent, n, r);
  }));
}

const baseline = option("baseline", null);
const fronts = args.includes("--storages")
  ? [
    await startFront("surrealkv", LAUNCHER_CONF, path.join(here, "../src"), "surrealkv"),
    await startFront("rocksdb", LAUNCHER_CONF, path.join(here, "../src"), "rocksdb"),
  ]
  : [
    await startFront(baseline === null ? "defaults" : "baseline", "", path.resolve(baseline ?? path.join(here, "../../.."), "tools/surreal/src")),
    await startFront("launcher", LAUNCHER_CONF, path.join(here, "../src")),
  ];
const agents = fronts.map(() => new http.Agent({ keepAlive: true, maxSockets: CLIENTS }));
await Promise.all(fronts.map((f, i) => setUp(f, agents[i])));

const show = (v, digits = 0) => (v === undefined || v === null ? "-" : typeof v === "number" ? v.toFixed(digits) : String(v));
console.log("front     round  rss MiB  heap MiB  external MiB  pooled  websockets  ws sessions  engine sessions  listeners");
const print = (name, label, h) => console.log(
  `${name.padEnd(9)} ${String(label).padStart(5)}  ${show(h.rssMiB).padStart(7)}  ${show(h.heapMiB, 1).padStart(8)}  ${show(h.externalMiB, 1).padStart(12)}  ` +
  `${show(h.pooled).padStart(6)}  ${show(h.websockets).padStart(10)}  ${show(h.wsSessions).padStart(11)}  ${show(h.engineSessions).padStart(15)}  ${show(h.listeners).padStart(9)}`);
for (const f of fronts) print(f.name, "start", await f.ask());
for (let r = 1; r <= ROUNDS; r++) {
  const started = performance.now();
  await Promise.all(fronts.map((f, i) => round(f, agents[i], r)));
  const busy = performance.now() - started;
  await new Promise((resolve) => setTimeout(resolve, IDLE_S * 1000));
  for (const f of fronts) print(f.name, r, await f.ask());
  console.log(`          (round ${r} took ${(busy / 1000).toFixed(1)} s)`);
}
for (const a of agents) a.destroy();
await Promise.all(fronts.map((f) => f.stop()));
