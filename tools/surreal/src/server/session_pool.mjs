// Engine sessions kept between HTTP requests that bear the same token for
// the same namespace and database. Opening a session costs the engine an
// attach, an authenticate, a use and a detach, most of a small request's
// time; a kept session costs one authenticate, which is also what makes a
// revoked token stop working at once.

// Enough for the programs and web apps of a local stack, each keeping a few
// connections. Past the bound the least recently kept session goes: callers
// mint short-lived tokens that are never presented again (one per admitted
// request), and keeping the first 64 of those for their idle time would turn
// every later caller away from the pool.
const MAX_IDLE = 64;
// A token is usually reused within seconds; an idle session past this is
// closed so the engine does not keep sessions of clients long gone.
const IDLE_MS = 30_000;

export class SessionPool {
  #idle = new Map(); // key -> [entry], most recent last
  #order = new Set(); // every idle entry, least recently kept first
  #timer;

  constructor() {
    this.#timer = setInterval(() => this.#sweep(), IDLE_MS / 2);
    this.#timer.unref();
  }

  static key(token, ns, db) {
    return JSON.stringify([token, ns ?? null, db ?? null]);
  }

  get size() {
    return this.#order.size;
  }

  take(key) {
    const list = this.#idle.get(key);
    if (!list) return null;
    const entry = list.pop();
    if (list.length === 0) this.#idle.delete(key);
    this.#order.delete(entry);
    return entry.session;
  }

  put(key, session) {
    if (this.#order.size >= MAX_IDLE) {
      const [oldest] = this.#order;
      this.#drop(oldest);
      void oldest.session.close();
    }
    let list = this.#idle.get(key);
    if (!list) {
      list = [];
      this.#idle.set(key, list);
    }
    const entry = { key, session, at: Date.now() };
    list.push(entry);
    this.#order.add(entry);
  }

  #drop(entry) {
    this.#order.delete(entry);
    const list = this.#idle.get(entry.key);
    const at = list.indexOf(entry);
    list.splice(at, 1);
    if (list.length === 0) this.#idle.delete(entry.key);
  }

  #sweep() {
    const oldest = Date.now() - IDLE_MS;
    // Entries are in the order they were kept, so the stale ones lead.
    for (const entry of this.#order) {
      if (entry.at >= oldest) break;
      this.#drop(entry);
      void entry.session.close();
    }
  }

  async close() {
    clearInterval(this.#timer);
    const all = [...this.#order];
    this.#idle.clear();
    this.#order.clear();
    await Promise.allSettled(all.map((e) => e.session.close()));
  }
}
