// A benchmark, run by hand (never by ctest): two builds of the web app (two
// `dist` folders), each served from 127.0.0.1 with a config.js naming a
// service that is not there, opened in turn in Debian's chromium until the
// sign-in screen is on the page. Prints, per build, the bytes of its files
// (raw and gzip), and the median and quartiles of the first load over the
// rounds, and the ratio of the second build's median to the first's.
// Usage: node web-app-first-load.mjs <dist a> <dist b> [rounds, default 30]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { launchChromium } from './chromium.mjs';

const [distA, distB, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 30);
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'application/javascript', '.css': 'text/css' };
const CONFIG = `window.__KAVRO__ = { moduleTarget: "root", namespace: "root", database: "main", mcpOAuthIssuer: "http://127.0.0.1:9", mcpOAuthClientId: "kavro-local", mcpHttpUrl: "http://127.0.0.1:9" };`;

function files(dir) {
  return fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => fs.statSync(f).isFile());
}

function serve(dist) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1').pathname;
    if (url === '/config.js') {
      res.writeHead(200, { 'content-type': TYPES['.js'] });
      return res.end(CONFIG);
    }
    const file = path.join(dist, url === '/' ? 'index.html' : url);
    if (!file.startsWith(dist) || !fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)));
}

const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

const builds = [distA, distB].map((d) => path.resolve(d));
const servers = await Promise.all(builds.map(serve));
const times = builds.map(() => []);
const browser = await launchChromium();
try {
  for (let round = 0; round < rounds + 2; round++) {
    for (let i = 0; i < builds.length; i++) {
      // A fresh context each time: nothing cached from the round before.
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      const start = performance.now();
      await page.goto(`http://127.0.0.1:${servers[i].address().port}/`);
      await page.waitForSelector('#sign-in', { timeout: 60000 });
      const took = performance.now() - start;
      await context.close();
      // The first two rounds warm the browser and the page cache.
      if (round >= 2) times[i].push(took);
    }
  }
} finally {
  await browser.close();
  for (const s of servers) s.close();
}
const report = builds.map((dist, i) => {
  const all = files(dist);
  return {
    dist,
    bytes: all.reduce((n, f) => n + fs.statSync(f).size, 0),
    gzip_bytes: all.reduce((n, f) => n + zlib.gzipSync(fs.readFileSync(f)).length, 0),
    first_load_ms: { p25: quantile(times[i], 0.25), median: quantile(times[i], 0.5), p75: quantile(times[i], 0.75) },
  };
});
console.log(JSON.stringify({ rounds, builds: report, ratio_median: report[1].first_load_ms.median / report[0].first_load_ms.median }, null, 2));
