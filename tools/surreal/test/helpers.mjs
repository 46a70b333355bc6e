// Starts a front as a child process for the tests of this folder.

import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const launcher = fileURLToPath(new URL("../surreal", import.meta.url));

// `wrap` is a command the launcher runs under (its program and arguments).
export async function startFront({ path = "memory", user = "root", pass = "front-test-pw", env = {}, log = "info", wrap = [] } = {}) {
  const logArgs = log === null ? [] : ["--log", log];
  const command = [...wrap, launcher, "start", "--bind", "127.0.0.1:0", ...logArgs, path];
  const child = spawn(command[0], command.slice(1), {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp", SURREAL_USER: user, SURREAL_PASS: pass, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`front did not start:\n${output}`)), 120_000);
    const onData = (d) => {
      output += d.toString();
      const m = /Started web server on 127\.0\.0\.1:(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`front exited with ${code}:\n${output}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.once("exit", (code) => resolve(code));
      child.kill("SIGTERM");
    });
  return { port, url: `http://127.0.0.1:${port}`, user, pass, stop, output: () => output, child };
}

export function basic(user, pass) {
  return `Basic ${Buffer.from(`${user}:${pass}`).toString("base64")}`;
}

export async function sqlAsRoot(front, ns, db, text) {
  const res = await fetch(`${front.url}/sql`, {
    method: "POST",
    headers: { Authorization: basic(front.user, front.pass), "Surreal-NS": ns, "Surreal-DB": db, Accept: "application/json" },
    body: text,
  });
  if (res.status !== 200) throw new Error(`sql answered ${res.status}: ${await res.text()}`);
  return res.json();
}
