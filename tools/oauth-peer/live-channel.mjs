// Opens a module's live channel from a Chromium page as a web app does: the
// socket offered the subprotocols "cbor" and "kavro-bearer.<token>", then one
// query and one use of another namespace, as binary frames that this side
// encodes and decodes with the surrealdb SDK's CBOR codec. Prints one JSON
// report: the protocol the server chose and the decoded answers.
// Usage: node live-channel.mjs <origin> <module> <token> <query> <foreign namespace>
import { CborCodec } from 'surrealdb';
import { launchChromium } from './chromium.mjs';

const [origin, module, token, query, foreign] = process.argv.slice(2);
const codec = CborCodec.DEFAULT;
const frames = [
  codec.encode({ id: 'q1', method: 'query', params: [query] }),
  codec.encode({ id: 'u1', method: 'use', params: [foreign, 'stage'] }),
].map((bytes) => Buffer.from(bytes).toString('base64'));

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  // A page of the service's own origin, as the web app's pages are.
  await page.goto(`${origin}/.well-known/oauth-authorization-server`);
  const url = `${origin.replace(/^http/, 'ws')}/api/app/${module}/rpc`;
  const seen = await page.evaluate(
    async (address, bearer, outgoing) => {
      const socket = new WebSocket(address, ['cbor', `kavro-bearer.${bearer}`]);
      socket.binaryType = 'arraybuffer';
      const replies = [];
      const toBytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const toBase64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
      const opened = await new Promise((resolve) => {
        socket.onopen = () => resolve(true);
        socket.onerror = () => resolve(false);
      });
      if (!opened) return { opened: false };
      const done = new Promise((resolve) => {
        socket.onmessage = (event) => {
          replies.push(toBase64(event.data));
          if (replies.length === outgoing.length) resolve();
        };
        setTimeout(resolve, 60000);
      });
      for (const frame of outgoing) socket.send(toBytes(frame));
      await done;
      const protocol = socket.protocol;
      socket.close(1000);
      await new Promise((resolve) => setTimeout(resolve, 300));
      return { opened: true, protocol, replies };
    },
    url,
    token,
    frames,
  );
  const answers = (seen.replies || []).map((b64) => codec.decode(new Uint8Array(Buffer.from(b64, 'base64'))));
  console.log(JSON.stringify({ opened: seen.opened, protocol: seen.protocol, answers }, (key, value) =>
    typeof value === 'bigint' ? Number(value) : value));
} catch (e) {
  console.log(JSON.stringify({ failure: String(e && e.message ? e.message : e) }));
} finally {
  await browser.close();
}
