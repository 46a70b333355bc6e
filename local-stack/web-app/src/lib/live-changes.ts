// A page follows the rows it shows: a live query whose changes (a burst of
// them taken as one) make the page read its data again.

import { useEffect, useRef, useState } from "react";

import { onAvailability } from "@/lib/availability";
import { getDb, type Vars } from "@/lib/live";

// Changes this close together cause one read.
const SETTLE_MS = 120;

// Answers whether the live query runs; until it does (or when the database
// refuses it) the page shows what it read last. A query that could not be
// started is started again when an outage of the service ends.
export function useLiveChanges(text: string, vars: Vars | undefined, onChange: () => void, deps: unknown[]): boolean {
  const [following, setFollowing] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const refused = useRef(false);
  const latest = useRef(onChange);
  latest.current = onChange;

  useEffect(
    () =>
      onAvailability((outage) => {
        if (!outage && refused.current) setAttempt((a) => a + 1);
      }),
    [],
  );

  useEffect(() => {
    let stop: (() => void) | undefined;
    let cancelled = false;
    let timer: number | undefined;
    const changed = () => {
      if (timer !== undefined) return;
      timer = window.setTimeout(() => {
        timer = undefined;
        if (!cancelled) latest.current();
      }, SETTLE_MS);
    };
    refused.current = false;
    void getDb()
      .then((db) => db.subscribe(text, vars, changed))
      .then(
        (s) => {
          if (cancelled) s();
          else {
            stop = s;
            setFollowing(true);
            // The page's first read ran before the live query did: a change
            // that landed between the two (a watcher's whole batch at once)
            // is seen by no notification, so the page reads once more.
            changed();
          }
        },
        (e: unknown) => {
          // The page still works on what it reads; say why it does not follow.
          console.warn(`The page does not follow changes: ${e instanceof Error ? e.message : String(e)}`);
          refused.current = !cancelled;
          setFollowing(false);
        },
      );
    return () => {
      cancelled = true;
      if (timer !== undefined) window.clearTimeout(timer);
      stop?.();
      setFollowing(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, attempt]);
  return following;
}
