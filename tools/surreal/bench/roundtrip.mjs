// `RETURN 1` round trips, in one run: the embedded engine called in-process
// with one session (the ceiling), then the front over keep-alive `POST /sql`
// with a bearer token and over the websocket, on one connection and on
// several. Not a test: run it by hand on an idle machine.
//
//   node bench/roundtrip.mjs [--seconds S] [--connections N]

import http from "node:http";
import WebSocket from "ws";

import { Engine } from "../src/engine/engine.mjs";
import { measure, PASS, request, startFront } from "./front_bench.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const SECONDS = option("seconds", 3);
const CONNECTIONS = option("connections", 8);

async function rawEngine(lanes) {
  const engine = await Engine.open("mem://");
  await engine.call("query", [`DEFINE USER root ON ROOT PASSWORD '${PASS}' ROLES OWNER`]);
  const session = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: PASS }], session);
  await engine.call("use", ["bench", "bench"], session);
  const result = await measure(SECONDS, lanes, async () => {
    const answer = await engine.call("query", ["RETURN 1"], session);
    if (answer.error || answer.result[0].result !== 1) throw new Error("raw engine answered wrongly");
  });
  await engine.dropSession(session);
  await engine.close();
  return result;
}

async function overHttp({ port, pid }, token, lanes) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: lanes });
  const headers = { Authorization: `Bearer ${token}`, "Surreal-NS": "bench", "Surreal-DB": "bench", Accept: "application/json", "Content-Type": "text/plain" };
  const result = await measure(SECONDS, lanes, async () => {
    const res = await request(agent, port, "/sql", "RETURN 1", headers);
    if (res.status !== 200) throw new Error(`/sql answered ${res.status}: ${res.body}`);
  }, pid);
  agent.destroy();
  return result;
}

async function socket(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/rpc`, "json");
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const waiting = new Map();
  let next = 1;
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  const call = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  await call("signin", [{ user: "root", pass: PASS }]);
  await call("use", ["bench", "bench"]);
  return { call, close: () => ws.close() };
}

async function overWebsocket({ port, pid }, lanes) {
  const sockets = await Promise.all(Array.from({ length: lanes }, () => socket(port)));
  const result = await measure(SECONDS, lanes, async (lane) => {
    const answer = await sockets[lane].call("query", ["RETURN 1"]);
    if (answer.error) throw new Error(answer.error.message);
  }, pid);
  for (const s of sockets) s.close();
  return result;
}

const rows = [];
const raw1 = await rawEngine(1);
const rawN = await rawEngine(CONNECTIONS);
rows.push(["raw engine, in-process, one session", raw1], [`raw engine, in-process, one session, ${CONNECTIONS} callers`, rawN]);

const front = await startFront();
try {
  const signin = await request(undefined, front.port, "/signin", JSON.stringify({ user: "root", pass: PASS }), { "Content-Type": "application/json", Accept: "application/json" });
  const token = JSON.parse(signin.body).token;
  rows.push(["front, keep-alive POST /sql, 1 connection", await overHttp(front, token, 1)]);
  rows.push([`front, keep-alive POST /sql, ${CONNECTIONS} connections`, await overHttp(front, token, CONNECTIONS)]);
  rows.push(["front, websocket, 1 connection", await overWebsocket(front, 1)]);
  rows.push([`front, websocket, ${CONNECTIONS} connections`, await overWebsocket(front, CONNECTIONS)]);
} finally {
  await front.stop();
}

const width = Math.max(...rows.map((r) => r[0].length));
console.log(`RETURN 1 round trips (${SECONDS} s each); CPU is the serving process's (the raw engine's includes its caller)`);
for (const [name, { rate, cpu }] of rows) {
  console.log(`${name.padEnd(width)}  ${rate.toFixed(0).padStart(6)}/s ${((rate / raw1.rate) * 100).toFixed(0).padStart(4)} % of raw   ` +
    `CPU ${cpu.toFixed(3)} ms ${((raw1.cpu / cpu) * 100).toFixed(0).padStart(4)} % of raw's rate at that cost`);
}
