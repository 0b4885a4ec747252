#!/bin/sh
# The host exports only zel_* names, the plugin only its factory and its
# type getter: nothing else leaks from either library.
set -eu
host=$1
plugin=$2
status=0

defined () {
  nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' | sort
}

extra=$(defined "$host" | grep -v '^zel_' || true)
if [ -n "$extra" ]; then
  echo "host exports names outside zel_*:"; echo "$extra"; status=1
fi

plugin_exports=$(defined "$plugin" | tr '\n' ' ')
if [ "$plugin_exports" != "zel_camera_impl_new zel_mock_camera_get_type " ]; then
  echo "plugin exports: $plugin_exports"; status=1
fi

for symbol in zel_camera_get_type zel_camera_props zel_plugin_manager_get_camera; do
  defined "$host" | grep -qx "$symbol" || { echo "host lacks $symbol"; status=1; }
done

[ $status -eq 0 ] && echo "exports ok"
exit $status
