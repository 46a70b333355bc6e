// A note's Markdown as the page shows it. The note is cut into pieces
// (lib/markdown-blocks) and each piece becomes HTML text in the renderer's
// worker (lib/markdown-worker, micromark with the GitHub additions and wiki
// links), so the page's thread never waits on the parser; the page then
// finishes each piece: links into the repository become the app's own Files
// addresses, an image becomes a link to its file (the page shows no image a
// note names), and DOMPurify, with a list of the few elements and
// attributes the renderer makes, has the last word on what reaches the page.

import DOMPurify from "dompurify";

import { fewElements, noteText, notePieces } from "@/lib/markdown-blocks";
import { pieceHtml } from "@/lib/markdown-html";
import { linkTarget } from "@/lib/note-links";
import { href } from "@/lib/router";
import { textRuns } from "@/lib/text-runs";

const PURIFY = {
  ALLOWED_TAGS: [
    "a", "blockquote", "br", "code", "del", "em", "h2", "h3", "h4", "h5", "h6", "hr", "input", "li", "ol", "p",
    "pre", "span", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul",
  ],
  ALLOWED_ATTR: ["align", "checked", "class", "data-resolve", "disabled", "href", "rel", "start", "title", "type"],
  ALLOW_DATA_ATTR: false,
  // Every attribute not named here must read as an allowed address.
  ADD_URI_SAFE_ATTR: ["align", "data-resolve", "rel", "start", "type"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

function decoded(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// What an address written in a note opens: a web or mail address as it is,
// an address of this page ("#…") in the app, a relative address as a file of
// the repository; null for anything else.
function destination(address: string, dir: string): { href: string; resolve?: string } | null {
  if (/^(?:https?:\/\/|mailto:)/i.test(address)) return { href: address };
  if (address.startsWith("#")) return { href: address };
  if (address === "" || /^[a-z][a-z0-9+.-]*:/i.test(address)) return null;
  const path = decoded(address.replace(/[?#].*$/, ""));
  return path === null ? null : fileDestination(path, dir);
}

function fileDestination(target: string, dir: string): { href: string; resolve?: string } | null {
  const file = linkTarget(target, dir);
  if (file === null) return null;
  return { href: href("files", file.path), resolve: file.bare ? target.trim() : undefined };
}

// The element `from` as a link to `to`, or as plain text when it leads nowhere.
function relink(from: Element, to: { href: string; resolve?: string } | null): void {
  const doc = from.ownerDocument;
  const link = doc.createElement(to ? "a" : "span");
  if (to) {
    link.setAttribute("href", to.href);
    if (to.resolve !== undefined) link.setAttribute("data-resolve", to.resolve);
    if (/^(?:https?:|mailto:)/i.test(to.href)) link.setAttribute("rel", "noopener noreferrer");
  }
  if (from.classList.contains("wikilink")) link.setAttribute("class", "wikilink");
  if (from.localName === "img") link.textContent = from.getAttribute("alt") || (to ? to.href : "");
  else link.append(...from.childNodes);
  from.replaceWith(link);
}

// One piece's HTML text, from a note in folder `dir`, as a fragment of this
// document.
export function finishPiece(written: string, dir: string): DocumentFragment {
  // A template's content is inert: nothing in it loads or runs while it is
  // reworked.
  const template = document.createElement("template");
  template.innerHTML = written;
  const root = template.content;
  for (const a of root.querySelectorAll("a")) {
    const target = a.getAttribute("data-target");
    relink(a, target !== null ? fileDestination(target, dir) : destination(a.getAttribute("href") ?? "", dir));
  }
  for (const img of root.querySelectorAll("img")) {
    // Inside a link it is that link's text.
    relink(img, img.closest("a") ? null : destination(img.getAttribute("src") ?? "", dir));
  }
  // The page's own headings are h1 (the page) and h2 (its sections): a
  // note's outline starts below them.
  for (const h of root.querySelectorAll("h1, h2, h3, h4, h5")) {
    const lower = template.ownerDocument.createElement(`h${Number(h.localName[1]) + 1}`);
    lower.append(...h.childNodes);
    h.replaceWith(lower);
  }
  for (const input of root.querySelectorAll("input")) {
    if (input.getAttribute("type") === "checkbox") input.setAttribute("disabled", "");
    else input.remove();
  }
  return DOMPurify.sanitize(template.innerHTML, { ...PURIFY, RETURN_DOM_FRAGMENT: true }) ?? document.createDocumentFragment();
}

// One piece as the page shows it, in a box of its own that the browser
// lays out only near the screen: its HTML finished, or (none, or too many
// elements to finish at once) its text as written, which is never parsed,
// in runs laid out the same way (lib/text-runs).
export function pieceBox(html: string | null, text: string, dir: string): { box: HTMLElement; asText: boolean } {
  const box = document.createElement("div");
  box.className = "piece";
  if (html !== null && fewElements(html)) {
    box.append(finishPiece(html, dir));
    return { box, asText: false };
  }
  const pre = document.createElement("pre");
  pre.className = "unrendered";
  const runs = textRuns(text);
  // One run is laid out as it is (see components/markdown's WrittenText).
  if (runs.length === 1) pre.textContent = text;
  else {
    for (const run of runs) {
      const span = document.createElement("span");
      span.className = "run";
      span.textContent = run;
      pre.append(span);
    }
  }
  box.append(pre);
  return { box, asText: true };
}

// The rendered note `text`, from a note in folder `dir` ("" for text that
// belongs to no folder), all on this thread: for a page without workers.
export function renderMarkdown(text: string, dir: string): DocumentFragment {
  const out = document.createDocumentFragment();
  for (const piece of notePieces(noteText(text))) {
    out.append(pieceBox(piece.render ? localHtml(piece.text) : null, piece.text, dir).box);
  }
  return out;
}

// A piece the worker has not answered within this time is shown as text and
// the worker started again: no piece within the bounds takes a tenth of it
// (docs/benchmarks.md), so only a shape the bounds do not know gets here.
const STALL_MS = 5000;
// Pieces rendered lately, by their text: a reply being written renders
// again as it grows, and its earlier pieces are the same.
const CACHED_PIECES = 512;

class PieceWorker {
  private worker: Worker | null = null;
  private unusable = false;
  private next = 1;
  private line: Promise<unknown> = Promise.resolve();
  private readonly cache = new Map<string, string | null>();

  private start(): Worker | null {
    if (this.worker || this.unusable) return this.worker;
    try {
      this.worker = new Worker(new URL("./markdown-worker.ts", import.meta.url), { type: "module" });
    } catch {
      this.unusable = true;
    }
    return this.worker;
  }

  private stop(): void {
    this.worker?.terminate();
    this.worker = null;
  }

  // One piece at a time, so the time a piece takes is its own.
  html(markdown: string): Promise<string | null> {
    const known = this.cache.get(markdown);
    if (known !== undefined) return Promise.resolve(known);
    const asked = this.line.then(() => this.ask(markdown));
    this.line = asked.catch(() => undefined);
    return asked.then((html) => {
      this.cache.set(markdown, html);
      if (this.cache.size > CACHED_PIECES) this.cache.delete(this.cache.keys().next().value as string);
      return html;
    });
  }

  private ask(markdown: string): Promise<string | null> {
    const worker = this.start();
    if (!worker) return Promise.resolve(localHtml(markdown));
    const id = this.next++;
    return new Promise((resolve) => {
      const done = (html: string | null) => {
        window.clearTimeout(timer);
        worker.removeEventListener("message", answered);
        worker.removeEventListener("error", failed);
        resolve(html);
      };
      const answered = (e: MessageEvent<{ id: number; html: string | null }>) => {
        if (e.data.id === id) done(e.data.html);
      };
      // A worker that cannot start (its file not served, say) leaves the
      // rendering to this thread, piece by piece.
      const failed = () => {
        this.stop();
        this.unusable = true;
        done(localHtml(markdown));
      };
      const timer = window.setTimeout(() => {
        this.stop();
        done(null);
      }, STALL_MS);
      worker.addEventListener("message", answered);
      worker.addEventListener("error", failed);
      worker.postMessage({ id, markdown });
    });
  }
}

function localHtml(markdown: string): string | null {
  try {
    return pieceHtml(markdown);
  } catch {
    return null;
  }
}

let pieceWorker: PieceWorker | null = null;

export interface Rendered {
  fragment: DocumentFragment;
  // Pieces shown as text: past the bounds, or the parser gave up on them.
  asText: number;
}

// Pieces finished lately, by folder and text: a reply being written, and a
// note shown again, finish only what changed. A piece shown as text costs
// nothing to make again and may be megabytes long: it is not kept.
const finished = new Map<string, { box: HTMLElement; asText: boolean }>();

// The page's thread works on a note's pieces for at most this long before it
// lets the page go on (a piece's own finishing is bounded by BOUNDS).
const SLICE_MS = 12;

function nextTask(): Promise<void> {
  return new Promise((resolve) => window.setTimeout(resolve, 0));
}

// The rendered note `text` (as renderMarkdown), its pieces made HTML in the
// worker and finished here in slices of the page's time; null once
// `current` says a newer text has taken its place.
export async function renderNote(text: string, dir: string, current: () => boolean): Promise<Rendered | null> {
  pieceWorker ??= new PieceWorker();
  const out = document.createDocumentFragment();
  let asText = 0;
  let slice = performance.now();
  for (const piece of notePieces(noteText(text))) {
    const key = `${dir}\u0000${piece.text}`;
    let shown = piece.render ? finished.get(key) : undefined;
    if (!shown) {
      const html = piece.render ? await pieceWorker.html(piece.text) : null;
      if (!current()) return null;
      shown = pieceBox(html, piece.text, dir);
      if (piece.render) {
        finished.set(key, shown);
        if (finished.size > CACHED_PIECES) finished.delete(finished.keys().next().value as string);
      }
    }
    if (shown.asText) asText++;
    out.append(shown.box.cloneNode(true));
    if (performance.now() - slice > SLICE_MS) {
      await nextTask();
      if (!current()) return null;
      slice = performance.now();
    }
  }
  return { fragment: out, asText };
}
