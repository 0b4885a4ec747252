#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that building, testing, benchmarking and
# packaging need. As root it runs apt-get, whose output goes to LOG
# (a line says so; when apt fails, the end of the log is shown);
# otherwise it prints the command to run.
#   install-deps.sh [LOG]     (LOG: build/install-deps.log)
set -eu

log=${1:-build/install-deps.log}

packages="
  build-essential
  g++
  meson
  ninja-build
  pkg-config
  libglib2.0-dev
  libtiff-dev
  libpng-dev
  libjson-glib-dev
  libbenchmark-dev
  gobject-introspection
  libgirepository1.0-dev
  python3-gi
  python3-numpy
  python3-dev
  python-gi-dev
  python3-pytest
  python3-pytest-xdist
  python3-tifffile
  gi-docgen
  python3-docutils
  valgrind
  libgstreamer1.0-dev
  libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad
  libgtk-3-dev
  libx11-dev
  libxtst-dev
  gstreamer1.0-gtk3
  xvfb
  debhelper
  dh-python
  devscripts
  lintian
  libaravis-dev
  libusb-1.0-0-dev
  aravis-tools
  aravis-tools-cli
  iproute2
  libzmq3-dev
  libcbor-dev
  python3-zmq
  python3-cbor2
"

missing=""
for package in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $package" ;;
  esac
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get install -y$missing" >&2
  exit 1
fi

count=$(echo $missing | wc -w)
mkdir -p "$(dirname "$log")"
echo "Installing $count Debian packages (apt's output: $log):$missing"
# shellcheck disable=SC2086
if ! { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing; } \
     > "$log" 2>&1 < /dev/null; then
  echo "install-deps: apt-get failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
echo "Installed $count packages."
