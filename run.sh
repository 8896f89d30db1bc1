#!/usr/bin/env bash
# Installs what is missing, builds, and starts Strevio on the given file (or on a demo clip it makes).
set -euo pipefail

# The file is named from the caller's folder: resolved before the script moves into the checkout. An
# option (a leading '-') stays as it is unless it names a file there.
file=${1:-}
case "$file" in
    "" | /*) ;;
    -*) if [ -e "$file" ]; then file="$PWD/$file"; fi ;;
    *) file="$PWD/$file" ;;
esac
cd "$(dirname "$(readlink -f "$0")")"
# RUN_SH_DRY_RUN=1 stops here, saying what would be played (for the script's own test).
if [ -n "${RUN_SH_DRY_RUN:-}" ]; then
    printf 'run.sh would play: %s\n' "${file:-build/demo/demo.mkv}"
    exit 0
fi

scripts/install-deps.sh --with-demo
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTREVIO_BUILD_TESTS=OFF >/dev/null
cmake --build build

if [ -z "$file" ]; then
    file=build/demo/demo.mkv
    if [ ! -f "$file" ]; then
        mkdir -p build/demo
        ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 \
            -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=20" \
            -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$file"
    fi
fi

if [ ! -x build/player/strevio ]; then
    echo "run.sh: this build has no player program (build/player/strevio)." >&2
    exit 1
fi
exec build/player/strevio "$file"
