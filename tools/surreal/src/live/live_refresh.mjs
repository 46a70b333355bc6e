// The engine loses a live query registered while a write runs on its table
// in another engine call: the query hears nothing, not even later writes,
// until another live query is registered on that table once the write has
// ended, which refreshes the engine's list of the table's live queries. A
// write inside an interactive transaction, across calls, breaks nothing.
// So the engine calls that may write are counted per namespace and
// database while they run, and a registration that overlapped one there is
// answered only once the writes still running have ended and a throwaway
// live query has been registered and killed on each of its tables: the
// client's read after its answer then sees the overlapping write's rows
// (whose own notifications are lost), and the writes after are heard. The
// hold has no bound of its own: a registration answered before the write
// it overlapped has ended is the lost live query again, and a long batch
// on a busy machine runs for many seconds. A call that only reads (a long
// SLEEP included) holds nothing, and a registration that overlapped no
// write costs no extra engine call.

import { Table } from "surrealdb";

const placeKey = (place) => `${place.ns}\u0000${place.db}`;

export class LiveRefresh {
  #places = new Map(); // place key -> { calls: Set of runs, started: count }
  #refreshes = 0;
  #engine;

  // `engine` runs the refresh: `call`, `newSession` and `dropSession`.
  constructor(engine) {
    this.#engine = engine;
  }

  #at(place) {
    const key = placeKey(place);
    let entry = this.#places.get(key);
    if (entry === undefined) {
      entry = { calls: new Set(), started: 0 };
      this.#places.set(key, entry);
    }
    return entry;
  }

  // Counts an engine call that may write, of a session at `place`
  // ({ ns, db }), while it runs.
  enter(place, run) {
    const entry = this.#at(place);
    entry.calls.add(run);
    entry.started++;
    run.finally(() => entry.calls.delete(run));
  }

  // How many tables' live queries have been refreshed.
  get refreshes() {
    return this.#refreshes;
  }

  // Runs a call that may register live queries at `place`: `start()` makes
  // the engine call (entered at `place` when it may write too),
  // `tablesOf(answer)` names the tables it registered live queries on ([]
  // for none, null when they cannot be told, and then every table of the
  // database is refreshed).
  async register(place, start, tablesOf) {
    const entry = this.#at(place);
    const busy = entry.calls.size > 0;
    const started = entry.started;
    const run = start();
    const own = entry.started - started;
    const answer = await run;
    const running = [...entry.calls].filter((c) => c !== run);
    if (!busy && running.length === 0 && entry.started - started === own) return answer;
    if (place.ns === null || place.db === null) return answer;
    const tables = tablesOf(answer);
    if (tables !== null && tables.length === 0) return answer;
    await Promise.allSettled(running);
    // A refresh that fails (the engine closing) leaves the answer as it is.
    await this.#refresh(place, tables).catch(() => {});
    return answer;
  }

  // An engine session of its own, never signed in, so it has every right.
  async #refresh(place, tables) {
    const engine = this.#engine;
    const session = await engine.newSession();
    try {
      if ((await engine.call("use", [place.ns, place.db], session)).error) return;
      let names = tables;
      if (names === null) {
        const info = await engine.call("query", ["INFO FOR DB"], session);
        const found = info.result?.[0]?.result?.tables;
        names = found instanceof Map ? [...found.keys()] : Object.keys(found ?? {});
      }
      for (const name of new Set(names)) {
        const live = await engine.call("live", [new Table(name)], session);
        if (live.error) continue;
        await engine.call("kill", [live.result], session);
        this.#refreshes++;
      }
    } finally {
      await engine.dropSession(session);
    }
  }
}
