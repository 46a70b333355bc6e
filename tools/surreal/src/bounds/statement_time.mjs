// How long one statement may run in the engine. A member's loop of cheap
// statements (a `FOR` of a billion steps: some 36 minutes) or a wait
// (`sleep`) ran on after her client had gone, and a wait put a growth past
// the time a call run again after a fault is given. The engine ends a
// statement at its `query_timeout` ("The query was not executed because it
// exceeded the timeout: 120s"), looking at it between the steps of a loop,
// inside a wait and between statements, though not inside a builtin, a
// recursion or a block's own statements. It takes one bound for every
// caller, the system's own included, in whole seconds up to 255.

// Above the longest statement the system's programs send (the service gives
// a schema's statements 120 s) and far above a member's pages and tools,
// which answer in milliseconds to seconds.
export const DEFAULT_STATEMENT_SECONDS = 120;
const MOST_SECONDS = 255;

// The bound in seconds from KAVRO_FRONT_STATEMENT_SECONDS (null: none).
export function statementSeconds(text) {
  if (text === undefined || text === "") return DEFAULT_STATEMENT_SECONDS;
  if (!/^[0-9]{1,3}$/.test(text) || Number(text) > MOST_SECONDS) {
    throw new Error(`KAVRO_FRONT_STATEMENT_SECONDS must be a whole number of seconds from 0 (no bound) to ${MOST_SECONDS}, not "${text}"`);
  }
  return Number(text) === 0 ? null : Number(text);
}
