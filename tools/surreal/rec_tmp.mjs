// usage: node rec.mjs N [query_timeout]
import { createRequire } from "node:module";
import { CborCodec } from "surrealdb";
const require = createRequire(import.meta.url);
const codec = new CborCodec({});
const { SurrealNodeEngine } = require(process.cwd()+"/node_modules/@surrealdb/node/dist/surrealdb-node.linux-x64-gnu.node");
const n = Number(process.argv[2] ?? 1000);
const qt = process.argv[3] ? Number(process.argv[3]) : undefined;
const opts = { capabilities: { experimental: true, functions: true, network_targets: false, scripting: false, live_query_notifications: true } };
if (qt !== undefined) opts.query_timeout = qt;
const e = await SurrealNodeEngine.connect("mem://", opts);
let id = 1;
const call = async (method, params, session) => codec.decode(await e.execute(codec.encode({ id: id++, method, params })));
await call("use", ["a", "b"]);
const text = process.env.Q ?? `RETURN { LET $f = |$g: any, $n: int| IF $n <= 0 { 0 } ELSE { $g($g, $n - 1) + 1 }; $f($f, ${n}) };`;
const t0 = Date.now();
const r = await call("query", [text]);
console.log(JSON.stringify(r).slice(0, 300), Date.now() - t0, "ms");
process.exit(0);
