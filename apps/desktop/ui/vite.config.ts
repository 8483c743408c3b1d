import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { resolve } from 'node:path';

// Addresses carried by the build; they match the native side's defaults in
// cmake/build_config.cmake and can be overridden the same way.
const workerOrigin = process.env.VOXTERA_DEFAULT_ENDPOINT_URL ?? 'https://worker.voxtera.app';
const websiteDomain = process.env.VOXTERA_WEBSITE_DOMAIN ?? 'voxtera.app';

// Every script module is pinned to one of the named chunks below so that the
// output keeps the same shape from build to build (see scripts/check-shape.mjs).
function chunkFor(id: string): string | undefined {
  const n = id.replace(/\\/g, '/');
  if (n.includes('/src/lib/shell/core.') || n.includes('/src/lib/shell/dev.')) return 'shell-core';
  if (n.includes('/src/lib/shell/window.')) return 'shell-window';
  if (n.includes('/src/lib/shell/updater.')) return 'shell-updater';
  if (n.includes('/src/lib/shell/process.')) return 'shell-process';
  if (n.includes('/src/lib/ui/Label.')) return 'label';
  if (n.includes('/src/lib/ui/Alert.') || /lucide\/svelte\/dist\/icons\/(circle-alert|triangle-alert)\./.test(n)) return 'alert';
  if (/lucide\/svelte\/dist\/icons\/mic\./.test(n)) return 'icon-mic';
  if (/lucide\/svelte\/dist\/icons\/(chevron-down|chevron-up|chevron-left|chevron-right)\./.test(n)) return 'icon-chevron';
  if (
    n.includes('/src/lib/ui/Select.') ||
    n.includes('/src/lib/ui/Dialog.') ||
    n.includes('/src/lib/ui/overlay.css') ||
    /node_modules\/(bits-ui|svelte-toolbelt|runed|@floating-ui|tabbable|@internationalized|inline-style-parser|style-to-object|@swc)\//.test(n)
  ) return 'overlay';
  if (
    n.includes('/node_modules/svelte/') ||
    n.includes('/node_modules/esm-env/') ||
    n.includes('/node_modules/clsx/') ||
    n.includes('/node_modules/@lucide/svelte/dist/Icon') ||
    n.includes('/node_modules/@lucide/svelte/dist/defaultAttributes') ||
    n.includes('/node_modules/@lucide/svelte/dist/context') ||
    n.includes('/node_modules/@lucide/svelte/dist/utils') ||
    n.includes('vite/preload-helper') ||
    n.includes('commonjsHelpers')
  ) return 'runtime';
  if (/\/src\/(indicator\.ts|Indicator\.svelte|lib\/indicator-bars\.)/.test(n)) return 'indicator';
  // The main page script carries the shared page code, so that code shared only by lazy
  // chunks does not become a chunk of its own.
  if (/\/src\/(main\.ts|App\.svelte|pages\/Home\.svelte|lib\/)/.test(n) && !n.includes('/src/lib/ui/Select.') && !n.includes('/src/lib/ui/Dialog.')) {
    return 'index';
  }
  return undefined;
}

export default defineConfig({
  base: '/',
  plugins: [tailwindcss(), svelte()],
  define: {
    __VOXTERA_WORKER_ORIGIN__: JSON.stringify(workerOrigin),
    __VOXTERA_WEBSITE_ORIGIN__: JSON.stringify(`https://${websiteDomain}`),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    rollupOptions: {
      input: {
        index: resolve(__dirname, 'index.html'),
        indicator: resolve(__dirname, 'indicator.html'),
      },
      output: {
        manualChunks: chunkFor,
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
