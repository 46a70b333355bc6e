// The browser launch every peer uses, with Debian's chromium behind a
// program of the test's own: a browser that answers only once the test lets
// it is waited for however long the timers run meanwhile, and one that ends
// before it answers ends the launch with its end. The browser ends, with
// every process it started, when the program that launched it is killed.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createReadStream, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../chromium.mjs';

// A folder of the test's own with a program at `browser` that runs `body`
// (a shell text) and then chromium with the launch's arguments.
function standIn(body) {
  const dir = mkdtempSync(join(tmpdir(), 'kavro-chromium-'));
  const browser = join(dir, 'browser');
  writeFileSync(browser, `#!/bin/sh\n${body}\nexec /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return { dir, browser, done: () => rmSync(dir, { recursive: true, force: true }) };
}

// What a promise has come to so far: 'pending', 'resolved' or its error.
function state(promise) {
  const seen = { now: 'pending' };
  promise.then(
    () => { seen.now = 'resolved'; },
    (e) => { seen.now = e; },
  );
  return seen;
}

test('a browser that answers late is waited for, whatever the timers say', async () => {
  const at = standIn('echo started > "$(dirname "$0")/started"\nread _ < "$(dirname "$0")/gate"');
  execFileSync('mkfifo', [join(at.dir, 'started'), join(at.dir, 'gate')]);
  try {
    // Every timer of the launch is the test's to move: ten minutes pass at
    // once while the browser waits at its gate.
    mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    const launching = launchChromium({ executablePath: at.browser });
    const seen = state(launching);
    const started = createReadStream(join(at.dir, 'started'));
    const ready = launching.then(() => assert.fail('the launch ended before the browser could answer'));
    await Promise.race([once(started, 'data'), ready]);
    started.destroy();
    mock.timers.tick(10 * 60 * 1000);
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(seen.now, 'pending', `the launch ended while the browser was still starting: ${seen.now}`);
    mock.timers.reset();
    await writeFile(join(at.dir, 'gate'), 'go\n');
    const browser = await launching;
    try {
      const page = await browser.newPage();
      await page.setContent('<p id="said">answered</p>');
      assert.equal(await page.$eval('#said', (p) => p.textContent), 'answered');
    } finally {
      await browser.close();
    }
  } finally {
    mock.timers.reset();
    at.done();
  }
});

test('a browser that ends before it answers ends the launch, saying how', async () => {
  const at = standIn('echo "a browser that cannot start" >&2\nexit 3');
  try {
    await assert.rejects(launchChromium({ executablePath: at.browser }), (e) => {
      assert.match(e.message, /Code: 3/);
      assert.match(e.message, /a browser that cannot start/);
      return true;
    });
  } finally {
    at.done();
  }
});

// The live processes of session `sid` (a launched browser leads one of its
// own, and every process it starts stays in it).
function sessionMembers(sid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[3]) === sid && fields[0] !== 'Z') out.push(Number(name));
  }
  return out;
}

test('a browser ends with everything it started when the program that launched it is killed', async () => {
  // The program is killed outright, so no handler of its own (puppeteer
  // closes the browser on a clean exit) runs.
  const chromium = fileURLToPath(new URL('../chromium.mjs', import.meta.url));
  const program = `import { launchChromium } from ${JSON.stringify(chromium)};
const browser = await launchChromium();
await browser.newPage();
console.log(browser.process().pid);
setInterval(() => {}, 60_000);`;
  const launcher = spawn(process.execPath, ['--input-type=module', '-e', program], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = once(launcher, 'exit');
  let said = '';
  launcher.stdout.on('data', (d) => { said += d; });
  try {
    const started = await Promise.race([once(launcher.stdout, 'data'), ended]);
    const browser = Number(said.trim());
    assert.ok(Number.isInteger(browser) && browser > 0, `the launch said no browser: ${said} ${started}`);
    assert.ok(sessionMembers(browser).length > 1, 'the browser had started none of its processes');
    launcher.kill('SIGKILL');
    await ended;
    // Generous: a loaded machine takes long to end a browser, never this long.
    const until = Date.now() + 120_000;
    while (sessionMembers(browser).length > 0 && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.deepEqual(sessionMembers(browser), [], 'processes of the browser still run after the program that launched it was killed');
  } finally {
    if (launcher.exitCode === null && launcher.signalCode === null) launcher.kill('SIGKILL');
  }
});
