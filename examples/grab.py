#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Opens the mock camera from Python, grabs frames into numpy arrays and
counts the frames of an asynchronous recording.

Run from a build tree with:

    GI_TYPELIB_PATH=build/src LD_LIBRARY_PATH=build/src \\
        ZEL_PLUGIN_PATH=build/plugins/mock PYTHONPATH=python:build/python \\
        /usr/bin/python3 examples/grab.py
"""

import threading
import time

import gi

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402

import numpy as np  # noqa: E402


def main():
    camera = Zel.open("mock", frame_rate=20)
    print(f"camera: {camera.props.name}, {camera.props.sensor_width} x {camera.props.sensor_height}")

    with camera.recording():
        frame = camera.grab_array()
        print(f"grabbed a frame of shape {frame.shape} and dtype {frame.dtype}, "
              f"{np.count_nonzero(frame == 255)} lit pixels in its stamp")

        brightest = max(int(f.max()) for f in camera.frames(10))
        print(f"grabbed 10 more frames, brightest pixel {brightest}")

        # Into one array, again and again: no allocation per frame.
        out = np.empty_like(frame)
        for _ in range(10):
            camera.grab_array(out=out)
        print("grabbed 10 more into one array")

    # The callback runs on the camera's delivery thread.
    frames = 0
    lock = threading.Lock()

    def on_frame(array):
        nonlocal frames
        with lock:
            frames += 1

    camera.props.transfer_asynchronously = True
    camera.set_frame_callback(on_frame)
    with camera.recording():
        time.sleep(1.0)
    print(f"received {frames} frames in one second at {camera.props.frame_rate:g} fps")


if __name__ == "__main__":
    main()
