// Signs in through the official SDK's OAuth road (registration, the sign-in
// page, the code exchange) and prints the access token, the bearer the
// service's HTTP APIs take (for one, /api/git/tokens mints a hosted git
// token). Exits 1 with the reason on standard error when the sign-in fails.
// Usage: node sdk-access-token.mjs <mcp url> <email> <password>
import { Provider, signIn } from './sdk-provider.mjs';

const [mcpUrl, email, password] = process.argv.slice(2);
const provider = new Provider(email, password, {});
try {
  await signIn(mcpUrl, provider);
  console.log(provider.tokens().access_token);
  process.exit(0);
} catch (e) {
  console.error(String(e && e.message ? e.message : e));
  process.exit(1);
}
