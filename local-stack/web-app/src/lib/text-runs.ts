// Text shown as it is written, cut into runs the browser lays out one at a
// time (each its own box, laid out only near the screen): one box of a
// whole long text, a note of megabytes on one line say, holds the page for
// seconds while it is laid out. Pure text work.

// A run holds at most this many characters; a page of text is a few
// thousand, so a screen lays out one or two runs.
export const TEXT_RUN_CHARS = 8192;

// `text` as runs that join to it: each cut after the last line end in the
// second half of a run, else after its last space there, else at the run's
// end (never inside a surrogate pair).
export function textRuns(text: string, most = TEXT_RUN_CHARS): string[] {
  if (text.length <= most) return [text];
  const runs: string[] = [];
  let at = 0;
  while (text.length - at > most) {
    const end = at + most;
    const half = at + Math.floor(most / 2);
    // Looked for within the run only: a search from its end back to the
    // text's start would cost the square of a text without line ends.
    let cut = lastAfter(text, "\n", half, end);
    if (cut < 0) cut = lastAfter(text, " ", half, end);
    if (cut < 0) {
      cut = end;
      const before = text.charCodeAt(cut - 1);
      if (before >= 0xd800 && before <= 0xdbff) cut--;
    }
    runs.push(text.slice(at, cut));
    at = cut;
  }
  runs.push(text.slice(at));
  return runs;
}

// The place just after the last `char` in text[from, to), or -1.
function lastAfter(text: string, char: string, from: number, to: number): number {
  for (let i = to - 1; i >= from; i--) if (text[i] === char) return i + 1;
  return -1;
}
