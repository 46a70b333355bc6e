// Settings → Backups: where the instance's backups go, set through the
// root's instance configuration endpoint. The Amazon S3 destination (bucket,
// region, an optional prefix and how the capture signs in there), its access
// keys, which are written and never shown back, and the removal of each; a
// leftover off-host address or token can only be removed. Each answer is the
// settings as they now stand, which the section shows.

import { useState, type FormEvent } from "react";

import { ErrorLine, Field, Notice, useAction } from "@/components/ui";
import { postJson } from "@/lib/api";

export type BackupView = Record<string, unknown>;

const ENDPOINT = "/api/app/root/instance-configuration";

export function BackupDestination({ view, onView }: { view: BackupView; onView: (answer: { backup: BackupView }) => void }) {
  const action = useAction();
  const text = (name: string) => (typeof view[name] === "string" ? (view[name] as string) : "");
  const [draft, setDraft] = useState({
    bucket: text("s3_bucket"),
    region: text("s3_region"),
    prefix: text("s3_prefix"),
    auth: view.s3_auth === "keys" ? "keys" : "role",
  });
  // Typed here only: the service never sends a key back.
  const [keys, setKeys] = useState({ access_key: "", secret_key: "" });

  const act = (body: Record<string, unknown>, done: string, after?: (saved: BackupView) => void) =>
    action.run(async () => {
      const answer = await postJson<{ backup: BackupView }>(ENDPOINT, body);
      onView(answer);
      after?.(answer.backup ?? {});
      action.setNotice(done);
    });

  const saveDestination = (e: FormEvent) => {
    e.preventDefault();
    const body: Record<string, unknown> = { action: "SaveBackupS3", bucket: draft.bucket, region: draft.region, auth: draft.auth };
    if (draft.prefix.trim()) body.prefix = draft.prefix;
    // The fields then show what was kept (the prefix without its slashes).
    void act(body, draft.auth === "keys" ? "Destination saved. Add its access keys below." : "Destination saved.", (saved) =>
      setDraft({
        bucket: typeof saved.s3_bucket === "string" ? saved.s3_bucket : draft.bucket,
        region: typeof saved.s3_region === "string" ? saved.s3_region : draft.region,
        prefix: typeof saved.s3_prefix === "string" ? saved.s3_prefix : "",
        auth: draft.auth,
      }),
    );
  };
  const saveKeys = (e: FormEvent) => {
    e.preventDefault();
    void act({ action: "SaveBackupS3Keys", ...keys }, "Access keys saved.", () => setKeys({ access_key: "", secret_key: "" }));
  };

  // A button of one action without data: a removal.
  const removal = (label: string, name: string, done: string, after?: () => void) => (
    <button type="button" disabled={action.busy} onClick={() => void act({ action: name }, done, after)}>
      {label}
    </button>
  );

  const configured = typeof view.s3_bucket === "string";
  return (
    <div className="backup-destination">
      <form className="backup-s3" aria-label="Amazon S3 destination" onSubmit={saveDestination}>
        <h3>Amazon S3 destination</h3>
        <Field label="Bucket">
          <input name="bucket" value={draft.bucket} onChange={(e) => setDraft({ ...draft, bucket: e.target.value })} required />
        </Field>
        <Field label="Region">
          <input
            name="region"
            value={draft.region}
            placeholder="eu-central-1"
            onChange={(e) => setDraft({ ...draft, region: e.target.value })}
            required
          />
        </Field>
        <Field label="Key prefix" hint="Optional: the folder inside the bucket the backups go to.">
          <input name="prefix" value={draft.prefix} onChange={(e) => setDraft({ ...draft, prefix: e.target.value })} />
        </Field>
        <Field label="Signs in to S3 with">
          <select name="auth" value={draft.auth} onChange={(e) => setDraft({ ...draft, auth: e.target.value })}>
            <option value="role">The machine's role</option>
            <option value="keys">Access keys</option>
          </select>
        </Field>
        <div className="row">
          <button type="submit" disabled={action.busy || !draft.bucket.trim() || !draft.region.trim()}>
            Save destination
          </button>
          {configured
            ? removal("Remove destination", "RemoveBackupS3", "Destination removed, with its access keys.", () =>
                setDraft({ bucket: "", region: "", prefix: "", auth: "role" }),
              )
            : null}
        </div>
      </form>
      {view.s3_auth === "keys" ? (
        <form className="backup-keys" aria-label="Access keys" onSubmit={saveKeys}>
          <h3>Access keys</h3>
          <p className="hint">
            {view.s3_keys_configured === true
              ? "Keys are stored. They are never shown again; saving new ones replaces them."
              : "No keys are stored yet. They are never shown again once saved."}
          </p>
          <Field label="Access key ID">
            <input
              name="access_key"
              value={keys.access_key}
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setKeys({ ...keys, access_key: e.target.value })}
              required
            />
          </Field>
          <Field label="Secret access key">
            <input
              name="secret_key"
              type="password"
              value={keys.secret_key}
              autoComplete="new-password"
              onChange={(e) => setKeys({ ...keys, secret_key: e.target.value })}
              required
            />
          </Field>
          <div className="row">
            <button type="submit" disabled={action.busy || !keys.access_key || !keys.secret_key}>
              Save keys
            </button>
            {view.s3_keys_configured === true ? removal("Remove keys", "RemoveBackupS3Keys", "Access keys removed.") : null}
          </div>
        </form>
      ) : null}
      {view.destination_url || view.token_configured === true ? (
        <div className="row backup-offhost">
          {view.destination_url
            ? removal("Remove the off-host address", "RemoveBackupDestination", "Off-host address removed.")
            : null}
          {view.token_configured === true
            ? removal("Remove the off-host token", "RemoveBackupToken", "Off-host token removed.")
            : null}
        </div>
      ) : null}
      <ErrorLine error={action.error} />
      <Notice text={action.notice} />
    </div>
  );
}
