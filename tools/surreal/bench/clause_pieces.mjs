// What each piece of a permission clause costs a row, in the embedded engine
// alone: one table per piece, gated by `PERMISSIONS FOR select WHERE
// <piece>`, holding the same rows; a member's count of the table less
// root's (no permission evaluated), over the rows, is the piece's cost per
// row. The module kernel is loaded so that the kernel's own functions and
// the member's own account row, token and grants are what the pieces read.
//
//   node bench/clause_pieces.mjs [--rows N] [--runs R] [--kernel <checkout>]
//
// Not a test: run it by hand.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const ROWS = Number(option("rows", 200));
const RUNS = Number(option("runs", 5));
const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(option("kernel", path.resolve(here, "../../..")));

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "kavro-clause-pieces-"));
process.env.SURREAL_BUCKET_FOLDER_ALLOWLIST = temp;
const { Engine } = await import("../src/engine/engine.mjs");
const { kernelFiles, medianTime } = await import("./kernel_world.mjs");

// [label, clause]; `open` is the table every member may read, the floor.
const PIECES = [
  ["FULL (no clause)", "FULL"],
  ["WHERE true", "WHERE true"],
  ["a row-local string test", "WHERE string::starts_with(dir, 'notes/')"],
  ["a function returning true", "WHERE fn::bench_true()"],
  ["the same function twice", "WHERE fn::bench_true() AND fn::bench_true()"],
  ["$auth compared", "WHERE $auth != NONE"],
  ["$auth.field", "WHERE $auth.enabled = true"],
  ["$auth.id", "WHERE $auth.id != NONE"],
  ["SELECT … FROM ONLY $auth", "WHERE (SELECT VALUE enabled FROM ONLY $auth) = true"],
  ["the token_generation lookup", "WHERE (SELECT VALUE key_epoch FROM ONLY type::record('token_generation', <string>$token.jti)) != NONE"],
  ["fn::token_generation_current", "WHERE fn::token_generation_current(0)"],
  ["fn::session_live", "WHERE fn::session_live()"],
  ["fn::session_live twice", "WHERE fn::session_live() AND fn::session_live()"],
  ["fn::session_admin", "WHERE !fn::session_admin()"],
  ["fn::user_home", "WHERE fn::user_home() != NONE"],
  ["fn::repo_path_allowed", "WHERE fn::repo_path_allowed(dir + name + '.md')"],
  ["the caller's grants read", "WHERE array::len(SELECT path_prefix, access FROM access_grant WHERE user = $auth AND enabled = true) > 0"],
  ["fn::has_grant", "WHERE fn::has_grant(dir + name + '.md', 'summary')"],
  ["fn::node_granted", "WHERE fn::node_granted(dir, name, file_type, 'summary')"],
  ["fn::pack_tool_open", "WHERE fn::pack_tool_open(dir, name, file_type, properties)"],
  ["fn::pack_tool_open, a pack tool", "WHERE fn::pack_tool_open('packs/desk/tools/', name, file_type, properties) OR true"],
  ["the note clause", "WHERE fn::session_admin() OR (fn::node_granted(dir, name, file_type, 'summary') AND fn::pack_tool_open(dir, name, file_type, properties))"],
];

const engine = await Engine.open("mem://");
await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);

async function query(session, text) {
  const answer = await engine.call("query", [text], session);
  if (answer.error) throw new Error(`${text.slice(0, 80)}: ${answer.error.message}`);
  const bad = answer.result.find((r) => r.status !== "OK");
  if (bad) throw new Error(`${text.slice(0, 80)}: ${JSON.stringify(bad.result)}`);
  return answer.result;
}

const root = await engine.newSession();
await engine.call("signin", [{ user: "root", pass: "bench-pw" }], root);
await query(root, "DEFINE NAMESPACE bench; USE NS bench; DEFINE DATABASE pieces STRICT;");
await engine.call("use", ["bench", "pieces"], root);
const moduleRoot = fs.mkdtempSync(path.join(temp, "module-"));
for (const file of kernelFiles(checkout, moduleRoot)) await query(root, file);
const rows = `(SELECT VALUE { dir: IF $this % 2 = 0 { 'notes/' } ELSE { 'other/' }, name: 'n' + <string>$this, file_type: 'md', properties: {} } FROM array::range(0, ${ROWS}))`;
await query(
  root,
  `DEFINE FUNCTION fn::bench_true() -> bool { RETURN true; } PERMISSIONS FULL;
   CREATE user:member SET email = 'member@example.com', password_hash = crypto::argon2::generate('member-pw'), kind = 'person', is_admin = false, home_key = 'member';
   CREATE access_grant SET user = user:member, path_prefix = 'notes/', access = 'file', enabled = true;
   CREATE access_grant SET user = user:member, path_prefix = 'packs/', access = 'file', enabled = true;
   ${PIECES.map(([, clause], i) => `DEFINE TABLE piece_${i} SCHEMALESS PERMISSIONS ${clause === "FULL" ? "FULL" : `FOR select ${clause}`}; INSERT INTO piece_${i} ${rows} RETURN NONE;`).join("\n")}`,
);

const member = await engine.newSession();
const signin = await engine.call("signin", [{ NS: "bench", DB: "pieces", AC: "user", email: "member@example.com", password: "member-pw" }], member);
if (signin.error) throw new Error(`sign-in: ${signin.error.message}`);
await engine.call("use", ["bench", "pieces"], member);

const median = (session, text) => medianTime(query, session, text, RUNS);

console.log(`${ROWS} rows a table, median of ${RUNS} runs; a member's count less root's, per row`);
console.log(`${"piece".padEnd(34)} ${"root ms".padStart(9)} ${"member ms".padStart(10)} ${"µs a row".padStart(9)}  rows admitted`);
for (const [i, [label]] of PIECES.entries()) {
  const text = `SELECT count() FROM piece_${i} GROUP ALL`;
  const asRoot = await median(root, text);
  const asMember = await median(member, text);
  const perRow = (asMember.us - asRoot.us) / ROWS;
  console.log(
    `${label.padEnd(34)} ${(asRoot.us / 1000).toFixed(3).padStart(9)} ${(asMember.us / 1000).toFixed(3).padStart(10)} ${perRow.toFixed(1).padStart(9)}  ${asMember.result[0]?.count ?? 0}`,
  );
}
await engine.close();
fs.rmSync(temp, { recursive: true, force: true });
// The native engine keeps a thread that holds the process open.
process.exit(0);
