// Drives the authorize page with Debian's chromium through puppeteer-core,
// as the first-party web app's users meet it: the sign-in form, the landing
// on the app's callback with a code, a second authorize answered silently
// by the sign-in cookie, and an account that must set a new password first.
// The app itself is not served: requests to its origin are answered here.
// Prints one JSON report.
// Usage: node browser-flow.mjs <issuer> <client_id> <app origin> <email> <password>
//                              <reset email> <temporary password> <new password>
import { createHash, randomBytes } from 'node:crypto';
import { launchChromium } from './chromium.mjs';

const [issuer, clientId, appOrigin, email, password, resetEmail, temporary, fresh] = process.argv.slice(2);
const report = {};

function authorizeUrl() {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL('/authorize', issuer);
  url.search = new URLSearchParams({
    response_type: 'code',
    client_id: clientId,
    redirect_uri: `${appOrigin}/auth/callback`,
    state: 'browser state',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'),
    code_challenge_method: 'S256',
  }).toString();
  return url.href;
}

// A page whose requests to the app's origin are answered without a server.
async function appPage(context) {
  const page = await context.newPage();
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.url().startsWith(appOrigin)) {
      request.respond({ status: 200, contentType: 'text/html', body: '<p>app</p>' });
    } else {
      request.continue();
    }
  });
  return page;
}

function landing(page) {
  const url = new URL(page.url());
  return {
    at: url.origin + url.pathname,
    code: (url.searchParams.get('code') || '').startsWith('kavro-code-'),
    state: url.searchParams.get('state'),
    iss: url.searchParams.get('iss'),
  };
}

async function submit(page) {
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
}

const browser = await launchChromium();
try {
  const context = await browser.createBrowserContext();
  const page = await appPage(context);
  await page.goto(authorizeUrl());
  report.title = await page.title();
  await page.type('input[name="email"]', email);
  await page.type('input[name="password"]', password);
  await submit(page);
  report.first = landing(page);

  // The sign-in cookie answers the next authorize without a page.
  const statuses = [];
  page.on('response', (response) => {
    if (response.url().startsWith(`${issuer}/authorize`)) statuses.push(response.status());
  });
  await page.goto(authorizeUrl());
  report.second = landing(page);
  report.second_statuses = statuses;

  const other = await browser.createBrowserContext();
  const reset = await appPage(other);
  await reset.goto(authorizeUrl());
  await reset.type('input[name="email"]', resetEmail);
  await reset.type('input[name="password"]', temporary);
  await submit(reset);
  report.reset_page = await reset.$eval('h1', (h) => h.textContent);
  await reset.type('input[name="password"]', temporary);
  await reset.type('input[name="new_password"]', fresh);
  await reset.type('input[name="confirm_password"]', fresh);
  await submit(reset);
  report.after_reset = landing(reset);
} catch (e) {
  report.failure = String(e && e.message ? e.message : e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
