// Disabling a person ends her sessions for good, walked in Debian's chromium:
// the administrator creates an account; the person signs in in a browser of
// her own, in one tab, and a second tab signs in silently through the sign-in
// page's cookie. The administrator disables her: the first tab's next step
// (a folder read over the live channel, then her folder's README) signs it
// out, and what it said on the way is kept. The administrator enables her
// again: the second tab is signed out too (by then, or at its next step),
// the Sign in button asks for her password instead of signing her in
// silently (and that page's address cut short is a page saying the link
// cannot be used), and the first tab's access and refresh tokens (taken before the
// disabling) stay refused at /mcp and /token. Screenshots at 1280x800 and
// 390x844 go to the given folder. Prints one JSON report.
// Usage: node web-app-disable.mjs '<json: {app, service, admin, password, shots}>'
import { mcpInitializeStatus } from './sign-in.mjs';
import { inChromium, seenTexts, watchTexts, webAppSteps, SIZES, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const person = 'dana@kavro.localhost';
const chosen = 'dana-chosen-password-1';
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, textOf, signIn, go, fillField, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

const status = (page) => page.$eval('#status', (e) => e.textContent).catch(() => null);

// Waits until the tab shows the sign-in page, or is still signed in with the
// README of the person's folder open: what its next step led to. Its status
// line, or what it shows instead.
async function afterNextStep(page) {
  // A tab in the background draws nothing, and waits that poll on frames
  // never end there.
  await page.bringToFront();
  // A tab that saw it by itself already shows what it shows.
  const home = await page.evaluate(() => document.querySelector('nav#nav') !== null);
  if (!home) return (await status(page)) ?? { before_step: (await page.evaluate(() => document.body.innerText)).slice(0, 1500) };
  await go(page, '#/files/users/dana/README.md');
  const ended = await page
    .waitForFunction(
      () => document.querySelector('#sign-in') || document.querySelector('main#main .markdown h1'),
      WAIT,
    )
    .then(
      () => true,
      () => false,
    );
  if (!ended) return { neither: (await page.evaluate(() => document.body.innerText)).slice(0, 1500) };
  return status(page);
}

// What the bearer (and, with `refresh`, the refresh token) of a tab get at
// the service, from outside the browser.
async function tokenAnswers(tokens, clientId, refresh) {
  const mcp = await mcpInitializeStatus(new URL('/mcp', cfg.service), tokens.access, 'disable-walk');
  if (!refresh) return { mcp };
  const refreshed = await fetch(new URL('/token', cfg.service), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: tokens.refresh, client_id: clientId }),
  });
  const body = await refreshed.json().catch(() => ({}));
  return { mcp, refresh: refreshed.status, refresh_error: body.error ?? null };
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'disable-failure.png' }, async (admin) => {
  await signIn(admin, cfg.admin, cfg.password);
  await go(admin, '#/accounts');
  await admin.waitForSelector('section[aria-label="Create an account"]', WAIT);
  await fillField(admin, 'Name', 'Dana Member');
  await fillField(admin, 'E-mail', person);
  await clickButton(admin, 'Create account');
  await admin.waitForSelector('.temporary-password', WAIT);
  const temporary = await textOf(admin, '.temporary-password');
  step('person created');

  // Her own browser: one tab signed in with her password, a second one
  // silently through the sign-in page's cookie.
  const browser = await admin.browser().createBrowserContext();
  const tab = await browser.newPage();
  await tab.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  report.tab_status = await signIn(tab, person, temporary, chosen);
  const idle = await browser.newPage();
  await idle.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  report.idle_status = await signIn(idle, person, chosen);
  await tab.bringToFront();
  const taken = await tab.evaluate(() => {
    const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
    return { tokens: JSON.parse(sessionStorage.getItem(key)), clientId: window.__KAVRO__.mcpOAuthClientId };
  });
  // The refresh token is not tried yet: a refresh here would rotate it.
  report.tokens_before = await tokenAnswers(taken.tokens, taken.clientId, false);
  step('person signed in, in two tabs');

  const row = () =>
    admin.$$eval('table.people tbody tr', (rs, m) => {
      const r = rs.find((x) => x.children[1].textContent === m);
      return r ? r.children[3].textContent : null;
    }, person);
  const press = (label) =>
    admin.evaluate(
      (m, l) => {
        const r = [...document.querySelectorAll('table.people tbody tr')].find((x) => x.children[1].textContent === m);
        [...r.querySelectorAll('button')].find((b) => b.textContent === l).click();
      },
      person,
      label,
    );
  const waitRow = (state) =>
    admin.waitForFunction(
      (m, st) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.children[1].textContent === m && r.children[3].textContent === st),
      WAIT,
      person,
      state,
    );

  // Her tab on a folder of hers, which it reads over the live channel.
  await tab.bringToFront();
  await go(tab, '#/files/users/dana/');
  await tab.waitForSelector('main#main', WAIT);
  await watchTexts(tab);

  await admin.bringToFront();
  await press('Disable');
  await waitRow('disabled');
  report.row_disabled = await row();
  await shoot(admin, 'disable-accounts-disabled', 'table.people');
  // Her next step reads the folder above over the channel; whatever the
  // page said until it showed the sign-in page is what she read.
  await tab.bringToFront();
  await go(tab, '#/files/users/');
  await tab
    .waitForFunction(() => document.querySelector('#sign-in') || document.querySelector('main#main [role="alert"]'), WAIT)
    .catch(() => undefined);
  await shoot(tab, 'disable-tab-next-step');
  report.tab_after_disable = await afterNextStep(tab);
  report.tab_texts_after_disable = await seenTexts(tab);
  await shoot(tab, 'disable-tab-signed-out');
  step('disabled: the open tab signed out at its next step');

  await admin.bringToFront();
  await press('Enable');
  await admin.waitForFunction(
    (m) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.children[1].textContent === m && r.children[3].textContent !== 'disabled'),
    WAIT,
    person,
  );
  report.row_enabled = await row();
  report.idle_after_enable = await afterNextStep(idle);
  await shoot(idle, 'disable-idle-tab-after-enable');
  // Signing in again asks for the password: the cookie of the sign-in page
  // was issued before the disabling too.
  await tab.bringToFront();
  await Promise.all([tab.waitForNavigation(WAIT), tab.click('#sign-in')]);
  await tab.waitForFunction(
    () => document.querySelector('input[name="email"]') || document.querySelector('#status')?.textContent.startsWith('Signed in as'),
    WAIT,
  );
  report.sign_in_asks_password = (await tab.$('input[name="password"]')) !== null;
  await shoot(tab, 'disable-sign-in-asks-again');
  // The sign-in page's address cut short, as a link copied in part: what
  // her browser shows for a sign-in the service cannot start.
  const link = new URL(tab.url());
  const cut = new URL(link.origin + link.pathname);
  for (const k of ['response_type', 'client_id']) cut.searchParams.set(k, link.searchParams.get(k) ?? '');
  const shown = await tab.goto(cut.href, WAIT);
  report.cut_link = await tab.evaluate(() => ({
    title: document.querySelector('h1')?.textContent ?? null,
    said: [...document.querySelectorAll('main p:not(.foot p)')].map((p) => p.textContent),
    app: document.querySelector('a.cancel')?.getAttribute('href') ?? null,
    details: document.querySelector('details')?.textContent ?? null,
    form: document.querySelector('form') !== null,
  }));
  report.cut_link.status = shown.status();
  await shoot(tab, 'disable-sign-in-link-cut-short');
  report.tokens_after_enable = await tokenAnswers(taken.tokens, taken.clientId, true);
  step('enabled: nothing issued before works again');
  await browser.close();
});
