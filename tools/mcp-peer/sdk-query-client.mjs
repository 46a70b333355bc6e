// The official SDK client, signed in through its OAuth provider, using the
// session tools: lists them, runs one query, and calls a tool the session
// does not list. Prints one JSON report.
// Usage: node sdk-query-client.mjs <mcp url> <email> <password> <module> <sql>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';
import { failureText } from './failure-text.mjs';

const [mcpUrl, email, password, module, sql] = process.argv.slice(2);
const report = {};
const provider = new Provider(email, password, report);
try {
  await signIn(mcpUrl, provider);

  const client = new Client({ name: 'sdk-query-peer', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider }));
  const listed = (await client.listTools()).tools;
  report.tools = listed.map((t) => t.name);
  report.descriptions = listed.map((t) => t.description);
  report.answer = await client.callTool({ name: 'query', arguments: { module, sql } });
  report.unlisted = await client.callTool({ name: 'read_file_section', arguments: { module, path: 'README.md' } }).then(
    (r) => ({ answered: r }),
    (e) => ({ code: e.code, message: e.message }),
  );
  await client.close();
} catch (e) {
  report.failure = failureText(e);
}
console.log(JSON.stringify(report));
