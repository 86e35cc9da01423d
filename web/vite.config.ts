import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Every file is a separate asset with a content hash, the icon included: the shell serves them from its
// own table and the document names them by these keys.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: {
    // The chart library's minified text, which the chart frames run; the package exports no such subpath.
    alias: [
      {
        find: /^d3\/dist\/d3\.min\.js(?=\?|$)/,
        replacement: fileURLToPath(new URL("./node_modules/d3/dist/d3.min.js", import.meta.url)),
      },
    ],
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
