#!/usr/bin/env bash
# Installs the pages' npm packages (apps/desktop/ui) from package-lock.json, only when
# node_modules is missing or older than the lock file.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
ui="$top/apps/desktop/ui"
[ -f "$ui/package-lock.json" ] || exit 0
if [ ! -d "$ui/node_modules" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules" ]; then
    echo "[setup] npm ci in apps/desktop/ui" >&2
    (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$ui/node_modules"
fi
