// Debian's chromium under puppeteer-core, launched the one way every
// browser peer of this folder runs it.
import puppeteer from 'puppeteer-core';

// `options` adds to the launch options (a benchmark's longer protocol timeout).
export function launchChromium(options = {}) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
    ...options,
  });
}
