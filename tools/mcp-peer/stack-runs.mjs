// What the by-hand runs on a local stack share: its settings and programs
// as the state folder lists them, a web app toolchain published over the
// package store (so a stack places its root without reaching a registry, as
// the stack tests do), root SQL on its database front, and the rows below a
// folder against its files on disk.
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export class StackState {
  // `state`: the stack's state folder as this process reaches it.
  constructor(checkout, state) {
    this.checkout = checkout;
    this.state = state;
  }

  read(name) {
    return readFileSync(path.join(this.state, name), 'utf8');
  }

  moduleRoot() {
    return path.join(this.state, 'root');
  }

  settings() {
    const out = {};
    for (const line of this.read('stack.env').split('\n')) {
      const at = line.indexOf('=');
      if (at > 0 && !line.startsWith('#')) out[line.slice(0, at)] = line.slice(at + 1);
    }
    return out;
  }

  programs() {
    const out = {};
    for (const line of this.read('stack.pids').trim().split('\n')) {
      const [name, pid] = line.split(' ');
      if (name) out[name] = Number(pid);
    }
    return out;
  }

  // Sends `signal` to the program the stack lists as `name` if its pid is
  // still that program's: the start stack.pids records is the one /proc
  // says (an ended program's number comes round to another process).
  signal(name, signal) {
    const line = this.read('stack.pids').split('\n').find((l) => l.split(' ')[0] === name);
    const [, pid, since] = (line ?? '').split(' ');
    let stat = '';
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      // gone
    }
    const now = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
    if (!since || now !== since) throw new Error(`${name} (pid ${pid}) is no longer the program the stack listed`);
    process.kill(Number(pid), signal);
    return Number(pid);
  }

  admin() {
    return { email: this.read('admin-email').trim(), password: this.read('admin-password').trim() };
  }

  // The toolchain's root folder, made under `under`.
  prepublishedToolchain(under) {
    const webApp = path.join(this.checkout, 'local-stack/web-app');
    const pnpm = path.join(this.checkout, 'tools/web-app-toolchain/node_modules/pnpm');
    const inputs = ['package.json', 'pnpm-lock.yaml', 'pnpm-workspace.yaml'].map((name) => [name, readFileSync(path.join(webApp, name))]);
    const hash = createHash('sha256');
    for (const word of ['kavro.web-app-toolchain/v1', 'linux', 'x86_64', '10.34.6']) hash.update(word);
    for (const [name, content] of inputs) {
      const length = Buffer.alloc(8);
      length.writeBigUInt64BE(BigInt(content.length));
      hash.update(name).update(length).update(content);
    }
    hash.update(readFileSync(realpathSync('/usr/bin/node'))).update(readFileSync(realpathSync(path.join(pnpm, 'bin/pnpm.cjs'))));
    const fingerprint = hash.update('pnpm').digest('hex');
    const root = path.join(under, 'toolchain');
    const dir = path.join(root, fingerprint);
    mkdirSync(path.join(dir, 'inputs'), { recursive: true, mode: 0o700 });
    chmodSync(root, 0o700);
    writeFileSync(path.join(dir, 'ready'), fingerprint);
    for (const [name, content] of inputs) writeFileSync(path.join(dir, 'inputs', name), content);
    if (!existsSync(path.join(dir, 'store'))) symlinkSync(path.join(this.checkout, 'tools/web-app-toolchain/store'), path.join(dir, 'store'));
    if (!existsSync(path.join(dir, 'pnpm'))) symlinkSync(pnpm, path.join(dir, 'pnpm'));
    return root;
  }

  async rootSql(db, text) {
    const auth = Buffer.from(`root:${this.read('db-password').trim()}`).toString('base64');
    const res = await fetch(`${db}/sql`, {
      method: 'POST',
      headers: { Authorization: `Basic ${auth}`, 'Surreal-NS': 'root', 'Surreal-DB': 'main', Accept: 'application/json' },
      body: text,
    });
    const body = await res.json();
    if (res.status !== 200 || body[0]?.status !== 'OK') throw new Error(`sql: ${JSON.stringify(body)}`);
    return body[0].result;
  }

  // Files below `dir` of the module root, by repository path, with digests;
  // not the temporary files of writes in progress, which no row stands for.
  filesOnDisk(dir) {
    const out = new Map();
    const walk = (rel) => {
      const full = path.join(this.moduleRoot(), rel);
      if (!existsSync(full)) return;
      for (const entry of readdirSync(full, { withFileTypes: true })) {
        const child = `${rel}/${entry.name}`;
        if (entry.isDirectory()) walk(child);
        else if (entry.isFile() && !entry.name.startsWith('.kavro-create-')) out.set(child, sha256(readFileSync(path.join(this.moduleRoot(), child))));
      }
    };
    walk(dir);
    return out;
  }

  // The projected rows below `dir`, by path, with their digests.
  async rowsBelow(db, dir) {
    const rows = await this.rootSql(db, `SELECT dir, name, file_type, content_sha256 FROM repo_node WHERE string::starts_with(dir, '${dir}/');`);
    return new Map(rows.map((r) => [`${r.dir}${r.name}${r.file_type ? `.${r.file_type}` : ''}`, r.content_sha256]));
  }

  // Waits until the rows below `dir` are its files with their digests;
  // whether they came to match, and the last counts.
  async rowsMatchFiles(db, dir, seconds = 300) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
      const files = this.filesOnDisk(dir);
      let rows;
      try {
        rows = await this.rowsBelow(db, dir);
      } catch {
        rows = new Map();
      }
      const same = files.size === rows.size && [...files].every(([p, digest]) => rows.get(p) === digest);
      if (same || Date.now() > deadline) return { matched: same, files: files.size, rows: rows.size };
      await sleep(500);
    }
  }
}
