#!/usr/bin/env bash
# Builds the pages into apps/desktop/ui/dist (checked for the 31-asset shape), which the
# desktop build embeds. Nothing is done when dist/ was built from the inputs as they are now
# (a digest of every input file, the installed packages and the node version); a changed input,
# a missing dist/ or an interrupted build builds again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ui="$top/apps/desktop/ui"
[ -f "$ui/package.json" ] || exit 0
bash "$top/scripts/setup.d/ui.sh" "$top"

# The inputs: everything in ui/ but what the build writes and what it does not read.
inputs_digest() {
    {
        node --version
        cat "$ui/node_modules/.package-lock.json" 2>/dev/null || true
        (cd "$ui" && find . \( -path ./node_modules -o -path ./dist -o -path ./test-results -o -path ./tests \
                -o -path ./src/assets/generated -o -path ./public/dictate-hero.png \) -prune \
                -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
    } | sha256sum | cut -d' ' -f1
}

# Kept in node_modules/: a fresh package install builds the pages again.
stamp="$ui/node_modules/.voxtera-pages-inputs"
digest=$(inputs_digest)
if [ -f "$ui/dist/index.html" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
    exit 0
fi
rm -f "$stamp"
npm --prefix "$ui" run --silent build >/dev/null
printf '%s\n' "$digest" >"$stamp"
