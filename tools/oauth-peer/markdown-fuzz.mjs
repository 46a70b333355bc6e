// A fuzz run of the web app's note renderer (run by hand, never by ctest):
// the renderer of local-stack/web-app is built on its own from the offline
// package store, loaded into a page of Debian's chromium, and given notes
// made of random pieces of Markdown, wiki links, addresses and hostile
// markup. For each it checks what must hold of any note: rendering never
// throws and gives the same page twice; only the renderer's few elements and
// attributes come out; every address is a web, mail or in-app one, and a
// Files address names a path without empty, "." or ".." pieces; nothing in
// the note runs. A failure prints the note and its seed.
// Usage: node markdown-fuzz.mjs [seconds, default 60] [seed]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, '../..');
const seconds = Number(process.argv[2] ?? 60);
let seed = Number(process.argv[3] ?? Date.now() % 2147483647);
const firstSeed = seed;

// The renderer alone, built as one script that puts renderMarkdown on the page.
function buildRenderer() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-markdown-fuzz-'));
  const app = path.join(checkout, 'local-stack/web-app');
  for (const f of ['package.json', 'pnpm-lock.yaml', 'pnpm-workspace.yaml', 'tsconfig.json']) fs.copyFileSync(path.join(app, f), path.join(work, f));
  fs.cpSync(path.join(app, 'src'), path.join(work, 'src'), { recursive: true });
  const pnpm = path.join(checkout, 'tools/web-app-toolchain/node_modules/pnpm/bin/pnpm.cjs');
  const store = path.join(checkout, 'tools/web-app-toolchain/store');
  execFileSync('node', [pnpm, 'install', '--offline', '--frozen-lockfile', '--ignore-scripts', '--store-dir', store, '--config.manage-package-manager-versions=false', '--reporter', 'silent'], { cwd: work, stdio: 'inherit' });
  fs.writeFileSync(path.join(work, 'fuzz-entry.ts'), 'import { renderMarkdown } from "@/lib/markdown-render";\n(window as any).renderMarkdown = renderMarkdown;\n');
  fs.writeFileSync(
    path.join(work, 'fuzz.config.mjs'),
    `export default { logLevel: 'warn', resolve: { alias: { '@': ${JSON.stringify(path.join(work, 'src'))} } }, esbuild: { jsx: 'automatic' },
      build: { outDir: 'fuzz-out', minify: false, lib: { entry: 'fuzz-entry.ts', formats: ['iife'], name: 'kavroMarkdownFuzz', fileName: () => 'renderer.js' } } };\n`,
  );
  execFileSync('node', ['node_modules/vite/bin/vite.js', 'build', '-c', 'fuzz.config.mjs'], { cwd: work, stdio: 'inherit' });
  const script = fs.readFileSync(path.join(work, 'fuzz-out/renderer.js'), 'utf8');
  fs.rmSync(work, { recursive: true, force: true });
  return script;
}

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

function note() {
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
    const found = await page.evaluate(async (notes) => {
      const TAGS = new Set(['A', 'BLOCKQUOTE', 'BR', 'CODE', 'DEL', 'EM', 'H2', 'H3', 'H4', 'H5', 'H6', 'HR', 'INPUT', 'LI', 'OL', 'P', 'PRE', 'SPAN', 'STRONG', 'TABLE', 'TBODY', 'TD', 'TH', 'THEAD', 'TR', 'UL']);
      const ATTRS = new Set(['align', 'checked', 'class', 'data-resolve', 'disabled', 'href', 'rel', 'start', 'title', 'type']);
      const out = document.getElementById('out');
      for (const [text, dir] of notes) {
        const problem = (what) => ({ text, dir, what, html: out.innerHTML.slice(0, 2000) });
        let first;
        try {
          out.replaceChildren(window.renderMarkdown(text, dir));
          first = out.innerHTML;
          const again = document.createElement('div');
          again.append(window.renderMarkdown(text, dir));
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
    }, batch);
    runs += batch.length;
    if (found) failure = found;
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ seconds, seed: firstSeed, notes: runs, notes_per_second: Math.round(runs / seconds), outcome: failure ? 'FAULT' : 'ok', failure }, null, 2));
process.exit(failure ? 1 : 0);
