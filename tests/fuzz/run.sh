#!/bin/sh
# tests/fuzz/run.sh [SECONDS [TARGET...]]
#
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, every report fatal) in build-fuzz/ and runs
# each for SECONDS (default 60) on a seed corpus made from the generated
# test media. With TARGET names only those run. Each target's corpus grows in
# build-fuzz/corpus/TARGET across runs; a crash leaves its input as
# build-fuzz/crash-* and stops the script with a failure.
#
# Long runs: one target per core, e.g. an hour each on four cores,
#   sh tests/fuzz/run.sh 0 && for t in open_io lying_host passthrough config; do
#     build-fuzz/tests/fuzz/fuzz_$t -max_total_time=3600 build-fuzz/corpus/$t & done; wait
# (run.sh 0 only builds and seeds). FUZZ_FLAGS adds libFuzzer flags.
set -e
cd "$(dirname "$0")/../.."
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
TARGETS=${*:-"config fake_options open_io lying_host passthrough tools subtitles external_subs"}
sh scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz
sh tests/fixtures/make_fixtures.sh build-fuzz/media

# Seeds. Media seeds are the first 64 KiB of each file: enough to probe and
# play a little, small enough to keep executions fast. The lying host reads
# a 16-byte script before the media: all zero is an honest host, the second
# script lies in every way it can.
CORPUS=build-fuzz/corpus
seed() { # seed TARGET NAME: stdin becomes the seed file
    mkdir -p "$CORPUS/$1"
    cat > "$CORPUS/$1/$2"
}
printf '{"read_size":100,"clock":"system","passthrough":"ac3","remote":true}' | seed config seed
printf '{"video_queue":8,"drop_ms":0,"http_headers":"A: b\\r\\n","fonts_dir":"x"}' | seed config seed2
printf '{"hw":"h264, mpeg2","hw_fail_frame":3,"spdif":"ac3","abi":1}' | seed fake_options seed
for f in build-fuzz/media/*; do
    [ -f "$f" ] || continue
    b=$(basename "$f")
    head -c 65536 "$f" | seed open_io "$b"
    head -c 65536 "$f" | seed tools "$b"
    { head -c 16 /dev/zero; head -c 65536 "$f"; } | seed lying_host "honest-$b"
    { printf '\001\002\003\004\005\006\007\010\100\020\040\100\100\040\010\000'; head -c 65536 "$f"; } |
        seed lying_host "lying-$b"
    case "$b" in
    *.srt | *.ass | *.vtt | *.sup | full.mkv | movtext.mp4 | dvbsub.ts | bitmap.mkv | fonts34*)
        head -c 65536 "$f" | seed subtitles "$b" ;;
    esac
    case "$b" in
    *.srt | *.ass | *.vtt | *.sup) head -c 65536 "$f" | seed external_subs "$b" ;;
    esac
    case "$b" in
    ac3* | eac3* | dts* | truehd* | av.mkv | full.mkv | s70.mkv) head -c 65536 "$f" | seed passthrough "$b" ;;
    esac
done

[ "$SECONDS_EACH" -gt 0 ] || exit 0
for t in $TARGETS; do
    echo "fuzz_$t: $SECONDS_EACH s"
    build-fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -timeout=20 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/ $FUZZ_FLAGS "$CORPUS/$t" 2>&1 |
        grep -E '^stat::number_of_executed_units|^==[0-9]+==ERROR|SUMMARY|runtime error|Test unit written' || true
    ls build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* build-fuzz/oom-* 2>/dev/null &&
        { echo "fuzz_$t: finding (input saved above)" >&2; exit 1; }
done
exit 0
