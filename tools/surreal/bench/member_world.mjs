// The world of the benchmarks of a member's live queries: an engine on
// `storage` (mem or rocksdb), root signed in at bench/bench, members who
// sign in through the record access `account` by their address alone, and
// the projection's table, whose rows under private/ no member may read.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Engine } from "../src/engine/engine.mjs";
import { ClientSession } from "../src/server/session.mjs";

export async function memberWorld(storage, people = ["member"]) {
  const folder = storage === "rocksdb" ? fs.mkdtempSync(path.join(os.tmpdir(), "kavro-member-live-")) : null;
  const engine = await Engine.open(folder === null ? "mem://" : `rocksdb://${folder}/db`);
  await engine.call("query", ["DEFINE USER root ON ROOT PASSWORD 'bench-pw' ROLES OWNER"]);
  const root = new ClientSession(engine);
  await root.rpc("signin", [{ user: "root", pass: "bench-pw" }]);
  await root.rpc("use", ["bench", "bench"]);
  const ddl = await root.rpc("query", [`
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE ACCESS account ON DATABASE TYPE RECORD SIGNIN (SELECT * FROM person WHERE email = $email) DURATION FOR SESSION 12h;
    ${people.map((p) => `CREATE person:${p} SET email = '${p}';`).join("\n")}
    DEFINE TABLE repo_node SCHEMALESS PERMISSIONS FOR select WHERE !string::starts_with(dir, 'private/') FOR create, update, delete NONE;
  `]);
  if (ddl.error || ddl.result.some((s) => s.status !== "OK")) throw new Error(JSON.stringify(ddl));
  const close = async () => {
    await root.close();
    await engine.close();
    if (folder !== null) fs.rmSync(folder, { recursive: true, force: true });
  };
  return { engine, root, close };
}
