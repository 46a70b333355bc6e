// What the front's benchmarks share: a timed loop with the CPU a process
// spent, a front started as a child process, and keep-alive requests.

import http from "node:http";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

export const PASS = "bench-pw";

// A module of a front's sources (`src`, a folder) by its folder and name:
// the sources of a checkout from before they had folders of their own keep
// every module at the top.
export function frontModule(src, folder, name) {
  const nested = path.join(src, folder, name);
  return existsSync(nested) ? nested : path.join(src, name);
}

// A record access the benches sign members in through: a member row of a
// name and a password, each member seeing only its own row.
export const MEMBER_ACCESS = `
    DEFINE TABLE member SCHEMAFULL PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE FIELD name ON member TYPE string;
    DEFINE FIELD pass ON member TYPE string;
    DEFINE ACCESS member ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM member WHERE name = $name AND pass = $pass)
      AUTHENTICATE { IF $auth.id = NONE { THROW 'no such member' }; RETURN $auth; }
      DURATION FOR TOKEN 1h, FOR SESSION 12h;`;

// A read of small objects written out in the text, as many as make about
// `bytes`, which the engine answers with their number (`count`).
export function listText(bytes) {
  const items = [];
  let size = "RETURN array::len([]);".length;
  for (let k = 0; size < bytes; k++) {
    items.push(`{a: ${k}, b: 'text, with a comma', c: -${k}}`);
    size += items.at(-1).length + 2;
  }
  return { text: `RETURN array::len([${items.join(", ")}]);`, count: items.length };
}

// CPU time (ms) a process has used, all its threads counted; the engine
// works on threads of its own.
export function cpuOf(pid) {
  if (pid === process.pid) {
    const u = process.cpuUsage();
    return (u.user + u.system) / 1000;
  }
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

// Runs `lanes` loops of `once` for `seconds` after a short warm-up; answers
// round trips per second and the CPU milliseconds process `pid` spent on
// each. On a loaded machine the wall-clock rate across two processes is
// mostly waiting for a core; the CPU cost is what an idle machine would see.
export async function measure(seconds, lanes, once, pid = process.pid) {
  const warm = Date.now() + 300;
  while (Date.now() < warm) await once(0);
  let count = 0;
  const end = performance.now() + seconds * 1000;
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

// A front on `storage` with `env` added to its environment: this
// checkout's, or the one `checkout` names (its tools/surreal with its node
// modules installed).
export async function startFront(storage = "memory", env = {}, checkout = null) {
  const launcher = checkout === null ? fileURLToPath(new URL("../surreal", import.meta.url))
    : `${checkout}/tools/surreal/surreal`;
  const child = spawn(launcher, ["start", "--bind", "127.0.0.1:0", "--log", "info", storage], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp", SURREAL_USER: "root", SURREAL_PASS: PASS, ...env },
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

export function request(agent, port, path, body, headers) {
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

