#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Takes frames from the camera named on the command line: "mock" without a
device, "aravis" on the first GenICam camera it finds. Nothing else changes
between them."""

import sys
import time

import gi

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402

camera = Zel.open(sys.argv[1] if len(sys.argv) > 1 else "mock",
                  roi_width=320, roi_height=240, exposure_time=0.01)
print(f"camera: {camera.props.name}")

with camera.recording():
    for _ in range(3):
        frame = camera.grab_frame()
        print(f"frame {frame.sequence}: {frame.width} × {frame.height},",
              "complete" if frame.is_complete() else "incomplete")

shapes = []
camera.props.transfer_asynchronously = True
camera.set_frame_callback(lambda array: shapes.append(array.shape))   # on the delivery thread
with camera.recording():
    time.sleep(1)
camera.set_frame_callback(None)
print(f"received {len(shapes)} frames of shape {shapes[0]} in one second")
