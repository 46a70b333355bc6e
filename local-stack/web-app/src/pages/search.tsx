// Search: the repository's full-text search over file names and texts,
// through the live connection, so each reader finds only what they may read.

import { useState } from "react";

import { Busy, ErrorLine, Field, Section } from "@/components/ui";
import { getDb } from "@/lib/live";
import { statementRows } from "@/lib/query-result";
import { href } from "@/lib/router";

interface Hit {
  dir: string;
  name: string;
  file_type: string;
  score?: number;
  snippet?: string;
}

// The body is read whole and the hit marked here: the body index keeps no
// offsets to mark it by, and a mark made by the page is text, never markup.
const searchQuery =
  "SELECT dir, name, file_type, search::score(0) AS score FROM repo_node WITH INDEX repo_node_searchable_name_ft " +
  "WHERE searchable_name @0@ $q ORDER BY score DESC LIMIT 25;" +
  "SELECT dir, name, file_type, search::score(0) AS score, body AS snippet " +
  "FROM repo_node_body WITH INDEX repo_node_body_ft WHERE body @0@ $q ORDER BY score DESC LIMIT 25;";

function pathOf(hit: Hit): string {
  return `${hit.dir}${hit.name}${hit.file_type ? `.${hit.file_type}` : ""}`;
}

// A note's Markdown as the words a reader sees: front matter, headings,
// emphasis, code marks, list and quote marks and link targets dropped;
// markup that is not Markdown (an HTML tag in the note) stays, as text.
export function plainText(markdown: string): string {
  return markdown
    .replace(/^---\n[\s\S]*?\n---\n/, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[\[([^\]|]*)(?:\|([^\]]*))?\]\]/g, (_, target: string, label?: string) => label ?? target)
    .replace(/^[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+(?:\[[ xX]\][ \t]+)?|\d+[.)][ \t]+)/gm, "")
    .replace(/(\*\*|__|~~|`+)/g, "")
    .replace(/(^|[\s(])[*_]([^*_\s][^*_]*?)[*_](?=[\s).,;:!?]|$)/g, "$1$2")
    .replace(/\s+/g, " ")
    .trim();
}

// The searched words where the body index finds them: a run of letters or
// of digits, at the start of a word or of a capitalised part of one, any
// case.
export function wordPattern(q: string): RegExp | null {
  const words = [...new Set(q.match(/\p{L}+|\p{N}+/gu) ?? [])];
  if (!words.length) return null;
  const anyCase = (w: string) =>
    [...w]
      .map((c) => {
        const e = c.replace(/[\\^$.*+?()[\]{}|-]/g, "\\$&");
        return c.toLowerCase() !== c.toUpperCase() ? `[${c.toLowerCase()}${c.toUpperCase()}]` : e;
      })
      .join("");
  const parts = words
    .sort((a, b) => b.length - a.length)
    .map((w) =>
      /^\p{N}/u.test(w)
        ? `(?<!\\p{N})${anyCase(w)}(?!\\p{N})`
        : `(?:(?<![\\p{L}\\p{N}])|(?<=\\p{Ll})(?=\\p{Lu}))${anyCase(w)}(?:(?![\\p{L}\\p{N}])|(?=\\p{Lu}))`,
    );
  return new RegExp(parts.join("|"), "gu");
}

export interface Piece {
  text: string;
  hit: boolean;
}

// The text around the first hit, about `around` characters before it and
// `length` in all, cut at words, with each hit in it marked.
export function excerpt(body: string | undefined, q: string, around = 90, length = 260): Piece[] {
  if (!body) return [];
  const pattern = wordPattern(q);
  // Only the stretch of the note around its first hit is made plain text:
  // a note can be megabytes long, and its markup is the writer's.
  const near = pattern ? body.search(pattern) : -1;
  const start = Math.max(0, near - 4 * around);
  const end = Math.min(body.length, start + 4 * around + 2 * length);
  const text = plainText(body.slice(start, end));
  const first = pattern ? text.search(pattern) : -1;
  let from = Math.max(0, first - around);
  if (from > 0) from = text.indexOf(" ", from) + 1 || from;
  let to = Math.min(text.length, from + length);
  if (to < text.length) to = text.lastIndexOf(" ", to) > from ? text.lastIndexOf(" ", to) : to;
  const shown = text.slice(from, to);
  const pieces: Piece[] = [];
  let at = 0;
  for (const m of pattern ? shown.matchAll(pattern) : []) {
    const i = m.index ?? 0;
    if (i > at) pieces.push({ text: shown.slice(at, i), hit: false });
    pieces.push({ text: m[0], hit: true });
    at = i + m[0].length;
  }
  if (at < shown.length) pieces.push({ text: shown.slice(at), hit: false });
  if (from > 0 || start > 0) pieces.unshift({ text: "…", hit: false });
  if (to < text.length || end < body.length) pieces.push({ text: "…", hit: false });
  return pieces;
}

export function SearchPage() {
  const [q, setQ] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  // The words the shown hits were found by, marked in their excerpts.
  const [searched, setSearched] = useState("");

  async function run() {
    const text = q.trim();
    if (!text) return;
    setBusy(true);
    setError(null);
    try {
      const db = await getDb();
      const results = await db.query(searchQuery, { q: text });
      const byPath = new Map<string, Hit>();
      for (const hit of [...statementRows(results, 0), ...statementRows(results, 1)] as Hit[]) {
        const p = pathOf(hit);
        const seen = byPath.get(p);
        if (!seen) byPath.set(p, hit);
        else byPath.set(p, { ...seen, score: (seen.score ?? 0) + (hit.score ?? 0), snippet: seen.snippet ?? hit.snippet });
      }
      setHits([...byPath.values()].sort((a, b) => (b.score ?? 0) - (a.score ?? 0)));
      setSearched(text);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="page">
      <h1>Search</h1>
      <Section title="Search the files">
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void run();
          }}
        >
          <Field label="Words to find">
            <input type="search" value={q} onChange={(e) => setQ(e.target.value)} />
          </Field>
          <button type="submit" className="primary" disabled={busy || !q.trim()}>
            Search
          </button>
        </form>
        <ErrorLine error={error} />
        {busy ? <Busy label="Searching…" /> : null}
        {hits && hits.length === 0 ? <p>Nothing found.</p> : null}
        {hits && hits.length ? (
          <ol className="hits">
            {hits.map((hit) => (
              <li key={pathOf(hit)}>
                <a href={href("files", pathOf(hit))}>{pathOf(hit)}</a>
                {hit.snippet ? (
                  <p className="muted excerpt">
                    {excerpt(hit.snippet, searched).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
                  </p>
                ) : null}
              </li>
            ))}
          </ol>
        ) : null}
      </Section>
    </div>
  );
}
