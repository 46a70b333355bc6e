// The steps a person takes in the core web app, shared by the browser
// peers that drive it: screenshots at both sizes (with a check that no page
// is wider than its screen), sign-in, the hash pages, filling fields by
// their labels, buttons by their texts, and installing a pack with a page.
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';

export const SIZES = [
  { name: 'wide', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];
export const WAIT = { timeout: 60000 };
// Files written on disk reach the page once the watcher has projected them,
// which a loaded machine can stretch to minutes for hundreds of them.
export const PROJECTION_WAIT = { timeout: 300000 };
// An install with pages builds the web app again (packages, types, bundle).
export const BUILD_WAIT = { timeout: 600000 };
// A wait is one protocol call that the page answers once its condition
// holds, so the protocol's own timeout (three minutes unless set) would end
// every longer wait early, as "Runtime.callFunctionOn timed out" instead of
// the wait's own timeout naming its time. It lies past the longest wait.
const PROTOCOL_TIMEOUT_MS = BUILD_WAIT.timeout + WAIT.timeout;

// Requests of the app's own files (the page, its scripts, styles and
// config.js) that failed, by address without its query: a page served at a
// deeper address must still load each of them from its module's mount.
export function watchAppFiles(page, app) {
  const origin = new URL(app).origin;
  const port = new URL(app).port;
  const failed = [];
  // The root's app and the module apps' origins of the local stack.
  const ownOrigin = (address) => {
    const u = new URL(address);
    return u.origin === origin || (u.hostname.endsWith('.localhost') && u.port === port);
  };
  const own = (r) => ownOrigin(r.url()) && ['document', 'script', 'stylesheet', 'image', 'font'].includes(r.resourceType());
  page.on('response', (r) => {
    if (r.status() >= 400 && own(r.request())) failed.push(`${r.status()} ${r.url().split('?')[0]}`.slice(0, 300));
  });
  page.on('requestfailed', (r) => {
    // A navigation away cancels what the page was still loading.
    if (own(r) && r.failure()?.errorText !== 'net::ERR_ABORTED') failed.push(`${r.failure()?.errorText} ${r.url().split('?')[0]}`.slice(0, 300));
  });
  return failed;
}

// The words of an outage the web app rides out by itself, in every one of
// its texts of one.
const RIDES_OUT = 'tries again by itself';

// Clicks the element that `find(...args)` gives in the page once it gives
// one (a falsy value while there is none), within `options.timeout`;
// false if none came. The wait and the click are two steps: puppeteer runs
// a wait again in the new document when the page navigates, so a click
// made inside the wait that navigated the page (Sign out) was waited for
// again on the page it led to, and failed there as "no button". The click
// itself is a call that returns at once, before any navigation it starts
// can end its document; a call that finds its document gone never ran (the
// page moved on after the wait found the element), so the element is
// looked for again in the document the page has now.
const DOCUMENT_GONE = /Execution context was destroyed|Cannot find context with specified id|Argument should belong to the same JavaScript world/;
export async function clickWhenThere(page, find, options, ...args) {
  const deadline = Date.now() + options.timeout;
  for (;;) {
    const left = deadline - Date.now();
    const found = left > 0 ? await page.waitForFunction(find, { timeout: left }, ...args).catch(() => null) : null;
    if (!found) return false;
    const clicked = await found
      .evaluate((el) => {
        if (!el.isConnected || el.disabled) return false;
        el.click();
        return true;
      })
      .catch((e) => {
        if (DOCUMENT_GONE.test(String(e?.message))) return false;
        throw e;
      });
    await found.dispose().catch(() => undefined);
    if (clicked) return true;
  }
}

export function webAppSteps({ app, shots, report }) {
  const origin = new URL(app).origin;
  report.overflow = report.overflow ?? [];

  // `within`: a selector scrolled into view on the phone, whose screen shows
  // only the top of a long page otherwise. A page of the app that is wider
  // than the screen is noted in `overflow`. `screenOnly`: the wide shot too
  // is of the screen, for a page too long for one picture.
  async function shoot(page, name, within, { screenOnly = false } = {}) {
    // A tab behind another draws no frame until it is shown: its picture
    // waited for one past the protocol's time on a machine running two
    // suites.
    await page.bringToFront();
    for (const size of SIZES) {
      await page.setViewport({ width: size.width, height: size.height });
      await new Promise((r) => setTimeout(r, 150));
      const at = new URL(page.url());
      if (at.origin === origin || (at.hostname.endsWith('.localhost') && at.port === new URL(app).port)) {
        // Wider than the screen: the page's width, and the innermost
        // elements that reach past the screen's edge, for the reader.
        const wider = await page.evaluate(() => {
          if (document.documentElement.scrollWidth <= innerWidth) return null;
          const past = [...document.querySelectorAll('body *')].filter(
            (e) => e.getBoundingClientRect().right > innerWidth + 0.5 && ![...e.children].some((c) => c.getBoundingClientRect().right > innerWidth + 0.5),
          );
          const named = past.slice(0, 4).map((e) => `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).split(' ').join('.')}` : ''} "${(e.textContent ?? '').trim().slice(0, 40)}"`);
          return `${document.documentElement.scrollWidth} > ${innerWidth}: ${named.join('; ')}`;
        });
        if (wider) report.overflow.push(`${name}-${size.name}: ${wider}`);
      }
      if (within && size.name === 'phone') await page.$eval(within, (e) => e.scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: path.join(shots, `${name}-${size.name}.png`), fullPage: size.name === 'wide' && !screenOnly });
    }
    await page.setViewport({ width: 1280, height: 800 });
  }

  async function textOf(page, selector) {
    return page.$eval(selector, (e) => e.textContent);
  }

  async function waitText(page, text) {
    await page.waitForFunction((t) => document.body && document.body.innerText.includes(t), WAIT, text);
  }

  // Signs in at the app's address `at`; the authorization server's form is
  // filled when it shows one (a browser signed in there already is sent
  // straight back).
  async function signIn(page, email, password, newPassword, at = app) {
    await page.goto(at);
    await page.waitForSelector('#sign-in', WAIT);
    await Promise.all([page.waitForNavigation(), page.click('#sign-in')]);
    await page.waitForFunction(
      () => document.querySelector('input[name="email"]') || document.querySelector('#status')?.textContent.startsWith('Signed in as'),
      WAIT,
    );
    if (await page.$('input[name="email"]')) {
      await page.type('input[name="email"]', email);
      await page.type('input[name="password"]', password);
      await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    }
    if (newPassword) {
      await page.waitForSelector('input[name="new_password"]', WAIT);
      await page.type('input[name="password"]', password);
      await page.type('input[name="new_password"]', newPassword);
      await page.type('input[name="confirm_password"]', newPassword);
      await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    }
    await page.waitForFunction(() => {
      const s = document.querySelector('#status');
      return s && s.textContent.startsWith('Signed in as');
    }, WAIT);
    return textOf(page, '#status');
  }

  async function go(page, view) {
    await page.evaluate((v) => (location.hash = v), view);
  }

  async function navLabels(page) {
    return page.$$eval('nav#nav a', (as) => as.map((a) => a.textContent));
  }

  function findField(l) {
    for (const f of document.querySelectorAll('label.field')) {
      if (f.querySelector('.field-label')?.textContent === l) return f.querySelector('input, textarea, select');
    }
    return null;
  }

  async function fillFieldOnce(page, label, value) {
    const handle = await page.evaluateHandle(findField, label);
    const el = handle.asElement();
    if (!el) throw new Error(`no field ${label}`);
    const tag = await el.evaluate((e) => e.tagName);
    if (tag === 'SELECT') await el.select(value);
    else {
      await el.click({ clickCount: 3 });
      await el.evaluate((e) => {
        e.value = '';
      });
      await el.type(value);
    }
  }

  // A page that renders again while it loads (a settings group arriving)
  // replaces its fields under the typing hand, so a fill is tried again until
  // the field that is on the page holds the value.
  async function fillField(page, label, value) {
    const deadline = Date.now() + WAIT.timeout;
    for (;;) {
      try {
        await fillFieldOnce(page, label, value);
        const handle = await page.evaluateHandle(findField, label);
        const el = handle.asElement();
        const kept = el !== null && (await el.evaluate((e, v) => e.isConnected && e.value === v, value));
        if (kept) return;
        throw new Error(`the field ${label} did not keep its value`);
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
  }

  // A button may be disabled for a moment while the page reloads what the last
  // action changed, so the click waits until it is there and enabled.
  async function clickButton(page, text, within) {
    const clicked = await clickWhenThere(
      page,
      (t, w) => {
        const root = w ? [...document.querySelectorAll('section')].find((s) => s.getAttribute('aria-label') === w) : document;
        return (root && [...root.querySelectorAll('button')].find((x) => x.textContent.trim() === t && !x.disabled)) || null;
      },
      WAIT,
      text,
      within ?? null,
    );
    if (!clicked) throw new Error(`no button ${text}${within ? ` in ${within}` : ''}`);
  }

  // Waits for `selector` in the page, failing early with the section's error
  // text when the section shows one instead. An outage the page rides out by
  // itself ("… tries again by itself") is waited through: the section reads
  // again once the service answers, and what it shows then decides.
  async function waitInSection(page, title, selector, options) {
    const found = await page
      .waitForFunction(
        (t, sel, rides) => {
          const s = [...document.querySelectorAll('section')].find((x) => x.getAttribute('aria-label') === t);
          if (!s) return false;
          if (s.querySelector(sel)) return 'found';
          const error = s.querySelector('.error');
          if (error && error.textContent.includes(rides)) window.kvSectionOutage = error.textContent;
          return error && !error.textContent.includes(rides) ? `error: ${error.textContent}` : false;
        },
        options,
        title,
        selector,
        RIDES_OUT,
      )
      .catch(async (e) => {
        const outage = await page.evaluate(() => window.kvSectionOutage ?? null).catch(() => null);
        throw outage ? new Error(`${title}: ${e.message}; the section said last: ${outage}`) : e;
      });
    const outcome = await found.jsonValue();
    if (outcome !== 'found') throw new Error(`${title}: ${outcome}`);
  }

  // Ticks the checkbox whose label reads `label` in a section, once it is there.
  async function checkBox(page, within, label) {
    const ticked = await page
      .waitForFunction(
        (w, l) => {
          const s = [...document.querySelectorAll('section')].find((x) => x.getAttribute('aria-label') === w);
          const box = s && [...s.querySelectorAll('label')].find((x) => x.textContent.trim() === l)?.querySelector('input[type="checkbox"]');
          if (!box) return false;
          if (!box.checked) box.click();
          return box.checked;
        },
        WAIT,
        within,
        label,
      )
      .then(() => true, () => false);
    if (!ticked) throw new Error(`no checkbox ${label} in ${within}`);
  }

  // Installs the pack of `pack` ({repository, label, marker}) from the open
  // module's Settings, accepting the commit its preview names, opens the
  // rebuilt app and the pack's page, which runs a query. Screenshots are
  // named with `prefix`. Answers the preview's text, the navigation of the
  // rebuilt app, the page's route and the page's text.
  async function installPack(page, pack, prefix = '') {
    await go(page, '#/settings/packs');
    await page.waitForSelector('section[aria-label="Packs"]', WAIT);
    await fillField(page, 'Pack repository', pack.repository);
    await clickButton(page, 'Install', 'Packs');
    await waitInSection(page, 'Packs', '.pack-preview', WAIT);
    const preview = await page.$eval('.pack-preview', (p) => p.innerText);
    await shoot(page, `${prefix}pack-accept`, '.pack-preview');
    await clickButton(page, 'Accept and install', 'Packs');
    await waitInSection(page, 'Packs', '.pack-rebuilt', BUILD_WAIT);
    await shoot(page, `${prefix}pack-installed`, '.pack-rebuilt');
    await Promise.all([page.waitForNavigation(WAIT), page.click('.pack-rebuilt button')]);
    await page.waitForSelector('nav#nav a', WAIT);
    const nav = await navLabels(page);
    await openPackPage(page, pack);
    const route = await page.evaluate(() => location.hash);
    const text = await page.$eval('main#main', (m) => m.innerText);
    await shoot(page, `${prefix}pack-page`);
    return { preview, nav, route, text };
  }

  // Opens the pack's page from the navigation and waits for its query's answer.
  async function openPackPage(page, pack) {
    await page.evaluate((label) => [...document.querySelectorAll('nav#nav a')].find((a) => a.textContent === label)?.click(), pack.label);
    await page.waitForFunction((marker) => document.querySelector('main#main')?.innerText.includes(marker), WAIT, pack.marker);
  }

  return {
    shoot,
    textOf,
    waitText,
    signIn,
    go,
    navLabels,
    fillField,
    clickButton,
    waitInSection,
    checkBox,
    installPack,
    openPackPage,
  };
}

// Sign-in attempts at the app's address `at` that do not end in the app:
// each post's status and the words above the form it answers.
export async function refusedSignIns(page, at, email, passwords) {
  await page.goto(at);
  await page.waitForSelector('#sign-in', WAIT);
  await Promise.all([page.waitForNavigation(WAIT), page.click('#sign-in')]);
  await page.waitForSelector('input[name="email"]', WAIT);
  await page.type('input[name="email"]', email);
  const tries = [];
  for (const password of passwords) {
    await page.type('input[name="password"]', password);
    const [answer] = await Promise.all([page.waitForNavigation(WAIT), page.click('button[type="submit"]')]);
    await page.waitForSelector('input[name="password"]', WAIT);
    tries.push({
      status: answer ? answer.status() : null,
      alert: await page.$eval('p.alert', (p) => p.textContent).catch(() => null),
      email: await page.$eval('input[name="email"]', (i) => i.value),
    });
  }
  return tries;
}

// Runs `steps(page)` in a new Chromium page on the app at `app` and prints
// `report` as one JSON line. On the way the report gathers what a reader of
// a failed run needs: the console's errors and warnings, the requests that
// failed (`failed_requests`, those of the app's own files also in
// `failed_app_files`), and, when a step throws, its error, the page's text
// and a picture named `failureShot` in `shots`.
export async function inChromium({ app, shots, report, failureShot }, steps) {
  fs.mkdirSync(shots, { recursive: true });
  // A failure picture of an earlier run would tell of a fault this run has not.
  fs.rmSync(path.join(shots, failureShot), { force: true });
  const browser = await launchChromium({ protocolTimeout: PROTOCOL_TIMEOUT_MS });
  let page;
  try {
    page = await browser.newPage();
    // Dialogs are accepted, a prompt with the next of `report.dialogAnswers`
    // (or its default); their messages are kept in `report.dialogs`.
    report.dialogs = [];
    page.on('dialog', (d) => {
      report.dialogs.push(d.message().slice(0, 500));
      const answer = d.type() === 'prompt' ? report.dialogAnswers?.shift() : undefined;
      void d.accept(answer);
    });
    report.console = [];
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warn') report.console.push(`${m.type()}: ${m.text()}`.slice(0, 500));
    });
    report.failed_requests = [];
    page.on('response', (r) => {
      if (r.status() >= 400) report.failed_requests.push(`${r.status()} ${r.url().split('?')[0]}`.slice(0, 300));
    });
    page.on('requestfailed', (r) => report.failed_requests.push(`${r.failure()?.errorText} ${r.url().split('?')[0]}`.slice(0, 300)));
    report.failed_app_files = watchAppFiles(page, app);
    await page.setViewport({ width: 1280, height: 800 });
    await steps(page);
  } catch (e) {
    // Puppeteer's generic "Waiting failed" carries what ended the wait only
    // as its cause.
    report.failure = String(e && e.stack ? e.stack : e) + (e && e.cause ? `\ncaused by: ${e.cause.stack ?? e.cause}` : '');
    if (page) report.failure_live = await page.$eval('table.listing', (t) => t.dataset.live).catch(() => null);
    if (page) {
      report.failure_page = await page.evaluate(() => document.body.innerText.slice(0, 2000)).catch(() => '');
      await page.screenshot({ path: path.join(shots, failureShot), fullPage: true }).catch(() => undefined);
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(report));
}

// Keeps every text the tab shows as an alert or a status line from now on,
// each once, in the order it first showed, with where ("sign-in: …" on the
// sign-in page, "page: …" elsewhere): what a person read after something
// ended under her tab. Kept in the document: a reload forgets them.
export const watchTexts = (page) =>
  page.evaluate(() => {
    const seen = [];
    window.__kvSeenTexts = seen;
    const note = () => {
      for (const e of document.querySelectorAll('[role="alert"], #status')) {
        const t = e.textContent && `${e.closest('main.sign-in') ? 'sign-in' : 'page'}: ${e.textContent}`;
        if (t && !seen.includes(t)) seen.push(t);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  });
export const seenTexts = (page) => page.evaluate(() => window.__kvSeenTexts ?? null);

// A tab in a browser of the person's own, at the wide size: no cookie or
// storage of anyone else's sign-in.
export async function ownBrowser(page) {
  const context = await page.browser().createBrowserContext();
  const tab = await context.newPage();
  await tab.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  return tab;
}
