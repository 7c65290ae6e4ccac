#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Safe to run again; needs root (or sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev xxd
  # libraries
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libsqlitecpp-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libarchive-dev libcpp-httplib-dev
  libsdl2-dev libsdl2-image-dev libsdl2-ttf-dev libpugixml-dev libnotify-dev
  libfontconfig-dev libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  # windows: Xlib for the harness and the toolkit's window class, the X authority library
  # for the display check before a window opens; window tests: real X input
  # (XTest through xdotool) and screenshots (ImageMagick's import)
  libx11-dev libxau-dev xdotool imagemagick
  # notification tests: a private session bus and the GDBus notification-server stand-in
  dbus-daemon libglib2.0-dev
  # the person's desktop session of the end-to-end tests (scripts/desktop-session.sh) and the
  # programs the installer starts for the person: sudo and pkexec, a window manager, the
  # session bus, a notification daemon, the .desktop checker, xdg-open/xdg-mime, the
  # clipboard owner, gdbus for notifications sent as the person
  sudo pkexec polkitd openbox dbus-x11 dunst desktop-file-utils xdg-utils xclip libglib2.0-bin x11-utils
  # data and tools used by the build and tests
  fonts-noto-cjk fontconfig librsvg2-bin pci.ids openssl ca-certificates
  procps psmisc iproute2 curl
  # benchmark peers (the benchmarks' smoke runs are tests too); x11-utils: xmessage
  aria2 7zip x11-utils
  time
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "dependencies installed"
