import { defineConfig } from 'vite';

// The console is served by the agent under /ui/ from files embedded at build time, so every
// asset is local and carries a content hash; theme-bridge.js (from public/) keeps its name
// because extension pages load it by that name.
export default defineConfig({
  base: '/ui/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Fonts stay files: inlining them would put every subset into the stylesheet.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: true,
    rollupOptions: {
      output: {
        // The view library in a chunk of its own, preloaded beside the application: it changes
        // far less often than the application, so browsers keep it cached across upgrades.
        manualChunks(id) {
          if (id.includes('/node_modules/preact/')) return 'vendor-preact';
          return undefined;
        },
      },
    },
  },
});
