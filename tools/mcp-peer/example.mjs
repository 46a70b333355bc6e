// A complete MCP client of the local stack: signs in with the official SDK's
// OAuth support, lists the tools, and reads one note through `use_tool`.
// A refused sign-in, connection or call is printed in one line, with exit 1.
// Usage: node tools/mcp-peer/example.mjs <mcp url> <email> <password> [path]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';

const [mcpUrl, email, password, path = 'notes/hello.md'] = process.argv.slice(2);

try {
  // The provider registers the client and posts the sign-in form as a browser
  // would; signIn() meets the endpoint's 401, signs in and exchanges the code,
  // so the provider holds the tokens for the connection below.
  const provider = new Provider(email, password, {});
  await signIn(mcpUrl, provider);

  // A transport is used once: the connection that works is a new one.
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider });
  const client = new Client({ name: 'my-client', version: '1.0.0' });
  await client.connect(transport);

  const { tools } = await client.listTools();
  const answer = await client.callTool({
    name: 'use_tool',
    arguments: { tool: 'read_file_section', module: 'root', args: { path } },
  });
  await client.close();
  // A tool that refuses answers with isError and its reason as the text.
  if (answer.isError) throw new Error(answer.content[0].text);
  // Printed once everything worked, so a failure is its one line alone.
  console.log('tools:', tools.map((t) => t.name).join(', '));
  console.log(answer.content[0].text);
} catch (e) {
  console.error(`example: ${String(e?.message ?? e).replace(/\s+/g, ' ')}`);
  // The SDK may still hold a connection open after a failure.
  process.exit(1);
}
