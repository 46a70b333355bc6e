// Accounts (administrators): the module's people, a new account with its
// temporary password shown once, disabling and enabling an account, and a
// password reset whose temporary password is shown once too.

import { useState } from "react";

import { Busy, ErrorLine, Field, Section, useAction, useLoad } from "@/components/ui";
import { useAccount } from "@/lib/session";
import { postJson } from "@/lib/api";
import { getDb } from "@/lib/live";
import { statementRow, statementRows } from "@/lib/query-result";

interface Person {
  id: string;
  name?: string;
  email?: string;
  is_admin?: boolean;
  enabled?: boolean;
  must_reset_password?: boolean;
}

async function listPeople(): Promise<Person[]> {
  const db = await getDb();
  const results = await db.query(
    "SELECT <string>id AS id, name, email, is_admin, enabled, must_reset_password FROM user WHERE (kind ?? 'person') = 'person' ORDER BY email LIMIT 1000;",
  );
  return statementRows(results) as Person[];
}

// The database's refusal as its own sentence, without the engine's prefix.
function refusalText(e: unknown): Error {
  const text = e instanceof Error ? e.message : String(e);
  return new Error(text.replace(/^An error occurred: /, ""));
}

// Disabling ends the account's sessions at their next request, for good: the
// schema starts a new credential generation for a disabled account, so no
// token, cookie or database token issued before works again once it is
// enabled.
async function setEnabled(person: Person, enabled: boolean): Promise<void> {
  const db = await getDb();
  const rows = await db
    .query("UPDATE fn::record_from_text($id) SET enabled = $enabled RETURN VALUE enabled;", { id: person.id, enabled })
    .catch((e) => {
      throw refusalText(e);
    });
  if (statementRow(rows) !== enabled) throw new Error(`${person.email} was not changed: you may not change this account.`);
}

// 18 random bytes, as many as a new account's: beyond guessing for a
// password that lives until its first use. The database hashes it; a new
// hash ends the account's tokens and the person chooses a password at the
// next sign-in.
async function resetPassword(person: Person): Promise<string> {
  const bytes = crypto.getRandomValues(new Uint8Array(18));
  const password = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  const db = await getDb();
  const rows = await db
    .query(
      "UPDATE fn::record_from_text($id) SET password_hash = crypto::argon2::generate($password), must_reset_password = true " +
        "RETURN VALUE must_reset_password;",
      { id: person.id, password },
    )
    .catch((e) => {
      throw refusalText(e);
    });
  if (statementRow(rows) !== true) throw new Error(`The password of ${person.email} was not reset: you may not change this account.`);
  return password;
}

// Copies a text once pressed and says so; the text stays selectable for a
// browser that refuses the clipboard.
function CopyButton({ text }: { text: string }) {
  const [said, setSaid] = useState<string | null>(null);
  return (
    <>
      <button
        type="button"
        onClick={() =>
          navigator.clipboard.writeText(text).then(
            () => setSaid("Copied."),
            () => setSaid("Copying was refused: select the password and copy it."),
          )
        }
      >
        Copy
      </button>
      {said ? <span className="copied"> {said}</span> : null}
    </>
  );
}

export function AccountsPage() {
  const { value, error, loading, reload } = useLoad(listPeople, []);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [admin, setAdmin] = useState(false);
  const [made, setMade] = useState<{ email: string; password: string } | null>(null);
  const [reset, setReset] = useState<{ email: string; password: string } | null>(null);
  const action = useAction();
  const change = useAction();
  const me = useAccount();

  const toggle = (p: Person) => {
    const on = p.enabled === false;
    if (!on && !window.confirm(`Disable ${p.email}? They can no longer sign in, and their open sessions end.`)) return;
    void change.run(async () => {
      setReset(null);
      await setEnabled(p, on);
      reload();
    });
  };
  const renew = (p: Person) => {
    if (!window.confirm(`Reset the password of ${p.email}? Their current password stops working and they are signed out.`)) return;
    void change.run(async () => {
      setReset(null);
      const password = await resetPassword(p);
      // The password shown at the account's creation no longer signs in.
      setMade((m) => (m?.email === p.email ? null : m));
      setReset({ email: p.email ?? p.id, password });
      reload();
    });
  };

  return (
    <div className="page">
      <h1>Accounts</h1>
      <Section title="Create an account">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              setMade(null);
              const reply = await postJson<{ result: { temporary_password: string } }>("/api/web/accounts/create", {
                name: name.trim(),
                email: email.trim(),
                is_admin: admin,
              });
              setMade({ email: email.trim(), password: reply.result.temporary_password });
              setName("");
              setEmail("");
              setAdmin(false);
              reload();
            });
          }}
        >
          <Field label="Name">
            <input value={name} onChange={(e) => setName(e.target.value)} required autoComplete="off" />
          </Field>
          <Field label="E-mail">
            <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} required autoComplete="off" />
          </Field>
          <label className="inline">
            <input type="checkbox" checked={admin} onChange={(e) => setAdmin(e.target.checked)} /> Administrator
          </label>
          <div className="row">
            <button type="submit" className="primary" disabled={action.busy}>
              Create account
            </button>
          </div>
          <ErrorLine error={action.error} />
        </form>
        {made ? (
          <div className="notice" role="status">
            <p>
              Account {made.email} created. Its temporary password, shown only now:{" "}
              <code className="temporary-password">{made.password}</code>{" "}
              <CopyButton text={made.password} />
            </p>
            <p>They sign in with it once and choose their own password.</p>
          </div>
        ) : null}
      </Section>
      <Section title="People">
        <ErrorLine error={error ?? change.error} />
        {reset ? (
          <div className="notice reset-done" role="status">
            <p>
              The password of {reset.email} was reset. The temporary password, shown only now:{" "}
              <code className="temporary-password">{reset.password}</code> <CopyButton text={reset.password} />
            </p>
            <p>They sign in with it once and choose their own password.</p>
          </div>
        ) : null}
        {loading && !value ? <Busy label="Loading the accounts…" /> : null}
        {value ? (
          <table className="listing people">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">E-mail</th>
                <th scope="col">Role</th>
                <th scope="col">State</th>
                <th scope="col">
                  <span className="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {value.map((p) => (
                <tr key={p.id}>
                  <td>
                    {p.name}
                    {/* A phone has no room for the State column; a disabled account still says so. */}
                    {p.enabled === false ? <span className="tag phone-only">disabled</span> : null}
                  </td>
                  <td>{p.email}</td>
                  <td>{p.is_admin ? "administrator" : "member"}</td>
                  <td>{p.enabled === false ? "disabled" : p.must_reset_password ? "must choose a password" : "active"}</td>
                  <td className="actions">
                    {/* Your own account: its password is changed at sign-in, and you cannot lock yourself out here. */}
                    {p.id !== me.id ? (
                      <>
                        <button type="button" onClick={() => toggle(p)} disabled={change.busy}>
                          {p.enabled === false ? "Enable" : "Disable"}
                        </button>
                        {p.enabled !== false ? (
                          <button type="button" onClick={() => renew(p)} disabled={change.busy}>
                            Reset password
                          </button>
                        ) : null}
                      </>
                    ) : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
      </Section>
    </div>
  );
}
