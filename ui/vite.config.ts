import { defineConfig } from "vite";

// The build tree can move the output and the cache out of the source folder.
const outDir = process.env.VELMORA_UI_OUT_DIR || "dist";
const cacheDir = process.env.VELMORA_UI_CACHE_DIR || "node_modules/.vite";

export default defineConfig({
  base: "/",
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
