// A loopback stand-in for a messages-kind AI provider, for the web app's
// browser test: the first request of a reply asks for the `query` tool
// (which waits for the asker's approval), the request that carries the
// tool's result is answered with text quoting that result, streamed in
// small pieces so the page shows the reply as it is written. A message
// asking which tools it has is answered with the names of the tools the
// request offered, so a page shows what a bot may call; "Note <n> …" is
// answered "Noted <n>." without a tool, "Say <text>" with the text,
// "Quote <n>" with n ">" (a reply that nests n quotes) and "Slow <n>" with
// the words "word1" to "word<n>", four a second (a reply that takes a
// while, whatever the reader does meanwhile). POST /kv-close
// stops the provider: it answers, then listens no more and drops every
// connection, so the next reply finds nothing at its address.
// Usage: node fake-model.mjs; prints {"port": N} once listening.
import http from 'node:http';

const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

function start(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(event('message_start', { message: { usage: { input_tokens: 4 } } }));
}

function finish(res, stop) {
  res.write(event('message_delta', { delta: { stop_reason: stop }, usage: { output_tokens: 2 } }));
  res.write(event('message_stop', {}));
  res.end();
}

// The text of the last message when it is the asker's words (not a tool's
// result), else null.
function askerText(messages) {
  const last = messages[messages.length - 1];
  if (!last || last.role !== 'user') return null;
  if (typeof last.content === 'string') return last.content;
  if (!Array.isArray(last.content) || last.content.some((b) => b.type === 'tool_result')) return null;
  return last.content.map((b) => (b.type === 'text' ? b.text : '')).join('');
}

// In small pieces, so a page shows the reply as it is written; a long one
// in larger pieces.
async function streamText(res, text, piece = 6) {
  for (let i = 0; i < text.length; i += piece) {
    res.write(event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: text.slice(i, i + piece) } }));
    await new Promise((r) => setTimeout(r, 40));
  }
  finish(res, 'end_turn');
}

// One word at a time, `gap` ms apart.
async function streamWords(res, count, gap = 250) {
  for (let i = 1; i <= count; i++) {
    res.write(event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: `${i > 1 ? ' ' : ''}word${i}` } }));
    await new Promise((r) => setTimeout(r, gap));
  }
  finish(res, 'end_turn');
}

function toolResultText(messages) {
  for (const m of [...messages].reverse()) {
    if (!Array.isArray(m.content)) continue;
    for (const block of m.content) {
      if (block.type === 'tool_result') {
        const c = block.content;
        if (typeof c === 'string') return c;
        if (Array.isArray(c)) return c.map((x) => x.text ?? '').join('');
      }
    }
  }
  return null;
}

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/kv-close') {
    res.writeHead(204).end(() => {
      server.close();
      server.closeAllConnections();
    });
    return;
  }
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', async () => {
    let request = {};
    try {
      request = JSON.parse(body);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const messages = request.messages ?? [];
    const asked = askerText(messages);
    const result = asked === null ? toolResultText(messages) : null;
    start(res);
    // A note for the record is acknowledged at once, so a test can make a
    // conversation longer than a page of its history.
    const note = asked === null ? null : /^note (\d+)\b/i.exec(asked.trim());
    if (note) {
      await streamText(res, `Noted ${note[1]}.`);
      return;
    }
    const say = asked === null ? null : /^say (\S[\s\S]*)$/i.exec(asked.trim());
    if (say) {
      await streamText(res, say[1], 200);
      return;
    }
    const slow = asked === null ? null : /^slow (\d+)\b/i.exec(asked.trim());
    if (slow) {
      await streamWords(res, Number(slow[1]));
      return;
    }
    const quote = asked === null ? null : /^quote (\d+)\b/i.exec(asked.trim());
    if (quote) {
      await streamText(res, '>'.repeat(Number(quote[1])), 2000);
      return;
    }
    if (asked !== null && /which tools/i.test(asked)) {
      const names = (request.tools ?? []).map((t) => t.name).sort();
      await streamText(res, `My tools: ${names.join(', ')}.`);
      return;
    }
    if (result === null) {
      res.write(event('content_block_start', { index: 0, content_block: { type: 'tool_use', id: 'tu_sum', name: 'query' } }));
      res.write(event('content_block_delta', {
        index: 0,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify({ module: 'root', sql: 'RETURN 40 + 2;' }) },
      }));
      res.write(event('content_block_stop', { index: 0 }));
      finish(res, 'tool_use');
      return;
    }
    await streamText(res, `The database says: ${result.replace(/\s+/g, ' ').slice(0, 200)}`);
  });
});

server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
