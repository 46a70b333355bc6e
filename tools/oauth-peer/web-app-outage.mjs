// The web app through a database outage and a stop of the stack, walked in
// Debian's chromium. The administrator signs in and opens Files (the live
// channel opens with it). Once the file "down" is in <signals> (the test
// has stopped the database front), she opens the folder notes/: the page
// says the service is unavailable and stays signed in. Once "up" is there
// (the front runs again), the page carries on by itself: the folder lists
// its note and she is still signed in. A second tab signs in (through the
// sign-in page's cookie); once both tabs show Files the test stops the
// stack, and each tab says the service has stopped. Lines on standard
// output say where it is: {"ready":true}, {"met":true} once the outage
// shows, {"recovered":true}, {"tabs_open":true}; the last line is the
// report, with what the console said in both tabs. Screenshots at 1280x800
// and 390x844 go to the given folder.
// Usage: node web-app-outage.mjs '<json: {app, admin, password, shots, signals, note}>'
import fs from 'node:fs';
import path from 'node:path';
import { inChromium, webAppSteps, PROJECTION_WAIT, SIZES, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const say = (line) => console.log(JSON.stringify(line));
const { shoot, signIn, go } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
// Only a hang meets this: the test waits for what ends each phase.
const PHASE_LIMIT_MS = 600_000;
// How long the page may take to notice the service is back: the front's
// restarts back off up to 30 s, and the page asks again every few seconds.
const RECOVERY = { timeout: 300000 };

async function until(file) {
  const started = Date.now();
  while (!fs.existsSync(path.join(cfg.signals, file))) {
    if (Date.now() - started > PHASE_LIMIT_MS) throw new Error(`no ${file} signal`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const status = (page) => page.$eval('#status', (e) => e.textContent).catch(() => null);
const serviceState = (page) => page.$eval('#service-state', (e) => e.textContent).catch(() => null);
const listed = (page) => page.$$eval('table.listing tbody a', (as) => as.map((a) => a.textContent)).catch(() => []);
const errorsShown = (page) => page.$$eval('main#main .error', (es) => es.map((e) => e.textContent)).catch(() => []);
const signedOutText = (page) => page.$eval('main.sign-in', (e) => e.innerText).catch(() => null);

// The console's errors and warnings of a tab other than the first.
function watchConsole(page) {
  const lines = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warn') lines.push(`${m.type()}: ${m.text()}`.slice(0, 500));
  });
  return lines;
}

// How many open sockets the page has closed itself (counted by the page's
// own WebSocket, from its first script on).
const openCloses = (page) => page.evaluate(() => window.__kvOpenSocketCloses ?? 0);

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'outage-failure.png' }, async (page) => {
  // The first tab's console lines with the step they came after, for the reader.
  report.console_by_step = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warn') report.console_by_step.push(`${report.steps.length} ${m.text()}`.slice(0, 300));
  });
  await page.evaluateOnNewDocument(() => {
    const close = WebSocket.prototype.close;
    WebSocket.prototype.close = function (...args) {
      if (this.readyState === WebSocket.OPEN) window.__kvOpenSocketCloses = (window.__kvOpenSocketCloses ?? 0) + 1;
      return close.apply(this, args);
    };
  });
  report.status_before = await signIn(page, cfg.admin, cfg.password);
  await go(page, '#/files/');
  await page.waitForFunction(() => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent === 'notes/'), PROJECTION_WAIT);
  step('signed in, Files open');
  say({ ready: true });

  await until('down');
  // The person opens a folder while the database is out of reach.
  await go(page, '#/files/notes/');
  // The banner, and the folder's own word on why it shows nothing.
  await page.waitForFunction(() => document.querySelector('#service-state') && document.querySelector('main#main .error'), RECOVERY);
  report.during = {
    status: await status(page),
    service_state: await serviceState(page),
    errors: await errorsShown(page),
    tokens_kept: await page.evaluate(() => Object.keys(sessionStorage).some((k) => k.endsWith(':tokens'))),
  };
  await shoot(page, 'outage-during');
  step('the outage shows');
  say({ met: true });

  await until('up');
  // The page carries on by itself: nothing is clicked or reloaded.
  const recovered = await page
    .waitForFunction(
      (note) =>
        !document.querySelector('#service-state') &&
        [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith(note)),
      RECOVERY,
      cfg.note,
    )
    .then(
      () => true,
      () => false,
    );
  report.after = {
    recovered,
    status: await status(page),
    listed: await listed(page),
    service_state: await serviceState(page),
    signed_out: await signedOutText(page),
  };
  await shoot(page, 'outage-after');
  step('the page carried on');
  say({ recovered: true });

  // A database that hangs instead (the test freezes the front): the
  // channel's request waits, so does the SDK's ping behind it, and the SDK
  // closes its socket when no answer comes. The person keeps opening
  // folders meanwhile; nothing may be sent on the socket the page closed.
  await until('frozen');
  const closesBefore = await openCloses(page);
  let closeSent = false;
  const frozenAt = Date.now();
  for (let flip = false, after = 0; after < 8; flip = !flip) {
    if (Date.now() - frozenAt > PHASE_LIMIT_MS) throw new Error('the page never closed its socket to the frozen service');
    await go(page, flip ? '#/files/' : '#/files/notes/');
    await new Promise((r) => setTimeout(r, 500));
    closeSent = closeSent || (await openCloses(page)) > closesBefore;
    if (closeSent) after += 1;
  }
  // The folder is what she looks at when the database answers again; from
  // then on nothing is clicked: the page carries on by itself.
  await go(page, '#/files/notes/');
  report.frozen = { close_sent: closeSent, service_state: await serviceState(page), errors: await errorsShown(page) };
  say({ frozen_seen: true });
  await until('thawed');
  report.thawed = await page
    .waitForFunction(
      (note) => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith(note)),
      RECOVERY,
      cfg.note,
    )
    .then(
      () => true,
      async (e) => {
        report.thawed_failure = String(e && e.stack ? e.stack : e) + (e && e.cause ? `\ncaused by: ${e.cause.stack ?? e.cause}` : '');
        report.thawed_page = {
          hash: await page.evaluate(() => location.hash).catch(() => null),
          service_state: await serviceState(page),
          errors: await errorsShown(page),
        };
        return false;
      },
    );
  step('the page carried on after the database hung');

  // A second tab of the same browser, signed in through the sign-in page's
  // cookie; both follow Files when the stack stops.
  const second = await page.browser().newPage();
  await second.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  report.second_console = watchConsole(second);
  report.second_status = await signIn(second, cfg.admin, cfg.password);
  await go(second, '#/files/notes/');
  await second.waitForFunction((note) => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith(note)), WAIT, cfg.note);
  await page.bringToFront();
  await go(page, '#/files/');
  await page.waitForFunction(() => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent === 'notes/'), WAIT);
  step('two tabs on Files');
  say({ tabs_open: true });

  report.stopped = {};
  for (const [name, tab] of [
    ['first', page],
    ['second', second],
  ]) {
    await tab.bringToFront();
    const told = await tab
      .waitForFunction(() => document.querySelector('#service-state'), RECOVERY)
      .then(
        () => true,
        () => false,
      );
    report.stopped[name] = { told, service_state: await serviceState(tab), status: await status(tab) };
    await shoot(tab, `stop-tab-${name}`);
  }
  step('both tabs say the service stopped');
  // The tabs stay open until the stack has stopped: an open page is what
  // held a stop to the service's drain deadline.
  await until('stack_stopped');
  await second.close();
});
