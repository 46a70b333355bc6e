// A note's text cut into the pieces the renderer works through one at a
// time, with the bounds of what is rendered. The Markdown parser's work on
// one piece grows faster than the piece (each list or quote that closes
// costs as much as everything before it in the same text, deep nesting and
// long runs of emphasis or brackets cost its square or more), so a long
// note is rendered piece by piece, each cut where a new block starts at the
// left margin after a blank line and nothing open carries over; a piece
// past the bounds, and everything past the size bound, is shown as text.
// Pure text work: no document, so it runs wherever the renderer does.

// The bounds, from measurements of the renderer in Chromium
// (local-stack/bench/markdown_render_bench.mjs, figures in
// docs/benchmarks.md): within them the slowest piece took the worker about
// 0.4 s and the page 0.1 s to finish, on a machine shared with other builds.
export const BOUNDS = {
  // Pieces are cut at the first block start past this size.
  pieceChars: 4096,
  // A piece that cannot be cut smaller is rendered up to this size.
  maxPieceChars: 65536,
  // Quotes and lists nested deeper on one line than this show as text: each
  // level costs the parser and the page more than the one before.
  maxDepth: 16,
  // Emphasis, strikethrough and link openers in one run of text: the parser
  // pairs them up at a cost of their count squared.
  maxDelimiters: 2048,
  // Elements of a piece's HTML the page finishes at once; more show as text.
  maxElements: 8192,
  // The rendered part of a note; the rest shows as text.
  maxChars: 1048576,
};

export interface Piece {
  // The Markdown text of the piece (definitions of the whole note first,
  // when it uses any), or the text to show as it is.
  text: string;
  render: boolean;
}

// A note's front matter is its properties, not its text. A lone half of a
// surrogate pair (no UTF-8 text has one) is the replacement character, as
// an address cannot be made of it.
export function noteText(text: string): string {
  const body = text
    .replace(/\r\n?/g, "\n")
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
  if (!body.startsWith("---\n")) return body;
  const end = body.indexOf("\n---", 4);
  if (end < 0) return body;
  const next = body.indexOf("\n", end + 1);
  return next < 0 ? "" : body.slice(next + 1);
}

const BLANK = /^[ \t]*$/;
const FENCE = /^ {0,3}(`{3,}|~{3,})([^]*)$/;
const LIST_MARKER = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const DEFINITION = /^ {0,3}\[(?:\\.|[^\\\]])+\]:/;
// The HTML blocks that go on past a blank line, with what ends each.
const HTML_OPEN: [RegExp, RegExp][] = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<![A-Za-z]/, />/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
];
// Definitions carried into each piece, at most this much of them.
const MAX_DEFINITION_CHARS = 16384;

// The quotes and list items a line opens or continues, counting its
// indentation as the nesting it stands for.
export function lineDepth(line: string): number {
  let depth = 0;
  let at = 0;
  let indent = 0;
  for (;;) {
    let spaces = 0;
    while (at < line.length && (line[at] === " " || line[at] === "\t")) {
      spaces += line[at] === "\t" ? 4 : 1;
      at++;
    }
    if (spaces > 3) {
      indent += spaces;
      break;
    }
    const c = line[at];
    if (c === ">") {
      depth++;
      at++;
      if (line[at] === " ") at++;
      continue;
    }
    const marker = LIST_MARKER.exec(line.slice(at, at + 12));
    if (!marker) break;
    depth++;
    at += marker[0].length;
  }
  return depth + Math.floor(indent / 2);
}

const DELIMITERS = /[*_~[]/g;
// A line that starts an inline text of its own: a list item, a heading, a
// table row.
const OWN_TEXT = /^[ \t>]*(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)|^ {0,3}#|^ {0,3}\|/;

// Whether the lines of a piece stay within the bounds of nesting and of
// delimiters in one text.
function withinBounds(lines: string[], inFence: boolean[]): boolean {
  let delimiters = 0;
  for (let i = 0; i < lines.length; i++) {
    if (inFence[i]) continue;
    const line = lines[i];
    if (lineDepth(line) > BOUNDS.maxDepth) return false;
    if (BLANK.test(line) || OWN_TEXT.test(line)) delimiters = 0;
    delimiters += line.match(DELIMITERS)?.length ?? 0;
    if (delimiters > BOUNDS.maxDelimiters) return false;
  }
  return true;
}

// Whether a piece's HTML has few enough elements for the page to finish it
// in one go.
export function fewElements(html: string): boolean {
  let n = 0;
  for (let i = html.indexOf("<"); i >= 0; i = html.indexOf("<", i + 1)) {
    if (++n > 2 * BOUNDS.maxElements) return false;
  }
  return true;
}

// The note's text (front matter already dropped) as pieces, in order.
export function notePieces(body: string): Piece[] {
  let rendered = body;
  let rest = "";
  if (body.length > BOUNDS.maxChars) {
    const cut = body.lastIndexOf("\n", BOUNDS.maxChars);
    const at = cut > 0 ? cut + 1 : BOUNDS.maxChars;
    rendered = body.slice(0, at);
    rest = body.slice(at);
  }
  const lines = rendered.split("\n");
  const definitions: string[] = [];
  let definitionChars = 0;
  const cuts: { start: number; end: number; fenced: boolean[] }[] = [];
  let fence: { char: string; length: number } | null = null;
  let htmlEnd: RegExp | null = null;
  let start = 0;
  let chars = 0;
  let fenced: boolean[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const open = fence !== null || htmlEnd !== null;
    const previousBlank = i === 0 || BLANK.test(lines[i - 1]);
    // A line past the bounds goes into a piece of its own where it can, so
    // only it shows as text.
    const outOfBounds = !open && (line.length > BOUNDS.maxPieceChars || lineDepth(line) > BOUNDS.maxDepth);
    if (!open && i > start && (chars >= BOUNDS.pieceChars || outOfBounds) && previousBlank && line !== "" &&
        line[0] !== " " && line[0] !== "\t" && !LIST_MARKER.test(line)) {
      cuts.push({ start, end: i, fenced });
      start = i;
      chars = 0;
      fenced = [];
    }
    fenced.push(open);
    chars += outOfBounds ? Infinity : line.length + 1;
    if (fence) {
      const closing = FENCE.exec(line);
      if (closing && closing[1][0] === fence.char && closing[1].length >= fence.length && BLANK.test(closing[2])) fence = null;
      continue;
    }
    if (htmlEnd) {
      if (htmlEnd.test(line)) htmlEnd = null;
      continue;
    }
    const opening = FENCE.exec(line);
    if (opening && !(opening[1][0] === "`" && opening[2].includes("`"))) {
      fence = { char: opening[1][0], length: opening[1].length };
      continue;
    }
    const html = HTML_OPEN.find(([begin]) => begin.test(line));
    if (html) {
      if (!html[1].test(line.replace(html[0], ""))) htmlEnd = html[1];
      continue;
    }
    if (previousBlank || DEFINITION.test(lines[i - 1])) {
      if (DEFINITION.test(line) && definitionChars + line.length <= MAX_DEFINITION_CHARS) {
        definitions.push(line);
        definitionChars += line.length + 1;
      }
    }
  }
  cuts.push({ start, end: lines.length, fenced });

  const defined = definitions.length > 0 ? `${definitions.join("\n")}\n\n` : "";
  const pieces: Piece[] = [];
  for (const cut of cuts) {
    const own = lines.slice(cut.start, cut.end);
    const text = own.join("\n");
    if (text === "") continue;
    const render = text.length <= BOUNDS.maxPieceChars && withinBounds(own, cut.fenced);
    pieces.push({ text: render && defined && text.includes("[") ? `${defined}${text}` : text, render });
  }
  if (rest) pieces.push({ text: rest, render: false });
  return pieces;
}
