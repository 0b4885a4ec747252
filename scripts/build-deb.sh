#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from a copy of the source tree in OUT_DIR
# (dpkg-buildpackage writes beside the tree it builds, and leaves its
# build folders inside it), then checks them with lintian. The log of the
# package's own test run, meson's testlog.json, is kept as
# OUT_DIR/package-testlog.json (make test's summary counts it).
#   build-deb.sh OUT_DIR
# DEB_BUILD_OPTIONS passes through: nocheck skips the package's tests;
# parallel=N, when it is not given, is the number of cores this process
# may use (dpkg-buildpackage counts the machine's, which a taskset or a
# container may not leave it), and the package's meson test runs as many
# tests at once.
set -eu

case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" ;;
esac
export DEB_BUILD_OPTIONS

out_dir=$1
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
source_dir="$out_dir/zel-${version%-*}"

# OUT_DIR may hold other files: only this build's own are replaced.
rm -rf "$source_dir"
mkdir -p "$source_dir"
for package in $(sed -n 's/^Package: *//p' "$top/debian/control"); do
  rm -f "$out_dir/${package}_"*.deb "$out_dir/${package}-dbgsym_"*.deb
done
rm -f "$out_dir"/zel_*.changes "$out_dir"/zel_*.buildinfo "$out_dir/package-testlog.json"

# The files git knows of, committed or not, and nothing it ignores (build
# folders, a developer's scratch files); a tree without git is copied whole.
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
     tar --null --files-from=- --ignore-failed-read -cf -) | tar -xf - -C "$source_dir"
else
  (cd "$top" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$source_dir"
fi

status=0
(cd "$source_dir" && dpkg-buildpackage -us -uc -b) || status=$?
# The test run's log, also of a run that failed; none with nocheck.
for log in "$source_dir"/obj-*/meson-logs/testlog.json; do
  [ ! -f "$log" ] || cp "$log" "$out_dir/package-testlog.json"
done
rm -rf "$source_dir"
[ "$status" -eq 0 ] || exit "$status"

changes=$(ls "$out_dir"/zel_*.changes)
lintian --fail-on error,warning --info "$changes"
echo "The packages are in $out_dir:"
dcmd --deb "$changes"
