// A note's Markdown as the page shows it: CommonMark with the GitHub
// additions people write in notes (tables, task lists, strikethrough, bare
// web addresses) and wiki links, by micromark, which writes markup in the
// note as text and drops addresses of other schemes. Links into the
// repository become the app's own Files addresses, an image becomes a link
// to its file (the page shows no image a note names), and DOMPurify, with a
// list of the few elements and attributes the renderer makes, has the last
// word on what reaches the page.

import DOMPurify from "dompurify";
import { micromark } from "micromark";
import { gfmAutolinkLiteral, gfmAutolinkLiteralHtml } from "micromark-extension-gfm-autolink-literal";
import { gfmStrikethrough, gfmStrikethroughHtml } from "micromark-extension-gfm-strikethrough";
import { gfmTable, gfmTableHtml } from "micromark-extension-gfm-table";
import { gfmTaskListItem, gfmTaskListItemHtml } from "micromark-extension-gfm-task-list-item";

import { linkTarget } from "@/lib/note-links";
import { href } from "@/lib/router";
import { wikilinkHtml, wikilinkSyntax } from "@/lib/wikilink-syntax";

const syntax = [gfmTable(), gfmTaskListItem(), gfmStrikethrough(), gfmAutolinkLiteral(), wikilinkSyntax];
const html = [gfmTableHtml(), gfmTaskListItemHtml(), gfmStrikethroughHtml(), gfmAutolinkLiteralHtml(), wikilinkHtml];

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

// A note's front matter is its properties, not its text. A lone half of a
// surrogate pair (no UTF-8 text has one) is the replacement character, as
// an address cannot be made of it.
function noteText(text: string): string {
  const body = text
    .replace(/\r\n?/g, "\n")
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
  if (!body.startsWith("---\n")) return body;
  const end = body.indexOf("\n---", 4);
  if (end < 0) return body;
  const next = body.indexOf("\n", end + 1);
  return next < 0 ? "" : body.slice(next + 1);
}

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

// The rendered note `text`, from a note in folder `dir` ("" for text that
// belongs to no folder), as a fragment of this document.
export function renderMarkdown(text: string, dir: string): DocumentFragment {
  const written = micromark(noteText(text), { extensions: syntax, htmlExtensions: html });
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
