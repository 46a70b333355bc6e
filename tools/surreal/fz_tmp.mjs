import { createRequire } from "node:module";
import { writeFileSync, appendFileSync } from "node:fs";
import { CborCodec, Uuid, RecordId, Table } from "surrealdb";
const require = createRequire(import.meta.url);
const dir = new URL(import.meta.resolve("@surrealdb/node")).pathname.replace(/[^/]+$/, "");
const { SurrealNodeEngine } = require(`${dir}surrealdb-node.linux-x64-gnu.node`);
const codec = new CborCodec({});
const n = await SurrealNodeEngine.connect("mem://", { capabilities: { experimental: true, functions: true, live_query_notifications: true } });
let id = 1;
const ex = async (method, params, session) => codec.decode(await n.execute(codec.encode({ id: id++, method, params, ...(session ? { session } : {}) })));
await ex("query", ["DEFINE USER root ON ROOT PASSWORD 'pw' ROLES OWNER"]);
const start = Number(process.argv[2] ?? 0);
const methods = ["authenticate","invalidate","reset","let","set","unset","query","live","kill","select","create","insert","insert_relation","update","upsert","merge","patch","delete","relate","run","graphql","begin","commit","cancel"];
const vals = [undefined, null, 1, "x", "", {}, [], [1], new Uuid("0191f0a0-0000-7000-8000-000000000000"), new RecordId("t", 1), new Table("t"), {user: null}, {ns: "a"}, {ns: 1, db: 2, ac: 3}, "t:1", -1, true];
const cases = [];
for (const m of methods) {
  cases.push([m, []]);
  for (const a of vals) { cases.push([m, [a]]); for (const b of vals) cases.push([m, [a, b]]); }
  for (const a of vals) cases.push([m, [a, a, a]]);
}
for (const state of ["fresh", "nulls"]) {}
const sessions = {};
const fresh = async (state) => {
  const s = Uuid.v4();
  await ex("attach", [], s);
  if (state !== "unsigned") await ex("signin", [{user: "root", pass: "pw"}], s);
  return s;
};
for (const state of ["signed", "unsigned", "nsonly"]) sessions[state] = await fresh(state);
for (let i = start; i < cases.length; i++) {
  const [m, p] = cases[i];
  for (const state of ["signed", "unsigned", "nsonly"]) {
    writeFileSync("/tmp/fz/cur", `${i} ${state} ${m} ${JSON.stringify(p, (k, v) => v === undefined ? "NONE" : v)}`);
    const s = sessions[state];
    if (state === "signed") await ex("use", ["n", "d"], s);
    if (state === "nsonly") await ex("use", [null, null], s);
    let timer;
    const hung = await Promise.race([ex(m, p, s).then(() => false, () => false), new Promise((r) => { timer = setTimeout(() => r(true), 3000); })]);
    clearTimeout(timer);
    if (hung) { appendFileSync("/tmp/fz/hangs", `${i} ${state} ${m} ${JSON.stringify(p, (k, v) => v === undefined ? "NONE" : v)}\n`); sessions[state] = await fresh(state); continue; }
    if (["authenticate", "invalidate", "reset", "signin", "signup"].includes(m) || state === "unsigned") {
      await ex("detach", [], s);
      sessions[state] = await fresh(state);
    }
  }
}
console.log("DONE", cases.length);
