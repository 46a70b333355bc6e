// The database's JavaScript SDK on a module's live channel, as a program
// uses it with its own reconnection on (the `ws` package as its socket, the
// bearer offered as a "kavro-bearer.<token>" subprotocol entry beside the
// SDK's own). Once a query has been answered, the token is revoked at the
// service: the channel ends, and while the SDK reconnects a query is sent,
// which stays pending until a connection answers it. Prints one JSON
// report: whether and how that query settled, the errors the SDK published,
// how many sockets it opened after the revocation, and its status once it
// gave up (or after two minutes, when it had not).
// Usage: node peer/live-sign-in-ended.mjs <origin> <module> <token> <client id>
import { Surreal } from 'surrealdb';
import WebSocket from 'ws';

const [origin, module, token, clientId] = process.argv.slice(2);
const WAIT_MS = 120_000;
const report = { errors: [], sockets_after_revocation: 0 };
let revoked = false;

class BearerSocket extends WebSocket {
  constructor(at, protocols) {
    const offered = protocols === undefined ? [] : typeof protocols === 'string' ? [protocols] : protocols;
    super(at, [...offered, `kavro-bearer.${token}`]);
    if (revoked) report.sockets_after_revocation++;
  }
}

const db = new Surreal({ websocketImpl: BearerSocket, streaming: false });
const settled = (promise) =>
  promise.then(
    (value) => ({ ok: true, value: String(value) }),
    (e) => ({ ok: false, name: e?.name ?? null, message: String(e?.message ?? e) }),
  );
const disconnected = new Promise((resolve) => db.subscribe('disconnected', () => resolve('disconnected')));
const reconnecting = new Promise((resolve) => db.subscribe('reconnecting', () => resolve()));
db.subscribe('error', (e) => report.errors.push(String(e?.message ?? e)));
const timeout = (ms) => new Promise((resolve) => setTimeout(() => resolve('timed out'), ms).unref());

try {
  const connecting = db.connect(`${origin.replace(/^http/, 'ws')}/api/app/${module}/rpc`);
  if ((await Promise.race([connecting, timeout(WAIT_MS)])) === 'timed out') throw new Error('the channel did not open');
  const [first] = await db.query('RETURN 7104633;').collect();
  report.first = Number(first);
  revoked = true;
  const answer = await fetch(`${origin}/revoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ client_id: clientId, token }).toString(),
  });
  report.revoke_status = answer.status;
  // The channel ends with the sign-in; the query goes out while the SDK is
  // on its way to the next connection, and only a connection can settle it.
  if ((await Promise.race([reconnecting, timeout(WAIT_MS)])) === 'timed out') throw new Error('the channel did not end');
  const pending = settled(db.query('RETURN 7104634;').collect());
  report.pending = await Promise.race([pending, timeout(WAIT_MS)]);
  if (report.pending !== 'timed out') report.ended = await Promise.race([disconnected, timeout(WAIT_MS)]);
  report.status = db.status;
} catch (e) {
  report.failure = String(e?.message ?? e);
} finally {
  await Promise.race([db.close().catch(() => undefined), timeout(10_000)]);
}
console.log(JSON.stringify(report));
process.exit(0);
