// Flushes rocksdb's write-ahead log to the disk at an interval. rocksdb's
// own interval (`sync=1s`) keeps each commit in the front's memory until the
// next flush, so a killed front lost the commits of the last interval. The
// front therefore opens a storage asked to flush at an interval with the
// engine's `sync=never`, under which each commit is handed to the system
// before it is answered (a killed front loses nothing), and flushes the log
// files itself: a crash of the machine may lose the last interval, as the
// setting says.

import { constants, readdirSync } from "node:fs";
import { open } from "node:fs/promises";
import path from "node:path";

const LOG_FILE = /^[0-9]+\.log$/;

const UNIT_MS = { ns: 1e-6, us: 1e-3, "µs": 1e-3, ms: 1, s: 1000, m: 60_000, h: 3_600_000, d: 86_400_000, w: 604_800_000, y: 31_536_000_000 };

// A storage's flush interval as the engine writes one ("1s", "1m30s"), in
// milliseconds; null for what is no interval the engine takes (`every`,
// `never`, 100 ms or less).
export function intervalMs(text) {
  if (!/^(?:[0-9]+(?:ns|us|µs|ms|s|m|h|d|w|y))+$/.test(text)) return null;
  let ms = 0;
  for (const [, n, unit] of text.matchAll(/([0-9]+)(ns|us|µs|ms|s|m|h|d|w|y)/g)) ms += Number(n) * UNIT_MS[unit];
  return ms > 100 ? ms : null;
}

export class LogSync {
  #folder;
  #every;
  #timer = null;
  #running = null;
  #names = "";
  #flushed = new Map(); // log file -> its length when last flushed
  #failed = null;

  #onFailure;

  // Flushes the log files in `folder` every `every` ms once started;
  // `onFailure(text)` learns of the first flush that failed.
  constructor(folder, every, onFailure) {
    this.#folder = folder;
    this.#every = every;
    this.#onFailure = onFailure;
  }

  start() {
    this.#timer = setInterval(() => {
      if (this.#running === null) this.#running = this.flush().finally(() => (this.#running = null));
    }, this.#every);
    this.#timer.unref();
  }

  // Flushes each log file that grew since it was last flushed, and the
  // folder when the files changed (a new log's name must reach the disk too).
  async flush() {
    let names;
    try {
      names = readdirSync(this.#folder).filter((n) => LOG_FILE.test(n)).sort();
    } catch (e) {
      return this.#fail(e);
    }
    for (const name of names) {
      let file;
      try {
        file = await open(path.join(this.#folder, name), constants.O_RDONLY);
      } catch (e) {
        // A log the engine has let go since: its commits are in its tables.
        if (e?.code === "ENOENT") continue;
        return this.#fail(e);
      }
      try {
        const { size } = await file.stat();
        if (this.#flushed.get(name) !== size) {
          await file.datasync();
          this.#flushed.set(name, size);
        }
      } catch (e) {
        return this.#fail(e);
      } finally {
        await file.close();
      }
    }
    for (const name of this.#flushed.keys()) if (!names.includes(name)) this.#flushed.delete(name);
    const listed = names.join("\n");
    if (listed !== this.#names) {
      try {
        const folder = await open(this.#folder, constants.O_RDONLY | constants.O_DIRECTORY);
        try {
          await folder.sync();
        } finally {
          await folder.close();
        }
      } catch (e) {
        return this.#fail(e);
      }
      this.#names = listed;
    }
  }

  #fail(e) {
    if (this.#failed !== null) return;
    this.#failed = String(e?.message ?? e);
    this.#onFailure(this.#failed);
  }

  // Stops, after a last flush.
  async stop() {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    await this.#running;
    await this.flush();
  }
}
