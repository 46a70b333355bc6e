// The web app's note renderer on notes people write and on the shapes that
// make a Markdown parser slow (deep quotes and lists, long runs of emphasis
// or brackets, wide tables), in Debian's chromium: what the renderer of
// before cost the page's thread (micromark over the whole note at once),
// against what the renderer costs now: the worker's parsing piece by piece
// (all pieces, and the slowest one) and the page's own share (cutting the
// note, finishing each piece, showing the whole). The second table sweeps
// one shape at a time past its bound, bounds off, to show where each bound
// stands; the third shows a note of one long line as text, in one box
// against in runs. Run by hand (never by ctest); prints JSON.
// Usage: node local-stack/bench/markdown_render_bench.mjs [sizes, default 8192,32768,131072,524288]
import fs from 'node:fs';

import { launchChromium } from '../../tools/oauth-peer/chromium.mjs';
import { buildRenderer } from '../../tools/oauth-peer/markdown-renderer-build.mjs';

const sizes = (process.argv[2] ?? '8192,32768,131072,524288').split(',').map(Number);
// The renderer of before is not timed past this: its cost grows with the
// square of these shapes and more.
const BEFORE_CAP_MS = 20000;

const SHAPES = {
  sections: 'n => "## Heading\\n\\nSome *text* with a [link](x.md) and `code`.\\n\\n- item one\\n- item two\\n\\n".repeat(Math.ceil(n / 80))',
  quoted_talk: 'n => "> said before\\n\\nanswered after\\n\\n".repeat(Math.ceil(n / 30))',
  long_list: 'n => "- [a link](notes/x.md) and **bold**\\n".repeat(Math.ceil(n / 37))',
  table_rows: 'n => "| a | b | c |\\n|---|---|---|\\n" + "| x | y | z |\\n".repeat(Math.ceil(n / 14))',
  deep_quote: 'n => ">".repeat(n)',
  deep_quote_lines: 'n => Array.from({ length: Math.ceil(n / 100) }, (_, i) => ">".repeat(i % 100) + " x").join("\\n")',
  deep_ordered_list: 'n => "1. ".repeat(Math.ceil(n / 3))',
  deep_indented_list: 'n => Array.from({ length: Math.ceil(n / 60) }, (_, i) => " ".repeat(2 * (i % 50)) + "- x").join("\\n")',
  emphasis_run: 'n => "*a".repeat(Math.ceil(n / 2))',
  strike_run: 'n => "~a".repeat(Math.ceil(n / 2))',
  open_links: 'n => "[a](".repeat(Math.ceil(n / 4))',
  brackets: 'n => "[".repeat(n)',
  wikilink_opens: 'n => "[[a".repeat(Math.ceil(n / 3))',
  wide_table: 'n => "|a".repeat(Math.ceil(n / 4)) + "\\n" + "|-".repeat(Math.ceil(n / 4)) + "\\n"',
};

// One bound at a time: the shape at growing values of what it bounds, on
// one piece of the given size, with every bound off.
const SWEEPS = {
  emphasis_delimiters: { shape: 'k => "*a".repeat(k)', values: [256, 1024, 2048, 4096, 8192] },
  strike_delimiters: { shape: 'k => "~a".repeat(k)', values: [256, 1024, 2048, 4096, 8192] },
  open_link_delimiters: { shape: 'k => "[a](".repeat(k)', values: [256, 1024, 2048, 4096, 8192] },
  maxDepth: { shape: 'd => Array.from({ length: 200 }, () => ">".repeat(d) + " x").join("\\n")', values: [4, 8, 16, 32, 64, 128] },
  maxDepth_lists: { shape: 'd => Array.from({ length: 200 }, () => "- ".repeat(d) + "x").join("\\n")', values: [4, 8, 16, 32, 64, 128] },
  maxCells: { shape: 'c => ("|a".repeat(c) + "\\n" + "|-".repeat(c) + "\\n") + ("|b".repeat(c) + "\\n").repeat(Math.max(1, Math.floor(4096 / (2 * c))))', values: [16, 64, 128, 256, 1024] },
  maxPieceChars_paragraph: { shape: 'n => "lorem *ipsum* dolor [sit](x.md) amet ".repeat(Math.ceil(n / 35))', values: [4096, 16384, 65536, 262144] },
  maxPieceChars_emphasis: { shape: 'n => "*a".repeat(Math.ceil(n / 2))', values: [1024, 4096, 16384] },
  maxPieceChars_list: { shape: 'n => "- [a link](notes/x.md) and **bold**\\n".repeat(Math.ceil(n / 37))', values: [4096, 16384, 65536] },
  maxPieceChars_table: { shape: 'n => "| a | b | c |\\n|---|---|---|\\n" + "| x | y | z |\\n".repeat(Math.ceil(n / 14))', values: [4096, 16384, 65536] },
};

const script = buildRenderer();
const browser = await launchChromium({ protocolTimeout: 600000 });
const report = { sizes, shapes: {}, sweeps: {} };
try {
  const page = await browser.newPage();
  // Each piece is shown in a box the browser lays out only near the screen,
  // as the app's style sheet has it.
  await page.setContent('<!doctype html><html><head><style>.piece{content-visibility:auto;contain-intrinsic-size:auto 30em}</style></head><body><div id="out" class="markdown"></div></body></html>');
  await page.addScriptTag({ content: script });
  // Warm up the parser and the page.
  await page.evaluate(() => {
    const m = window.kavroMarkdown;
    for (let i = 0; i < 20; i++) m.renderMarkdown('# a\n\n*b* [c](d) [[e]]\n\n> f\n\n- g\n\n| a | b |\n|--|--|\n| c | d |\n' + 'lorem ipsum '.repeat(300), '');
  });
  for (const [name, source] of Object.entries(SHAPES)) {
    const rows = [];
    let previous = null;
    for (const n of sizes) {
      // Timed while the square of its growth keeps it under the cap.
      const timeBefore = previous === null || previous.before_ms !== null && previous.before_ms * (n / previous.chars) ** 2 < BEFORE_CAP_MS;
      const row = await page.evaluate(
        (source, n, timeBefore) => {
          const m = window.kavroMarkdown;
          const text = eval(source)(n);
          const now = () => performance.now();
          let before = null;
          if (timeBefore) {
            const t = now();
            m.pieceHtml(m.noteText(text));
            before = now() - t;
          }
          let t = now();
          const pieces = m.notePieces(m.noteText(text));
          let page = now() - t;
          let worker = 0;
          let slowestPiece = 0;
          let slowestFinish = 0;
          const out = document.createDocumentFragment();
          let shownAsText = 0;
          for (const p of pieces) {
            let html = null;
            if (p.render) {
              t = now();
              html = m.pieceHtml(p.text);
              const took = now() - t;
              worker += took;
              slowestPiece = Math.max(slowestPiece, took);
            }
            t = now();
            const shown = m.pieceBox(html, p.text, '');
            if (shown.asText) shownAsText++;
            out.append(shown.box);
            const took = now() - t;
            page += took;
            slowestFinish = Math.max(slowestFinish, took);
          }
          t = now();
          const box = document.getElementById('out');
          box.replaceChildren(out);
          void box.offsetHeight;
          const shown = now() - t;
          page += shown;
          box.replaceChildren();
          const round = (x) => (x === null ? null : Math.round(x * 10) / 10);
          return {
            chars: text.length,
            before_ms: round(before),
            pieces: pieces.length,
            as_text: shownAsText,
            worker_ms: round(worker),
            slowest_piece_ms: round(slowestPiece),
            page_ms: round(page),
            slowest_finish_ms: round(slowestFinish),
            show_ms: round(shown),
          };
        },
        source,
        n,
        timeBefore,
      );
      previous = row;
      rows.push(row);
      console.error(name, JSON.stringify(row));
    }
    report.shapes[name] = rows;
  }
  for (const [name, sweep] of Object.entries(SWEEPS)) {
    report.sweeps[name] = await page.evaluate(
      (source, values) => {
        const m = window.kavroMarkdown;
        const kept = { ...m.BOUNDS };
        Object.assign(m.BOUNDS, { maxDepth: Infinity, maxCells: Infinity, maxPieceChars: Infinity, pieceChars: Infinity });
        const out = [];
        for (const v of values) {
          const text = eval(source)(v);
          let t = performance.now();
          const html = m.notePieces(m.noteText(text)).map((p) => m.pieceHtml(p.text));
          const parse = performance.now() - t;
          t = performance.now();
          for (const h of html) m.finishPiece(h, '');
          const finish = performance.now() - t;
          const round = (x) => Math.round(x * 10) / 10;
          out.push({ value: v, chars: text.length, worker_ms: round(parse), finish_ms: round(finish) });
        }
        Object.assign(m.BOUNDS, kept);
        return out;
      },
      sweep.shape,
      sweep.values,
    );
    console.error(name, JSON.stringify(report.sweeps[name]));
  }
  // Text shown as written, a note of one line past every bound: laid out
  // in one box as before, against its runs now (lib/text-runs), with the
  // app's own style sheet; the time until the page has laid it out.
  const text_page = await browser.newPage();
  await text_page.setViewport({ width: 1280, height: 800 });
  const css = fs.readFileSync(new URL('../web-app/src/style.css', import.meta.url), 'utf8');
  await text_page.setContent(`<!doctype html><html><head><style>${css}</style></head><body><div id="out" class="markdown"></div></body></html>`);
  await text_page.addScriptTag({ content: script });
  report.text_shown = [];
  for (const chars of [1 << 20, 5 << 20]) {
    const row = await text_page.evaluate(async (chars) => {
      const m = window.kavroMarkdown;
      const text = 'lorem ipsum dolor sit amet '.repeat(Math.ceil(chars / 27)).slice(0, chars);
      const box = document.getElementById('out');
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      // Until the frame after the one that showed it: what is laid out
      // only near the screen is decided by the frame's own update.
      const shown = async (make) => {
        await frame();
        const t = performance.now();
        box.replaceChildren(make());
        await frame();
        await frame();
        const took = performance.now() - t;
        box.replaceChildren();
        return Math.round(took * 10) / 10;
      };
      const whole = () => {
        const piece = document.createElement('div');
        piece.className = 'piece';
        const pre = document.createElement('pre');
        pre.className = 'unrendered';
        pre.textContent = text;
        piece.append(pre);
        return piece;
      };
      await shown(whole);
      await shown(() => m.pieceBox(null, text, '').box);
      const one_box_ms = await shown(whole);
      const runs_ms = await shown(() => m.pieceBox(null, text, '').box);
      return { chars, one_box_ms, runs_ms, runs: m.textRuns(text).length };
    }, chars);
    report.text_shown.push(row);
    console.error('text_shown', JSON.stringify(row));
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(report, null, 1));
