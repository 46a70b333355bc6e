// What the node test files of this folder do first: start a front with the
// front tests' own helper (tied to the test file's process, as every front
// of those tests is) and kavro_mcp on it, started as a test that does not
// tie its child starts it. Once both run, VICTIM_STARTED/<name> holds their
// pids. The launcher's test (left_running_test.cpp) runs these files under
// ctest and then looks for what they left.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, renameSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";

import { childEnvironment, sqlAsRoot, startFront } from "../../../../../tools/surreal/test/helpers.mjs";

async function freePort() {
  const server = createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  return port;
}

export async function startFrontAndService(name) {
  const front = await startFront();
  await sqlAsRoot(front, "victim", "victim", "DEFINE DATABASE IF NOT EXISTS victim STRICT;");
  // In the test's own folder, which goes with it.
  const root = mkdtempSync(path.join(path.dirname(process.env.VICTIM_STARTED), `${name}-`));
  const service = spawn(process.env.VICTIM_SERVICE, [], {
    cwd: root,
    env: childEnvironment({
      PATH: process.env.PATH,
      NO_COLOR: "1",
      KAVRO_ENV_FILE: path.join(root, "absent.env"),
      KAVRO_CUSTOMER: "test",
      MODULE_ROOT: root,
      SURREAL_USER: front.user,
      SURREAL_PASS: front.pass,
      SURREAL_ENDPOINT: front.url,
      SURREAL_NAMESPACE: "victim",
      SURREAL_DATABASE: "victim",
      MCP_BIND: `127.0.0.1:${await freePort()}`,
      MCP_OAUTH_CLIENT_ID: "kavro-test-client",
      MCP_OAUTH_CLIENT_SECRET: "a-test-secret-of-at-least-32-bytes-long",
    }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let said = "";
  await new Promise((resolve, reject) => {
    const look = (d) => {
      said += d;
      if (said.includes("KAVRO MCP OAuth SSE server started")) resolve();
    };
    service.stdout.on("data", look);
    service.stderr.on("data", look);
    service.once("exit", (code) => reject(new Error(`the service ended with ${code}:\n${said}`)));
  });
  const at = path.join(process.env.VICTIM_STARTED, name);
  writeFileSync(`${at}.part`, `front ${front.child.pid}\nservice ${service.pid}\n`);
  renameSync(`${at}.part`, at);
}
