#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The host library from Python, through GObject Introspection."""

import threading
import time
import unittest

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402

WIDTH, HEIGHT = 640, 480

# The two glyphs the first frames show, drawn as the camera's font has them.
GLYPHS = {
    0: [".##.", "#..#", "#..#", "#..#", ".##."],
    1: ["..#.", ".##.", "..#.", "..#.", "..#."],
}


def glyph_at(frame, position):
    """The digit in one of the stamp's eight boxes, or None."""
    box = frame[10:15, 10 + 5 * position:14 + 5 * position]
    drawn = ["".join("#" if pixel == 0xFF else "." for pixel in row) for row in box]
    for digit, glyph in GLYPHS.items():
        if drawn == glyph:
            return digit
    return None


def open_mock():
    return Zel.PluginManager.new().get_camera("mock")


class PropertyTest(unittest.TestCase):
    def test_read(self):
        camera = open_mock()
        self.assertEqual(camera.props.name, "mock camera")
        self.assertEqual((camera.props.sensor_width, camera.props.sensor_height), (WIDTH, HEIGHT))
        self.assertEqual(camera.props.frame_rate, 100000.0)
        self.assertEqual(camera.get_unit("frame-rate"), Zel.Unit.FRAMES_PER_SECOND)
        self.assertFalse(camera.props.is_recording)

    def test_write(self):
        camera = open_mock()
        camera.props.frame_rate = 30.0
        camera.props.roi_width = 320
        camera.set_property("exposure-time", 0.25)
        self.assertEqual(camera.props.frame_rate, 30.0)
        self.assertEqual(camera.props.roi_width, 320)
        self.assertEqual(camera.get_property("exposure-time"), 0.25)
        self.assertEqual(camera.props.sensor_width, WIDTH)

    def test_frame_rate_range_refused(self):
        camera = open_mock()
        pspec = camera.find_property("frame-rate")
        self.assertEqual((pspec.minimum, pspec.maximum, pspec.default_value), (1.0, 100.0, 100.0))
        camera.props.frame_rate = 30.0
        for refused in (0.0, 150.0):
            camera.props.frame_rate = refused   # GLib warns and keeps the value
            self.assertEqual(camera.props.frame_rate, 30.0)


class GrabTest(unittest.TestCase):
    def test_grab_stamped(self):
        camera = open_mock()
        camera.start_recording()
        frames = [camera.grab_array() for _ in range(2)]
        camera.stop_recording()

        for number, frame in enumerate(frames):
            self.assertEqual(frame.shape, (HEIGHT, WIDTH))
            self.assertEqual([glyph_at(frame, p) for p in range(8)], [0] * 7 + [number])

    def test_errors_are_exceptions(self):
        with self.assertRaises(GLib.Error) as caught:
            Zel.PluginManager.new().get_camera("nosuchcamera")
        self.assertTrue(caught.exception.matches(Zel.PluginManager.error_quark(),
                                                 Zel.PluginManagerError.NOT_FOUND))
        self.assertIn("available: mock, replay", caught.exception.message)

        camera = open_mock()
        with self.assertRaises(GLib.Error) as caught:
            camera.grab_array()
        self.assertTrue(caught.exception.matches(Zel.Camera.error_quark(),
                                                 Zel.CameraError.NOT_RECORDING))


class AsynchronousTest(unittest.TestCase):
    def test_frames_counted(self):
        camera = open_mock()
        received = []
        threads = set()
        lock = threading.Lock()

        def on_frame(frame):
            with lock:
                received.append((frame.shape, bool(frame.any())))
                threads.add(threading.get_ident())

        camera.props.frame_rate = 10.0
        camera.props.transfer_asynchronously = True
        camera.set_frame_callback(on_frame)
        start = time.monotonic()
        camera.start_recording()
        deadline = start + 10
        while len(received) < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        camera.stop_recording()
        seconds = time.monotonic() - start
        count = len(received)
        time.sleep(0.2)

        # Each frame a pause of 100 ms after the last: no more than the
        # time allows, however late any of them came.
        self.assertGreaterEqual(count, 5)
        self.assertLessEqual(count, 1 + 10 * seconds)
        self.assertEqual(len(received), count, "a frame arrived after the stop")
        self.assertTrue(all(r == ((HEIGHT, WIDTH), False) for r in received))
        self.assertNotIn(threading.get_ident(), threads)


class CallbackRulesTest(unittest.TestCase):
    """What a Python callback may do to its own camera."""

    ROUNDS = 200

    def open_async(self):
        camera = open_mock()
        camera.props.transfer_asynchronously = True
        return camera

    def test_stop_from_callback(self):
        camera = self.open_async()
        for _ in range(self.ROUNDS):
            done = threading.Event()
            outcome = []

            def on_frame(frame, cam=camera):
                if done.is_set():
                    outcome.append("late")
                    return
                outcome.append(cam.stop_recording())
                outcome.append(cam.props.is_recording)
                done.set()

            camera.set_frame_callback(on_frame)
            camera.start_recording()
            self.assertTrue(done.wait(10), "no frame arrived")
            with self.assertRaises(GLib.Error) as caught:
                camera.stop_recording()
            self.assertTrue(caught.exception.matches(Zel.Camera.error_quark(),
                                                     Zel.CameraError.NOT_RECORDING))
            self.assertEqual(outcome, [True, False])

    def test_drop_from_callback(self):
        for _ in range(self.ROUNDS):
            holder = [self.open_async()]
            done = threading.Event()

            def on_frame(frame):
                if holder:
                    holder.clear()   # the last reference goes inside the callback
                    done.set()

            holder[0].set_frame_callback(on_frame)
            holder[0].start_recording()
            self.assertTrue(done.wait(10), "no frame arrived")

    def test_drop_while_callback_runs(self):
        for _ in range(self.ROUNDS // 4):
            camera = self.open_async()
            running = threading.Event()

            def on_frame(frame):
                running.set()
                sum(range(20000))   # holds the interpreter lock for a while

            camera.set_frame_callback(on_frame)
            camera.start_recording()
            self.assertTrue(running.wait(10), "no frame arrived")
            del camera


if __name__ == "__main__":
    unittest.main(verbosity=2)
