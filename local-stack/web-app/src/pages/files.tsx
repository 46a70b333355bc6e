// Files: browse the module's folders, open a file (Markdown rendered, text
// edited over the text edit endpoint, a converted file's original shown),
// upload by drag and drop, make notes and folders, rename, move, delete,
// and ask for a conversion. Write controls show only where the service's
// capabilities call allows them.

import { useEffect, useRef, useState, type DragEvent } from "react";

import { Busy, ErrorLine, Field, Notice, Progress, Section, useAction, useLoad } from "@/components/ui";
import { Markdown, WrittenText } from "@/components/markdown";
import { ApiError, uploadForm } from "@/lib/api";
import {
  capabilities,
  conversionOperations,
  conversionState,
  createFile,
  deletePath,
  editText,
  extension,
  filePath,
  folderKey,
  folderRevision,
  isFolderPath,
  isText,
  listFolder,
  movePath,
  noteBody,
  noteFileName,
  originalUrl,
  readBody,
  renamedPath,
  requestConversion,
  rowCapabilities,
  type Capabilities,
} from "@/lib/files";
import { useLiveChanges } from "@/lib/live-changes";
import { href, navigate, route } from "@/lib/router";
import { useAccount } from "@/lib/session";

function Breadcrumbs({ path }: { path: string }) {
  const parts = path.split("/").filter(Boolean);
  return (
    <nav aria-label="Folder" className="crumbs">
      <a href={href("files")}>Files</a>
      {parts.map((part, i) => (
        <span key={i}>
          {" / "}
          <a href={href("files", parts.slice(0, i + 1).join("/") + (i < parts.length - 1 || path.endsWith("/") ? "/" : ""))}>
            {part}
          </a>
        </span>
      ))}
    </nav>
  );
}

function Upload({ dir, done }: { dir: string; done: () => void }) {
  const [progress, setProgress] = useState<{ name: string; fraction: number } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [over, setOver] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);

  async function send(files: FileList | File[]) {
    setError(null);
    setNotice(null);
    const list = Array.from(files);
    for (const file of list) {
      const form = new FormData();
      form.append("folder", dir.replace(/\/$/, ""));
      const relative = (file as File & { webkitRelativePath?: string }).webkitRelativePath;
      if (relative) form.append("relativePath", relative);
      form.append("intent", "create");
      form.append("file", file, file.name);
      setProgress({ name: file.name, fraction: 0 });
      try {
        await uploadForm("/api/files/upload", form, (fraction) => setProgress({ name: file.name, fraction }));
      } catch (e) {
        setError(e);
        setProgress(null);
        return;
      }
    }
    setProgress(null);
    setNotice(list.length === 1 ? `Uploaded ${list[0].name}.` : `Uploaded ${list.length} files.`);
    done();
  }

  function onDrop(e: DragEvent) {
    e.preventDefault();
    setOver(false);
    if (e.dataTransfer.files.length) void send(e.dataTransfer.files);
  }

  return (
    <div
      className={`drop${over ? " over" : ""}`}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
    >
      <p>Drop files here to upload them into this folder, or</p>
      <label className="button">
        Choose files
        <input
          ref={input}
          type="file"
          multiple
          className="visually-hidden"
          aria-label="Upload files"
          onChange={(e) => {
            if (e.target.files?.length) void send(e.target.files);
            e.target.value = "";
          }}
        />
      </label>
      {progress ? <Progress label={`Uploading ${progress.name}`} fraction={progress.fraction} /> : null}
      <Notice text={notice} />
      <ErrorLine error={error} />
    </div>
  );
}

// A note or a folder made in the open folder. The repository keeps a
// folder by its files, so a new folder opens empty and is kept once a
// note or file is in it.
function NewItems({ dir }: { dir: string }) {
  const [name, setName] = useState("");
  const action = useAction();
  const typed = name.trim().replace(/^\/+|\/+$/g, "");
  return (
    <form
      className="row new-items"
      aria-label="Make a note or folder"
      onSubmit={(e) => {
        e.preventDefault();
        const path = `${dir}${noteFileName(typed)}`;
        void action.run(async () => {
          await createFile(path, noteBody(path));
          setName("");
          navigate("files", path);
        });
      }}
    >
      <Field label="New note or folder">
        <input value={name} onChange={(e) => setName(e.target.value)} placeholder="Name" maxLength={200} />
      </Field>
      <button type="submit" className="primary" disabled={action.busy || !typed}>
        Make note
      </button>
      <button
        type="button"
        disabled={action.busy || !typed}
        onClick={() => {
          setName("");
          navigate("files", `${dir}${typed}/`);
        }}
      >
        Make folder
      </button>
      <ErrorLine error={action.error} />
    </form>
  );
}

// Top-level folders whose deletion takes the folder's name typed out.
const GUARDED_FOLDERS = ["system", "users"];

function FolderView({ dir }: { dir: string }) {
  const { value, error, loading, reload } = useLoad(() => listFolder(dir), [dir]);
  // Files written anywhere (another tab, an agent over MCP, the disk) show
  // up without a reload; a folder below changes this folder's list too.
  const following = useLiveChanges(
    "LIVE SELECT id, dir FROM repo_node WHERE string::starts_with(dir, $dir);",
    { dir },
    reload,
    [dir],
  );
  const action = useAction();
  const account = useAccount();
  // What may be made in this folder: nothing is offered until the service has said.
  const here = useLoad(() => capabilities("folder", dir.replace(/\/$/, "")), [dir]);
  const writable = here.value?.create === true;
  // Only the actions the service would allow are offered, row by row.
  const rows = value
    ? [
        ...value.folders.map((name) => ({ kind: "folder" as const, path: `${dir}${name}` })),
        ...value.files.map((entry) => ({ kind: "file" as const, path: filePath(dir, entry) })),
      ]
    : [];
  const rowsKey = rows.map((r) => `${r.kind}:${r.path}`).join("\n");
  // One request for the rows of a folder, not one a row; a refused batch
  // offers no row action.
  const allowed = useLoad(
    () => (rows.length ? rowCapabilities(rows).catch(() => new Map<string, Capabilities>()) : Promise.resolve(new Map<string, Capabilities>())),
    [rowsKey],
  );
  const may = (kind: "file" | "folder", path: string, what: "rename" | "move" | "delete") => allowed.value?.get(`${kind}:${path}`)?.[what] === true;

  async function move(kind: "file" | "folder", from: string) {
    const to = window.prompt(`Move ${from} to:`, from);
    if (!to || to === from) return;
    await action.run(async () => {
      const revision = kind === "folder" ? await folderRevision(from) : undefined;
      await movePath(kind, from, to, revision);
      reload();
    });
  }

  async function rename(kind: "file" | "folder", from: string) {
    const base = from.slice(from.lastIndexOf("/") + 1);
    const typed = window.prompt(`New name for ${base}:`, base);
    if (!typed || !typed.trim() || typed.trim() === base) return;
    const to = renamedPath(kind, from, typed);
    await action.run(async () => {
      const revision = kind === "folder" ? await folderRevision(from) : undefined;
      await movePath(kind, from, to, revision);
      reload();
    });
  }

  async function remove(kind: "file" | "folder", path: string) {
    action.setError(null);
    if (kind === "folder" && GUARDED_FOLDERS.includes(path)) {
      // The module's own folders: a slip of one click must not empty them.
      const typed = window.prompt(
        `Deleting ${path}/ removes ${path === "system" ? "the module's own settings, schema and web app" : "every person's folder"} and everything in it. To delete it, type its name: ${path}`,
        "",
      );
      if (typed === null) return;
      if (typed.trim() !== path) {
        action.setError(`Nothing was deleted: the name typed was not ${path}.`);
        return;
      }
    } else if (!window.confirm(kind === "folder" ? `Delete the folder ${path} and everything in it?` : `Delete ${path}?`)) return;
    await action.run(async () => {
      const revision = kind === "folder" ? await folderRevision(path) : undefined;
      await deletePath(kind, path, revision);
      reload();
    });
  }

  return (
    <>
      <Breadcrumbs path={dir} />
      {account.home && account.home !== dir ? (
        <p>
          <a href={href("files", account.home)} className="home-link">
            Your folder
          </a>
        </p>
      ) : null}
      {writable ? (
        <>
          <NewItems dir={dir} />
          <Upload dir={dir} done={reload} />
        </>
      ) : null}
      <ErrorLine error={error ?? action.error} />
      {loading && !value ? <Busy label="Loading the folder…" /> : null}
      {value ? (
        <table className="listing" data-live={following ? "on" : "off"} data-writable={here.value ? String(writable) : undefined}>
          <caption className="visually-hidden">Contents of {dir || "the module"}</caption>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Size</th>
              <th scope="col">Changed</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {value.folders.length === 0 && value.files.length === 0 ? (
              <tr>
                <td colSpan={4} className="empty-folder">
                  {writable
                    ? "This folder is empty. It is kept once a note or file is in it: make a note or upload a file."
                    : "This folder is empty."}
                </td>
              </tr>
            ) : null}
            {value.folders.map((name) => (
              <tr key={`d-${name}`}>
                <td>
                  <a href={href("files", `${dir}${name}/`)} className="folder">
                    {name}/
                  </a>
                </td>
                <td />
                <td />
                <td className="actions">
                  {/* The module's own folders keep their names: the service and the app find them by them. */}
                  {may("folder", `${dir}${name}`, "rename") && !(dir === "" && GUARDED_FOLDERS.includes(name)) ? (
                    <button type="button" onClick={() => void rename("folder", `${dir}${name}`)} disabled={action.busy}>
                      Rename
                    </button>
                  ) : null}
                  {may("folder", `${dir}${name}`, "move") ? (
                    <button type="button" onClick={() => void move("folder", `${dir}${name}`)} disabled={action.busy}>
                      Move
                    </button>
                  ) : null}
                  {may("folder", `${dir}${name}`, "delete") ? (
                    <button type="button" onClick={() => void remove("folder", `${dir}${name}`)} disabled={action.busy}>
                      Delete
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
            {value.files.map((entry) => {
              const path = filePath(dir, entry);
              const base = path.slice(dir.length);
              return (
                <tr key={`f-${path}`}>
                  <td>
                    <a href={href("files", path)}>{base}</a>
                  </td>
                  <td>{entry.byte_size !== undefined ? formatSize(entry.byte_size) : ""}</td>
                  <td>{entry.updated_at ? new Date(entry.updated_at).toLocaleString() : ""}</td>
                  <td className="actions">
                    {may("file", path, "rename") ? (
                      <button type="button" onClick={() => void rename("file", path)} disabled={action.busy}>
                        Rename
                      </button>
                    ) : null}
                    {may("file", path, "move") ? (
                      <button type="button" onClick={() => void move("file", path)} disabled={action.busy}>
                        Move
                      </button>
                    ) : null}
                    {may("file", path, "delete") ? (
                      <button type="button" onClick={() => void remove("file", path)} disabled={action.busy}>
                        Delete
                      </button>
                    ) : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : null}
    </>
  );
}

function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

// The service's conversion states and operations, in words.
function conversionStateText(state: string): string {
  switch (state) {
    case "not_requested":
      return "Not converted yet.";
    case "queued":
    case "pending":
    case "running":
      return "Being converted…";
    case "ready":
      return "Converted: the text below is what search and bots read.";
    case "stale":
      return "The file changed since it was converted; convert it again.";
    case "expired":
      return "The conversion was not finished in time; ask for it again.";
    case "failed":
      return "The conversion failed; try again or another kind.";
    default:
      return `Conversion: ${state.replace(/_/g, " ")}.`;
  }
}

const operationLabels: Record<string, string> = {
  pdf_text: "Extract the text",
  ocr: "Read the text in the image (OCR)",
  describe: "Describe the image",
  transcribe: "Transcribe the recording",
};

function Conversion({ path }: { path: string }) {
  const account = useAccount();
  const { value, error, reload } = useLoad(() => conversionState(path), [path]);
  const action = useAction();
  const operations = conversionOperations[extension(path)] ?? [];
  const state = value ? String(value.state ?? "not_requested") : "";
  const text = value && typeof value.body === "string" ? value.body : null;
  return (
    <Section title="Conversion">
      <p className="conversion-state" data-state={state}>
        {state ? conversionStateText(state) : "Reading the conversion…"}
      </p>
      <ErrorLine error={error ?? action.error} />
      {account.is_admin && operations.length ? (
        <div className="row">
          {operations.map((op) => (
            <button
              key={op}
              type="button"
              disabled={action.busy}
              onClick={() =>
                void action.run(async () => {
                  await requestConversion(path, op);
                  reload();
                })
              }
            >
              {operationLabels[op] ?? op}
            </button>
          ))}
        </div>
      ) : null}
      {text ? <pre className="converted">{text}</pre> : null}
    </Section>
  );
}

// `refused` hears why the original could not be read; `quiet` keeps that
// unsaid while the page looks whether the path is a folder's.
function Original({ path, refused, quiet }: { path: string; refused: (e: unknown) => void; quiet: boolean }) {
  const [preview, setPreview] = useState<{ url: string; type: string } | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    let url: string | null = null;
    originalUrl(path).then(
      (p) => {
        url = p.url;
        setPreview(p);
      },
      (e: unknown) => {
        setError(e);
        refused(e);
      },
    );
    return () => {
      if (url) URL.revokeObjectURL(url);
    };
  }, [path]);
  if (error !== null && quiet) return null;
  return (
    <Section title="Original">
      <ErrorLine error={error} />
      {preview ? (
        preview.type.startsWith("image/") ? (
          <img src={preview.url} alt={`Original of ${path}`} className="original" />
        ) : (
          <object data={preview.url} type={preview.type} className="original" aria-label={`Original of ${path}`}>
            <a href={preview.url} download>
              Download the original
            </a>
          </object>
        )
      ) : null}
    </Section>
  );
}

// A refusal to read a path as a file, other than its absence: the path may
// be a folder's, written without its slash.
function opensFolder(error: unknown): boolean {
  return error instanceof ApiError && error.status === 400;
}

function FileView({ path }: { path: string }) {
  const text = isText(path);
  // A path with no extension is most often a folder's written without its
  // slash: it is looked up as one first, so the page asks for no body a
  // folder cannot have. Any other refusal still opens a folder below.
  const { value, error, loading, reload } = useLoad(async () => {
    if (!text) return null;
    if (extension(path) === "" && (await isFolderPath(path))) {
      location.replace(href("files", folderKey(path)));
      return null;
    }
    return readBody(path);
  }, [path]);
  // Refused as a file, the path is looked up as a folder, which then opens
  // in its place.
  const [refusal, setRefusal] = useState<unknown>(null);
  const notFile = opensFolder(error) || opensFolder(refusal);
  const folder = useLoad(() => (notFile ? isFolderPath(path) : Promise.resolve(false)), [notFile, path]);
  useEffect(() => {
    if (folder.value) location.replace(href("files", folderKey(path)));
  }, [folder.value, path]);
  const lookingForFolder = notFile && (folder.loading || folder.value === true);
  const [draft, setDraft] = useState<string | null>(null);
  // The text the draft was made from: a save replaces exactly that, so a
  // change that came meanwhile (one's own earlier save among them) is a
  // conflict to resolve, never overwritten unseen.
  const [editedFrom, setEditedFrom] = useState("");
  const action = useAction();
  const markdown = extension(path) === "md" || extension(path) === "markdown";
  const slash = path.lastIndexOf("/");
  const allowed = useLoad(() => capabilities("file", path), [path]);
  const folderAllowed = useLoad(() => capabilities("folder", slash < 0 ? "" : path.slice(0, slash)), [path]);

  async function save() {
    if (!value || draft === null) return;
    await action.run(async () => {
      try {
        await editText(path, editedFrom, draft);
      } catch (e) {
        if (!(e instanceof ApiError && e.status === 409)) throw e;
        // A save that met an outage may have landed once the service ran
        // again: then the file holds what was typed, and it is saved.
        const now = await readBody(path).catch(() => null);
        if (now?.body !== draft) {
          throw new Error(`${e.message} Someone changed the file since you opened it: copy your text, reload and edit again.`);
        }
      }
      setDraft(null);
      action.setNotice("Saved.");
      reload();
    });
  }

  const missing = text && error instanceof ApiError && error.status === 404;

  async function create() {
    await action.run(async () => {
      await createFile(path, noteBody(path));
      reload();
    });
  }

  return (
    <>
      <Breadcrumbs path={path} />
      {missing ? (
        <Section title={path.slice(path.lastIndexOf("/") + 1)}>
          <p className="missing-file">There is no file {path} yet.</p>
          {folderAllowed.value?.create ? (
            <div className="row">
              <button type="button" className="primary" onClick={() => void create()} disabled={action.busy}>
                Create it
              </button>
            </div>
          ) : null}
          <ErrorLine error={action.error} />
        </Section>
      ) : lookingForFolder ? (
        <Busy label="Opening…" />
      ) : (
        <ErrorLine error={error} />
      )}
      {loading ? <Busy label="Loading the file…" /> : null}
      {text && value ? (
        <Section
          writable={allowed.value ? allowed.value.write : undefined}
          title={path.slice(path.lastIndexOf("/") + 1)}
          actions={
            draft === null && allowed.value?.write ? (
              <button
                type="button"
                disabled={loading}
                onClick={() => {
                  action.setNotice(null);
                  setEditedFrom(value.body);
                  setDraft(value.body);
                }}
              >
                Edit
              </button>
            ) : null
          }
        >
          {draft !== null ? (
            <div className="editor">
              <Field label="Text">
                <textarea value={draft} onChange={(e) => setDraft(e.target.value)} rows={18} spellCheck />
              </Field>
              <div className="row">
                <button type="button" className="primary" onClick={() => void save()} disabled={action.busy}>
                  {action.busy ? "Saving…" : "Save"}
                </button>
                <button type="button" onClick={() => setDraft(null)} disabled={action.busy}>
                  Cancel
                </button>
              </div>
              <ErrorLine error={action.error} />
            </div>
          ) : markdown ? (
            <Markdown text={value.body} dir={path.slice(0, slash + 1)} />
          ) : (
            <WrittenText text={value.body} />
          )}
          <Notice text={action.notice} />
        </Section>
      ) : null}
      {/* Keyed by the file: another file's preview or error never stays. */}
      {!text ? <Original key={path} path={path} refused={setRefusal} quiet={lookingForFolder} /> : null}
      {conversionOperations[extension(path)] ? <Conversion path={path} /> : null}
      <p>
        <button type="button" onClick={() => navigate("files", path.slice(0, path.lastIndexOf("/") + 1))}>
          Back to the folder
        </button>
      </p>
    </>
  );
}

export function FilesPage() {
  const rest = route().rest;
  const isFolder = rest === "" || rest.endsWith("/");
  return (
    <div className="page">
      <h1>Files</h1>
      {/* Keyed by the folder: what another folder allowed is never offered here. */}
      {isFolder ? <FolderView key={folderKey(rest)} dir={folderKey(rest)} /> : <FileView key={rest} path={rest} />}
    </div>
  );
}
