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
    // A worker runs its test files one after another in one module graph and one page environment: setting
    // both up again for every file cost two thirds of the run's CPU. So a test file that changes state kept
    // by a module must put it back when it ends.
    isolate: false,
    // Only ends a hang: on a busy machine a passing test may take many times its usual time.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
