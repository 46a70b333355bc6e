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
import { randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';
import { sha256, sleep, StackState } from './stack-runs.mjs';

const [mode, runsText, checkout, buildDir, state] = process.argv.slice(2);
const runs = Number(runsText);
const stackState = new StackState(checkout, state);
const moduleRoot = () => stackState.moduleRoot();
const programs = () => stackState.programs();
const filesOnDisk = (dir) => stackState.filesOnDisk(dir);
const rowsBelow = (stack, dir) => stackState.rowsBelow(stack.db, dir);
const rowsMatchFiles = (stack, dir, seconds) => stackState.rowsMatchFiles(stack.db, dir, seconds);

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
      KAVRO_WEB_APP_TOOLCHAIN_ROOT: stackState.prepublishedToolchain(state),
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
  const s = stackState.settings();
  stack.mcp = `http://${s.MCP_BIND}/mcp`;
  stack.origin = `http://${s.MCP_BIND}`;
  stack.db = s.SURREAL_ENDPOINT;
  return stack;
}

const admin = () => stackState.admin();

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
  const killed = stackState.signal('database', 'SIGKILL');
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
  stackState.signal('kavro_mcp', 'SIGKILL');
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
