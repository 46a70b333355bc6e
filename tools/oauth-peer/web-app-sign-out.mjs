// A sign-out ends every sign-in the browser made at that app, walked in
// Debian's chromium. The administrator signs in to the root's app (tab R),
// then to a child's app (tab C), which rewrites the browser's login cookie;
// a new root tab (N) asks for the password again; R goes to another site;
// N signs out. R's tokens, taken before it left, are then refused at the
// service, as N's are, while the child's app keeps its own sign-in (a
// sign-out ends only that app's). Screenshots at 1280x800 and 390x844 go to
// the given folder. Prints one JSON report.
// Usage: node web-app-sign-out.mjs '<json: {app, service, admin, password, shots, child}>'
import { inChromium, SIZES, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

// The tab's tokens and the module its app works in.
async function tokensOf(page) {
  return page.evaluate(() => {
    const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
    return {
      tokens: JSON.parse(sessionStorage.getItem(key)),
      clientId: window.__KAVRO__.mcpOAuthClientId,
      module: window.__KAVRO__.moduleTarget,
    };
  });
}

// What the service answers a tab's access token, from outside the browser:
// the AI settings of the tab's module, which an administrator reads with
// the token of either app.
async function apiStatus(taken) {
  const answer = await fetch(new URL('/api/ai', cfg.service), {
    headers: { authorization: `Bearer ${taken.tokens.access}`, 'kavro-module': taken.module },
  });
  await answer.body?.cancel();
  return answer.status;
}

// What /token answers a tab's refresh token.
async function refreshAnswer(taken) {
  const answer = await fetch(new URL('/token', cfg.service), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: taken.tokens.refresh, client_id: taken.clientId }),
  });
  const body = await answer.json().catch(() => ({}));
  return { status: answer.status, error: body.error ?? null };
}

// The sign-out's grants end beside its answer: the status once it is no
// longer 200, or the last one seen when the deadline passes.
async function statusOnceEnded(taken) {
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    const status = await apiStatus(taken);
    if (status !== 200 || Date.now() > deadline) return status;
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Whether the authorization server showed its sign-in form on the way in
// (a silent sign-in answers with a redirect instead).
function watchPasswordAsked(page) {
  const asked = { value: false };
  page.on('response', (answer) => {
    const request = answer.request();
    if (request.method() === 'GET' && new URL(answer.url()).pathname.endsWith('/authorize') && answer.status() === 200) asked.value = true;
  });
  return asked;
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'sign-out-failure.png' }, async (r) => {
  await signIn(r, cfg.admin, cfg.password);
  const rTaken = await tokensOf(r);
  report.r_before = await apiStatus(rTaken);
  step('tab R signed in to the root');

  const c = await r.browser().newPage();
  await c.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  await signIn(c, cfg.admin, cfg.password, undefined, cfg.child);
  const cTaken = await tokensOf(c);
  report.c_module = cTaken.module;
  report.c_before = await apiStatus(cTaken);
  step('tab C signed in to the child');

  const n = await r.browser().newPage();
  await n.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  const asked = watchPasswordAsked(n);
  await signIn(n, cfg.admin, cfg.password);
  report.n_asked_password = asked.value;
  const nTaken = await tokensOf(n);
  step('tab N signed in to the root with the password');

  await r.bringToFront();
  await r.goto('about:blank');
  step('tab R went elsewhere');

  await n.bringToFront();
  const signOut = await n.evaluateHandle(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign out'));
  // The page shows its sign-in at once, then goes to the app's address once
  // the sign-in has ended at the server: the picture is of that page.
  const left = n.waitForNavigation({ waitUntil: 'load', ...WAIT });
  await signOut.asElement().click();
  await left;
  await n.waitForSelector('#sign-in', WAIT);
  await shoot(n, 'sign-out-signed-out');
  step('tab N signed out');

  report.n_after = await statusOnceEnded(nTaken);
  report.r_after = await statusOnceEnded(rTaken);
  report.r_refresh_after = await refreshAnswer(rTaken);
  // Asked once the root's grants ended, which the same sign-out ended
  // together: had it ended the child's, that would show by now.
  report.c_after = await apiStatus(cTaken);
  await c.bringToFront();
  await c.reload();
  await c.waitForFunction(() => document.querySelector('#status')?.textContent.startsWith('Signed in as'), WAIT);
  report.c_status_after = await c.$eval('#status', (e) => e.textContent);
  await shoot(c, 'sign-out-child-kept');
  step('the child app kept its sign-in');
});
