// The official SDK client as a stock MCP client would use it: signs in
// through its OAuth provider, lists the session's tools and calls one.
// Prints one JSON report: {tools, answer} or {failure}.
// Usage: node sdk-call-tool.mjs <mcp url> <email> <password> <tool> <arguments as JSON>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';

const [mcpUrl, email, password, tool, args] = process.argv.slice(2);
const report = {};
try {
  const provider = new Provider(email, password, report);
  await signIn(mcpUrl, provider);
  const client = new Client({ name: 'sdk-call-tool', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider }));
  report.tools = (await client.listTools()).tools.map((t) => t.name);
  report.answer = await client.callTool({ name: tool, arguments: JSON.parse(args) });
  await client.close();
} catch (e) {
  report.failure = String(e && e.message ? e.message : e);
}
console.log(JSON.stringify(report));
