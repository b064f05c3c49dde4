#!/usr/bin/env bash
# Fresh Debian 12 machine: install what is needed, build, run every test (unit and end-to-end),
# then run the unit tests once more in a build with the address and undefined-behaviour
# sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORINTH_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target unit_tests
# GTK, fontconfig and WebKit keep process-lifetime allocations that the leak checker reports.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -L unit --output-on-failure -j"$(nproc)" --timeout 600
