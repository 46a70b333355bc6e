// The official SDK client's sign-in, kept in a file between two runs, as a
// client keeps its registration and tokens across a restart of the service.
// "sign-in": the SDK registers itself and signs the user in through its
// OAuth provider, and the file gets what the provider was handed. "again":
// from the file, the kept access token's answer at /mcp, the kept refresh
// token's answer at /token (with the kept client id, as the SDK sends it),
// and then the SDK's own connection with the refreshed tokens and the tools
// it lists. Prints one JSON report; exits 1 at once when a step fails (the
// report's "failure").
// Usage: node sdk-kept-sign-in.mjs <mcp url> <email> <password> <file> sign-in|again
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { mcpInitializeStatus } from '../oauth-peer/sign-in.mjs';
import { Provider, signIn } from './sdk-provider.mjs';
import { failureText } from './failure-text.mjs';

const [mcpUrl, email, password, file, mode] = process.argv.slice(2);
const report = {};
const provider = new Provider(email, password, report);

try {
  if (mode === 'sign-in') {
    await signIn(mcpUrl, provider);
    fs.writeFileSync(file, JSON.stringify({ client: provider.saved.client, tokens: provider.saved.tokens }), { mode: 0o600 });
    report.registered = (provider.saved.client?.client_id ?? '').startsWith('kavro-dcr.');
  } else if (mode === 'again') {
    const kept = JSON.parse(fs.readFileSync(file, 'utf8'));
    report.access = await mcpInitializeStatus(mcpUrl, kept.tokens.access_token, 'kept-sign-in');
    const refreshed = await fetch(new URL('/token', mcpUrl), {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'refresh_token',
        refresh_token: kept.tokens.refresh_token,
        client_id: kept.client.client_id,
        resource: mcpUrl,
      }),
    });
    const body = await refreshed.json().catch(() => ({}));
    report.refresh = { status: refreshed.status, error: body.error ?? null, error_description: body.error_description ?? null };
    if (refreshed.ok) {
      provider.saved = { client: kept.client, tokens: body };
      const client = new Client({ name: 'kept-sign-in', version: '1.0.0' });
      await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider }));
      report.tools = (await client.listTools()).tools.map((t) => t.name);
      await client.close();
    }
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
} catch (e) {
  report.failure = failureText(e, { stack: true });
  console.log(JSON.stringify(report));
  process.exit(1);
}
console.log(JSON.stringify(report));
