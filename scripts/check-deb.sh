#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks built Debian packages without installing them: each is unpacked
# into a throwaway root, and the tools, the GStreamer element, the typelib
# and the Python override are used from there, at the paths their loaders
# look in once the packages are installed. Each check's result goes to
# DEB_DIR/check-deb.json, one JSON object a line ({"name", "suite",
# "result"}, as meson's testlog.json), for make test's summary.
#   check-deb.sh DEB_DIR
set -eu

deb_dir=$1
top=$(cd "$(dirname "$0")/.." && pwd)
results="$deb_dir/check-deb.json"
root=$(mktemp -d "${TMPDIR:-/tmp}/zel-deb-root-XXXXXX")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zel-deb-scratch-XXXXXX")
trap 'rm -rf "$root" "$scratch"' EXIT
trap 'exit 130' INT TERM HUP

# The check under way, whose result is written when it ends: OK when the
# next one begins or the script gets to its end, FAIL or SKIP when it says so.
current=""
: > "$results"

record () {
  if [ -n "$current" ]; then
    name=$(printf '%s' "$current" | sed 's/[\\"]/\\&/g')
    printf '{"name": "check-deb / %s", "suite": "check-deb", "result": "%s"}\n' "$name" "$1" >> "$results"
  fi
  current=""
}

fail () {
  echo "check-deb: $*" >&2
  record FAIL
  exit 1
}

skip () {
  echo "check-deb: skipped: $*"
  record SKIP
}

check () {
  record OK
  current=$1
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
for plugin in mock replay sim aravis stream; do
  [ -f "$root$plugindir/libzel$plugin.so" ] || fail "libzel$plugin.so is not in $plugindir"
done

check "libzel1 does not pull in Aravis; libzel1-aravis does"
for deb in $debs; do
  case $(basename "$deb") in
    libzel1_*) dpkg-deb -f "$deb" Depends | grep -q aravis && fail "libzel1 depends on Aravis" ;;
    libzel1-aravis_*) dpkg-deb -f "$deb" Depends | grep -q libaravis ||
                        fail "libzel1-aravis does not depend on libaravis" ;;
  esac
done

check "zel-info finds every packaged camera"
packaged=$(cd "$root$plugindir" && ls libzel*.so | sed 's/^libzel//; s/\.so$//' | LC_ALL=C sort)
cameras=$("$root/usr/bin/zel-info" | grep -v '^ ' | LC_ALL=C sort)
[ -n "$cameras" ] && [ "$cameras" = "$packaged" ] ||
  fail "zel-info lists: $cameras; packaged: $packaged"
"$root/usr/bin/zel-info" mock | grep -q '^frame-rate ' || fail "zel-info mock shows no frame-rate"

check "the GenICam camera grabs from a fake GigE Vision camera, in a network of its own"
if [ "$(id -u)" -eq 0 ]; then own_network="unshare --net"; else own_network="unshare --user --map-root-user --net"; fi
if ! command -v arv-fake-gv-camera-0.8 >/dev/null; then
  skip "no arv-fake-gv-camera-0.8 (aravis-tools)"
elif ! $own_network true 2>/dev/null; then
  skip "no network namespace for the fake camera"
else
  $own_network sh -c '
    ip link set lo up || exit 1
    arv-fake-gv-camera-0.8 -i 127.0.0.1 -s DEB > /dev/null 2>&1 &
    fake=$!
    status=1
    for try in 1 2 3 4 5; do
      sleep 0.5
      "$1/usr/bin/zel-grab" aravis --set device=Aravis-Fake-DEB -n 3 -o "$2/fake.pgm" -q &&
        { status=0; break; }
    done
    kill $fake
    exit $status' sh "$root" "$scratch" || fail "zel-grab aravis did not grab from the fake camera"
  head -c 2 "$scratch/fake.pgm" | grep -q P5 || fail "zel-grab aravis wrote no PGM"
fi

check "zel-grab records and verifies, and replay plays it back"
"$root/usr/bin/zel-grab" mock -n 5 -o "$scratch/frames.tif" --verify -q ||
  fail "zel-grab mock failed"
"$root/usr/bin/zel-grab" replay --set source="$scratch/frames.tif" -n 5 --verify -q ||
  fail "zel-grab replay failed"

check "the man pages are installed"
for page in zel-info zel-grab; do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || fail "no man page for $page"
done

check "the reference finds its search index, its pages and its project links"
doc_deb=$(echo "$debs" | tr ' ' '\n' | grep '/zel-doc_')
ZEL_DOC="$root/usr/share/doc/zel-1.0" ZEL_DEVHELP="$root/usr/share/devhelp/books/zel-1.0" \
  ZEL_HOMEPAGE=$(dpkg-deb -f "$doc_deb" Homepage) \
  ZEL_BROWSER=$(sed -n 's/^Vcs-Browser: *//p' "$top/debian/control") \
  /usr/bin/python3 - <<'PYTHON' || fail "the installed reference is broken"
import html.parser
import json
import os
import re
import sys
import urllib.parse

doc = os.environ["ZEL_DOC"]


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []    # href and src, as written
        self.fields = {}   # the index page's meta table: name -> link
        self.field = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("href", "src"):
            if attrs.get(name):
                self.links.append(attrs[name])
        if tag == "a" and self.field is not None:
            self.fields[self.field] = attrs.get("href", "")
            self.field = None

    def handle_data(self, data):
        if self.lasttag == "em" and data.strip():
            self.field = data.strip()


def fault(message):
    sys.exit(f"check-deb: {message}")


# Every page's own links reach a file, as a browser opening it would
# (a compressed file is not found under its name).
pages = sorted(name for name in os.listdir(doc) if name.endswith(".html"))
index = None
for name in pages:
    page = Page()
    with open(os.path.join(doc, name), encoding="utf-8") as source:
        page.feed(source.read())
    if name == "index.html":
        index = page
    for link in page.links:
        parts = urllib.parse.urlsplit(link)
        if parts.scheme or parts.netloc or not parts.path:
            continue
        if not os.path.isfile(os.path.join(doc, urllib.parse.unquote(parts.path))):
            fault(f"{name} links to {parts.path}, which is not installed")
if index is None:
    fault("no index.html")

# The search: the index page loads search.js, which fetches the index
# beside the page; uncompressed, and JSON.
if "search.js" not in index.links:
    fault("index.html does not load search.js")
with open(os.path.join(doc, "search.js"), encoding="utf-8") as source:
    fetched = re.findall(r"fetchJSON\('([^']+)'", source.read())
if not fetched:
    fault("search.js fetches no search index")
for name in fetched:
    for folder in (doc, os.environ["ZEL_DEVHELP"]):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            fault(f"the search index {path} is not installed (compressed: {os.path.isfile(path + '.gz')})")
    with open(os.path.join(doc, name), encoding="utf-8") as source:
        if not json.load(source).get("symbols"):
            fault(f"the search index {name} lists no symbols")

# The project's links are the package's Homepage and the source's
# Vcs-Browser (binary packages do not carry that field).
for field, wanted in (("Website", os.environ["ZEL_HOMEPAGE"]), ("Source", os.environ["ZEL_BROWSER"])):
    if not wanted or index.fields.get(field) != wanted:
        fault(f"index.html gives {field} {index.fields.get(field)!r}, the package {wanted!r}")
PYTHON

check "the GStreamer element is where GStreamer looks, and streams"
gst_dir=$(pkg-config --variable=pluginsdir gstreamer-1.0)
[ -f "$root$gst_dir/libgstzel.so" ] || fail "libgstzel.so is not in $gst_dir"
# Of this system's plugins only fakesink's, through a folder of one link:
# the others that this machine may have are no part of the check.
mkdir "$scratch/gst-system"
ln -s "$gst_dir/libgstcoreelements.so" "$scratch/gst-system/"
export GST_PLUGIN_PATH_1_0="$root$gst_dir" GST_PLUGIN_SYSTEM_PATH_1_0="$scratch/gst-system" \
  GST_REGISTRY_1_0="$scratch/registry.bin"
gst-inspect-1.0 zelsrc | grep -q "Filename *$root$gst_dir/libgstzel.so" ||
  fail "gst-inspect-1.0 does not find zelsrc in $root$gst_dir"
gst-launch-1.0 -q zelsrc camera=mock num-buffers=10 ! fakesink > "$scratch/gst" 2>&1 ||
  { cat "$scratch/gst" >&2; fail "zelsrc does not stream"; }
gst-inspect-1.0 videotestsrc > /dev/null 2>&1 && fail "gst-inspect-1.0 loaded more of this system's plugins than fakesink's"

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

check "pytest finds the plugin through its entry point, beside its module"
[ -f "$root$python_dir/zel_pytest.py" ] || fail "zel_pytest.py is not in $python_dir"
ZEL_ROOT="$root$python_dir" PYTHONPATH="$root$python_dir" /usr/bin/python3 - <<'PYTHON' ||
import importlib.metadata
import os
import sys

root = os.environ["ZEL_ROOT"]
points = [p for p in importlib.metadata.entry_points(group="pytest11") if p.name == "zel_pytest"]
if len(points) != 1:
    sys.exit(f"{len(points)} pytest11 entry points named zel_pytest")
module = points[0].load()
metadata = points[0].dist.locate_file("zel_pytest.py")
for what, path in (("plugin", module.__file__), ("entry point's distribution", str(metadata))):
    if os.path.dirname(os.path.abspath(path)) != root:
        sys.exit(f"the {what} is at {path}, not in {root}")
PYTHON
  fail "pytest's entry point for zel_pytest is not in the packages"

check "the pytest plugin's tests pass on the packages"
GI_TYPELIB_PATH="$root$typelib_dir" PYTHONPATH="$root$python_dir" TMPDIR="$scratch" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$(dirname "$0")/../tests/python/test_pytest_plugin.py" \
  > "$scratch/pytest" 2>&1 || { cat "$scratch/pytest" >&2; fail "the pytest plugin fails from the packages"; }

check "the examples are in zel-doc, and build and run as the reference says"
# Every example of the source tree, as the reference quotes it.
examples=/usr/share/doc/zel-doc/examples
for source in "$top"/examples/*.c "$top"/examples/*.py; do
  [ -f "$root$examples/$(basename "$source")" ] || fail "$(basename "$source") is not in $examples"
  cmp -s "$source" "$root$examples/$(basename "$source")" ||
    fail "$examples/$(basename "$source") differs from examples/$(basename "$source")"
done
# The reference's line, `cc ... $(pkg-config --cflags --libs zel)`, with
# libzel-dev's zel.pc moved to the throwaway root.
mkdir "$scratch/pkgconfig"
sed "s|^prefix=.*|prefix=$root/usr|" "$root$libdir/pkgconfig/zel.pc" > "$scratch/pkgconfig/zel.pc"
flags=$(PKG_CONFIG_PATH="$scratch/pkgconfig" pkg-config --cflags --libs zel) ||
  fail "pkg-config --cflags --libs zel fails"
# shellcheck disable=SC2086
cc -o "$scratch/any-camera" "$root$examples/any-camera.c" $flags > "$scratch/cc" 2>&1 ||
  { cat "$scratch/cc" >&2; fail "$examples/any-camera.c does not build"; }
"$scratch/any-camera" mock > "$scratch/any-camera.out" 2>&1 ||
  { cat "$scratch/any-camera.out" >&2; fail "any-camera mock failed"; }
head -n 1 "$scratch/any-camera.out" | grep -qx 'camera: mock camera' ||
  fail "any-camera mock printed: $(head -n 1 "$scratch/any-camera.out")"
ZEL_ROOT="$root" GI_TYPELIB_PATH="$root$typelib_dir" PYTHONPATH="$root$python_dir" \
  /usr/bin/python3 "$root$examples/any_camera.py" mock > "$scratch/any_camera.out" 2>&1 ||
  { cat "$scratch/any_camera.out" >&2; fail "any_camera.py mock failed"; }
head -n 1 "$scratch/any_camera.out" | grep -qx 'camera: mock camera' ||
  fail "any_camera.py mock printed: $(head -n 1 "$scratch/any_camera.out")"

record OK
echo "check-deb: all packages work, unpacked into a throwaway root"
