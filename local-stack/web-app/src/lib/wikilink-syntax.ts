// Wiki links in Markdown text: "[[Target]]", "[[Target|shown text]]" and
// "[[Target#heading]]", on one line. The link comes out as
// <a data-target="Target">shown text</a>, its destination left to the
// renderer, which knows the note's folder. Inside code, or after a
// backslash ("\[[x]]"), it stays text.

import { markdownLineEnding } from "micromark-util-character";
import type { Code, CompileContext, Construct, Effects, Extension, HtmlExtension, State, Token } from "micromark-util-types";

declare module "micromark-util-types" {
  interface TokenTypeMap {
    wikilink: "wikilink";
    wikilinkMarker: "wikilinkMarker";
    wikilinkInner: "wikilinkInner";
  }
}

const OPEN = 91; // [
const CLOSE = 93; // ]

function tokenize(effects: Effects, ok: State, nok: State): State {
  let size = 0;
  const start: State = (code) => {
    effects.enter("wikilink");
    effects.enter("wikilinkMarker");
    effects.consume(code);
    return second;
  };
  const second: State = (code) => {
    if (code !== OPEN) return nok(code);
    effects.consume(code);
    effects.exit("wikilinkMarker");
    effects.enter("wikilinkInner");
    return inner;
  };
  const inner: State = (code: Code) => {
    if (code === null || markdownLineEnding(code) || code === OPEN) return nok(code);
    if (code === CLOSE) {
      if (size === 0) return nok(code);
      effects.exit("wikilinkInner");
      effects.enter("wikilinkMarker");
      effects.consume(code);
      return closing;
    }
    size++;
    effects.consume(code);
    return inner;
  };
  const closing: State = (code) => {
    if (code !== CLOSE) return nok(code);
    effects.consume(code);
    effects.exit("wikilinkMarker");
    effects.exit("wikilink");
    return ok;
  };
  return start;
}

const construct: Construct = { name: "wikilink", tokenize };

export const wikilinkSyntax: Extension = { text: { [OPEN]: construct } };

// The target is the text before any "|", then before any "#"; the shown
// text is what follows "|", else the link as written. In a table cell the
// bar is written "\|", as a bare one would end the cell.
function wikilinkParts(inner: string): { target: string; label: string } {
  const bar = inner.indexOf("|");
  const spelled = bar < 0 ? inner : inner.slice(0, bar).replace(/\\$/, "");
  const hash = spelled.indexOf("#");
  const target = (hash < 0 ? spelled : spelled.slice(0, hash)).trim();
  const label = bar < 0 ? inner.trim() : inner.slice(bar + 1).trim();
  return { target, label: label || target };
}

export const wikilinkHtml: HtmlExtension = {
  enter: {
    wikilinkInner(this: CompileContext, token: Token) {
      const inner = this.sliceSerialize(token);
      const { target, label } = wikilinkParts(inner);
      // Naming nothing ("[[ ]]", "[[#top]]"), it stays as written.
      if (target === "") {
        this.raw(this.encode(`[[${inner}]]`));
        return;
      }
      this.tag(`<a class="wikilink" data-target="${this.encode(target)}">`);
      this.raw(this.encode(label));
      this.tag("</a>");
    },
  },
};
