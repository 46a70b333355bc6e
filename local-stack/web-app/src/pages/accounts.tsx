// Accounts (administrators): the module's people, and a new account with
// its temporary password, shown once.

import { useState } from "react";

import { Busy, ErrorLine, Field, Section, useAction, useLoad } from "@/components/ui";
import { postJson } from "@/lib/api";
import { getDb } from "@/lib/live";
import { statementRows } from "@/lib/query-result";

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
  const action = useAction();

  return (
    <div className="page">
      <h1>Accounts</h1>
      <Section title="Create an account">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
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
        <ErrorLine error={error} />
        {loading && !value ? <Busy label="Loading the accounts…" /> : null}
        {value ? (
          <table className="listing people">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">E-mail</th>
                <th scope="col">Role</th>
                <th scope="col">State</th>
              </tr>
            </thead>
            <tbody>
              {value.map((p) => (
                <tr key={p.id}>
                  <td>{p.name}</td>
                  <td>{p.email}</td>
                  <td>{p.is_admin ? "administrator" : "member"}</td>
                  <td>{p.enabled === false ? "disabled" : p.must_reset_password ? "must choose a password" : "active"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
      </Section>
    </div>
  );
}
