// SDK sessions that write notes through use_tool create_file into a folder
// of the root module, one after another each, until a stop file appears;
// a session that fails (the service or its database away) is opened anew.
// Prints one JSON report: every note a writer was told was written, with
// the digest of what it sent, and the texts of the failures with their
// counts.
// Usage: node sdk-note-writers.mjs <mcp url> <email> <password> <folder> <writers> <stop file>
import { createHash, randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const sha256 = (text) => createHash('sha256').update(text).digest('hex');

async function session(mcp, email, password) {
  const provider = new Provider(email, password, {});
  await signIn(mcp, provider);
  const client = new Client({ name: 'note-writers', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcp), { authProvider: provider }));
  return client;
}

// Writes until `writing()` turns false; answers { done: [{file, digest}], failures }.
export async function writeNotes({ mcp, email, password, folder, writers, writing }) {
  const done = [];
  const failures = {};
  const failed = (text) => {
    const key = String(text).slice(0, 120);
    failures[key] = (failures[key] ?? 0) + 1;
  };
  const writer = async (w) => {
    let client = null;
    for (let n = 0; writing(); n++) {
      const file = `${folder}/w${w}-${n}.md`;
      const body = `# Writer ${w}, note ${n}\n\n${randomUUID()}\n`;
      try {
        client ??= await session(mcp, email, password);
        const answer = await client.callTool({ name: 'use_tool', arguments: { tool: 'create_file', module: 'root', args: { path: file, body } } });
        if (answer.isError !== true) done.push({ file, digest: sha256(body) });
        else failed(answer.content?.[0]?.text ?? '');
      } catch (e) {
        failed(e?.message ?? e);
        await client?.close().catch(() => {});
        client = null;
        await sleep(200);
      }
    }
    await client?.close().catch(() => {});
  };
  await Promise.all(Array.from({ length: writers }, (_, w) => writer(w)));
  return { done, failures };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [mcp, email, password, folder, writers, stopFile] = process.argv.slice(2);
  const report = await writeNotes({ mcp, email, password, folder, writers: Number(writers), writing: () => !existsSync(stopFile) });
  console.log(JSON.stringify(report));
  process.exit(0);
}
