// A Vitest environment that runs in Node.js as the default one does, but
// compiles `.svelte.ts` modules as the page's bundle does (for the browser)
// rather than for server-side rendering: their runes become the signals and
// proxies the window runs, and their tests check those.

import type { Environment } from "vitest/environments";

export default {
  name: "client-modules",
  viteEnvironment: "client",
  setup: () => ({ teardown: () => {} }),
} satisfies Environment;
