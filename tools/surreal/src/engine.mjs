// The embedded engine behind one RPC queue. The native engine takes one
// request at a time, so every caller goes through `call`, which chains the
// requests; live notifications are fanned out to whoever registered the
// engine session that started the query.

import { createRequire } from "node:module";
import { CborCodec, Uuid } from "surrealdb";

const require = createRequire(import.meta.url);

function loadNative() {
  const entry = new URL(import.meta.resolve("@surrealdb/node"));
  const dir = entry.pathname.replace(/[^/]+$/, "");
  const arch = process.arch === "arm64" ? "arm64" : "x64";
  return require(`${dir}surrealdb-node.linux-${arch}-gnu.node`);
}

export const codec = new CborCodec({});

export class Engine {
  #native;
  #queue = Promise.resolve();
  #nextId = 1;
  #listeners = new Map(); // engine session id (string) -> fn(notification)
  #receiving = false;

  static async open(url, { experimental = true } = {}) {
    const { SurrealNodeEngine } = loadNative();
    const engine = new Engine();
    engine.#native = await SurrealNodeEngine.connect(url, {
      capabilities: {
        experimental: experimental ? true : false,
        functions: true,
        network_targets: false,
        scripting: false,
        live_query_notifications: true,
      },
    });
    engine.#startNotifications();
    return engine;
  }

  static version() {
    return "3.0.2";
  }

  // Runs one RPC. Resolves to { result } or { error }, never rejects for an
  // error the engine reports.
  call(method, params = [], session = undefined) {
    const run = async () => {
      const request = { id: this.#nextId++, method, params };
      if (session !== undefined) request.session = session;
      let answer;
      try {
        answer = codec.decode(await this.#native.execute(codec.encode(request)));
      } catch (e) {
        return { error: { code: -32000, message: String(e?.message ?? e) } };
      }
      if (answer && typeof answer === "object" && !Array.isArray(answer) && "error" in answer &&
          Object.keys(answer).length === 1) {
        return { error: answer.error };
      }
      return { result: answer };
    };
    const next = this.#queue.then(run, run);
    this.#queue = next.catch(() => {});
    return next;
  }

  // Exports one database. The engine exports whatever its default session
  // points at, so choosing the database and exporting are one step of the
  // queue: no other request can move the default session in between.
  async exportDatabase(ns, db, options = {}) {
    const run = async () => {
      const use = codec.decode(
        await this.#native.execute(codec.encode({ id: this.#nextId++, method: "use", params: [ns, db] })),
      );
      if (use && typeof use === "object" && !Array.isArray(use) && "error" in use) {
        throw new Error(`cannot export ${ns}/${db}: ${use.error?.message ?? use.error}`);
      }
      return this.#native.export(codec.encode(options));
    };
    const next = this.#queue.then(run, run);
    this.#queue = next.catch(() => {});
    return next;
  }

  async newSession() {
    const id = Uuid.v4();
    const answer = await this.call("attach", [], id);
    if (answer.error) throw new Error(`attach failed: ${answer.error.message}`);
    return id;
  }

  async dropSession(id) {
    this.#listeners.delete(id.toString());
    await this.call("detach", [], id);
  }

  onNotifications(session, listener) {
    this.#listeners.set(session.toString(), listener);
  }

  async close() {
    this.#receiving = false;
    await this.#queue;
    this.#native.free();
  }

  async #startNotifications() {
    this.#receiving = true;
    const receiver = await this.#native.notifications();
    while (this.#receiving) {
      const value = await receiver.recv();
      if (value === null) break;
      let note;
      try {
        note = codec.decode(value);
      } catch {
        continue;
      }
      const listener = this.#listeners.get(String(note.session));
      if (listener) listener(note);
    }
  }
}
