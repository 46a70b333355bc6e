// A note's text rendered (lib/markdown-render): its links into the
// repository open the file in the app. A bare name ("[[Plan]]") first leads
// to the note's own folder, and leads where the database finds the one file
// of that name once it has answered; a click before that waits for it.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";

import { resolveBareTargets } from "@/lib/note-links";
import { href } from "@/lib/router";

type Render = (text: string, dir: string) => DocumentFragment;

// The renderer is a file of its own, fetched when the first note or reply
// is shown: the sign-in screen does not wait for it.
let renderer: Promise<Render> | null = null;
let loaded: Render | null = null;

function loadRenderer(): Promise<Render> {
  renderer ??= import("@/lib/markdown-render").then((m) => (loaded = m.renderMarkdown));
  return renderer;
}

// `dir`: the folder of the note the text is ("" for text of no folder, such
// as a bot's reply), which relative links and bare names start from.
export function Markdown({ text, dir = "" }: { text: string; dir?: string }) {
  const box = useRef<HTMLDivElement>(null);
  // Bare names answered on this page: a reply that streams renders again and
  // again and asks for each name once.
  const known = useRef(new Map<string, string | null>());
  const pending = useRef<Promise<void> | null>(null);
  const [render, setRender] = useState<Render | null>(() => loaded);
  useEffect(() => {
    if (render) return;
    let current = true;
    loadRenderer().then(
      (r) => current && setRender(() => r),
      (e: unknown) => console.warn(`The note could not be rendered: ${e instanceof Error ? e.message : String(e)}`),
    );
    return () => {
      current = false;
    };
  }, [render]);
  const fragment = useMemo(() => (render ? render(text, dir) : null), [render, text, dir]);
  useLayoutEffect(() => {
    known.current.clear();
  }, [dir]);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element || !fragment) return;
    element.replaceChildren(fragment.cloneNode(true));
    let current = true;
    const settle = () => {
      for (const a of element.querySelectorAll("a[data-resolve]")) {
        const name = a.getAttribute("data-resolve") ?? "";
        if (!known.current.has(name)) continue;
        const path = known.current.get(name);
        if (path) a.setAttribute("href", href("files", path));
        a.removeAttribute("data-resolve");
      }
    };
    settle();
    const asked = [...new Set([...element.querySelectorAll("a[data-resolve]")].map((a) => a.getAttribute("data-resolve") ?? ""))];
    pending.current =
      asked.length === 0
        ? null
        : resolveBareTargets(asked, dir).then(
            (paths) => {
              asked.forEach((name, i) => known.current.set(name, paths[i]));
              if (current) settle();
            },
            (e: unknown) => {
              // The links keep leading to the note's own folder.
              console.warn(`The note's links were not looked up: ${e instanceof Error ? e.message : String(e)}`);
              for (const name of asked) known.current.set(name, null);
              if (current) settle();
            },
          );
    return () => {
      current = false;
    };
  }, [fragment, dir]);

  function follow(e: MouseEvent<HTMLDivElement>) {
    const link = (e.target as Element).closest?.("a[data-resolve]");
    const waiting = pending.current;
    if (!link || !waiting || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    void waiting.then(() => {
      const to = link.getAttribute("href");
      if (to) location.hash = to;
    });
  }

  return <div className="markdown" ref={box} onClick={follow} aria-busy={fragment ? undefined : true} />;
}
