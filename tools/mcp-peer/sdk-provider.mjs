// The OAuth client provider the SDK peers sign in with: a public client that
// registers itself and signs the user in on the authorize page as a browser
// posts the form, keeping what the SDK hands it.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { signInThroughPage } from '../oauth-peer/sign-in.mjs';

export class Provider {
  // `report.authorize_params` gets the authorize request's parameter names.
  constructor(email, password, report) {
    this.email = email;
    this.password = password;
    this.report = report;
    this.saved = {};
    this.landed = undefined;
  }
  get redirectUrl() {
    return 'http://127.0.0.1:9/callback';
  }
  get clientMetadata() {
    return {
      client_name: 'sdk peer',
      redirect_uris: [this.redirectUrl],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() {
    return 'sdk-state';
  }
  clientInformation() {
    return this.saved.client;
  }
  saveClientInformation(info) {
    this.saved.client = info;
  }
  tokens() {
    return this.saved.tokens;
  }
  saveTokens(tokens) {
    this.saved.tokens = tokens;
  }
  async redirectToAuthorization(url) {
    this.report.authorize_params = [...url.searchParams.keys()].sort();
    this.landed = await signInThroughPage(url, this.email, this.password);
  }
  saveCodeVerifier(verifier) {
    this.saved.verifier = verifier;
  }
  codeVerifier() {
    return this.saved.verifier;
  }
}

// The SDK's way in: a first connection meets the challenge and sends the
// user to the authorize page, then the code is exchanged for tokens, which
// `provider` keeps for the next connection.
export async function signIn(mcpUrl, provider) {
  const first = new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider });
  await new Client({ name: 'sdk-sign-in', version: '1.0.0' })
    .connect(first)
    .catch((e) => {
      if (!(e instanceof UnauthorizedError)) throw e;
    });
  await first.finishAuth(provider.landed.searchParams.get('code'));
}
