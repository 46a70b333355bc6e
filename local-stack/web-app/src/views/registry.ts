// The page registry: built-in pages and pack pages register the same way,
// so they are one list in the navigation, each shown only to those it is
// open to.

import type { ComponentType } from "react";

export interface Membership {
  is_admin: boolean;
}

export interface View {
  id: string;
  label: string;
  public: boolean;
  hidden: boolean;
  audience: string;
  component: ComponentType<any>;
  icon?: unknown;
}

const registered: View[] = [];
const listeners = new Set<() => void>();

export function registerView(view: {
  id: string;
  label: string;
  public?: boolean;
  hidden?: boolean;
  audience?: string;
  component: ComponentType<any>;
  icon?: unknown;
}): void {
  const audience = view.audience?.trim() || (view.public ? "member" : "admin");
  const entry: View = {
    id: view.id,
    label: view.label,
    public: view.public === true,
    hidden: view.hidden === true,
    audience,
    component: view.component,
    icon: view.icon,
  };
  const at = registered.findIndex((v) => v.id === entry.id);
  if (at >= 0) registered[at] = entry;
  else registered.push(entry);
  for (const l of listeners) l();
}

export function views(): View[] {
  return registered.slice();
}

// A page is open to an administrator always; to a member only when its
// audience is "member" (or "everyone").
export function pageOpen(page: View, membership: Membership): boolean {
  if (membership.is_admin) return true;
  return page.audience === "member" || page.audience === "everyone";
}

export function onViews(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
