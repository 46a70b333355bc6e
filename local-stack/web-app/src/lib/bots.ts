// Bots as the web APIs offer them: the directory, asking and following a
// reply, approving a parked tool call, and the outbound MCP connections.

import { call, postJson } from "@/lib/api";
import { getDb } from "@/lib/live";
import { statementRow, statementRows } from "@/lib/query-result";

export interface BotEntry {
  name: string;
  key: string;
  archived: boolean;
  created_by?: string;
  db_user?: string;
}

export interface Outcome {
  turn: string;
  bot?: string;
  status: string;
  done: boolean;
  body?: string;
  model?: string;
  // A failed reply: why, in the service's words where it has them; the
  // cause as recorded, for administrators only; whether there is one.
  failure_note?: string | null;
  failure?: string | null;
  failure_recorded?: boolean;
  // A stopped reply whose call waited for approval: the person denied it.
  denied?: boolean;
}

interface WebReply<T> {
  effect: string;
  result: T;
}

export async function listBots(includeArchived: boolean): Promise<BotEntry[]> {
  const all: BotEntry[] = [];
  let after = "";
  for (let page = 0; page < 50; page++) {
    const r = await postJson<WebReply<{ bots: BotEntry[]; next?: string }>>("/api/web/bots/list", {
      limit: 100,
      after,
      include_archived: includeArchived,
    });
    all.push(...(r.result?.bots ?? []));
    if (!r.result?.next) break;
    after = r.result.next;
  }
  return all;
}

export async function createBot(name: string): Promise<unknown> {
  return (await postJson<WebReply<unknown>>("/api/web/bots/create", { name })).result;
}

export async function renameBot(name: string, newName: string): Promise<unknown> {
  return (await postJson<WebReply<unknown>>("/api/web/bots/edit", { name, new_name: newName })).result;
}

export async function archiveBot(name: string, archive: boolean): Promise<unknown> {
  return (await postJson<WebReply<unknown>>(archive ? "/api/web/bots/archive" : "/api/web/bots/restore", { name })).result;
}

// A question's delivery key: the same question sent again with it, after
// an answer that never came, is stored once.
export function deliveryKey(): string {
  return [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// Starts a reply, or adds the question to the one being written; answers
// the reply's turn id. `key` is the question's delivery key.
export async function ask(name: string, body: string, key: string): Promise<string> {
  const answer = await call("/api/bots/ask", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name, body, key }),
  });
  const turn = answer.headers.get("kavro-turn");
  if (!turn) throw new Error("The service started no reply.");
  return turn;
}

export async function outcome(turn: string): Promise<Outcome> {
  return (await postJson<WebReply<Outcome>>("/api/web/bots/outcome", { turn })).result;
}

export function stop(name: string): Promise<unknown> {
  return postJson("/api/bots/stop", { name });
}

export function approve(turn: string, always: boolean): Promise<unknown> {
  return postJson("/api/bots/approve", { turn, always });
}

export interface PendingCall {
  tool?: string;
  args?: unknown;
}

export async function pendingCall(turn: string): Promise<PendingCall> {
  const db = await getDb();
  const row = statementRow(
    // The parked call's arguments are the asker's words, kept beside the turn.
    await db.query(
      "SELECT pending_tool AS tool, (SELECT VALUE pending_args FROM ONLY type::record('bot_turn_words', " +
        "record::id($parent.id))) ?? pending_args AS args FROM ONLY fn::record_from_text($turn);",
      { turn },
    ),
  ) as PendingCall | undefined;
  return row ?? {};
}

export interface Connection {
  name: string;
  url: string;
  auth?: string;
  enabled?: boolean;
  allow_private?: boolean;
  oauth_client_id?: string;
  credential?: boolean;
  has_credential?: boolean;
  bots?: { bot: string; tools?: string[] | null }[];
  [key: string]: unknown;
}

export interface ConnectionWrite {
  name: string;
  url: string;
  auth?: string;
  allow_private?: boolean;
  client_id?: string;
  client_secret?: string;
  scopes?: string[];
  bots?: { bot: string }[];
}

// Which bot a connection serves, and with which of its tools (none named:
// all of them).
export interface Assignment {
  bot: string;
  connection: string;
  tools?: string[] | null;
}

export async function listConnections(): Promise<{ connections: Connection[]; assignments: Assignment[]; raw: unknown }> {
  const r = await postJson<WebReply<unknown> & Record<string, unknown>>("/api/web/bots/mcp/list", {});
  const result = r.result as { connections?: unknown; assignments?: unknown } | unknown[] | null;
  const list = Array.isArray(result) ? result : Array.isArray(result?.connections) ? result.connections : [];
  const assignments = !Array.isArray(result) && Array.isArray(result?.assignments) ? (result.assignments as Assignment[]) : [];
  return { connections: list as Connection[], assignments, raw: r };
}

export function saveConnection(write: ConnectionWrite): Promise<unknown> {
  return postJson("/api/web/bots/mcp/save", write);
}

export function removeConnection(name: string): Promise<unknown> {
  return postJson("/api/web/bots/mcp/remove", { name });
}

export async function beginConnectionOAuth(write: ConnectionWrite): Promise<string> {
  const r = await postJson<WebReply<{ authorization_url?: string }>>("/api/web/bots/mcp/oauth/begin", write);
  const url = r.result?.authorization_url;
  if (!url) throw new Error("The service gave no authorization address.");
  return url;
}

// How the last connection sign-in that came back to this page ended, for the
// Connections page to say once.
export interface ConnectionSignIn {
  name: string;
  error?: unknown;
}
let lastSignIn: ConnectionSignIn | null = null;

export function noteConnectionSignIn(outcome: ConnectionSignIn): void {
  lastSignIn = outcome;
}

export function takeConnectionSignIn(): ConnectionSignIn | null {
  const outcome = lastSignIn;
  lastSignIn = null;
  return outcome;
}

export function finishConnectionOAuth(name: string, callbackUrl: string): Promise<unknown> {
  return postJson("/api/web/bots/mcp/oauth/finish", { name, callback_url: callbackUrl });
}

// One message of a conversation as its history answers it.
export interface Message {
  id: string;
  author: string;
  role: string;
  body: string;
  seq: number;
  at?: string;
}

// The signed-in person's conversation with a bot as it stands: its
// conversation (none before the first question), and the reply still being
// written or waiting for an approval, with its message.
export interface Standing {
  bot?: string;
  channel?: string;
  turn?: string;
  reply?: string;
}

export async function standingConversation(name: string): Promise<Standing> {
  const db = await getDb();
  const row = statementRow(
    await db.query(
      "RETURN { LET $bot = (SELECT VALUE id FROM bot WHERE name = $name LIMIT 1)[0]; LET $who = fn::session_user(); " +
        "LET $room = IF $bot = NONE OR $who = NONE { NONE } ELSE { (SELECT VALUE id FROM channel WHERE kind = 'dm' " +
        "AND array::len(participants) = 2 AND $bot IN participants AND $who IN participants LIMIT 1)[0] }; " +
        "LET $turn = IF $room = NONE { NONE } ELSE { (SELECT id, reply, created_at FROM bot_turn WHERE bot = $bot " +
        "AND channel = $room AND actor = $who AND status IN ['open', 'waiting-approval'] ORDER BY created_at DESC LIMIT 1)[0] }; " +
        "LET $b = IF $bot = NONE { NONE } ELSE { <string>$bot }; LET $c = IF $room = NONE { NONE } ELSE { <string>$room }; " +
        "LET $t = IF $turn = NONE { NONE } ELSE { <string>$turn.id }; " +
        "LET $r = IF $turn = NONE OR $turn.reply = NONE { NONE } ELSE { <string>$turn.reply }; " +
        "RETURN { bot: $b, channel: $c, turn: $t, reply: $r }; };",
      { name },
    ),
  ) as Standing | undefined;
  return row ?? {};
}

// A page of the conversation's messages older than `before` (a seq), oldest
// first.
export async function conversationPage(channel: string, before?: number, limit = 30): Promise<Message[]> {
  const body: Record<string, unknown> = { channel, limit };
  if (before !== undefined) body.before = before;
  const r = await postJson<WebReply<Message[]>>("/api/web/conversations/history", body);
  const list = Array.isArray(r.result) ? r.result : [];
  return [...list].sort((a, b) => a.seq - b.seq);
}

// The replies among `messages` that failed or stopped, by message id: where
// each one's turn stands, as a followed reply's outcome says it (why it
// failed, and what more the reader may learn; a call denied), so a reply
// reads the same on every opening.
export async function endedReplies(messages: Message[]): Promise<Map<string, Outcome>> {
  const ids = messages.filter((m) => m.role === "bot").map((m) => m.id);
  const found = new Map<string, Outcome>();
  if (ids.length === 0) return found;
  const db = await getDb();
  const rows = statementRows(
    await db.query(
      "SELECT type::string(id) AS message, fn::bot_ask_outcome({ turn: type::string(turn) }) AS outcome " +
        "FROM channel_message WHERE id IN $ids.map(|$i| fn::record_from_text($i)) AND turn != NONE " +
        "AND turn.status IN ['failed', 'stopped'];",
      { ids },
    ),
  ) as { message?: unknown; outcome?: Outcome }[];
  for (const row of rows) {
    const status = row.outcome?.status;
    if (typeof row.message === "string" && (status === "failed" || status === "stopped")) found.set(row.message, row.outcome!);
  }
  return found;
}

// Whether replies have a model: the reply feature bound to an AI
// connection (Settings → AI providers).
export async function repliesConfigured(): Promise<boolean> {
  const db = await getDb();
  const rows = await db.query("SELECT VALUE id FROM ai_feature_use WHERE feature_key = 'agents.reply' LIMIT 1;");
  return statementRow(rows) !== undefined && statementRow(rows) !== null;
}
