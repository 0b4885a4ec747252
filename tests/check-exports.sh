#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The host exports only zel_* names, each plugin only its factory, its
# descriptor (when it has one) and its type getter: nothing else leaks from any library.
set -eu
host=$1
mock=$2
replay=$3
aravis=${4:-}
faults=${5:-}
status=0

defined () {
  nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' | sort
}

extra=$(defined "$host" | grep -v '^zel_' || true)
if [ -n "$extra" ]; then
  echo "host exports names outside zel_*:"; echo "$extra"; status=1
fi

check_plugin () {
  exports=$(defined "$1" | tr '\n' ' ')
  if [ "$exports" != "$2 " ]; then
    echo "plugin $1 exports: $exports"; status=1
  fi
}
check_plugin "$mock" "zel_camera_impl_new zel_mock_camera_get_type"
check_plugin "$replay" "zel_camera_impl_new zel_plugin_descriptor zel_replay_camera_get_type"
if [ -n "$aravis" ]; then
  check_plugin "$aravis" "zel_aravis_camera_get_type zel_camera_impl_new zel_plugin_descriptor"
fi

if [ -n "$faults" ]; then
  check_plugin "$faults" "zel_camera_impl_new zel_faults_camera_get_type zel_plugin_descriptor"
fi
for symbol in zel_camera_get_type zel_camera_props zel_plugin_manager_get_camera; do
  defined "$host" | grep -qx "$symbol" || { echo "host lacks $symbol"; status=1; }
done

[ $status -eq 0 ] && echo "exports ok"
exit $status
