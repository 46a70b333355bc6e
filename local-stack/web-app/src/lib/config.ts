// The browser's settings, written by the app server into /config.js before
// the app loads: which module it serves and where its service answers.

export interface KavroConfig {
  browserStateNamespace?: string;
  moduleTarget: string;
  // The module's display name, as people named it (a child's script only).
  moduleName?: string;
  rootModule?: string;
  namespace?: string;
  database?: string;
  appRpcUrl?: string;
  mcpOAuthIssuer: string;
  mcpOAuthClientId: string;
  mcpHttpUrl: string;
}

declare global {
  interface Window {
    __KAVRO__?: KavroConfig;
    // Settles once index.html's loader has run the module's config.js.
    __KAVRO_READY__?: Promise<void>;
  }
}

export function config(): KavroConfig | undefined {
  return window.__KAVRO__;
}

export function requireConfig(): KavroConfig {
  const c = window.__KAVRO__;
  if (!c) throw new Error("This page needs the server's config.js.");
  return c;
}

export function serviceUrl(path: string): string {
  return `${requireConfig().mcpHttpUrl.replace(/\/+$/, "")}${path}`;
}

export function issuerUrl(path: string): string {
  return `${requireConfig().mcpOAuthIssuer.replace(/\/+$/, "")}${path}`;
}

// Browser state is kept per served module and database, so keys of two
// apps never meet. What keeps one module's app from another's tokens is
// the origin each module's app has of its own (its storage is its own).
export function stateKey(name: string): string {
  const c = window.__KAVRO__;
  return `kavro:${c?.browserStateNamespace ?? c?.moduleTarget ?? "app"}:${name}`;
}

// The address of a path inside this module's web app: relative to the
// module's mount, which index.html makes the document's base, so a child
// under /modules/<key>/ names its own paths and never the root's.
export function appUrl(path: string): string {
  return new URL(path, document.baseURI).href;
}
