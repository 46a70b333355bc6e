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

type LiveHandler = (action: string, result: unknown) => void;

const RECONNECT_MAX_MS = 15_000;

export class LiveDb {
  private socket: WebSocket | null = null;
  private opening: Promise<WebSocket> | null = null;
  private readonly pending = new Map<string, Pending>();
  private readonly live = new Map<string, LiveHandler>();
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
      ws.onopen = () => {
        this.socket = ws;
        this.opening = null;
        this.failures = 0;
        resolve(ws);
      };
      ws.onmessage = (e) => this.receive(e.data);
      ws.onclose = () => {
        const wasOpen = this.socket === ws;
        if (wasOpen) this.socket = null;
        if (this.opening) {
          this.opening = null;
          this.failures++;
          reject(new LiveError("The live connection to the module could not be opened."));
        }
        for (const [, p] of this.pending) p.reject(new LiveError("The live connection closed; try again."));
        this.pending.clear();
        if (wasOpen && this.live.size > 0 && !this.closed) this.scheduleReconnect();
      };
    });
    return this.opening;
  }

  private scheduleReconnect(): void {
    const wait = Math.min(RECONNECT_MAX_MS, 500 * 2 ** this.failures);
    window.setTimeout(() => void this.open().catch(() => this.scheduleReconnect()), wait);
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
      const handler = this.live.get(String(note.id));
      if (handler) handler(String(note.action ?? ""), note.result);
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

  // Starts a live query; the handler hears every change. Answers a stop.
  async subscribe(text: string, vars: Vars | undefined, handler: LiveHandler): Promise<() => void> {
    const [id] = await this.query(text, vars);
    const key = String(id);
    this.live.set(key, handler);
    return () => {
      this.live.delete(key);
      void this.query("KILL $id;", { id }).catch(() => undefined);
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
