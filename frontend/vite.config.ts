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

export default defineConfig({
  base: './',
  plugins: [react(), dropCrossorigin()],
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
