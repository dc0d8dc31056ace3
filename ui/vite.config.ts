/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The page must run under the window's strict content policy and also as a plain file:
// one classic deferred script (module scripts and crossorigin requests fail on file://),
// one style sheet, fonts as files (a data: font would be refused by font-src 'self').
function classicScript(): Plugin {
  return {
    name: "corvina-classic-script",
    apply: "build",
    enforce: "post",
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src=/g, "<script defer src=")
        .replace(/ crossorigin(?=[ >])/g, "");
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [react(), classicScript()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: { format: "iife" },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // A zone with daylight-saving changes, so the custom-range tests meet a 23-hour day.
    env: { TZ: "Europe/Berlin" },
  },
});
