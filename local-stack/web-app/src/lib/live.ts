// The module database, live: one websocket to the service's live channel
// (CBOR, the bearer in the "kavro-bearer." subprotocol entry), opened on
// first use, opened again after a drop, and again when the token is renewed
// so the database session always carries the current sign-in.

import { currentTokens, onTokens } from "@/lib/auth";
import { decodeCbor, encodeCbor } from "@/lib/cbor";
import { requireConfig } from "@/lib/config";

export type Vars = Record<string, unknown>;

export interface StatementResult {
  status: string;
  result: unknown;
  time?: string;
}

export class LiveError extends Error {}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

// A change of a followed query: "CREATE", "UPDATE" or "DELETE" with the row,
// or "RESTART" with nothing when the connection was opened again and changes
// may have been missed (the page reads its data again).
export type LiveHandler = (action: string, result: unknown) => void;

interface Subscription {
  text: string;
  vars?: Vars;
  handler: LiveHandler;
  // The live query's id on the connection now open, once it runs there.
  id?: string;
  // Set once it ran on some connection: only those are started again.
  started: boolean;
  stopped: boolean;
}

const RECONNECT_MAX_MS = 15_000;

export class LiveDb {
  private socket: WebSocket | null = null;
  private opening: Promise<WebSocket> | null = null;
  private readonly pending = new Map<string, Pending>();
  private readonly subscriptions = new Set<Subscription>();
  private readonly running = new Map<string, Subscription>();
  private retry: number | null = null;
  private next = 0;
  private failures = 0;
  private closed = false;

  constructor() {
    onTokens(() => this.reopen());
  }

  private url(): string {
    const c = requireConfig();
    if (c.appRpcUrl) return c.appRpcUrl;
    const base = c.mcpHttpUrl.replace(/\/+$/, "").replace(/^http/, "ws");
    return `${base}/api/app/${encodeURIComponent(c.moduleTarget)}/rpc`;
  }

  private open(): Promise<WebSocket> {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) return Promise.resolve(this.socket);
    if (this.opening) return this.opening;
    const token = currentTokens()?.access;
    if (!token) return Promise.reject(new LiveError("You are not signed in."));
    this.opening = new Promise<WebSocket>((resolve, reject) => {
      const ws = new WebSocket(this.url(), ["cbor", `kavro-bearer.${token}`]);
      ws.binaryType = "arraybuffer";
      let opened = false;
      ws.onopen = () => {
        opened = true;
        this.socket = ws;
        this.opening = null;
        this.failures = 0;
        resolve(ws);
        this.restart();
      };
      ws.onmessage = (e) => this.receive(e.data);
      ws.onclose = () => {
        if (this.socket === ws) this.socket = null;
        if (!opened) {
          this.opening = null;
          this.failures++;
          reject(new LiveError("The live connection to the module could not be opened."));
        }
        for (const [, p] of this.pending) p.reject(new LiveError("The live connection closed; try again."));
        this.pending.clear();
        // The database session went with the socket, and its live queries
        // with it: they run again on the next connection.
        this.running.clear();
        for (const s of this.subscriptions) s.id = undefined;
        if (this.subscriptions.size > 0 && !this.closed) this.scheduleReconnect();
      };
    });
    return this.opening;
  }

  private scheduleReconnect(): void {
    if (this.retry !== null) return;
    const wait = this.failures === 0 ? 0 : Math.min(RECONNECT_MAX_MS, 500 * 2 ** this.failures);
    this.retry = window.setTimeout(() => {
      this.retry = null;
      if (this.closed || this.subscriptions.size === 0) return;
      void this.open().catch(() => this.scheduleReconnect());
    }, wait);
  }

  // Starts every followed query that does not run on this connection yet and
  // tells its page it may have missed changes.
  private restart(): void {
    for (const s of this.subscriptions) {
      if (!s.started || s.id !== undefined) continue;
      void this.start(s).then(
        () => {
          if (!s.stopped) s.handler("RESTART", undefined);
        },
        () => undefined,
      );
    }
  }

  private async start(s: Subscription): Promise<void> {
    const [id] = await this.query(s.text, s.vars);
    const key = String(id);
    if (s.stopped) {
      void this.rpc("kill", [key]).catch(() => undefined);
      return;
    }
    s.id = key;
    s.started = true;
    this.running.set(key, s);
  }

  private reopen(): void {
    const ws = this.socket;
    this.socket = null;
    if (ws) ws.close();
  }

  private receive(data: unknown): void {
    if (!(data instanceof ArrayBuffer)) return;
    let message: Record<string, unknown>;
    try {
      message = decodeCbor(new Uint8Array(data)) as Record<string, unknown>;
    } catch {
      return;
    }
    const id = typeof message.id === "string" ? message.id : undefined;
    if (id && this.pending.has(id)) {
      const p = this.pending.get(id) as Pending;
      this.pending.delete(id);
      const error = message.error as { message?: string } | undefined;
      if (error) p.reject(new LiveError(error.message ?? "The database refused the request."));
      else p.resolve(message.result);
      return;
    }
    // A live notification: {result: {id, action, result}}.
    const note = message.result as { id?: unknown; action?: string; result?: unknown } | undefined;
    if (note && note.id !== undefined) {
      const s = this.running.get(String(note.id));
      if (s && !s.stopped) s.handler(String(note.action ?? ""), note.result);
    }
  }

  async rpc(method: string, params: unknown[] = []): Promise<unknown> {
    const ws = await this.open();
    const id = `k${++this.next}`;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      ws.send(encodeCbor({ id, method, params }));
    });
  }

  // Runs the statements and answers one result per statement; a statement
  // the database refused makes the whole call fail with its text.
  async query(text: string, vars?: Vars): Promise<unknown[]> {
    const answer = (await this.rpc("query", vars ? [text, vars] : [text])) as StatementResult[];
    if (!Array.isArray(answer)) return [answer];
    const failed = answer.find((s) => s && s.status === "ERR");
    if (failed) throw new LiveError(String(failed.result));
    return answer.map((s) => (s && typeof s === "object" && "result" in s ? s.result : s));
  }

  // Follows a live query (one LIVE SELECT): the handler hears every change,
  // and "RESTART" whenever the query had to be started again on a new
  // connection. Answers the stop.
  async subscribe(text: string, vars: Vars | undefined, handler: LiveHandler): Promise<() => void> {
    const s: Subscription = { text, vars, handler, started: false, stopped: false };
    this.subscriptions.add(s);
    try {
      await this.start(s);
    } catch (e) {
      this.subscriptions.delete(s);
      throw e;
    }
    return () => {
      s.stopped = true;
      this.subscriptions.delete(s);
      if (s.id === undefined) return;
      this.running.delete(s.id);
      void this.rpc("kill", [s.id]).catch(() => undefined);
    };
  }

  close(): void {
    this.closed = true;
    this.socket?.close();
  }
}

let db: LiveDb | null = null;

export async function getDb(): Promise<LiveDb> {
  if (!db) db = new LiveDb();
  return db;
}
