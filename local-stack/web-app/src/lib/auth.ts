// Sign-in with the service's authorization server: authorization code with
// S256 PKCE and the first-party callback, tokens refreshed before they expire.
// Tokens live in sessionStorage: they stay with this tab, out of reach of
// other origins, and end with it.

import { reportAnswered, reportOutage } from "@/lib/availability";
import { appUrl, issuerUrl, requireConfig, stateKey } from "@/lib/config";

export interface Tokens {
  access: string;
  refresh?: string;
  expiresAt?: number;
}

type Listener = (tokens: Tokens | null) => void;

const listeners = new Set<Listener>();
let refreshTimer: number | undefined;
let refreshing: Promise<Tokens | null> | null = null;

// Refresh this long before the access token expires, so a request made at
// the last moment does not carry a token that lapses on the way.
const REFRESH_EARLY_MS = 60_000;

function base64url(bytes: Uint8Array): string {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function randomText(): string {
  return base64url(crypto.getRandomValues(new Uint8Array(32)));
}

// The module's own callback: the authorization server admits the account to
// the module the callback's path names, and the app server hands the code
// back to this module's app.
function callbackUri(): string {
  return appUrl("auth/callback");
}

export function currentTokens(): Tokens | null {
  const raw = sessionStorage.getItem(stateKey("tokens"));
  if (!raw) return null;
  try {
    const t = JSON.parse(raw) as Tokens;
    return typeof t.access === "string" ? t : null;
  } catch {
    return null;
  }
}

function store(tokens: Tokens | null): void {
  if (tokens) sessionStorage.setItem(stateKey("tokens"), JSON.stringify(tokens));
  else sessionStorage.removeItem(stateKey("tokens"));
  schedule(tokens);
  for (const l of listeners) l(tokens);
}

export function onTokens(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function schedule(tokens: Tokens | null): void {
  if (refreshTimer !== undefined) window.clearTimeout(refreshTimer);
  refreshTimer = undefined;
  if (!tokens?.refresh || !tokens.expiresAt) return;
  const wait = Math.max(1_000, tokens.expiresAt - Date.now() - REFRESH_EARLY_MS);
  refreshTimer = window.setTimeout(() => void refreshTokens(), Math.min(wait, 2_147_000_000));
}

interface TokenAnswer {
  access_token?: string;
  refresh_token?: string;
  expires_in?: number;
  error?: string;
  error_description?: string;
}

function fromAnswer(body: TokenAnswer, previous?: Tokens | null): Tokens {
  return {
    access: body.access_token as string,
    refresh: body.refresh_token ?? previous?.refresh,
    expiresAt: typeof body.expires_in === "number" ? Date.now() + body.expires_in * 1000 : undefined,
  };
}

async function postToken(
  form: Record<string, string>,
): Promise<{ ok: boolean; status: number; retryAfter: string | null; body: TokenAnswer }> {
  const answer = await fetch(issuerUrl("/token"), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(form),
  });
  const body = (await answer.json().catch(() => ({}))) as TokenAnswer;
  const retryAfter = answer.status === 503 ? answer.headers.get("retry-after") : null;
  return { ok: answer.ok, status: answer.status, retryAfter, body };
}

// The token endpoint refuses a refresh token with 400 (invalid_grant) or
// refuses the client with 401; any other failure says nothing of the
// sign-in.
function refusesRefresh(status: number): boolean {
  return status === 400 || status === 401;
}

export async function signIn(): Promise<void> {
  const c = requireConfig();
  const verifier = randomText();
  const state = randomText();
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
  sessionStorage.setItem(stateKey("sign-in"), JSON.stringify({ verifier, state, back: location.hash }));
  const url = new URL(issuerUrl("/authorize"));
  const query = new URLSearchParams({
    response_type: "code",
    client_id: c.mcpOAuthClientId,
    redirect_uri: callbackUri(),
    state,
    code_challenge: base64url(digest),
    code_challenge_method: "S256",
  });
  // After a sign-out the authorization server's own sign-in is not reused:
  // whoever signs in next types their address and password.
  if (localStorage.getItem(stateKey("signed-out")) === "1") query.set("prompt", "login");
  url.search = query.toString();
  location.assign(url.href);
}

// Completes the sign-in the callback brought back; answers the text to show
// when it cannot, or null once signed in.
export async function finishSignIn(query: URLSearchParams): Promise<string | null> {
  const c = requireConfig();
  const pending = JSON.parse(sessionStorage.getItem(stateKey("sign-in")) ?? "null") as {
    verifier: string;
    state: string;
    back?: string;
  } | null;
  sessionStorage.removeItem(stateKey("sign-in"));
  const code = query.get("code");
  // The code leaves the address bar before anything else happens.
  history.replaceState(null, "", `${location.pathname}${pending?.back && !pending.back.startsWith("#/auth") ? pending.back : "#/"}`);
  if (query.get("error")) return `Sign-in refused: ${query.get("error_description") ?? query.get("error")}`;
  if (!pending || !code || query.get("state") !== pending.state) {
    return "The sign-in could not be completed; start it again.";
  }
  const { ok, status, body } = await postToken({
    grant_type: "authorization_code",
    code,
    redirect_uri: callbackUri(),
    client_id: c.mcpOAuthClientId,
    code_verifier: pending.verifier,
  });
  if (!ok || !body.access_token) return `Sign-in refused: ${body.error_description ?? status}`;
  localStorage.removeItem(stateKey("signed-out"));
  store(fromAnswer(body));
  noteSignOutsSeen();
  return null;
}

export function refreshTokens(): Promise<Tokens | null> {
  if (refreshing) return refreshing;
  const previous = currentTokens();
  if (!previous?.refresh) return Promise.resolve(previous);
  // The service cannot renew the sign-in now (out of reach, or unable to
  // check it): the tokens stay, and the renewal is tried again shortly.
  const later = () => schedule({ ...previous, expiresAt: Date.now() + REFRESH_EARLY_MS + 15_000 });
  refreshing = (async () => {
    const sentAt = performance.now();
    try {
      const { ok, status, retryAfter, body } = await postToken({
        grant_type: "refresh_token",
        refresh_token: previous.refresh as string,
        client_id: requireConfig().mcpOAuthClientId,
      });
      if (ok && body.access_token) {
        reportAnswered(sentAt);
        const next = fromAnswer(body, previous);
        store(next);
        return next;
      }
      if (refusesRefresh(status)) {
        reportAnswered(sentAt);
        store(null);
        return null;
      }
      reportOutage("unavailable", retryAfter);
      later();
      return previous;
    } catch {
      reportOutage("unreachable");
      later();
      return previous;
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

// Each tab keeps its own tokens; a Sign out in one tab of this app tells
// the others through this key (a time, so every sign-out is a change).
const SIGN_OUT_KEY = "sign-out";
// The key's value when this tab signed in: a tab that was on another page
// at a sign-out heard no storage event, and finds the change on its return.
const SIGN_OUT_SEEN_KEY = "sign-out-seen";

function noteSignOutsSeen(): void {
  sessionStorage.setItem(stateKey(SIGN_OUT_SEEN_KEY), localStorage.getItem(stateKey(SIGN_OUT_KEY)) ?? "");
}

async function revoke(tokens: Tokens | null): Promise<void> {
  const c = requireConfig();
  for (const token of [tokens?.refresh, tokens?.access]) {
    if (!token) continue;
    await fetch(issuerUrl("/revoke"), {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ token, client_id: c.mcpOAuthClientId }),
    }).catch(() => undefined);
  }
}

export async function signOut(): Promise<void> {
  const tokens = currentTokens();
  const c = requireConfig();
  // A flag, never a token: it only asks the next sign-in for the form.
  localStorage.setItem(stateKey("signed-out"), "1");
  localStorage.setItem(stateKey(SIGN_OUT_KEY), String(Date.now()));
  // The authorization server's own sign-in ends before the page says the
  // person is signed out: a tab closed at any moment after that leaves no
  // sign-in behind for the next person.
  await endServerSignIn(c.mcpOAuthClientId, tokens?.refresh ?? tokens?.access);
  store(null);
  await revoke(tokens);
  location.assign(appUrl(""));
}

// The authorization server keeps its own sign-in in an HttpOnly cookie; its
// answer to this request clears it. The tab's token goes with it, so the
// server ends the tab's grant (its database token too) even when the
// revocations never get through. The request names this page's origin (the
// app's own referrer policy would send none), which the server checks.
// A browser takes the cookie's clearing only from a page of the server's
// own site: a module's app on an origin of another site leaves it to its
// next sign-in, which asks for the password (the flag above) and clears it
// then; that cookie signs in no other app.
async function endServerSignIn(clientId: string, token?: string): Promise<void> {
  const form = new URLSearchParams({ client_id: clientId, redirect_uri: callbackUri() });
  if (token) form.set("token", token);
  await fetch(issuerUrl("/authorize/sign-out"), {
    method: "POST",
    mode: "no-cors",
    credentials: "include",
    referrerPolicy: "strict-origin-when-cross-origin",
    body: form,
  }).catch(() => undefined);
}

let watchingSignOut = false;
let signedOutElsewhere = false;

// Whether this tab's sign-in ended because another tab of the app signed out.
export function endedByOtherTab(): boolean {
  return signedOutElsewhere;
}

function endSignedOutElsewhere(tokens: Tokens): void {
  signedOutElsewhere = true;
  store(null);
  void revoke(tokens);
}

// A sign-out of this app in another tab since this tab signed in, while
// this one was away (kept by the browser's back-forward cache, or loaded
// again), ends this tab's sign-in; the server has mostly ended its tokens
// by then, as they share the signing-out tab's grant or the browser's.
function endIfSignedOutMeanwhile(): void {
  const seen = sessionStorage.getItem(stateKey(SIGN_OUT_SEEN_KEY));
  const tokens = currentTokens();
  if (seen === null || !tokens) return;
  if ((localStorage.getItem(stateKey(SIGN_OUT_KEY)) ?? "") !== seen) endSignedOutElsewhere(tokens);
}

// A Sign out in another tab of this app ends this tab's sign-in as well.
function watchSignOut(): void {
  if (watchingSignOut) return;
  watchingSignOut = true;
  window.addEventListener("storage", (event) => {
    if (event.key !== stateKey(SIGN_OUT_KEY) || !event.newValue) return;
    const tokens = currentTokens();
    if (tokens) endSignedOutElsewhere(tokens);
  });
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) endIfSignedOutMeanwhile();
  });
}

export function startTokenUpkeep(): void {
  watchSignOut();
  endIfSignedOutMeanwhile();
  const tokens = currentTokens();
  if (tokens?.expiresAt && tokens.expiresAt - Date.now() < REFRESH_EARLY_MS) void refreshTokens();
  else schedule(tokens);
}
