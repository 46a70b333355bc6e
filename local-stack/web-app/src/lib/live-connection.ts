// The module database, live: one connection to the service's live channel
// through the database's JavaScript SDK (CBOR over a websocket, the bearer in
// a "kavro-bearer." subprotocol entry beside the SDK's own), opened on first
// use, opened again after a drop while a page follows changes, and again when
// the token is renewed so the database session always carries the current
// sign-in. The SDK's own reconnection stays off: a new connection starts the
// followed queries again, and only this module knows which.

import { DateTime, Decimal, Duration, ServerError, Surreal, Uuid, WebSocketEngine } from "surrealdb";

import { currentTokens, onTokens, refreshTokens } from "@/lib/auth";
import {
  askAgain,
  currentHold,
  currentOutage,
  heldRefusalText,
  reportAnswered,
  reportHeld,
  reportOutage,
  type Hold,
} from "@/lib/availability";
import { requireConfig } from "@/lib/config";
import { LiveError, type LiveHandler, type Vars } from "@/lib/live";

interface Connection {
  client: Surreal;
  engine: WebSocketEngine;
  token: string;
  // The browser's socket under the SDK: a request goes out only while it is
  // open (the SDK learns of a close later than the socket does).
  socket?: WebSocket;
  // Let go of by this module for a new sign-in: it closes once the calls on
  // it are answered, and what it took with it is no sign of an outage.
  released?: boolean;
  // The calls waiting on it for their answers.
  busy: number;
  closing?: boolean;
  // Closed by the service because its database token was due, or because
  // the sign-in's rights changed: what it took with it never reached the
  // database and is sent again on the next one.
  renewed?: boolean;
}

// A followed query while it runs on a connection.
interface Running {
  connection: Connection;
  id: Uuid;
  unsubscribe: () => void;
}

interface Subscription {
  text: string;
  vars?: Vars;
  handler: LiveHandler;
  running?: Running;
  // Set once it ran on some connection: only those are started again.
  started: boolean;
  stopped: boolean;
}

const RECONNECT_MAX_MS = 15_000;
// How long the SDK waits for the answer to its keep-alive before it gives
// the socket up: past the channel's own word of a database that stopped
// answering.
const PONG_WAIT_MS = 30_000;
// How long a connection let go of for a new sign-in stays open for the
// calls it still carries: far past any answer, short of forever.
const RELEASE_DRAIN_MS = 60_000;
const NOT_SIGNED_IN = "You are not signed in.";
const NOT_OPENED = "The live connection to the module could not be opened.";
const UNAVAILABLE = "The module cannot be reached for the moment; the page tries again by itself.";
const SIGN_IN_ENDED = "Your sign-in is no longer accepted: sign in again.";
const CLOSED = "The live connection closed; try again.";

// The close codes the service's live channel ends with: it stops (going
// away), the sign-in the channel was opened with has ended, its database
// stopped answering (try again later), its database token is due, or the
// sign-in's rights changed; in the last two the next channel takes over
// (and the pages read again what they follow). A person the database holds
// away gets a channel that closes at once, saying until when and why: no
// outage, and the next one is opened later.
const GOING_AWAY = 1001;
const SIGN_IN_CLOSED = 1008;
const DATABASE_UNANSWERED = 1013;
const RENEWED = 4000;
const RIGHTS_CHANGED = 4001;
const ACCOUNT_HELD = 4003;

// The hold a held channel's close reason tells of: "account held until
// <ISO time>, because <why>".
function holdOfReason(reason: string): Hold | null {
  const m = reason.match(/^account held until (\S+?)(?:, because (.*))?$/s);
  return m ? { until: m[1], because: m[2] ?? "" } : null;
}

type EngineContext = ConstructorParameters<typeof WebSocketEngine>[0];

// The browser's WebSocket, offering the bearer as one more subprotocol entry:
// a browser cannot send an Authorization header on an upgrade. `opened`
// hears of each socket made, `closed` of the code and reason each one closed
// with (before the SDK hears of the close, so before what waited on it
// fails).
function bearerSocket(
  token: string,
  opened: (socket: WebSocket) => void,
  closed: (socket: WebSocket, code: number, reason: string) => void,
): typeof WebSocket {
  return class BearerSocket extends WebSocket {
    constructor(url: string | URL, protocols?: string | string[]) {
      const offered = protocols === undefined ? [] : typeof protocols === "string" ? [protocols] : protocols;
      super(url, [...offered, `kavro-bearer.${token}`]);
      opened(this);
      this.addEventListener("close", (event) => closed(this, event.code, event.reason));
    }
  };
}

// Resolves once a socket the service is closing has closed, at once for
// any other: only then does its close code tell a renewal (whose calls are
// sent again) from an outage. The browser ends every close handshake
// itself; a loaded machine took past two seconds for one, and a call that
// gave up sooner took a renewal for a closed connection. The bound is only
// for a handshake the browser never ends.
const CLOSING_WAIT_MS = 30000;
function closingEnds(socket: WebSocket | undefined): Promise<void> {
  if (socket?.readyState !== WebSocket.CLOSING) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = window.setTimeout(resolve, CLOSING_WAIT_MS);
    socket.addEventListener(
      "close",
      () => {
        window.clearTimeout(timer);
        resolve();
      },
      { once: true },
    );
  });
}

// The SDK's values as the pages read them: ids of live queries and UUIDs as
// text, datetimes as ISO text, durations as text, decimals and big integers
// as numbers. Record ids keep the SDK's class ("table:key" as text).
export function plainValue(value: unknown): unknown {
  if (typeof value === "bigint") return Number(value);
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map(plainValue);
  if (value instanceof Uuid) return value.toString();
  if (value instanceof DateTime) return value.toISOString();
  if (value instanceof Duration) return value.toString();
  if (value instanceof Decimal) return Number(value.toString());
  if (Object.getPrototypeOf(value) !== Object.prototype) return value;
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) out[key] = plainValue(item);
  return out;
}

export class LiveDb {
  private current: Connection | null = null;
  private opening: Promise<Connection> | null = null;
  private readonly subscriptions = new Set<Subscription>();
  private retry: number | null = null;
  private failures = 0;
  private closed = false;
  // The close code of this module's socket that closed last.
  private lastClose = 0;
  // Kept open while signed in, whether or not a page follows a query: the
  // frame holds it so that every page hears the service stop.
  private held = false;

  constructor() {
    onTokens(() => this.reopen());
  }

  private url(): string {
    const c = requireConfig();
    if (c.appRpcUrl) return c.appRpcUrl;
    const base = c.mcpHttpUrl.replace(/\/+$/, "").replace(/^http/, "ws");
    return `${base}/api/app/${encodeURIComponent(c.moduleTarget)}/rpc`;
  }

  private open(): Promise<Connection> {
    // A socket the service is closing is let go of once its close code
    // tells whether that is an outage.
    const closing = this.current;
    if (closing && closing.socket?.readyState === WebSocket.CLOSING) {
      return closingEnds(closing.socket).then(() => {
        if (this.current === closing) this.abandon(closing);
        return this.open();
      });
    }
    if (this.current && !this.usable(this.current)) this.abandon(this.current);
    if (this.current) return Promise.resolve(this.current);
    if (this.opening) return this.opening;
    if (this.closed) return Promise.reject(new LiveError(CLOSED));
    const token = currentTokens()?.access;
    if (!token) return Promise.reject(new LiveError(NOT_SIGNED_IN));
    this.opening = this.connect(token).finally(() => {
      this.opening = null;
    });
    return this.opening;
  }

  // A refused connection may be a sign-in the service no longer takes (the
  // account disabled, its password reset): renewing the tokens tells. A
  // renewed sign-in opens again once; one the service refuses is ended,
  // and the page shows the sign-in.
  // A service that cannot check the sign-in now (or cannot be reached)
  // refuses the upgrade too; the renewal's answer tells that apart, and such
  // a connection is tried again later with the same sign-in.
  private async connect(token: string, renewed = false): Promise<Connection> {
    try {
      return await this.connectOnce(token);
    } catch (e) {
      // Held: her sign-in stands, and the channel says so itself.
      if (e instanceof LiveError && e.message === NOT_OPENED && this.lastClose === ACCOUNT_HELD) {
        throw new LiveError(heldRefusalText(currentHold()));
      }
      if (!(e instanceof LiveError) || e.message !== NOT_OPENED || renewed || this.closed) throw e;
      const tokens = await refreshTokens();
      if (!tokens) throw new LiveError(SIGN_IN_ENDED);
      if (currentOutage()) throw new LiveError(UNAVAILABLE);
      if (tokens.access === token) throw e;
      return this.connect(tokens.access, true);
    }
  }

  private async connectOnce(token: string): Promise<Connection> {
    let engine: WebSocketEngine | undefined;
    let socket: WebSocket | undefined;
    let connection: Connection | undefined;
    const engineFor = (context: EngineContext) => (engine = new WebSocketEngine(context));
    const client = new Surreal({
      engines: { ws: engineFor, wss: engineFor },
      websocketImpl: bearerSocket(
        token,
        (made) => {
          socket = made;
          if (connection) connection.socket = made;
        },
        (closedSocket, code, reason) => this.socketClosed(closedSocket, code, reason),
      ),
      // The channel has no streamed queries.
      streaming: false,
      // The channel says within seconds that its database stopped answering
      // (1013), once a check of the sign-in or a call waits on it for 11 to
      // 13 s. The SDK's own wait for its keep-alive's answer (10 s by
      // default) would end the socket first, wordless, and the page would
      // take the service for one it cannot reach.
      pongTimeout: PONG_WAIT_MS,
    });
    const sentAt = performance.now();
    try {
      await client.connect(this.url(), { reconnect: false });
    } catch {
      this.failures++;
      void client.close().catch(() => undefined);
      throw new LiveError(NOT_OPENED);
    }
    connection = { client, engine: engine as WebSocketEngine, token, socket, busy: 0 };
    const opened = connection;
    client.subscribe("disconnected", () => this.dropped(opened));
    if (client.status !== "connected") {
      this.failures++;
      throw new LiveError(NOT_OPENED);
    }
    // Signed out, closed or given a new token while this one opened.
    const now = currentTokens()?.access;
    if (this.closed || now !== token) {
      void client.close().catch(() => undefined);
      if (this.closed) throw new LiveError(CLOSED);
      if (!now) throw new LiveError(NOT_SIGNED_IN);
      return this.connect(now);
    }
    this.current = connection;
    this.failures = 0;
    reportAnswered(sentAt);
    this.restart();
    return connection;
  }

  // A socket of this module closed: the service going away, or its
  // database no longer answering, is an outage the frame shows; a sign-in
  // the service ended is renewed at once, so the page learns whether it
  // still holds one; a channel renewed by the service is no outage at all,
  // nor is a hold, which the frame shows with until when and why.
  private socketClosed(socket: WebSocket, code: number, reason: string): void {
    this.lastClose = code;
    if ((code === RENEWED || code === RIGHTS_CHANGED) && this.current?.socket === socket) this.current.renewed = true;
    if (this.closed) return;
    if (code === GOING_AWAY) reportOutage("stopped");
    else if (code === DATABASE_UNANSWERED) reportOutage("unavailable");
    else if (code === SIGN_IN_CLOSED) void refreshTokens();
    else if (code === ACCOUNT_HELD) {
      const hold = holdOfReason(reason);
      if (hold) reportHeld(hold);
    }
  }

  // The outage a connection's end tells of: its database no longer
  // answering, or (the socket gone without a word) the service out of reach.
  private outageOfLastClose(): "unavailable" | "unreachable" {
    return this.lastClose === DATABASE_UNANSWERED ? "unavailable" : "unreachable";
  }

  // Whether the connection is wanted open: a page follows a query on it, or
  // the frame holds it.
  private wanted(): boolean {
    return this.held || this.subscriptions.size > 0;
  }

  // Keeps a connection open from now on, opened again after every drop, so
  // the service's stop reaches the page whatever page it is.
  hold(): void {
    if (this.held) return;
    this.held = true;
    if (!this.current && !this.opening) void this.open().catch(() => this.scheduleReconnect());
  }

  // Whether a request may go out on the connection: the socket may have
  // closed before the SDK heard of it, and a send on a closed socket only
  // lands in the console.
  private usable(connection: Connection): boolean {
    return connection.socket?.readyState === WebSocket.OPEN;
  }

  // The database session went with the socket, and its live queries with it:
  // they run again on the next connection.
  private dropped(connection: Connection): void {
    if (this.current !== connection) return;
    this.current = null;
    for (const s of this.subscriptions) {
      s.running?.unsubscribe();
      s.running = undefined;
    }
    if (this.wanted()) this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (this.retry !== null || this.closed || !currentTokens()) return;
    const wait = this.failures === 0 ? 0 : Math.min(RECONNECT_MAX_MS, 500 * 2 ** this.failures);
    this.retry = window.setTimeout(() => {
      this.retry = null;
      if (this.closed || !this.wanted()) return;
      void this.open().catch(() => this.scheduleReconnect());
    }, wait);
  }

  // Starts every followed query that does not run on this connection yet and
  // tells its page it may have missed changes.
  private restart(): void {
    for (const s of this.subscriptions) {
      if (!s.started || s.running) continue;
      void this.start(s).then(
        () => {
          if (!s.stopped) s.handler("RESTART", undefined);
        },
        () => undefined,
      );
    }
  }

  private async start(s: Subscription): Promise<void> {
    // A registration the service's renewal took with it is sent again on the
    // next connection, as any call is.
    const [connection, id] = await this.onConnection(
      async (on) => [on, (await this.run(on, s.text, s.vars))[0]] as const,
    );
    if (!(id instanceof Uuid)) throw new LiveError("The database did not start following the query.");
    if (s.stopped) {
      this.kill(connection, id);
      return;
    }
    // From here a connection that drops starts it again on the next one.
    s.started = true;
    if (this.current !== connection) {
      // Let go of while the query registered (it ends with that connection):
      // it runs on the one that took over, or on the next one to open.
      if (this.current && !s.stopped) {
        await this.start(s);
        if (!s.stopped) s.handler("RESTART", undefined);
      }
      return;
    }
    let live;
    try {
      live = await connection.client.liveOf(id);
    } catch (e) {
      if (this.current !== connection) return;
      this.kill(connection, id);
      throw this.failure(e, connection);
    }
    const unsubscribe = live.subscribe((message) => {
      if (!s.stopped) s.handler(message.action, plainValue(message.value));
    });
    if (s.stopped || this.current !== connection) {
      unsubscribe();
      this.kill(connection, id);
      return;
    }
    s.running = { connection, id, unsubscribe };
  }

  // The kill method, not the SDK's KILL statement: a record session may only
  // end its own live queries, and only by the method.
  private kill(connection: Connection, id: Uuid): void {
    if (this.current !== connection || !this.usable(connection)) return;
    void connection.engine.send({ method: "kill", params: [id] }).catch(() => undefined);
  }

  // A connection whose socket closed is abandoned instead of being sent to.
  private async ensureUsable(connection: Connection): Promise<void> {
    if (this.usable(connection)) return;
    await closingEnds(connection.socket);
    this.abandon(connection);
    throw this.failure(undefined, connection);
  }

  // The database's own words for what it refused. A call the connection took
  // with it when it closed is an outage, unless this module let go of the
  // connection (signed out, or a new sign-in) or the service ended the
  // sign-in: a connection that opened while the database hung, and closed
  // when no answer came, leaves the module out of reach, and what failed is
  // asked again once a call goes through.
  private failure(error: unknown, connection: Connection): LiveError {
    if (error instanceof LiveError) return error;
    if (error instanceof ServerError) return new LiveError(error.message || "The database refused the request.");
    if (this.lastClose === ACCOUNT_HELD) return new LiveError(heldRefusalText(currentHold()));
    if (!this.closed && !connection.released && !connection.renewed && this.lastClose !== SIGN_IN_CLOSED) {
      reportOutage(this.outageOfLastClose());
    }
    return new LiveError(currentOutage() ? UNAVAILABLE : CLOSED);
  }

  // Runs `attempt` on the open connection; when the service renewed that
  // connection under it, once more on the next one: the channel took the
  // call with it before it reached the database.
  private async onConnection<T>(attempt: (connection: Connection) => Promise<T>): Promise<T> {
    const connection = await this.open();
    try {
      return await this.busyOn(connection, attempt);
    } catch (e) {
      if (!connection.renewed && !this.closed) await closingEnds(connection.socket);
      if (!connection.renewed || this.closed) throw e;
      return this.busyOn(await this.open(), attempt);
    }
  }

  // A call on a connection counts until it is answered: one let go of for a
  // new sign-in closes only once nothing waits on it, as a call it took
  // with it may have reached the database, so it could not be sent again.
  private async busyOn<T>(connection: Connection, attempt: (connection: Connection) => Promise<T>): Promise<T> {
    connection.busy++;
    try {
      return await attempt(connection);
    } finally {
      connection.busy--;
      if (connection.released && connection.busy === 0) this.letGo(connection);
    }
  }

  // Closes a connection let go of for a new sign-in; then what failed on the
  // old sign-in is asked again.
  private letGo(connection: Connection): void {
    if (connection.closing) return;
    connection.closing = true;
    void connection.client
      .close()
      .catch(() => undefined)
      .finally(() => {
        if (currentTokens()) askAgain();
      });
  }

  // The socket closed under the connection before the SDK said so: the SDK
  // gave up on a service that stopped answering (or the service is closing
  // it). Until a new connection opens the module is out of reach; what
  // waited for an answer on the old socket, which would never come, ends
  // now and is asked again then.
  private abandon(connection: Connection): void {
    this.dropped(connection);
    if (!connection.renewed && this.lastClose !== ACCOUNT_HELD) reportOutage(this.outageOfLastClose());
    void connection.client.close().catch(() => undefined);
  }

  // A new token (or none): the open connection carries the old sign-in, so
  // it closes (once the calls on it are answered, unless the sign-in is
  // gone), and followed queries open the next one with the new token. What
  // failed on the old sign-in (calls on a connection let go of here, or on
  // one the service closed as it ended that sign-in) is asked again on the
  // new one.
  private reopen(): void {
    const connection = this.current;
    if (connection) {
      if (connection.token === currentTokens()?.access) return;
      // No longer current at once: a closing socket that is still current
      // would pass for one the service stopped answering. It closes once the
      // calls it carries are answered.
      connection.released = true;
      this.dropped(connection);
      if (connection.busy === 0 || !currentTokens()) this.letGo(connection);
      else window.setTimeout(() => this.letGo(connection), RELEASE_DRAIN_MS);
      return;
    }
    if (this.wanted() && !this.opening) this.scheduleReconnect();
    if (this.lastClose === SIGN_IN_CLOSED && currentTokens()) askAgain();
  }

  private async run(connection: Connection, text: string, vars?: Vars): Promise<unknown[]> {
    await this.ensureUsable(connection);
    try {
      const answer: unknown = await connection.client.query(text, vars).collect();
      return Array.isArray(answer) ? answer : [answer];
    } catch (e) {
      throw this.failure(e, connection);
    }
  }

  // One RPC request as it is, for a method the channel admits.
  async rpc(method: string, params: unknown[] = []): Promise<unknown> {
    return this.onConnection(async (connection) => {
      await this.ensureUsable(connection);
      try {
        return plainValue(await connection.engine.send({ method, params }));
      } catch (e) {
        throw this.failure(e, connection);
      }
    });
  }

  // Runs the statements and answers one result per statement; a statement
  // the database refused makes the whole call fail with its text.
  async query(text: string, vars?: Vars): Promise<unknown[]> {
    return this.onConnection(async (connection) => (await this.run(connection, text, vars)).map(plainValue));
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
      const running = s.running;
      s.running = undefined;
      if (!running) return;
      running.unsubscribe();
      this.kill(running.connection, running.id);
    };
  }

  close(): void {
    this.closed = true;
    if (this.retry !== null) window.clearTimeout(this.retry);
    this.retry = null;
    void this.current?.client.close().catch(() => undefined);
  }
}

