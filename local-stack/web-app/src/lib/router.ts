// The hash router: "#/<view>/<rest>?<query>". The open page is route().view;
// the rest of the path and the query belong to the page.

export interface Route {
  view: string;
  rest: string;
  query: URLSearchParams;
  // The address holds an escape that decodes to nothing (a "%" not followed
  // by a whole UTF-8 sequence): no page can be named by it.
  broken?: boolean;
}

function decoded(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

type Listener = (route: Route) => void;

const listeners = new Set<Listener>();

export function route(): Route {
  const hash = location.hash.replace(/^#\/?/, "");
  const q = hash.indexOf("?");
  const path = q < 0 ? hash : hash.slice(0, q);
  const query = new URLSearchParams(q < 0 ? "" : hash.slice(q + 1));
  const slash = path.indexOf("/");
  const rawView = slash < 0 ? path : path.slice(0, slash);
  const view = decoded(rawView);
  const rest = decoded(slash < 0 ? "" : path.slice(slash + 1));
  if (view === null || rest === null) return { view: view ?? rawView, rest: "", query, broken: true };
  return { view, rest, query };
}

export function href(view: string, rest = "", query?: Record<string, string>): string {
  const q = query ? new URLSearchParams(query).toString() : "";
  const path = rest ? `${encodeURIComponent(view)}/${rest.split("/").map(encodeURIComponent).join("/")}` : encodeURIComponent(view);
  return `#/${path}${q ? `?${q}` : ""}`;
}

export function navigate(view: string, rest = "", query?: Record<string, string>): void {
  location.hash = href(view, rest, query);
}

export function onRoute(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

window.addEventListener("hashchange", () => {
  const r = route();
  for (const l of listeners) l(r);
});
