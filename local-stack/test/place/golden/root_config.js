window.__KAVRO__ = {
  browserStateNamespace: "local:root:main",
  moduleTarget: "root",
  rootModule: "root",
  namespace: "root",
  database: "main",
  provisioned: undefined,
  surrealUrl: "wss://app.test/rpc",
  appRpcUrl: "wss://app.test/api/app/root/rpc",
  mcpOAuthIssuer: "https://app.test",
  mcpOAuthClientId: "kavro-web",
  mcpHttpUrl: "https://app.test",
  mcpToken: undefined,
  mcpRefreshToken: undefined,
  mcpTokenExpiresAt: undefined
};
