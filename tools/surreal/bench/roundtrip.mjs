// `RETURN 1` round trips, in one run: the embedded engine called in-process
// with one session (the ceiling), then the front over keep-alive `POST /sql`
// with a bearer token and over the websocket, on one connection and on
// several. Not a test: run it by hand on an idle machine.
//
//   node bench/roundtrip.mjs [--seconds S] [--connections N]

import http from "node:http";
import { readFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

import { Engine } from "../src/engine.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const SECONDS = option("seconds", 3);
const CONNECTIONS = option("connections", 8);
const PASS = "bench-pw";

// CPU time (ms) a process has used, all its threads counted; the engine
// works on threads of its own.
function cpuOf(pid) {
  if (pid === process.pid) {
    const u = process.cpuUsage();
    return (u.user + u.system) / 1000;
  }
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

// Runs `lanes` loops of `once` for SECONDS after a short warm-up; answers
// round trips per second and the CPU milliseconds process `pid` spent on
// each. On a loaded machine the wall-clock rate across two processes is
// mostly waiting for a core; the CPU cost is what an idle machine would see.
async function measure(lanes, once, pid = process.pid) {
  const warm = Date.now() + 300;
  while (Date.now() < warm) await once(0);
  let count = 0;
  const end = performance.now() + SECONDS * 1000;
  const started = performance.now();
  const cpu = cpuOf(pid);
  await Promise.all(Array.from({ length: lanes }, async (_, lane) => {
    while (performance.now() < end) {
      await once(lane);
      count++;
    }
  }));
  return { rate: count / ((performance.now() - started) / 1000), cpu: (cpuOf(pid) - cpu) / count };
}

async function rawEngine(lanes) {
  const engine = await Engine.open("mem://");
  await engine.call("query", [`DEFINE USER root ON ROOT PASSWORD '${PASS}' ROLES OWNER`]);
  const session = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: PASS }], session);
  await engine.call("use", ["bench", "bench"], session);
  const result = await measure(lanes, async () => {
    const answer = await engine.call("query", ["RETURN 1"], session);
    if (answer.error || answer.result[0].result !== 1) throw new Error("raw engine answered wrongly");
  });
  await engine.dropSession(session);
  await engine.close();
  return result;
}

async function startFront() {
  const launcher = fileURLToPath(new URL("../surreal", import.meta.url));
  const child = spawn(launcher, ["start", "--bind", "127.0.0.1:0", "--log", "info", "memory"], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp", SURREAL_USER: "root", SURREAL_PASS: PASS },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Started web server on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`front exited with ${code}`)));
  });
  child.stdout.resume();
  return { port, pid: child.pid, stop: () => new Promise((r) => { child.once("exit", r); child.kill("SIGTERM"); }) };
}

function request(agent, port, path, body, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method: "POST", path, agent, headers: { "Content-Length": Buffer.byteLength(body), ...headers } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function overHttp({ port, pid }, token, lanes) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: lanes });
  const headers = { Authorization: `Bearer ${token}`, "Surreal-NS": "bench", "Surreal-DB": "bench", Accept: "application/json", "Content-Type": "text/plain" };
  const result = await measure(lanes, async () => {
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
  const result = await measure(lanes, async (lane) => {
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
