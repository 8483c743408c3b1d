#!/usr/bin/env bash
# Builds the pages into apps/desktop/ui/dist (checked for the 31-asset shape), which the
# desktop build embeds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ui="$top/apps/desktop/ui"
[ -f "$ui/package.json" ] || exit 0
bash "$top/scripts/setup.d/ui.sh" "$top"
npm --prefix "$ui" run --silent build >/dev/null
