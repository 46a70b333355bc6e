// Debian's chromium, driven by puppeteer-core, asks a bot from a page of
// another origin, as a web app served elsewhere does: the page comes from a
// server of this script on another port of 127.0.0.1, the browser sends the
// CORS preflight for the bearer header, then the ask, and the page reads the
// turn header the answer exposes. Prints one JSON report.
// Usage: node cross-origin-ask.mjs <service origin> <bearer token> <ask body as JSON> [page port]
// (the page port, when given, is the one the service allows as an origin).
import http from 'node:http';
import { launchChromium } from './chromium.mjs';

const [origin, token, body, pagePort] = process.argv.slice(2);
const report = { failed: [] };

const pages = http.createServer((request, response) => {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end('<p>app</p>');
});
await new Promise((resolve) => pages.listen(Number(pagePort ?? 0), '127.0.0.1', resolve));
const pageOrigin = `http://127.0.0.1:${pages.address().port}`;
report.page_origin = pageOrigin;

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  page.on('requestfailed', (request) => {
    report.failed.push(`${request.method()} ${request.url()}: ${request.failure() && request.failure().errorText}`);
  });
  await page.goto(`${pageOrigin}/app`);
  const answer = await page.evaluate(
    async (origin, token, body) => {
      const response = await fetch(`${origin}/api/bots/ask`, {
        method: 'POST',
        mode: 'cors',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body,
      });
      return { status: response.status, turn: response.headers.get('kavro-turn'), body: await response.text() };
    },
    origin,
    token,
    body,
  );
  Object.assign(report, answer);
} catch (e) {
  report.error = String(e && e.stack ? e.stack : e);
} finally {
  await browser.close();
  pages.close();
}
console.log(JSON.stringify(report));
