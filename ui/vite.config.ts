/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { mockBridge } from "./dev/mock-bridge.ts";

// Tests of the rune modules (`*.svelte.ts`) run them compiled for the browser.
const RUNE_MODULE_TESTS = "src/**/*.svelte.test.ts";

// The shell embeds exactly three files: index.html, one stylesheet and one
// script. Everything is bundled into a single chunk and nothing is copied
// from a public folder.
export default defineConfig(({ command, isPreview }) => ({
  base: "/",
  publicDir: false,
  // The mock bridge only serves `vite` and `vite preview`; builds never include it.
  plugins: [svelte(), ...(command === "serve" || isPreview ? [mockBridge()] : [])],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: false,
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    projects: [
      { extends: true, test: { name: "logic", exclude: ["**/node_modules/**", "**/.git/**", RUNE_MODULE_TESTS] } },
      {
        extends: true,
        test: { name: "runes", include: [RUNE_MODULE_TESTS], environment: "./scripts/client-environment.ts" },
      },
    ],
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  preview: { host: "127.0.0.1", port: 4173 },
}));
