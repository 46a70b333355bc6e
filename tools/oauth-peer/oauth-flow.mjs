// Drives the authorization server with oauth4webapi: discovery, dynamic
// registration of a public client, code + PKCE (the form signed in as a
// browser posts it), the code replayed, refresh, revocation and the revoked
// refresh token refused. Prints one JSON report.
// Usage: node oauth-flow.mjs <issuer> <email> <password>
import * as oauth from 'oauth4webapi';
import { signInThroughPage } from './sign-in.mjs';

const [issuerText, email, password] = process.argv.slice(2);
const issuer = new URL(issuerText);
const insecure = { [oauth.allowInsecureRequests]: true };
const report = {};
const errorOf = (e) => (e instanceof oauth.ResponseBodyError ? e.error : String(e && e.message ? e.message : e));

try {
  const as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, { ...insecure, algorithm: 'oauth2' }));
  report.discovered = as.token_endpoint === new URL('/token', issuer).href;

  const redirectUri = 'http://127.0.0.1:9/callback';
  const registered = await oauth.processDynamicClientRegistrationResponse(
    await oauth.dynamicClientRegistrationRequest(
      as,
      { redirect_uris: [redirectUri], token_endpoint_auth_method: 'none', client_name: 'oauth4webapi peer' },
      insecure,
    ),
  );
  report.registered = registered.client_id.startsWith('kavro-dcr.');
  const client = { client_id: registered.client_id, token_endpoint_auth_method: 'none' };
  const clientAuth = oauth.None();

  const verifier = oauth.generateRandomCodeVerifier();
  const state = oauth.generateRandomState();
  const resource = new URL('/mcp', issuer).href;
  const url = new URL(as.authorization_endpoint);
  url.search = new URLSearchParams({
    response_type: 'code',
    client_id: client.client_id,
    redirect_uri: redirectUri,
    state,
    code_challenge: await oauth.calculatePKCECodeChallenge(verifier),
    code_challenge_method: 'S256',
    resource,
    scope: `${resource} offline_access`,
  }).toString();
  const landed = await signInThroughPage(url, email, password);
  report.landed = landed.origin + landed.pathname;
  const params = oauth.validateAuthResponse(as, client, landed, state);
  report.iss = landed.searchParams.get('iss');

  const exchange = () =>
    oauth.authorizationCodeGrantRequest(as, client, clientAuth, params, redirectUri, verifier, {
      ...insecure,
      additionalParameters: { resource },
    });
  const tokens = await oauth.processAuthorizationCodeResponse(as, client, await exchange());
  report.access = tokens.access_token.slice(0, 9);
  report.refresh = tokens.refresh_token.slice(0, 9);
  report.expires_in = tokens.expires_in;

  report.replay = await exchange()
    .then((r) => oauth.processAuthorizationCodeResponse(as, client, r))
    .then(() => 'accepted', errorOf);

  const refreshed = await oauth.processRefreshTokenResponse(
    as, client, await oauth.refreshTokenGrantRequest(as, client, clientAuth, tokens.refresh_token, insecure));
  report.rotated = refreshed.refresh_token !== tokens.refresh_token;

  await oauth.processRevocationResponse(
    await oauth.revocationRequest(as, client, clientAuth, refreshed.refresh_token, insecure));
  report.revoked = 'ok';
  report.after_revocation = await oauth
    .refreshTokenGrantRequest(as, client, clientAuth, refreshed.refresh_token, insecure)
    .then((r) => oauth.processRefreshTokenResponse(as, client, r))
    .then(() => 'accepted', errorOf);
} catch (e) {
  report.failure = errorOf(e);
}
console.log(JSON.stringify(report));
