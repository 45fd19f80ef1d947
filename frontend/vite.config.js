import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import tailwindcss from '@tailwindcss/vite';

// The font packages name a WOFF fallback beside each WOFF2 file. The web views read WOFF2, and a
// file named in the style sheet is a file in the program: keep only the WOFF2 sources.
function woff2Only() {
  return {
    postcssPlugin: 'woff2-only',
    // Once, as Vite's own URL rewriting is: both run before any rule-by-rule plugin.
    Once(root) {
      root.walkAtRules('font-face', (rule) => {
        rule.walkDecls('src', (decl) => {
          const sources = decl.value.split(/,(?![^(]*\))/).map((source) => source.trim());
          decl.value = sources.filter((source) => /format\(['"]?woff2['"]?\)/.test(source)).join(', ');
        });
      });
    },
  };
}

export default defineConfig({
  plugins: [tailwindcss(), svelte(), svelteTesting()],
  css: { postcss: { plugins: [woff2Only()] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every file stays a file of its own: the page shell names one script and one style sheet,
    // and the fonts are served from the embedded table rather than inlined as data URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/setup.js'],
  },
});
