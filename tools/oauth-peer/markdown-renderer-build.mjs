// The web app's note renderer built on its own from the offline package
// store (scripts/setup.sh fills it), as one script for a page: it sets
// window.kavroMarkdown to the renderer's parts (renderMarkdown, the pieces
// and their bounds, a piece's HTML, its finishing and its box, the runs of
// text shown as written). For the by-hand fuzz
// run and benchmark of the renderer.
import { buildWebAppPiece } from './web-app-piece.mjs';

export function buildRenderer() {
  return buildWebAppPiece({
    entry:
      'import { renderMarkdown, finishPiece, pieceBox } from "@/lib/markdown-render";\n' +
      'import { BOUNDS, notePieces, noteText } from "@/lib/markdown-blocks";\n' +
      'import { pieceHtml } from "@/lib/markdown-html";\n' +
      'import { TEXT_RUN_CHARS, textRuns } from "@/lib/text-runs";\n' +
      '(window as any).kavroMarkdown = { renderMarkdown, finishPiece, pieceBox, BOUNDS, notePieces, noteText, pieceHtml, textRuns, TEXT_RUN_CHARS };\n',
  });
}
