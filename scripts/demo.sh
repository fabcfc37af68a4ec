#!/bin/sh
# Sets up a fresh Debian 12 machine, builds kova, generates a sample (a test
# pattern with audio and subtitles) and runs the kova tool on it.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
# The same configuration as scripts/test.sh, so that either script reuses
# the other's build.
cmake -S . -B build -G Ninja -DKOVA_WERROR=ON >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
./build/kova info build/media/av.mkv
./build/kova play --realtime build/media/av.mkv
