// A piece of the web app built on its own from the offline package store
// (scripts/setup.sh fills it), as one script for a page. `entry` is the
// TypeScript text of its entry, which sets on window what the page reads;
// `standins` maps modules of the app (`@/lib/NAME` as NAME) to TypeScript
// texts that stand in for them.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, '../..');

export function buildWebAppPiece({ entry, standins = {} }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-web-app-piece-'));
  try {
    const app = path.join(checkout, 'local-stack/web-app');
    for (const f of ['package.json', 'pnpm-lock.yaml', 'pnpm-workspace.yaml', 'tsconfig.json']) fs.copyFileSync(path.join(app, f), path.join(work, f));
    fs.cpSync(path.join(app, 'src'), path.join(work, 'src'), { recursive: true });
    const pnpm = path.join(checkout, 'tools/web-app-toolchain/node_modules/pnpm/bin/pnpm.cjs');
    const store = path.join(checkout, 'tools/web-app-toolchain/store');
    execFileSync('node', [pnpm, 'install', '--offline', '--frozen-lockfile', '--ignore-scripts', '--store-dir', store, '--config.manage-package-manager-versions=false', '--reporter', 'silent'], { cwd: work, stdio: 'inherit' });
    fs.mkdirSync(path.join(work, 'standins'));
    const aliases = Object.entries(standins).map(([name, text]) => {
      const file = path.join(work, 'standins', `${name}.ts`);
      fs.writeFileSync(file, text);
      return `{ find: /^@\\/lib\\/${name}$/, replacement: ${JSON.stringify(file)} }, `;
    });
    fs.writeFileSync(path.join(work, 'piece-entry.ts'), entry);
    fs.writeFileSync(
      path.join(work, 'piece.config.mjs'),
      `export default { logLevel: 'warn', resolve: { alias: [${aliases.join('')}{ find: '@', replacement: ${JSON.stringify(path.join(work, 'src'))} }] }, esbuild: { jsx: 'automatic' },
        build: { outDir: 'piece-out', minify: false, lib: { entry: 'piece-entry.ts', formats: ['iife'], name: 'kavroWebAppPiece', fileName: () => 'piece.js' } } };\n`,
    );
    execFileSync('node', ['node_modules/vite/bin/vite.js', 'build', '-c', 'piece.config.mjs'], { cwd: work, stdio: 'inherit' });
    return fs.readFileSync(path.join(work, 'piece-out/piece.js'), 'utf8');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}
