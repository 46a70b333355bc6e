// The renderer's worker: turns one piece of a note's Markdown into HTML text
// (lib/markdown-html) off the page's thread, so a note that takes the parser
// long never holds up the page. A piece that makes the parser throw answers
// no HTML, and the page shows that piece as text.

import { pieceHtml } from "@/lib/markdown-html";

interface Asked {
  id: number;
  markdown: string;
}

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<Asked>) => void) | null;
  postMessage(message: { id: number; html: string | null }): void;
};

scope.onmessage = (e) => {
  let html: string | null;
  try {
    html = pieceHtml(e.data.markdown);
  } catch {
    html = null;
  }
  scope.postMessage({ id: e.data.id, html });
};
