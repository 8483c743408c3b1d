#!/usr/bin/env bash
# The pages' tests: build (with the 31-asset shape check), vitest, the Playwright tests on
# Debian's Chromium against the built pages served under their security policy, and the
# WebKitGTK tests of the same pages on a private Xvfb of their own (a smoke test, then hotkey
# capture from XTEST key events, the layout and the model-missing paths in a real window, on
# the bare X server and again under mutter in X11 mode; tests/webkit/run.sh).
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
ui="$top/apps/desktop/ui"
bash "$top/scripts/setup.d/ui.sh" "$top"
cd "$ui"
[ "${VOXTERA_PAGES_BUILT:-0}" = 1 ] || npm run --silent build
npx svelte-check --tsconfig ./tsconfig.json --threshold error --output human
npx vitest run
VOXTERA_CHROMIUM=${VOXTERA_CHROMIUM:-/usr/bin/chromium} node tests/e2e/run.mjs
bash tests/webkit/run.sh
