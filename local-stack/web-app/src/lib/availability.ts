// Whether the service can be worked with right now. A call that meets an
// outage says so here: a 503 (the service cannot check the sign-in or reach
// its database), no answer at all, or the service closing its connections
// as it stops. None of them ends the sign-in. The frame says what is going
// on, and a probe is tried until a call goes through again; the pages then
// read afresh. A person the database holds away for a while is told so in
// the same way ("held"), with until when and why: the service answers her,
// and only a call it lets through ends the hold.

export type Outage = "unavailable" | "unreachable" | "stopped" | "held";

// A hold as the service tells of it: until when (an ISO time) and why.
export interface Hold {
  until: string;
  because: string;
}

type Listener = (outage: Outage | null) => void;

const listeners = new Set<Listener>();
let outage: Outage | null = null;
let hold: Hold | null = null;
// When the outage began (performance.now()): an answer to a call sent before
// it, still on its way, says nothing of whether it is over.
let since = 0;
let probe: (() => Promise<unknown>) | null = null;
let timer: number | undefined;
// How long the probe waits before it asks again.
let wait = 0;

// How long to wait before asking again when the service named no time.
const RETRY_MS = 5_000;
const RETRY_MAX_MS = 30_000;
// How often a hold is asked after: an administrator may let her in before
// its time.
const HELD_RETRY_MS = 15_000;

export function currentOutage(): Outage | null {
  return outage;
}

// The hold the service told of, while it lasts.
export function currentHold(): Hold | null {
  return outage === "held" ? hold : null;
}

export function onAvailability(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The call that tells whether the service works again (one that needs the
// sign-in checked); tried while an outage lasts.
export function setAvailabilityProbe(call: (() => Promise<unknown>) | null): void {
  probe = call;
  if (outage) schedule();
}

function notify(): void {
  for (const l of listeners) l(outage);
}

// Asks the probe again after `wait`, while the outage lasts; each ask waits
// as long as the outage then asks.
function schedule(): void {
  if (timer !== undefined || !probe) return;
  timer = window.setTimeout(() => {
    timer = undefined;
    if (!outage || !probe) return;
    // The probe's own answer reports itself (reportAnswered, reportOutage
    // or reportHeld); a probe that fails otherwise still asks again.
    void probe().catch(() => undefined).finally(() => {
      if (outage) schedule();
    });
  }, wait);
}

// `retryAfter` is the answer's Retry-After header, when it had one. A stop
// stays the reason shown until the service answers: the unanswered calls
// that follow it are its consequence. So does a hold, but for a service
// that stops or cannot be reached: a held person's sign-in cannot be
// renewed either (503), which is the hold, not an outage.
export function reportOutage(kind: Outage, retryAfter?: string | null): void {
  if (outage === "held" && kind === "unavailable") return;
  const seconds = Number(retryAfter);
  const next = outage === "stopped" ? outage : kind;
  wait = Number.isFinite(seconds) && seconds > 0 ? Math.min(seconds * 1000, RETRY_MAX_MS) : RETRY_MS;
  const changed = next !== outage;
  if (!outage) since = performance.now();
  outage = next;
  schedule();
  if (changed) notify();
}

// The service answered that the signed-in person is held away from the
// database until a time, for a reason: the pages say so, and the probe asks
// again now and then (and just after that time) whether she may again.
export function reportHeld(next: Hold): void {
  const changed = outage !== "held" || hold?.until !== next.until || hold?.because !== next.because;
  if (!outage) since = performance.now();
  outage = "held";
  hold = next;
  const left = Date.parse(next.until) - Date.now();
  wait = Number.isFinite(left) && left > 0 ? Math.min(left + 1_000, HELD_RETRY_MS) : HELD_RETRY_MS;
  schedule();
  if (changed) notify();
}

// An answer came that the service gave after checking the sign-in (or
// refusing it) to a call sent at `sentAt` (performance.now()): the outage,
// if there was one and the call was sent after it began, is over. A hold is
// over only once a call went through (`letIn`): a refusal tells nothing of
// it.
export function reportAnswered(sentAt: number, letIn = true): void {
  if (!outage || sentAt < since) return;
  if (outage === "held" && !letIn) return;
  outage = null;
  hold = null;
  if (timer !== undefined) window.clearTimeout(timer);
  timer = undefined;
  notify();
}

// Calls the page let go of on purpose (a connection closed for a new
// sign-in) failed with no outage to end: the pages hear the service is there,
// once those failures are known, and ask again what failed.
export function askAgain(): void {
  window.setTimeout(() => {
    if (!outage) notify();
  }, 0);
}

// A time the service named, as the person's own clock reads it.
export function localTime(iso: string): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return iso;
  return at.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// What a call refused for a hold says where it was made (the frame says the
// rest).
export function heldRefusalText(held: Hold | null): string {
  return held
    ? `Not available while your account is held, until ${localTime(held.until)} (your time).`
    : "Not available while your account is held.";
}

// What the frame says while an outage lasts.
export function outageText(kind: Outage): string {
  switch (kind) {
    case "held": {
      const why = hold?.because ? `, because ${hold.because}` : "";
      const until = hold ? ` until ${localTime(hold.until)} (your time)` : "";
      return `Your account is held away from the database${until}${why}. You stay signed in, and the page carries on by itself then. To be let in sooner, ask an administrator.`;
    }
    case "unavailable":
      return "The service is unavailable for the moment: it cannot check your sign-in or reach its database. You stay signed in, and the page tries again by itself.";
    case "unreachable":
      return "The service cannot be reached. You stay signed in, and the page tries again by itself.";
    case "stopped":
      return "The service has stopped. You stay signed in, and the page carries on when the service runs again.";
  }
}
