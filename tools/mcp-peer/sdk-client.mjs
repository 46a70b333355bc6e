// Drives an MCP server over streamable HTTP with the official SDK client,
// once per protocol version the SDK offers, and prints one JSON report per
// line. Usage: node sdk-client.mjs <url> [version ...]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { SUPPORTED_PROTOCOL_VERSIONS, EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { failureText } from './failure-text.mjs';

const [url, ...wanted] = process.argv.slice(2);
const versions = wanted.length ? wanted : SUPPORTED_PROTOCOL_VERSIONS;

async function run(version) {
  const report = { offered: version };
  const transport = new StreamableHTTPClientTransport(new URL(url));
  // The client always asks for its newest version; rewrite the handshake so
  // each version the SDK speaks is tried.
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === 'initialize') message.params.protocolVersion = version;
    return send(message, options);
  };
  const client = new Client({ name: 'sdk-peer', version: '1.0.0' });
  try {
    await client.connect(transport);
    report.negotiated = transport.protocolVersion;
    report.session = transport.sessionId ? 'yes' : 'no';
    report.server = client.getServerVersion();
    report.instructions = client.getInstructions();
    const tools = await client.listTools();
    report.tools = tools.tools.map((t) => t.name);
    const echo = await client.callTool({ name: 'echo', arguments: { text: 'hi there' } });
    report.echo = echo.content[0].text;
    const progress = [];
    const slow = await client.callTool({ name: 'progress', arguments: {} }, undefined, {
      onprogress: (p) => progress.push(p.progress),
    });
    report.progress = progress;
    report.progress_result = slow.content[0].text;
    const missing = await client.callTool({ name: 'nope', arguments: {} }).catch((e) => ({ error: e.code, message: e.message }));
    report.missing_tool = missing;
    await client.ping();
    report.ping = 'ok';
    report.prompts = (await client.listPrompts()).prompts.length;
    report.resources = (await client.listResources()).resources.length;
    const unknown = await client
      .request({ method: 'frobnicate/now', params: {} }, EmptyResultSchema)
      .then(() => ({ error: 0 }))
      .catch((e) => ({ error: e.code, message: e.message }));
    report.unknown = unknown;
    await transport.terminateSession();
    report.terminated = transport.sessionId === undefined ? 'yes' : 'no';
  } catch (e) {
    report.failure = failureText(e);
  } finally {
    await client.close().catch(() => {});
  }
  return report;
}

for (const v of versions) {
  console.log(JSON.stringify(await run(v)));
}
