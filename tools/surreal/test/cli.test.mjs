// The command-line subset: version, isready and the line-oriented sql shell.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { startFront } from "./helpers.mjs";

const launcher = fileURLToPath(new URL("../surreal", import.meta.url));

function run(args, { input, env = {} } = {}) {
  return new Promise((resolve) => {
    const child = execFile(launcher, args, { env: { PATH: process.env.PATH, ...env }, timeout: 30_000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? 1 : 0, stdout, stderr });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

let front;
before(async () => {
  front = await startFront();
});
after(async () => {
  await front.stop();
});

test("version names the engine", async () => {
  const local = await run(["version"]);
  assert.match(local.stdout, /^3\.0\.2 for linux on /);
  const remote = await run(["version", "--endpoint", front.url]);
  assert.equal(remote.stdout.trim(), "surrealdb-3.0.2");
});

test("isready tells a listening server from none", async () => {
  assert.equal((await run(["isready", "--endpoint", front.url])).code, 0);
  assert.notEqual((await run(["isready", "--endpoint", "http://127.0.0.1:1"])).code, 0);
});

test("sql keeps USE and LET between lines and fails on a refused sign-in", async () => {
  const ok = await run(["sql", "--endpoint", front.url, "--ns", "shell", "--db", "one", "--user", front.user, "--hide-welcome"], {
    input: "DEFINE TABLE t SCHEMALESS; CREATE t:1 SET v = 7;\nLET $k = 5;\nSELECT VALUE v + $k FROM t;\nUSE NS shell DB two;\nINFO FOR DB;\n",
    env: { SURREAL_PASS: front.pass },
  });
  assert.equal(ok.code, 0, ok.stderr);
  const lines = ok.stdout.trim().split("\n");
  assert.ok(lines.includes("[12]"), ok.stdout);
  assert.match(lines.at(-1), /"tables":\{\}/); // INFO FOR DB ran in db two
  const bad = await run(["sql", "--endpoint", front.url, "--user", front.user, "--pass", "wrong"], { input: "RETURN 1;\n" });
  assert.notEqual(bad.code, 0);
  assert.match(bad.stderr, /authentication/);
});
