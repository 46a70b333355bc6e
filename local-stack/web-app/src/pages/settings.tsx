// Settings (administrators): the module itself, AI connections, the limits
// of files, bots and git, backups, child modules, packs, the web app build
// and hosted git tokens. Each section reads and writes through the
// endpoint or database function that owns it and shows that one's errors.

import { useState, type ReactNode } from "react";

import { Busy, ErrorLine, Facts, Field, labelOfKey, Notice, saysNothing, Section, shownValue, useAction, useLoad } from "@/components/ui";
import { BackupDestination } from "@/pages/backup-destination";
import { call, getJson, moduleName, postJson } from "@/lib/api";
import { requireConfig } from "@/lib/config";
import { getDb } from "@/lib/live";
import { statementRow, statementRows } from "@/lib/query-result";
import { href, route } from "@/lib/router";

const m = () => encodeURIComponent(moduleName());

function ModuleSection() {
  const { value, error, reload } = useLoad(() => getJson<Record<string, unknown>>(`/api/app/${m()}/info`), []);
  const [name, setName] = useState("");
  const [iconKey, setIconKey] = useState(0);
  const action = useAction();
  const current = typeof value?.name === "string" ? value.name : "";
  const [icon, setIcon] = useState<string | null>(null);

  async function loadIcon() {
    try {
      const answer = await call(`/api/app/${m()}/icon`);
      setIcon(URL.createObjectURL(await answer.blob()));
    } catch {
      setIcon(null);
    }
  }

  return (
    <Section title="Module">
      <ErrorLine error={error ?? action.error} />
      {value ? (
        <dl className="facts">
          <dt>Name</dt>
          <dd className="module-name">{current}</dd>
          <dt>Key</dt>
          <dd>{String(value.key ?? value.module ?? moduleName())}</dd>
        </dl>
      ) : null}
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            await postJson(`/api/app/${m()}/info`, { name, expected_name: current }, "PATCH");
            action.setNotice("Renamed.");
            setName("");
            reload();
          });
        }}
      >
        <Field label="New display name">
          <input value={name} onChange={(e) => setName(e.target.value)} maxLength={256} />
        </Field>
        <button type="submit" disabled={action.busy || !name.trim()}>
          Rename
        </button>
      </form>
      <div className="row icon-row" key={iconKey}>
        {icon ? <img src={icon} alt="Module icon" className="icon" /> : null}
        <button type="button" onClick={() => void loadIcon()}>
          Show icon
        </button>
        <label className="button">
          Upload icon
          <input
            type="file"
            accept="image/png,image/jpeg,image/webp"
            className="visually-hidden"
            aria-label="Upload icon"
            onChange={(e) => {
              const file = e.target.files?.[0];
              if (!file) return;
              void action.run(async () => {
                await call(`/api/app/${m()}/icon`, { method: "PUT", headers: { "content-type": file.type }, body: file });
                action.setNotice("Icon saved.");
                setIconKey((k) => k + 1);
                await loadIcon();
              });
            }}
          />
        </label>
        <button
          type="button"
          onClick={() =>
            void action.run(async () => {
              await call(`/api/app/${m()}/icon`, { method: "DELETE" });
              setIcon(null);
              action.setNotice("Icon removed.");
            })
          }
        >
          Remove icon
        </button>
      </div>
      <Notice text={action.notice} />
    </Section>
  );
}

interface AiFeature {
  feature_key: string;
  connection_id?: string;
  model?: string;
  resolved?: string;
  // The models the feature runs on, where it takes listed ones only: the
  // list its use checks.
  accepted_models?: { adapter: string; models: string[] } | null;
}

interface AiOverview {
  connections?: { id: string; label?: string; adapter?: string; endpoint?: string; enabled?: boolean; models?: { id: string; operation: string }[] }[];
  features?: AiFeature[];
  available?: unknown;
  conversion?: unknown;
}

const adapters = ["anthropic", "gemini", "ollama", "documentai", "deepgram"];
const adapterWords: Record<string, string> = {
  anthropic: "Anthropic",
  gemini: "Gemini",
  ollama: "Ollama",
  documentai: "Document AI",
  deepgram: "Deepgram",
};
// The features a connection can be chosen for; the retired one keeps its
// stored choice, shown in the list, and takes no new one.
const featureKeys = ["agents.reply", "knowledge.embedding", "knowledge.summary", "files.ocr", "files.describe", "files.transcribe"];
const featureWords: Record<string, string> = {
  // The service's own messages name the reply feature "Agent replies".
  "agents.reply": "Agent replies",
  "channels.participation": "Bots joining conversations",
  "knowledge.embedding": "Search by meaning",
  "knowledge.summary": "Summaries",
  "files.ocr": "Reading text in images and scans",
  "files.describe": "Describing images",
  "files.transcribe": "Transcribing recordings",
};
const featureName = (key: string) => featureWords[key] ?? key;
// What each feature asks of a connection's models.
const featureOperation: Record<string, string> = {
  "agents.reply": "generate",
  "knowledge.embedding": "embed",
  "knowledge.summary": "generate",
  "files.ocr": "ocr",
  "files.describe": "describe",
  "files.transcribe": "transcribe",
};

function AiSection() {
  const { value, error, reload, setValue } = useLoad(() => getJson<AiOverview>("/api/ai"), []);
  const action = useAction();
  const [form, setForm] = useState({ connection_id: "", label: "", adapter: "anthropic", endpoint: "", secret: "" });
  const [feature, setFeature] = useState({ feature_key: "agents.reply", connection_id: "", model: "" });

  const saveConnection = () =>
    action.run(async () => {
      const body: Record<string, unknown> = { action: "save_connection", connection_id: form.connection_id, label: form.label || form.connection_id, adapter: form.adapter };
      if (form.endpoint.trim()) body.endpoint = form.endpoint.trim();
      if (form.secret) body.secret = form.secret;
      setValue(await postJson<AiOverview>("/api/ai", body));
      setForm({ ...form, secret: "" });
    });

  const connections = value?.connections ?? [];
  const connectionName = (id?: string) => {
    if (!id) return "—";
    const c = connections.find((x) => x.id === id);
    return c?.label && c.label !== id ? `${c.label} (${id})` : id;
  };

  const selectFeature = () =>
    action.run(async () => {
      setValue(await postJson<AiOverview>("/api/ai", { action: "select_feature", ...feature }));
    });

  // The model is chosen from what the feature runs on: its own list where it
  // has one (for the chosen connection's provider), else the connection's
  // models for the feature's kind of work, or any name typed.
  const chosen = connections.find((c) => c.id === feature.connection_id);
  const accepted = value?.features?.find((f) => f.feature_key === feature.feature_key)?.accepted_models ?? null;
  const listed = accepted ? (chosen && chosen.adapter === accepted.adapter ? accepted.models : []) : null;
  const suggested = (chosen?.models ?? []).filter((m) => m.operation === featureOperation[feature.feature_key]).map((m) => m.id);
  const modelHint = accepted
    ? chosen && chosen.adapter !== accepted.adapter
      ? `${featureName(feature.feature_key)} take an ${adapterWords[accepted.adapter] ?? accepted.adapter} connection: choose or save one.`
      : undefined
    : "Any model the provider serves for this feature; the connection's own are suggested.";

  return (
    <Section title="AI providers">
      <ErrorLine error={error ?? action.error} />
      {value ? (
        <>
          {/* Every column says something a phone needs: none is dropped there. */}
          <table className="listing all-columns">
            <caption>Connections</caption>
            <thead>
              <tr>
                <th scope="col">Connection</th>
                <th scope="col">Provider</th>
                <th scope="col">Endpoint</th>
                <th scope="col">
                  <span className="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {(value.connections ?? []).map((c) => (
                <tr key={c.id}>
                  <td>{c.label ?? c.id}</td>
                  <td>{c.adapter}</td>
                  {/* An empty endpoint follows the operator's address at each use. */}
                  <td>{c.endpoint ? c.endpoint : <span className="muted">The operator's address</span>}</td>
                  <td className="actions">
                    <button
                      type="button"
                      onClick={() =>
                        void action.run(async () => setValue(await postJson<AiOverview>("/api/ai", { action: "remove_connection", connection_id: c.id })))
                      }
                    >
                      Remove
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <table className="listing all-columns">
            <caption>Features</caption>
            <thead>
              <tr>
                <th scope="col">Feature</th>
                <th scope="col">Connection</th>
                <th scope="col">Model</th>
              </tr>
            </thead>
            <tbody>
              {(value.features ?? []).map((f) => (
                <tr key={f.feature_key}>
                  <td>{featureName(f.feature_key)}</td>
                  <td>{connectionName(f.connection_id)}</td>
                  <td>{f.model ?? "—"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      ) : (
        <Busy label="Loading the AI settings…" />
      )}
      <form
        className="grid"
        aria-label="Save an AI connection"
        onSubmit={(e) => {
          e.preventDefault();
          void saveConnection();
        }}
      >
        <Field label="Connection id">
          <input value={form.connection_id} onChange={(e) => setForm({ ...form, connection_id: e.target.value })} required />
        </Field>
        <Field label="Label">
          <input value={form.label} onChange={(e) => setForm({ ...form, label: e.target.value })} />
        </Field>
        <Field label="Provider">
          <select value={form.adapter} onChange={(e) => setForm({ ...form, adapter: e.target.value })}>
            {adapters.map((a) => (
              <option key={a}>{a}</option>
            ))}
          </select>
        </Field>
        <Field label="Endpoint" hint="Empty: the provider's address the operator set.">
          <input value={form.endpoint} onChange={(e) => setForm({ ...form, endpoint: e.target.value })} />
        </Field>
        <Field label="Credential">
          <input type="password" value={form.secret} onChange={(e) => setForm({ ...form, secret: e.target.value })} autoComplete="off" />
        </Field>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || !form.connection_id.trim()}>
            Save connection
          </button>
        </div>
      </form>
      <form
        className="grid"
        aria-label="Choose the model of a feature"
        onSubmit={(e) => {
          e.preventDefault();
          void selectFeature();
        }}
      >
        <Field label="Feature">
          <select value={feature.feature_key} onChange={(e) => setFeature({ ...feature, feature_key: e.target.value, model: "" })}>
            {featureKeys.map((k) => (
              <option key={k} value={k}>
                {featureName(k)}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Feature connection" hint={connections.length ? undefined : "Save a connection above first."}>
          {/* One of the saved connections: an id typed by hand would name none. */}
          <select value={feature.connection_id} onChange={(e) => setFeature({ ...feature, connection_id: e.target.value, model: "" })} required>
            <option value="" disabled>
              {connections.length ? "Choose a saved connection" : "No connection saved yet"}
            </option>
            {connections.map((c) => (
              <option key={c.id} value={c.id}>
                {connectionName(c.id)}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Model" hint={modelHint}>
          {listed ? (
            <select value={feature.model} onChange={(e) => setFeature({ ...feature, model: e.target.value })} required disabled={listed.length === 0}>
              <option value="" disabled>
                {listed.length ? "Choose a model" : "No model for this connection"}
              </option>
              {listed.map((id) => (
                <option key={id} value={id}>
                  {id}
                </option>
              ))}
            </select>
          ) : (
            <>
              <input value={feature.model} onChange={(e) => setFeature({ ...feature, model: e.target.value })} list="feature-models" required />
              <datalist id="feature-models">
                {suggested.map((id) => (
                  <option key={id} value={id} />
                ))}
              </datalist>
            </>
          )}
        </Field>
        <div className="row">
          <button type="submit" disabled={action.busy || !feature.connection_id || !feature.model}>
            Use for this feature
          </button>
          <button type="button" onClick={() => void reload()}>
            Check again
          </button>
        </div>
      </form>
    </Section>
  );
}

// A setting a group always shows, set or not: its label and, when unset,
// the value the system uses instead.
interface KnownSetting {
  key: string;
  label: string;
  fallback?: string;
}

const BOT_SETTINGS: KnownSetting[] = [
  { key: "system_prompt_chars", label: "Instructions size (characters)", fallback: "500000" },
  { key: "repo_context_chars", label: "File context size (characters)", fallback: "500000" },
  { key: "tools_per_reply", label: "Tools per reply", fallback: "256" },
  { key: "time_limit_secs", label: "Time limit (seconds)", fallback: "3600" },
  { key: "reply_token_budget", label: "Reply length budget (tokens)", fallback: "no limit" },
  { key: "reply_char_cap", label: "Reply size (characters)", fallback: "500000" },
  { key: "tool_result_char_cap", label: "Tool result size (characters)", fallback: "500000" },
  { key: "tokens_per_user_per_day", label: "Tokens per person per day", fallback: "no limit" },
  { key: "ask_depth", label: "Ask depth", fallback: "3" },
];

type Leaf = string | number | boolean | null | undefined;

// Every value below `value` by its dotted path; a group's getter may answer
// objects inside objects, and each of their values is a field of its own.
export function settingLeaves(value: Record<string, unknown>, prefix = ""): [string, Leaf][] {
  const out: [string, Leaf][] = [];
  for (const [k, v] of Object.entries(value)) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === "object" && !Array.isArray(v)) out.push(...settingLeaves(v as Record<string, unknown>, path));
    else if (!Array.isArray(v)) out.push([path, v as Leaf]);
  }
  return out;
}

// The changes as the setter takes them: dotted paths nested again.
export function nestedChanges(changes: [string, unknown][]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [path, v] of changes) {
    const parts = path.split(".");
    let at = out;
    for (const part of parts.slice(0, -1)) {
      if (typeof at[part] !== "object" || at[part] === null) at[part] = {};
      at = at[part] as Record<string, unknown>;
    }
    at[parts[parts.length - 1]] = v;
  }
  return out;
}

// The Files and Git limits in words, with what each bounds.
const LIMIT_WORDS: Record<string, [string, string]> = {
  searchable_body_bytes: ["Searchable file size (bytes)", "Larger files are listed but their text is not searched."],
  document_read_bytes: ["Readable file size (bytes)", "The most one read of a file returns."],
  create_body_bytes: ["New file size (bytes)", "The largest file a tool or the page may create."],
  text_edit_bytes: ["Editable file size (bytes)", "The largest text file that can be edited in place."],
  upload_bytes: ["Upload size (bytes)", "The largest file one upload may bring."],
  list_depth_max: ["Folder listing depth", "How many folder levels one listing may go down."],
  list_entries_max: ["Folder listing entries", "The most entries one listing returns."],
  search_results_max: ["Search results", "The most hits one search returns."],
  outline_limit_max: ["Outline headings", "The most headings one outline of a file returns."],
  grep_limit_max: ["Text search matches", "The most matching lines one text search returns."],
  grep_context_max: ["Text search context lines", "The most lines shown around each match."],
  section_count_max: ["Lines per section read", "The most lines one section read returns."],
  snapshot_depth_max: ["Snapshot folder depth", "How deep a snapshot of the files may go."],
  snapshot_files_max: ["Snapshot files", "The most files one snapshot holds."],
  snapshot_entries_max: ["Snapshot entries", "The most files and folders one snapshot holds."],
  repository_files: ["Files per repository", "The most files a pack or hosted repository may hold."],
  repository_bytes: ["Repository size (bytes)", "The most bytes a pack or hosted repository may hold."],
  hosted_slots: ["Hosted repositories", "How many repositories this module may host."],
  hosted_objects: ["Objects per hosted repository", "The most git objects one hosted repository may hold."],
};

function labelOf(path: string): string {
  return LIMIT_WORDS[path]?.[0] ?? path.replace(/[._]/g, " ");
}

// A limits group kept by a pair of database functions; numbers and texts
// are edited in place and saved as one merge. Settings the group names are
// shown even when nothing is stored for them yet.
function LimitsSection({ title, getter, setter, known = [] }: { title: string; getter: string; setter: string; known?: KnownSetting[] }) {
  const readGroup = async () => {
    const db = await getDb();
    const got = statementRow(await db.query(`RETURN ${getter}();`));
    return (got !== null && typeof got === "object" && !Array.isArray(got) ? got : {}) as Record<string, unknown>;
  };
  const { value, error, setValue } = useLoad(readGroup, [getter]);
  const [draft, setDraft] = useState<Record<string, string>>({});
  const action = useAction();

  const leaves = value ? settingLeaves(value) : [];
  const stored = new Map(leaves);
  const rows: { path: string; label: string; current: Leaf; fallback?: string; numeric: boolean }[] = [
    ...known.map((k) => ({ path: k.key, label: k.label, current: stored.get(k.key), fallback: k.fallback, numeric: true })),
    ...leaves
      .filter(([path]) => !known.some((k) => k.key === path))
      .map(([path, v]) => ({ path, label: labelOf(path), current: v, numeric: typeof v === "number" })),
  ];

  const save = () =>
    action.run(async () => {
      const changes: [string, unknown][] = [];
      for (const row of rows) {
        const v = draft[row.path];
        if (v === undefined) continue;
        if (row.numeric || typeof row.current === "number") {
          if (v.trim() === "") continue;
          const n = Number(v);
          if (!Number.isInteger(n)) throw new Error(`${row.label}: a whole number, please.`);
          changes.push([row.path, n]);
        } else if (typeof row.current === "boolean") {
          changes.push([row.path, v === "true"]);
        } else {
          changes.push([row.path, v]);
        }
      }
      const db = await getDb();
      await db.query(`RETURN ${setter}($s);`, { s: nestedChanges(changes) });
      // The group is read back before the draft goes, so a field never shows
      // the value from before the save in between.
      setValue(await readGroup());
      setDraft({});
      action.setNotice("Saved.");
    });

  return (
    <Section title={title}>
      <ErrorLine error={error ?? action.error} />
      {value ? (
        <form
          className="grid"
          aria-label={`${title} settings`}
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {rows.map((row) => (
            <Field key={row.path} label={row.label} hint={LIMIT_WORDS[row.path]?.[1]}>
              <input
                name={row.path}
                value={draft[row.path] ?? (row.current === null || row.current === undefined ? "" : String(row.current))}
                placeholder={row.current === undefined && row.fallback ? `${row.fallback} (not set)` : undefined}
                onChange={(e) => setDraft({ ...draft, [row.path]: e.target.value })}
                inputMode={row.numeric ? "numeric" : undefined}
              />
            </Field>
          ))}
          <div className="row">
            <button type="submit" disabled={action.busy || Object.keys(draft).length === 0}>
              Save
            </button>
          </div>
          <Notice text={action.notice} />
        </form>
      ) : null}
    </Section>
  );
}

// A stored value as a person reads it.
function shown(value: unknown, none = "Not set"): string {
  if (value === null || value === undefined || value === "") return none;
  if (value === true) return "Yes";
  if (value === false) return "No";
  if (typeof value === "object") return Object.entries(value as Record<string, unknown>).map(([k, v]) => `${labelOf(k)}: ${shown(v)}`).join("; ");
  return String(value);
}

function BackupSection() {
  // The instance's backups belong to the root; a child's app does not ask.
  const root = moduleName() === "root";
  const { value, error, setValue } = useLoad(
    () => (root ? getJson<Record<string, unknown>>("/api/app/root/instance-configuration") : Promise.resolve(null)),
    [root],
  );
  if (!root) return null;
  const b = (value?.backup ?? value ?? {}) as Record<string, unknown>;
  const text = (name: string) => (typeof b[name] === "string" ? (b[name] as string) : null);
  const last = b.last_confirmed;
  return (
    <Section title="Backups">
      <ErrorLine error={error} />
      {value ? (
        <div className="backups">
          <dl className="facts">
            <dt>Amazon S3 bucket</dt>
            <dd>{shown(b.s3_bucket)}</dd>
            <dt>Region</dt>
            <dd>{shown(b.s3_region)}</dd>
            <dt>Key prefix</dt>
            <dd>{shown(b.s3_prefix, "None")}</dd>
            <dt>Signs in to S3 with</dt>
            <dd>{b.s3_auth === "role" ? "The machine's role" : b.s3_auth === "keys" ? "Access keys" : shown(b.s3_auth)}</dd>
            <dt>Access keys stored</dt>
            <dd>{shown(b.s3_keys_configured)}</dd>
            <dt>Off-host address</dt>
            <dd>{shown(b.destination_url)}</dd>
            <dt>Off-host token stored</dt>
            <dd>{shown(b.token_configured)}</dd>
            <dt>Last confirmed backup</dt>
            <dd className="last-confirmed">{last === null || last === undefined ? "No backup has been confirmed yet." : shown(last)}</dd>
          </dl>
          <BackupDestination view={b} onView={setValue} />
          {(["schedule", "interruption", "activation", "retention"] as const).map((name) =>
            text(name) ? (
              <p key={name} className="backup-text">
                {text(name)}
              </p>
            ) : null,
          )}
          {text("restoration") ? (
            <>
              <h3>Restoring</h3>
              <p className="backup-text restoration">{text("restoration")}</p>
              <p className="hint restoration-today">
                The script and the two guides named above are not part of this installation yet, and nothing here makes
                or restores a backup on its own. What a restore takes today is written in docs/operating/backups.md of
                the Kavro checkout.
              </p>
            </>
          ) : null}
        </div>
      ) : null}
    </Section>
  );
}

function EnrichmentSection() {
  const { value, error } = useLoad(
    () => getJson<{ sections?: { rows: { key: string; label: string; state?: string; value: unknown }[] }[] }>(`/api/app/${m()}/configuration`),
    [],
  );
  return (
    <Section title="Enrichment">
      <ErrorLine error={error} />
      {value?.sections ? (
        <dl className="facts enrichment">
          {value.sections.flatMap((s) =>
            s.rows.map((r) => [
              <dt key={`${r.key}-t`}>{r.label}</dt>,
              <dd key={`${r.key}-d`} data-key={r.key}>
                {/* A list of file kinds or folders reads as the list; an empty one as none. */}
                {r.key === "body_file_types" && Array.isArray(r.value)
                  ? r.value.map((t) => `.${String(t)}`).join(", ") || "None"
                  : shownValue(r.value)}
                {r.state === "unverified" ? <span className="muted"> (not confirmed)</span> : null}
              </dd>,
            ]),
          )}
        </dl>
      ) : null}
    </Section>
  );
}

// A module of the registry this database holds a row of: the root's holds
// every module, a child's its own row and its children's.
interface ModuleRow {
  id: string;
  name?: string;
  key?: string;
  parent?: string | null;
  // The module's lifetime, which a deletion confirms with its name.
  incarnation?: string;
}

// A module below this one, where it is: its path of keys from here, and the
// modules below it.
interface Placed {
  row: ModuleRow;
  path: string;
  below: Placed[];
}

// The modules below `parent`, each under its own parent, with its path from
// this module's mount ("modules/<key>/modules/<key>/"). A row seen twice (a
// registry that loops) is placed once.
function placeBelow(rows: ModuleRow[], parent: string, at = "", seen = new Set<string>()): Placed[] {
  return rows
    .filter((r) => r.parent === parent && r.key && !seen.has(r.id))
    .map((row) => {
      seen.add(row.id);
      const path = `${at}modules/${encodeURIComponent(row.key as string)}/`;
      return { row, path, below: placeBelow(rows, row.id, path, seen) };
    });
}

function ChildrenSection() {
  const { value, error, reload } = useLoad(async () => {
    const db = await getDb();
    // The keys of the record ids, so no quoting of the database's reaches the page.
    const rows = statementRows(
      await db.query(
        "SELECT record::id(id) AS id, name, key, (IF parent = NONE { NONE } ELSE { record::id(parent) }) AS parent, " +
          "<string>incarnation AS incarnation FROM module ORDER BY key LIMIT 5000;",
      ),
    ) as ModuleRow[];
    return placeBelow(rows, requireConfig().moduleTarget);
  }, []);
  const [child, setChild] = useState("");
  const [repository, setRepository] = useState("");
  const [working, setWorking] = useState("");
  const action = useAction();
  // A module and the modules below it. Only this module's own children are
  // deleted here; one further down is deleted from its parent's app, which
  // its link opens.
  const entry = ({ row: c, path, below }: Placed, own: boolean) => (
    <li key={c.id} data-child={c.key}>
      {/* Relative to this module's mount: a child's app lives below it. */}
      <a href={path}>{c.name ?? c.key}</a> <span className="muted">{path}</span>{" "}
      {own ? (
        <button
          type="button"
          disabled={action.busy}
          onClick={() => {
            const id = c.id;
            if (!window.confirm(`Delete the child module ${c.name ?? id}? Its files and database go with it.`)) return;
            setWorking(`Deleting ${c.name ?? id}…`);
            void action.run(async () => {
              // The service deletes only the module of this name and lifetime:
              // never one made again under its key since the list was read.
              await call(`/api/app/${m()}/children/${encodeURIComponent(id)}`, {
                method: "DELETE",
                headers: { "content-type": "application/json" },
                body: JSON.stringify({ confirm_name: c.name ?? "", confirm_incarnation: c.incarnation ?? "" }),
              });
              action.setNotice(`Deleted ${c.name ?? id}.`);
              reload();
            });
          }}
        >
          Delete
        </button>
      ) : null}
      {below.length ? <ul className="below">{below.map((b) => entry(b, false))}</ul> : null}
    </li>
  );
  return (
    <Section title="Child modules">
      <ErrorLine error={error ?? action.error} />
      <ul>{(value ?? []).map((c) => entry(c, true))}</ul>
      <form
        className="grid"
        aria-label="Create a child module"
        onSubmit={(e) => {
          e.preventDefault();
          setWorking("Creating the module: placing its files and database and building its web app can take a few minutes…");
          void action.run(async () => {
            const body: Record<string, unknown> = { child: child.trim() };
            if (repository.trim()) body.repository = repository.trim();
            await postJson<Record<string, unknown>>(`/api/app/${m()}/children`, body);
            action.setNotice(`Created ${child.trim()}; open it from the list.`);
            setChild("");
            setRepository("");
            reload();
          });
        }}
      >
        <Field label="Display name">
          <input value={child} onChange={(e) => setChild(e.target.value)} required />
        </Field>
        <Field label="Repository (optional)" hint="A git address holding the module's source; empty for the standard scaffold.">
          <input value={repository} onChange={(e) => setRepository(e.target.value)} />
        </Field>
        <div className="row">
          <button type="submit" className="primary" disabled={action.busy || !child.trim()}>
            {action.busy ? "Creating…" : "Create module"}
          </button>
        </div>
      </form>
      {action.busy ? <Busy label={working} /> : null}
      <Notice text={action.notice} />
    </Section>
  );
}

interface PackAnswer {
  action?: string;
  result?: Record<string, unknown> | null;
  web_app?: { status?: string; generation?: string } | null;
  web_app_error?: string | null;
  [key: string]: unknown;
}

// An install first answers what the pack would do at which commit; it is
// installed only once the administrator accepts exactly that commit.
function PackAcceptance({ preview, busy, onAccept }: { preview: Record<string, unknown>; busy: boolean; onAccept: () => void }) {
  const web = preview.web as { views?: { label?: string }[] } | undefined;
  const pages = (web?.views ?? []).map((v) => v.label).filter(Boolean);
  return (
    <div className="pack-preview" role="region" aria-label="Pack to accept">
      <dl className="facts">
        <dt>Pack</dt>
        <dd>
          {String(preview.name ?? "")} {String(preview.version ?? "")}
        </dd>
        <dt>Commit</dt>
        <dd>
          <code>{String(preview.commit ?? "")}</code>
        </dd>
        {pages.length ? (
          <>
            <dt>Pages</dt>
            <dd>{pages.join(", ")}</dd>
          </>
        ) : null}
      </dl>
      {typeof preview.warning === "string" && preview.warning ? <p className="warning">{preview.warning}</p> : null}
      <button type="button" className="primary" disabled={busy} onClick={onAccept}>
        Accept and install
      </button>
    </div>
  );
}

function PacksSection() {
  const [answer, setAnswer] = useState<PackAnswer | null>(null);
  const [repository, setRepository] = useState("");
  const [name, setName] = useState("");
  const action = useAction();
  const run = (body: Record<string, unknown>) =>
    action.run(async () => {
      setAnswer(null);
      setAnswer(await postJson<PackAnswer>(`/api/app/${m()}/pack`, body));
    });
  const result = answer?.result ?? null;
  const preview = answer?.action === "install" && result?.outcome === "needs_acceptance" ? result : null;
  const rebuilt = answer?.web_app?.status === "activated";
  return (
    <Section title="Packs">
      <div className="grid">
        <Field label="Pack repository">
          <input value={repository} onChange={(e) => setRepository(e.target.value)} />
        </Field>
        <Field label="Pack name">
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
      </div>
      <div className="row">
        <button type="button" onClick={() => void run({ action: "list" })} disabled={action.busy}>
          List
        </button>
        <button type="button" onClick={() => void run({ action: "preview", repository })} disabled={action.busy || !repository}>
          Preview
        </button>
        <button type="button" className="primary" onClick={() => void run({ action: "install", repository })} disabled={action.busy || !repository}>
          Install
        </button>
        <button type="button" onClick={() => void run({ action: "update", name })} disabled={action.busy || !name}>
          Update
        </button>
        <button
          type="button"
          onClick={() => window.confirm(`Remove the pack ${name}?`) && void run({ action: "remove", name })}
          disabled={action.busy || !name}
        >
          Remove
        </button>
      </div>
      {action.busy ? <Busy label="The pack action is running (an install with pages also builds the web app)…" /> : null}
      <ErrorLine error={action.error} />
      {preview ? (
        <PackAcceptance
          preview={preview}
          busy={action.busy}
          onAccept={() => void run({ action: "install", repository: preview.repository ?? repository, accept_commit: preview.commit })}
        />
      ) : null}
      {answer?.web_app_error ? (
        <p className="error" role="alert">
          The web app was not built again: {answer.web_app_error}
        </p>
      ) : null}
      {rebuilt ? (
        <p className="notice pack-rebuilt" role="status">
          The web app was built again with the pack's pages.{" "}
          <button type="button" onClick={() => location.reload()}>
            Open the new build
          </button>
        </p>
      ) : null}
      {answer && !preview ? <PackResult answer={answer} /> : null}
    </Section>
  );
}

// What a pack action answered, as labelled fields: the result of the
// action and what else it carries, its unused parts left out (the web app
// build it made is said above, in a line of its own).
function PackResult({ answer }: { answer: PackAnswer }) {
  const { action, result, web_app: _webApp, web_app_error: _error, ...rest } = answer;
  const shown: Record<string, unknown> = { ...(result ?? {}), ...rest };
  return (
    <div className="pack-result" role="region" aria-label="Pack answer" data-action={action}>
      <h3>{labelOfKey(action ?? "pack")}</h3>
      {saysNothing(shown) ? <p className="muted">Nothing to show.</p> : <Facts value={shown} labels={PACK_LABELS} omitEmpty />}
    </div>
  );
}

const PACK_LABELS: Record<string, string> = {
  id: "Pack id",
  declared_prefix: "Folder it declares",
  bound_prefix: "Folder it is installed in",
  source_ref: "Branch or tag",
  commit: "Commit",
  outcome: "Outcome",
  conflicts: "Conflicts",
  updated: "Updated",
};

function BuildSection() {
  const [answer, setAnswer] = useState<Record<string, unknown> | null>(null);
  const action = useAction();
  const built = answer?.status === "activated";
  return (
    <Section title="Web app">
      <p>Build this module's web app again from its source and its packs' screens.</p>
      <button
        type="button"
        className="primary"
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => {
            setAnswer(null);
            setAnswer(await postJson<Record<string, unknown>>(`/api/app/${m()}/build-web-app`, {}));
          })
        }
      >
        {action.busy ? "Building…" : "Build the web app"}
      </button>
      {action.busy ? <Busy label="Building: installing packages, checking types and bundling…" /> : null}
      <ErrorLine error={action.error} />
      {answer ? (
        <div className="build-answer" role="region" aria-label="Build" data-status={String(answer.status ?? "")}>
          {typeof answer.message === "string" ? (
            <p className="notice" role="status">
              {answer.message}{" "}
              {built ? (
                <button type="button" onClick={() => location.reload()}>
                  Open the new build
                </button>
              ) : null}
            </p>
          ) : null}
          <Facts
            value={{ status: answer.status, generation: answer.generation, files: answer.files, web_app_url: answer.web_app_url }}
            labels={{ status: "Outcome", generation: "Build", files: "Files in the build", web_app_url: "Address" }}
            omitEmpty
          />
        </div>
      ) : null}
    </Section>
  );
}

function GitTokensSection() {
  const { value, error, reload } = useLoad(() => getJson<{ tokens: { id: string; name: string; created_at?: string; last_used_at?: string }[] }>("/api/git/tokens"), []);
  const [name, setName] = useState("");
  const [secret, setSecret] = useState<string | null>(null);
  const action = useAction();
  return (
    <Section title="Hosted git tokens">
      <ErrorLine error={error ?? action.error} />
      <ul>
        {(value?.tokens ?? []).map((t) => (
          <li key={t.id}>
            {t.name} <span className="muted">{t.last_used_at ? `last used ${t.last_used_at}` : "never used"}</span>{" "}
            <button
              type="button"
              onClick={() =>
                void action.run(async () => {
                  setSecret(null);
                  await postJson(`/api/git/tokens/${encodeURIComponent(t.id)}/revoke`, {});
                  reload();
                })
              }
            >
              Revoke
            </button>
          </li>
        ))}
      </ul>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            setSecret(null);
            const made = await postJson<{ secret: string }>("/api/git/tokens", { name: name.trim() });
            setSecret(made.secret);
            setName("");
            reload();
          });
        }}
      >
        <Field label="Token name">
          <input value={name} onChange={(e) => setName(e.target.value)} required />
        </Field>
        <button type="submit" disabled={action.busy || !name.trim()}>
          Make a token
        </button>
      </form>
      {secret ? (
        <p className="notice" role="status">
          The token, shown only now: <code className="git-token">{secret}</code>. Clone with{" "}
          <code>git clone {requireConfig().mcpHttpUrl.replace(/\/+$/, "")}/git/{moduleName()}.git</code> and give it as the password.
        </p>
      ) : null}
    </Section>
  );
}

// The sections, each a page of its own (#/settings/<id>) a person can link
// to and come back to; #/settings opens the first.
const SECTIONS: [string, string, () => ReactNode][] = [
  ["module", "Module", () => <ModuleSection />],
  ["ai", "AI providers", () => <AiSection />],
  ["files", "Files", () => <LimitsSection title="Files" getter="fn::files_settings_get" setter="fn::files_settings_set" />],
  [
    "bots",
    "Bots",
    () => <LimitsSection title="Bots" getter="fn::bot_settings_get" setter="fn::bot_settings_set" known={BOT_SETTINGS} />,
  ],
  ["git", "Git", () => <LimitsSection title="Git" getter="fn::git_settings_get" setter="fn::git_settings_set" />],
  ["backups", "Backups", () => <BackupSection />],
  ["enrichment", "Enrichment", () => <EnrichmentSection />],
  ["children", "Child modules", () => <ChildrenSection />],
  ["packs", "Packs", () => <PacksSection />],
  ["web-app", "Web app", () => <BuildSection />],
  ["git-tokens", "Hosted git tokens", () => <GitTokensSection />],
];

function Contents({ current }: { current: string | null }) {
  const present = SECTIONS.filter(([id]) => id !== "backups" || moduleName() === "root");
  return (
    <nav aria-label="Settings sections" className="contents">
      <ul>
        {present.map(([id, title]) => (
          <li key={id}>
            <a href={href("settings", id)} aria-current={current === id ? "page" : undefined}>
              {title}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

export function SettingsPage() {
  const rest = route().rest.replace(/\/+$/, "");
  const present = SECTIONS.filter(([id]) => id !== "backups" || moduleName() === "root");
  const section = rest === "" ? present[0] : present.find(([id]) => id === rest);
  return (
    <div className="page settings">
      <h1>Settings</h1>
      <div className="settings-layout">
        <Contents current={section?.[0] ?? null} />
        <div className="settings-section" key={section?.[0] ?? rest}>
          {section ? (
            section[2]()
          ) : (
            <div className="not-found" role="alert">
              <h2>No such settings section</h2>
              <p>There are no settings named {rest}. Choose a section from the list.</p>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
