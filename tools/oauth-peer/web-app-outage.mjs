// The web app through a database outage and a stop of the stack, walked in
// Debian's chromium. The administrator signs in and opens Files (the live
// channel opens with it). Once the file "down" is in <signals> (the test
// has stopped the database front), she opens the folder notes/: the page
// says the service is unavailable and stays signed in. Once "up" is there
// (the front runs again), the page carries on by itself: the folder lists
// its note and she is still signed in.
// Then she keeps the live channel busy, opening folder after folder, while
// its database token runs out again and again (the test shortened its
// life): the service renews the channel each time, and the page shows no
// outage and no failed call.
// Then she opens the note in a second tab, saves it once, edits it again,
// and a third tab shows its folder; once "frozen" is there (the front is
// stopped, not ended, for a minute) she saves: both tabs say the service is
// unavailable while it hangs, the error of the save stands alone, and once
// "thawed" is there the banner and the error go by themselves, what she
// typed is still there, and her next save lands.
// Last, a tab of every page of the app is open when the test stops the
// stack, and each says the service has stopped.
// Lines on standard output say where it is: {"ready":true}, {"met":true}
// once the outage shows, {"recovered":true}, {"editing":true},
// {"frozen_seen":true}, {"tabs_open":true}; the last line is the report,
// with what the console said in the tabs. Screenshots at 1280x800 and
// 390x844 go to the given folder.
// Usage: node web-app-outage.mjs '<json: {app, admin, password, shots, signals, note, typed}>'
import fs from 'node:fs';
import path from 'node:path';
import { inChromium, webAppSteps, PROJECTION_WAIT, SIZES, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const say = (line) => console.log(JSON.stringify(line));
const { shoot, signIn, go, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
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

// How many of the page's sockets the service closed for a renewal of the
// live channel (code 4000), counted from the page's first script on.
const renewedCloses = (page) => page.evaluate(() => window.__kvRenewedCloses ?? 0);
// The outage banners the page showed so far.
const bannersShown = (page) => page.evaluate(() => window.__kvBanners ?? []);

// Counts the renewal closes of every socket the page makes, and keeps the
// text of every outage banner the page shows, however briefly.
const countRenewals = () => {
  window.__kvBanners = [];
  new MutationObserver(() => {
    const shown = document.querySelector('#service-state');
    if (shown && shown !== window.__kvBanner) window.__kvBanners.push(shown.textContent);
    window.__kvBanner = shown;
  }).observe(document, { childList: true, subtree: true });
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('close', (e) => {
        if (e.code === 4000) window.__kvRenewedCloses = (window.__kvRenewedCloses ?? 0) + 1;
      });
    }
  };
};

// Consoles of the tabs other than the first, by tab.
const tabConsoles = [];

// A tab of the same browser on `view`, signed in through the sign-in page's
// cookie; its console's errors and warnings are kept.
async function openTab(browser, view) {
  const tab = await browser.newPage();
  await tab.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  await tab.evaluateOnNewDocument(countRenewals);
  tabConsoles.push({ view, lines: watchConsole(tab) });
  await signIn(tab, cfg.admin, cfg.password);
  await go(tab, view);
  return tab;
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'outage-failure.png' }, async (page) => {
  // The first tab's console lines with the step they came after, for the reader.
  report.console_by_step = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warn') report.console_by_step.push(`${report.steps.length} ${m.text()}`.slice(0, 300));
  });
  await page.evaluateOnNewDocument(countRenewals);
  report.tab_consoles = tabConsoles;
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

  // The channel's database token runs out while the channel is kept busy:
  // each listing of a folder is a live query on it, and she flips between
  // two folders faster than they answer, so queries wait on the channel
  // when the service renews it. The page counts the channels the service
  // closed for a renewal.
  const renewalsBefore = await renewedCloses(page);
  const bannersBefore = (await bannersShown(page)).length;
  const renewal = { errors: [], failed: [] };
  const requestsBefore = report.failed_requests.length;
  const busySince = Date.now();
  for (let flip = false, n = 0; (await renewedCloses(page)) - renewalsBefore < 2; flip = !flip, n++) {
    if (Date.now() - busySince > PHASE_LIMIT_MS) throw new Error('the live channel was never renewed');
    await go(page, flip ? '#/files/' : '#/files/notes/');
    await new Promise((r) => setTimeout(r, 40));
    if (n % 20 !== 19) continue;
    // Now and then the folder is let finish, and what it shows is looked at.
    await page.waitForFunction(
      (w) => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith(w)) || document.querySelector('main#main .error'),
      WAIT,
      flip ? 'notes/' : cfg.note,
    );
    renewal.errors.push(...(await errorsShown(page)));
  }
  await page.waitForFunction(() => document.querySelector('table.listing tbody a') || document.querySelector('main#main .error'), WAIT);
  renewal.errors.push(...(await errorsShown(page)));
  renewal.banner = (await bannersShown(page)).slice(bannersBefore);
  renewal.renewed = (await renewedCloses(page)) - renewalsBefore;
  renewal.failed = report.failed_requests.slice(requestsBefore);
  report.renewal = renewal;
  step('the live channel was renewed while busy');

  // The note in a tab of its own, saved once and edited again; its folder in
  // another. The front then hangs (stopped, not ended) for a minute.
  const noteTab = await openTab(page.browser(), `#/files/notes/${cfg.note}.md`);
  await noteTab.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Edit'), WAIT);
  const edit = async (text) => {
    await clickButton(noteTab, 'Edit');
    await noteTab.waitForSelector('.editor textarea', WAIT);
    await noteTab.$eval('.editor textarea', (t) => {
      t.focus();
      t.setSelectionRange(t.value.length, t.value.length);
    });
    await noteTab.keyboard.type(text);
  };
  const noticeAndErrors = (tab) =>
    tab.evaluate(() => ({
      notices: [...document.querySelectorAll('main#main .notice')].map((e) => e.textContent),
      errors: [...document.querySelectorAll('main#main .error')].map((e) => e.textContent),
    }));
  await edit('\nsaved before the hang\n');
  await clickButton(noteTab, 'Save');
  await noteTab.waitForFunction(() => [...document.querySelectorAll('main#main .notice')].some((e) => e.textContent === 'Saved.'), WAIT);
  // What she saw saved is what she edits again.
  await noteTab.waitForFunction(() => document.querySelector('main#main section')?.innerText.includes('saved before the hang'), WAIT);
  await edit(cfg.typed);
  const folderTab = await openTab(page.browser(), '#/files/notes/');
  await folderTab.waitForFunction((note) => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith(note)), WAIT, cfg.note);
  say({ editing: true });

  await until('frozen');
  await noteTab.bringToFront();
  await clickButton(noteTab, 'Save');
  const thawedFile = path.join(cfg.signals, 'thawed');
  // Both tabs tell of the outage while the database still hangs, each
  // looked at in front (a tab behind others draws no frames to poll on).
  const told = async (tab) => {
    await tab.bringToFront();
    return tab
      .waitForFunction(() => document.querySelector('#service-state'), RECOVERY)
      .then(
        () => !fs.existsSync(thawedFile),
        () => false,
      );
  };
  const noteTold = await told(noteTab);
  await noteTab.waitForFunction(() => document.querySelector('.editor .error'), WAIT).catch(() => undefined);
  const saveWhileHung = await noticeAndErrors(noteTab);
  await shoot(noteTab, 'hung-save');
  const folderTold = await told(folderTab);
  await shoot(folderTab, 'hung-folder');
  report.frozen = {
    note_told_while_hung: noteTold,
    folder_told_while_hung: folderTold,
    note_state: await serviceState(noteTab),
    folder_state: await serviceState(folderTab),
    save: saveWhileHung,
    note_status: await status(noteTab),
    folder_status: await status(folderTab),
  };
  await noteTab.bringToFront();
  say({ frozen_seen: true });

  await until('thawed');
  // The page carries on by itself: the banner and the save's error go, and
  // what she typed is still in the editor.
  const carriedOn = await noteTab
    .waitForFunction(() => !document.querySelector('#service-state') && !document.querySelector('.editor .error'), RECOVERY)
    .then(
      () => true,
      () => false,
    );
  report.thawed = {
    carried_on: carriedOn,
    kept: await noteTab.$eval('.editor textarea', (t) => t.value).catch(() => null),
  };
  await clickButton(noteTab, 'Save');
  report.thawed.saved = await noteTab
    .waitForFunction(() => [...document.querySelectorAll('main#main .notice')].some((e) => e.textContent === 'Saved.'), WAIT)
    .then(
      () => true,
      () => false,
    );
  report.thawed.after = await noticeAndErrors(noteTab);
  await folderTab.bringToFront();
  report.thawed.folder = await folderTab
    .waitForFunction((note) => !document.querySelector('#service-state') && [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith(note)), RECOVERY, cfg.note)
    .then(
      () => true,
      () => false,
    );
  report.thawed.note_status = await status(noteTab);
  report.thawed.folder_status = await status(folderTab);
  await shoot(noteTab, 'hung-saved-after');
  step('the save landed after the database hung');

  // A tab of every page the app offers her, besides the note and folder.
  const views = await page.$$eval('nav#nav a', (as) => as.map((a) => a.getAttribute('href')));
  const tabs = [
    ['files', page],
    ['note', noteTab],
    ['folder', folderTab],
  ];
  for (const view of views) {
    if (!view || view === '#/files') continue;
    const tab = await openTab(page.browser(), view);
    await tab.waitForFunction(() => document.querySelector('main#main h1'), WAIT);
    tabs.push([view.replace(/^#\//, ''), tab]);
  }
  await page.bringToFront();
  await go(page, '#/files/');
  await page.waitForFunction(() => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent === 'notes/'), WAIT);
  // Each tab's channel is renewed at least once before the stop: the one
  // that then hears it is the one the page opened again by itself.
  const renewedSince = await Promise.all(tabs.map(([, tab]) => renewedCloses(tab)));
  for (const [i, [name, tab]] of tabs.entries()) {
    await tab.bringToFront();
    const renewedAgain = await tab
      .waitForFunction((before) => (window.__kvRenewedCloses ?? 0) > before, RECOVERY, renewedSince[i])
      .then(
        () => true,
        () => false,
      );
    if (!renewedAgain) throw new Error(`the live channel of the ${name} tab was never renewed`);
  }
  report.tab_pages = tabs.map(([name]) => name);
  step('a tab of every page');
  say({ tabs_open: true });

  report.stopped = {};
  for (const [name, tab] of tabs) {
    await tab.bringToFront();
    const toldStop = await tab
      .waitForFunction(() => document.querySelector('#service-state'), RECOVERY)
      .then(
        () => true,
        () => false,
      );
    report.stopped[name] = { told: toldStop, service_state: await serviceState(tab), status: await status(tab) };
    await shoot(tab, `stop-tab-${name.replace(/[^a-z]+/g, '-')}`);
  }
  step('every tab says the service stopped');
  // The tabs stay open until the stack has stopped: an open page is what
  // held a stop to the service's drain deadline.
  await until('stack_stopped');
  for (const [, tab] of tabs) if (tab !== page) await tab.close();
});
