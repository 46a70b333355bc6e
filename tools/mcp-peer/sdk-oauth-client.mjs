// The official SDK client with its OAuth client provider against the MCP
// endpoint: the 401 challenge leads it to the protected-resource and
// authorization-server metadata, it registers itself, sends the user to the
// authorize page (signed in here as a browser posts the form), exchanges
// the code with PKCE, reaches the tools, and refreshes its tokens.
// Prints one JSON report.
// Usage: node sdk-oauth-client.mjs <mcp url> <email> <password>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { auth, UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { Provider } from './sdk-provider.mjs';
import { failureText } from './failure-text.mjs';

const [mcpUrl, email, password] = process.argv.slice(2);
const report = {};

const provider = new Provider(email, password, report);
try {
  const first = new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider });
  const refused = await new Client({ name: 'sdk-oauth-peer', version: '1.0.0' })
    .connect(first)
    .then(() => 'connected', (e) => (e instanceof UnauthorizedError ? 'unauthorized' : String(e)));
  report.without_token = refused;
  report.registered = (provider.saved.client?.client_id ?? '').startsWith('kavro-dcr.');
  report.code = (provider.landed?.searchParams.get('code') ?? '').startsWith('kavro-code-');
  report.state = provider.landed?.searchParams.get('state');
  report.iss = provider.landed?.searchParams.get('iss');
  await first.finishAuth(provider.landed.searchParams.get('code'));
  report.access = provider.saved.tokens.access_token.slice(0, 9);

  const client = new Client({ name: 'sdk-oauth-peer', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider });
  await client.connect(transport);
  report.session = transport.sessionId ? 'yes' : 'no';
  report.tools = (await client.listTools()).tools.map((t) => t.name);

  const before = provider.saved.tokens.refresh_token;
  report.refresh = await auth(provider, { serverUrl: new URL(mcpUrl) });
  report.rotated = provider.saved.tokens.refresh_token !== before;
  await client.close();
} catch (e) {
  report.failure = failureText(e);
}
console.log(JSON.stringify(report));
