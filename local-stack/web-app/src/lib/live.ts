// The module database, live (see live-connection.ts): the connection and
// the database's SDK load on first use, so the sign-in screen does not wait
// for them.

import type { LiveDb } from "@/lib/live-connection";

export type { LiveDb } from "@/lib/live-connection";

export type Vars = Record<string, unknown>;

// One statement's answer as the database's RPC gives it.
export interface StatementResult {
  status: string;
  result: unknown;
  time?: string;
}

export class LiveError extends Error {}

// A change of a followed query: "CREATE", "UPDATE" or "DELETE" with the row,
// or "RESTART" with nothing when the connection was opened again and changes
// may have been missed (the page reads its data again).
export type LiveHandler = (action: string, result: unknown) => void;

let db: Promise<LiveDb> | null = null;

export function getDb(): Promise<LiveDb> {
  db ??= import("@/lib/live-connection").then(
    (m) => new m.LiveDb(),
    () => {
      // Asked again on the next use: a dropped network may be back by then.
      db = null;
      throw new LiveError("The page could not load its connection to the module; try again.");
    },
  );
  return db;
}
