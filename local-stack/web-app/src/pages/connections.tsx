// Bots' outbound MCP connections (administrators): save one with the bots it
// serves, remove it, and sign it in to its server with OAuth.

import { useState } from "react";

import { Busy, ErrorLine, errorMessage, Field, Notice, Section, useAction, useLoad } from "@/components/ui";
import {
  beginConnectionOAuth,
  listBots,
  listConnections,
  removeConnection,
  saveConnection,
  takeConnectionSignIn,
  type Assignment,
  type ConnectionWrite,
} from "@/lib/bots";

// The bots a connection's tools are offered to, each with the tools it may
// use when the assignment names them.
function ServedBots({ assignments }: { assignments: Assignment[] }) {
  if (assignments.length === 0) return <span className="serves muted">Serves no bot yet.</span>;
  return (
    <span className="serves">
      Serves{" "}
      {assignments.map((a, i) => (
        <span key={a.bot}>
          {i > 0 ? ", " : null}
          <strong className="served-bot">{a.bot}</strong>
          {a.tools && a.tools.length ? ` (${a.tools.join(", ")})` : null}
        </span>
      ))}
      .
    </span>
  );
}

// The connection as the web API takes it; bots are named by their keys.
function toWrite(form: Record<string, string | boolean>, bots: string[]): ConnectionWrite {
  const write: ConnectionWrite = { name: String(form.name).trim(), url: String(form.url).trim(), auth: String(form.auth) };
  if (form.allow_private) write.allow_private = true;
  if (String(form.client_id).trim()) write.client_id = String(form.client_id).trim();
  if (String(form.client_secret)) write.client_secret = String(form.client_secret);
  const scopes = String(form.scopes).split(/[\s,]+/).filter(Boolean);
  if (scopes.length) write.scopes = scopes;
  if (bots.length) write.bots = bots.map((bot) => ({ bot }));
  return write;
}

export function ConnectionsPage() {
  const { value, error, loading, reload } = useLoad(listConnections, []);
  const directory = useLoad(() => listBots(false), []);
  const empty = { name: "", url: "", auth: "oauth", allow_private: false, client_id: "", client_secret: "", scopes: "" };
  const [form, setForm] = useState<Record<string, string | boolean>>(empty);
  const [bots, setBots] = useState<string[]>([]);
  const toggleBot = (key: string, on: boolean) => setBots(on ? [...bots.filter((b) => b !== key), key] : bots.filter((b) => b !== key));
  // How the last sign-in of a connection ended: the notice of that action,
  // gone once the next one starts.
  const [signIn, setSignIn] = useState(takeConnectionSignIn);
  const action = useAction();
  const run = (work: () => Promise<void>) => {
    setSignIn(null);
    return action.run(work);
  };
  const set = (k: string, v: string | boolean) => setForm({ ...form, [k]: v });

  return (
    <div className="page">
      <h1>Bot connections</h1>
      <Section title="Outbound MCP connections">
        {signIn?.error !== undefined ? (
          <p className="error" role="alert">
            Signing in {signIn.name} failed: {errorMessage(signIn.error)}
          </p>
        ) : signIn ? (
          <Notice text={`Signed in ${signIn.name}.`} />
        ) : null}
        <ErrorLine error={error ?? action.error} />
        {loading && !value ? <Busy label="Loading the connections…" /> : null}
        {value && value.connections.length === 0 ? <p className="muted">No connections yet.</p> : null}
        <ul>
          {(value?.connections ?? []).map((c) => (
            <li key={c.name} data-connection={c.name}>
              <strong>{c.name}</strong> <span className="muted">{c.url}</span> {c.auth ? <span className="tag">{c.auth}</span> : null}
              {c.has_credential ? <span className="tag">signed in</span> : null}
              <ServedBots assignments={(value?.assignments ?? []).filter((a) => a.connection === c.name)} />{" "}
              <button
                type="button"
                disabled={action.busy}
                onClick={() =>
                  window.confirm(`Remove the connection ${c.name}?`) &&
                  void run(async () => {
                    await removeConnection(c.name);
                    reload();
                  })
                }
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      </Section>
      <Section title="Save a connection">
        <form
          className="grid"
          onSubmit={(e) => {
            e.preventDefault();
            void run(async () => {
              await saveConnection(toWrite(form, bots));
              action.setNotice(`Saved ${String(form.name)}.`);
              reload();
            });
          }}
        >
          <Field label="Connection name">
            <input value={String(form.name)} onChange={(e) => set("name", e.target.value)} required />
          </Field>
          <Field label="Server address">
            <input type="url" value={String(form.url)} onChange={(e) => set("url", e.target.value)} required />
          </Field>
          <Field label="Authentication">
            <select value={String(form.auth)} onChange={(e) => set("auth", e.target.value)}>
              <option value="oauth">OAuth</option>
              <option value="bearer">Bearer</option>
            </select>
          </Field>
          <Field label="OAuth client id">
            <input value={String(form.client_id)} onChange={(e) => set("client_id", e.target.value)} />
          </Field>
          <Field label="OAuth client secret">
            <input type="password" value={String(form.client_secret)} onChange={(e) => set("client_secret", e.target.value)} autoComplete="off" />
          </Field>
          <Field label="Scopes">
            <input value={String(form.scopes)} onChange={(e) => set("scopes", e.target.value)} />
          </Field>
          <fieldset className="choices">
            <legend>Bots it serves</legend>
            <ErrorLine error={directory.error} />
            {directory.value && directory.value.length === 0 ? <p className="muted">No bots yet.</p> : null}
            {(directory.value ?? []).map((b) => (
              <label className="inline" key={b.key}>
                <input type="checkbox" name="bot" value={b.key} checked={bots.includes(b.key)} onChange={(e) => toggleBot(b.key, e.target.checked)} />{" "}
                {b.name}
              </label>
            ))}
          </fieldset>
          <label className="inline">
            <input type="checkbox" checked={Boolean(form.allow_private)} onChange={(e) => set("allow_private", e.target.checked)} /> Allow a
            private address
          </label>
          <div className="row">
            <button type="submit" className="primary" disabled={action.busy}>
              Save
            </button>
            <button
              type="button"
              disabled={action.busy || form.auth !== "oauth"}
              onClick={() =>
                void run(async () => {
                  location.assign(await beginConnectionOAuth(toWrite(form, bots)));
                })
              }
            >
              Save and sign in
            </button>
          </div>
          <Notice text={action.notice} />
        </form>
      </Section>
    </div>
  );
}
