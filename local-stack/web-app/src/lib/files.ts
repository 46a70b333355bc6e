// The repository's files as the Files page reads them: rows of the module's
// projection over the live connection, bodies and changes through /api/files.

import { call, getJson, postJson, uploadForm } from "@/lib/api";
import { getDb } from "@/lib/live";
import { statementRow, statementRows } from "@/lib/query-result";

export interface FileEntry {
  name: string;
  file_type: string;
  byte_size?: number;
  updated_at?: string;
}

export interface Listing {
  folders: string[];
  files: FileEntry[];
}

// A folder key ends in a slash; the repository root is the empty text.
export function folderKey(path: string): string {
  const trimmed = path.replace(/^\/+|\/+$/g, "");
  return trimmed ? `${trimmed}/` : "";
}

export function filePath(dir: string, entry: FileEntry): string {
  return `${dir}${entry.name}${entry.file_type ? `.${entry.file_type}` : ""}`;
}

export function extension(path: string): string {
  const base = path.slice(path.lastIndexOf("/") + 1);
  const dot = base.lastIndexOf(".");
  return dot < 0 ? "" : base.slice(dot + 1).toLowerCase();
}

export async function listFolder(dir: string): Promise<Listing> {
  const db = await getDb();
  const results = await db.query(
    "SELECT name, file_type, byte_size, updated_at FROM repo_node WHERE dir = $dir ORDER BY name, file_type;" +
      "RETURN array::distinct((SELECT VALUE dir FROM repo_node WHERE string::starts_with(dir, $dir) AND dir != $dir));",
    { dir },
  );
  const files = statementRows(results, 0) as FileEntry[];
  const below = statementRows(results, 1) as string[];
  const folders = new Set<string>();
  for (const d of Array.isArray(below) ? below : []) {
    const rest = d.slice(dir.length);
    const next = rest.slice(0, rest.indexOf("/"));
    if (next) folders.add(next);
  }
  return { folders: [...folders].sort((a, b) => a.localeCompare(b)), files };
}

// Whether the module holds files under `path` as a folder: a folder's
// address written without its slash reads as a file's.
export async function isFolderPath(path: string): Promise<boolean> {
  const db = await getDb();
  const answer = await db.query(
    "RETURN array::len((SELECT VALUE id FROM repo_node WHERE string::starts_with(dir, $dir) LIMIT 1)) > 0;",
    { dir: folderKey(path) },
  );
  return statementRow(answer) === true;
}

export interface Body {
  path: string;
  body: string;
  size: number;
  sha256: string;
}

export function readBody(path: string): Promise<Body> {
  return getJson<Body>(`/api/files/body?${new URLSearchParams({ path })}`);
}

export function editText(path: string, oldText: string, newText: string): Promise<unknown> {
  return postJson("/api/files/edit", { path, old_text: oldText, new_text: newText });
}

export function movePath(kind: "file" | "folder", from: string, to: string, revision?: string): Promise<unknown> {
  return postJson("/api/files/move", revision ? { kind, from_path: from, to_path: to, revision } : { kind, from_path: from, to_path: to });
}

export function deletePath(kind: "file" | "folder", path: string, revision?: string): Promise<unknown> {
  const body: Record<string, unknown> = { path, kind };
  if (kind === "folder") {
    body.recursive = true;
    if (revision) body.revision = revision;
  }
  return postJson("/api/files/path", body, "DELETE");
}

export interface Capabilities {
  read: boolean;
  // A folder: files and folders may be made in it. A file: it may be edited.
  create: boolean;
  write: boolean;
  rename: boolean;
  move: boolean;
  delete: boolean;
}

// A folder's own write grant is what its Move, Rename and Delete need (the
// inventory check runs when one is pressed).
function capabilitiesOf(kind: "file" | "folder", a: Record<string, unknown>): Capabilities {
  const yes = (name: string) => a[name] === true;
  return kind === "folder"
    ? { read: yes("read"), create: yes("create"), write: yes("create"), rename: yes("create"), move: yes("create"), delete: yes("create") }
    : { read: yes("read"), create: false, write: yes("move"), rename: yes("rename"), move: yes("move"), delete: yes("delete") };
}

// What the caller may do with one file or folder, as the service decides it.
export async function capabilities(kind: "file" | "folder", path: string): Promise<Capabilities> {
  return capabilitiesOf(kind, await getJson<Record<string, unknown>>(`/api/files/capabilities?${new URLSearchParams({ path, kind })}`));
}

// The most rows the service checks in one request.
const CAPABILITY_BATCH = 500;

// The same for the rows of a listing, a batch of rows a request, by
// "kind:path".
export async function rowCapabilities(rows: { kind: "file" | "folder"; path: string }[]): Promise<Map<string, Capabilities>> {
  const found = new Map<string, Capabilities>();
  for (let at = 0; at < rows.length; at += CAPABILITY_BATCH) {
    const items = rows.slice(at, at + CAPABILITY_BATCH);
    const answer = await postJson<{ items?: Record<string, unknown>[] }>("/api/files/capabilities", { items });
    (answer.items ?? []).forEach((a, i) => {
      const row = items[i];
      if (row && a.path === row.path && a.kind === row.kind) found.set(`${row.kind}:${row.path}`, capabilitiesOf(row.kind, a));
    });
  }
  return found;
}

// The new path of `path` under the name a person typed: in the same
// folder, and a file keeps its kind when the name has none of its own.
export function renamedPath(kind: "file" | "folder", path: string, name: string): string {
  const slash = path.lastIndexOf("/");
  const parent = slash < 0 ? "" : path.slice(0, slash + 1);
  const typed = name.trim().replace(/^\/+|\/+$/g, "");
  const kept = extension(path);
  return kind === "file" && kept && !typed.includes(".") ? `${parent}${typed}.${kept}` : `${parent}${typed}`;
}

// A new note's file name: Markdown unless the name says otherwise.
export function noteFileName(name: string): string {
  const typed = name.trim();
  return typed.includes(".") ? typed : `${typed}.md`;
}

// Makes a file that must not exist yet (the service refuses to replace
// one), with `body` as its text.
export async function createFile(path: string, body: string): Promise<void> {
  const slash = path.lastIndexOf("/");
  const base = path.slice(slash + 1);
  const form = new FormData();
  form.append("folder", slash < 0 ? "" : path.slice(0, slash));
  form.append("intent", "create");
  form.append("file", new File([body], base, { type: "text/plain" }), base);
  await uploadForm("/api/files/upload", form, () => undefined);
}

// A new note opens with its title as its heading.
export function noteBody(path: string): string {
  const base = path.slice(path.lastIndexOf("/") + 1);
  const ext = extension(path);
  return ext === "md" || ext === "markdown" ? `# ${base.replace(/\.[^.]*$/, "")}\n\n` : "";
}

export async function folderRevision(path: string): Promise<string | undefined> {
  const answer = await getJson<Record<string, unknown>>(
    `/api/files/capabilities?${new URLSearchParams({ path, kind: "folder", inventory: "true" })}`,
  );
  const revision = answer.revision ?? (answer.inventory as Record<string, unknown> | undefined)?.revision;
  return typeof revision === "string" ? revision : undefined;
}

export function conversionState(path: string): Promise<Record<string, unknown>> {
  return getJson(`/api/files/conversion?${new URLSearchParams({ path })}`);
}

export function requestConversion(path: string, operation: string): Promise<unknown> {
  return postJson("/api/files/convert", { path, operation });
}

export async function originalUrl(path: string): Promise<{ url: string; type: string }> {
  const answer = await call(`/api/files/original?${new URLSearchParams({ path })}`);
  const blob = await answer.blob();
  return { url: URL.createObjectURL(blob), type: blob.type };
}

export const conversionOperations: Record<string, string[]> = {
  pdf: ["pdf_text", "ocr"],
  png: ["ocr", "describe"],
  jpg: ["ocr", "describe"],
  jpeg: ["ocr", "describe"],
  wav: ["transcribe"],
};

export function isText(path: string): boolean {
  return ["md", "txt", "markdown", "json", "csv", "yaml", "yml", "toml", "ts", "tsx", "js", "surql", "html", "css", ""].includes(
    extension(path),
  );
}
