// Engine sessions kept between HTTP requests that bear the same token for
// the same namespace and database. Opening a session costs the engine an
// attach, an authenticate, a use and a detach, most of a small request's
// time; a kept session costs one authenticate, which is also what makes a
// revoked token stop working at once.

// Enough for the programs and web apps of a local stack, each keeping a few
// connections; a session past the bound is simply closed.
const MAX_IDLE = 64;
// A token is usually reused within seconds; an idle session past this is
// closed so the engine does not keep sessions of clients long gone.
const IDLE_MS = 30_000;

export class SessionPool {
  #idle = new Map(); // key -> [{ session, at }], most recent last
  #count = 0;
  #timer;

  constructor() {
    this.#timer = setInterval(() => this.#sweep(), IDLE_MS / 2);
    this.#timer.unref();
  }

  static key(token, ns, db) {
    return JSON.stringify([token, ns ?? null, db ?? null]);
  }

  take(key) {
    const list = this.#idle.get(key);
    if (!list) return null;
    const entry = list.pop();
    if (list.length === 0) this.#idle.delete(key);
    this.#count--;
    return entry.session;
  }

  put(key, session) {
    if (this.#count >= MAX_IDLE) {
      void session.close();
      return;
    }
    let list = this.#idle.get(key);
    if (!list) {
      list = [];
      this.#idle.set(key, list);
    }
    list.push({ session, at: Date.now() });
    this.#count++;
  }

  #sweep() {
    const oldest = Date.now() - IDLE_MS;
    for (const [key, list] of this.#idle) {
      const keep = list.filter((e) => e.at >= oldest);
      for (const e of list) if (e.at < oldest) void e.session.close();
      this.#count -= list.length - keep.length;
      if (keep.length === 0) this.#idle.delete(key);
      else this.#idle.set(key, keep);
    }
  }

  async close() {
    clearInterval(this.#timer);
    const all = [...this.#idle.values()].flat();
    this.#idle.clear();
    this.#count = 0;
    await Promise.allSettled(all.map((e) => e.session.close()));
  }
}
