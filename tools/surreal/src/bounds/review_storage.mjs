// Copies of the storage as the front's end left it, for the calls run again
// after a fault (run_alone.mjs): each such call runs on the rows, the
// functions and the schema it ran on in the front, not on an empty
// database, where whatever needs them could not grow. The copy is taken
// before the front opens its storage again, so nothing writes to it
// meanwhile; each call run again gets a copy of that copy of its own (an
// engine holds its folder alone) and may write to it as it likes.
//
// rocksdb never changes a table file (`.sst`) or a blob file once written,
// only removes it, so those are linked into a copy (no bytes copied, and a
// copy's engine that compacts them away removes its link only); its log,
// manifest and other small files, which an engine writes to, are copied.
// surrealkv appends to its files, so its storage is copied whole, up to a
// gigabyte.

import { copyFileSync, cpSync, linkSync, mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
import path from "node:path";

import { storageFolder } from "../storage/disk_guard.mjs";

// The files of a rocksdb folder an engine never writes to again.
const UNCHANGING = /\.(?:sst|blob)$/;
// The most of a storage copied whole (surrealkv): a larger one would take
// the front's start that long and its disk that much.
const WHOLE_COPY_MOST = 1 << 30;

// Copies the storage of `url` into the new folder `to`. Resolves to the
// copy's URL, or throws when it cannot be made (a memory storage keeps
// nothing, a full disk).
export function copyStorage(url, to) {
  const from = storageFolder(url);
  if (from === null) throw new Error("a memory storage keeps nothing past the front's end");
  const kind = /^([a-z+]+):\/\//.exec(url)[1];
  rmSync(to, { recursive: true, force: true });
  mkdirSync(path.dirname(to), { recursive: true, mode: 0o700 });
  try {
    if (kind === "rocksdb") {
      copyRocksdb(from, to);
    } else {
      const bytes = sizeOf(from);
      if (bytes > WHOLE_COPY_MOST) throw new Error(`a ${kind} storage of ${Math.round(bytes / 2 ** 20)} MiB is too large to copy whole`);
      cpSync(from, to, { recursive: true, errorOnExist: true });
    }
  } catch (e) {
    rmSync(to, { recursive: true, force: true });
    throw e;
  }
  return `${kind}://${to}`;
}

function copyRocksdb(from, to) {
  mkdirSync(to, { mode: 0o700 });
  for (const name of readdirSync(from)) {
    const source = path.join(from, name);
    const target = path.join(to, name);
    if (name === "LOCK") continue;
    if (statSync(source).isDirectory()) copyRocksdb(source, target);
    else if (UNCHANGING.test(name)) linkOrCopy(source, target);
    else copyFileSync(source, target);
  }
}

function sizeOf(folder) {
  let bytes = 0;
  for (const name of readdirSync(folder)) {
    const file = statSync(path.join(folder, name));
    bytes += file.isDirectory() ? sizeOf(path.join(folder, name)) : file.size;
  }
  return bytes;
}

// A state folder on another file system than its storage cannot link.
function linkOrCopy(source, target) {
  try {
    linkSync(source, target);
  } catch (e) {
    if (e?.code !== "EXDEV" && e?.code !== "EPERM") throw e;
    copyFileSync(source, target);
  }
}

// Removes a copy made by copyStorage.
export function dropStorage(url) {
  const folder = storageFolder(url);
  if (folder !== null) rmSync(folder, { recursive: true, force: true });
}
