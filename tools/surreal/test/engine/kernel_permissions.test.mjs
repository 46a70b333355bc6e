// Who the module kernel's permission clauses admit, in the embedded engine
// in this process: one table of account states (a member, an administrator,
// a bot's agent account, a disabled, a resetting, a re-keyed and a demoted
// account, each changed while its session stays open) and what each session
// may then read. The clauses were rewritten to read less per row; this table
// holds them to the same answers, and each change must show on the session's
// very next statement.
//
// KAVRO_KERNEL_CHECKOUT runs the same table against another checkout's
// kernel (the one before a rewrite, to compare).

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const checkout = process.env.KAVRO_KERNEL_CHECKOUT ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");
const temp = fs.mkdtempSync(path.join(os.tmpdir(), "kavro-kernel-permissions-"));
process.env.SURREAL_BUCKET_FOLDER_ALLOWLIST = temp;
const { Engine } = await import("../../src/engine/engine.mjs");

let engine;
let root;

async function query(session, text) {
  const answer = await engine.call("query", [text], session);
  assert.equal(answer.error, undefined, `${text.slice(0, 80)}: ${answer.error?.message}`);
  return answer.result;
}

function ok(results, what) {
  const bad = results.find((r) => r.status !== "OK");
  assert.equal(bad, undefined, `${what}: ${JSON.stringify(bad?.result)}`);
  return results;
}

function kernelFiles(moduleRoot) {
  const out = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      if (fs.statSync(full).isDirectory()) walk(full);
      else if (name.endsWith(".surql")) out.push([full, fs.readFileSync(full, "utf8").replaceAll("${MODULE_ROOT}", moduleRoot)]);
    }
  };
  walk(path.join(checkout, "module-template/system/database/schema"));
  return out;
}

// A new database of namespace k for a root session, with the kernel in it.
async function withKernel(session, db) {
  ok(await query(session, `USE NS k; DEFINE DATABASE ${db} STRICT;`), "database");
  await engine.call("use", ["k", db], session);
  const moduleRoot = fs.mkdtempSync(path.join(temp, "module-"));
  for (const [file, text] of kernelFiles(moduleRoot)) ok(await query(session, text), file);
}

async function signIn(email) {
  const session = await engine.newSession();
  const answer = await engine.call("signin", [{ NS: "k", DB: "k", AC: "user", email, password: "pw-one" }], session);
  assert.equal(answer.error, undefined, `sign-in of ${email}: ${answer.error?.message}`);
  await engine.call("use", ["k", "k"], session);
  return session;
}

before(async () => {
  engine = await Engine.open("mem://");
  await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'pw' ROLES OWNER"]);
  root = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: "pw" }], root);
  ok(await query(root, "DEFINE NAMESPACE k;"), "namespace");
  await withKernel(root, "k");
  const account = (key, fields) =>
    `CREATE user:${key} SET email = '${key}@example.com', password_hash = crypto::argon2::generate('pw-one'), home_key = '${key}', ${fields};`;
  ok(
    await query(
      root,
      [
        account("member", "kind = 'person', is_admin = false"),
        account("admin", "kind = 'person', is_admin = true"),
        account("agent", "kind = 'agent', is_admin = false"),
        account("disabled", "kind = 'person', is_admin = false"),
        account("resetting", "kind = 'person', is_admin = false"),
        account("rekeyed", "kind = 'person', is_admin = false"),
        account("demoted", "kind = 'person', is_admin = true"),
        "CREATE access_grant SET user = user:member, path_prefix = 'notes/', access = 'file', enabled = true;",
        "CREATE access_grant SET user = user:agent, path_prefix = 'other/', access = 'summary', enabled = true;",
        "CREATE access_grant SET user = user:disabled, path_prefix = 'notes/', access = 'file', enabled = true;",
        "CREATE access_grant SET user = user:resetting, path_prefix = 'notes/', access = 'file', enabled = true;",
        "CREATE access_grant SET user = user:rekeyed, path_prefix = 'notes/', access = 'file', enabled = true;",
        // A pack's tools: one open to members, one left to administrators.
        "CREATE access_grant SET user = user:member, path_prefix = 'packs/', access = 'file', enabled = true;",
        "INSERT INTO repo_node [{ dir: 'packs/desk/tools/', name: 'open', file_type: 'md', properties: { audience: 'member' } }, { dir: 'packs/desk/tools/', name: 'closed', file_type: 'md', properties: {} }] RETURN NONE;",
        "INSERT INTO repo_node [{ dir: 'notes/', name: 'a', file_type: 'md', properties: {} }, { dir: 'notes/', name: 'b', file_type: 'md', properties: {} }, { dir: 'other/', name: 'c', file_type: 'md', properties: {} }, { dir: 'users/member/', name: 'mine', file_type: 'md', properties: {} }] RETURN NONE;",
      ].join("\n"),
    ),
    "seed",
  );
});

after(async () => {
  await engine?.close();
  fs.rmSync(temp, { recursive: true, force: true });
});

// What a session sees: the account checks, its home, the notes and note
// texts it may read, the accounts it may read and the fields of one.
const LOOK = `RETURN {
  live: fn::session_live(),
  admin: fn::session_admin(),
  home: fn::user_home(),
  notes: array::sort(SELECT VALUE dir + name FROM repo_node),
  texts: array::sort(SELECT VALUE dir + name FROM repo_node_body),
  accounts: array::sort(SELECT VALUE record::id(id) FROM user),
  member_row: (SELECT kind, is_admin, home_key FROM ONLY user:member),
  grants: array::sort(SELECT VALUE path_prefix FROM access_grant),
  profiles: array::len(SELECT id FROM user_profile)
};`;

// What each session sees.
// A session that may no longer act sees nothing of its own and no account,
// and a demoted administrator what any member without grants sees.
const CASES = [
  { who: "member", sees: {"accounts": ["member"], "admin": false, "grants": ["notes/", "packs/"], "home": "users/member", "live": true, "member_row": {"home_key": "member", "is_admin": false, "kind": "person"}, "notes": ["notes/a", "notes/b", "packs/desk/tools/open", "users/member/mine"], "profiles": 6, "texts": ["notes/a", "notes/b", "packs/desk/tools/open", "users/member/mine"]} },
  { who: "admin", sees: {"accounts": ["admin", "agent", "demoted", "disabled", "member", "rekeyed", "resetting"], "admin": true, "grants": ["notes/", "notes/", "notes/", "notes/", "other/", "packs/"], "home": "users/admin", "live": true, "member_row": {"home_key": "member", "is_admin": false, "kind": "person"}, "notes": ["notes/a", "notes/b", "other/c", "packs/desk/tools/closed", "packs/desk/tools/open", "users/member/mine"], "profiles": 6, "texts": ["notes/a", "notes/b", "other/c", "packs/desk/tools/closed", "packs/desk/tools/open", "users/member/mine"]} },
  { who: "agent", sees: {"accounts": ["agent"], "admin": false, "grants": ["other/"], "live": true, "notes": ["other/c"], "profiles": 6, "texts": []} },
  { who: "disabled", change: "UPDATE user:disabled SET enabled = false RETURN NONE", sees: {"accounts": [], "admin": false, "grants": [], "live": false, "notes": [], "profiles": 0, "texts": []} },
  { who: "resetting", change: "UPDATE user:resetting SET must_reset_password = true RETURN NONE", sees: {"accounts": [], "admin": false, "grants": [], "live": false, "notes": [], "profiles": 0, "texts": []} },
  { who: "rekeyed", change: "UPDATE user:rekeyed SET password_hash = crypto::argon2::generate('pw-two') RETURN NONE", sees: {"accounts": [], "admin": false, "grants": [], "live": false, "notes": [], "profiles": 0, "texts": []} },
  { who: "demoted", change: "UPDATE user:demoted SET is_admin = false RETURN NONE", sees: {"accounts": ["demoted"], "admin": false, "grants": [], "home": "users/demoted", "live": true, "notes": [], "profiles": 6, "texts": []} },
];

test("each account state admits the rows it admitted, and a change shows on the very next statement", async () => {
  const sessions = {};
  for (const c of CASES) sessions[c.who] = await signIn(`${c.who}@example.com`);
  for (const c of CASES) {
    if (!c.change) continue;
    // Before the change the session acts like any other of its kind.
    const [before] = await query(sessions[c.who], LOOK);
    assert.equal(before.result.live, true, `${c.who} before the change`);
    ok(await query(root, c.change), c.change);
  }
  for (const c of CASES) {
    const [seen] = ok(await query(sessions[c.who], LOOK), c.who);
    // NONE answers as an absent member once written as JSON.
    assert.deepEqual(JSON.parse(JSON.stringify(seen.result)), c.sees, c.who);
  }
});

// The path checks as they were written before they became regular
// expressions: lists, splits and lambdas, the reference of the table below.
const REFERENCE_PATH_CHECKS = `
DEFINE FUNCTION fn::reference_path_excluded($path: string) -> bool {
    IF $path = "" { RETURN true; };
    LET $segments = string::split($path, "/");
    IF ".git" IN $segments OR "surrealdb-data-rocksdb" IN $segments { RETURN true; };
    IF $path IN ["database/snapshots", "system/database/snapshots"] OR string::starts_with($path, "database/snapshots/") OR string::starts_with($path, "system/database/snapshots/") { RETURN true; };
    IF $segments.any(|$s| $s IN ["dist", ".vite", "target", ".kavro", ".pnpm-store", "dist-verify", ".playwright", "node_modules", "test-results", "e2e-artifacts", ".kavro-placement", "playwright-report"]) { RETURN true; };
    IF $segments[0] = "modules" OR (array::len($segments) >= 2 AND $segments[0] = "system" AND $segments[1] = "modules") { RETURN true; };
    RETURN $path IN [".DS_Store", ".env"] OR string::ends_with($path, "/.DS_Store") OR string::ends_with($path, "/.env") OR string::ends_with($path, "~") OR string::ends_with($path, ".tmp");
} PERMISSIONS FULL;
DEFINE FUNCTION fn::reference_path_allowed($path: string) -> bool {
    LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
    LET $bare = IF string::ends_with($clean, "/") { string::slice($clean, 0, string::len($clean) - 1) } ELSE { $clean };
    IF $bare = "" OR string::contains($bare, "\\\\") OR string::contains($bare, "\\0") { RETURN false; };
    IF string::split($bare, "/").any(|$s| $s IN ["", ".", ".."] OR string::trim($s) != $s) { RETURN false; };
    RETURN !fn::reference_path_excluded($bare);
} PERMISSIONS FULL;`;

// Spellings at every edge of the checks: slashes, dots, blanks (ASCII and
// not), backslashes, NUL, each excluded name as a whole segment and as part
// of one, the snapshot and module folders and the local-only endings.
const PATHS = [
  "", "/", "//", "a", "a/", "/a", "/a/", "a/b.md", "/a/b.md/", "a//b", "a/b//", "./a", "a/.", "a/./b", "a/../b", "..", ".", "...", "a/.../b",
  ".hidden/x", "a/.b", " a", "a ", "a /b", "a/ b", "a b/c d.md", "\ta", "a\n", "a\u00a0", "\u2003a/b", "a\u200bb", "a\\b", "a\u0000b", "ü/ö.md",
  ".git", ".git/config", "x/.git", "x/.git/y", "x/.github/y", "x.git/y", "surrealdb-data-rocksdb/x", "node_modules", "a/node_modules/b", "a/node_modules_x/b",
  "dist", "dist/", "distx/y", "x/dist-verify/y", "target/x", "x/targets", ".vite/x", ".kavro/x", ".kavro-placement/x", ".kavrox/y", ".pnpm-store/x", ".playwright/x",
  "test-results/a", "e2e-artifacts/a", "playwright-report/a", "database/snapshots", "database/snapshots/", "database/snapshots/x", "database/snapshotsx",
  "system/database/snapshots/x", "x/database/snapshots/y", "modules", "modules/x", "modulesx/y", "system/modules", "system/modules/x", "system/modulesx", "x/modules/y",
  ".env", "a/.env", "a.env", ".envrc", ".DS_Store", "a/.DS_Store", "a/x.DS_Store", "x~", "x~/y", "x.tmp", "x.tmp/y", "x.tmpl", "users/a/README.md", "notes/n.md",
];

test("the path checks answer every spelling as the list-based checks did", async () => {
  ok(await query(root, REFERENCE_PATH_CHECKS), "reference checks");
  const [answer] = ok(await query(root, `RETURN ${JSON.stringify(PATHS)}.map(|$p| [fn::repo_path_allowed($p), fn::reference_path_allowed($p), fn::repo_path_excluded($p), fn::reference_path_excluded($p)]);`), "paths");
  const differ = PATHS.map((p, i) => [p, answer.result[i]]).filter(([, [a, b, c, d]]) => a !== b || c !== d);
  assert.deepEqual(differ, []);
  // Both kinds of answer occur, so the table is not all one way.
  assert.ok(answer.result.some(([a]) => a) && answer.result.some(([a]) => !a));
});

// A second module: the path ladder's own cases (a summary, an exact file and
// a write grant, a folder holding excluded paths, homes and an agent's
// README rule, the cortex), the projection service, and grants withdrawn or removed while their sessions
// stay open. What a session sees, and its answer for each path and level.
const PROBES = [
  ["notes/n.md", "summary"], ["notes/n.md", "file"], ["docs/a.md", "file"], ["docs/a.md", "write"], ["docs/a.md/", "summary"], ["docs/b.md", "summary"],
  ["w/c.md", "write"], ["w/", "write"], ["w", "write"], ["x/ok.md", "file"], ["/x/ok.md", "file"], ["x/../x/ok.md", "file"], ["x/node_modules/p.md", "file"],
  ["x/.git/h", "summary"], ["users/reader/mine.md", "write"], ["users/reader/README.md", "file"], ["users/gone/README.md", "summary"], ["users/gone/README.md", "write"],
  ["users/gone/x/README.md", "file"], ["system/cortex/k.md", "file"], ["system/cortex/k.md", "write"], ["system/templates/cortex/t.md", "summary"], ["other/o.md", "file"],
];

const LOOK_PATHS = `RETURN {
  notes: array::sort(SELECT VALUE dir + name + '.' + file_type FROM repo_node),
  texts: array::sort(SELECT VALUE dir + name + '.' + file_type FROM repo_node_body),
  grants: array::sort(SELECT VALUE path_prefix FROM access_grant),
  reach: ${JSON.stringify(PROBES)}.map(|$p| fn::has_grant($p[0], $p[1])),
  granted: fn::node_granted('docs/', 'a', 'md', 'file')
};`;

const PATH_CASES = [
  { who: "reader", sees: {"granted": true, "grants": ["docs/a.md", "notes/", "w/", "x/"], "notes": ["docs/a.md", "notes/n.md", "system/cortex/k.md", "users/reader/README.md", "users/reader/mine.md", "w/c.md", "x/ok.md"], "reach": [true, false, true, false, false, false, true, true, false, true, true, false, false, false, true, true, false, false, false, true, false, true, false], "texts": ["docs/a.md", "system/cortex/k.md", "users/reader/README.md", "users/reader/mine.md", "w/c.md", "x/ok.md"]} },
  { who: "bot", sees: {"granted": false, "grants": ["other/"], "notes": ["other/o.md", "system/cortex/k.md", "users/gone/README.md", "users/reader/README.md"], "reach": [false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, true, true, false, false, true, false, true, true], "texts": ["other/o.md", "system/cortex/k.md", "users/gone/README.md", "users/reader/README.md"]} },
  { who: "withdrawn", change: "UPDATE access_grant SET enabled = false WHERE user = user:withdrawn RETURN NONE", sees: {"granted": false, "grants": ["notes/"], "notes": ["system/cortex/k.md"], "reach": [false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, true, false, true, false], "texts": ["system/cortex/k.md"]} },
  { who: "removed", change: "DELETE access_grant WHERE user = user:removed RETURN NONE", sees: {"granted": false, "grants": [], "notes": ["system/cortex/k.md"], "reach": [false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, true, false, true, false], "texts": ["system/cortex/k.md"]} },
  { who: "service", sees: {"granted": false, "grants": ["docs/a.md", "notes/", "notes/", "other/", "w/", "x/"], "notes": ["docs/a.md", "docs/b.md", "notes/n.md", "other/o.md", "system/cortex/k.md", "users/gone/README.md", "users/reader/README.md", "users/reader/mine.md", "w/c.md", "x/.git/h.", "x/node_modules/p.md", "x/ok.md"], "reach": [false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, true, false, true, false], "texts": ["docs/a.md", "docs/b.md", "notes/n.md", "other/o.md", "system/cortex/k.md", "users/gone/README.md", "users/reader/README.md", "users/reader/mine.md", "w/c.md", "x/.git/h.", "x/node_modules/p.md", "x/ok.md"]} },
];

test("the path ladder admits what it admitted, and a withdrawn grant shows on the very next statement", async () => {
  const db = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: "pw" }], db);
  await withKernel(db, "k2");
  const account = (key, kind) =>
    `CREATE user:${key} SET email = '${key}@example.com', password_hash = crypto::argon2::generate('pw-one'), home_key = '${key}', kind = '${kind}', is_admin = false;`;
  const grant = (who, prefix, access) => `CREATE access_grant SET user = user:${who}, path_prefix = '${prefix}', access = '${access}', enabled = true;`;
  const service = (key) =>
    `CREATE module_service:${key} SET module_id = 'k', module_incarnation = rand::uuid::v7(), stage = 'k2', service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;`;
  const node = (dir, name, type) => `{ dir: '${dir}', name: '${name}', file_type: '${type}', properties: {} }`;
  ok(
    await query(
      db,
      [
        account("reader", "person"), account("bot", "agent"), account("withdrawn", "person"), account("removed", "person"),
        grant("reader", "notes/", "summary"), grant("reader", "docs/a.md", "file"), grant("reader", "x/", "file"), grant("reader", "w/", "write"),
        grant("bot", "other/", "file"), grant("withdrawn", "notes/", "file"), grant("removed", "notes/", "file"),
        service("svc"),
        `INSERT INTO repo_node [${[
          node("notes/", "n", "md"), node("docs/", "a", "md"), node("docs/", "b", "md"), node("w/", "c", "md"), node("x/", "ok", "md"), node("x/node_modules/", "p", "md"),
          node("x/.git/", "h", ""), node("users/reader/", "mine", "md"), node("users/reader/", "README", "md"), node("users/gone/", "README", "md"),
          node("system/cortex/", "k", "md"), node("other/", "o", "md"),
        ].join(", ")}] RETURN NONE;`,
      ].join("\n"),
    ),
    "seed",
  );
  const sessions = {};
  for (const c of PATH_CASES) {
    const session = await engine.newSession();
    let answer;
    if (c.who === "service") {
      const [granted] = ok(await query(db, "ACCESS module_service GRANT FOR RECORD module_service:svc;"), "grant");
      answer = await engine.call("signin", [{ NS: "k", DB: "k2", AC: "module_service", refresh: granted.result.grant.key }], session);
    } else {
      answer = await engine.call("signin", [{ NS: "k", DB: "k2", AC: "user", email: `${c.who}@example.com`, password: "pw-one" }], session);
    }
    assert.equal(answer.error, undefined, `sign-in of ${c.who}: ${answer.error?.message}`);
    await engine.call("use", ["k", "k2"], session);
    sessions[c.who] = session;
  }
  for (const c of PATH_CASES) {
    if (!c.change) continue;
    const [before] = ok(await query(sessions[c.who], LOOK_PATHS), c.who);
    assert.ok(before.result.notes.includes("notes/n.md"), `${c.who} before the change`);
    ok(await query(db, c.change), c.change);
  }
  const seen = {};
  for (const c of PATH_CASES) {
    const [answer] = ok(await query(sessions[c.who], LOOK_PATHS), c.who);
    seen[c.who] = JSON.parse(JSON.stringify(answer.result));
  }
  if (process.env.KAVRO_PRINT_SEEN) console.log(JSON.stringify(seen));
  for (const c of PATH_CASES) assert.deepEqual(seen[c.who], c.sees, c.who);
});
