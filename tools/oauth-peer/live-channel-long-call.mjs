// The database's JavaScript SDK on a module's live channel as a program
// runs it: the `ws` package as its socket (the bearer offered as a
// "kavro-bearer.<token>" subprotocol entry beside the SDK's own), its own
// reconnection, pings and query streaming left as they come. Every call the
// engine sends is traced in order: what it asked, when it was answered,
// each socket the SDK opened and how it closed, each websocket ping the
// service sent, and each reconnection.
//
// Modes:
//   long <marker> <secs>  a call that writes a view named <marker>, sleeps
//                         <secs> s and writes one named <marker>-after; an
//                         RPC ping is sent once the call went out, and the
//                         call's own answer is waited for.
//   idle                  nothing is asked: the channel is watched until the
//                         SDK's own pings were answered twice.
//   cut <marker> <secs>   the long call, with the link cut under it once the
//                         ping beside it was answered: the SDK opens a new
//                         socket, sends the call again there and waits for
//                         its answer.
// Prints one JSON report: { events, ping, answer, sockets, reconnections,
// status } or { failure, events }.
// Usage: node live-channel-long-call.mjs <origin> <module> <token> <mode> [marker secs]
import { Surreal, WebSocketEngine } from 'surrealdb';
import WebSocket from 'ws';

const [origin, module, token, mode, marker, secsText] = process.argv.slice(2);
const secs = Number(secsText ?? 0);
// Far past any wait below: what a wait did not see is told, not hung on.
const WAIT_MS = 240_000;
const started = Date.now();
const events = [];
const note = (what, more = {}) => events.push({ at: Date.now() - started, what, ...more });
const sockets = [];

class BearerSocket extends WebSocket {
  constructor(at, protocols) {
    const offered = protocols === undefined ? [] : typeof protocols === 'string' ? [protocols] : protocols;
    super(at, [...offered, `kavro-bearer.${token}`]);
    const n = sockets.push(this);
    note('socket', { n });
    this.on('ping', () => note('websocket ping', { n }));
    this.on('close', (code, reason) => note('closed', { n, code, reason: reason.toString() }));
  }
}

// The engine, with every call it sends traced: the SDK's own pings, its
// session's restoration and a call it sends again all go through send().
class TracedEngine extends WebSocketEngine {
  send(request, options) {
    const method = request.method;
    const text = method === 'query' ? String(request.params?.[0] ?? '').slice(0, 40) : undefined;
    note('sent', { method, text });
    const sent = super.send(request, options);
    sent.then(
      () => note('answered', { method, text }),
      (e) => note('failed', { method, text, message: String(e?.message ?? e) }),
    );
    return sent;
  }
}

let engine;
const db = new Surreal({
  engines: { ws: (context) => (engine = new TracedEngine(context)) },
  websocketImpl: BearerSocket,
});
db.subscribe('reconnecting', () => note('reconnecting'));
db.subscribe('error', (e) => note('error', { message: String(e?.message ?? e) }));

const timeout = (ms, what) =>
  new Promise((resolve) => setTimeout(() => resolve({ timedOut: what }), ms).unref());
const settled = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (e) => ({ ok: false, message: String(e?.message ?? e) }),
  );
// Resolves once `test` holds of the events (looked at every 20 ms), or with
// what did not happen past the wait.
const until = (test, what) =>
  new Promise((resolve) => {
    const deadline = Date.now() + WAIT_MS;
    const look = () => {
      if (test()) return resolve(true);
      if (Date.now() > deadline) return resolve({ timedOut: what });
      setTimeout(look, 20);
    };
    look();
  });
const count = (test) => events.filter(test).length;

const longCall = () =>
  db
    .query(
      "CREATE view SET name = $marker, renderer = 'table', query = '', visibility = 'module'; " +
        `RETURN sleep(${secs}s); ` +
        "CREATE view SET name = $after, renderer = 'table', query = '', visibility = 'module'; RETURN 'slept';",
      { marker, after: `${marker}-after` },
    )
    .collect();

const report = { mode };
try {
  const connecting = db.connect(`${origin.replace(/^http/, 'ws')}/api/app/${module}/rpc`);
  const opened = await Promise.race([connecting, timeout(WAIT_MS, 'the channel did not open')]);
  if (opened?.timedOut) throw new Error(opened.timedOut);
  if (mode === 'long' || mode === 'cut') {
    const call = settled(longCall());
    // The buffered query (after any streamed one the channel refused) has
    // gone out when its trace says so.
    const out = await until(() => count((e) => e.what === 'sent' && e.method === 'query') > 0, 'the call never went out');
    if (out !== true) throw new Error(out.timedOut);
    note('ping asked');
    report.ping = await Promise.race([settled(engine.send({ method: 'ping' })), timeout(WAIT_MS, 'no answer')]);
    note('ping settled');
    if (mode === 'cut') {
      note('cut');
      sockets.at(-1).terminate();
    }
    report.answer = await Promise.race([call, timeout(WAIT_MS + secs * 1000, 'no answer')]);
    note('call settled');
    if (report.answer.ok) report.answer.value = report.answer.value.map(String);
  } else if (mode === 'idle') {
    const watched = await until(
      () => count((e) => e.what === 'answered' && e.method === 'ping') >= 2 || count((e) => e.what === 'reconnecting') > 0,
      "the SDK's own pings were not answered twice",
    );
    if (watched !== true) report.unseen = watched.timedOut;
  }
  report.sockets = sockets.length;
  report.reconnections = count((e) => e.what === 'reconnecting');
  report.status = db.status;
} catch (e) {
  report.failure = String(e?.message ?? e);
} finally {
  await Promise.race([db.close().catch(() => undefined), timeout(10_000, 'close')]);
}
report.events = events;
console.log(JSON.stringify(report));
process.exit(0);
