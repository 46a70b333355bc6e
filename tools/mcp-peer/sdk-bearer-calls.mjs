// The official SDK client with a bearer token it was handed (one a sign-in
// made before), in an Authorization header and no OAuth provider, so it
// never signs in again: it connects, makes a list of tool calls in order
// ({name, arguments} each) and prints one JSON report, {connected, answers}
// with each answer or the protocol error {code, message} of a refused call,
// or {failure} with why it could not connect.
// Usage: node sdk-bearer-calls.mjs <mcp url> <access token> <calls as JSON>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { failureText } from './failure-text.mjs';

const [mcpUrl, token, plan] = process.argv.slice(2);
const report = {};
try {
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'bearer-calls-peer', version: '1.0.0' });
  await client.connect(transport);
  report.connected = true;
  report.answers = [];
  for (const { name, arguments: args } of JSON.parse(plan)) {
    report.answers.push(await client.callTool({ name, arguments: args }).then(
      (answer) => answer,
      (e) => ({ code: e.code, message: e.message }),
    ));
  }
  await client.close();
} catch (e) {
  report.failure = failureText(e);
}
console.log(JSON.stringify(report));
