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

const searchQuery =
  "SELECT dir, name, file_type, search::score(0) AS score FROM repo_node WITH INDEX repo_node_searchable_name_ft " +
  "WHERE searchable_name @0@ $q ORDER BY score DESC LIMIT 25;" +
  "SELECT dir, name, file_type, search::score(0) AS score, search::highlight('«', '»', 0) AS snippet " +
  "FROM repo_node_body WITH INDEX repo_node_body_ft WHERE body @0@ $q ORDER BY score DESC LIMIT 25;";

function pathOf(hit: Hit): string {
  return `${hit.dir}${hit.name}${hit.file_type ? `.${hit.file_type}` : ""}`;
}

function excerpt(text: string | undefined): string {
  if (!text) return "";
  const at = text.indexOf("«");
  const start = Math.max(0, at - 80);
  return (start > 0 ? "…" : "") + text.slice(start, start + 240).replace(/[«»]/g, "") + (text.length > start + 240 ? "…" : "");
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
                {hit.snippet ? <p className="muted">{excerpt(hit.snippet)}</p> : null}
              </li>
            ))}
          </ol>
        ) : null}
      </Section>
    </div>
  );
}
