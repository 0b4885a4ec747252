#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks built Debian packages without installing them: each is unpacked
# into a throwaway root, and the tools, the GStreamer element, the typelib
# and the Python override are used from there, at the paths their loaders
# look in once the packages are installed.
#   check-deb.sh DEB_DIR
set -eu

deb_dir=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/zel-deb-root-XXXXXX")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zel-deb-scratch-XXXXXX")
trap 'rm -rf "$root" "$scratch"' EXIT
trap 'exit 130' INT TERM HUP

fail () {
  echo "check-deb: $*" >&2
  exit 1
}

check () {
  echo "check-deb: $1"
}

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch

# The packages of the last build, as its .changes lists them.
changes=$(ls "$deb_dir"/zel_*.changes 2>/dev/null) || fail "no zel_*.changes in $deb_dir"
debs=$(dcmd --deb "$changes" | grep -v -- '-dbgsym_')
[ -n "$debs" ] || fail "$changes lists no packages"

check "no file is in two packages"
for deb in $debs; do
  dpkg-deb --fsys-tarfile "$deb" | tar -tf - | grep -v '/$'
done | sort | uniq -d > "$scratch/shared"
[ ! -s "$scratch/shared" ] || fail "files in more than one package: $(cat "$scratch/shared")"

check "the dependencies can be met from this system's archive (simulated)"
# shellcheck disable=SC2086
apt-get install --simulate --no-install-recommends -qq $debs > "$scratch/apt" 2>&1 ||
  { cat "$scratch/apt" >&2; fail "apt cannot install the packages"; }

for deb in $debs; do
  dpkg -x "$deb" "$root"
done

# The packaged programs and modules load the packaged library, never one
# of a build tree or of this system, and no ZEL_PLUGIN_PATH helps them.
unset ZEL_PLUGIN_PATH GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 GI_TYPELIB_PATH PYTHONPATH
export LD_LIBRARY_PATH="$root$libdir"

check "the tools load the packaged library"
LD_TRACE_LOADED_OBJECTS=1 "$root/usr/bin/zel-info" | grep -q "=> $root$libdir/libzel.so.1 " ||
  fail "zel-info does not load $root$libdir/libzel.so.1"

check "the plugins are in the folder the library was built to search"
plugindir=$(PKG_CONFIG_PATH="$root$libdir/pkgconfig" pkg-config --variable=plugindir zel)
[ "$plugindir" = "$libdir/zel-1.0/plugins" ] || fail "zel.pc names $plugindir as the plugin folder"
for plugin in mock replay; do
  [ -f "$root$plugindir/libzel$plugin.so" ] || fail "libzel$plugin.so is not in $plugindir"
done

check "zel-info finds both cameras"
cameras=$("$root/usr/bin/zel-info")
[ "$cameras" = "$(printf 'mock\nreplay')" ] || fail "zel-info lists: $cameras"
"$root/usr/bin/zel-info" mock | grep -q '^frame-rate ' || fail "zel-info mock shows no frame-rate"

check "zel-grab records and verifies, and replay plays it back"
"$root/usr/bin/zel-grab" mock -n 5 -o "$scratch/frames.tif" --verify -q ||
  fail "zel-grab mock failed"
"$root/usr/bin/zel-grab" replay --set source="$scratch/frames.tif" -n 5 --verify -q ||
  fail "zel-grab replay failed"

check "the man pages are installed"
for page in zel-info zel-grab; do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || fail "no man page for $page"
done

check "the GStreamer element is where GStreamer looks, and streams"
gst_dir=$(pkg-config --variable=pluginsdir gstreamer-1.0)
[ -f "$root$gst_dir/libgstzel.so" ] || fail "libgstzel.so is not in $gst_dir"
export GST_PLUGIN_PATH_1_0="$root$gst_dir" GST_REGISTRY_1_0="$scratch/registry.bin"
gst-inspect-1.0 zelsrc | grep -q "Filename *$root$gst_dir/libgstzel.so" ||
  fail "gst-inspect-1.0 does not find zelsrc in $root$gst_dir"
gst-launch-1.0 -q zelsrc camera=mock num-buffers=10 ! fakesink > "$scratch/gst" 2>&1 ||
  { cat "$scratch/gst" >&2; fail "zelsrc does not stream"; }

check "the typelib is where the introspection loader looks"
typelib_dir=$(pkg-config --variable=typelibdir gobject-introspection-1.0)
[ -f "$root$typelib_dir/Zel-1.0.typelib" ] || fail "Zel-1.0.typelib is not in $typelib_dir"

check "the Python override imports and grabs"
python_dir=/usr/lib/python3/dist-packages
/usr/bin/python3 -c "import sys; sys.exit('$python_dir' not in sys.path)" ||
  fail "$python_dir is not on /usr/bin/python3's path"
ZEL_ROOT="$root" GI_TYPELIB_PATH="$root$typelib_dir" PYTHONPATH="$root$python_dir" /usr/bin/python3 - <<'PYTHON' ||
import os
import sys

import gi
gi.require_version("Zel", "1.0")
from gi.repository import Zel

root = os.environ["ZEL_ROOT"]
override_module = sys.modules.get("gi.overrides.Zel")
if override_module is None:
    sys.exit("gi loaded no override for Zel")
override = override_module.__file__
typelib = gi.Repository.get_default().get_typelib_path("Zel")
for what, path in (("override", override), ("typelib", typelib)):
    if not path.startswith(root):
        sys.exit(f"the {what} came from {path}, not from the packages")

camera = Zel.open("mock", exposure_time=0.001)
with camera.recording():
    frame = camera.grab_array()
expected = (camera.props.sensor_height, camera.props.sensor_width)
if frame.shape != expected:
    sys.exit(f"grab_array gave a {frame.shape} frame instead of {expected}")
PYTHON
  fail "the Python override does not work from the packages"

echo "check-deb: all packages work, unpacked into a throwaway root"
