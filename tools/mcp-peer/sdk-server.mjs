// An MCP server made with the official SDK over streamable HTTP on
// 127.0.0.1, for testing our client. Prints "listening <port>" once ready
// and runs until killed. Usage: node sdk-server.mjs [--json] [--token T]
// [--files DIR] [--many] [--auth-server URL] (DIR adds a read_file tool
// answering a file's text below it, the benchmarks' baseline; --many serves
// 40 tools on pages of 20, among them search__v2 and an echo whose
// description quotes the token; --auth-server publishes protected-resource
// metadata naming that authorization server and points to it from every
// 401). T may list several accepted tokens, separated by commas; with
// --introspect URL a token is accepted when that endpoint (RFC 7662, as
// client resource-server:rs-secret) calls it active for this resource.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const args = process.argv.slice(2);
const jsonAnswers = args.includes('--json');
const tokenAt = args.indexOf('--token');
const token = tokenAt >= 0 ? args[tokenAt + 1] : undefined;
const accepted = token === undefined ? [] : token.split(',').map((t) => `Bearer ${t}`);
const authServerAt = args.indexOf('--auth-server');
const authServer = authServerAt >= 0 ? args[authServerAt + 1] : undefined;
const introspectAt = args.indexOf('--introspect');
const introspect = introspectAt >= 0 ? args[introspectAt + 1] : undefined;

async function activeToken(authorization) {
  if (!authorization || !authorization.startsWith('Bearer ')) return false;
  const answer = await fetch(introspect, {
    method: 'POST',
    headers: {
      'content-type': 'application/x-www-form-urlencoded',
      authorization: `Basic ${Buffer.from('resource-server:rs-secret').toString('base64')}`,
    },
    body: new URLSearchParams({ token: authorization.slice(7) }).toString(),
  });
  const info = await answer.json();
  return info.active === true;
}
const filesAt = args.indexOf('--files');
const files = filesAt >= 0 ? path.resolve(args[filesAt + 1]) : undefined;
const many = args.includes('--many');
const pageSize = 20;

function newServer() {
  const server = new McpServer({ name: 'sdk-test-server', version: '2.0.0' });
  server.registerTool('add', { description: 'Adds two numbers', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }));
  server.registerTool('echo', { description: many ? `Echoes text (served for ${token})` : 'Echoes text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));
  server.registerTool('fail', { description: 'Always fails' },
    async () => ({ content: [{ type: 'text', text: 'it failed' }], isError: true }));
  if (files !== undefined) {
    server.registerTool('read_file', { description: 'Reads a file below the served folder', inputSchema: { path: z.string() } },
      async ({ path: wanted }) => {
        const full = path.resolve(files, wanted);
        if (!full.startsWith(files + path.sep)) return { content: [{ type: 'text', text: 'outside the folder' }], isError: true };
        return { content: [{ type: 'text', text: await readFile(full, 'utf8') }] };
      });
  }
  if (many) {
    server.registerTool('search__v2', { description: 'Searches, second version', inputSchema: { q: z.string() } },
      async ({ q }) => ({ content: [{ type: 'text', text: `found ${q}` }] }));
    for (let n = 5; n <= 40; n++) {
      const name = `tool_${String(n).padStart(2, '0')}`;
      server.registerTool(name, { description: `Filler tool ${n}` }, async () => ({ content: [{ type: 'text', text: name }] }));
    }
    // The SDK lists every tool at once; page its answer by an offset cursor.
    const listAll = server.server._requestHandlers.get('tools/list');
    server.server.setRequestHandler(ListToolsRequestSchema, async (request, extra) => {
      const all = (await listAll(request, extra)).tools;
      const from = Number(request.params?.cursor ?? 0);
      const page = { tools: all.slice(from, from + pageSize) };
      if (from + pageSize < all.length) page.nextCursor = String(from + pageSize);
      return page;
    });
  }
  return server;
}

const transports = new Map();
let deleted = 0;

// A request that fails (its client gone before the whole body came, a body
// that is not JSON, a transport that gives up) ends that request alone,
// told on stderr: an error left to the process ended the server at the
// first client that cut a request short, and every test after it was
// refused.
const httpServer = http.createServer((req, res) => {
  serve(req, res).catch((e) => {
    console.error(`sdk-server: ${req.method} ${req.url} failed: ${e?.message ?? e}`);
    if (!res.headersSent) res.writeHead(e instanceof SyntaxError ? 400 : 500, { 'content-type': 'text/plain' });
    res.end();
  });
});

async function serve(req, res) {
  if (req.url === '/stats') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ sessions: transports.size, deleted }));
    return;
  }
  const here = `http://127.0.0.1:${httpServer.address().port}`;
  if (authServer !== undefined && req.url === '/.well-known/oauth-protected-resource/mcp') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ resource: `${here}/mcp`, authorization_servers: [authServer] }));
    return;
  }
  const refused = introspect !== undefined ? !(await activeToken(req.headers.authorization))
    : token !== undefined && !accepted.includes(req.headers.authorization);
  if (refused) {
    const headers = { 'content-type': 'text/plain' };
    if (authServer !== undefined) {
      headers['www-authenticate'] = `Bearer resource_metadata="${here}/.well-known/oauth-protected-resource/mcp"`;
    }
    res.writeHead(401, headers);
    res.end('unauthorized');
    return;
  }
  let body;
  if (req.method === 'POST') {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  }
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport && req.method === 'POST' && !sid && isInitializeRequest(body)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: jsonAnswers,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId && transports.delete(transport.sessionId)) deleted++;
    };
    await newServer().connect(transport);
  }
  if (!transport) {
    res.writeHead(sid ? 404 : 400, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'no session' }, id: null }));
    return;
  }
  await transport.handleRequest(req, res, body);
}

httpServer.listen(0, '127.0.0.1', () => {
  console.log(`listening ${httpServer.address().port}`);
});
