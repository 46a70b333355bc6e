// Full-disk runs of a local stack whose state is on a disk of its own, a
// tmpfs of 200 MiB in a user and mount namespace (no root needed). In each
// run four SDK sessions write notes through use_tool create_file and a
// person uploads a file through the Files API, paced; 3 s in, another
// program fills the disk at full speed (`dd`), faster than any check; 10 s
// later the filler goes. Each run prints one JSON line: whether the stack
// stayed up (the front's restarts, the longest time /health did not
// answer), the notes answered written and how many of them are on disk and
// in their rows, the upload's answer and whether its file is on disk and in
// its row, and how long after the space returned the last of those rows
// landed.
// Usage: node stack-disk-full-runs.mjs <runs> <checkout> <build folder> <work folder>
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Provider, signIn } from './sdk-provider.mjs';
import { writeNotes } from './sdk-note-writers.mjs';
import { sha256, sleep, StackState } from './stack-runs.mjs';

const [runsText, checkout, buildDir, work] = process.argv.slice(2);
const runs = Number(runsText);
const DISK_MIB = 200;

mkdirSync(work, { recursive: true });
const mount = path.join(work, 'disk');
mkdirSync(mount, { recursive: true });
const holder = spawn('unshare', ['--user', '--map-root-user', '--mount', '--propagation', 'private', 'sh', '-c',
  `mount -t tmpfs -o size=${DISK_MIB}m,mode=0700 tmpfs "$0" && echo mounted && while [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$PPID" ]; do sleep 1; done`, mount], { stdio: ['ignore', 'pipe', 'inherit'] });
const [said] = await once(holder.stdout, 'data');
if (String(said).trim() !== 'mounted') throw new Error(`no tmpfs: ${said}`);
const seen = `/proc/${holder.pid}/root${mount}`;
const stackState = new StackState(checkout, path.join(seen, 'state'));
const toolchain = stackState.prepublishedToolchain(work);

const stack = spawn('nsenter', ['--target', String(holder.pid), '--user', '--mount', '--preserve-credentials', `--wd=${checkout}`,
  path.join(checkout, 'scripts/run-local.sh')], {
  cwd: checkout,
  env: {
    PATH: process.env.PATH,
    HOME: process.env.HOME,
    KAVRO_LOCAL_PREBUILT: buildDir,
    KAVRO_LOCAL_STATE: path.join(mount, 'state'),
    SURREAL_BIND: '127.0.0.1:0',
    MCP_BIND: '127.0.0.1:0',
    KAVRO_WEB_BIND: '127.0.0.1:0',
    KAVRO_WEB_APP_TOOLCHAIN_ROOT: toolchain,
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
stack.output = '';
for (const stream of [stack.stdout, stack.stderr]) stream.on('data', (d) => (stack.output += d));
while (!stack.output.includes('Press Ctrl-C to stop.')) {
  if (stack.exitCode !== null) throw new Error(`the stack did not start:\n${stack.output}`);
  await sleep(100);
}
const settings = stackState.settings();
const mcp = `http://${settings.MCP_BIND}/mcp`;
const origin = `http://${settings.MCP_BIND}`;
const db = settings.SURREAL_ENDPOINT;
const { email, password } = stackState.admin();
// The upload's bytes live outside the small disk.
const upload = path.join(work, 'upload.bin');
if (!existsSync(upload)) writeFileSync(upload, Buffer.alloc(24 << 20, 5));
const uploadDigest = sha256(readFileSync(upload));

// The longest stretch, in ms, in which the front's /health did not answer.
function watchHealth() {
  let down = null;
  let longest = 0;
  let watching = true;
  const done = (async () => {
    while (watching) {
      const up = await fetch(`${db}/health`, { signal: AbortSignal.timeout(2000) }).then((r) => r.ok, () => false);
      const now = Date.now();
      if (!up && down === null) down = now;
      if (up && down !== null) {
        longest = Math.max(longest, now - down);
        down = null;
      }
      await sleep(100);
    }
    if (down !== null) longest = Math.max(longest, Date.now() - down);
    return longest;
  })();
  return () => {
    watching = false;
    return done;
  };
}

async function uploadFile(folder) {
  const provider = new Provider(email, password, {});
  await signIn(mcp, provider);
  const curl = spawn('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', '--limit-rate', '3M', '-H',
    `authorization: Bearer ${provider.tokens().access_token}`, '-F', `folder=${folder}`, '-F', 'intent=create',
    '-F', `file=@${upload}`, `${origin}/api/files/upload`], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  curl.stdout.on('data', (d) => (out += d));
  await once(curl, 'exit');
  const lines = out.trim().split('\n');
  return { status: Number(lines.pop()), body: lines.join('\n').slice(0, 200) };
}

async function run(n, tag) {
  const folder = `disk-full-${tag}-${n}`;
  const restartsBefore = stack.output.split('started the database front again').length - 1;
  const health = watchHealth();
  let writing = true;
  const writers = writeNotes({ mcp, email, password, folder: `${folder}/notes`, writers: 4, writing: () => writing });
  const uploading = uploadFile(folder);
  await sleep(3000);
  const fill = spawn('dd', ['if=/dev/zero', `of=${seen}/filler`, 'bs=1M'], { stdio: 'ignore' });
  await once(fill, 'exit');
  await sleep(10000);
  rmSync(`${seen}/filler`, { force: true });
  const freedAt = Date.now();
  await sleep(5000);
  writing = false;
  const report = await writers;
  const uploaded = await uploading;
  const longestDown = await health();

  // Every note answered written, and the upload answered done, on disk
  // with what was sent and in its row with that digest.
  const wanted = new Map(report.done.map((d) => [d.file, d.digest]));
  if (uploaded.status === 200) wanted.set(`${folder}/upload.bin`, uploadDigest);
  let landedAfter = null;
  let rows = new Map();
  for (const deadline = Date.now() + 300000; Date.now() < deadline;) {
    rows = await stackState.rowsBelow(db, folder).catch(() => new Map());
    if ([...wanted].every(([file, digest]) => rows.get(file) === digest)) {
      landedAfter = Date.now() - freedAt;
      break;
    }
    await sleep(250);
  }
  const disk = stackState.filesOnDisk(folder);
  const kept = [...wanted].filter(([file, digest]) => disk.get(file) === digest && rows.get(file) === digest).length;
  const check = await stackState.rowsMatchFiles(db, folder, 60);
  return {
    run: n,
    stack_running: stack.exitCode === null,
    front_restarts: stack.output.split('started the database front again').length - 1 - restartsBefore,
    longest_front_down_ms: longestDown,
    notes_done: report.done.length,
    upload_status: uploaded.status,
    upload_answer: uploaded.status === 200 ? undefined : uploaded.body,
    answered_done: wanted.size,
    kept,
    rows_landed_ms_after_space: landedAfter,
    rows_equal_files: check.matched,
    files: check.files,
    failures: report.failures,
  };
}

const tag = Date.now().toString(36);
try {
  for (let n = 1; n <= runs; n++) console.log(JSON.stringify(await run(n, tag)));
} finally {
  stack.kill('SIGINT');
  await once(stack, 'exit');
  holder.kill('SIGKILL');
}
process.exit(0);
