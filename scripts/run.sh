#!/usr/bin/env bash
# Sets up, builds and starts the desktop application. On a built tree only what changed is
# built again (the pages included), so a second start takes a few seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build-pages.sh
# Once configured, the build itself configures again when a build file changes.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/apps/desktop/shell/voxtera_desktop "$@"
