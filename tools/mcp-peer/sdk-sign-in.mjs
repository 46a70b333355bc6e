// Signs in through the SDK's OAuth provider (challenge, registration,
// authorize page, code exchange with PKCE) and prints {"access_token": …,
// "refresh_token": …, "client_id": …}, or {"failure": …}.
// Usage: node sdk-sign-in.mjs <mcp url> <email> <password>
import { Provider, signIn } from './sdk-provider.mjs';

const [mcpUrl, email, password] = process.argv.slice(2);
const provider = new Provider(email, password, {});
try {
  await signIn(mcpUrl, provider);
  console.log(JSON.stringify({
    access_token: provider.saved.tokens.access_token,
    refresh_token: provider.saved.tokens.refresh_token ?? null,
    client_id: provider.saved.client?.client_id ?? null,
  }));
} catch (e) {
  console.log(JSON.stringify({ failure: String(e && e.message ? e.message : e) }));
}
