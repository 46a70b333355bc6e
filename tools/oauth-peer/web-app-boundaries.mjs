// What keeps another site and the next person out of the web app, in
// Debian's chromium: a page of another origin (a server of this peer on
// another loopback port) frames the app and the sign-in page, and neither
// renders there, while the app framed by its own origin does; the headers
// of the app's page, the sign-in page and a JSON answer of the service.
// Then sign-out: the administrator signs in to the root app, a new tab's
// child module app (on its own origin) is still asked for the password (the
// browser's sign-in at the root's app signs in no other module's app), the
// administrator signs out of the root app, and the next new tab's child app
// asks for the password too. Screenshots go
// to the given folder. Prints one JSON report.
// Usage: node web-app-boundaries.mjs '<json: {app, issuer, admin, password, shots, child}>'
import http from 'node:http';
import { inChromium, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

// The other site: any address it is given, in a frame of its own page.
const other = http.createServer((req, res) => {
  const src = new URL(req.url, 'http://127.0.0.1').searchParams.get('src') ?? '';
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(
    `<!doctype html><title>Another site</title><p>Another site: kvframe-host-page</p>` +
      `<iframe id="framed" src="${src.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}" width="900" height="600"></iframe>`,
  );
});
await new Promise((r) => other.listen(0, '127.0.0.1', r));
const otherOrigin = `http://127.0.0.1:${other.address().port}`;

// What the framed document shows: its address as the browser holds it and
// whether it has the element a rendered page of that kind has.
async function framed(page, selector) {
  await page.waitForSelector('#framed', WAIT);
  // The frame settles on the page or, refused, on the browser's error page.
  await page.waitForFunction(() => document.querySelector('#framed').contentWindow !== null, WAIT);
  await new Promise((r) => setTimeout(r, 1500));
  const frame = page.frames().find((f) => f !== page.mainFrame());
  if (!frame) return { url: '', rendered: false };
  const rendered = await frame
    .waitForSelector(selector, { timeout: 5000 })
    .then(() => true, () => false);
  return { url: frame.url(), rendered };
}

function authorizeAddress(redirect) {
  const url = new URL(`${cfg.issuer.replace(/\/+$/, '')}/authorize`);
  url.search = new URLSearchParams({
    response_type: 'code',
    client_id: 'kavro-local',
    redirect_uri: redirect,
    state: 'kvframe-state',
    code_challenge: 'CrlVwe1WSHWuTQYh3iczmx3aS-faRx6C92k9_hNxl4A',
    code_challenge_method: 'S256',
    prompt: 'login',
  }).toString();
  return url.href;
}

async function headersOf(address) {
  const answer = await fetch(address);
  const h = answer.headers;
  return {
    status: answer.status,
    csp: h.get('content-security-policy'),
    nosniff: h.get('x-content-type-options'),
    referrer: h.get('referrer-policy'),
  };
}

// Presses Sign in in the app at `at` and answers what followed: the
// authorization server's form, or the app signed in without one.
async function signInOutcome(page, at) {
  await page.goto(at);
  await page.waitForSelector('#sign-in', WAIT);
  await Promise.all([page.waitForNavigation(WAIT), page.click('#sign-in')]);
  await page.waitForFunction(
    () => document.querySelector('input[name="password"]') || document.querySelector('#status')?.textContent.startsWith('Signed in as'),
    WAIT,
  );
  if (await page.$('input[name="password"]')) return 'password form';
  return page.$eval('#status', (s) => s.textContent);
}

try {
  await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'boundaries-failure.png' }, async (page) => {
    report.other_origin = otherOrigin;
    const signInPage = authorizeAddress(`${cfg.app}auth/callback`);
    report.headers = {
      app: await headersOf(cfg.app),
      config: await headersOf(`${cfg.app}config.js`),
      sign_in: await headersOf(signInPage),
      service_json: await headersOf(`${cfg.issuer.replace(/\/+$/, '')}/.well-known/oauth-authorization-server`),
    };

    // The app and the sign-in page in another site's frame.
    await page.goto(`${otherOrigin}/frame?src=${encodeURIComponent(`${cfg.app}#/settings`)}`);
    report.app_in_other_frame = await framed(page, '#app #sign-in, #app #status');
    report.host_page_shown = await page.evaluate(() => document.body.innerText.includes('kvframe-host-page'));
    await shoot(page, 'framed-app');
    await page.goto(`${otherOrigin}/frame?src=${encodeURIComponent(signInPage)}`);
    report.sign_in_in_other_frame = await framed(page, 'input[name="password"]');
    await shoot(page, 'framed-sign-in');

    // The same app framed by its own origin renders: the check above sees
    // a refusal, not a frame that never renders anything.
    await page.goto(cfg.app);
    await page.waitForSelector('#sign-in', WAIT);
    await page.evaluate((src) => {
      const f = document.createElement('iframe');
      f.id = 'framed';
      f.src = src;
      f.width = '600';
      f.height = '400';
      document.body.appendChild(f);
    }, `${cfg.app}#/files`);
    report.app_in_own_frame = await framed(page, '#app #sign-in, #app #status');
    step('framing');

    // The root's sign-in is the root's alone; sign-out leaves none behind.
    report.root_status = await signIn(page, cfg.admin, cfg.password);
    const child = `${cfg.app}modules/${cfg.child}/`;
    const before = await page.browser().newPage();
    report.child_before_sign_out = await signInOutcome(before, child);
    await before.close();
    await Promise.all([
      page.waitForNavigation(WAIT),
      page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign out').click()),
    ]);
    await page.waitForSelector('#sign-in', WAIT);
    report.address_after_sign_out = page.url();
    await shoot(page, 'signed-out');
    const after = await page.browser().newPage();
    await after.setViewport({ width: 1280, height: 800 });
    report.child_after_sign_out = await signInOutcome(after, child);
    await after.screenshot({ path: `${cfg.shots}/signed-out-child-sign-in-wide.png` });
    await after.close();
    step('sign-out');
  });
} finally {
  other.close();
}
