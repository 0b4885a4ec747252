#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# How the build folders are set up: warnings are fatal in the Makefile's
# build folders, not by default (the Debian package's build sets it off),
# and make runs as many tests at once as this process may use cores.
#   check-build-setup.sh SOURCE_DIR
set -eu

top=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zel-setup-XXXXXX")
# The make that runs this test, and a package build, pass settings down.
unset MAKEFLAGS MFLAGS MAKELEVEL MESON_TESTTHREADS
trap 'rm -rf "$scratch"' EXIT

fail () {
  echo "check-build-setup: $*" >&2
  exit 1
}

werror=$(meson introspect --buildoptions "$top/meson.build" |
  /usr/bin/python3 -c 'import json, sys; print([o["value"] for o in json.load(sys.stdin) if o["name"] == "werror"][0])')
[ "$werror" = False ] || fail "meson.build makes warnings fatal by default (werror=$werror)"

# Each build folder that the Makefile sets up, as make would set it up.
folders="$scratch/b $scratch/asan $scratch/tsan $scratch/bench"
make -s -n -B -C "$top" BUILD_DIR="$scratch/b" ASAN_DIR="$scratch/asan" TSAN_DIR="$scratch/tsan" \
  BENCH_DIR="$scratch/bench" $(for f in $folders; do echo "$f/build.ninja"; done) > "$scratch/commands"
for folder in $folders; do
  line=$(grep -E "^meson setup .*$folder( |\$)" "$scratch/commands") ||
    fail "make sets up no build folder $folder: $(cat "$scratch/commands")"
  case " $line " in
    *" --werror "*) ;;
    *) fail "make sets up $folder without --werror: $line" ;;
  esac
done

grep -q -- '-Dwerror=false' "$top/debian/rules" || fail "debian/rules does not set werror off"

# One core left to make: one test at a time.
threads=$(cd "$top" && taskset -c 0 make -s --no-print-directory --eval='zel-threads: ; @echo $(MESON_TESTTHREADS)' zel-threads)
[ "$threads" = 1 ] || fail "make on one core runs $threads tests at once"

echo "check-build-setup: ok"
