// Opens the local stack's web app in Debian's chromium through
// puppeteer-core and signs in as a user would: the app's Sign in button, the
// authorization server's sign-in form, the way back to the app's callback
// and the code exchanged by the app. Prints one JSON report: the module the
// page names before signing in, the sign-in page's address, and the status
// line after it.
// Usage: node app-sign-in.mjs <app url> <email> <password>
import { launchChromium } from './chromium.mjs';

const [appUrl, email, password] = process.argv.slice(2);
const report = {};

const statusText = (page) => page.$eval('#status', (p) => p.textContent);

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  // The waits only stop a hang: a loaded machine is slow to render and sign in.
  page.setDefaultTimeout(60000);
  await page.goto(appUrl);
  await page.waitForSelector('#sign-in', { timeout: 60000 });
  report.heading = await page.$eval('h1', (h) => h.textContent);
  report.before = await statusText(page);
  await Promise.all([page.waitForNavigation(), page.click('#sign-in')]);
  const signIn = new URL(page.url());
  report.sign_in_page = signIn.origin + signIn.pathname;
  await page.type('input[name="email"]', email);
  await page.type('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  await page.waitForFunction(() => {
    const p = document.querySelector('#status');
    return p && p.textContent.startsWith('Signed in');
  }, { timeout: 60000 });
  report.after = await statusText(page);
  report.at = page.url();
} catch (e) {
  report.failure = String(e && e.message ? e.message : e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
