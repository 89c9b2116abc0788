#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Orvia Desktop.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libbrotli-dev libpng-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libayatana-appindicator3-1
  # The sandbox of the web processes (the demo runs the app).
  bubblewrap xdg-dbus-proxy
  file python3
  # One compiler cache for every build tree (see CMakeLists.txt).
  ccache
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  minisign openssl dpkg-dev rpm
  xvfb xauth dbus dbus-x11 at-spi2-core openbox wmctrl xdotool x11-utils
  libglib2.0-bin procps
  python3 python3-gi python3-dbusmock python3-xlib python3-pytest python3-pyatspi gir1.2-gtk-3.0
  # e2e.test_proxies_and_log: GNOME's proxy settings read through GIO (the
  # GNOME resolver module and the org.gnome.system.proxy schemas).
  glib-networking gsettings-desktop-schemas
  # bench/soak's plot of memory over time.
  python3-matplotlib
  imagemagick
  sway grim libwayland-bin wayland-protocols libxkbcommon-dev
  # The GNOME Shell end-to-end desktop: the shell, Debian's AppIndicator
  # extension and gjs (its notification helper).
  gnome-shell gnome-shell-extension-appindicator gjs
  rpm cpio lintian desktop-file-utils appstream
  # scripts/fresh-machine-check: a bare Debian root to run the README in.
  mmdebstrap
  # scripts/format --check, run by CI.
  clang-format
  # The fuzz preset: clang with libFuzzer (clang 16 is the first whose C++20
  # support lets libstdc++ 12 offer std::expected).
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
)

PKGS=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--with-tests" ]; then
  PKGS+=("${TEST_PKGS[@]}")
  # Page-script tests run in Node (18 or later); use Debian's unless one is there.
  command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
