// The clicks and waits of the browser walks, in Debian's chromium: a click
// that navigates its page (Sign out) is made once and not waited for again
// on the page it led to; a button that is disabled at first is pressed once
// it is enabled; one whose page moved on before the click was sent is looked
// for again there and pressed once; one that never comes is told as missing.
// A section's wait rides out an outage the page rides out itself, and ends
// at a refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../chromium.mjs';
import { clickWhenThere, webAppSteps, WAIT } from '../web-app-steps.mjs';

const PAGES = {
  // The click leaves the page at once, before the wait that found the
  // button could hear back from it.
  '/': `<button onclick="location.assign('/next')">Sign out</button>`,
  '/next': '<p id="said">Not signed in.</p>',
  '/late': `<button id="b" disabled onclick="window.kvPressed = (window.kvPressed ?? 0) + 1">Save</button>
    <script>setTimeout(() => { document.getElementById('b').disabled = false; }, 300);</script>`,
  '/outage': `<section aria-label="Child modules"><p class="error">The module cannot be reached for the moment; the page tries again by itself.</p><ul></ul></section>
    <script>setTimeout(() => { const s = document.querySelector('section'); s.querySelector('.error').remove(); s.querySelector('ul').innerHTML = '<li data-child="kid"><a href="#">Kid</a></li>'; }, 1500);</script>`,
  '/refused': `<section aria-label="Child modules"><p class="error">kvrefused-w8 That name is taken.</p><ul></ul></section>`,
};

const button = (t) => [...document.querySelectorAll('button')].find((x) => x.textContent === t && !x.disabled) || null;

test('a click that navigates is made once, a disabled button waited for, a missing one told; an outage ridden out', { timeout: 300_000 }, async () => {
  const asked = {};
  const server = http.createServer((req, res) => {
    asked[req.url] = (asked[req.url] ?? 0) + 1;
    res.setHeader('content-type', 'text/html');
    res.end(PAGES[req.url] ?? '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const app = `http://127.0.0.1:${server.address().port}/`;
  const shots = mkdtempSync(join(tmpdir(), 'kavro-steps-'));
  const browser = await launchChromium({});
  try {
    const page = await browser.newPage();
    const steps = webAppSteps({ app, shots, report: {} });
    for (let round = 0; round < 5; round++) {
      await page.goto(app);
      await Promise.all([page.waitForNavigation(WAIT), steps.clickButton(page, 'Sign out')]);
      assert.equal(await page.$eval('#said', (p) => p.textContent), 'Not signed in.', `round ${round}`);
    }
    assert.equal(asked['/next'], 5);

    await page.goto(`${app}late`);
    await steps.clickButton(page, 'Save');
    assert.equal(await page.evaluate(() => window.kvPressed), 1);

    // The page moves on between the wait that found the button and the
    // click (here it loads again, as a page does after an action): the
    // click never reached the button it was sent for.
    let moved = 0;
    const moving = {
      waitForFunction: async (...wait) => {
        const found = await page.waitForFunction(...wait);
        if (moved++ === 0) await page.reload(WAIT);
        return found;
      },
    };
    await page.goto(`${app}late`);
    assert.equal(await clickWhenThere(moving, button, WAIT, 'Save'), true);
    assert.equal(await page.evaluate(() => window.kvPressed), 1);
    assert.equal(moved, 2);

    assert.equal(await clickWhenThere(page, button, { timeout: 500 }, 'kvno-such-button-q7x'), false);

    await page.goto(`${app}outage`);
    await steps.waitInSection(page, 'Child modules', 'li[data-child] a', WAIT);
    await page.goto(`${app}refused`);
    await assert.rejects(steps.waitInSection(page, 'Child modules', 'li[data-child] a', WAIT), /^Error: Child modules: error: kvrefused-w8 That name is taken\.$/);
  } finally {
    await browser.close();
    server.close();
    rmSync(shots, { recursive: true, force: true });
  }
});
