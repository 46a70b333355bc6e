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
import http from 'node:http';
import { CborCodec } from 'surrealdb';
import { WebSocketServer } from 'ws';
import { launchChromium } from '../chromium.mjs';
import { buildWebAppPiece } from '../web-app-piece.mjs';

const codec = new CborCodec({});

// What the live connection imports from the rest of the app, standing in:
// one sign-in whose token never changes (its renewals counted), no outage,
// the holds it is told of, the channel's address.
const STANDINS = {
  auth: `export interface Tokens { access: string; refresh?: string; expiresAt?: number }
const tokens: Tokens = { access: "live-test-token" };
(window as any).renewals = 0;
export function currentTokens(): Tokens | null { return tokens; }
export function onTokens(_listener: (t: Tokens | null) => void): () => void { return () => {}; }
export async function refreshTokens(): Promise<Tokens | null> { (window as any).renewals++; return tokens; }
`,
  availability: `export type Outage = "unavailable" | "unreachable" | "stopped" | "held";
export interface Hold { until: string; because: string }
const seen: Outage[] = ((window as any).outages = []);
const holds: Hold[] = ((window as any).holds = []);
export function currentOutage(): Outage | null { return null; }
export function currentHold(): Hold | null { return holds.at(-1) ?? null; }
export function reportOutage(kind: Outage): void { seen.push(kind); }
export function reportHeld(hold: Hold): void { holds.push(hold); }
export function heldRefusalText(hold: Hold | null): string { return "held until " + (hold?.until ?? "?"); }
export function reportAnswered(_sentAt: number): void {}
export function askAgain(): void {}
`,
  config: `export function requireConfig() {
  return { moduleTarget: "root", mcpHttpUrl: "http://127.0.0.1", mcpOAuthIssuer: "", mcpOAuthClientId: "", appRpcUrl: (window as any).rpcUrl };
}
`,
};

// The live channel: answers the SDK's `version` and hands each `query` to
// `onQuery(socket, request, queries so far)`, counting them over every
// connection.
function liveChannel() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>live</title>');
  });
  const wss = new WebSocketServer({ server, path: '/rpc', handleProtocols: (offered) => (offered.has('cbor') ? 'cbor' : false) });
  const channel = { queries: [], connections: 0, onQuery: null, onConnection: null, server };
  const answer = (ws, id, body) => ws.send(codec.encode({ id, ...body }));
  wss.on('connection', (ws) => {
    channel.connections++;
    if (channel.onConnection?.(ws)) return;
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
  script = buildWebAppPiece({
    entry: 'import { LiveDb } from "@/lib/live-connection";\n(window as any).LiveDb = LiveDb;\n',
    standins: STANDINS,
  });
  channel = liveChannel();
  await new Promise((resolve) => channel.server.listen(0, '127.0.0.1', resolve));
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  channel?.server.closeAllConnections();
  await new Promise((resolve) => channel?.server.close(resolve) ?? resolve());
});

// A query on a fresh LiveDb in a fresh page; resolves to its outcome, and
// with `told` to what the page's stand-ins were told besides.
async function queryOnce(text, told = false) {
  const page = await browser.newPage();
  try {
    const { port } = channel.server.address();
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.evaluate((url) => { window.rpcUrl = url; }, `ws://127.0.0.1:${port}/rpc`);
    await page.addScriptTag({ content: script });
    const outcome = await page.evaluate(async (sql) => {
      const db = new window.LiveDb();
      try {
        return { result: await db.query(sql) };
      } catch (e) {
        return { error: e.message };
      } finally {
        db.close();
      }
    }, text);
    if (!told) return outcome;
    return { outcome, ...(await page.evaluate(() => ({ outages: window.outages, holds: window.holds, renewals: window.renewals }))) };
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

test('a channel the service closes for a hold of the person is a hold with until when and why, no outage, and no renewal of her sign-in', async () => {
  channel.queries = [];
  const reason = 'account held until 2027-01-02T03:04:05.000Z, because a request it sent ended the database front when it ran';
  // Closed at once, as the service does: the SDK's first request is never answered.
  channel.onConnection = (ws) => {
    ws.close(4003, reason);
    return true;
  };
  try {
    const seen = await queryOnce('RETURN 1;', true);
    assert.deepEqual(seen, {
      outcome: { error: 'held until 2027-01-02T03:04:05.000Z' },
      outages: [],
      holds: [{ until: '2027-01-02T03:04:05.000Z', because: 'a request it sent ended the database front when it ran' }],
      renewals: 0,
    });
    assert.deepEqual(channel.queries, []);
  } finally {
    channel.onConnection = null;
  }
});
