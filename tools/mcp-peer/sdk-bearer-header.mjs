// The road of a client that is handed a bearer token instead of signing in
// itself, as the MCP Inspector's proxy is: the SDK's streamable HTTP
// transport with the token in an Authorization header and no OAuth provider,
// so a refusal reaches it only as the answer's status and body. Signs in
// once for a token, lists the tools with it, then tries the same with a
// token that is refused (the real one with its last character changed).
// Prints one JSON report: {tools, refused} (the refused connection's error
// message), or {failure}.
// Usage: node sdk-bearer-header.mjs <mcp url> <email> <password>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';
import { failureText } from './failure-text.mjs';

const [mcpUrl, email, password] = process.argv.slice(2);
const report = {};

async function connectWith(token) {
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'bearer-header-peer', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

try {
  const provider = new Provider(email, password, {});
  await signIn(mcpUrl, provider);
  const token = provider.tokens().access_token;
  const client = await connectWith(token);
  report.tools = (await client.listTools()).tools.map((t) => t.name);
  await client.close();
  const forged = token.slice(0, -1) + (token.endsWith('A') ? 'B' : 'A');
  report.refused = await connectWith(forged).then(
    () => 'connected',
    (e) => String(e && e.message ? e.message : e),
  );
} catch (e) {
  report.failure = failureText(e);
}
console.log(JSON.stringify(report));
process.exit(report.failure ? 1 : 0);
