// The core web app's entry: the built-in pages, this module's own additions
// and the installed packs' screens all register before the frame renders.
import { createRoot } from "react-dom/client";

import "./style.css";
import "@/pages/builtin";
import "@/fork";
import "@/packs";
import { App } from "@/app";

const root = document.getElementById("app");
if (root) createRoot(root).render(<App />);
