// A note's text rendered (lib/markdown-render): its links into the
// repository open the file in the app. A bare name ("[[Plan]]") first leads
// to the note's own folder, and leads where the database finds the one file
// of that name once it has answered; a click before that waits for it.
// Until its rendering is there the text shows as it is written (a reply
// being written keeps its last rendering meanwhile); the box says which in
// data-render: "text", then "rendered".

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";

import { resolveBareTargets } from "@/lib/note-links";
import { href } from "@/lib/router";
import { textRuns } from "@/lib/text-runs";

type Render = typeof import("@/lib/markdown-render").renderNote;
type Rendered = NonNullable<Awaited<ReturnType<Render>>>;

// The renderer is a file of its own, fetched when the first note or reply
// is shown: the sign-in screen does not wait for it. A failed fetch is
// tried again by the next note shown.
let renderer: Promise<Render> | null = null;
let loaded: Render | null = null;

function loadRenderer(): Promise<Render> {
  renderer ??= import("@/lib/markdown-render").then(
    (m) => (loaded = m.renderNote),
    (e: unknown) => {
      renderer = null;
      throw e;
    },
  );
  return renderer;
}

// Text as it is written, in runs the browser lays out only near the screen
// (lib/text-runs), so a long text does not hold the page. A short one is
// one run, laid out as it is: a run's place held for it off the screen is
// only a guess of its height.
export function WrittenText({ text }: { text: string }) {
  const runs = useMemo(() => textRuns(text), [text]);
  if (runs.length === 1) return <pre className="text">{text}</pre>;
  return (
    <pre className="text">
      {runs.map((run, i) => (
        <span className="run" key={i}>
          {run}
        </span>
      ))}
    </pre>
  );
}

// `dir`: the folder of the note the text is ("" for text of no folder, such
// as a bot's reply), which relative links and bare names start from.
export function Markdown({ text, dir = "" }: { text: string; dir?: string }) {
  const box = useRef<HTMLDivElement>(null);
  // Each bare name is asked for once while the text is shown: a reply that
  // streams renders again and again.
  const answers = useRef(new Map<string, Promise<string | null>>());
  const pending = useRef<Promise<void> | null>(null);
  const [render, setRender] = useState<Render | null>(() => loaded);
  const [unrendered, setUnrendered] = useState(false);
  useEffect(() => {
    if (render) return;
    let current = true;
    loadRenderer().then(
      (r) => current && setRender(() => r),
      (e: unknown) => {
        console.warn(`The note could not be rendered: ${e instanceof Error ? e.message : String(e)}`);
        if (current) setUnrendered(true);
      },
    );
    return () => {
      current = false;
    };
  }, [render]);
  const [rendered, setRendered] = useState<{ text: string; dir: string; out: Rendered } | null>(null);
  useEffect(() => {
    if (!render) return;
    let current = true;
    void render(text, dir, () => current).then(
      (out) => {
        if (current && out) setRendered({ text, dir, out });
      },
      (e: unknown) => {
        console.warn(`The note could not be rendered: ${e instanceof Error ? e.message : String(e)}`);
        if (current) setUnrendered(true);
      },
    );
    return () => {
      current = false;
    };
  }, [render, text, dir]);
  const fresh = rendered !== null && rendered.text === text && rendered.dir === dir;
  // A reply being written keeps its last rendering until the next is there.
  const fragment = rendered !== null && rendered.dir === dir ? rendered.out.fragment : null;
  useLayoutEffect(() => {
    answers.current.clear();
  }, [dir]);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element || !fragment) return;
    element.replaceChildren(fragment.cloneNode(true));
    const links = [...element.querySelectorAll("a[data-resolve]")];
    if (links.length === 0) {
      pending.current = null;
      return;
    }
    const known = answers.current;
    const names = [...new Set(links.map((a) => a.getAttribute("data-resolve") ?? ""))];
    const asked = names.filter((name) => !known.has(name));
    if (asked.length > 0) {
      const lookup = resolveBareTargets(asked, dir).catch((e: unknown) => {
        // The links keep leading to the note's own folder.
        console.warn(`The note's links were not looked up: ${e instanceof Error ? e.message : String(e)}`);
        return asked.map(() => null);
      });
      asked.forEach((name, i) => known.set(name, lookup.then((paths) => paths[i])));
    }
    let current = true;
    pending.current = Promise.all(
      links.map(async (a) => {
        const path = await known.get(a.getAttribute("data-resolve") ?? "");
        if (!current) return;
        if (path) a.setAttribute("href", href("files", path));
        a.removeAttribute("data-resolve");
      }),
    ).then(() => undefined);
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
      if (to && link.isConnected) location.hash = to;
    });
  }

  // Without its renderer the text is still there to read.
  if (unrendered && !fragment) return <WrittenText text={text} />;
  if (!fragment) {
    return (
      <div className="markdown" data-render="text" aria-busy>
        <WrittenText text={text} />
      </div>
    );
  }
  return (
    <div
      className="markdown"
      ref={box}
      onClick={follow}
      data-render={fresh ? "rendered" : "text"}
      data-as-text={fresh && rendered.out.asText > 0 ? rendered.out.asText : undefined}
      aria-busy={fresh ? undefined : true}
    />
  );
}
