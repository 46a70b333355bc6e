// Debian's chromium, driven by puppeteer-core, loads /api/files/original in an
// <img> and an <embed> of a page of the service's own origin, as a web app's
// preview does. The bearer token is added to those requests on their way out
// (elements cannot send headers). Prints one JSON report: per element the
// answer's status and headers as the browser received them, and the image's
// natural width once it has loaded (0 when the browser could not show it).
// A walk that could not finish says why in "error".
// Usage: node original-preview.mjs <origin> <bearer token> <image path> <document path>
import { launchChromium } from './chromium.mjs';

const [origin, token, imagePath, documentPath] = process.argv.slice(2);
const report = { answers: {} };
// Only a hang meets this: the walk waits for the answers themselves.
const ANSWER_LIMIT_MS = 120_000;

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const pageUrl = `${origin}/original-preview-page`;
  const imageUrl = `${origin}/api/files/original?path=${encodeURIComponent(imagePath)}`;
  const documentUrl = `${origin}/api/files/original?path=${encodeURIComponent(documentPath)}`;
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.url() === pageUrl) {
      request.respond({
        status: 200,
        contentType: 'text/html',
        body: `<img id="image" src="${imageUrl}"><embed id="document" src="${documentUrl}" type="application/pdf">`,
      });
    } else if (request.url().startsWith(`${origin}/api/files/original`)) {
      request.continue({ headers: { ...request.headers(), authorization: `Bearer ${token}` } });
    } else {
      request.continue();
    }
  });
  page.on('response', (response) => {
    const url = response.url();
    const which = url === imageUrl ? 'image' : url === documentUrl ? 'document' : null;
    if (which) report.answers[which] = { status: response.status(), headers: response.headers() };
  });
  await page.goto(pageUrl, { waitUntil: 'load' });
  // Both answers, and the image loaded (or refused): a quiet network alone
  // can come before a busy machine's browser has asked for the embed.
  const started = Date.now();
  while (!(report.answers.image && report.answers.document)) {
    if (Date.now() - started > ANSWER_LIMIT_MS) {
      throw new Error(`no answer came for ${['image', 'document'].filter((w) => !report.answers[w]).join(' and ')}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.waitForFunction(() => document.getElementById('image').complete, { timeout: ANSWER_LIMIT_MS });
  report.image_width = await page.evaluate(() => document.getElementById('image').naturalWidth);
} catch (e) {
  report.error = String(e && e.stack ? e.stack : e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
