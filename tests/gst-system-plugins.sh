#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes FOLDER a folder of links to the few system GStreamer plugins that
# the tests use, for GST_PLUGIN_SYSTEM_PATH_1_0: the tests then load these
# and zelsrc of the build tree, and none of the other plugins this machine
# may have (whose scan, in an instrumented process, can fail on their leaks).
#   gst-system-plugins.sh FOLDER PLUGINS_DIR NAME...
# A NAME may give alternatives, "a|b": the first that exists is linked
# (plugins that a GStreamer release renamed or merged).
set -eu

folder=$1
plugins_dir=$2
shift 2

rm -rf "$folder.new"
mkdir -p "$folder.new"
for name in "$@"; do
  found=
  for candidate in $(echo "$name" | tr '|' ' '); do
    if [ -f "$plugins_dir/libgst$candidate.so" ]; then
      ln -s "$plugins_dir/libgst$candidate.so" "$folder.new/libgst$candidate.so"
      found=yes
      break
    fi
  done
  if [ -z "$found" ]; then
    echo "gst-system-plugins.sh: no GStreamer plugin $name in $plugins_dir" >&2
    rm -rf "$folder.new"
    exit 1
  fi
done
rm -rf "$folder"
mv "$folder.new" "$folder"
