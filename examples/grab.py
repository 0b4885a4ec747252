#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Opens the mock camera from Python, grabs frames into numpy arrays that
say which frame they hold, checks their stamps, and counts the frames of
an asynchronous recording by their numbers.

Run it from the source folder, in the build tree's environment, with:

    meson devenv -C build -w . /usr/bin/python3 examples/grab.py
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
        print(f"grabbed frame {frame.sequence} of shape {frame.shape} and dtype {frame.dtype}, "
              f"{np.count_nonzero(frame == 255)} lit pixels in its stamp")

        # The stamp is the frame's running number: none lost, none repeated.
        stamps = [Zel.read_stamp(f) for f in camera.frames(10)]
        print(f"grabbed 10 more frames, stamped {stamps[0]} to {stamps[-1]}")

        # Into one array, again and again: no allocation per frame.
        out = np.empty_like(frame)
        for _ in range(10):
            camera.grab_array(out=out)
        print(f"grabbed 10 more into one array, the last frame {out.sequence}")

    # A region's frames are its rectangle, and know where it lies.
    camera.props.roi_width, camera.props.roi_height = 320, 240
    camera.props.roi_x0, camera.props.roi_y0 = 8, 8
    with camera.recording():
        frame = camera.grab_array()
    print(f"a region's frame {frame.sequence}: shape {frame.shape} at column {frame.x}, "
          f"row {frame.y}, stamped {Zel.read_stamp(frame)}")

    # The callback runs on the camera's delivery thread; its frames are
    # blank, and their numbers show any the camera dropped.
    numbers = []
    lock = threading.Lock()

    def on_frame(frame):
        with lock:
            numbers.append(frame.sequence)

    camera.props.transfer_asynchronously = True
    camera.set_frame_callback(on_frame)
    with camera.recording():
        time.sleep(1.0)
    print(f"received {len(numbers)} frames in one second at {camera.props.frame_rate:g} fps, "
          f"{numbers[-1] - numbers[0] + 1 - len(numbers)} dropped")


if __name__ == "__main__":
    main()
