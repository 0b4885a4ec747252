#!/usr/bin/python3
"""Opens the mock camera from Python, grabs a frame into a numpy array and
counts the frames of an asynchronous recording.

Run from a build tree with:

    GI_TYPELIB_PATH=build/src LD_LIBRARY_PATH=build/src \\
        ZEL_PLUGIN_PATH=build/plugins/mock /usr/bin/python3 examples/grab.py
"""

import threading
import time

import gi

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402

import numpy as np  # noqa: E402


def main():
    manager = Zel.PluginManager.new()
    camera = manager.get_camera("mock")
    width, height = camera.props.sensor_width, camera.props.sensor_height
    print(f"camera: {camera.props.name}, {width} x {height}")

    camera.props.frame_rate = 20.0

    camera.start_recording()
    frame = np.frombuffer(camera.grab().get_data(), dtype=np.uint8).reshape(height, width)
    camera.stop_recording()
    print(f"grabbed a frame of shape {frame.shape} and dtype {frame.dtype}, "
          f"{np.count_nonzero(frame == 255)} lit pixels in its stamp")

    # The callback runs on the camera's delivery thread.
    frames = 0
    lock = threading.Lock()

    def on_frame(camera, data):
        nonlocal frames
        with lock:
            frames += 1

    camera.props.transfer_asynchronously = True
    camera.set_grab_func(on_frame)
    camera.start_recording()
    time.sleep(1.0)
    camera.stop_recording()
    print(f"received {frames} frames in one second at {camera.props.frame_rate:g} fps")


if __name__ == "__main__":
    main()
