#!/bin/sh
# Sets up a fresh Debian 12 machine, builds kova and runs the whole test suite.
#   sh scripts/test.sh            release build in build/
#   sh scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   sh scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/, running the tests
#                                 that drive engines from several threads at once
# Both builds treat compiler warnings as errors (KOVA_WERROR).
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
JOBS=$(nproc 2>/dev/null || echo 2)
if [ "$1" = "--tsan" ]; then
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE=thread -DKOVA_BUILD_BENCH=OFF -DKOVA_WERROR=ON >/dev/null
    cmake --build build-tsan -j "$JOBS"
    TSAN_OPTIONS=halt_on_error=1:exitcode=66:suppressions=$PWD/tests/tsan.supp ctest --test-dir build-tsan -j "$JOBS" --output-on-failure -R '^ManyEngines\.'
elif [ "$1" = "--asan" ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_WERROR=ON >/dev/null
    cmake --build build-asan -j "$JOBS"
    # A host built without the sanitizer cannot load the instrumented
    # library, so the installed-tree test runs in the release build only.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
        ctest --test-dir build-asan -j "$JOBS" --output-on-failure -E '^install_tree$'
else
    cmake -S . -B build -G Ninja -DKOVA_WERROR=ON >/dev/null
    cmake --build build -j "$JOBS"
    ctest --test-dir build -j "$JOBS" --output-on-failure
fi
