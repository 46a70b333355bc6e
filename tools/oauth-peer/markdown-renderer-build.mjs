// The web app's note renderer built on its own from the offline package
// store (scripts/setup.sh fills it), as one script for a page: it sets
// window.kavroMarkdown to the renderer's parts (renderMarkdown, the pieces
// and their bounds, a piece's HTML, its finishing and its box, the runs of
// text shown as written). For the by-hand fuzz
// run and benchmark of the renderer.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, '../..');

export function buildRenderer() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-markdown-renderer-'));
  try {
    const app = path.join(checkout, 'local-stack/web-app');
    for (const f of ['package.json', 'pnpm-lock.yaml', 'pnpm-workspace.yaml', 'tsconfig.json']) fs.copyFileSync(path.join(app, f), path.join(work, f));
    fs.cpSync(path.join(app, 'src'), path.join(work, 'src'), { recursive: true });
    const pnpm = path.join(checkout, 'tools/web-app-toolchain/node_modules/pnpm/bin/pnpm.cjs');
    const store = path.join(checkout, 'tools/web-app-toolchain/store');
    execFileSync('node', [pnpm, 'install', '--offline', '--frozen-lockfile', '--ignore-scripts', '--store-dir', store, '--config.manage-package-manager-versions=false', '--reporter', 'silent'], { cwd: work, stdio: 'inherit' });
    fs.writeFileSync(
      path.join(work, 'renderer-entry.ts'),
      'import { renderMarkdown, finishPiece, pieceBox } from "@/lib/markdown-render";\n' +
        'import { BOUNDS, notePieces, noteText } from "@/lib/markdown-blocks";\n' +
        'import { pieceHtml } from "@/lib/markdown-html";\n' +
        'import { TEXT_RUN_CHARS, textRuns } from "@/lib/text-runs";\n' +
        '(window as any).kavroMarkdown = { renderMarkdown, finishPiece, pieceBox, BOUNDS, notePieces, noteText, pieceHtml, textRuns, TEXT_RUN_CHARS };\n',
    );
    fs.writeFileSync(
      path.join(work, 'renderer.config.mjs'),
      `export default { logLevel: 'warn', resolve: { alias: { '@': ${JSON.stringify(path.join(work, 'src'))} } }, esbuild: { jsx: 'automatic' },
        build: { outDir: 'renderer-out', minify: false, lib: { entry: 'renderer-entry.ts', formats: ['iife'], name: 'kavroMarkdownBuild', fileName: () => 'renderer.js' } } };\n`,
    );
    execFileSync('node', ['node_modules/vite/bin/vite.js', 'build', '-c', 'renderer.config.mjs'], { cwd: work, stdio: 'inherit' });
    return fs.readFileSync(path.join(work, 'renderer-out/renderer.js'), 'utf8');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}
