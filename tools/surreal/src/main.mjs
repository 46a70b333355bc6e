// Command line of the database server front: start, version, isready, sql.
// Options and environment variables follow the database server's own CLI, so
// scripts written for the server run against the front unchanged.

import { writeSync } from "node:fs";
import readline from "node:readline";
import { CallsInFlight, DEFAULT_HOLD_MS } from "./bounds/calls_in_flight.mjs";
import { releaseOpenRoom, storageFolder } from "./storage/disk_guard.mjs";
import { Engine } from "./engine/engine.mjs";
import { engineThreadsQuiet } from "./engine/engine_threads.mjs";
import { engineStack, memoryBound, mib, startMemoryWatch } from "./bounds/memory_bound.mjs";
import { statementSeconds } from "./bounds/statement_time.mjs";
import { FrontServer } from "./server/server.mjs";
import { moveStorage } from "./storage/storage_move.mjs";

const LEVELS = ["none", "error", "warn", "info", "debug", "trace", "full"];

// How long a stop waits for the calls in flight to end and be answered: a
// call that runs longer (a wedged engine, a sleep) would keep the front,
// and the storage it holds, from ever ending. Then how long it waits for
// the engine's threads to rest (see engine_threads.mjs): a memory table
// written out takes a fraction of a second.
const STOP_CALLS_WAIT_MS = 10_000;
const STOP_QUIET_WAIT_MS = 5_000;

// A reader of the output that goes away (a log pipe whose other end closed,
// `surreal sql | head -1`) must not end the program with an unhandled write
// error: a server keeps serving without its log, a shell stops quietly.
let outputGone = false;
let serving = false;
for (const stream of [process.stdout, process.stderr]) {
  stream.on("error", (e) => {
    if (e?.code !== "EPIPE") throw e;
    outputGone = true;
    if (!serving) process.exit(process.exitCode ?? 0);
  });
}

// A log line, written at once. A log on a full disk (most often the disk
// the storage is on) must not end the server, nor lose the lines that come
// once it has room: a line that cannot be written is counted, and the next
// one that can says how many were lost.
let lostLines = 0;
let lostBecause = "";
const pause = new Int32Array(new SharedArrayBuffer(4));

function writeAll(text) {
  const bytes = Buffer.from(text);
  for (let at = 0, tries = 0; at < bytes.length; ) {
    try {
      at += writeSync(1, bytes, at);
    } catch (e) {
      // A pipe a slow reader keeps full: the line waits as a blocking write would.
      if (e?.code !== "EAGAIN" || ++tries > 5000) throw e;
      Atomics.wait(pause, 0, 0, 1);
    }
  }
}

function logLine(line) {
  if (outputGone) return;
  try {
    if (lostLines > 0) {
      writeAll(`${new Date().toISOString()} WARN ${lostLines} log lines were lost: the log could not be written (${lostBecause})\n`);
      lostLines = 0;
    }
    writeAll(line);
  } catch (e) {
    if (e?.code === "EPIPE") {
      outputGone = true;
      return;
    }
    lostLines++;
    lostBecause = String(e?.message ?? e);
  }
}

// Levels as the server names them; an unknown one is refused rather than
// quietly logging less or more than the operator asked for.
function makeLog(level) {
  const rank = LEVELS.indexOf(String(level).toLowerCase());
  if (rank < 0) throw new Error(`unknown log level "${level}": use one of ${LEVELS.join(", ")}`);
  const enabled = (l) => LEVELS.indexOf(l) <= rank;
  const at = (l) => (msg) => {
    if (enabled(l)) logLine(`${new Date().toISOString()} ${l.toUpperCase()} ${msg}\n`);
  };
  return { error: at("error"), warn: at("warn"), info: at("info"), debug: at("debug"), enabled };
}

// Parses "--name value", "--name=value" and "-x value" options; the rest are
// positional. `flags` lists options that take no value.
function parseArgs(argv, aliases = {}, flags = new Set()) {
  const options = {};
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith("-") || arg === "-") {
      positional.push(arg);
      continue;
    }
    let name = arg.replace(/^--?/, "");
    let value;
    const eq = name.indexOf("=");
    if (eq >= 0) {
      value = name.slice(eq + 1);
      name = name.slice(0, eq);
    }
    name = aliases[name] ?? name;
    if (value === undefined) value = flags.has(name) ? "true" : argv[++i];
    if (value === undefined) throw new Error(`option --${name} needs a value`);
    options[name] = value;
  }
  return { options, positional };
}

// The most free space the front keeps on the storage's file system, in MiB
// (0: none kept); the guard keeps at most a quarter of the disk. The engine
// writes its memory table out at about 100 MiB, which the default leaves
// room for with writes under way beside it.
const DEFAULT_DISK_MARGIN_MIB = 256;

function diskMargin(text) {
  if (text === undefined || text === "") return DEFAULT_DISK_MARGIN_MIB * 1024 * 1024;
  if (!/^[0-9]{1,7}$/.test(text)) throw new Error(`KAVRO_FRONT_DISK_MARGIN_MIB must be a whole number of MiB, not "${text}"`);
  return Number(text) * 1024 * 1024;
}

// Where the front keeps what must outlive it (the record users' calls in
// flight, the accounts it holds): the setting, else a folder beside a
// storage on disk; a front on memory storage keeps none unless told.
function stateDir(url, env) {
  if (env.KAVRO_FRONT_STATE_DIR) return env.KAVRO_FRONT_STATE_DIR;
  const folder = storageFolder(url);
  return folder === null ? null : `${folder}.front`;
}

// The accesses whose record users are the system's own programs, which the
// front never holds: a comma-separated list of names.
function systemAccesses(text) {
  return String(text ?? "").split(",").map((name) => name.trim()).filter((name) => name !== "");
}

function holdMs(text) {
  if (text === undefined || text === "") return DEFAULT_HOLD_MS;
  if (!/^[0-9]{1,7}$/.test(text) || Number(text) === 0) {
    throw new Error(`KAVRO_FRONT_HOLD_SECONDS must be a whole number of seconds above 0, not "${text}"`);
  }
  return Number(text) * 1000;
}

// How many calls of one person the engine runs at once (see PersonTurns):
// the setting, else the front's default.
function callsPerPerson(text) {
  if (text === undefined || text === "") return undefined;
  if (!/^[0-9]{1,4}$/.test(text) || Number(text) === 0) {
    throw new Error(`KAVRO_FRONT_CALLS_PER_PERSON must be a whole number above 0, not "${text}"`);
  }
  return Number(text);
}

// How many live queries one person follows at once (see LiveQuota): the
// setting, else the front's default.
function livesPerPerson(text) {
  if (text === undefined || text === "") return undefined;
  if (!/^[0-9]{1,6}$/.test(text) || Number(text) === 0) {
    throw new Error(`KAVRO_FRONT_LIVE_QUERIES_PER_PERSON must be a whole number above 0, not "${text}"`);
  }
  return Number(text);
}

function storageUrl(path) {
  if (!path || path === "memory" || path === "mem://") return "mem://";
  const m = /^(surrealkv|surrealkv\+versioned|rocksdb):\/\/(.+)$/.exec(path);
  if (!m) throw new Error(`unsupported storage path "${path}": use memory, surrealkv://DIR or rocksdb://DIR`);
  return path;
}

async function start(argv) {
  const { options, positional } = parseArgs(argv, { b: "bind", u: "user", p: "pass", username: "user", password: "pass", l: "log" });
  const env = process.env;
  const bind = options.bind ?? env.SURREAL_BIND ?? "127.0.0.1:8000";
  const user = options.user ?? env.SURREAL_USER;
  const pass = options.pass ?? env.SURREAL_PASS;
  const level = options.log ?? env.SURREAL_LOG ?? "info";
  const path = positional[0] ?? env.SURREAL_PATH ?? "memory";
  const log = makeLog(level);
  if ((user && !pass) || (!user && pass)) throw new Error("--user and --pass go together");
  const margin = diskMargin(env.KAVRO_FRONT_DISK_MARGIN_MIB);
  const url = storageUrl(path);
  const hold = holdMs(env.KAVRO_FRONT_HOLD_SECONDS);
  const bound = memoryBound(env.KAVRO_FRONT_MEMORY_MIB);
  const stack = engineStack(bound);
  const seconds = statementSeconds(env.KAVRO_FRONT_STATEMENT_SECONDS);
  const state = stateDir(url, env);

  // The room kept beside the storage is let go of, so the engine can open
  // it even on a full disk (see DiskGuard).
  const folder = storageFolder(storageUrl(path));
  const released = folder === null ? 0 : releaseOpenRoom(folder);
  if (released > 0) log.info(`let go of ${(released / 1048576).toFixed(1)} MiB kept beside the storage, the room to open it again`);

  serving = true;
  // Before the engine starts, so that no statement runs unwatched.
  startMemoryWatch({ bound, dir: state, log });
  log.info(`the front's memory is bounded at ${mib(bound)} (KAVRO_FRONT_MEMORY_MIB); the engine's threads have a stack of ` +
    `${mib(stack.bytes)}; ${seconds === null ? "a statement runs as long as it likes" : `a statement runs for at most ${seconds} s`} ` +
    "(KAVRO_FRONT_STATEMENT_SECONDS)");
  if (stack.short !== null) {
    log.warn(`the engine's threads' stack is ${mib(stack.bytes)}, no larger than the memory bound, because ${stack.short}: ` +
      "a recursion may end the front by its stack before it passes the memory bound");
  }
  let front = null;
  // The engine takes no commit after its storage refused one: the front
  // ends, for a supervisor (the local stack) to start it again on storage
  // that has room, where the engine recovers its log.
  // The answers under way go out first; the engine answers nothing more.
  const onStorageFailure = (text) => {
    log.error(`the storage could not be written (${text}); stopping, as the engine takes no write after that`);
    front?.stopping("storage");
    // The process ends once the engine's threads rest, as a stop does: one
    // that ends while they work aborts as it exits.
    setTimeout(() => void engineThreadsQuiet(STOP_QUIET_WAIT_MS).finally(() => process.exit(1)), 200);
  };
  front = await FrontServer.start({ url, bind, user, pass, log, diskMargin: margin, onStorageFailure, stateDir: state, holdMs: hold,
    systemAccesses: systemAccesses(env.KAVRO_FRONT_SYSTEM_ACCESSES), bound, stackBytes: stack.bytes,
    callsPerPerson: callsPerPerson(env.KAVRO_FRONT_CALLS_PER_PERSON), statementSeconds: seconds,
    livesPerPerson: livesPerPerson(env.KAVRO_FRONT_LIVE_QUERIES_PER_PERSON) });
  const address = front.address;
  const host = address.family === "IPv6" ? `[${address.address}]` : address.address;
  log.info(`Started web server on ${host}:${address.port}`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    log.info(`Received ${signal}, shutting down`);
    let status = 0;
    try {
      const running = await front.close({ waitMs: STOP_CALLS_WAIT_MS });
      if (running.length > 0) {
        const longest = Math.max(...running.map((c) => c.ms)) / 1000;
        const methods = [...new Set(running.map((c) => c.method))].join(", ");
        const calls = running.length === 1 ? "1 call still ran" : `${running.length} calls still ran`;
        log.warn(`${calls} in the engine ${STOP_CALLS_WAIT_MS / 1000} s after the stop began (${methods}; ` +
          `the longest for ${longest.toFixed(1)} s): they end with the front, unanswered, and what they had not committed is not written`);
      }
      log.info("Web server stopped");
      if (!(await engineThreadsQuiet(STOP_QUIET_WAIT_MS))) {
        log.warn(`the engine's threads were still at work ${STOP_QUIET_WAIT_MS / 1000} s after the last call; ending beside them ` +
          "(every answered commit is in the storage's log, which the next start reads)");
      }
    } catch (e) {
      log.error(`the stop failed: ${e?.stack ?? e}`);
      status = 1;
    } finally {
      process.exit(status);
    }
  };
  process.on("SIGINT", () => void stop("SIGINT"));
  process.on("SIGTERM", () => void stop("SIGTERM"));
}

// Lets a person the front holds (after a call of hers ended the front)
// sign in again at once, on every access.
function release(argv) {
  const { positional } = parseArgs(argv);
  const [account, path] = positional;
  if (!account) {
    console.error("usage: surreal release ACCOUNT [STORAGE]   (ACCOUNT as the front's log names it: ns/db/access/id, or ns/db/id)");
    return 2;
  }
  const dir = stateDir(storageUrl(path ?? process.env.SURREAL_PATH ?? "memory"), process.env);
  if (dir === null) {
    console.error("release: name the storage (surrealkv://DIR or rocksdb://DIR) or set KAVRO_FRONT_STATE_DIR");
    return 2;
  }
  const person = CallsInFlight.release(dir, account);
  if (person === null) {
    console.error(`release: ${account} is not held`);
    return 1;
  }
  console.log(`released ${person}, on every access`);
  return 0;
}

// Moves the data of one storage into a new one (the local stack's earlier
// surrealkv storage into rocksdb): not a command of the server's, which has
// one storage for good. Prints what it does, and a last line saying what
// was moved; exits 1, leaving the earlier storage as it was, on any failure
// or difference.
async function moveStorageCommand(argv) {
  const { positional } = parseArgs(argv);
  if (positional.length !== 2) throw new Error("usage: surreal move-storage FROM TO (surrealkv://DIR, rocksdb://DIR)");
  const [from, to] = positional.map(storageUrl);
  const say = (line) => logLine(`${line}\n`);
  const started = performance.now();
  const moved = await moveStorage(from, to, say);
  const seconds = ((performance.now() - started) / 1000).toFixed(1);
  say(`moved ${moved.rows} rows of ${moved.tables} tables in ${moved.databases} databases of ${moved.namespaces} namespaces ` +
    `in ${seconds} s, each table counted and compared row by row after the new storage was opened again`);
  if (moved.newKeys > 0 || moved.grants > 0) {
    // What ends is the database's own: its grants and the tokens its keys
    // signed. A sign-in at the service is the service's (sealed with its own
    // secret, its refresh tokens rows that moved), so it goes on, and so
    // does every client registration the service sealed.
    say(`${moved.newKeys} accesses have new signing keys (the engine shows no key): the ${moved.grants} database grants ` +
      `still in force and every token the database issued before end, and whoever holds one signs in to the database ` +
      `again; sign-ins at the service, their tokens and the clients' registrations go on`);
  }
  return 0;
}

async function isready(argv) {
  const { options } = parseArgs(argv, { e: "endpoint", conn: "endpoint", c: "endpoint" });
  const endpoint = (options.endpoint ?? "http://127.0.0.1:8000").replace(/^ws/, "http").replace(/\/+$/, "");
  try {
    const res = await fetch(`${endpoint}/health`, { signal: AbortSignal.timeout(5000) });
    if (res.ok) {
      console.log("OK");
      return 0;
    }
    console.error(`Not ready: HTTP ${res.status}`);
  } catch (e) {
    console.error(`Not ready: ${e?.cause?.code ?? e?.message ?? e}`);
  }
  return 1;
}

async function version(argv) {
  const { options } = parseArgs(argv, { e: "endpoint", conn: "endpoint", c: "endpoint" });
  if (options.endpoint) {
    const endpoint = options.endpoint.replace(/^ws/, "http").replace(/\/+$/, "");
    const res = await fetch(`${endpoint}/version`);
    console.log(await res.text());
    return res.ok ? 0 : 1;
  }
  console.log(`${Engine.version()} for ${process.platform} on ${process.arch === "x64" ? "x86_64" : process.arch}`);
  return 0;
}

// A line-oriented SurrealQL shell over the websocket interface, so USE and
// LET persist between lines as they do in the server's own shell.
async function sql(argv) {
  const { options } = parseArgs(
    argv,
    { e: "endpoint", conn: "endpoint", c: "endpoint", u: "user", p: "pass", username: "user", password: "pass", namespace: "ns", database: "db" },
    new Set(["pretty", "json", "hide-welcome", "multi", "allow-scripting"]),
  );
  const { default: WebSocket } = await import("ws");
  const endpoint = (options.endpoint ?? "http://127.0.0.1:8000").replace(/^http/, "ws").replace(/\/+$/, "");
  const user = options.user ?? process.env.SURREAL_USER;
  const pass = options.pass ?? process.env.SURREAL_PASS;
  const ws = new WebSocket(`${endpoint}/rpc`, "json");
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  let next = 1;
  const pending = new Map();
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString("utf8"));
    const resolve = pending.get(msg.id);
    if (resolve) {
      pending.delete(msg.id);
      resolve(msg);
    }
  });
  const call = (method, params) =>
    new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      ws.send(JSON.stringify({ id, method, params }));
    });
  const print = (value) => console.log(options.pretty ? JSON.stringify(value, null, 2) : JSON.stringify(value));

  if (user) {
    const r = await call("signin", [{ user, pass }]);
    if (r.error) {
      console.error(`There was a problem with authentication: ${r.error.message}`);
      ws.close();
      return 1;
    }
  }
  // JSON has no NONE, so every `use` names both: a database alone keeps
  // the namespace chosen before.
  let selected = { ns: null, db: null };
  const use = async (ns, db) => {
    const r = await call("use", [ns, db]);
    if (!r.error) selected = { ns: r.result?.namespace ?? null, db: r.result?.database ?? null };
    return r;
  };
  if (options.ns || options.db) {
    const r = await use(options.ns ?? null, options.db ?? null);
    if (r.error) console.error(r.error.message);
  }
  const interactive = process.stdin.isTTY;
  if (interactive && !options["hide-welcome"]) console.log("Enter SurrealQL; end with Ctrl-D.");
  const rl = readline.createInterface({ input: process.stdin, output: interactive ? process.stdout : undefined, prompt: "> " });
  if (interactive) rl.prompt();
  let failed = false;
  for await (const line of rl) {
    // Leaving words end the shell, as in the server's own shell, rather
    // than going to the engine as a query that answers null.
    if (EXIT_LINE.test(line)) break;
    const useLine = USE_LINE.exec(line);
    const let_ = LET_LINE.exec(line);
    if (useLine) {
      // The engine keeps USE and LET to the query they stand in, so the
      // shell carries them itself, as the server's own shell does.
      const ns = useLine[1] === undefined ? selected.ns : unquote(useLine[1]);
      const db = useLine[2] === undefined ? null : unquote(useLine[2]);
      const r = await use(ns, db);
      if (r.error) {
        failed = true;
        console.error(r.error.message);
      } else {
        print(r.result);
      }
    } else if (let_) {
      const value = await call("query", [`RETURN ${let_[2]}`]);
      const statement = value.result?.[0];
      if (value.error || statement.status !== "OK") {
        failed = true;
        console.error(value.error?.message ?? statement.result);
      } else {
        await call("let", [let_[1], statement.result]);
      }
    } else if (line.trim() !== "") {
      const r = await call("query", [line]);
      if (r.error) {
        failed = true;
        console.error(r.error.message);
      } else {
        for (const statement of r.result) {
          if (statement.status !== "OK") failed = true;
          print(statement.status === "OK" ? statement.result ?? null : { error: statement.result });
        }
      }
    }
    if (interactive) rl.prompt();
  }
  // A terminal's input stream keeps the program alive after the reader is
  // done with it; a leaving word must end the shell there as Ctrl-D does.
  rl.close();
  process.stdin.destroy();
  ws.close();
  return failed && !interactive ? 1 : 0;
}

const EXIT_LINE = /^\s*(?:exit|quit|\\q)\s*;?\s*$/i;
const USE_LINE = /^\s*USE\s+(?:(?:NS|NAMESPACE)\s+([^\s;]+))?\s*(?:(?:DB|DATABASE)\s+([^\s;]+))?\s*;?\s*$/i;
const LET_LINE = /^\s*LET\s+\$(\w+)\s*=\s*(.+?)\s*;?\s*$/is;
const unquote = (word) => word.replace(/^[`⟨]|[`⟩]$/g, "");

const USAGE = `usage: surreal <command> [options]
  start [--bind ADDR] [--user U] [--pass P] [--log LEVEL] [memory|surrealkv://DIR|rocksdb://DIR]
  version [--endpoint URL]
  isready --endpoint URL
  release ACCOUNT [memory|surrealkv://DIR|rocksdb://DIR]
  sql --endpoint URL [--ns NS] [--db DB] [--user U] [--pass P] [--pretty]
      [--allow-experimental LIST] [--allow-scripting]   (accepted; the engine here has no such gates)
  move-storage FROM TO   (the front's own: copies a storage into a new one and compares them)`;

async function main() {
  const [command, ...rest] = process.argv.slice(2);
  switch (command) {
    case "start":
      await start(rest);
      return;
    case "version":
      process.exitCode = await version(rest);
      return;
    case "isready":
      process.exitCode = await isready(rest);
      return;
    case "release":
      process.exitCode = release(rest);
      return;
    case "sql":
      process.exitCode = await sql(rest);
      return;
    case "move-storage":
      // The engines' threads would keep the program alive.
      process.exit(await moveStorageCommand(rest));
    case "help":
    case "--help":
    case "-h":
      console.log(USAGE);
      return;
    default:
      console.error(USAGE);
      process.exitCode = 2;
  }
}

main().catch((e) => {
  console.error(String(e?.message ?? e));
  process.exit(1);
});
