// The database's JavaScript SDK on a module's live channel, in a Chromium
// page as the web app runs it: the SDK's browser build, its websocket engine
// over a socket that offers the bearer as a "kavro-bearer.<token>" entry,
// no reconnection and no streamed queries. It follows two live queries of
// `table`, then runs a KILL statement for the first, then the SDK's own
// kill() of it (which sends a KILL statement too), and then writes a row
// named `marker` into `table`. Prints one JSON report: what each kill
// answered (the database's refusal comes as the SDK's ServerError), whether
// the connection dropped before the page closed it, whether the second live
// query heard the row and what a query after it all answers.
// Usage: node live-channel-sdk.mjs <origin> <module> <token> <table> <marker>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { launchChromium } from './chromium.mjs';

const [origin, module, token, table, marker] = process.argv.slice(2);
// The SDK's browser build, beside its node builds: one module with no
// imports of its own.
const sdk = readFileSync(join(dirname(createRequire(import.meta.url).resolve('surrealdb')), 'surrealdb.mjs'), 'utf8');

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  // A page of the service's own origin, as the web app's pages are.
  await page.goto(`${origin}/.well-known/oauth-authorization-server`);
  const url = `${origin.replace(/^http/, 'ws')}/api/app/${module}/rpc`;
  const report = await page.evaluate(
    async (source, address, bearer, table, marker) => {
      const { Surreal, ServerError, WebSocketEngine, Uuid } = await import(
        URL.createObjectURL(new Blob([source], { type: 'text/javascript' }))
      );
      class BearerSocket extends WebSocket {
        constructor(at, protocols) {
          const offered = protocols === undefined ? [] : typeof protocols === 'string' ? [protocols] : protocols;
          super(at, [...offered, `kavro-bearer.${bearer}`]);
        }
      }
      let engine;
      const engineFor = (context) => (engine = new WebSocketEngine(context));
      const db = new Surreal({ engines: { ws: engineFor, wss: engineFor }, websocketImpl: BearerSocket, streaming: false });
      const out = { disconnected: false };
      const outcome = (promise) =>
        promise.then(
          () => ({ ok: true }),
          (e) => ({ ok: false, server_error: e instanceof ServerError, message: String(e?.message ?? e) }),
        );
      const within = (promise, ms) => Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve('timed out'), ms))]);
      await db.connect(address, { reconnect: false });
      db.subscribe('disconnected', () => {
        out.disconnected = true;
      });
      const follow = async () => {
        const [id] = await db.query(`LIVE SELECT * FROM ${table}`).collect();
        if (!(id instanceof Uuid)) throw new Error(`LIVE SELECT answered ${String(id)}`);
        const heard = [];
        const live = await db.liveOf(id);
        live.subscribe((message) => heard.push({ action: message.action, value: message.value }));
        return { id, live, heard };
      };
      const first = await follow();
      const second = await follow();
      out.kill_statement = await within(outcome(db.query('KILL $id', { id: first.id }).collect()), 30000);
      out.sdk_kill = await within(outcome(first.live.kill()), 30000);
      out.status_after_kills = db.status;
      await db.query(`CREATE ${table} SET name = $marker, renderer = 'table', query = '', visibility = 'module'`, {
        marker,
      }).collect();
      const deadline = Date.now() + 60000;
      while (Date.now() < deadline && !second.heard.some((m) => m.action === 'CREATE' && m.value?.name === marker)) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      out.second_heard = second.heard.some((m) => m.action === 'CREATE' && m.value?.name === marker);
      const [answer] = await db.query('RETURN 5218407;').collect();
      out.after = Number(answer);
      out.status = db.status;
      out.dropped = out.disconnected;
      await db.close();
      return out;
    },
    sdk,
    url,
    token,
    table,
    marker,
  );
  console.log(JSON.stringify(report));
} catch (e) {
  console.log(JSON.stringify({ failure: String(e && e.message ? e.message : e) }));
} finally {
  await browser.close();
}
