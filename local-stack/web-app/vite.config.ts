// The build the service runs offline in its sandbox: "@/" names the source
// folder, as pack screens and the generated pack modules import it.
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

// The built page names its files to the loader of index.html instead of in
// tags: the browser fetches what tags name before the loader has set the
// document's base to the module's mount, so at a deeper address (a sign-in
// callback) every file would be asked for where nothing answers.
const TAG = /<(script|link)\b([^>]*)>(?:<\/script>)?\s*/g;

function attribute(attributes: string, name: string): string | undefined {
  return new RegExp(`\\b${name}="([^"]*)"`).exec(attributes)?.[1];
}

export function filesThroughTheLoader(html: string): string {
  const files = { scripts: [] as string[], styles: [] as string[], preloads: [] as string[] };
  const rest = html.replace(TAG, (tag, name: string, attributes: string) => {
    const src = attribute(attributes, "src");
    const href = attribute(attributes, "href");
    const rel = attribute(attributes, "rel");
    if (name === "script" && src && attribute(attributes, "type") === "module") files.scripts.push(src);
    else if (name === "link" && href && rel === "stylesheet") files.styles.push(href);
    else if (name === "link" && href && rel === "modulepreload") files.preloads.push(href);
    else return tag;
    return "";
  });
  if (files.scripts.length === 0) throw new Error("index.html: the build named no module script to load");
  const loader = `<script>__kavroLoad(${JSON.stringify(files).replace(/</g, "\\u003c")});</script>\n  `;
  return rest.replace("</head>", `${loader}</head>`);
}

const loadThroughTheLoader: Plugin = {
  name: "kavro-files-through-the-loader",
  apply: "build",
  transformIndexHtml: { order: "post", handler: filesThroughTheLoader },
};

// The renderer's worker has no document: micromark's entity decoder takes
// its table there instead of the one that asks the page's DOM.
const entitiesWithoutTheDom: Plugin = {
  name: "kavro-entities-without-the-dom",
  enforce: "pre",
  async resolveId(source, importer) {
    if (source !== "decode-named-character-reference") return null;
    const found = await this.resolve(source, importer, { skipSelf: true });
    return found ? found.id.replace(/index\.dom\.js$/, "index.js") : null;
  },
};

export default defineConfig({
  plugins: [loadThroughTheLoader],
  worker: { format: "es", plugins: () => [entitiesWithoutTheDom] },
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  esbuild: { jsx: "automatic" },
  build: { sourcemap: false, chunkSizeWarningLimit: 1024 },
});
