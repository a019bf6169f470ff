import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

// The version has one source, the CMake project version: the build tree passes it in VELMORA_VERSION, and a
// run in ui/ itself reads it from ../CMakeLists.txt.
function appVersion(): string {
  if (process.env.VELMORA_VERSION) return process.env.VELMORA_VERSION;
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /project\(velmora VERSION ([0-9][0-9A-Za-z.+-]*)/.exec(cmake);
  if (!found) throw new Error("no project version in ../CMakeLists.txt: set VELMORA_VERSION");
  return found[1];
}

// The build tree can move the output and the cache out of the source folder.
const outDir = process.env.VELMORA_UI_OUT_DIR || "dist";
const cacheDir = process.env.VELMORA_UI_CACHE_DIR || "node_modules/.vite";

export default defineConfig({
  base: "/",
  define: { __VELMORA_VERSION__: JSON.stringify(appVersion()) },
  cacheDir,
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/app.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: (info) => (info.names?.[0]?.endsWith(".css") ? "assets/app.css" : "assets/[name][extname]"),
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
