// Search: the repository's full-text search over file names and texts,
// through the live connection, so each reader finds only what they may read.

import { useState } from "react";

import { Busy, ErrorLine, Field, Section, useAction } from "@/components/ui";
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
// The last statement asks the index's own analyser for the searched words.
const searchQuery =
  "SELECT dir, name, file_type, search::score(0) AS score FROM repo_node WITH INDEX repo_node_searchable_name_ft " +
  "WHERE searchable_name @0@ $q ORDER BY score DESC LIMIT 25;" +
  "SELECT dir, name, file_type, search::score(0) AS score, body AS snippet " +
  "FROM repo_node_body WITH INDEX repo_node_body_ft WHERE body @0@ $q ORDER BY score DESC LIMIT 25;" +
  "RETURN search::analyze('body_text', $q);";

function pathOf(hit: Hit): string {
  return `${hit.dir}${hit.name}${hit.file_type ? `.${hit.file_type}` : ""}`;
}

// A table's delimiter row ("| --- | :-: |", "---|---").
const TABLE_DELIMITER = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
// A row that starts with a pipe, which prose does not.
const PIPED_ROW = /^ {0,3}\|/;

// A table as the words of its cells: the delimiter row dropped, each pipe
// between cells (and at a row's ends) a space; "\|" is a pipe of a cell's
// text. A table is its delimiter row, the row above it and the rows below
// up to a blank line, or any row that starts with a pipe (an excerpt may
// begin below the delimiter row).
export function tableCells(markdown: string): string {
  const lines = markdown.split("\n");
  const inTable = lines.map((line) => PIPED_ROW.test(line));
  lines.forEach((line, i) => {
    if (!line.includes("|") || !TABLE_DELIMITER.test(line)) return;
    if (i > 0 && lines[i - 1].includes("|")) inTable[i - 1] = true;
    for (let j = i; j < lines.length && lines[j].trim() !== ""; j++) inTable[j] = true;
  });
  return lines
    .map((line, i) => {
      if (!inTable[i]) return line;
      if (line.includes("|") && TABLE_DELIMITER.test(line)) return "";
      return line.replace(/(?<!\\)\|/g, " ").replace(/\\\|/g, "|");
    })
    .join("\n");
}

// A note's Markdown as the words a reader sees: front matter, headings,
// emphasis, code marks, list and quote marks, link targets and a table's
// pipes dropped; markup that is not Markdown (an HTML tag in the note)
// stays, as text.
export function plainText(markdown: string): string {
  return tableCells(markdown.replace(/^---\n[\s\S]*?\n---\n/, ""))
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[\[([^\]|]*)(?:\|([^\]]*))?\]\]/g, (_, target: string, label?: string) => label ?? target)
    .replace(/^[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+(?:\[[ xX]\][ \t]+)?|\d+[.)][ \t]+)/gm, "")
    .replace(/(\*\*|__|~~|`+)/g, "")
    .replace(/(^|[\s(])[*_]([^*_\s][^*_]*?)[*_](?=[\s).,;:!?]|$)/g, "$1$2")
    .replace(/\s+/g, " ")
    .trim();
}

// A word as the index compares it: lower case, its letters without their
// accents (the analyser's lowercase and ascii filters).
export function folded(word: string): string {
  return word.normalize("NFKD").replace(/\p{M}/gu, "").toLowerCase();
}

// The words of a text where the index's analyser splits it (its blank,
// class, camel and punct tokenizers): runs of letters and runs of digits,
// a run of letters also where a capital follows a small letter.
export function wordSpans(text: string): { start: number; end: number }[] {
  const spans: { start: number; end: number }[] = [];
  for (const m of text.matchAll(/\p{L}[\p{L}\p{M}]*|\p{N}+/gu)) {
    const start = m.index ?? 0;
    let from = 0;
    for (const hump of m[0].matchAll(/(?<=\p{Ll}\p{M}*)\p{Lu}/gu)) {
      const at = hump.index ?? 0;
      spans.push({ start: start + from, end: start + at });
      from = at;
    }
    spans.push({ start: start + from, end: start + m[0].length });
  }
  return spans;
}

// The searched words as the analyser gave them, letters and digits only.
export function searchedWords(tokens: unknown): string[] {
  const list = Array.isArray(tokens) ? tokens : [];
  return [...new Set(list.filter((t): t is string => typeof t === "string" && /[\p{L}\p{N}]/u.test(t)).map(folded))];
}

export interface Piece {
  text: string;
  hit: boolean;
}

// Where in `body` a searched word first shows: only a place to start the
// excerpt from, so any occurrence will do.
function firstAt(body: string, words: string[]): number {
  let first = -1;
  const lower = body.toLowerCase();
  for (const w of words) {
    const at = lower.indexOf(w);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  return first;
}

// The text around the first hit, about `around` characters before it and
// `length` in all, cut at words, with each word the search found marked
// whole: neighbouring words of one written word (a name and its number,
// "quokkaplinth14269") make one mark.
export function excerpt(body: string | undefined, words: string[], around = 90, length = 260): Piece[] {
  if (!body) return [];
  const wanted = new Set(words);
  // Only the stretch of the note around its first hit is made plain text:
  // a note can be megabytes long, and its markup is the writer's.
  const near = firstAt(body, words);
  const start = Math.max(0, near - 4 * around);
  const end = Math.min(body.length, start + 4 * around + 2 * length);
  const text = plainText(body.slice(start, end));
  const hits = wordSpans(text).filter((s) => wanted.has(folded(text.slice(s.start, s.end))));
  const first = hits.length ? hits[0].start : -1;
  let from = Math.max(0, first - around);
  if (from > 0) from = text.indexOf(" ", from) + 1 || from;
  let to = Math.min(text.length, from + length);
  if (to < text.length) to = text.lastIndexOf(" ", to) > from ? text.lastIndexOf(" ", to) : to;
  const marks: { start: number; end: number }[] = [];
  for (const h of hits) {
    if (h.start < from || h.end > to) continue;
    const last = marks[marks.length - 1];
    if (last && last.end === h.start) last.end = h.end;
    else marks.push({ ...h });
  }
  const pieces: Piece[] = [];
  let at = from;
  for (const m of marks) {
    if (m.start > at) pieces.push({ text: text.slice(at, m.start), hit: false });
    pieces.push({ text: text.slice(m.start, m.end), hit: true });
    at = m.end;
  }
  if (at < to) pieces.push({ text: text.slice(at, to), hit: false });
  if (from > 0 || start > 0) pieces.unshift({ text: "…", hit: false });
  if (to < text.length || end < body.length) pieces.push({ text: "…", hit: false });
  return pieces;
}

export function SearchPage() {
  const [q, setQ] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  // A search that failed for an outage (or a hold of the person) says so
  // until it ends; then the words are still there to search again.
  const searching = useAction();
  // The words the shown hits were found by, as the index's analyser split
  // the search, marked in their excerpts.
  const [searched, setSearched] = useState<string[]>([]);

  async function run() {
    const text = q.trim();
    if (!text) return;
    await searching.run(async () => {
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
      setSearched(searchedWords(statementRows(results, 2)));
    });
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
          <button type="submit" className="primary" disabled={searching.busy || !q.trim()}>
            Search
          </button>
        </form>
        <ErrorLine error={searching.error} />
        {searching.busy ? <Busy label="Searching…" /> : null}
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
