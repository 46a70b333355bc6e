// The command-line subset: version, isready and the line-oriented sql shell.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { basic, startFront } from "./helpers.mjs";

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

test("sql ends at exit, quit or \\q instead of sending them as a query", async () => {
  for (const word of ["exit", "quit;", " EXIT ", "\\q"]) {
    const r = await run(["sql", "--endpoint", front.url, "--ns", "shell", "--db", "one", "--user", front.user, "--hide-welcome"], {
      input: `RETURN 1;\n${word}\nRETURN "notReachedAfterExitQx";\n`,
      env: { SURREAL_PASS: front.pass },
    });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(r.stdout.trim().split("\n"), ["1"], word);
  }
});

test("the front runs on the allocator it is given, and on glibc's without one", async () => {
  const jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  const present = existsSync(jemalloc);
  const cases = [
    { name: "default", env: {}, maps: present ? "libjemalloc" : null },
    { name: "system", env: { KAVRO_FRONT_MALLOC: "system" }, maps: null },
    { name: "absent library", env: { KAVRO_FRONT_MALLOC: "/nonexistent/libnone.so" }, maps: null },
  ];
  for (const c of cases) {
    const started = await startFront({ env: c.env });
    try {
      const res = await fetch(`${started.url}/sql`, {
        method: "POST",
        headers: { Authorization: basic(started.user, started.pass), "Surreal-NS": "a", "Surreal-DB": "b", Accept: "application/json" },
        body: "RETURN 1;",
      });
      assert.equal(res.status, 200, c.name);
      // The launcher execs node, so the child's pid is the front's.
      const maps = readFileSync(`/proc/${started.child.pid}/maps`, "utf8");
      for (const lib of ["libjemalloc", "libmimalloc"]) {
        assert.equal(maps.includes(lib), lib === c.maps, `${c.name}: ${lib}`);
      }
      // ld.so complains on stderr about a preload it cannot open.
      assert.doesNotMatch(started.output(), /cannot be preloaded/, c.name);
    } finally {
      await started.stop();
    }
  }
});
