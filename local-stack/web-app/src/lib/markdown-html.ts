// One piece of a note's Markdown as HTML text: CommonMark with the GitHub
// additions people write in notes (tables, task lists, strikethrough, bare
// web addresses) and wiki links, by micromark, which writes markup in the
// note as text and drops addresses of other schemes. Text work only: it
// runs in the renderer's worker (lib/markdown-worker), off the page's
// thread, and the page finishes the HTML (lib/markdown-render).

import { micromark } from "micromark";
import { gfmAutolinkLiteral, gfmAutolinkLiteralHtml } from "micromark-extension-gfm-autolink-literal";
import { gfmStrikethrough, gfmStrikethroughHtml } from "micromark-extension-gfm-strikethrough";
import { gfmTable, gfmTableHtml } from "micromark-extension-gfm-table";
import { gfmTaskListItem, gfmTaskListItemHtml } from "micromark-extension-gfm-task-list-item";

import { wikilinkHtml, wikilinkSyntax } from "@/lib/wikilink-syntax";

const syntax = [gfmTable(), gfmTaskListItem(), gfmStrikethrough(), gfmAutolinkLiteral(), wikilinkSyntax];
const html = [gfmTableHtml(), gfmTaskListItemHtml(), gfmStrikethroughHtml(), gfmAutolinkLiteralHtml(), wikilinkHtml];

export function pieceHtml(markdown: string): string {
  return micromark(markdown, { extensions: syntax, htmlExtensions: html });
}
