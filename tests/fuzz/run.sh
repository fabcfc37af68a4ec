#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# on a seed corpus made from the generated test media.
set -e
cd "$(dirname "$0")/../.."
SECONDS_EACH=${1:-60}
sh scripts/setup.sh
# clang and its sanitizer runtimes are needed here only.
for p in clang libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz
sh tests/fixtures/make_fixtures.sh build-fuzz/media
CORPUS=build-fuzz/corpus
mkdir -p "$CORPUS/config" "$CORPUS/options" "$CORPUS/media"
printf '{"read_size":100,"clock":"system","passthrough":"ac3","remote":true}' > "$CORPUS/config/seed"
printf '{"hw":"h264, mpeg2","hw_fail_frame":3,"spdif":"ac3","abi":1}' > "$CORPUS/options/seed"
for f in build-fuzz/media/*; do
    [ -f "$f" ] && [ "$(stat -c %s "$f")" -le 262144 ] && cp "$f" "$CORPUS/media/"
done
build-fuzz/tests/fuzz/fuzz_config -max_total_time="$SECONDS_EACH" "$CORPUS/config"
build-fuzz/tests/fuzz/fuzz_fake_options -max_total_time="$SECONDS_EACH" "$CORPUS/options"
build-fuzz/tests/fuzz/fuzz_open_io -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -timeout=20 "$CORPUS/media"
