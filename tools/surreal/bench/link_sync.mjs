// What a note's links cost the watcher: fn::sync_node_links over every note
// of a module, as the module's DEDIDIV service session runs it in a pass,
// with this checkout's kernel and a baseline's, in two databases of one
// engine on rocksdb storage (the stack's). The first sync of each note writes its reference keys and edges,
// the second finds them equal and writes nothing; both kernels must leave
// the same edges and keys.
//
//   git worktree add /tmp/kernel-before <commit>
//   node bench/link_sync.mjs --baseline /tmp/kernel-before [--notes N] [--runs R]
//
// Not a test: run it by hand. The module roots live in a temporary folder
// that SURREAL_BUCKET_FOLDER_ALLOWLIST must name (the program sets it for
// its own engine).

import crypto from "node:crypto";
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
const RUNS = Number(option("runs", 3));
const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, "../../..");
const baseline = option("baseline", undefined);

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "kavro-link-sync-"));
process.env.SURREAL_BUCKET_FOLDER_ALLOWLIST = temp;
const { Engine } = await import("../src/engine/engine.mjs");
const { kernelFiles, micros } = await import("./kernel_world.mjs");

// On disk, as the local stack keeps a module: on the memory storage a
// transaction's cost grows with the square of the rows it writes.
const engine = await Engine.open(`rocksdb://${path.join(temp, "db")}?sync=1s`);
await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);

async function query(session, text) {
  const answer = await engine.call("query", [text], session);
  if (answer.error) throw new Error(`${text.slice(0, 80)}: ${answer.error.message}`);
  const bad = answer.result.find((r) => r.status !== "OK");
  if (bad) throw new Error(`${text.slice(0, 80)}: ${JSON.stringify(bad.result)}`);
  return answer.result;
}

// One database with a kernel, its DEDIDIV service signed in, and the notes:
// 100 to a folder, each linking to the next by its bare name, every tenth
// by its path, as a module's notes do.
async function world(db, kernelRoot) {
  const root = await engine.newSession();
  await engine.call("signin", [{ user: "root", pass: "bench-pw" }], root);
  await query(root, `DEFINE NAMESPACE IF NOT EXISTS bench; USE NS bench; DEFINE DATABASE ${db} STRICT;`);
  await engine.call("use", ["bench", db], root);
  const moduleRoot = fs.mkdtempSync(path.join(temp, `${db}-`));
  await query(root, kernelFiles(kernelRoot, moduleRoot).join("\n;\n"));
  await query(
    root,
    `CREATE module_service:dedidiv SET module_id = 'bench', module_incarnation = rand::uuid(), stage = '${db}', service = 'DEDIDIV', enabled = true, is_admin = true;
     FOR $i IN 0..${NOTES} {
       LET $dir = 'notes/d' + <string>math::floor($i / 100) + '/';
       LET $next = IF $i % 10 = 0 { '/notes/d' + <string>math::floor(($i + 1) / 100) + '/n' + <string>($i + 1) } ELSE { 'n' + <string>($i + 1) };
       LET $n = CREATE ONLY repo_node SET dir = $dir, name = 'n' + <string>$i, file_type = 'md';
       UPDATE type::record('repo_node_body', record::id($n.id)) SET body = '# Note ' + <string>$i + '\n\nnext: [[' + $next + ']]\n' RETURN NONE;
     };`,
  );
  const [grant] = await query(root, "ACCESS module_service GRANT FOR RECORD module_service:dedidiv;");
  const refresh = grant.result.grant?.key ?? grant.result.get?.("grant")?.key;
  const service = await engine.newSession();
  const signed = await engine.call("signin", [{ NS: "bench", DB: db, AC: "module_service", refresh }], service);
  if (signed.error) throw new Error(`the service's sign-in: ${signed.error.message}`);
  await engine.call("use", ["bench", db], service);
  return { root, service };
}

const SYNC = `FOR $note IN (SELECT id, dir, body FROM repo_node_body) {
  fn::sync_node_links(type::record('repo_node', record::id($note.id)), $note.body, $note.dir, {});
};`;

// The edges and keys a kernel left, as one digest.
async function digest(w) {
  const [answer] = await query(
    w.root,
    `RETURN [(SELECT VALUE [fn::grant_path(in.dir, in.name, in.file_type), fn::grant_path(out.dir, out.name, out.file_type), ordinal] FROM repo_link),
      (SELECT VALUE [fn::grant_path(source.dir, source.name, source.file_type), key] FROM repo_link_reference)];`,
  );
  const [links, keys] = answer.result;
  const text = JSON.stringify([links.map(String).sort(), keys.map(String).sort()]);
  return { hash: crypto.createHash("sha256").update(text).digest("hex"), links: links.length, keys: keys.length };
}

const kernels = [["this checkout", "current", checkout]];
if (baseline) kernels.unshift(["baseline", "baseline", path.resolve(baseline)]);
const results = [];
for (const [label, db, root] of kernels) {
  const w = await world(db, root);
  const times = { first: [], again: [] };
  for (let run = 0; run < RUNS; run++) {
    // Each run starts with no edges or keys, as a first pass does.
    await query(w.root, "DELETE repo_link; DELETE repo_link_reference;");
    times.first.push(micros((await query(w.service, SYNC))[0].time));
    times.again.push(micros((await query(w.service, SYNC))[0].time));
  }
  const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
  results.push({ label, first: median(times.first), again: median(times.again), left: await digest(w) });
}
console.log(`notes ${NOTES}, median of ${RUNS} runs, engine time of the sync of every note as the service`);
for (const r of results) {
  console.log(
    `${r.label.padEnd(14)} first ${(r.first / 1000).toFixed(0).padStart(7)} ms (${(r.first / NOTES).toFixed(0)} µs a note)` +
      `   again ${(r.again / 1000).toFixed(0).padStart(7)} ms (${(r.again / NOTES).toFixed(0)} µs a note)` +
      `   edges ${r.left.links}, keys ${r.left.keys}`,
  );
}
if (results.length === 2) {
  const [before, now] = results;
  console.log(`now / baseline: first ${(now.first / before.first).toFixed(2)}, again ${(now.again / before.again).toFixed(2)}`);
  if (before.left.hash !== now.left.hash) {
    console.error("the two kernels left different edges or keys");
    process.exitCode = 1;
  }
}
fs.rmSync(temp, { recursive: true, force: true });
// The engine's live-query receiver keeps the process up after a close.
process.exit();
