// Debian's chromium under puppeteer-core, launched the one way every
// browser peer runs it.
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

// chromium itself, tied to this process: it ends when this process does.
const chromium = fileURLToPath(new URL('./chromium-tied.sh', import.meta.url));

// A launch lasts as long as the browser takes to answer: it ends when the
// browser names its DevTools endpoint and shows its first page, or when its
// process ends, never at a fixed time (puppeteer's own limit of 30 s is
// what a loaded machine with its memory full missed). `options` adds to the
// launch options (a benchmark's longer protocol timeout).
export async function launchChromium(options = {}) {
  // With no limit, puppeteer waits for the endpoint until the process
  // prints it or ends; the first page is waited for below, where the
  // process's end also ends the wait.
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
    timeout: 0,
    waitForInitialPage: false,
    ...options,
  });
  try {
    await firstPageOrEnd(browser);
  } catch (e) {
    await browser.close().catch(() => {});
    throw e;
  }
  return browser;
}

function firstPageOrEnd(browser) {
  const child = browser.process();
  let onExit = () => {};
  let onDisconnect = () => {};
  const gone = new Promise((_, reject) => {
    onExit = (code, signal) => reject(new Error(`chromium ended before it showed a page (${signal ?? `exit status ${code}`})`));
    onDisconnect = () => reject(new Error('chromium closed its DevTools connection before it showed a page'));
  });
  if (child.exitCode !== null || child.signalCode !== null) onExit(child.exitCode, child.signalCode);
  child.once('exit', onExit);
  browser.once('disconnected', onDisconnect);
  const page = browser.waitForTarget((target) => target.type() === 'page', { timeout: 0 });
  // Left behind when the browser ended first, and closed with it.
  page.catch(() => {});
  return Promise.race([page, gone]).finally(() => {
    child.off('exit', onExit);
    browser.off('disconnected', onDisconnect);
  });
}
