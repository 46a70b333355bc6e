// Debian's chromium, driven by puppeteer-core, posts a FormData upload from
// a page of the service's own origin, as a web app in a browser does: the
// browser writes the multipart body and its boundary. Prints one JSON report
// with the answer's status and body.
// Usage: node form-upload.mjs <origin> <bearer token> <folder> <file name> <content as base64>
import { launchChromium } from './chromium.mjs';

const [origin, token, folder, fileName, contentBase64] = process.argv.slice(2);
const report = {};

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  page.on('requestfailed', (request) => {
    report.failed = `${request.method()} ${request.url()}: ${request.failure() && request.failure().errorText}`;
  });
  // A page of the service's origin, answered here: the upload is then a
  // same-origin fetch, which goes on to the service.
  const pageUrl = `${origin}/form-upload-page`;
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.url() === pageUrl) {
      request.respond({ status: 200, contentType: 'text/html', body: '<p>upload</p>' });
    } else {
      request.continue();
    }
  });
  await page.goto(pageUrl);
  const answer = await page.evaluate(
    async (token, folder, fileName, contentBase64) => {
      const bytes = Uint8Array.from(atob(contentBase64), (c) => c.charCodeAt(0));
      const form = new FormData();
      form.append('folder', folder);
      form.append('intent', 'create');
      form.append('file', new File([bytes], fileName, { type: 'application/octet-stream' }));
      const response = await fetch('/api/files/upload', {
        method: 'POST',
        headers: { authorization: `Bearer ${token}` },
        body: form,
      });
      return { status: response.status, body: await response.text() };
    },
    token,
    folder,
    fileName,
    contentBase64,
  );
  Object.assign(report, answer);
} catch (e) {
  report.error = String(e && e.stack ? e.stack : e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
