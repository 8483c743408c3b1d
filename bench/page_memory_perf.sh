#!/usr/bin/env bash
# Builds nothing: runs bench/page_memory_perf.py on the built pages (apps/desktop/ui/dist) with
# the page tests' private Xvfb and page server. Arguments go to the program (--runs, --visits).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$top/apps/desktop/ui/tests/webkit/run.sh" "$top/bench/page_memory_perf.py" "$@"
