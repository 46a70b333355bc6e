// Keeps the engine off a full disk. The storage engine does not survive a
// write the disk refuses: its commit pipeline stalls, and the next commits
// abort the whole process. So the front keeps a margin of free space on the
// storage's file system, and while the free space is under it, refuses the
// requests that can write (see write_screen.mjs) before the engine sees
// them, and lets reads through; once space is back, writes are taken again.
//
// Half of the margin is held as room at the end of the engine's log (its
// write-ahead log, which every commit appends to): the front allocates the
// blocks past the log's end without changing its length, so the engine's
// commits land in blocks that are already its own, and another program
// that fills the disk at full speed meets the full disk first and stops
// there. The front tops the room up as the log takes it. The free space is
// read before every request. A session's upkeep (live queries, access
// grants) and the writes of system users (the services' admissions, grants
// and audit rows) go on until the free space is under a quarter of the
// margin, so sessions that only read keep working; the writes of record
// users (people, bots, the watcher's projection) wait for room.

import { spawn } from "node:child_process";
import { closeSync, constants, existsSync, fstatSync, openSync, readdirSync, statSync, statfsSync, unlinkSync } from "node:fs";
import path from "node:path";

import { functionJudge, requestKind } from "../reading/write_screen.mjs";

const MIB = 1024 * 1024;
const mib = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;

// The margin is at most this share of the file system, so a small disk of
// its own keeps most of itself for the data.
const DISK_SHARE = 4;
// Room is back once the free space is this much over the margin, so a disk
// that hovers at the margin does not flip between the two.
const RETURN_SLACK = 8; // an eighth of the margin
// How often the log's folder is read for a new segment (the engine starts
// one when it writes its memory table out).
const SEGMENT_SCAN_MS = 100;
// Room the disk had no space for is tried again after this long.
const ROOM_RETRY_MS = 1000;

const refusals = new WeakSet();

// The error of a request refused for want of space, with the space there
// is and the space kept.
function diskFull(free, kept) {
  const error = Object.freeze({
    code: -32000,
    kind: "Internal",
    message: `the database's disk is full: ${mib(free)} free, ${mib(kept)} kept free`,
  });
  refusals.add(error);
  return error;
}

// Whether `error` is the guard's refusal.
export const isDiskFull = (error) => error !== null && typeof error === "object" && refusals.has(error);

// The folder of a storage path (`surrealkv://DIR?sync=1s`, `rocksdb://DIR`),
// or null for memory.
export function storageFolder(url) {
  const m = /^(?:surrealkv|surrealkv\+versioned|rocksdb):\/\/([^?]+)/.exec(url);
  return m ? path.resolve(m[1]) : null;
}

// The room kept beside a rocksdb storage for opening it again. The engine
// writes out what its log holds as it opens the storage, which it cannot do
// on a full disk: a front that ended there could not start again until
// another program let go of space. The front lets go of this room just
// before it opens the storage, and the guard takes it again once there is
// space.
export const openRoomPath = (folder) => `${folder}.kavro-reserve`;

// Lets go of the room kept to open the storage in `folder`: the bytes it
// held (0 when there was none).
export function releaseOpenRoom(folder) {
  const file = openRoomPath(folder);
  try {
    const held = statSync(file).blocks * 512;
    unlinkSync(file);
    return held;
  } catch (e) {
    if (e?.code === "ENOENT") return 0;
    throw e;
  }
}

export class DiskGuard {
  #folder;
  #setting; // the margin asked for, in bytes
  #log;
  #engine;
  #margin = 0; // the margin in effect: the setting, at most a share of the disk
  #size = 0;
  #free = Infinity; // the free space at the last reading, the log's room counted
  #short = false;
  #floored = false;
  #segment = null; // { path, fd } of the log's current segment
  #scannedAt = -Infinity;
  #room = 0; // bytes allocated past the end of the current segment
  #growing = false;
  #growAfter = 0;
  #roomRefused = false; // the file system cannot allocate past a file's end
  #keepsOpenRoom; // the engine needs room to open this storage again (rocksdb)
  #openRoom = 0; // bytes held beside the storage to open it again
  #takingOpenRoom = false;
  #openRoomAfter = 0;
  #functions = new Map(); // "ns\0db" -> promise of a function judge, while short

  // `margin` in bytes; `engine` answers the function definitions of a
  // database while the disk is short. Reads the disk and makes the room.
  constructor({ folder, margin, log, engine }) {
    this.#folder = folder;
    this.#setting = margin;
    this.#log = log;
    this.#engine = engine;
    this.#keepsOpenRoom = existsSync(path.join(folder, "CURRENT"));
    this.#sample();
    this.#log.info(`keeping ${mib(this.#margin)} free on the storage's disk of ${mib(this.#size)} (${this.#folder}; ` +
      `KAVRO_FRONT_DISK_MARGIN_MIB, at most a ${ordinal(DISK_SHARE)} of the disk)` +
      (this.#segment === null ? "" : `, half of it as room at the end of the engine's log`) +
      (this.#keepsOpenRoom ? `, and ${mib(this.#openRoomWanted())} more beside it as room to open the storage again (${openRoomPath(this.#folder)})` : ""));
  }

  // The margin in effect, in bytes.
  get margin() {
    return this.#margin;
  }

  // Whether the free space is under the margin now.
  get short() {
    this.#sample();
    return this.#short;
  }

  // The refusal of this request, or null when it may run. `selection` is
  // the session's namespace and database, whose functions decide for a
  // query that calls them; `level` the session's principal.
  async refuses(method, params, selection, level, reading = null) {
    this.#sample();
    if (!this.#short) return null;
    const kind = await requestKind(method, params, () => this.#judgeOf(selection), reading);
    if (kind === "read") return null;
    if ((kind === "upkeep" || level !== "record") && this.#free >= this.#floor()) return null;
    return diskFull(this.#free, this.#margin);
  }

  // The refusal of a write that is no session's upkeep (a sign-up, the root
  // user's definition), or null.
  refusesWrite(level) {
    this.#sample();
    if (!this.#short || (level !== "record" && this.#free >= this.#floor())) return null;
    return diskFull(this.#free, this.#margin);
  }

  close() {
    if (this.#segment !== null) closeSync(this.#segment.fd);
    this.#segment = null;
  }

  #floor() {
    return Math.floor(this.#margin / 4);
  }

  #sample() {
    let stats;
    try {
      stats = this.#statfs();
    } catch (e) {
      this.#log.debug(`cannot read the free space of ${this.#folder}: ${e?.message ?? e}`);
      return;
    }
    this.#size = stats.blocks * stats.bsize;
    this.#margin = Math.min(this.#setting, Math.floor(this.#size / DISK_SHARE));
    this.#readRoom();
    this.#readOpenRoom();
    // The room to open the storage is none of the engine's while it runs.
    this.#free = stats.bavail * stats.bsize + this.#room;
    this.#growRoom();
    this.#takeOpenRoom();
    if (!this.#short) {
      if (this.#free >= this.#margin) return;
      this.#short = true;
      this.#log.warn(`the database's disk is full: ${mib(this.#free)} free where the storage is (${this.#folder}), ` +
        `under the ${mib(this.#margin)} kept free (KAVRO_FRONT_DISK_MARGIN_MIB, at most a ${ordinal(DISK_SHARE)} of ` +
        `the disk's ${mib(this.#size)}); writes are refused until there is room`);
    }
    const floored = this.#free < this.#floor();
    if (floored && !this.#floored) {
      this.#log.warn(`the database's disk is nearly full: ${mib(this.#free)} free; the writes of sessions and ` +
        `system users are refused too`);
    }
    this.#floored = floored;
    if (this.#free >= this.#margin + this.#margin / RETURN_SLACK) {
      this.#short = false;
      this.#floored = false;
      this.#functions.clear();
      this.#log.info(`the database's disk has room again: ${mib(this.#free)} free; writes are taken`);
    }
  }

  // The room past the end of the log's current segment (the segment with
  // the highest number: see currentLogSegment).
  #readRoom() {
    const now = performance.now();
    if (now - this.#scannedAt >= SEGMENT_SCAN_MS) {
      this.#scannedAt = now;
      const current = currentLogSegment(this.#folder);
      if (current !== (this.#segment?.path ?? null)) {
        this.close();
        try {
          if (current !== null) this.#segment = { path: current, fd: openSync(current, constants.O_RDONLY) };
        } catch {
          this.#segment = null;
        }
      }
    }
    if (this.#segment === null) {
      this.#room = 0;
      return;
    }
    try {
      const st = fstatSync(this.#segment.fd);
      this.#room = Math.max(0, st.blocks * 512 - st.size);
    } catch {
      this.#room = 0;
    }
  }

  // Allocates room past the end of the log, keeping its length (the
  // engine reads its log up to its length only), once the log has taken
  // half of it: one `fallocate` at a time, out of the event loop.
  #growRoom() {
    const want = Math.floor(this.#margin / 2 / MIB) * MIB;
    if (this.#segment === null || want === 0 || this.#room >= want / 2 || this.#roomRefused) return;
    if (this.#growing || performance.now() < this.#growAfter) return;
    let size;
    try {
      size = fstatSync(this.#segment.fd).size;
    } catch {
      return;
    }
    this.#growing = true;
    allocate(["--keep-size", "--offset", String(size), "--length", String(want), this.#segment.path], (failure) => {
      this.#growing = false;
      if (failure === null) return;
      this.#growAfter = performance.now() + ROOM_RETRY_MS;
      // A full disk passes; a file system that allocates nothing past a
      // file's end (or no fallocate) does not: the margin's checks remain.
      if (/No space left/i.test(failure)) return;
      this.#roomRefused = true;
      this.#log.warn(`cannot hold room at the end of the engine's log (${failure}); the disk margin is kept by its checks alone`);
    });
  }

  #readOpenRoom() {
    if (!this.#keepsOpenRoom) return;
    try {
      this.#openRoom = statSync(openRoomPath(this.#folder)).blocks * 512;
    } catch {
      this.#openRoom = 0;
    }
  }

  // A quarter of the margin: at the default margin, what the engine's
  // tables in memory hold at the front's bounds (two of 32 MiB), which it
  // writes out as it opens the storage.
  #openRoomWanted() {
    return Math.floor(this.#margin / 4 / MIB) * MIB;
  }

  // Takes the room to open the storage again whenever it lacks, as space
  // allows.
  #takeOpenRoom() {
    const want = this.#openRoomWanted();
    if (!this.#keepsOpenRoom || want === 0 || this.#openRoom >= want) return;
    if (this.#takingOpenRoom || performance.now() < this.#openRoomAfter) return;
    this.#takingOpenRoom = true;
    allocate(["--length", String(want), openRoomPath(this.#folder)], (failure) => {
      this.#takingOpenRoom = false;
      if (failure === null) return;
      this.#openRoomAfter = performance.now() + ROOM_RETRY_MS;
      if (!/No space left/i.test(failure)) {
        this.#keepsOpenRoom = false;
        this.#log.warn(`cannot hold room to open the storage again (${failure}); on a full disk the front starts again only once there is space`);
      }
    });
  }

  #statfs() {
    try {
      return statfsSync(this.#folder);
    } catch (e) {
      if (e?.code !== "ENOENT") throw e;
      return statfsSync(this.#existing(this.#folder));
    }
  }

  // The folder, or the nearest folder above it that exists: the engine
  // makes its storage folder when it opens it.
  #existing(folder) {
    let at = folder;
    for (;;) {
      try {
        statfsSync(at);
        return at;
      } catch (e) {
        const up = path.dirname(at);
        if (e?.code !== "ENOENT" || up === at) throw e;
        at = up;
      }
    }
  }

  // The judge of a database's functions, read once while the disk is short
  // (definitions cannot change then: defining is a write).
  #judgeOf(selection) {
    const key = `${selection.ns ?? ""}\0${selection.db ?? ""}`;
    let judge = this.#functions.get(key);
    if (!judge) {
      judge = this.#readFunctions(selection).then(functionJudge);
      this.#functions.set(key, judge);
    }
    return judge;
  }

  // Name -> block and permission clause of every function of a database,
  // or null when they cannot be read. Read in an engine session of the
  // front's own, which no client reaches.
  async #readFunctions({ ns, db }) {
    if (ns === null || db === null) return new Map();
    let session;
    try {
      session = await this.#engine.newSession();
      const used = await this.#engine.call("use", [ns, db], session);
      if (used.error) return null;
      const answer = await this.#engine.call("query", ["INFO FOR DB STRUCTURE"], session);
      const info = answer.result?.[0];
      if (answer.error || info?.status !== "OK") return null;
      const get = (v, k) => (v instanceof Map ? v.get(k) : v?.[k]);
      const out = new Map();
      for (const fn of get(info.result, "functions") ?? []) {
        const permissions = get(fn, "permissions");
        out.set(String(get(fn, "name")), `${get(fn, "block") ?? ""}\n${typeof permissions === "string" ? permissions : ""}`);
      }
      return out;
    } catch (e) {
      this.#log.debug(`cannot read the functions of ${ns}/${db}: ${e?.message ?? e}`);
      return null;
    } finally {
      if (session !== undefined) void this.#engine.dropSession(session).catch(() => {});
    }
  }
}

// The write-ahead log's current segment in a storage folder, or null: the
// segment with the highest number, in the `wal` folder on surrealkv
// (`NNN.wal`), beside the tables on rocksdb (`NNNNNN.log`). A storage
// without such a log gets the margin's checks only.
export function currentLogSegment(folder) {
  for (const [dir, pattern] of [[path.join(folder, "wal"), /^([0-9]+)\.wal$/], [folder, /^([0-9]+)\.log$/]]) {
    let names;
    try {
      names = readdirSync(dir);
    } catch {
      continue;
    }
    let best = null;
    for (const name of names) {
      const m = pattern.exec(name);
      if (m && (best === null || BigInt(m[1]) > best.number)) best = { number: BigInt(m[1]), name };
    }
    if (best !== null) return path.join(dir, best.name);
  }
  return null;
}

// Runs `fallocate` with `args`, out of the event loop; `done(failure)` gets
// null or what it said.
function allocate(args, done) {
  const child = spawn("fallocate", args, { stdio: ["ignore", "ignore", "pipe"] });
  let said = "";
  child.stderr.on("data", (d) => {
    said += d;
  });
  let ended = false;
  const end = (failure) => {
    if (ended) return;
    ended = true;
    done(failure);
  };
  child.on("error", (e) => end(String(e?.message ?? e)));
  child.on("exit", (code) => end(code === 0 ? null : said.trim() || `fallocate ended with ${code}`));
}

function ordinal(share) {
  return { 2: "half", 3: "third", 4: "quarter" }[share] ?? `1/${share}`;
}
