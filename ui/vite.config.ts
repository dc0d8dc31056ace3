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
        .replace(/(<(?:script|link rel="stylesheet")(?=[\s>])[^>]*) crossorigin(?=[\s>])/g, "$1");
    },
  };
}

// The first view's fonts are asked for with the page, beside its script, rather than once
// its first layout finds the text that needs them: the first frame is then drawn in Inter and
// not drawn again when the fonts arrive. A font is always fetched in CORS mode, so its preload
// must be too (crossorigin) to be used; a plain file page, where that fails, keeps the
// fallback fonts it had anyway.
function preloadFonts(): Plugin {
  return {
    name: "corvina-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const fonts = Object.keys(context.bundle ?? {})
          .filter((file) => /\/inter-latin-\d+-normal-[^/]+\.woff2$/.test(file))
          .sort();
        return fonts.map((file) => ({
          tag: "link",
          attrs: { rel: "preload", href: `./${file}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [react(), preloadFonts(), classicScript()],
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
