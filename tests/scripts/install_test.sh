#!/bin/sh
# Installs the build tree into a scratch prefix and builds a small C host
# against it twice: with pkg-config and with find_package(kova).
set -e
BUILD=$1
WORK=$2
SRC=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$WORK"
mkdir -p "$WORK"
PREFIX="$WORK/prefix"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
LIBDIR=$(dirname "$(find "$PREFIX" -name kova.pc | head -n1)")
LIBDIR=$(dirname "$LIBDIR")

# pkg-config
PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --exists kova
CFLAGS=$(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --cflags kova)
LIBS=$(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --libs kova)
cc -std=c99 -Wall -Wextra -Werror $CFLAGS -o "$WORK/host_pc" "$SRC/host/tiny_host.c" $LIBS
LD_LIBRARY_PATH="$LIBDIR" "$WORK/host_pc"
# The README's example host, as printed there.
cc -std=c99 -Wall -Wextra -Werror $CFLAGS -o "$WORK/readme_host" "$SRC/host/readme_host.c" $LIBS
LD_LIBRARY_PATH="$LIBDIR" "$WORK/readme_host" "$BUILD/media/h264.mp4"
python3 - "$SRC/../README.md" "$SRC/host/readme_host.c" <<'PY'
import sys
readme, example = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
sys.exit(0 if "```c\n" + example + "```" in readme else "README example differs from tests/host/readme_host.c")
PY
# The README's host that sleeps until work is due, as printed there.
cc -std=c99 -Wall -Wextra -Werror $CFLAGS -o "$WORK/sleeping_host" "$SRC/host/sleeping_host.c" $LIBS
LD_LIBRARY_PATH="$LIBDIR" "$WORK/sleeping_host" "$BUILD/media/film24.mp4" 4
python3 - "$SRC/../README.md" "$SRC/host/sleeping_host.c" <<'PY'
import sys
readme, example = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
sys.exit(0 if "```c\n" + example + "```" in readme else "README example differs from tests/host/sleeping_host.c")
PY

# The SDL player, built as the README says (when SDL2 is there); without
# arguments it prints its usage and exits 2.
if pkg-config --exists sdl2 libswscale libavutil; then
    PLAYER=$(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --cflags --libs kova sdl2 libswscale libavutil)
    cc -std=c99 -Wall -Wextra -Werror -o "$WORK/sdl-player" "$SRC/../examples/sdl-player/sdl_player.c" $PLAYER
    status=0
    LD_LIBRARY_PATH="$LIBDIR" "$WORK/sdl-player" 2>/dev/null || status=$?
    [ "$status" -eq 2 ] || { echo "sdl-player without arguments exited $status, not 2" >&2; exit 1; }
fi

# find_package
mkdir -p "$WORK/cmake_host"
cat > "$WORK/cmake_host/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(tiny_host C)
find_package(kova 1.2 REQUIRED)
add_executable(tiny_host "$SRC/host/tiny_host.c")
target_link_libraries(tiny_host PRIVATE kova::kova)
CM
cmake -S "$WORK/cmake_host" -B "$WORK/cmake_host/build" -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
cmake --build "$WORK/cmake_host/build" >/dev/null
"$WORK/cmake_host/build/tiny_host"
echo "install tree: pkg-config and find_package hosts ran"
