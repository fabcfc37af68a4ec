#!/bin/sh
# Sets up a fresh Debian 12 machine, builds kova and runs the whole test suite.
#   sh scripts/test.sh            release build in build/
#   sh scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
# Both builds treat compiler warnings as errors (KOVA_WERROR).
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
JOBS=$(nproc 2>/dev/null || echo 2)
if [ "$1" = "--asan" ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_WERROR=ON >/dev/null
    cmake --build build-asan -j "$JOBS"
    # A host built without the sanitizer cannot load the instrumented
    # library, so the installed-tree test runs in the release build only.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan -j "$JOBS" --output-on-failure -E '^install_tree$'
else
    cmake -S . -B build -G Ninja -DKOVA_WERROR=ON >/dev/null
    cmake --build build -j "$JOBS"
    ctest --test-dir build -j "$JOBS" --output-on-failure
fi
