// An OAuth 2 authorization server made with oidc-provider on 127.0.0.1, for
// testing the service as an OAuth client of remote MCP servers: dynamic
// registration, PKCE, resource indicators (opaque tokens for the named
// resource), refresh tokens, revocation, introspection for the resource
// server (client "resource-server", secret "rs-secret") and the provider's
// own sign-in and consent pages (any login and password). Prints
// "listening <port>" once ready and runs until killed. GET /stats answers
// {clients: [client_name…], refresh_grants, requests}.
// Usage: node oidc-server.mjs
import http from 'node:http';
import Provider from 'oidc-provider';

const stats = { clients: [], refresh_grants: 0, requests: 0 };

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients: [{ client_id: 'resource-server', client_secret: 'rs-secret', redirect_uris: [], response_types: [], grant_types: [] }],
  features: {
    devInteractions: { enabled: true },
    registration: { enabled: true },
    revocation: { enabled: true },
    introspection: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: (ctx, client, oneOf) => oneOf ?? undefined,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, resourceIndicator) => ({
        scope: 'mcp',
        audience: resourceIndicator,
        accessTokenTTL: 3600,
        accessTokenFormat: 'opaque',
      }),
    },
  },
  scopes: ['openid', 'offline_access', 'mcp'],
  issueRefreshToken: () => true,
  rotateRefreshToken: false,
  findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id }) }),
  // The resource server's introspection sees every token.
  extraClientMetadata: { properties: [] },
});
provider.proxy = false;
provider.on('registration_create.success', (ctx, client) => stats.clients.push(client.clientName));
provider.on('grant.success', (ctx) => {
  if (ctx.oidc.params?.grant_type === 'refresh_token') stats.refresh_grants++;
});

const callback = provider.callback();
server.on('request', (req, res) => {
  if (req.url === '/stats') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(stats));
    return;
  }
  stats.requests++;
  callback(req, res);
});
console.log(`listening ${server.address().port}`);
