#!/usr/bin/env bash
# Sets up, builds and runs every test: the full build's tests (unit and integration, against
# private X, sound and D-Bus servers), every unit test again under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the pages' tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh
jobs=$(nproc)

# The pages first: the desktop build embeds whatever apps/desktop/ui/dist holds.
bash scripts/build-pages.sh
export VOXTERA_PAGES_BUILT=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXTERA_SANITIZE=ON -DVOXTERA_LIBS_ONLY=OFF >/dev/null
cmake --build build-asan -j "$jobs"

status=0
bash scripts/with-test-services.sh ctest --test-dir build -j "$jobs" --output-on-failure || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure || status=1

for step in scripts/test.d/*.sh; do
    [ -e "$step" ] || continue
    bash "$step" "$top" || status=1
done
exit $status
