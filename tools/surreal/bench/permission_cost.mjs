// What a permission costs: each statement a caller's session runs on the
// tool road and in a bot turn, run in the embedded engine as root (no
// permission is evaluated), as a member and as an administrator, with the
// engine's own time of each (the median of several runs). Two kernels side
// by side in one engine: this checkout's and a baseline's, so the ratio
// member / root of each can be compared in one run.
//
//   git worktree add /tmp/kernel-before <commit>
//   node bench/permission_cost.mjs --baseline /tmp/kernel-before [--notes N] [--runs R]
//
// Not a test: run it by hand. The module roots live in a temporary folder
// that SURREAL_BUCKET_FOLDER_ALLOWLIST must name (the program sets it for
// its own engine).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const NOTES = Number(option("notes", 1000));
const RUNS = Number(option("runs", 7));
const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, "../../..");
const baseline = option("baseline", undefined);

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "kavro-permission-cost-"));
process.env.SURREAL_BUCKET_FOLDER_ALLOWLIST = temp;
const { Engine } = await import("../src/engine/engine.mjs");
const { kernelFiles, medianTime } = await import("./kernel_world.mjs");

const engine = await Engine.open("mem://");
await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);

async function query(session, text) {
  const answer = await engine.call("query", [text], session);
  if (answer.error) throw new Error(`${text.slice(0, 80)}: ${answer.error.message}`);
  return answer.result;
}

function expectOk(results, what) {
  const bad = results.find((r) => r.status !== "OK");
  if (bad) throw new Error(`${what}: ${JSON.stringify(bad.result)}`);
}

async function signedIn(db, email) {
  const session = await engine.newSession();
  const answer = await engine.call("signin", [{ NS: "bench", DB: db, AC: "user", email, password: "member-pw" }], session);
  if (answer.error) throw new Error(`sign-in of ${email}: ${answer.error.message}`);
  await engine.call("use", ["bench", db], session);
  return session;
}

// One database with a kernel, a member with a file grant on half the notes,
// an administrator, and the notes.
async function world(db, kernelRoot) {
  const root = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: "bench-pw" }], root);
  expectOk(await query(root, `DEFINE NAMESPACE IF NOT EXISTS bench; USE NS bench; DEFINE DATABASE ${db} STRICT;`), "database");
  await engine.call("use", ["bench", db], root);
  const moduleRoot = fs.mkdtempSync(path.join(temp, `${db}-`));
  for (const file of kernelFiles(kernelRoot, moduleRoot)) expectOk(await query(root, file), `kernel of ${kernelRoot}`);
  expectOk(
    await query(
      root,
      `CREATE user:member SET email = 'member@example.com', password_hash = crypto::argon2::generate('member-pw'), kind = 'person', is_admin = false, home_key = 'member';
       CREATE user:admin SET email = 'admin@example.com', password_hash = crypto::argon2::generate('member-pw'), kind = 'person', is_admin = true, home_key = 'admin';
       CREATE access_grant SET user = user:member, path_prefix = 'notes/', access = 'file', enabled = true;
       INSERT INTO repo_node (SELECT VALUE { dir: IF $this % 2 = 0 { 'notes/' } ELSE { 'other/' }, name: 'n' + <string>$this, file_type: 'md', properties: {}, body_len: 5 } FROM array::range(0, ${NOTES})) RETURN NONE;`,
    ),
    "seed",
  );
  return { root, member: await signedIn(db, "member@example.com"), admin: await signedIn(db, "admin@example.com") };
}

// The reads a caller's own session makes, each as the road sends it.
const STATEMENTS = [
  ["the account check", "RETURN fn::session_live()"],
  ["the administrator check", "RETURN fn::session_admin()"],
  ["the caller's home", "RETURN fn::user_home()"],
  ["one note by its path", "SELECT id, dir, name, file_type, byte_size FROM repo_node WHERE dir = 'notes/' AND name = 'n2' AND file_type = 'md'"],
  ["one note's text", "SELECT body, body_len FROM repo_node_body WHERE dir = 'notes/' AND name = 'n2' AND file_type = 'md'"],
  ["the grant of one path", "RETURN fn::has_grant('notes/n2.md', 'file')"],
  ["the caller's grants", "SELECT path_prefix, access FROM access_grant"],
  ["the members' public faces", "SELECT * FROM user_profile"],
  ["the member's account row", "SELECT id, kind, home_key, is_admin FROM user:member"],
  ["every note counted", "SELECT count() FROM repo_node GROUP ALL"],
];

const timed = (session, text) => medianTime(query, session, text, RUNS);

const kernels = [["this checkout", "current", checkout]];
if (baseline) kernels.unshift(["baseline", "baseline", path.resolve(baseline)]);
const worlds = [];
for (const [label, db, root] of kernels) worlds.push([label, await world(db, root)]);

console.log(`notes ${NOTES}, median of ${RUNS} runs, engine time in ms`);
for (const [what, text] of STATEMENTS) {
  for (const [label, w] of worlds) {
    const root = await timed(w.root, text);
    const member = await timed(w.member, text);
    const admin = await timed(w.admin, text);
    console.log(
      [
        what.padEnd(26),
        label.padEnd(13),
        `root ${(root.us / 1000).toFixed(3)}`.padEnd(14),
        `member ${(member.us / 1000).toFixed(3)}`.padEnd(16),
        `admin ${(admin.us / 1000).toFixed(3)}`.padEnd(15),
        `member/root ${(member.us / root.us).toFixed(2)}`.padEnd(19),
        `admin/root ${(admin.us / root.us).toFixed(2)}`,
      ].join(" "),
    );
  }
}
await engine.close();
fs.rmSync(temp, { recursive: true, force: true });
