// Bots: the directory, a conversation with a bot (the reply followed as it
// is written, a parked tool call approved, always allowed or denied, a reply
// stopped), and for administrators create, rename, archive and restore.

import { useEffect, useRef, useState } from "react";

import { Busy, ErrorLine, Field, Json, Notice, Section, useAction, useLoad } from "@/components/ui";
import { Markdown } from "@/components/markdown";
import { approve, archiveBot, ask, createBot, listBots, outcome, pendingCall, renameBot, stop, type Outcome, type PendingCall } from "@/lib/bots";
import { getDb } from "@/lib/live";
import { statementRow } from "@/lib/query-result";
import { href, route } from "@/lib/router";
import { useAccount } from "@/lib/session";

// How often an open reply is read again while it is being written: often
// when nothing tells the page of changes, rarely beside its live queries
// (which wake it at once).
const FOLLOW_MS = 400;
const FOLLOW_LIVE_MS = 3000;

// What wakes a followed reply: live queries on its turn (its state) and, once
// the turn names it, on its reply message (the text as it is written).
class ReplyChanges {
  private readonly stops: (() => void)[] = [];
  private wake: (() => void) | null = null;
  private changed = false;
  private turnFollowed = false;
  private replyFollowed = false;
  live = false;

  constructor(private readonly turn: string) {}

  private readonly onChange = () => {
    this.changed = true;
    this.wake?.();
  };

  // Starts what can be started now; a refusal leaves the page reading
  // again at intervals.
  async follow(): Promise<void> {
    try {
      const db = await getDb();
      if (!this.turnFollowed) {
        this.turnFollowed = true;
        this.stops.push(await db.subscribe("LIVE SELECT id FROM bot_turn WHERE id = type::record($turn);", { turn: this.turn }, this.onChange));
        this.live = true;
      }
      if (!this.replyFollowed) {
        const reply = statementRow(await db.query("SELECT VALUE reply FROM ONLY type::record($turn);", { turn: this.turn }));
        if (reply) {
          this.replyFollowed = true;
          this.stops.push(await db.subscribe("LIVE SELECT id FROM channel_message WHERE id = $reply;", { reply }, this.onChange));
        }
      }
    } catch {
      // Read again at intervals instead.
    }
  }

  seen(): void {
    this.changed = false;
  }

  // Waits for a change, or at most `ms`.
  next(ms: number): Promise<void> {
    if (this.changed) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = window.setTimeout(done, ms);
      const self = this;
      function done() {
        window.clearTimeout(timer);
        self.wake = null;
        resolve();
      }
      this.wake = done;
    });
  }

  stop(): void {
    for (const s of this.stops.splice(0)) s();
  }
}

interface Exchange {
  question: string;
  turn?: string;
  outcome?: Outcome;
  pending?: PendingCall;
  error?: unknown;
}

function Reply({ exchange }: { exchange: Exchange }) {
  const o = exchange.outcome;
  return (
    <div className="exchange">
      <p className="question">
        <span className="who">You:</span> {exchange.question}
      </p>
      <div className="answer" aria-live="polite">
        {o?.body ? <Markdown text={o.body} /> : null}
        {o && !o.done && o.status !== "waiting-approval" ? <Busy label={o.body ? "Writing…" : "Thinking…"} /> : null}
        {!o && !exchange.error ? <Busy label="Starting the reply…" /> : null}
        {o?.done ? <p className="turn-status">Reply {o.status}.</p> : null}
        <ErrorLine error={exchange.error} />
      </div>
    </div>
  );
}

function Conversation({ name }: { name: string }) {
  const [exchanges, setExchanges] = useState<Exchange[]>([]);
  const [live, setLive] = useState(false);
  const [question, setQuestion] = useState("");
  const action = useAction();
  const following = useRef(true);

  useEffect(() => {
    following.current = true;
    return () => {
      following.current = false;
    };
  }, [name]);

  const update = (index: number, change: Partial<Exchange>) =>
    setExchanges((list) => list.map((e, i) => (i === index ? { ...e, ...change } : e)));

  async function follow(index: number, turn: string) {
    const changes = new ReplyChanges(turn);
    try {
      while (following.current) {
        changes.seen();
        let o: Outcome;
        try {
          o = await outcome(turn);
        } catch (e) {
          update(index, { error: e });
          return;
        }
        let pending: PendingCall | undefined;
        if (o.status === "waiting-approval") pending = await pendingCall(turn).catch(() => ({}));
        update(index, { outcome: o, pending });
        if (o.done || o.status === "waiting-approval") return;
        await changes.follow();
        setLive(changes.live);
        await changes.next(changes.live ? FOLLOW_LIVE_MS : FOLLOW_MS);
      }
    } finally {
      changes.stop();
    }
  }

  async function send() {
    const text = question.trim();
    if (!text) return;
    const index = exchanges.length;
    setExchanges((list) => [...list, { question: text }]);
    setQuestion("");
    await action.run(async () => {
      try {
        const turn = await ask(name, text);
        update(index, { turn });
        void follow(index, turn);
      } catch (e) {
        update(index, { error: e });
      }
    });
  }

  const last = exchanges[exchanges.length - 1];
  const parked = last?.outcome?.status === "waiting-approval" ? last : undefined;
  const running = last?.turn && last.outcome && !last.outcome.done;

  async function decide(kind: "approve" | "always" | "deny") {
    if (!parked?.turn) return;
    const index = exchanges.length - 1;
    await action.run(async () => {
      if (kind === "deny") await stop(name);
      else await approve(parked.turn as string, kind === "always");
      void follow(index, parked.turn as string);
    });
  }

  return (
    <Section title={`Conversation with ${name}`}>
      <div className="conversation" data-live={live ? "on" : "off"}>
        {exchanges.length === 0 ? <p className="muted">Ask {name} something.</p> : null}
        {exchanges.map((e, i) => (
          <Reply key={i} exchange={e} />
        ))}
      </div>
      {parked ? (
        <div className="approval" role="group" aria-label="Tool call waiting for approval">
          <p>
            {name} wants to call <code>{parked.pending?.tool ?? "a tool"}</code>
            {parked.pending?.args !== undefined ? " with:" : "."}
          </p>
          {parked.pending?.args !== undefined ? <Json value={parked.pending.args} /> : null}
          <div className="row">
            <button type="button" className="primary" onClick={() => void decide("approve")} disabled={action.busy}>
              Approve
            </button>
            <button type="button" onClick={() => void decide("always")} disabled={action.busy}>
              Always
            </button>
            <button type="button" onClick={() => void decide("deny")} disabled={action.busy}>
              Deny
            </button>
          </div>
        </div>
      ) : null}
      <form
        className="ask"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <Field label={`Message to ${name}`}>
          <textarea value={question} onChange={(e) => setQuestion(e.target.value)} rows={3} maxLength={8000} />
        </Field>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || !question.trim()}>
            Send
          </button>
          {running ? (
            <button type="button" onClick={() => void action.run(async () => void (await stop(name)))}>
              Stop
            </button>
          ) : null}
        </div>
        <ErrorLine error={action.error} />
      </form>
    </Section>
  );
}

function Directory() {
  const account = useAccount();
  const [archived, setArchived] = useState(false);
  const { value, error, loading, reload } = useLoad(() => listBots(archived), [archived]);
  const [name, setName] = useState("");
  const [notice, setNotice] = useState<string | null>(null);
  const action = useAction();

  return (
    <>
      <Section
        title="Bots"
        actions={
          <label className="inline">
            <input type="checkbox" checked={archived} onChange={(e) => setArchived(e.target.checked)} /> Show archived
          </label>
        }
      >
        <ErrorLine error={error ?? action.error} />
        {loading && !value ? <Busy label="Loading the bots…" /> : null}
        {value && value.length === 0 ? <p className="muted">No bots yet.</p> : null}
        <ul className="bots">
          {(value ?? []).map((bot) => (
            <li key={bot.key}>
              <a href={href("bots", bot.name)}>{bot.name}</a>
              {bot.archived ? <span className="tag">archived</span> : null}
              {account.is_admin ? (
                <span className="actions">
                  <button
                    type="button"
                    disabled={action.busy}
                    onClick={() => {
                      const next = window.prompt(`New name for ${bot.name}:`, bot.name);
                      if (next && next !== bot.name) void action.run(async () => {
                        await renameBot(bot.name, next);
                        reload();
                      });
                    }}
                  >
                    Rename
                  </button>
                  <button
                    type="button"
                    disabled={action.busy}
                    onClick={() =>
                      void action.run(async () => {
                        await archiveBot(bot.name, !bot.archived);
                        reload();
                      })
                    }
                  >
                    {bot.archived ? "Restore" : "Archive"}
                  </button>
                  <a href={href("files", `bots/${bot.key}/README.md`)}>Instructions</a>
                </span>
              ) : null}
            </li>
          ))}
        </ul>
      </Section>
      {account.is_admin ? (
        <Section title="Create a bot">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void action.run(async () => {
                await createBot(name.trim());
                setNotice(`Created ${name.trim()}. Its instructions are the file bots/<key>/README.md.`);
                setName("");
                reload();
              });
            }}
          >
            <Field label="Bot name">
              <input value={name} onChange={(e) => setName(e.target.value)} maxLength={64} required />
            </Field>
            <button type="submit" className="primary" disabled={action.busy || !name.trim()}>
              Create
            </button>
            <Notice text={notice} />
          </form>
        </Section>
      ) : null}
    </>
  );
}

export function BotsPage() {
  const name = route().rest;
  return (
    <div className="page">
      <h1>Bots</h1>
      {name ? (
        <>
          <p>
            <a href={href("bots")}>All bots</a>
          </p>
          <Conversation name={name} />
        </>
      ) : (
        <Directory />
      )}
    </div>
  );
}
