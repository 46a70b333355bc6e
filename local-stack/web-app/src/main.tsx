// The core web app's entry: the built-in pages, this module's own additions
// and the installed packs' screens all register before the frame renders.
import { createRoot } from "react-dom/client";

import "./style.css";
import "@/pages/builtin";
import "@/fork";
import "@/packs";
import { App } from "@/app";

// The module's config.js is loaded beside this script (index.html); the
// frame reads it from its first render on.
const root = document.getElementById("app");
void (window.__KAVRO_READY__ ?? Promise.resolve()).then(() => {
  if (root) createRoot(root).render(<App />);
});
