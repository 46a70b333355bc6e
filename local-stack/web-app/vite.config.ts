// The build the service runs offline in its sandbox: "@/" names the source
// folder, as pack screens and the generated pack modules import it.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  esbuild: { jsx: "automatic" },
  build: { sourcemap: false, chunkSizeWarningLimit: 1024 },
});
