import { defineConfig } from "vite";

// Every file is a separate asset with a content hash, the icon included: the shell serves them from its
// own table and the document names them by these keys.
export default defineConfig({
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
  },
});
