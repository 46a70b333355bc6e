// Keeps the engine off a full disk. The storage engine does not survive a
// write the disk refuses: its commit pipeline stalls, and the next commits
// abort the whole process. So while the storage's file system has less free
// space than a margin, the front refuses every request that can write (see
// write_screen.mjs) with "the database's disk is full", before the engine
// sees it, and lets reads through; once space is back, writes are taken
// again. The margin leaves room for what still reaches the disk meanwhile:
// writes already under way, the engine's own flush of its memory table,
// small writes the screen cannot see (a session's live queries ending).

import { statfsSync } from "node:fs";
import path from "node:path";

import { functionJudge, requestWrites } from "./write_screen.mjs";

export const DISK_FULL = Object.freeze({ code: -32000, kind: "Internal", message: "the database's disk is full" });

// The free space is read again when the last reading is this old: a
// statfs costs microseconds, and a writer at disk speed fills well under
// the margin in this time.
const SAMPLE_MS = 100;

const MIB = 1024 * 1024;
const mib = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;

// The folder of a storage path (`surrealkv://DIR?sync=1s`, `rocksdb://DIR`),
// or null for memory.
export function storageFolder(url) {
  const m = /^(?:surrealkv|surrealkv\+versioned|rocksdb):\/\/([^?]+)/.exec(url);
  return m ? path.resolve(m[1]) : null;
}

export class DiskGuard {
  #folder;
  #margin;
  #log;
  #engine;
  #sampledAt = -Infinity;
  #short = false;
  #functions = new Map(); // "ns\0db" -> promise of a function judge, while short

  // `margin` in bytes; `engine` answers the function definitions of a
  // database while the disk is short.
  constructor({ folder, margin, log, engine }) {
    this.#folder = folder;
    this.#margin = margin;
    this.#log = log;
    this.#engine = engine;
  }

  // Whether the free space is under the margin now.
  get short() {
    const now = performance.now();
    if (now - this.#sampledAt >= SAMPLE_MS) {
      this.#sampledAt = now;
      this.#sample();
    }
    return this.#short;
  }

  // Whether this request is refused: the disk is short and it can write.
  // `selection` is the session's namespace and database, whose functions
  // decide for a query that calls them.
  async refuses(method, params, selection) {
    if (!this.short) return false;
    return requestWrites(method, params, () => this.#judgeOf(selection));
  }

  #sample() {
    let free;
    try {
      const stats = statfsSync(this.#existing(this.#folder));
      free = stats.bavail * stats.bsize;
    } catch (e) {
      this.#log.debug(`cannot read the free space of ${this.#folder}: ${e?.message ?? e}`);
      return;
    }
    const short = free < this.#margin;
    if (short === this.#short) return;
    this.#short = short;
    if (short) {
      this.#log.warn(`the database's disk is full: ${mib(free)} free where the storage is (${this.#folder}), under ` +
        `the ${mib(this.#margin)} kept free (KAVRO_FRONT_DISK_MARGIN_MIB); writes are refused until there is room`);
    } else {
      this.#functions.clear();
      this.#log.info(`the database's disk has room again: ${mib(free)} free; writes are taken`);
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
