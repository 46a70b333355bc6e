// Whether the service can be worked with right now. A call that meets an
// outage says so here: a 503 (the service cannot check the sign-in or reach
// its database), no answer at all, or the service closing its connections
// as it stops. None of them ends the sign-in. The frame says what is going
// on, and a probe is tried until a call goes through again; the pages then
// read afresh.

export type Outage = "unavailable" | "unreachable" | "stopped";

type Listener = (outage: Outage | null) => void;

const listeners = new Set<Listener>();
let outage: Outage | null = null;
// When the outage began (performance.now()): an answer to a call sent before
// it, still on its way, says nothing of whether it is over.
let since = 0;
let probe: (() => Promise<unknown>) | null = null;
let timer: number | undefined;

// How long to wait before asking again when the service named no time.
const RETRY_MS = 5_000;
const RETRY_MAX_MS = 30_000;

export function currentOutage(): Outage | null {
  return outage;
}

export function onAvailability(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The call that tells whether the service works again (one that needs the
// sign-in checked); tried while an outage lasts.
export function setAvailabilityProbe(call: (() => Promise<unknown>) | null): void {
  probe = call;
  if (outage) schedule(RETRY_MS);
}

function notify(): void {
  for (const l of listeners) l(outage);
}

function schedule(wait: number): void {
  if (timer !== undefined || !probe) return;
  timer = window.setTimeout(() => {
    timer = undefined;
    if (!outage || !probe) return;
    // The probe's own answer reports itself (reportAnswered or
    // reportOutage); a probe that fails otherwise still asks again.
    void probe().catch(() => undefined).finally(() => {
      if (outage) schedule(wait);
    });
  }, wait);
}

// `retryAfter` is the answer's Retry-After header, when it had one. A stop
// stays the reason shown until the service answers: the unanswered calls
// that follow it are its consequence.
export function reportOutage(kind: Outage, retryAfter?: string | null): void {
  const seconds = Number(retryAfter);
  const wait = Number.isFinite(seconds) && seconds > 0 ? Math.min(seconds * 1000, RETRY_MAX_MS) : RETRY_MS;
  const next = outage === "stopped" ? outage : kind;
  const changed = next !== outage;
  if (!outage) since = performance.now();
  outage = next;
  schedule(wait);
  if (changed) notify();
}

// An answer came that the service gave after checking the sign-in (or
// refusing it) to a call sent at `sentAt` (performance.now()): the outage,
// if there was one and the call was sent after it began, is over.
export function reportAnswered(sentAt: number): void {
  if (!outage || sentAt < since) return;
  outage = null;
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

// What the frame says while an outage lasts.
export function outageText(kind: Outage): string {
  switch (kind) {
    case "unavailable":
      return "The service is unavailable for the moment: it cannot check your sign-in or reach its database. You stay signed in, and the page tries again by itself.";
    case "unreachable":
      return "The service cannot be reached. You stay signed in, and the page tries again by itself.";
    case "stopped":
      return "The service has stopped. You stay signed in, and the page carries on when the service runs again.";
  }
}
