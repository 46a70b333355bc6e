// The web app's live connection (local-stack/web-app/src/lib/live-connection.ts)
// in Chromium, built from the offline package store with the sign-in, the
// outage banner and the page's settings standing in, against a live channel
// of the test's own that speaks the database's RPC over CBOR. The service
// ends a channel to renew it (close code 4000) only while no call is in
// flight, and the web app sends again what the channel took with it, which
// never reached the database. A call the database answered, even with an
// error, reached it: a write among its statements may have been done, so it
// is never sent again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CborCodec } from 'surrealdb';
import { WebSocketServer } from 'ws';
import { launchChromium } from '../chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, '../../..');
const codec = new CborCodec({});

// What the live connection imports from the rest of the app, standing in:
// one sign-in whose token never changes, no outage, the channel's address.
const STANDINS = {
  auth: `export interface Tokens { access: string; refresh?: string; expiresAt?: number }
const tokens: Tokens = { access: "live-test-token" };
export function currentTokens(): Tokens | null { return tokens; }
export function onTokens(_listener: (t: Tokens | null) => void): () => void { return () => {}; }
export async function refreshTokens(): Promise<Tokens | null> { return tokens; }
`,
  availability: `export type Outage = "unavailable" | "unreachable" | "stopped";
const seen: Outage[] = ((window as any).outages = []);
export function currentOutage(): Outage | null { return null; }
export function reportOutage(kind: Outage): void { seen.push(kind); }
export function reportAnswered(_sentAt: number): void {}
export function askAgain(): void {}
`,
  config: `export function requireConfig() {
  return { moduleTarget: "root", mcpHttpUrl: "http://127.0.0.1", mcpOAuthIssuer: "", mcpOAuthClientId: "", appRpcUrl: (window as any).rpcUrl };
}
`,
};

function buildLiveConnection() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-live-connection-'));
  try {
    const app = path.join(checkout, 'local-stack/web-app');
    for (const f of ['package.json', 'pnpm-lock.yaml', 'pnpm-workspace.yaml', 'tsconfig.json']) fs.copyFileSync(path.join(app, f), path.join(work, f));
    fs.cpSync(path.join(app, 'src'), path.join(work, 'src'), { recursive: true });
    const pnpm = path.join(checkout, 'tools/web-app-toolchain/node_modules/pnpm/bin/pnpm.cjs');
    const store = path.join(checkout, 'tools/web-app-toolchain/store');
    execFileSync('node', [pnpm, 'install', '--offline', '--frozen-lockfile', '--ignore-scripts', '--store-dir', store, '--config.manage-package-manager-versions=false', '--reporter', 'silent'], { cwd: work, stdio: 'inherit' });
    fs.mkdirSync(path.join(work, 'standins'));
    const alias = Object.keys(STANDINS).map((name) => {
      const file = path.join(work, 'standins', `${name}.ts`);
      fs.writeFileSync(file, STANDINS[name]);
      return { find: new RegExp(`^@/lib/${name}$`), replacement: file };
    });
    fs.writeFileSync(path.join(work, 'entry.ts'), 'import { LiveDb } from "@/lib/live-connection";\n(window as any).LiveDb = LiveDb;\n');
    const aliases = alias.map((a) => `{ find: ${a.find}, replacement: ${JSON.stringify(a.replacement)} }`).join(', ');
    fs.writeFileSync(
      path.join(work, 'live.config.mjs'),
      `export default { logLevel: 'warn', resolve: { alias: [${aliases}, { find: '@', replacement: ${JSON.stringify(path.join(work, 'src'))} }] },
        build: { outDir: 'live-out', minify: false, lib: { entry: 'entry.ts', formats: ['iife'], name: 'kavroLive', fileName: () => 'live.js' } } };\n`,
    );
    execFileSync('node', ['node_modules/vite/bin/vite.js', 'build', '-c', 'live.config.mjs'], { cwd: work, stdio: 'inherit' });
    return fs.readFileSync(path.join(work, 'live-out/live.js'), 'utf8');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The live channel: answers the SDK's `version` and hands each `query` to
// `onQuery(socket, request, queries so far)`, counting them over every
// connection.
function liveChannel() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>live</title>');
  });
  const wss = new WebSocketServer({ server, path: '/rpc', handleProtocols: (offered) => (offered.has('cbor') ? 'cbor' : false) });
  const channel = { queries: [], connections: 0, onQuery: null, server };
  const answer = (ws, id, body) => ws.send(codec.encode({ id, ...body }));
  wss.on('connection', (ws) => {
    channel.connections++;
    ws.on('message', (data) => {
      const request = codec.decode(new Uint8Array(data));
      if (request.method === 'version') return answer(ws, request.id, { result: 'surrealdb-3.0.2' });
      if (request.method === 'query') {
        channel.queries.push(request.params[0]);
        return channel.onQuery(ws, request, (body) => answer(ws, request.id, body));
      }
      return answer(ws, request.id, { result: null });
    });
  });
  return channel;
}

const RENEWED = [4000, "the channel's database token is due; open it again"];

let script;
let browser;
let channel;
before(async () => {
  script = buildLiveConnection();
  channel = liveChannel();
  await new Promise((resolve) => channel.server.listen(0, '127.0.0.1', resolve));
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  channel?.server.closeAllConnections();
  await new Promise((resolve) => channel?.server.close(resolve) ?? resolve());
});

// A query on a fresh LiveDb in a fresh page; resolves to its outcome.
async function queryOnce(text) {
  const page = await browser.newPage();
  try {
    const { port } = channel.server.address();
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.evaluate((url) => { window.rpcUrl = url; }, `ws://127.0.0.1:${port}/rpc`);
    await page.addScriptTag({ content: script });
    return await page.evaluate(async (sql) => {
      const db = new window.LiveDb();
      try {
        return { result: await db.query(sql) };
      } catch (e) {
        return { error: e.message };
      } finally {
        db.close();
      }
    }, text);
  } finally {
    await page.close();
  }
}

test('a call the database answered with an error just before its channel was renewed is not sent again', async () => {
  channel.queries = [];
  channel.onQuery = (ws, request, reply) => {
    // The database's answer, then at once the renewal: nothing is in flight.
    reply({ error: { code: -32000, message: 'An error occurred: the note was written and the count was not' } });
    ws.close(...RENEWED);
  };
  const outcome = await queryOnce('CREATE note SET n = 1; THROW "the count was not";');
  assert.deepEqual(outcome, { error: 'An error occurred: the note was written and the count was not' });
  assert.deepEqual(channel.queries, ['CREATE note SET n = 1; THROW "the count was not";']);
});

test('a call its channel took with it as it was renewed goes out again on the next one', async () => {
  channel.queries = [];
  channel.onQuery = (ws, request, reply) => {
    // The first one never reached the database: the channel was renewed
    // with it unanswered.
    if (channel.queries.length === 1) ws.close(...RENEWED);
    else reply({ result: [{ status: 'OK', result: [{ n: 1 }], time: '1ms' }] });
  };
  const outcome = await queryOnce('SELECT n FROM note;');
  assert.deepEqual(outcome, { result: [[{ n: 1 }]] });
  assert.equal(channel.queries.length, 2);
});
