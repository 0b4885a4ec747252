#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# make demo's GenICam part: a fake GigE Vision camera (Aravis's
# arv-fake-gv-camera-0.8) on 127.0.0.1, in a network of its own where one
# can be made, seen by zel-info, grabbed by zel-grab and streamed by
# zelsrc, each in `meson devenv`; the fake camera is stopped afterwards,
# also on an error.
#   demo-aravis.sh BUILD_DIR
set -eu

build=$1
if [ "${ZEL_DEMO_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then own="unshare --net"; else own="unshare --user --map-root-user --net"; fi
  if $own true 2>/dev/null; then
    ZEL_DEMO_INSIDE=1 exec $own sh "$0" "$@"
  fi
  echo "(no network namespace: the fake camera answers on this machine's 127.0.0.1)"
else
  ip link set lo up
fi

arv-fake-gv-camera-0.8 -i 127.0.0.1 -s DEMO > "$build/demo-fake-camera.log" 2>&1 &
fake=$!
trap 'kill $fake 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM HUP
sleep 1

# Each command as make demo's others: shown as typed in `meson devenv -C
# BUILD_DIR`, and run there (in the build folder).
run () {
  echo "[zel] \$ $*"
  meson devenv -C "$build" "$@"
}

echo '$ arv-fake-gv-camera-0.8 -i 127.0.0.1 -s DEMO &    # a fake GigE Vision camera'
run zel-info
echo
run zel-info aravis exposure-time
echo
run zel-grab aravis --set device=Aravis-Fake-DEMO --region 0,0,640,480 -n 10 -o demo-aravis.tif
echo '(On loopback the first frame of a recording may lose packets, and is then'
echo 'marked incomplete: Aravis sizes its socket buffer at the first packet.)'
echo
# The last of three frames: past the first, which may be incomplete.
run gst-launch-1.0 -q zelsrc camera=aravis \
  camera-properties=device=Aravis-Fake-DEMO,roi-width=640,roi-height=480 num-buffers=3 ! \
  videoconvert ! pngenc ! multifilesink location=demo-aravis.png
echo "The last of the three frames of the fake camera is in $(cd "$build" && pwd)/demo-aravis.png"
