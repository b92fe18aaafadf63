import { defineConfig } from "vite";

// The server embeds dist/: one entry script and one stylesheet under assets/,
// plus the chunks loaded on demand (the PDF viewer, its worker, the setup
// wizard). The module-preload polyfill is left out of the entry.
export default defineConfig({
  build: {
    modulePreload: { polyfill: false },
  },
});
