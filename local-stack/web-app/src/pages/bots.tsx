// Bots: the directory, a conversation with a bot (the reply followed as it
// is written, a parked tool call approved, always allowed or denied, a reply
// stopped), and for administrators create, rename, archive and restore.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { Busy, ErrorLine, Field, Json, Notice, Section, useAction, useLoad } from "@/components/ui";
import { Markdown } from "@/components/markdown";
import {
  approve,
  archiveBot,
  ask,
  conversationPage,
  createBot,
  deliveryKey,
  endedReplies,
  listBots,
  outcome,
  pendingCall,
  renameBot,
  repliesConfigured,
  standingConversation,
  stop,
  type Message,
  type Outcome,
  type PendingCall,
} from "@/lib/bots";
import { ApiError } from "@/lib/api";
import { currentHold, currentOutage, localTime, onAvailability } from "@/lib/availability";
import { getDb } from "@/lib/live";
import { statementRow } from "@/lib/query-result";
import { href, route } from "@/lib/router";
import { useAccount } from "@/lib/session";

// How often an open reply is read again while it is being written: often
// when nothing tells the page of changes, rarely beside its live queries
// (which wake it at once).
const FOLLOW_MS = 400;
const FOLLOW_LIVE_MS = 3000;
// How often a reply whose reading failed (the service or its database away)
// is read again, at most: an outage that ends wakes it at once.
const FOLLOW_AGAIN_MS = 5000;

// Whether a failed read of a reply may go through later: no answer, an
// outage (also one the frame already knows of), a service that failed. A
// refusal (the reply is not the reader's) stays one.
function readAgainLater(e: unknown): boolean {
  if (!(e instanceof ApiError) || currentOutage()) return true;
  return e.status === 0 || e.status === 408 || e.status === 429 || e.status >= 500;
}

// What a question waiting to be sent says, by what keeps it: the service
// answering that it cannot work (its database away, or the sign-in not
// checked for that reason), or no answer from the service at all.
const UNSENT_DATABASE =
  "Not sent yet: the service cannot reach its database for the moment. Your question is kept here, and the page sends it once the database is back.";
const UNSENT_SERVICE =
  "Not sent yet: the service cannot be reached for the moment. Your question is kept here, and the page sends it once the service is back.";
// How often a question whose sending failed for no outage (the service
// failed) is sent again before its error is shown: a fault that stays is
// no outage to wait out.
const SEND_TRIES = 3;
// How often a question kept by a hold is tried again at most: the hold's
// end wakes it at once.
const SEND_HELD_MS = 30_000;

function unsentText(e: unknown): string {
  const outage = currentOutage();
  if (outage === "held") {
    const hold = currentHold();
    const until = hold ? ` until ${localTime(hold.until)} (your time)` : "";
    return `Not sent yet: your account is held away from the database${until}. Your question is kept here, and the page sends it once you may use the database again.`;
  }
  if (outage === "unreachable" || outage === "stopped") return UNSENT_SERVICE;
  if (!outage && e instanceof ApiError && e.status === 0) return UNSENT_SERVICE;
  return UNSENT_DATABASE;
}

// Waits `ms`, or until an outage ends.
function untilServiceOrAfter(ms: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = window.setTimeout(done, ms);
    const stop = onAvailability((outage) => {
      if (!outage) done();
    });
    function done() {
      window.clearTimeout(timer);
      stop();
      resolve();
    }
  });
}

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
        this.stops.push(await db.subscribe("LIVE SELECT id FROM bot_turn WHERE id = fn::record_from_text($turn);", { turn: this.turn }, this.onChange));
        this.live = true;
      }
      if (!this.replyFollowed) {
        const reply = statementRow(await db.query("SELECT VALUE reply FROM ONLY fn::record_from_text($turn);", { turn: this.turn }));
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
  // Which exchange of the page this is: changes find their exchange by it,
  // however the list grew meanwhile.
  key: number;
  // Absent for a reply that was already under way when the page opened: its
  // question is in the history above it.
  question?: string;
  turn?: string;
  outcome?: Outcome;
  // A parked call as far as it has been read: its tool and arguments once
  // known, and why the last read failed.
  pending?: PendingCall;
  pendingError?: unknown;
  error?: unknown;
  // The question went into the reply being written instead of a new one.
  joined?: boolean;
  // Why the question waits to be sent: set while an outage keeps it.
  unsent?: string;
  denied?: boolean;
}

// The exchange whose reply is the conversation's latest: a question that
// joined a reply being written has none of its own, nor has one still
// waiting to be sent yet.
function latestReply(exchanges: Exchange[]): Exchange | undefined {
  for (let i = exchanges.length - 1; i >= 0; i--) {
    if (!exchanges[i].joined && !exchanges[i].unsent) return exchanges[i];
  }
  return undefined;
}

// How many messages one page of history holds.
const HISTORY_PAGE = 30;

function statusText(outcome: Outcome | undefined, denied?: boolean): string {
  const status = outcome?.status ?? "";
  if (denied || (status === "stopped" && outcome?.denied)) return "You denied the call; the reply stopped.";
  if (status === "done") return "Reply done.";
  if (status === "stopped") return "Reply stopped.";
  if (status === "failed") {
    // The service's own words for why, where it has them.
    const note = outcome?.failure_note?.trim();
    return note ? `The reply failed. ${note}` : "The reply failed.";
  }
  return `Reply ${status.replace(/[-_]/g, " ")}.`;
}

// The texts a reply's end writes into its message (alone, or after the text
// written so far as "_…_"): the status line below the reply says them, so
// the reply itself does not say them again.
const CLOSING_TEXTS: Record<string, string> = { failed: "The reply failed.", stopped: "Stopped." };

function shownBody(body: string | undefined, status: string | undefined): string {
  if (!body || body === "…") return "";
  const closing = CLOSING_TEXTS[status ?? ""];
  if (closing === undefined) return body;
  if (body === closing) return "";
  const note = `\n\n_${closing}_`;
  return body.endsWith(note) ? body.slice(0, -note.length) : body;
}

// What more a failed reply's reader learns: an administrator the cause as
// recorded, anyone else that an administrator can look it up, and where.
function FailureMore({ outcome, admin }: { outcome: Outcome; admin: boolean }) {
  if (outcome.status !== "failed") return null;
  const note = outcome.failure_note?.trim() ?? "";
  const cause = outcome.failure?.trim() ?? "";
  if (admin) {
    if (!cause || cause === note) return null;
    return <p className="hint failure-more">Cause, as the service recorded it: {cause}</p>;
  }
  if (!outcome.failure_recorded) return null;
  return (
    <p className="hint failure-more">
      An administrator can see the cause in the service's log (mcp.log), in its "bot reply failed" line for reply{" "}
      <code>{outcome.turn}</code>.
    </p>
  );
}

function Said({ who, children }: { who: string; children: ReactNode }) {
  return (
    <p className="question">
      <span className="who">{who}:</span> {children}
    </p>
  );
}

// A message of the history; a reply that failed or stopped says how it
// ended as it did while it was followed.
// The first message of the history still in view, and its distance below
// the top of the list.
function placeOf(list: HTMLElement): { seq: string; offset: number } | null {
  const top = list.getBoundingClientRect().top;
  for (const e of list.querySelectorAll<HTMLElement>(".earlier[data-seq]")) {
    const r = e.getBoundingClientRect();
    if (r.bottom > top) return { seq: e.dataset.seq ?? "", offset: r.top - top };
  }
  return null;
}

// Scrolls the list so the message of a place stands where it stood.
function keepPlace(list: HTMLElement, place: { seq: string; offset: number }) {
  const e = [...list.querySelectorAll<HTMLElement>(".earlier[data-seq]")].find((m) => m.dataset.seq === place.seq);
  if (!e) return;
  const moved = e.getBoundingClientRect().top - list.getBoundingClientRect().top - place.offset;
  if (Math.abs(moved) >= 1) list.scrollTop += moved;
}

function Earlier({ message, bot, me, ended, admin }: { message: Message; bot: string; me: string; ended?: Outcome; admin: boolean }) {
  const body = ended ? shownBody(message.body, ended.status) : message.body;
  return message.role === "bot" ? (
    <div className="exchange earlier" data-seq={message.seq}>
      <div className="answer">
        <span className="who">{bot}:</span>
        {body ? <Markdown text={body} /> : null}
        {ended ? <p className="turn-status ended">{statusText(ended)}</p> : null}
        {ended ? <FailureMore outcome={ended} admin={admin} /> : null}
      </div>
    </div>
  ) : (
    <div className="exchange earlier" data-seq={message.seq}>
      <Said who={message.author === me ? "You" : "Someone"}>{message.body}</Said>
    </div>
  );
}

function Reply({ exchange }: { exchange: Exchange }) {
  const account = useAccount();
  const o = exchange.outcome;
  const body = o?.done ? shownBody(o.body, o.status) : o?.body && o.body !== "…" ? o.body : "";
  if (exchange.joined) {
    return (
      <div className="exchange">
        <Said who="You">{exchange.question}</Said>
        <p className="muted joined">Added to the reply being written.</p>
      </div>
    );
  }
  // A reply that waits for an approval before it has written anything has
  // nothing to show yet: the approval below says what it waits for, and no
  // empty bubble stands between it and the question.
  const writing = o && !o.done && o.status !== "waiting-approval";
  const starting = !o && !exchange.error && !exchange.unsent;
  if (!body && !writing && !starting && !exchange.unsent && !o?.done && !exchange.error) {
    return (
      <div className="exchange">
        {exchange.question !== undefined ? <Said who="You">{exchange.question}</Said> : null}
      </div>
    );
  }
  return (
    <div className="exchange">
      {exchange.question !== undefined ? <Said who="You">{exchange.question}</Said> : null}
      <div className="answer" aria-live="polite">
        {/* A reply not yet begun is stored as "…": the busy line says so instead. */}
        {body ? <Markdown text={body} /> : null}
        {writing ? <Busy label={o.body && o.body !== "…" ? "Writing…" : "Thinking…"} /> : null}
        {starting ? (
          <Busy label={exchange.question === undefined ? "Reading the reply…" : "Starting the reply…"} />
        ) : null}
        {exchange.unsent ? (
          <p className="hint unsent" role="status">
            {exchange.unsent}
          </p>
        ) : null}
        {o?.done ? (
          // A reply that failed or was stopped is said as a refusal, not as news.
          <p className={`turn-status${o.status !== "done" ? " ended" : ""}`}>{statusText(o, exchange.denied)}</p>
        ) : null}
        {o?.done ? <FailureMore outcome={o} admin={account.is_admin} /> : null}
        <ErrorLine error={exchange.error} />
      </div>
    </div>
  );
}

function Conversation({ name }: { name: string }) {
  const account = useAccount();
  const [earlier, setEarlier] = useState<Message[]>([]);
  // The replies of the history that failed or stopped, by message: how each ended.
  const [endings, setEndings] = useState<Map<string, Outcome>>(new Map());
  const [more, setMore] = useState(false);
  const [channel, setChannel] = useState<string | undefined>();
  const [opening, setOpening] = useState(true);
  const [openError, setOpenError] = useState<unknown>(null);
  const [exchanges, setExchanges] = useState<Exchange[]>([]);
  const [live, setLive] = useState(false);
  const [question, setQuestion] = useState("");
  const [paging, setPaging] = useState(false);
  // A question is being sent (or waits to be): the next one waits for it,
  // so questions reach the bot in the order they were asked.
  const [sending, setSending] = useState(false);
  const action = useAction();
  const following = useRef(true);
  const box = useRef<HTMLDivElement>(null);
  // The message at the top of the view when an older page went above it,
  // and how far below the list's top it stood: the person keeps reading
  // where they were while the page and the messages around it are laid out
  // (a piece of a reply takes its size only once near the screen), until
  // they scroll or ask themselves.
  const anchor = useRef<{ seq: string; offset: number } | null>(null);
  // Whether the list follows its end: from the opening on, until the person
  // scrolls up, and again once they scroll back down or ask. The page's own
  // scrolls only go down, so only a scroll up lets go.
  const pinned = useRef(true);
  const lastTop = useRef(0);
  const nextKey = useRef(0);

  const update = (key: number, change: Partial<Exchange>) =>
    setExchanges((list) => list.map((e) => (e.key === key ? { ...e, ...change } : e)));

  // Learns how the replies of a page of history that failed or stopped
  // ended; without an answer they read as their text says.
  function readEndings(page: Message[]) {
    void endedReplies(page).then(
      (found) => {
        if (following.current && found.size) setEndings((known) => new Map([...known, ...found]));
      },
      () => undefined,
    );
  }

  // Follows the reply of `turn` until it ends or waits for an approval whose
  // call has been read; each outcome is kept with the turn it is of. A read
  // that fails while the service or its database is away is tried again
  // (at once when the outage ends), its error shown meanwhile: the reply
  // goes on being written, and its end is shown when it comes.
  async function follow(key: number, turn: string) {
    const changes = new ReplyChanges(turn);
    try {
      while (following.current) {
        changes.seen();
        let o: Outcome;
        try {
          o = await outcome(turn);
        } catch (e) {
          update(key, { error: e });
          if (!readAgainLater(e)) return;
          await untilServiceOrAfter(FOLLOW_AGAIN_MS);
          continue;
        }
        if (o.status === "waiting-approval") {
          // Its buttons act once the call is known: what is approved is
          // shown first.
          let pending: PendingCall | undefined;
          let pendingError: unknown;
          try {
            pending = await pendingCall(turn);
          } catch (e) {
            pendingError = e;
          }
          update(key, { turn, outcome: o, pending, pendingError, error: undefined });
          if (pending?.tool) return;
        } else {
          update(key, { turn, outcome: o, pending: undefined, pendingError: undefined, error: undefined });
          if (o.done) return;
        }
        await changes.follow();
        setLive(changes.live);
        await changes.next(changes.live && o.status !== "waiting-approval" ? FOLLOW_LIVE_MS : FOLLOW_MS);
      }
    } finally {
      changes.stop();
    }
  }

  // The conversation as it stands: its latest messages, and the reply
  // still under way (its text followed live, its waiting call with its
  // buttons).
  useEffect(() => {
    following.current = true;
    setEarlier([]);
    setEndings(new Map());
    setMore(false);
    setChannel(undefined);
    setExchanges([]);
    setOpening(true);
    setOpenError(null);
    void (async () => {
      try {
        const standing = await standingConversation(name);
        if (!following.current) return;
        if (standing.channel) {
          const page = await conversationPage(standing.channel, undefined, HISTORY_PAGE);
          if (!following.current) return;
          setChannel(standing.channel);
          setMore(page.length >= HISTORY_PAGE);
          // The reply under way is shown as it is written, not as stored.
          setEarlier(standing.reply ? page.filter((m) => m.id !== standing.reply) : page);
          readEndings(page);
          if (standing.turn) {
            const key = nextKey.current++;
            setExchanges([{ key, turn: standing.turn }]);
            void follow(key, standing.turn);
          }
        }
      } catch (e) {
        if (following.current) setOpenError(e);
      } finally {
        if (following.current) setOpening(false);
      }
    })();
    return () => {
      following.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [name]);

  async function loadEarlier() {
    if (!channel || !more || paging || earlier.length === 0) return;
    setPaging(true);
    try {
      const page = await conversationPage(channel, earlier[0].seq, HISTORY_PAGE);
      anchor.current = box.current ? placeOf(box.current) : null;
      setMore(page.length >= HISTORY_PAGE);
      setEarlier((list) => [...page.filter((m) => !list.some((l) => l.id === m.id)), ...list]);
      readEndings(page);
    } catch (e) {
      setOpenError(e);
    } finally {
      setPaging(false);
    }
  }

  // Opened at its latest message; an older page keeps the place in view.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (anchor.current) keepPlace(el, anchor.current);
    else if (pinned.current) el.scrollTop = el.scrollHeight;
  }, [earlier, exchanges]);

  // A reply's text is laid out after it arrives (a long one well after, in
  // runs laid out as they come near the screen): the list that follows its
  // end stays there as its messages grow.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const follow = () => {
      if (anchor.current) keepPlace(el, anchor.current);
      else if (pinned.current) el.scrollTop = el.scrollHeight;
    };
    // Only the person's own scrolling lets a kept place go: the page's
    // scrolls and the browser's own keeping of it are not theirs.
    const letGo = () => {
      anchor.current = null;
    };
    const theirs = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    for (const kind of theirs) el.addEventListener(kind, letGo, { passive: true });
    const sizes = new ResizeObserver(follow);
    const watch = () => {
      for (const child of el.children) sizes.observe(child);
    };
    watch();
    const changes = new MutationObserver(() => {
      watch();
      follow();
    });
    changes.observe(el, { childList: true, subtree: true, characterData: true });
    return () => {
      for (const kind of theirs) el.removeEventListener(kind, letGo);
      changes.disconnect();
      sizes.disconnect();
    };
  }, []);

  // The reply a question joined is still the one that waits or runs.
  const last = latestReply(exchanges);
  const parked = last?.outcome?.status === "waiting-approval" ? last : undefined;
  const running = last?.turn && (!last.outcome || !last.outcome.done) ? last : undefined;

  // Sends the question of exchange `key` until the service has it. A send
  // that meets an outage, or gets no answer, may or may not have reached
  // the service: the question stays on the page, said as not sent yet, and
  // goes again with the same delivery key once the outage ends (at once),
  // so one that had landed after all is kept once and answered with its
  // reply. A question refused because the person is held away from the
  // database waits the same way, said as kept, until she may again. Any
  // other refusal is shown as the service words it.
  async function deliver(key: number, text: string, joining: string | undefined) {
    const delivery = deliveryKey();
    for (let failed = 0; following.current; ) {
      try {
        const turn = await ask(name, text, delivery);
        // The service adds a question asked while a reply is being written
        // to that reply: it is followed where it already is.
        if (turn === joining) {
          update(key, { turn, joined: true, unsent: undefined, error: undefined });
          return;
        }
        update(key, { turn, unsent: undefined, error: undefined });
        void follow(key, turn);
        return;
      } catch (e) {
        const outage = currentOutage() !== null || (e instanceof ApiError && (e.status === 0 || e.status === 503));
        if (!readAgainLater(e) || (!outage && ++failed >= SEND_TRIES)) {
          update(key, { unsent: undefined, error: e });
          return;
        }
        update(key, { unsent: unsentText(e), error: undefined });
        await untilServiceOrAfter(currentOutage() === "held" ? SEND_HELD_MS : FOLLOW_AGAIN_MS);
      }
    }
  }

  async function send() {
    const text = question.trim();
    if (!text || parked || sending) return;
    const key = nextKey.current++;
    const joining = running?.turn;
    pinned.current = true;
    anchor.current = null;
    setExchanges((list) => [...list, { key, question: text }]);
    setQuestion("");
    setSending(true);
    try {
      await deliver(key, text, joining);
    } finally {
      setSending(false);
    }
  }

  // The parked call's buttons: none acts before the page knows the call's
  // reply, and Approve and Always also wait until the call itself is shown.
  const turnKnown = !!parked?.turn;
  const callKnown = turnKnown && !!parked?.pending?.tool;

  async function decide(kind: "approve" | "always" | "deny") {
    if (!parked) return;
    const { key, turn } = parked;
    await action.run(async () => {
      if (!turn || (kind !== "deny" && !callKnown)) {
        throw new Error("The waiting call is still being read; decide once it is shown.");
      }
      if (kind === "deny") {
        await stop(name);
        update(key, { denied: true });
      } else await approve(turn, kind === "always");
      void follow(key, turn);
    });
  }

  return (
    <Section title={`Conversation with ${name}`}>
      <div
        className="conversation"
        data-live={live ? "on" : "off"}
        ref={box}
        onScroll={(e) => {
          const el = e.currentTarget;
          if (el.scrollTop < lastTop.current - 1) pinned.current = false;
          if (el.scrollHeight - el.scrollTop - el.clientHeight < 48) pinned.current = true;
          lastTop.current = el.scrollTop;
          if (el.scrollTop < 48) void loadEarlier();
        }}
      >
        {more ? (
          <p className="earlier-more">
            <button type="button" onClick={() => void loadEarlier()} disabled={paging}>
              {paging ? "Loading earlier messages…" : "Show earlier messages"}
            </button>
          </p>
        ) : null}
        {opening ? <Busy label="Opening the conversation…" /> : null}
        <ErrorLine error={openError} />
        {!opening && earlier.length === 0 && exchanges.length === 0 ? <p className="muted">Ask {name} something.</p> : null}
        {earlier.map((m) => (
          <Earlier key={m.id} message={m} bot={name} me={account.id} ended={endings.get(m.id)} admin={account.is_admin} />
        ))}
        {exchanges.map((e) => (
          <Reply key={e.key} exchange={e} />
        ))}
      </div>
      {parked ? (
        <div className="approval" role="group" aria-label="Tool call waiting for approval">
          <p>
            {name} wants to call {parked.pending?.tool ? <code>{parked.pending.tool}</code> : "a tool"}
            {parked.pending?.args !== undefined ? " with:" : "."}
          </p>
          {parked.pending?.args !== undefined ? <Json value={parked.pending.args} /> : null}
          {!callKnown ? <Busy label="Reading the waiting call… Approve and Always act once it is shown." /> : null}
          {!callKnown ? <ErrorLine error={parked.pendingError} /> : null}
          <div className="row">
            <button type="button" className="primary" onClick={() => void decide("approve")} disabled={action.busy || !callKnown}>
              Approve
            </button>
            <button type="button" onClick={() => void decide("always")} disabled={action.busy || !callKnown}>
              Always
            </button>
            <button type="button" onClick={() => void decide("deny")} disabled={action.busy || !turnKnown}>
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
        {parked ? <p className="hint waiting-hint">Approve or deny the waiting call before asking something new.</p> : null}
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || sending || opening || !!parked || !question.trim()}>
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
  const action = useAction();
  // Its refusal is said beside its form (a name taken: choose another).
  const creating = useAction();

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
              void creating.run(async () => {
                const made = (await createBot(name.trim())) as { key?: unknown } | undefined;
                const key = typeof made?.key === "string" ? made.key : null;
                creating.setNotice(
                  key
                    ? `Created ${name.trim()}. Its instructions are the file bots/${key}/README.md: open Instructions beside it to write them.`
                    : `Created ${name.trim()}. Open Instructions beside it to write its instructions.`,
                );
                setName("");
                reload();
              });
            }}
          >
            <Field label="Bot name">
              <input value={name} onChange={(e) => setName(e.target.value)} maxLength={64} required />
            </Field>
            <button type="submit" className="primary" disabled={creating.busy || !name.trim()}>
              Create
            </button>
            <Notice text={creating.notice} />
            <ErrorLine error={creating.error} />
          </form>
        </Section>
      ) : null}
    </>
  );
}

// Said before anything else when no reply could be written.
function NoProvider() {
  const account = useAccount();
  const { value } = useLoad(() => repliesConfigured(), []);
  if (value !== false) return null;
  return (
    <p className="warning no-provider" role="status">
      No AI provider is set up yet, so bots cannot reply.{" "}
      {account.is_admin ? (
        <>
          Connect one under <a href={href("settings", "ai")}>Settings → AI providers</a> and choose it for replies.
        </>
      ) : (
        "An administrator can connect one under Settings → AI providers."
      )}
    </p>
  );
}

export function BotsPage() {
  const name = route().rest;
  return (
    <div className="page">
      <h1>Bots</h1>
      <NoProvider />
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
