// Build of the embedded page: one HTML file, the entry script, the scripts
// imported on first use (the editor with CodeMirror, marked and DOMPurify;
// the views and dialogs not shown at start) and one stylesheet (so a view
// loaded later never paints unstyled) under assets/, fonts as separate
// files, all referenced relatively so the page works from app://quillbay/
// and from the loopback test server alike.
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The window serves assets from a custom URI scheme; plain same-origin loads
// avoid depending on CORS support for that scheme.
function dropCrossorigin(): Plugin {
  return {
    name: 'quillbay-drop-crossorigin',
    enforce: 'post',
    transformIndexHtml(html) {
      return html.replace(/ crossorigin(="[^"]*")?/g, '');
    },
  };
}

// The faces the first screen draws with (sidebar, title bar, welcome text),
// Latin subset only. Preloaded from the HTML, they arrive while the entry
// script loads instead of after the first style pass asks for them, so the
// first layout does not wait for them (nor lay out twice).
const FIRST_SCREEN_FONTS = /^assets\/ibm-plex-(sans-latin-(400|500|600)|mono-latin-(400|600))-normal-[\w-]+\.woff2$/;

function preloadFirstScreenFonts(): Plugin {
  return {
    name: 'quillbay-preload-fonts',
    enforce: 'post',
    transformIndexHtml(html, ctx) {
      if (!ctx.bundle) return html;
      const files = Object.keys(ctx.bundle).filter((f) => FIRST_SCREEN_FONTS.test(f)).sort();
      // Fonts are always fetched in CORS mode: the preload must ask the same
      // way (same origin, so no CORS check applies) or it is not reused.
      const links = files.map((f) => `<link rel="preload" href="./${f}" as="font" type="font/woff2" crossorigin>`);
      return html.replace('</title>', `</title>\n    ${links.join('\n    ')}`);
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [react(), dropCrossorigin(), preloadFirstScreenFonts()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    // The editor's chunk is large by nature and loads from the executable.
    chunkSizeWarningLimit: 800,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    restoreMocks: true,
  },
});
