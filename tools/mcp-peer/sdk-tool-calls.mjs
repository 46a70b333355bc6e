// The official SDK client, signed in through its OAuth provider, lists the
// session's tools and makes a list of tool calls, in order. A call may carry
// "follow": "after" (call again with args.after taken from the answer while
// the answer says truncated) or "revision" (call once more with args.revision
// from the answer: a preview, then its confirmation). Prints one JSON report
// with each answer, or the protocol error {code, message} of a refused call.
// A call with "cancelAfterMs" is cancelled that long after it went out (the
// SDK sends notifications/cancelled); its entry is then {cancelled, message}.
// A call with "dropAfterMs" is dropped that long after it went out: the
// client closes its connections and sends nothing more, no cancel and no
// session end; its entry is {dropped, message} and it is the last call made.
// With "whenFile" (a path) either of them happens once that file exists
// instead, the time counted from then: the test says when the call has got
// far enough.
// A call waits up to ten minutes for its answer, or "timeoutMs": the SDK's
// own minute is shorter than a slow machine takes to make a child module
// (its app is built), and its "Request timed out" would stand in for the
// answer a test reads.
// Exits 1 at once when the sign-in or a step fails (the report's "failure").
// Usage: node sdk-tool-calls.mjs <mcp url> <email> <password> <calls as JSON>
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Provider, signIn } from './sdk-provider.mjs';
import { failureText } from './failure-text.mjs';

const [mcpUrl, email, password, plan] = process.argv.slice(2);
const report = {};
const provider = new Provider(email, password, report);

const textOf = (answer) => (answer.content && answer.content[0] ? answer.content[0].text : '');

// Runs `act` `ms` after now, or after `file` appears when one is named;
// answers what forgets it.
function later(act, ms, file) {
  if (file === undefined) {
    const timer = setTimeout(act, ms);
    return () => clearTimeout(timer);
  }
  let timer;
  const watch = setInterval(() => {
    if (!fs.existsSync(file)) return;
    clearInterval(watch);
    timer = setTimeout(act, ms);
  }, 50);
  return () => {
    clearInterval(watch);
    clearTimeout(timer);
  };
}

const kCallTimeoutMs = 600_000;

async function call(client, transport, name, args, cancelAfterMs, dropAfterMs, timeoutMs = kCallTimeoutMs, whenFile) {
  if (dropAfterMs !== undefined) {
    const forget = later(() => transport.close(), dropAfterMs, whenFile);
    return client.callTool({ name, arguments: args }, undefined, { timeout: timeoutMs }).then(
      (answer) => answer,
      (e) => ({ dropped: true, message: String(e && e.message ? e.message : e) }),
    ).finally(forget);
  }
  if (cancelAfterMs === undefined) {
    return client.callTool({ name, arguments: args }, undefined, { timeout: timeoutMs }).then(
      (answer) => answer,
      (e) => ({ code: e.code, message: e.message }),
    );
  }
  const abort = new AbortController();
  const forget = later(() => abort.abort('cancelled by the peer'), cancelAfterMs, whenFile);
  return client.callTool({ name, arguments: args }, undefined, { signal: abort.signal, timeout: timeoutMs }).then(
    (answer) => answer,
    async (e) => {
      // The SDK sends notifications/cancelled without waiting for it; a ping
      // after it keeps a close that follows from cutting it off.
      await client.ping().catch(() => {});
      return { cancelled: abort.signal.aborted, message: String(e && e.message ? e.message : e) };
    },
  ).finally(forget);
}

// Follows `after` or `revision` through the tool's inner args (use_tool) or
// its own arguments.
function withArg(args, key, value) {
  const next = structuredClone(args);
  if (next.args && typeof next.args === 'object') next.args[key] = value;
  else next[key] = value;
  return next;
}

try {
  await signIn(mcpUrl, provider);
  const client = new Client({ name: 'sdk-tool-calls-peer', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider });
  await client.connect(transport);
  const listed = (await client.listTools()).tools;
  report.tools = listed.map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema }));
  report.answers = [];
  for (const step of JSON.parse(plan)) {
    const answers = [];
    let args = step.arguments;
    for (let n = 0; n < 100; n++) {
      const answer = await call(client, transport, step.name, args, step.cancelAfterMs, step.dropAfterMs,
        step.timeoutMs, step.whenFile);
      answers.push(answer);
      if (answer.dropped) break;
      if (!step.follow || answer.code !== undefined || answer.isError) break;
      const shown = JSON.parse(textOf(answer));
      if (step.follow === 'after') {
        if (!shown.truncated) break;
        args = withArg(args, 'after', shown.after);
      } else if (step.follow === 'revision') {
        if (n > 0) break;
        args = withArg(args, 'revision', shown.revision);
      }
    }
    report.answers.push(answers);
    if (answers.at(-1)?.dropped) break;
  }
  await client.close();
} catch (e) {
  report.failure = failureText(e);
}
console.log(JSON.stringify(report));
// The SDK may keep a connection open after a failure; the report is out, so
// end now, and say by the status whether it went through.
process.exit(report.failure ? 1 : 0);
