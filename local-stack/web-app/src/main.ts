// The root's web app of the local stack: reads the server's config.js,
// shows which module it serves and signs its user in with the MCP server's
// authorization server (authorization code with S256 PKCE, the first-party
// callback /auth/callback, which the app server turns into #/auth/callback).

interface KavroConfig {
  moduleTarget: string;
  mcpOAuthIssuer: string;
  mcpOAuthClientId: string;
  mcpHttpUrl: string;
}

declare global {
  interface Window {
    __KAVRO__?: KavroConfig;
  }
}

const pendingKey = "kavro-sign-in";
const tokenKey = "kavro-access-token";

const app = document.querySelector<HTMLElement>("#app");

function render(heading: string, detail: string, action?: { label: string; run: () => void }): void {
  if (!app) return;
  app.replaceChildren();
  const h1 = document.createElement("h1");
  h1.textContent = heading;
  const p = document.createElement("p");
  p.id = "status";
  p.textContent = detail;
  app.append(h1, p);
  if (action) {
    const button = document.createElement("button");
    button.id = "sign-in";
    button.type = "button";
    button.textContent = action.label;
    button.addEventListener("click", action.run);
    app.append(button);
  }
}

function base64url(bytes: Uint8Array): string {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function randomText(): string {
  return base64url(crypto.getRandomValues(new Uint8Array(32)));
}

function callbackUri(): string {
  return `${location.origin}/auth/callback`;
}

function endpoint(config: KavroConfig, path: string): string {
  return `${config.mcpOAuthIssuer.replace(/\/+$/, "")}${path}`;
}

async function signIn(config: KavroConfig): Promise<void> {
  const verifier = randomText();
  const state = randomText();
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
  sessionStorage.setItem(pendingKey, JSON.stringify({ verifier, state }));
  const url = new URL(endpoint(config, "/authorize"));
  url.search = new URLSearchParams({
    response_type: "code",
    client_id: config.mcpOAuthClientId,
    redirect_uri: callbackUri(),
    state,
    code_challenge: base64url(digest),
    code_challenge_method: "S256",
  }).toString();
  location.assign(url.href);
}

async function finishSignIn(config: KavroConfig, query: URLSearchParams): Promise<void> {
  const pending = JSON.parse(sessionStorage.getItem(pendingKey) ?? "null") as { verifier: string; state: string } | null;
  sessionStorage.removeItem(pendingKey);
  const code = query.get("code");
  if (!pending || !code || query.get("state") !== pending.state) {
    render(`Module ${config.moduleTarget}`, "The sign-in could not be completed; start it again.");
    return;
  }
  const answer = await fetch(endpoint(config, "/token"), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({
      grant_type: "authorization_code",
      code,
      redirect_uri: callbackUri(),
      client_id: config.mcpOAuthClientId,
      code_verifier: pending.verifier,
    }),
  });
  const body = (await answer.json().catch(() => ({}))) as { access_token?: string; error_description?: string };
  if (!answer.ok || !body.access_token) {
    render(`Module ${config.moduleTarget}`, `Sign-in refused: ${body.error_description ?? answer.status}`);
    return;
  }
  sessionStorage.setItem(tokenKey, body.access_token);
  history.replaceState(null, "", "/#/");
  show(config);
}

function show(config: KavroConfig): void {
  if (sessionStorage.getItem(tokenKey)) {
    render(`Module ${config.moduleTarget}`, `Signed in. MCP endpoint: ${config.mcpHttpUrl.replace(/\/+$/, "")}/mcp`);
    return;
  }
  render(`Module ${config.moduleTarget}`, "Not signed in.", { label: "Sign in", run: () => void signIn(config) });
}

const config = window.__KAVRO__;
if (!config) {
  render("Kavro", "This page needs the server's config.js.");
} else if (location.hash.startsWith("#/auth/callback")) {
  const at = location.hash.indexOf("?");
  void finishSignIn(config, new URLSearchParams(at < 0 ? "" : location.hash.slice(at + 1)));
} else {
  show(config);
}

export {};
