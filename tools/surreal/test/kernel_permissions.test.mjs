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

const checkout = process.env.KAVRO_KERNEL_CHECKOUT ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const temp = fs.mkdtempSync(path.join(os.tmpdir(), "kavro-kernel-permissions-"));
process.env.SURREAL_BUCKET_FOLDER_ALLOWLIST = temp;
const { Engine } = await import("../src/engine.mjs");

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
  ok(await query(root, "DEFINE NAMESPACE k; USE NS k; DEFINE DATABASE k STRICT;"), "database");
  await engine.call("use", ["k", "k"], root);
  const moduleRoot = fs.mkdtempSync(path.join(temp, "module-"));
  for (const [file, text] of kernelFiles(moduleRoot)) ok(await query(root, text), file);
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
