// Moves everything one storage holds into a new storage of another kind (the
// local stack's surrealkv storage into rocksdb): every root, namespace and
// database definition, every row with its id, and the indexes taking the
// rows as they go in; then the new storage is closed, opened again, and compared
// with the old one, definition by definition and row by row.
//
// The engine's own export is not enough for this: it leaves out buckets and
// the STRICT mark of a database, and under its `OPTION IMPORT` the engine
// records no references, so a `REFERENCE ON DELETE CASCADE` would no longer
// cascade. The rows therefore go in as plain inserts into tables that have
// no field or event yet but the references and the indexes (no clause runs,
// no event fires; references, graph edges and index entries are recorded),
// and the tables' own definitions follow once every row is in. Views are
// defined before the rows and fill as they arrive, as they did when the rows
// were first written.
//
// What no storage move can carry: the engine never reveals an access's
// signing keys (it answers "[REDACTED]"), so every access gets a new key,
// and the database's tokens and grants issued before end (their holders
// sign in to the database again; what a service built on the database
// seals with keys of its own is rows like any other and goes on). A
// sequence goes on from the value it would have given next.

import { fork } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { storageFolder } from "./disk_guard.mjs";
import { Engine } from "../engine/engine.mjs";

// A page of rows is cut to about this much text.
const PAGE_BYTES = 4 << 20;
const MAX_PAGE_ROWS = 5000;
const FIRST_PAGE_ROWS = 100;
// How long an index built in the background is waited for between looks.
const INDEX_LOOK_MS = 200;

// An identifier as the engine writes one that needs quoting.
export function identifier(name) {
  return /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) ? name : "`" + name.replace(/\\/g, "\\\\").replace(/`/g, "\\`") + "`";
}

const member = (value, key) => (value instanceof Map ? value.get(key) : value?.[key]);
const entries = (value) => (value instanceof Map ? [...value.entries()] : Object.entries(value ?? {}));

// One engine session at a place of the storage, with full rights (an engine
// session that never signed in has them), for the move alone.
class Place {
  #engine;
  #session;
  #label;

  constructor(engine, session, label) {
    this.#engine = engine;
    this.#session = session;
    this.#label = label;
  }

  static async at(engine, label, ns = null, db = null) {
    const session = await engine.newSession();
    const place = new Place(engine, session, label);
    if (ns !== null) {
      const used = await engine.call("use", [ns, db], session);
      if (used.error) throw new Error(`${label}: cannot use ${ns}${db === null ? "" : `/${db}`}: ${used.error.message}`);
    }
    return place;
  }

  // The results of a query's statements; any statement that failed fails it.
  async run(text, vars = undefined, txn = undefined) {
    const answer = await this.#engine.call("query", vars === undefined ? [text] : [text, vars], this.#session, txn);
    if (answer.error) throw new Error(`${this.#label}: ${answer.error.message} (in: ${text.slice(0, 200)})`);
    const failed = answer.result.find((s) => s.status !== "OK");
    if (failed) throw new Error(`${this.#label}: ${failed.result} (in: ${text.slice(0, 200)})`);
    return answer.result.map((s) => s.result);
  }

  async one(text, vars = undefined) {
    const results = await this.run(text, vars);
    return results[results.length - 1];
  }

  // Whether the database refuses a table nobody defined (STRICT), asked in
  // a transaction that is cancelled: nothing stays.
  async strict() {
    const begun = await this.#engine.call("begin", [], this.#session);
    if (begun.error) throw new Error(`${this.#label}: cannot begin: ${begun.error.message}`);
    try {
      const answer = await this.#engine.call("query", ["CREATE type::table('kavro_storage_move_probe') RETURN NONE"],
        this.#session, begun.result);
      if (answer.error) throw new Error(`${this.#label}: ${answer.error.message}`);
      const [statement] = answer.result;
      if (statement.status === "OK") return false;
      if (/does not exist/.test(String(statement.result))) return true;
      throw new Error(`${this.#label}: ${statement.result}`);
    } finally {
      await this.#engine.call("cancel", [begun.result], this.#session);
    }
  }

  async close() {
    await this.#engine.dropSession(this.#session);
  }
}

// A definition's text with OVERWRITE after its kind (`DEFINE TABLE OVERWRITE
// t …`), for what the new storage may hold already.
function overwriting(text) {
  const m = /^DEFINE (CONFIG|[A-Z]+)\s/.exec(text);
  if (!m) throw new Error(`not a definition: ${text.slice(0, 80)}`);
  return `DEFINE ${m[1]} OVERWRITE ${text.slice(m[0].length)}`;
}

// An access's definition with a new signing key where the engine shows none
// (the same secret for a key and its issuer key, as one symmetric key).
function withNewKeys(text) {
  if (!text.includes("'[REDACTED]'")) return { text, renewed: false };
  const secret = randomBytes(48).toString("base64url");
  return { text: text.replaceAll("'[REDACTED]'", `'${secret}'`), renewed: true };
}

// A sequence's definition that goes on from `next`.
function startingAt(text, next) {
  if (!/ START -?[0-9]+/.test(text)) throw new Error(`a sequence without its start: ${text}`);
  return text.replace(/ START -?[0-9]+/, ` START ${next}`);
}

const withoutStart = (text) => text.replace(/ START -?[0-9]+/, " START _");

// What a storage holds, read through its definitions.
async function structureOf(engine, label) {
  const root = await Place.at(engine, label);
  try {
    const info = await root.one("INFO FOR ROOT");
    const out = {
      users: new Map(entries(member(info, "users"))),
      accesses: new Map(entries(member(info, "accesses"))),
      defaults: member(info, "defaults") ?? {},
      namespaces: new Map(),
    };
    for (const [ns, nsText] of entries(member(info, "namespaces"))) {
      const at = await Place.at(engine, label, ns);
      try {
        const nsInfo = await at.one("INFO FOR NS");
        const namespace = {
          text: nsText,
          users: new Map(entries(member(nsInfo, "users"))),
          accesses: new Map(entries(member(nsInfo, "accesses"))),
          databases: new Map(),
        };
        for (const [db, dbText] of entries(member(nsInfo, "databases"))) {
          namespace.databases.set(db, await databaseOf(engine, label, ns, db, dbText));
        }
        out.namespaces.set(ns, namespace);
      } finally {
        await at.close();
      }
    }
    return out;
  } finally {
    await root.close();
  }
}

const DATABASE_KINDS = ["users", "accesses", "params", "functions", "analyzers", "buckets", "apis", "configs", "modules", "models", "sequences"];

async function databaseOf(engine, label, ns, db, text) {
  const at = await Place.at(engine, label, ns, db);
  try {
    const info = await at.one("INFO FOR DB");
    const structure = await at.one("INFO FOR DB STRUCTURE");
    const views = new Set();
    for (const table of member(structure, "tables") ?? []) if (member(table, "view") !== undefined) views.add(member(table, "name"));
    const folders = [];
    for (const bucket of member(structure, "buckets") ?? []) {
      const m = /^file:([^?]*)/.exec(String(member(bucket, "backend") ?? ""));
      if (m) folders.push(m[1]);
    }
    const out = { text, strict: await at.strict(), tables: new Map(), folders };
    for (const kind of DATABASE_KINDS) out[kind] = new Map(entries(member(info, kind)));
    for (const [name, tableText] of entries(member(info, "tables"))) {
      const tableInfo = await at.one(`INFO FOR TABLE ${identifier(name)}`);
      const tableStructure = await at.one(`INFO FOR TABLE ${identifier(name)} STRUCTURE`);
      const fields = member(tableStructure, "fields") ?? [];
      out.tables.set(name, {
        text: tableText,
        view: views.has(name),
        fields: new Map(entries(member(tableInfo, "fields"))),
        indexes: new Map(entries(member(tableInfo, "indexes"))),
        events: new Map(entries(member(tableInfo, "events"))),
        // Computed on every read: not stored, so neither copied nor compared.
        computed: fields.filter((f) => member(f, "computed") !== undefined).map((f) => member(f, "name")),
        references: fields.filter((f) => member(f, "reference") !== undefined).map((f) => ({
          name: member(f, "name"),
          kind: member(f, "kind"),
          onDelete: member(member(f, "reference"), "on_delete"),
        })),
      });
    }
    return out;
  } finally {
    await at.close();
  }
}

// The rows of a table in pages, in the storage's order of ids: each page's
// rows as text (the plain rows and the graph edges apart), and how many.
async function* pages(place, name, table) {
  const omit = table.computed.length === 0 ? "" : ` OMIT ${table.computed.join(", ")}`;
  let last = null;
  let limit = FIRST_PAGE_ROWS;
  for (;;) {
    const from = last === null ? "type::table($table)" : `${last}>..`;
    const [, page] = await place.run(`LET $rows = SELECT *${omit} FROM ${from} LIMIT ${limit};
      RETURN { rows: <string> $rows[WHERE !id.is_edge()], edges: <string> $rows[WHERE id.is_edge()],
        last: <string> array::last($rows).id, count: array::len($rows) };`, { table: name });
    const count = Number(member(page, "count"));
    if (count === 0) return;
    const rows = member(page, "rows");
    const edges = member(page, "edges");
    yield { rows, edges, count };
    if (count < limit) return;
    last = member(page, "last");
    const bytes = rows.length + edges.length;
    limit = Math.max(1, Math.min(MAX_PAGE_ROWS, Math.floor((limit * PAGE_BYTES) / Math.max(bytes, 1))));
  }
}

// A digest of each row a table holds, in the storage's order of ids, with
// whether it is a graph edge; computed fields left out.
async function* rowDigests(place, name, table) {
  const omit = table.computed.length === 0 ? "" : ` OMIT ${table.computed.join(", ")}`;
  let last = null;
  for (;;) {
    const from = last === null ? "type::table($table)" : `${last}>..`;
    const [, page] = await place.run(`LET $rows = SELECT *${omit} FROM ${from} LIMIT 1000;
      RETURN $rows.map(|$row| [<string> $row.id, crypto::sha256(<string> $row.id.is_edge() + ' ' + <string> $row)]);`,
      { table: name });
    for (const row of page) yield row;
    if (page.length < 1000) return;
    last = page[page.length - 1][0];
  }
}

async function countOf(place, name) {
  const rows = await place.one("SELECT count() FROM type::table($table) GROUP ALL", { table: name });
  return rows.length === 0 ? 0 : Number(member(rows[0], "count"));
}

function defaultsText(defaults) {
  const ns = member(defaults, "namespace");
  const db = member(defaults, "database");
  if (ns === undefined && db === undefined) return null;
  return `DEFINE CONFIG OVERWRITE DEFAULT${ns === undefined ? "" : ` NAMESPACE ${identifier(ns)}`}${db === undefined ? "" : ` DATABASE ${identifier(db)}`}`;
}

// The grants of an access still in force (neither expired nor revoked).
async function liveGrants(place, level, name) {
  const grants = await place.one(`ACCESS ${identifier(name)} ON ${level} SHOW ALL`);
  const now = Date.now();
  return grants.filter((g) => {
    const revoked = member(g, "revocation");
    const expires = member(g, "expiration");
    return (revoked === undefined || revoked === null) && (expires === undefined || expires === null || new Date(String(expires)).getTime() > now);
  }).length;
}

// Defines the accesses of one level (`ROOT`, `NAMESPACE`, `DATABASE`) in the
// new storage, each with a new key where the engine showed none, and counts
// the grants of the earlier storage still in force, which end: the engine
// keeps them beside the access, where no definition carries them.
async function defineAccesses(write, read, level, accesses, summary) {
  for (const [name, text] of accesses) {
    const renewed = withNewKeys(text);
    await write.run(renewed.text);
    if (renewed.renewed) summary.newKeys++;
    summary.grants += await liveGrants(read, level, name);
  }
}

async function writeDatabase(source, target, ns, db, from, say, summary) {
  const read = await Place.at(source, "the earlier storage", ns, db);
  const write = await Place.at(target, "the new storage", ns, db);
  try {
    // What defines no rows first, in the order they may name each other.
    for (const kind of ["functions", "params", "analyzers", "users", "buckets", "apis", "configs", "modules"]) {
      for (const text of from[kind].values()) await write.run(text);
    }
    await defineAccesses(write, read, "DATABASE", from.accesses, summary);
    for (const [name, text] of from.sequences) {
      const next = await read.one("RETURN sequence::nextval($name)", { name });
      await write.run(startingAt(text, next));
    }
    if (from.models.size > 0) throw new Error(`${ns}/${db} holds machine learning models (${[...from.models.keys()].join(", ")}), which no storage move can carry`);

    // The tables as the rows go in: nothing runs on an insert, but the
    // references are recorded and the indexes take each row (an index built
    // over many rows at once is one transaction, which rocksdb refuses once
    // it outgrows the tables kept in memory); then the views, which fill as
    // rows arrive.
    const base = [...from.tables].filter(([, t]) => !t.view);
    const views = [...from.tables].filter(([, t]) => t.view);
    for (const [name, table] of base) {
      await write.run(`DEFINE TABLE ${identifier(name)} TYPE ANY SCHEMALESS PERMISSIONS NONE`);
      for (const r of table.references) {
        await write.run(`DEFINE FIELD ${r.name} ON ${identifier(name)} TYPE ${r.kind} REFERENCE${r.onDelete === undefined ? "" : ` ON DELETE ${r.onDelete}`}`);
      }
    }
    for (const [, table] of views) await write.run(table.text);
    for (const [, table] of from.tables) {
      for (const text of table.indexes.values()) await write.run(text);
    }

    for (const [name, table] of base) {
      let rows = 0;
      for await (const page of pages(read, name, table)) {
        if (page.rows !== "[]") await write.run(`INSERT ${page.rows} RETURN NONE`);
        if (page.edges !== "[]") await write.run(`INSERT RELATION ${page.edges} RETURN NONE`);
        rows += page.count;
      }
      summary.rows += rows;
      if (rows >= 10000) say(`${ns}/${db}: ${rows} rows of ${name} copied`);
    }

    // Then each table as it is defined: its fields and its events.
    for (const [name, table] of from.tables) {
      if (!table.view) await write.run(overwriting(table.text));
      for (const text of table.fields.values()) await write.run(overwriting(text));
      for (const text of table.events.values()) await write.run(text);
      for (const index of table.indexes.keys()) await indexReady(write, name, index);
    }
    summary.tables += from.tables.size;
  } finally {
    await read.close();
    await write.close();
  }
}

async function indexReady(place, table, index) {
  for (;;) {
    const info = await place.one(`INFO FOR INDEX ${identifier(index)} ON ${identifier(table)}`);
    const status = member(member(info, "building"), "status");
    if (status === undefined || status === "ready") return;
    if (status === "error") throw new Error(`the index ${index} on ${table} could not be built: ${JSON.stringify(member(info, "building"))}`);
    await new Promise((resolve) => setTimeout(resolve, INDEX_LOOK_MS));
  }
}

async function write(source, target, from, say) {
  const summary = { namespaces: 0, databases: 0, tables: 0, rows: 0, newKeys: 0, grants: 0 };
  const root = await Place.at(target, "the new storage");
  const read = await Place.at(source, "the earlier storage");
  try {
    const fresh = await root.one("INFO FOR ROOT");
    for (const text of from.users.values()) await root.run(overwriting(text));
    await defineAccesses(root, read, "ROOT", from.accesses, summary);
    // The engine makes a default namespace and database in a new storage.
    for (const [ns] of entries(member(fresh, "namespaces"))) {
      if (!from.namespaces.has(ns)) await root.run(`REMOVE NAMESPACE ${identifier(ns)}`);
    }
    const defaults = defaultsText(from.defaults);
    if (defaults !== null) await root.run(defaults);
    for (const [ns, namespace] of from.namespaces) {
      await root.run(overwriting(namespace.text));
      const at = await Place.at(target, "the new storage", ns);
      const readNs = await Place.at(source, "the earlier storage", ns);
      try {
        const freshNs = await at.one("INFO FOR NS");
        for (const [db] of entries(member(freshNs, "databases"))) {
          if (!namespace.databases.has(db)) await at.run(`REMOVE DATABASE ${identifier(db)}`);
        }
        for (const text of namespace.users.values()) await at.run(text);
        await defineAccesses(at, readNs, "NAMESPACE", namespace.accesses, summary);
        for (const [db, database] of namespace.databases) {
          // The engine shows no STRICT in a database's definition.
          const text = database.strict && !/\bSTRICT\b/.test(database.text) ? database.text.replace(/^DEFINE DATABASE (\S+)/, "DEFINE DATABASE $1 STRICT") : database.text;
          await at.run(overwriting(text));
          say(`${ns}/${db}: ${database.tables.size} tables`);
          await writeDatabase(source, target, ns, db, database, say, summary);
          summary.databases++;
        }
      } finally {
        await at.close();
        await readNs.close();
      }
      summary.namespaces++;
    }
  } finally {
    await root.close();
    await read.close();
  }
  return summary;
}

// Every difference between what two storages hold, as lines; none when the
// new one holds what the earlier one did. Access keys are compared as the
// engine shows them (not at all), sequences without their start.
async function differences(source, target, from, say) {
  const to = await structureOf(target, "the new storage");
  const out = [];
  const same = (what, a, b, normal = (x) => x) => {
    const names = new Set([...a.keys(), ...b.keys()]);
    for (const name of names) {
      if (!a.has(name)) out.push(`${what} ${name}: only in the new storage`);
      else if (!b.has(name)) out.push(`${what} ${name}: missing from the new storage`);
      else if (normal(a.get(name)) !== normal(b.get(name))) out.push(`${what} ${name}: ${b.get(name)} where the earlier storage has ${a.get(name)}`);
    }
  };
  same("root user", from.users, to.users);
  same("root access", from.accesses, to.accesses);
  if (defaultsText(from.defaults) !== defaultsText(to.defaults)) out.push("the root's default namespace and database differ");
  same("namespace", new Map([...from.namespaces].map(([k, v]) => [k, v.text])), new Map([...to.namespaces].map(([k, v]) => [k, v.text])));
  let rows = 0;
  for (const [ns, namespace] of from.namespaces) {
    const other = to.namespaces.get(ns);
    if (other === undefined) continue;
    same(`${ns}: user`, namespace.users, other.users);
    same(`${ns}: access`, namespace.accesses, other.accesses);
    same(`${ns}: database`, new Map([...namespace.databases].map(([k, v]) => [k, v.text])), new Map([...other.databases].map(([k, v]) => [k, v.text])));
    for (const [db, database] of namespace.databases) {
      const otherDb = other.databases.get(db);
      if (otherDb === undefined) continue;
      const where = `${ns}/${db}`;
      if (database.strict !== otherDb.strict) out.push(`${where}: STRICT ${otherDb.strict} where the earlier storage has ${database.strict}`);
      for (const kind of DATABASE_KINDS) same(`${where}: ${kind.replace(/s$/, "")}`, database[kind], otherDb[kind], kind === "sequences" ? withoutStart : undefined);
      same(`${where}: table`, new Map([...database.tables].map(([k, v]) => [k, v.text])), new Map([...otherDb.tables].map(([k, v]) => [k, v.text])));
      const read = await Place.at(source, "the earlier storage", ns, db);
      const check = await Place.at(target, "the new storage", ns, db);
      try {
        for (const [name, table] of database.tables) {
          const otherTable = otherDb.tables.get(name);
          if (otherTable === undefined) continue;
          for (const kind of ["fields", "indexes", "events"]) same(`${where}: ${name}: ${kind.replace(/e?s$/, "")}`, table[kind], otherTable[kind]);
          const counted = [await countOf(read, name), await countOf(check, name)];
          if (counted[0] !== counted[1]) out.push(`${where}: ${name}: ${counted[1]} rows where the earlier storage has ${counted[0]}`);
          for (const line of await rowDifferences(rowDigests(read, name, table), rowDigests(check, name, table))) {
            out.push(`${where}: ${name}: ${line}`);
          }
          rows += counted[0];
        }
      } finally {
        await read.close();
        await check.close();
      }
    }
  }
  say(`compared ${rows} rows`);
  return out;
}

// The rows that differ between two tables' digests (each in the storage's
// order of ids), at most `most` of them, as lines. Rows are paired by id as
// they come; only the rows not yet paired are held.
async function rowDifferences(earlier, later, most = 10) {
  const out = [];
  const onlyEarlier = new Map();
  const onlyLater = new Map();
  const pair = (id, digest, mine, theirs, differs) => {
    if (theirs.has(id)) {
      if (theirs.get(id) !== digest) differs(id);
      theirs.delete(id);
    } else {
      mine.set(id, digest);
    }
  };
  let [a, b] = await Promise.all([earlier.next(), later.next()]);
  while (!(a.done && b.done) && out.length < most) {
    if (!a.done && !b.done && a.value[0] === b.value[0]) {
      if (a.value[1] !== b.value[1]) out.push(`the row ${a.value[0]} differs`);
    } else {
      const differs = (id) => out.push(`the row ${id} differs`);
      if (!a.done) pair(a.value[0], a.value[1], onlyEarlier, onlyLater, differs);
      if (!b.done) pair(b.value[0], b.value[1], onlyLater, onlyEarlier, differs);
    }
    [a, b] = await Promise.all([a.done ? a : earlier.next(), b.done ? b : later.next()]);
  }
  for (const id of onlyEarlier.keys()) out.push(`the row ${id} is missing from the new storage`);
  for (const id of onlyLater.keys()) out.push(`the row ${id} is only in the new storage`);
  return out.slice(0, most);
}

// Runs `work(source, target, from)` with the earlier storage open (`from`
// what it holds) and the new one too, unless `toUrl` is null.
async function withStorages(fromUrl, toUrl, work) {
  const source = await Engine.open(fromUrl);
  try {
    const from = await structureOf(source, "the earlier storage");
    if (toUrl === null) return await work(source, null, from);
    const target = await Engine.open(toUrl);
    try {
      return await work(source, target, from);
    } finally {
      await target.close();
    }
  } finally {
    await source.close();
  }
}

const STEPS = {
  // The folders the earlier storage's file buckets name.
  "look at the buckets": (fromUrl) => withStorages(fromUrl, null, (source, target, from) =>
    [...from.namespaces.values()].flatMap((ns) => [...ns.databases.values()].flatMap((db) => db.folders))),
  copy: (fromUrl, toUrl, say) => withStorages(fromUrl, toUrl, (source, target, from) => write(source, target, from, say)),
  comparison: (fromUrl, toUrl, say) => withStorages(fromUrl, toUrl, (source, target, from) => differences(source, target, from, say)),
};

const CHILD = "--storage-move-step";

// Runs one step in a process of its own: the engine lets go of a storage
// only when its process ends, and the comparison is to see the new storage
// as a restart finds it. The step's own word on how it ended counts, not
// its exit status (the engine on rocksdb now and then aborts as its process
// exits, after everything was written).
function step(name, fromUrl, toUrl, say, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = fork(fileURLToPath(import.meta.url), [CHILD, name, fromUrl, toUrl], { env, stdio: ["ignore", "inherit", "inherit", "ipc"] });
    let outcome = null;
    child.on("message", (m) => {
      if (m.say !== undefined) say(m.say);
      else outcome = m;
    });
    child.on("error", reject);
    child.on("exit", (code, signal) => {
      if (outcome?.failed !== undefined) reject(new Error(outcome.failed));
      else if (outcome !== null) resolve(outcome.done);
      else reject(new Error(`the ${name} ended without finishing (${signal ?? `exit status ${code}`})`));
    });
  });
}

// Copies the storage at `fromUrl` into the new storage `toUrl`, whose folder
// must not exist yet or be empty, then opens both again and compares them.
// `say(line)` hears how it goes. Resolves to what was moved; throws on any
// failure or difference, leaving the earlier storage as it was (apart from
// the sequences, each asked for its next value once).
export async function moveStorage(fromUrl, toUrl, say = () => {}) {
  const folder = storageFolder(toUrl);
  if (folder === null) throw new Error(`the new storage must be on disk, not ${toUrl}`);
  if (existsSync(folder) && readdirSync(folder).length > 0) throw new Error(`the new storage's folder ${folder} is not empty`);
  const env = await stepEnvironment(fromUrl, toUrl, say);
  const summary = await step("copy", fromUrl, toUrl, say, env);
  const found = await step("comparison", fromUrl, toUrl, say, env);
  if (found.length > 0) {
    throw new Error(`the new storage differs from the earlier one:\n  ${found.slice(0, 20).join("\n  ")}` +
      (found.length > 20 ? `\n  … and ${found.length - 20} more` : ""));
  }
  return summary;
}

// A bucket's folder must be allowed when the bucket is defined (the engine
// reads the allow-list once, as it starts): the new storage defines each
// bucket the earlier one has, wherever its folder is.
async function stepEnvironment(fromUrl, toUrl, say) {
  const folders = await step("look at the buckets", fromUrl, toUrl, say);
  const allowed = process.env.SURREAL_BUCKET_FOLDER_ALLOWLIST;
  return { ...process.env, SURREAL_BUCKET_FOLDER_ALLOWLIST: [...(allowed ? [allowed] : []), ...folders].join(":") };
}

// What differs between the storage at `fromUrl` and the one at `toUrl`, as
// the move compares them (lines; none when they hold the same).
export async function compareStorages(fromUrl, toUrl, say = () => {}) {
  return step("comparison", fromUrl, toUrl, say, await stepEnvironment(fromUrl, toUrl, say));
}

if (process.argv[2] === CHILD && process.send !== undefined) {
  // A move that was stopped takes its steps with it.
  process.on("disconnect", () => process.exit(1));
  const [name, fromUrl, toUrl] = process.argv.slice(3);
  const say = (line) => process.send({ say: line });
  STEPS[name](fromUrl, toUrl, say).then(
    (done) => process.send({ done }, () => process.exit(0)),
    (e) => process.send({ failed: String(e?.message ?? e) }, () => process.exit(1)),
  );
}
