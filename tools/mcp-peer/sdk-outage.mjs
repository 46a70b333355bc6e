// Eight connections of the official SDK client on one grant (one sign-in,
// one OAuth provider keeping its tokens) ride out a database outage. Each
// connection calls a tool; then, once the file "down" is in <signal dir>,
// each keeps calling (one call at a time, the next after the last was
// answered) until the file "up" is there, and afterwards while it is asked
// to try again, until a call goes through or is refused for good. Lines on
// standard output say where it is: {"ready":true} once every connection has
// made a call, {"met":true} once every connection has had an answer during
// the outage, {"up_seen":true} once it has seen "up" and counts no more
// answers as the outage's, then the report: per connection the answers met during the
// outage and its last answer; how often the SDK asked to sign in again or
// saved new tokens; a refresh of the grant during the outage and after it.
// Exits 1 on a failure of its own (the report's "failure").
// Usage: node sdk-outage.mjs <mcp url> <email> <password> <signal dir>
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';
import { failureText } from './failure-text.mjs';

const [mcpUrl, email, password, signals] = process.argv.slice(2);
const CONNECTIONS = 8;
// Only a hang meets these: the test waits for what ends each phase.
const PHASE_LIMIT_MS = 600_000;
const PAUSE_MS = 200;

const report = { connections: [] };
const provider = new Provider(email, password, report);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const say = (line) => console.log(JSON.stringify(line));

async function until(file) {
  const started = Date.now();
  while (!fs.existsSync(path.join(signals, file))) {
    if (Date.now() - started > PHASE_LIMIT_MS) throw new Error(`no ${file} signal`);
    await pause(100);
  }
}

// One tool call's outcome in a word: "ok", the HTTP status the transport
// met, or the protocol's error code.
async function call(client) {
  try {
    const answer = await client.callTool({ name: 'query', arguments: { module: 'root', sql: 'SELECT VALUE email FROM $auth;' } });
    return answer.isError ? `tool error: ${answer.content?.[0]?.text ?? ''}`.slice(0, 200) : 'ok';
  } catch (e) {
    if (e && typeof e.code === 'number' && e.code >= 100 && e.code < 600) return `http ${e.code}`;
    if (e && e.constructor && e.constructor.name === 'UnauthorizedError') return 'unauthorized';
    return `error: ${String(e && e.message ? e.message : e)}`.slice(0, 200);
  }
}

// A refresh of the grant straight at the token endpoint, with the refresh
// token the SDK keeps: its status and error.
async function refresh() {
  const tokenUrl = new URL('/token', mcpUrl);
  const answer = await fetch(tokenUrl, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'refresh_token',
      refresh_token: provider.tokens().refresh_token,
      client_id: provider.clientInformation().client_id,
    }),
  });
  const body = await answer.json().catch(() => ({}));
  return { status: answer.status, error: body.error ?? null };
}

try {
  await signIn(mcpUrl, provider);
  let signIns = 0;
  let tokensSaved = 0;
  // Signed in once: the SDK asking for the sign-in page again is what
  // signing out for good looks like from here.
  provider.redirectToAuthorization = async () => {
    signIns += 1;
    throw new Error('the SDK asked to sign in again');
  };
  const save = provider.saveTokens.bind(provider);
  provider.saveTokens = (tokens) => {
    tokensSaved += 1;
    save(tokens);
  };

  const clients = [];
  for (let i = 0; i < CONNECTIONS; i++) {
    const client = new Client({ name: `sdk-outage-${i}`, version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider }));
    clients.push(client);
  }
  const first = await Promise.all(clients.map(call));
  if (first.some((o) => o !== 'ok')) throw new Error(`a first call failed: ${JSON.stringify(first)}`);
  say({ ready: true });

  await until('down');
  const up = until('up');
  let isUp = false;
  // Said once no answer is counted as met during the outage any more: the
  // test starts the database again only after this line.
  void up.then(() => {
    isUp = true;
    say({ up_seen: true });
  }, () => {});
  const during = clients.map(() => []);
  let met = 0;
  const outage = clients.map(async (client, i) => {
    while (!isUp) {
      const outcome = await call(client);
      if (isUp) break;
      if (during[i].length === 0 && ++met === CONNECTIONS) say({ met: true });
      if (!during[i].includes(outcome)) during[i].push(outcome);
      await pause(PAUSE_MS);
    }
  });
  report.refresh_during_outage = await refresh();
  await up;
  await Promise.all(outage);

  // Tried again while the service says to, or cannot be reached yet; any
  // other answer is the connection's last word.
  const after = await Promise.all(
    clients.map(async (client) => {
      const started = Date.now();
      for (;;) {
        const outcome = await call(client);
        const retry = outcome === 'http 503' || outcome.startsWith('error: fetch failed');
        if (!retry || Date.now() - started > PHASE_LIMIT_MS) return outcome;
        await pause(PAUSE_MS);
      }
    }),
  );
  report.connections = clients.map((_, i) => ({ during: during[i], after: after[i] }));
  report.sign_ins_after_the_first = signIns;
  report.tokens_saved_after_the_first = tokensSaved;
  report.refresh_after_outage = await refresh();
  await Promise.all(clients.map((c) => c.close()));
} catch (e) {
  report.failure = failureText(e, { stack: true });
}
say({ report });
process.exit(report.failure ? 1 : 0);
