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

// The hit's bounds in an excerpt: private-use characters, which no note's
// text is expected to hold, so a note's own « or » is never taken for one.
const OPEN = "\uE000";
const CLOSE = "\uE001";

const searchQuery =
  "SELECT dir, name, file_type, search::score(0) AS score FROM repo_node WITH INDEX repo_node_searchable_name_ft " +
  "WHERE searchable_name @0@ $q ORDER BY score DESC LIMIT 25;" +
  `SELECT dir, name, file_type, search::score(0) AS score, search::highlight('${OPEN}', '${CLOSE}', 0) AS snippet ` +
  "FROM repo_node_body WITH INDEX repo_node_body_ft WHERE body @0@ $q ORDER BY score DESC LIMIT 25;";

function pathOf(hit: Hit): string {
  return `${hit.dir}${hit.name}${hit.file_type ? `.${hit.file_type}` : ""}`;
}

// A note's Markdown as the words a reader sees: headings, emphasis, code
// marks, list and quote marks and link targets dropped; markup that is not
// Markdown (an HTML tag in the note) stays, shown as text. The spaces at
// its ends are kept, since a hit may follow.
export function plainText(markdown: string): string {
  return markdown
    .replace(/^---\n[\s\S]*?\n---\n/, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[\[([^\]|]*)(?:\|([^\]]*))?\]\]/g, (_, target: string, label?: string) => label ?? target)
    .replace(/^[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+(?:\[[ xX]\][ \t]+)?|\d+[.)][ \t]+)/gm, "")
    .replace(/(\*\*|__|~~|`+)/g, "")
    .replace(/(^|[\s(])[*_]([^*_\s][^*_]*?)[*_](?=[\s).,;:!?]|$)/g, "$1$2")
    .replace(/\s+/g, " ");
}

export interface Piece {
  text: string;
  hit: boolean;
}

// The excerpt around the first hit: plain text and marked hits, about
// `around` characters before it and `length` in all, cut at words.
export function excerpt(snippet: string | undefined, around = 90, length = 260): Piece[] {
  if (!snippet) return [];
  const pieces = snippet
    .split(new RegExp(`[${OPEN}${CLOSE}]`))
    .map((part, i) => ({ text: i % 2 === 1 ? part : plainText(part), hit: i % 2 === 1 }))
    .filter((p) => p.text !== "");
  if (pieces.length && !pieces[0].hit) {
    const lead = pieces[0].text.trimStart();
    pieces[0] = { text: lead.length > around ? `…${lead.slice(lead.length - around).replace(/^\S*\s/, "")}` : lead, hit: false };
  }
  const out: Piece[] = [];
  let room = length;
  for (const p of pieces) {
    if (room <= 0) {
      out.push({ text: "…", hit: false });
      break;
    }
    const text = !p.hit && p.text.length > room ? `${p.text.slice(0, room).replace(/\s\S*$/, "")}…` : p.text;
    room -= text.length;
    out.push({ text, hit: p.hit });
  }
  if (out.length && !out[out.length - 1].hit) out[out.length - 1].text = out[out.length - 1].text.trimEnd();
  return out;
}

export function SearchPage() {
  const [q, setQ] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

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
                    {excerpt(hit.snippet).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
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
