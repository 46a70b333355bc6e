// Kill runs on a local stack, each ending with the rows matching the files:
//
// - front: eight SDK sessions write notes through use_tool create_file while
//   the database front is killed outright (SIGKILL); the stack starts it
//   again and the writers go on. Then every note a writer was told was
//   written is on disk with the digest sent and has its row with that
//   digest, and the rows of the run's folder are exactly its files.
// - upload: the service is killed outright while it writes an upload; the
//   stack stops, naming it. Started again, the upload's folder, holding
//   only the temporary file the upload left, is deleted with
//   delete_directory, and the rows under kill-runs/ are exactly the files.
//
// Prints one JSON line a run. The stack runs on `scripts/run-local.sh` of
// the checkout, with the programs of a build folder, on free ports.
// Usage: node stack-kill-runs.mjs front|upload <runs> <checkout> <build folder> <state folder>
import { spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';

const [mode, runsText, checkout, buildDir, state] = process.argv.slice(2);
const runs = Number(runsText);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const read = (name) => readFileSync(path.join(state, name), 'utf8');
const moduleRoot = () => path.join(state, 'root');

function settings() {
  const out = {};
  for (const line of read('stack.env').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0 && !line.startsWith('#')) out[line.slice(0, at)] = line.slice(at + 1);
  }
  return out;
}

function programs() {
  const out = {};
  for (const line of read('stack.pids').trim().split('\n')) {
    const [name, pid] = line.split(' ');
    if (name) out[name] = Number(pid);
  }
  return out;
}

// A web app toolchain published as the toolchain preparation publishes one,
// over the package store and the pinned pnpm scripts/setup.sh installed,
// so the stack places its root without reaching a registry (as the stack
// tests do). Its root folder.
function prepublishedToolchain() {
  const webApp = path.join(checkout, 'local-stack/web-app');
  const pnpm = path.join(checkout, 'tools/web-app-toolchain/node_modules/pnpm');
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
  const root = path.join(state, 'toolchain');
  const dir = path.join(root, fingerprint);
  mkdirSync(path.join(dir, 'inputs'), { recursive: true, mode: 0o700 });
  chmodSync(root, 0o700);
  writeFileSync(path.join(dir, 'ready'), fingerprint);
  for (const [name, content] of inputs) writeFileSync(path.join(dir, 'inputs', name), content);
  if (!existsSync(path.join(dir, 'store'))) symlinkSync(path.join(checkout, 'tools/web-app-toolchain/store'), path.join(dir, 'store'));
  if (!existsSync(path.join(dir, 'pnpm'))) symlinkSync(pnpm, path.join(dir, 'pnpm'));
  return root;
}

// The stack, started and watched until it says it runs.
async function startStack() {
  const stack = spawn(path.join(checkout, 'scripts/run-local.sh'), [], {
    cwd: checkout,
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      KAVRO_LOCAL_PREBUILT: buildDir,
      KAVRO_LOCAL_STATE: state,
      SURREAL_BIND: '127.0.0.1:0',
      MCP_BIND: '127.0.0.1:0',
      KAVRO_WEB_BIND: '127.0.0.1:0',
      KAVRO_WEB_APP_TOOLCHAIN_ROOT: prepublishedToolchain(),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  stack.output = '';
  for (const stream of [stack.stdout, stack.stderr]) stream.on('data', (d) => (stack.output += d));
  stack.ended = once(stack, 'exit').then(([code]) => code);
  while (!stack.output.includes('Press Ctrl-C to stop.')) {
    if (stack.exitCode !== null) throw new Error(`the stack did not start:\n${stack.output}`);
    await sleep(100);
  }
  const s = settings();
  stack.mcp = `http://${s.MCP_BIND}/mcp`;
  stack.origin = `http://${s.MCP_BIND}`;
  stack.db = s.SURREAL_ENDPOINT;
  return stack;
}

async function rootSql(stack, text) {
  const auth = Buffer.from(`root:${read('db-password').trim()}`).toString('base64');
  const res = await fetch(`${stack.db}/sql`, {
    method: 'POST',
    headers: { Authorization: `Basic ${auth}`, 'Surreal-NS': 'root', 'Surreal-DB': 'main', Accept: 'application/json' },
    body: text,
  });
  const body = await res.json();
  if (res.status !== 200 || body[0]?.status !== 'OK') throw new Error(`sql: ${JSON.stringify(body)}`);
  return body[0].result;
}

const admin = () => ({ email: read('admin-email').trim(), password: read('admin-password').trim() });

async function session(stack) {
  const { email, password } = admin();
  const provider = new Provider(email, password, {});
  await signIn(stack.mcp, provider);
  const client = new Client({ name: 'kill-runs', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(stack.mcp), { authProvider: provider }));
  return { client, provider };
}

async function useTool(client, tool, args) {
  const answer = await client.callTool({ name: 'use_tool', arguments: { tool, module: 'root', args } });
  return { ok: answer.isError !== true, text: answer.content?.[0]?.text ?? '' };
}

// Files below `dir` of the module root, by repository path, with digests;
// not the temporary files of writes in progress, which no row stands for.
function filesOnDisk(dir) {
  const out = new Map();
  const walk = (rel) => {
    const full = path.join(moduleRoot(), rel);
    if (!existsSync(full)) return;
    for (const entry of readdirSync(full, { withFileTypes: true })) {
      const child = `${rel}/${entry.name}`;
      if (entry.isDirectory()) walk(child);
      else if (entry.isFile() && !entry.name.startsWith('.kavro-create-')) out.set(child, sha256(readFileSync(path.join(moduleRoot(), child))));
    }
  };
  walk(dir);
  return out;
}

// The projected rows below `dir`, by path, with their digests.
async function rowsBelow(stack, dir) {
  const rows = await rootSql(stack, `SELECT dir, name, file_type, content_sha256 FROM repo_node WHERE string::starts_with(dir, '${dir}/');`);
  return new Map(rows.map((r) => [`${r.dir}${r.name}${r.file_type ? `.${r.file_type}` : ''}`, r.content_sha256]));
}

// Waits until the rows below `dir` are its files with their digests;
// whether they came to match, and the last counts.
async function rowsMatchFiles(stack, dir, seconds = 300) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const files = filesOnDisk(dir);
    let rows;
    try {
      rows = await rowsBelow(stack, dir);
    } catch {
      rows = new Map();
    }
    const same = files.size === rows.size && [...files].every(([p, digest]) => rows.get(p) === digest);
    if (same || Date.now() > deadline) return { matched: same, files: files.size, rows: rows.size };
    await sleep(500);
  }
}

async function frontRun(stack, run, tag) {
  const dir = `kill-runs/front-${tag}-${run}`;
  let writing = true;
  const done = [];
  const failures = {};
  const writer = async (w) => {
    let s = null;
    for (let n = 0; writing; n++) {
      const file = `${dir}/w${w}-${n}.md`;
      const body = `# Writer ${w}, note ${n}\n\n${randomUUID()}\n`;
      try {
        s ??= await session(stack);
        const answer = await useTool(s.client, 'create_file', { path: file, body });
        if (answer.ok) done.push({ file, digest: sha256(body) });
        else failures[answer.text.slice(0, 80)] = (failures[answer.text.slice(0, 80)] ?? 0) + 1;
      } catch (e) {
        const key = String(e?.message ?? e).slice(0, 80);
        failures[key] = (failures[key] ?? 0) + 1;
        await s?.client.close().catch(() => {});
        s = null;
        await sleep(200);
      }
    }
    await s?.client.close().catch(() => {});
  };
  const writers = Array.from({ length: 8 }, (_, w) => writer(w));
  await sleep(3000);
  const before = done.length;
  const killed = programs().database;
  process.kill(killed, 'SIGKILL');
  const killedAt = Date.now();
  while (programs().database === killed || !(await fetch(`${stack.db}/health`).then((r) => r.ok, () => false))) await sleep(50);
  const outage = Date.now() - killedAt;
  await sleep(5000);
  writing = false;
  await Promise.all(writers);
  const check = await rowsMatchFiles(stack, dir);
  const rows = await rowsBelow(stack, dir);
  const disk = filesOnDisk(dir);
  const kept = done.filter((d) => disk.get(d.file) === d.digest && rows.get(d.file) === d.digest).length;
  return { mode: 'front', run, done: done.length, done_before_kill: before, kept, failures, outage_ms: outage, ...check };
}

async function uploadRun(run, tag) {
  const dir = `kill-runs/upload-${tag}-${run}`;
  const big = path.join(state, 'kill-run-upload.bin');
  if (!existsSync(big)) writeFileSync(big, Buffer.alloc(64 << 20, 7));
  let stack = await startStack();
  const { email, password } = admin();
  const provider = new Provider(email, password, {});
  await signIn(stack.mcp, provider);
  const curl = spawn('curl', ['-sS', '--limit-rate', '4M', '-H', `authorization: Bearer ${provider.tokens().access_token}`,
    '-F', `folder=${dir}`, '-F', 'intent=create', '-F', `file=@${big}`, `${stack.origin}/api/files/upload`], { stdio: 'ignore' });
  const uploaded = once(curl, 'exit');
  const folder = path.join(moduleRoot(), dir);
  let temporary = null;
  while (temporary === null) {
    const names = existsSync(folder) ? readdirSync(folder).filter((n) => n.startsWith('.kavro-create-')) : [];
    if (names.length > 0 && statSync(path.join(folder, names[0])).size >= 8 << 20) temporary = names[0];
    else await sleep(20);
  }
  process.kill(programs().kavro_mcp, 'SIGKILL');
  const status = await stack.ended;
  await uploaded;
  const named = stack.output.includes('run-local: kavro_mcp ended on its own (killed by signal KILL); stopping the others.');
  const left = existsSync(path.join(folder, temporary)) ? statSync(path.join(folder, temporary)).size : 0;

  stack = await startStack();
  const s = await session(stack);
  const preview = await useTool(s.client, 'delete_directory', { path: dir });
  const previewed = preview.ok ? JSON.parse(preview.text) : {};
  const removed = preview.ok ? await useTool(s.client, 'delete_directory', { path: dir, revision: previewed.revision }) : preview;
  await s.client.close();
  const check = await rowsMatchFiles(stack, 'kill-runs');
  stack.kill('SIGINT');
  await stack.ended;
  return {
    mode: 'upload', run, stack_status: status, named_kavro_mcp: named, temporary_left_bytes: left,
    preview_empty: previewed.empty === true, deleted: removed.ok && JSON.parse(removed.text).canonical_status === 'committed',
    folder_gone: !existsSync(folder), ...check,
  };
}

const tag = Date.now().toString(36);
if (mode === 'front') {
  const stack = await startStack();
  try {
    for (let run = 1; run <= runs; run++) console.log(JSON.stringify(await frontRun(stack, run, tag)));
  } finally {
    stack.kill('SIGINT');
    await stack.ended;
  }
} else if (mode === 'upload') {
  for (let run = 1; run <= runs; run++) console.log(JSON.stringify(await uploadRun(run, tag)));
} else {
  console.error('usage: node stack-kill-runs.mjs front|upload <runs> <checkout> <build folder> <state folder>');
  process.exit(2);
}
process.exit(0);
