#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# make demo's last screen: what the build made, what the demo ran, where
# its outputs are, and the line that runs the same from the build tree.
#   demo-summary.sh BUILD_DIR INSTALL_LOG
set -eu

build=$1
install_log=$2
here=$(cd "$build" && pwd)
# examples/grab.py as the build folder sees it.
grab=$(realpath -m --relative-to="$build" "$(dirname "$0")/../examples/grab.py")

built=""
add () {
  # add FILE WHAT: WHAT, when the build made FILE
  if [ -e "$build/$1" ]; then built="$built
  $2 ($1)"; fi
}
add src/libzel.so.1 "the library"
add plugins/mock/libzelmock.so "the mock camera"
add plugins/replay/libzelreplay.so "the replay camera"
add plugins/sim/libzelsim.so "the simulated sensor"
add plugins/aravis/libzelaravis.so "the GenICam camera on Aravis"
add tools/zel-info "zel-info"
add tools/zel-grab "zel-grab"
add gst/libgstzel.so "the GStreamer element zelsrc"
add src/Zel-1.0.typelib "the typelib, for Python's Zel"
add docs/reference/zel-1.0/index.html "the API reference"

echo
echo "Summary of make demo"
echo "Built in $here:$built"
echo "Ran in meson devenv -C $build: zel-info mock; zel-grab, 10 frames verified;"
echo "  gst-launch-1.0 zelsrc, 5 PNGs; examples/grab.py"
if [ -e "$build/demo-aravis.tif" ]; then
  echo "  and the GenICam camera on Aravis's fake camera (zel-info, zel-grab, zelsrc)"
fi
echo "Outputs in $here:"
output () {
  # output FILE WHAT [NAMES]: NAMES (FILE itself by default) and WHAT,
  # when the demo wrote FILE
  [ ! -e "$build/$1" ] || echo "  ${3:-$1}: $2"
}
output demo.tif "the 10 frames of zel-grab, a TIFF stack"
output demo-4.png "the five frames of the stream" "demo-0.png … demo-4.png"
output demo-aravis.tif "10 frames of the fake GenICam camera"
output demo-aravis.png "the last frame of its stream"
if [ -e "$install_log" ]; then
  echo "The Debian packages that make installed: apt's log is $install_log"
fi
if [ -e "$build/docs/reference/zel-1.0/index.html" ]; then
  echo "The reference: $here/docs/reference/zel-1.0/index.html"
fi
echo
echo "Run the tools, Python and gst-launch-1.0 of the tree yourself in a shell"
echo "that meson sets up (in $build/; try zel-grab mock -n 2 -o two.tif,"
echo "/usr/bin/python3 $grab, gst-launch-1.0 zelsrc num-buffers=5 ! fakesink;"
echo "exit leaves it):"
echo "  meson devenv -C $build"
