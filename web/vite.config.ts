import { defineConfig } from "vite";

// The server embeds dist/ and expects exactly one script and one stylesheet
// under assets/; the entry has no dynamic imports, so no preload helper.
export default defineConfig({
  build: {
    modulePreload: { polyfill: false },
  },
});
