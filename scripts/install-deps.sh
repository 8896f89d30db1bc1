#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when all are present.
set -euo pipefail

build_packages=(
    g++ cmake ninja-build pkg-config
    libavformat-dev libavcodec-dev libavutil-dev libavfilter-dev libswscale-dev libswresample-dev libavdevice-dev
    libsdl1.2-dev libsoundtouch-dev qt6-base-dev libcurl4-openssl-dev libx11-dev libfontconfig-dev fonts-dejavu-core
    libqt6svg6
)
# libqt6svg6: the toolkit's SVG image plugin, without which the program's icon (an SVG) shows nowhere.
# xdg-utils and desktop-file-utils: the association tests ask the desktop's own tools what it opens.
# clang-tidy: the naming check (scripts/check-names.py). libxtst-dev: the program tests click the player's
# buttons as a user does. openbox: a window manager that frames the player's dialogs.
# pulseaudio: the tests of sound timing play through a sound server of their own with a null sink.
test_packages=(libgtest-dev libgmock-dev xvfb xauth ffmpeg python3 openssl xdg-utils desktop-file-utils shared-mime-info
    clang-tidy libxtst-dev openbox pulseaudio)

wanted=("${build_packages[@]}")
[ "${1:-}" = "--with-tests" ] && wanted+=("${test_packages[@]}")
# The run command also makes its demo clip with the ffmpeg tool.
[ "${1:-}" = "--with-demo" ] && wanted+=(ffmpeg xauth)

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Another package manager run (a fresh machine's boot-time upgrades) may hold the locks: wait for it to end,
# for up to half an hour, instead of failing. apt waits for the package lock itself; for the lock of the
# package lists it does not, so the update is asked again while that lock is what stops it.
lock_wait=(-o DPkg::Lock::Timeout=1800)
update_lists() {
    local deadline=$((SECONDS + 1800)) output told=
    until output=$("${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq 2>&1); do
        if ! grep -q 'Could not get lock' <<<"$output" || [ "$SECONDS" -ge "$deadline" ]; then
            printf '%s\n' "$output" >&2
            return 1
        fi
        [ -n "$told" ] || echo "Waiting for another package manager run to end..."
        told=1
        sleep 5
    done
    [ -z "$output" ] || printf '%s\n' "$output"
}
update_lists
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y -qq "${missing[@]}"
