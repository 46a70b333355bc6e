// Opens one session with the official SDK client, prints what the server
// said at initialization and its tools list as one JSON line, and closes.
// Usage: node sdk-initialize.mjs <url>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { failureText } from './failure-text.mjs';

const [url] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: 'sdk-peer', version: '1.0.0' });
const report = {};
try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.instructions = client.getInstructions();
  report.tools = (await client.listTools()).tools;
  await transport.terminateSession();
} catch (e) {
  report.failure = failureText(e);
} finally {
  await client.close().catch(() => {});
}
console.log(JSON.stringify(report));
