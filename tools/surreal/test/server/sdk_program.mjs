// One run of a small program on the official SDK, as two runs of one job
// are: it connects to the front at argv[2], signs in as root with the
// password in argv[3], runs the query argv[4] at once/main and prints its
// answer as JSON. Every run sends the same messages with the same ids.

import { Surreal } from "surrealdb";
import WebSocket from "ws";

const [url, pass, text] = process.argv.slice(2);
const db = new Surreal({ websocketImpl: WebSocket });
await db.connect(url);
await db.signin({ username: "root", password: pass });
await db.use({ namespace: "once", database: "main" });
process.stdout.write(`${JSON.stringify(await db.query(text).collect())}\n`);
await db.close();
