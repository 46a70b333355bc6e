// Starts a front as a child process for the tests of this folder.

import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const launcher = fileURLToPath(new URL("../surreal", import.meta.url));

// Put before a command, it makes the program end when this test process
// ends, however that ends: a failed test file exits at once (--test-force-exit),
// and a killed one runs no handler at all, so a front it started would run
// on. Node cannot set the parent's death signal on a child itself; setpriv
// sets it and then execs the program, so the child's pid stays the
// program's. Innermost, after any command that enters namespaces.
export const tiedToThisProcess = ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--"];

// The environment a program the tests start gets with `env`: the mark of a
// run that looks for what its tests left running, carried on.
export function childEnvironment(env) {
  const mark = process.env.KAVRO_RUN_MARK;
  return mark === undefined || env.KAVRO_RUN_MARK !== undefined ? env : { ...env, KAVRO_RUN_MARK: mark };
}

// spawn(), with the program tied to this process and the run's mark in
// its environment.
export function spawnTied(program, args, options = {}) {
  const [setpriv, ...tie] = tiedToThisProcess;
  return spawn(setpriv, [...tie, program, ...args], { ...options, env: childEnvironment(options.env ?? process.env) });
}

// `wrap` is a command the launcher runs under (its program and arguments).
// `logTo` sends the front's output to a file instead of a pipe, as a
// supervisor does: `path` as the front sees it, `read()` its text here.
export async function startFront({ path = "memory", user = "root", pass = "front-test-pw", env = {}, log = "info", wrap = [], logTo = null } = {}) {
  const logArgs = log === null ? [] : ["--log", log];
  const front = [...tiedToThisProcess, launcher, "start", "--bind", "127.0.0.1:0", ...logArgs, path];
  const command = logTo === null ? [...wrap, ...front] : [...wrap, "sh", "-c", 'exec "$0" "$@" >> "$FRONT_LOG" 2>&1', ...front];
  const child = spawn(command[0], command.slice(1), {
    env: childEnvironment({ PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp", SURREAL_USER: user, SURREAL_PASS: pass, ...env, ...(logTo === null ? {} : { FRONT_LOG: logTo.path }) }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let piped = "";
  const output = () => (logTo === null ? piped : logTo.read());
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`front did not start:\n${output()}`)), 120_000);
    const look = () => {
      const m = /Started web server on 127\.0\.0\.1:(\d+)/.exec(output());
      if (!m) return false;
      clearTimeout(timer);
      clearInterval(poll);
      resolve(Number(m[1]));
      return true;
    };
    const poll = logTo === null ? undefined : setInterval(look, 50);
    const onData = (d) => {
      piped += d.toString();
      look();
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    // Told once its output has all been read ("close"), which can come
    // after "exit": what a front printed as it ended was lost that way. A
    // pipe a child of the front still holds gets 5 s.
    child.on("exit", (code, signal) => {
      clearInterval(poll);
      const tell = () => reject(new Error(`front exited with ${signal === null ? code : `signal ${signal}`}:\n${output()}`));
      const late = setTimeout(tell, 5000);
      child.once("close", () => {
        clearTimeout(late);
        tell();
      });
    });
  });
  const stop = () =>
    new Promise((resolve) => {
      // A front that ended by a signal has no exit code.
      if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
      child.once("exit", (code) => resolve(code));
      child.kill("SIGTERM");
    });
  return { port, url: `http://127.0.0.1:${port}`, user, pass, stop, output, child };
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

// The results of a query's statements as root in `ns`/`db` (a request
// naming a database makes it), through the RPC route (so `vars` reach it);
// every statement must have run.
export async function queryAsRoot(front, ns, db, text, vars = {}) {
  const place = { ...(ns === null ? {} : { "Surreal-NS": ns }), ...(db === null ? {} : { "Surreal-DB": db }) };
  const res = await fetch(`${front.url}/rpc`, {
    method: "POST",
    headers: { Authorization: basic(front.user, front.pass), ...place, Accept: "application/json", "Content-Type": "application/json" },
    body: JSON.stringify({ id: 1, method: "query", params: [text, vars] }),
  });
  if (res.status !== 200) throw new Error(`rpc answered ${res.status}: ${await res.text()}`);
  const answer = await res.json();
  if (answer.error) throw new Error(`${text.slice(0, 80)}: ${answer.error.message}`);
  for (const statement of answer.result) {
    if (statement.status !== "OK") throw new Error(`${text.slice(0, 80)}: ${JSON.stringify(statement.result)}`);
  }
  return answer.result.map((s) => s.result);
}

// People who sign in to `app`/`main` as record users of the access
// `account` (and of each access `accesses` names besides, as a person
// reaches the database through more than one), each seeing only its own
// row: `person:<name>` with the address `<name>@example.com` and the
// password `pw-<name>`.
export async function definePeople(front, names, { tokenLife = "15m", accesses = [] } = {}) {
  await sqlAsRoot(front, "app", "main", `
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    ${["account", ...accesses].map((access) => `DEFINE ACCESS ${access} ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass))
      DURATION FOR TOKEN ${tokenLife}, FOR SESSION 12h;`).join("\n")}
    ${names.map((n) => `CREATE person:${n} SET email = '${n}@example.com', pass = crypto::argon2::generate('pw-${n}');`).join("\n")}
  `);
}

// A sign-in of one of definePeople's people (through `access`): the HTTP
// status, the token and the refusal's words.
export async function signInPerson(front, name, access = "account") {
  const res = await fetch(`${front.url}/signin`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ ns: "app", db: "main", ac: access, email: `${name}@example.com`, pass: `pw-${name}` }),
  });
  const body = await res.json();
  return { status: res.status, token: body.token, information: body.information };
}

// A JSON websocket to the front signed in with `token`: `call(method,
// params)` resolves to the answer of that call, or to { closed: true } once
// the socket has closed (the front went away) before it came.
export async function rpcSocket(front, token) {
  const { default: WebSocket } = await import("ws");
  const ws = new WebSocket(`ws://127.0.0.1:${front.port}/rpc`, "json");
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  let next = 1;
  const waiting = new Map();
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  ws.on("close", () => {
    for (const resolve of waiting.values()) resolve({ closed: true });
    waiting.clear();
  });
  const call = (method, params) => new Promise((resolve) => {
    if (ws.readyState !== ws.OPEN) return resolve({ closed: true });
    const id = next++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  const signedIn = await call("authenticate", [token]);
  if (signedIn.error !== undefined) throw new Error(`authenticate refused: ${signedIn.error.message}`);
  return { call, close: () => ws.close() };
}

// A JSON websocket to the front on `port` that keeps its notifications:
// `call(method, params, session)` answers (`session` a client-chosen
// session, or undefined for the socket's own), `notes` holds the
// notifications in the order they came, `noteWhere(pred, what)` waits for
// one (and fails naming `what` past a generous deadline), `closed` resolves
// once the socket has closed.
export async function notingSocket(port) {
  const { default: WebSocket } = await import("ws");
  const ws = new WebSocket(`ws://127.0.0.1:${port}/rpc`, "json");
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const waiting = new Map();
  const notes = [];
  const noteWaiters = [];
  let next = 1;
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.id !== undefined && msg.id !== null && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    } else {
      notes.push(msg.result);
      for (const w of noteWaiters.splice(0)) w();
    }
  });
  const call = (method, params = [], session = undefined) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params, ...(session === undefined ? {} : { session }) }));
  });
  const noteWhere = async (pred, what = "") => {
    const deadline = Date.now() + 60_000;
    while (!notes.some(pred)) {
      if (Date.now() > deadline) throw new Error(`no notification ${what}: ${JSON.stringify(notes)}`);
      await Promise.race([new Promise((r) => noteWaiters.push(r)), new Promise((r) => setTimeout(r, 100))]);
    }
    return notes.find(pred);
  };
  const closed = new Promise((resolve) => ws.once("close", resolve));
  return { call, notes, noteWhere, close: () => ws.close(), terminate: () => ws.terminate(), closed };
}

// `promise`'s outcome, or `{ unanswered: true }` once `guardMs` passed: a
// hang guard, so that a front that answers nothing fails a test (which
// names the call that got no answer) instead of holding it.
export function within(promise, guardMs) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ unanswered: true }), guardMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
