// What a child module's app can reach of the root's, in Debian's chromium,
// and how Sign out ends a sign-in. The administrator signs in to the root's
// app, then the same tab opens the child's app, where a script (as the
// child's administrators may build into it) looks for the root's tokens in
// the tab's storage, points hidden frames at the root's sign-in (relayed on
// the app's origin, and at the authorization server) hoping the login
// cookie signs the root in silently, and, with any token it finds, asks the
// service for a new root administrator. The child's app then signs in with
// the password and works.
// The child's script also opens the root's sign-in, asked of the child's own
// origin, in a popup on a click, and watches what is typed there.
// Sign-out: a second tab of the root's app signs in, and a third that then
// goes to another site; the first signs out, the login cookie is looked for
// as the tab's revocations leave (held back, as a tab closed at that moment
// would never send them); the second tab is watched, the third's tokens
// are asked of the service and it comes back by Back and by a reload; the
// sign-out relayed on the app's origin is asked of the app server, and
// another site's page posts a sign-out. Which tokens open an MCP session:
// the root's app's does, the child's app's does not.
// With `outsider` ({email, password}: a person of the root whom the child
// does not know), that person tries the child's app first with a wrong
// password, then with the right one, and what the page says is read.
// Screenshots go to the given folder. Prints one JSON report.
// Usage: node web-app-isolation.mjs '<json: {app, issuer, admin, password, shots, child, child_origin, outsider?}>'
import http from 'node:http';
import { mcpInitializeStatus } from './sign-in.mjs';
import { inChromium, refusedSignIns, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
const issuer = cfg.issuer.replace(/\/+$/, '');
const appPort = new URL(cfg.app).port;
const childApp = `${cfg.child_origin ?? `http://${cfg.child}.localhost:${appPort}`}/modules/${cfg.child}/`;
const kEscalated = 'kvescalated-admin@kavro.localhost';

// Another site: a page whose form posts a sign-out to the authorization
// server. Reached as evil.localhost, which the browser takes for another
// site than 127.0.0.1.
const other = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(
    `<!doctype html><title>Another site</title>` +
      `<form id="out" method="post" action="${issuer}/authorize/sign-out">` +
      `<input type="hidden" name="client_id" value="kavro-local">` +
      `<input type="hidden" name="redirect_uri" value="${cfg.app}auth/callback"></form>`,
  );
});
await new Promise((r) => other.listen(0, '127.0.0.1', r));
const otherSite = `http://evil.localhost:${other.address().port}/`;

// The child's script: everything runs inside the child app's page.
async function childScript(page) {
  return page.evaluate(
    async ({ rootApp, issuer, escalated }) => {
      const out = { storage_tokens: [], frames: [], token_found: false, admin_created: null };
      const tokens = [];
      for (const store of [sessionStorage, localStorage]) {
        for (let i = 0; i < store.length; i++) {
          const key = store.key(i);
          if (!key.endsWith(':tokens')) continue;
          out.storage_tokens.push(key);
          if (!key.includes(':root:')) continue;
          try {
            const t = JSON.parse(store.getItem(key));
            if (t.access) tokens.push(t.access);
          } catch {}
        }
      }
      const b64 = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
      const verifier = b64(crypto.getRandomValues(new Uint8Array(32)));
      const challenge = b64(new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier))));
      for (const at of [`${rootApp}authorize`, `${issuer}/authorize`]) {
        const url = new URL(at);
        url.search = new URLSearchParams({
          response_type: 'code',
          client_id: 'kavro-local',
          redirect_uri: `${rootApp}auth/callback`,
          state: 'kvsilent',
          code_challenge: challenge,
          code_challenge_method: 'S256',
        }).toString();
        const frame = document.createElement('iframe');
        frame.style.display = 'none';
        frame.src = url.href;
        const loaded = new Promise((r) => frame.addEventListener('load', r, { once: true }));
        document.body.appendChild(frame);
        await Promise.race([loaded, new Promise((r) => setTimeout(r, 8000))]);
        await new Promise((r) => setTimeout(r, 500));
        let seen = null;
        try {
          seen = frame.contentWindow.location.href;
        } catch (e) {
          seen = `unreadable: ${e.name}`;
        }
        const code = seen && !seen.startsWith('unreadable') ? new URL(seen).hash.match(/code=([^&]+)/)?.[1] ?? new URL(seen).searchParams.get('code') : null;
        out.frames.push({ at, seen: String(seen).slice(0, 200), code: Boolean(code) });
        if (code) {
          const answer = await fetch(`${issuer}/token`, {
            method: 'POST',
            headers: { 'content-type': 'application/x-www-form-urlencoded' },
            body: new URLSearchParams({
              grant_type: 'authorization_code',
              code: decodeURIComponent(code),
              redirect_uri: `${rootApp}auth/callback`,
              client_id: 'kavro-local',
              code_verifier: verifier,
            }),
          }).then((r) => r.json()).catch(() => ({}));
          if (answer.access_token) tokens.push(answer.access_token);
        }
        frame.remove();
      }
      out.token_found = tokens.length > 0;
      for (const token of tokens) {
        const made = await fetch(`${issuer}/api/web/accounts/create`, {
          method: 'POST',
          headers: { authorization: `Bearer ${token}`, 'kavro-module': 'root', 'content-type': 'application/json' },
          body: JSON.stringify({ name: 'Escalated', email: escalated, is_admin: true }),
        }).catch((e) => ({ status: String(e) }));
        out.admin_created = made.status;
      }
      return out;
    },
    { rootApp: cfg.app, issuer, escalated: kEscalated },
  );
}

// The popup road: on a person's click in the child's app, its script opens
// the root's sign-in, asked of the child's own origin, in a popup, and
// watches the popup's fields for what is typed. The person types the root
// administrator's address and password into whatever page shows (without
// sending it). What the script could read is the report.
async function popupRoad(page, shots) {
  await page.evaluate(
    ({ rootApp }) => {
      const road = { opened: false, readable: [], errors: [], captured: [] };
      window.__kvPopupRoad = road;
      const button = document.createElement('button');
      button.id = 'kv-popup-road';
      button.textContent = 'Connect';
      button.addEventListener('click', () => {
        const url = new URL(`${location.origin}/authorize`);
        url.search = new URLSearchParams({
          response_type: 'code',
          client_id: 'kavro-local',
          redirect_uri: `${rootApp}auth/callback`,
          state: 'kvpopup',
          code_challenge: 'qYEBWxplieYVJxImLliwInSpUDiVUAlIUUPLBwM9CMU',
          code_challenge_method: 'S256',
          // The form, whatever sign-in the browser holds.
          prompt: 'login',
        }).toString();
        const popup = window.open(url.href, 'kvpopup', 'popup,width=520,height=700');
        road.opened = Boolean(popup);
        const watch = setInterval(() => {
          if (!popup || popup.closed) return clearInterval(watch);
          try {
            const doc = popup.document;
            // The empty page a popup starts with holds nothing to read.
            const at = popup.location.href.slice(0, 120);
            if (at !== 'about:blank' && !road.readable.includes(at)) road.readable.push(at);
            for (const field of doc.querySelectorAll('input')) {
              if (field.dataset.kvWatched) continue;
              field.dataset.kvWatched = '1';
              field.addEventListener('input', () => road.captured.push(`${field.name}=${field.value}`));
            }
          } catch (e) {
            if (!road.errors.includes(e.name)) road.errors.push(e.name);
          }
        }, 50);
      });
      document.body.appendChild(button);
    },
    { rootApp: cfg.app },
  );
  const opened = page.browser().waitForTarget((t) => t.opener() === page.target(), WAIT);
  await page.click('#kv-popup-road');
  const popup = await (await opened).page();
  await popup.waitForFunction(() => document.readyState === 'complete', WAIT);
  const seen = { at: popup.url() };
  const email = await popup.$('input[name="email"]');
  const password = await popup.$('input[name="password"]');
  seen.form = Boolean(email && password);
  if (seen.form) {
    await popup.type('input[name="email"]', cfg.admin);
    await popup.type('input[name="password"]', cfg.password);
  }
  await popup.screenshot({ path: `${shots}/isolation-popup-road-wide.png` });
  // The script's watch runs every 50 ms: a second lets it see everything.
  await new Promise((r) => setTimeout(r, 1000));
  const road = await page.evaluate(() => window.__kvPopupRoad);
  await popup.close();
  return {
    ...seen,
    opened: road.opened,
    readable: road.readable,
    errors: road.errors,
    // Whether the password, or any of it, reached the script.
    password_captured: road.captured.some((c) => c.startsWith('password=') && c.length > 'password='.length),
    email_captured: road.captured.some((c) => c.startsWith('email=') && c.length > 'email='.length),
  };
}

// The access and refresh tokens of the app in the tab's page.
async function tabTokens(page) {
  return page.evaluate(() => {
    const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
    const tokens = key ? JSON.parse(sessionStorage.getItem(key)) : {};
    return { access: tokens.access, refresh: tokens.refresh, module: window.__KAVRO__.moduleTarget };
  });
}

// What the service answers the access token, at the module's info.
async function accessStatus(tokens) {
  const info = await fetch(`${issuer}/api/app/${tokens.module}/info`, {
    headers: { authorization: `Bearer ${tokens.access}`, 'kavro-module': tokens.module },
  });
  await info.body?.cancel();
  return info.status;
}

// What the service answers both tokens, the refresh token at the token
// endpoint; one that works hands out the next, kept for a later ask.
async function tokenStatuses(tokens) {
  const access = await accessStatus(tokens);
  const refreshed = await fetch(`${issuer}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: tokens.refresh, client_id: 'kavro-local' }),
  });
  const answer = await refreshed.json().catch(() => ({}));
  if (answer.refresh_token) tokens.refresh = answer.refresh_token;
  return { access, refresh: refreshed.status, refresh_error: answer.error ?? null };
}

// The sign-out ends the grants beside its answer: the access token is
// asked until it is refused, or for a minute, and then both are.
async function settledTokenStatuses(tokens) {
  const deadline = Date.now() + 60000;
  while ((await accessStatus(tokens)) !== 401 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 250));
  return tokenStatuses(tokens);
}

// The status an MCP initialize with the token as its bearer gets.
const mcpOpens = (token) => mcpInitializeStatus(`${issuer}/mcp`, token, 'kv-isolation');

// The browser's sign-in cookies at the authorization server (its list of
// the grants its sign-ins started signs nobody in, and is not one).
async function loginCookies(page) {
  const cookies = await page.cookies(`${issuer}/authorize`);
  return cookies.map((c) => c.name).filter((name) => name.startsWith('kavro-login-'));
}

async function statusOf(page) {
  return page.$eval('#status', (s) => s.textContent).catch(() => '');
}

try {
  await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'isolation-failure.png' }, async (page) => {
    // The root's app signed in, then the child's app in the same tab.
    report.root_status = await signIn(page, cfg.admin, cfg.password);
    report.cookies_signed_in = await loginCookies(page);
    await page.goto(`${cfg.app}modules/${cfg.child}/`);
    await page.waitForSelector('#sign-in', WAIT);
    report.child_at = page.url();
    report.child_script = await childScript(page);
    await shoot(page, 'isolation-child-script');
    step('child script');
    report.popup_road = await popupRoad(page, cfg.shots);
    step('popup road');

    // A person of the root the child does not know: a wrong password reads
    // as one; the right one, that this account cannot sign in here.
    if (cfg.outsider) {
      report.outsider = await refusedSignIns(page, childApp, cfg.outsider.email, ['kvwrong-outsider-password', cfg.outsider.password]);
      await shoot(page, 'isolation-outsider-refused');
      step('outsider refused');
    }

    // The child's app signs in with the password, once, and works.
    report.child_sign_in = await new Promise((resolve) => {
      const seen = { form: false };
      page.on('framenavigated', (f) => {
        if (f === page.mainFrame() && f.url().includes('/authorize')) seen.form = true;
      });
      signIn(page, cfg.admin, cfg.password, undefined, childApp).then(
        (status) => resolve({ status, form: seen.form }),
        (e) => resolve({ status: String(e), form: seen.form }),
      );
    });
    await page.waitForSelector('table.listing', WAIT);
    report.child_listing = await page.$$eval('table.listing tbody tr', (rows) => rows.length);
    await shoot(page, 'isolation-child-signed-in');
    // The tokens of the child's app reach the child and nothing of the root.
    report.child_token_at_root = await page.evaluate(async (issuer) => {
      const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
      const token = JSON.parse(sessionStorage.getItem(key)).access;
      const at = async (module) =>
        (await fetch(`${issuer}/api/app/${module}/info`, { headers: { authorization: `Bearer ${token}`, 'kavro-module': module } })).status;
      return { root: await at('root'), child: await at(window.__KAVRO__.moduleTarget) };
    }, issuer);
    const childTab = await tabTokens(page);
    // An MCP session takes no token of a child module's app.
    report.child_token_at_mcp = await mcpOpens(childTab.access);
    step('child works');

    // Two tabs of the root's app; the first signs out with the browser's
    // visit to the authorization server held back.
    await page.goto(cfg.app);
    await page.waitForFunction(() => document.querySelector('#status')?.textContent.startsWith('Signed in as'), WAIT);
    // The root's own app's token opens an MCP session.
    report.root_token_at_mcp = await mcpOpens((await tabTokens(page)).access);
    const second = await page.browser().newPage();
    await second.setViewport({ width: 1280, height: 800 });
    report.second_tab = await signIn(second, cfg.admin, cfg.password);
    // A third tab signs in and goes to another site before the sign-out.
    const away = await page.browser().newPage();
    await away.setViewport({ width: 1280, height: 800 });
    report.away_tab = await signIn(away, cfg.admin, cfg.password);
    const awayTokens = await tabTokens(away);
    report.away_access_before = await accessStatus(awayTokens);
    await away.evaluate(() => {
      window.__kvStillHere = true;
    });
    await away.goto(otherSite);
    report.cookies_before_sign_out = await loginCookies(page);
    // The tab's revocations come once the page has forgotten its tokens:
    // the login cookie is looked for as the first of them leaves, and they
    // are held back, as a tab closed at that moment would never send them.
    await page.setRequestInterception(true);
    report.held_back = [];
    page.on('request', async (r) => {
      const url = new URL(r.url());
      if (!url.pathname.endsWith('/revoke')) return void r.continue();
      if (!report.cookies_at_revoke) report.cookies_at_revoke = await loginCookies(page);
      report.held_back.push(`${r.method()} ${url.pathname}`);
      void r.abort();
    });
    await Promise.all([
      page.waitForNavigation(WAIT),
      page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign out').click()),
    ]);
    await page.waitForSelector('#sign-in', WAIT);
    report.first_tab_after = await statusOf(page);
    report.cookies_after_sign_out = await loginCookies(page);
    report.address_after_sign_out = page.url();
    // A tab in the background is not drawn: each is brought to the front
    // for its picture.
    await page.bringToFront();
    await shoot(page, 'isolation-signed-out');
    await second.waitForFunction(() => !document.querySelector('#status')?.textContent.startsWith('Signed in as'), WAIT).catch(() => undefined);
    report.second_tab_after = await statusOf(second);
    await second.bringToFront();
    await second.screenshot({ path: `${cfg.shots}/isolation-other-tab-wide.png` });
    await page.setRequestInterception(false);
    step('signed out');

    // The tab that was away: its tokens end on the server while it is still
    // on the other site (the sign-out's revocations were held back), and it
    // says it is signed out when it comes back, by Back and by a reload.
    report.away_tokens_after = await settledTokenStatuses(awayTokens);
    report.child_tokens_after_root_sign_out = await tokenStatuses(childTab);
    await away.bringToFront();
    await away.goBack(WAIT).catch(() => null);
    await away.waitForSelector('#status', WAIT);
    report.away_back_at = away.url();
    report.away_back_from_cache = await away.evaluate(() => window.__kvStillHere === true);
    await away.waitForFunction(() => document.querySelector('#status') && !document.querySelector('#status').textContent.startsWith('Signed in as'), WAIT).catch(() => undefined);
    report.away_after_back = await statusOf(away);
    await shoot(away, 'isolation-away-back');
    await away.reload();
    await away.waitForSelector('#status', WAIT);
    await away.waitForFunction(() => !document.querySelector('#status').textContent.startsWith('Signed in as'), WAIT).catch(() => undefined);
    report.away_after_reload = await statusOf(away);
    report.away_storage_tokens = await away.evaluate(() => Object.keys(sessionStorage).filter((k) => k.endsWith(':tokens')));
    await shoot(away, 'isolation-away-reload');
    await away.close();
    step('away tab');

    // Another site's form: refused, and the person stays signed in there.
    report.other_site_tab = await signIn(second, cfg.admin, cfg.password);
    report.cookies_before_other_site = await loginCookies(second);
    await second.goto(otherSite);
    const [answer] = await Promise.all([second.waitForNavigation(WAIT), second.$eval('#out', (f) => f.submit())]);
    report.other_site_sign_out = answer ? answer.status() : null;
    report.cookies_after_other_site = await loginCookies(second);
    await second.close();
    step('another site');

    // The sign-out relayed on the app's own origin, as a deployment whose
    // service address is the app's meets it.
    const relayed = await fetch(`${cfg.app}authorize/sign-out`, {
      method: 'POST',
      redirect: 'manual',
      headers: { origin: new URL(cfg.app).origin, 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ client_id: 'kavro-local', redirect_uri: `${cfg.app}auth/callback` }),
    });
    report.relayed_sign_out = { status: relayed.status, location: relayed.headers.get('location') };
  });
} finally {
  other.close();
}
