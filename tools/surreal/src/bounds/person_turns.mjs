// How many calls of one person the engine runs at once. A builtin the
// engine runs for seconds holds one of its threads for as long, and its time
// limits are not looked at inside a builtin: one member who sent dozens of
// such calls at once (over HTTP and several sockets) held every thread, and
// another member's `RETURN 1` waited half a minute. So a person's calls
// beyond half the engine's threads take their turn, in the order they came,
// and what they wait for holds nothing of the engine's. A person is the record user's namespace,
// database and record id, whichever of her accesses (her own sign-in, the
// service's session for her) she comes through. The system's own programs
// (the accesses KAVRO_FRONT_SYSTEM_ACCESSES names) and system users take no
// turns: what they send is the system's code.

import { availableParallelism } from "node:os";

import { accessOf, accountOfToken, personOf } from "./calls_in_flight.mjs";

// The engine runs a thread per core: a person holds at most half of them,
// and at least one. Eight such calls at once on a machine of 15 cores left
// another member answered within milliseconds; 48 held every thread.
export const defaultCallsAtOnce = () => Math.max(1, Math.floor(availableParallelism() / 2));

// The person a record user's token names (`{ person: "ns/db/id", access }`),
// or null for a token that names no record.
export function personOfToken(token) {
  const account = accountOfToken(token);
  return account === null ? null : { person: personOf(account), access: accessOf(account) };
}

export class PersonTurns {
  #limit;
  #exempt;
  #people = new Map(); // person -> { running, waiting: [resolve] }

  // `limit` calls of one person run at once; the accesses of `exempt` wait
  // for no turn.
  constructor({ limit = defaultCallsAtOnce(), exempt = [] } = {}) {
    this.#limit = limit;
    this.#exempt = new Set(exempt);
  }

  get limit() {
    return this.#limit;
  }

  // Runs `call` (an async function) in a turn of `who` (personOfToken's
  // answer, or null: no turn). `stillWanted()`, when given, is asked once the
  // turn comes: a call nobody waits for any more is not run, and `gone`
  // answers it instead.
  async run(who, call, { stillWanted = null, gone = null } = {}) {
    if (who === null || this.#exempt.has(who.access)) return call();
    let entry = this.#people.get(who.person);
    if (entry === undefined) {
      entry = { running: 0, waiting: [] };
      this.#people.set(who.person, entry);
    }
    if (entry.running >= this.#limit) await new Promise((resolve) => entry.waiting.push(resolve));
    else entry.running++;
    try {
      if (stillWanted !== null && !stillWanted()) return gone;
      return await call();
    } finally {
      // The turn passes to the next call waiting, or is given back.
      const next = entry.waiting.shift();
      if (next !== undefined) next();
      else if (--entry.running === 0) this.#people.delete(who.person);
    }
  }

  // How many calls run and wait, for tests that check nothing is left.
  get held() {
    let running = 0;
    let waiting = 0;
    for (const entry of this.#people.values()) {
      running += entry.running;
      waiting += entry.waiting.length;
    }
    return { people: this.#people.size, running, waiting };
  }
}
