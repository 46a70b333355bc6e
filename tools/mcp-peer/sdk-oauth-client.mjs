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
import { signInThroughPage } from '../oauth-peer/sign-in.mjs';

const [mcpUrl, email, password] = process.argv.slice(2);
const report = {};

class Provider {
  constructor() {
    this.saved = {};
    this.landed = undefined;
  }
  get redirectUrl() {
    return 'http://127.0.0.1:9/callback';
  }
  get clientMetadata() {
    return {
      client_name: 'sdk peer',
      redirect_uris: [this.redirectUrl],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() {
    return 'sdk-state';
  }
  clientInformation() {
    return this.saved.client;
  }
  saveClientInformation(info) {
    this.saved.client = info;
  }
  tokens() {
    return this.saved.tokens;
  }
  saveTokens(tokens) {
    this.saved.tokens = tokens;
  }
  async redirectToAuthorization(url) {
    report.authorize_params = [...url.searchParams.keys()].sort();
    this.landed = await signInThroughPage(url, email, password);
  }
  saveCodeVerifier(verifier) {
    this.saved.verifier = verifier;
  }
  codeVerifier() {
    return this.saved.verifier;
  }
}

const provider = new Provider();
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
  report.failure = String(e && e.message ? e.message : e);
}
console.log(JSON.stringify(report));
