// A fuzz run of the web app's note renderer (run by hand, never by ctest):
// the renderer of local-stack/web-app is built on its own from the offline
// package store, loaded into a page of Debian's chromium, and given notes
// made of random pieces of Markdown, wiki links, addresses and hostile
// markup, and now and then a long note of a shape that makes a Markdown
// parser slow (quotes or lists nested deep, long runs of emphasis,
// strikethrough or brackets, wide tables, thousands of quotes and lists
// between paragraphs). For each it checks what must hold of any note:
// rendering never throws and gives the same page twice; its text shown as
// written comes in runs that join to it, within their bound; only the
// renderer's few elements and attributes come out; every address is a web,
// mail or in-app one, and a Files address names a path without empty, "."
// or ".." pieces; nothing in the note runs; no piece takes the parser more
// than PARSE_MS nor the page more than FINISH_MS (each is a piece's whole
// cost, the page's thread never waits on more); and the note cut at every
// place the renderer may cut it renders as the whole note does at once. A
// failure prints the note (its start, for a long one) and its seed, which
// repeats the run; the slowest piece seen is reported either way.
// Usage: node markdown-fuzz.mjs [seconds, default 60] [seed]
import { launchChromium } from './chromium.mjs';
import { buildRenderer } from './markdown-renderer-build.mjs';

const seconds = Number(process.argv[2] ?? 60);
let seed = Number(process.argv[3] ?? Date.now() % 2147483647);
const firstSeed = seed;

const PIECES = [
  '[[', ']]', '|', '#', '[', ']', '(', ')', '<', '>', '\n', '\n\n', '`', '```', '```js\n', '*', '**', '_', '~~', '\\', '!', '"', "'", ' ', '\t',
  '- [ ] ', '- [x] ', '1. ', '> ', '# ', '### ', '---\n', '| a | b |\n|:--|--:|\n', '| ', ' |',
  'Note', 'Plan', 'Far note', 'pic.png', 'image.PNG', 'v1.2 Notes', 'é', 'ü/ß', '\u0000', '\u2028', '\uD800',
  '../', './', '/', '..', '.', '%', '%20', '%E0%A4%A', '%2F', '?q=1', '#h', '&amp;', '&lt;', '&#106;', '&#x6A;',
  'http://', 'https://x.invalid/', 'mailto:a@x.invalid', 'www.x.invalid', '#/files/', 'javascript:', 'JaVaScRiPt:', ' javascript:',
  'data:text/html;base64,PHNjcmlwdD4=', 'vbscript:', 'file:///etc/passwd', '<script>kvFuzzRan()</script>', '<img src=x onerror=kvFuzzRan()>',
  '<svg onload=kvFuzzRan()>', '<iframe src="javascript:kvFuzzRan()">', '<a href="javascript:kvFuzzRan()">', '<style>', '<form>', '<input autofocus onfocus=kvFuzzRan()>',
  'onerror=kvFuzzRan()', '"><img src=x onerror=kvFuzzRan()>', '<!--', '-->', '<![CDATA[', '<math>', '<noscript>',
];
const SEEDS = [
  'See [[Far note]], [[Far note|the far one]], [[Not yet written]] and [the guide](../kvrender-far/Far%20note.md).',
  '| Item | Count |\n|:-----|------:|\n| Apples | 3 |\n\n- [x] buy paper\n- [ ] write the plan\n',
  '[js](javascript:kvFuzzRan()) ![i](javascript:kvFuzzRan()) <a href="javascript:kvFuzzRan()">raw</a> [[<b>wiki</b>]]',
  // A lone surrogate in a link's target once made the address throw.
  '[[\uD800 note]] [x](a\uDC00.md)',
];

function random() {
  // Park and Miller's minimal standard generator: a run is repeated by its seed.
  seed = (seed * 16807) % 2147483647;
  return seed / 2147483647;
}

// Long notes of the shapes that cost a parser more than their length.
const SHAPES = [
  (n) => '>'.repeat(n),
  (n) => '> '.repeat(n / 2),
  (n) => Array.from({ length: n / 60 }, (_, i) => '>'.repeat(i % 60) + ' x').join('\n'),
  (n) => '1. '.repeat(n / 3),
  (n) => '- '.repeat(n / 2),
  (n) => Array.from({ length: n / 60 }, (_, i) => ' '.repeat(2 * (i % 40)) + '- x').join('\n'),
  (n) => '*a'.repeat(n / 2),
  (n) => '**a*'.repeat(n / 4),
  (n) => 'a_'.repeat(n / 2),
  (n) => '~a'.repeat(n / 2),
  (n) => '['.repeat(n),
  (n) => '[a]('.repeat(n / 4),
  (n) => '![['.repeat(n / 3),
  (n) => '[[a'.repeat(n / 3),
  (n) => '`a``'.repeat(n / 4),
  (n) => '<a'.repeat(n / 2),
  (n) => '|a'.repeat(n / 4) + '\n' + '|-'.repeat(n / 4) + '\n',
  (n) => '| a | b |\n|---|---|\n' + '| x | y |\n'.repeat(n / 10),
  (n) => '> said\n\nanswered\n\n'.repeat(n / 18),
  (n) => '## H\n\n- one\n- two\n\n'.repeat(n / 20),
  (n) => 'lorem *ipsum* dolor [sit](x.md) amet '.repeat(n / 36),
];
const PARSE_MS = 2000;
const FINISH_MS = 250;

function note() {
  if (random() < 0.05) {
    const size = 1024 * (1 + Math.floor(random() * 200));
    const shaped = SHAPES[Math.floor(random() * SHAPES.length)](size);
    return random() < 0.5 ? shaped : `# Long\n\n${shaped}\n\n${PIECES[Math.floor(random() * PIECES.length)]}`;
  }
  const parts = [];
  if (random() < 0.2) parts.push(SEEDS[Math.floor(random() * SEEDS.length)]);
  const n = 1 + Math.floor(random() * 60);
  for (let i = 0; i < n; i++) parts.push(PIECES[Math.floor(random() * PIECES.length)]);
  return parts.join('');
}

const script = buildRenderer();
const browser = await launchChromium();
let runs = 0;
let failure = null;
let slowest = null;
try {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body><div id="out"></div></body></html>');
  await page.addScriptTag({ content: script });
  await page.evaluate(() => {
    window.kvFuzzRan = () => {
      window.kvFuzzRanCount = (window.kvFuzzRanCount ?? 0) + 1;
    };
  });
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until && !failure) {
    const batch = Array.from({ length: 50 }, () => [note(), ['', 'notes/', 'a/b/'][Math.floor(random() * 3)]]);
    const found = await page.evaluate(async (notes, parseMs, finishMs) => {
      const m = window.kavroMarkdown;
      // The renderer's own box around each piece is no element of the note's.
      const TAGS = new Set(['A', 'BLOCKQUOTE', 'BR', 'CODE', 'DEL', 'DIV', 'EM', 'H2', 'H3', 'H4', 'H5', 'H6', 'HR', 'INPUT', 'LI', 'OL', 'P', 'PRE', 'SPAN', 'STRONG', 'TABLE', 'TBODY', 'TD', 'TH', 'THEAD', 'TR', 'UL']);
      const ATTRS = new Set(['align', 'checked', 'class', 'data-resolve', 'disabled', 'href', 'rel', 'start', 'title', 'type']);
      const out = document.getElementById('out');
      const flat = (html) => html.replace(/>\s+</g, '><').trim();
      for (const [text, dir] of notes) {
        const problem = (what) => ({ text: text.slice(0, 4000), chars: text.length, dir, what, html: out.innerHTML.slice(0, 2000) });
        // Each piece's cost, the parser's and the page's.
        for (const p of m.notePieces(m.noteText(text))) {
          if (!p.render) continue;
          let t = performance.now();
          const html = m.pieceHtml(p.text);
          const parsed = performance.now() - t;
          t = performance.now();
          m.pieceBox(html, p.text, dir);
          const finished = performance.now() - t;
          window.kvSlowest = { parse: Math.max(window.kvSlowest?.parse ?? 0, parsed), finish: Math.max(window.kvSlowest?.finish ?? 0, finished) };
          if (parsed > parseMs) return problem(`a piece took the parser ${Math.round(parsed)} ms`);
          if (finished > finishMs) return problem(`a piece took the page ${Math.round(finished)} ms`);
        }
        // Text shown as written comes in runs that join to it, each within
        // its bound and none ending inside a surrogate pair.
        const runs = m.textRuns(text);
        if (runs.join('') !== text) return problem('its runs of text do not join to it');
        if (runs.some((r, i) => r.length > m.TEXT_RUN_CHARS || (/[\uD800-\uDBFF]$/.test(r) && /^[\uDC00-\uDFFF]/.test(runs[i + 1] ?? '')))) {
          return problem('a run of text past its bound or cut inside a character');
        }
        // Cut wherever it may be cut, a note renders as it does whole.
        if (text.length <= 65536) {
          const kept = m.BOUNDS.pieceChars;
          m.BOUNDS.pieceChars = 1;
          const pieces = m.notePieces(m.noteText(text));
          m.BOUNDS.pieceChars = kept;
          if (pieces.length > 1 && pieces.every((p) => p.render)) {
            const whole = flat(m.pieceHtml(m.noteText(text)));
            const cut = flat(pieces.map((p) => m.pieceHtml(p.text)).join(''));
            if (cut !== whole) return { ...problem('cut into pieces it renders otherwise'), whole: whole.slice(0, 2000), cut: cut.slice(0, 2000) };
          }
        }
        let first;
        try {
          out.replaceChildren(window.kavroMarkdown.renderMarkdown(text, dir));
          first = out.innerHTML;
          const again = document.createElement('div');
          again.append(window.kavroMarkdown.renderMarkdown(text, dir));
          if (again.innerHTML !== first) return problem('a second rendering differs');
        } catch (e) {
          return problem(`threw ${e && e.stack ? e.stack : e}`);
        }
        for (const e of out.querySelectorAll('*')) {
          if (!TAGS.has(e.tagName)) return problem(`element ${e.tagName}`);
          for (const a of e.attributes) if (!ATTRS.has(a.name)) return problem(`attribute ${a.name} on ${e.tagName}`);
          if (e.tagName === 'INPUT' && (e.getAttribute('type') !== 'checkbox' || !e.disabled)) return problem('an input that is no disabled checkbox');
          const href = e.getAttribute('href');
          if (href === null) continue;
          if (!/^(?:https?:|mailto:|#)/i.test(href)) return problem(`address ${href}`);
          // A Files address the renderer made (every one, when the note
          // wrote none itself) decodes to a path of real pieces.
          const made = e.classList.contains('wikilink') || !text.includes('#/files/');
          if (href.startsWith('#/files/') && made) {
            let names;
            try {
              names = href.slice('#/files/'.length).split('/').map(decodeURIComponent);
            } catch {
              return problem(`undecodable file address ${href}`);
            }
            if (names.some((n) => n === '' || n === '.' || n === '..')) return problem(`file address ${href}`);
          }
        }
        await new Promise((r) => setTimeout(r, 0));
        if (window.kvFuzzRanCount) return problem('the note ran');
      }
      return null;
    }, batch, PARSE_MS, FINISH_MS);
    runs += batch.length;
    if (found) failure = found;
  }
  slowest = await page.evaluate(() => window.kvSlowest ?? null);
} finally {
  await browser.close();
}
console.log(JSON.stringify({ seconds, seed: firstSeed, notes: runs, notes_per_second: Math.round(runs / seconds), slowest_piece_ms: slowest, outcome: failure ? 'FAULT' : 'ok', failure }, null, 2));
process.exit(failure ? 1 : 0);
