#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# libsdl2-dev builds the SDL example player; xvfb, x11-apps (xwd) and xdotool
# let its test run it in a virtual display; clang and its sanitizer runtimes
# build the fuzz targets.
# Idempotent: apt is asked only for the packages that are missing.
set -e
PKGS="build-essential cmake ninja-build pkg-config git
libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev libavfilter-dev
libass-dev libxml2-dev rapidjson-dev libcli11-dev
libgtest-dev libgmock-dev libbenchmark-dev
ffmpeg python3 openssl binutils fontconfig fonts-dejavu-core time
libsdl2-dev xvfb x11-apps xdotool
clang libclang-rt-14-dev"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "setup: installing$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
