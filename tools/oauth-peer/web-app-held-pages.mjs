// A member's open tabs while the database front holds her away, walked in
// Debian's chromium with the browser's clock in `timezone`. The
// administrator connects the fake model as the reply provider and makes the
// bot Helper; the member signs in and opens Files (her home, `home`), a note
// there, Search and her
// conversation with Helper, each in a tab of her browser ({"ready":true}).
// Once the file "held" is in <signals> (it holds the time the hold ends, as
// the front wrote it), each tab says she is held, why, until when in her own
// time and to ask an administrator; a search says so too, and a question
// she sends is kept as not sent ({"held_seen":true}). Once "released" is
// there (the operator let her in), every tab carries on by itself and the
// question is sent, once, and answered. The last line is the report.
// Screenshots at 1280x800 and 390x844 go to the given folder.
// Usage: node web-app-held-pages.mjs '<json: {app, admin, password, person, person_password, shots, signals, home, note, timezone}>'
import fs from 'node:fs';
import path from 'node:path';
import { connectFakeModel, exchanges } from './web-app-bot-steps.mjs';
import { inChromium, webAppSteps, SIZES, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const say = (line) => console.log(JSON.stringify(line));
const { shoot, signIn, go, fillField, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
// Only a hang meets this: the test waits for what ends each phase.
const PHASE_LIMIT_MS = 1_200_000;
// The front starts again, runs her calls again alone and only then refuses
// her; a tab learns of her release at its next ask (every 15 s). Both can
// take minutes on a loaded machine.
const HELD_WAIT = { timeout: 600000, polling: 250 };
const bot = 'Helper';
const question = 'Note 7 asked while held';

// The contents of the signal file once it is there.
async function until(file) {
  const started = Date.now();
  const at = path.join(cfg.signals, file);
  while (!fs.existsSync(at)) {
    if (Date.now() - started > PHASE_LIMIT_MS) throw new Error(`no ${file} signal`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return fs.readFileSync(at, 'utf8').trim();
}

// Whether a Files tab lists the note (her home's listing).
const hasNote = () => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent.startsWith('held-probe'));

// What a tab shows of the service's state, who is signed in, and the
// errors of its page.
const shown = (tab) =>
  tab.evaluate(() => ({
    service_state: document.querySelector('#service-state')?.textContent ?? null,
    status: document.querySelector('#status')?.textContent ?? null,
    errors: [...document.querySelectorAll('main#main .error')].map((e) => e.textContent),
  }));

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'held-pages-failure.png' }, async (page) => {
  await signIn(page, cfg.admin, cfg.password);
  await connectFakeModel(page, { go, fillField, clickButton });
  await go(page, '#/bots');
  await page.waitForSelector('section[aria-label="Create a bot"]', WAIT);
  await fillField(page, 'Bot name', bot);
  await clickButton(page, 'Create');
  await page.waitForSelector('ul.bots a', WAIT);
  step('the administrator made Helper');

  // Her own browser: the tabs share her sign-in, none of the administrator's.
  const context = await page.browser().createBrowserContext();
  // Each page and what it shows once it has read what it shows.
  const views = {
    files: [`#/files/${cfg.home}`, hasNote],
    note: [`#/files/${cfg.home}${cfg.note}.md`, () => document.querySelector('main#main')?.innerText.includes('read before and after the hold')],
    search: ['#/search', () => document.querySelector('section[aria-label="Search the files"] input')],
    bots: [`#/bots/${bot}`, () => document.querySelector('form.ask textarea') && !document.querySelector('.conversation .busy')],
  };
  const tabs = {};
  for (const [name, [view, ready]] of Object.entries(views)) {
    const tab = await context.newPage();
    await tab.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
    await tab.emulateTimezone(cfg.timezone);
    report.status = await signIn(tab, cfg.person, cfg.person_password);
    await go(tab, view);
    await tab.waitForFunction(ready, WAIT).catch(async (e) => {
      const text = await tab.evaluate(() => document.body.innerText.slice(0, 1500)).catch(() => '');
      await tab.screenshot({ path: path.join(cfg.shots, `held-pages-${name}-failure.png`), fullPage: true }).catch(() => undefined);
      throw new Error(`the ${name} tab never showed its page: ${e.message}; it showed: ${text}`);
    });
    tabs[name] = tab;
  }
  step('her tabs are open');
  say({ ready: true });

  const heldUntil = await until('held');
  const language = await tabs.files.evaluate(() => navigator.language);
  // The time as her own clock reads it, by the browser's language.
  report.until_local = new Intl.DateTimeFormat(language, { timeZone: cfg.timezone, dateStyle: 'medium', timeStyle: 'short' }).format(
    new Date(heldUntil),
  );
  report.held = {};
  for (const [name, tab] of Object.entries(tabs)) {
    await tab.bringToFront();
    await tab.waitForFunction(() => document.querySelector('#service-state')?.textContent.startsWith('Your account is held'), HELD_WAIT);
    if (name === 'search') {
      await fillField(tab, 'Words to find', 'probe');
      await clickButton(tab, 'Search');
      await tab.waitForSelector('section[aria-label="Search the files"] .error', WAIT);
    }
    if (name === 'bots') {
      await fillField(tab, `Message to ${bot}`, question);
      await clickButton(tab, 'Send');
      await tab.waitForFunction(() => document.querySelector('.conversation .exchange:not(.earlier) .unsent'), WAIT);
      report.held_question = await exchanges(tab);
    }
    report.held[name] = await shown(tab);
    await shoot(tab, `held-tab-${name}`, name === 'bots' ? '.conversation .unsent' : undefined);
  }
  step('every tab says she is held');
  say({ held_seen: true });

  await until('released');
  report.released = {};
  for (const [name, tab] of Object.entries(tabs)) {
    await tab.bringToFront();
    await tab.waitForFunction(() => !document.querySelector('#service-state'), HELD_WAIT);
    if (name === 'files') await tab.waitForFunction(hasNote, WAIT);
    if (name === 'bots') {
      await tab.waitForFunction(
        () => [...document.querySelectorAll('.conversation .exchange:not(.earlier) .turn-status')].some((s) => s.textContent === 'Reply done.'),
        HELD_WAIT,
      );
      report.released_question = await exchanges(tab);
    }
    report.released[name] = await shown(tab);
    await shoot(tab, `released-tab-${name}`);
  }
  step('every tab carries on once she is let in');
});
