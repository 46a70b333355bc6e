// Signs in on an authorization server's own pages with Debian's chromium
// through puppeteer-core, as a person pasting an authorization URL would:
// the sign-in form, then each consent page, until the browser is sent to
// the redirect address, whose request is answered here and not sent.
// Prints {"redirected": url} or {"failure": text}.
// Usage: node oidc-sign-in.mjs <authorization url> <redirect address prefix> <login>
import { launchChromium } from './chromium.mjs';

const [authorizationUrl, redirectPrefix, login] = process.argv.slice(2);
const report = {};
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.setRequestInterception(true);
  let redirected;
  page.on('request', (request) => {
    if (request.url().startsWith(redirectPrefix)) {
      redirected = request.url();
      request.respond({ status: 200, contentType: 'text/html', body: '<p>signed in</p>' });
    } else {
      request.continue();
    }
  });
  await page.goto(authorizationUrl);
  for (let step = 0; step < 5 && redirected === undefined; step++) {
    if (await page.$('input[name="login"]')) {
      await page.type('input[name="login"]', login);
      await page.type('input[name="password"]', 'any password');
    }
    await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  }
  if (redirected === undefined) throw new Error(`no redirect; at ${page.url()}: ${(await page.content()).slice(0, 400)}`);
  report.redirected = redirected;
} catch (e) {
  report.failure = String(e && e.message ? e.message : e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
