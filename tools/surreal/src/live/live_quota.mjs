// How many live queries one person follows at once. Every live query costs
// each later write to its table a pass of the engine's (her permissions,
// her notification), and her own evaluation of it: one member's 200 live
// queries on the projection's table made a burst of 20 files take ten
// times as long, and another member's `RETURN 1` waited seconds. So a
// person's live queries, counted over all her sessions and sockets, are
// bounded, and one past the bound is refused in words before anything of
// it runs. A person is the record user's namespace, database and record
// id, whichever of her accesses she comes through (see personOfToken); the
// system's own programs (KAVRO_FRONT_SYSTEM_ACCESSES) and system users are
// not counted.
//
// The web app's pages follow, per tab, the account's row, the folder shown
// on the Files page, and two rows per reply the Bots page follows as it is
// written; a renewed sign-in opens the next connection while the last one
// still drains, so a tab holds about ten at its busiest. The default leaves
// room for about 25 such tabs of one person.

export const DEFAULT_LIVE_QUERIES = 256;

export const liveQueriesRefused = (limit) => Object.freeze({
  code: -32000,
  kind: "Validation",
  message: `The live query was not started: one person follows at most ${limit} live queries at once, over all her ` +
    "connections, and this would pass it; end one with the kill method, or close a page that follows changes, first.",
});

const UNCOUNTED = Object.freeze({ one: () => () => {}, rest: () => {} });

export class LiveQuota {
  #limit;
  #exempt;
  #held = new Map(); // person -> live queries she follows

  // `limit` live queries per person; the accesses of `exempt` count none.
  constructor({ limit = DEFAULT_LIVE_QUERIES, exempt = [] } = {}) {
    this.#limit = limit;
    this.#exempt = new Set(exempt);
  }

  get limit() {
    return this.#limit;
  }

  // Takes `n` places for `who` (personOfToken's answer, or null: not
  // counted). Resolves to null when they would pass the bound, or to the
  // places: `one()` hands one of them to a live query and answers what
  // gives it back when that ends, `rest()` gives back those not handed out.
  take(who, n) {
    if (who === null || this.#exempt.has(who.access)) return UNCOUNTED;
    const now = this.#held.get(who.person) ?? 0;
    if (now + n > this.#limit) return null;
    this.#held.set(who.person, now + n);
    let unused = n;
    const give = (k) => {
      const after = (this.#held.get(who.person) ?? 0) - k;
      if (after <= 0) this.#held.delete(who.person);
      else this.#held.set(who.person, after);
    };
    return {
      one: () => {
        if (unused <= 0) return () => {};
        unused--;
        let given = false;
        return () => {
          if (given) return;
          given = true;
          give(1);
        };
      },
      rest: () => {
        if (unused > 0) give(unused);
        unused = 0;
      },
    };
  }

  // Live queries followed, per person, for tests that check what is held.
  get held() {
    return new Map(this.#held);
  }
}
