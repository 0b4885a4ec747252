#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The camera "aravis" from Python, against fake GigE Vision cameras of the
tests' fixture, each in a process of its own, in a network of this test's
own."""

import ctypes
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import gi

gi.require_version("Zel", "1.0")
from gi.repository import Gio, GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402

FAKE_GV = os.environ["ZEL_FAKE_GV"]
CLONE_NEWUSER, CLONE_NEWNET = 0x10000000, 0x40000000


def enter_own_network():
    """A network of this process's own, before any thread starts, so that
    tests that run at once never meet on a device's control port."""
    uid, gid = os.geteuid(), os.getegid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | (CLONE_NEWUSER if uid != 0 else 0)) != 0:
        print("# no network namespace: the fake cameras share 127.0.0.1")
        return
    if uid != 0:
        for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
            with open(f"/proc/self/{name}", "w") as file:
                file.write(text)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


enter_own_network()
SERIALS = iter(range(1000))


class Fake:
    """A fake GigE Vision camera in a process of its own; killed, it is a
    device that goes away."""

    def __init__(self, serial=None, *args):
        self.serial = serial or f"Y{os.getpid()}-{next(SERIALS)}"
        self.process = subprocess.Popen([FAKE_GV, "--serial", self.serial, "--pattern", *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.process.stdout.readline() == b"ready\n"

    @property
    def id(self):
        return "Aravis-Fake-" + self.serial

    def kill(self):
        self.process.kill()
        self.process.wait()

    def close(self):
        self.process.stdin.close()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _set(camera, key, value):
    """Sets a property of an open camera as Zel.open does, a refusal
    raising ValueError with the camera's words."""
    from gi.overrides import _zel
    _zel.set_from_text(camera, key.replace("_", "-"), str(value))


def pattern(frame_id, x, y, width, height):
    """The fixture's 8-bit pattern of a frame of the region (x, y, width,
    height), unbinned. The fake camera numbers its frames 1 to 65535 and
    then 1 again; the camera counts on past 65535."""
    block_id = (frame_id - 1) % 65535 + 1
    columns = np.arange(x, x + width, dtype=np.uint64)
    rows = np.arange(y, y + height, dtype=np.uint64)[:, None]
    return ((columns + 3 * rows + block_id) % 256).astype(np.uint8)


def frame_array(frame):
    """The pixels of a Zel.Frame of one byte a pixel."""
    data = np.frombuffer(bytes(frame.data), dtype=np.uint8)
    rows = [data[row * frame.stride:row * frame.stride + frame.width] for row in range(frame.height)]
    return np.array(rows)


class SameProgramTest(unittest.TestCase):
    """The program that runs on the mock camera runs on a GenICam device,
    with nothing changed but the name (and which device)."""

    def run_program(self, name, **properties):
        camera = Zel.open(name, roi_width=320, roi_height=240, **properties)
        with camera.recording():
            grabbed = camera.grab_frame()
        camera.props.transfer_asynchronously = True
        received = []
        camera.set_frame_callback(lambda array: received.append(array.copy()))
        with camera.recording():
            deadline = time.monotonic() + 10
            while len(received) < 5 and time.monotonic() < deadline:
                time.sleep(0.01)
        camera.set_frame_callback(None)
        return grabbed, received

    def test_mock_and_aravis(self):
        with Fake() as fake:
            for name, properties in (("mock", {}), ("aravis", {"device": fake.id})):
                grabbed, received = self.run_program(name, **properties)
                self.assertEqual((grabbed.width, grabbed.height), (320, 240))
                self.assertGreaterEqual(len(received), 5)
                self.assertEqual(received[0].shape, (240, 320))
                self.assertEqual(received[0].dtype, np.uint8)


class ExampleTest(unittest.TestCase):
    """The reference's example, on both cameras: in this test's network the
    fake camera is the first device found."""

    def test_example(self):
        script = os.path.join(os.environ["ZEL_EXAMPLES"], "any_camera.py")
        with Fake() as fake:
            for name, expected in (("mock", "mock camera"), ("aravis", fake.serial)):
                result = subprocess.run([sys.executable, script, name], capture_output=True,
                                        text=True, timeout=60, check=True)
                self.assertIn(expected, result.stdout)
                self.assertIn("frame 2: 320 × 240, complete", result.stdout)
                self.assertIn("of shape (240, 320)", result.stdout)


class AravisTest(unittest.TestCase):
    def setUp(self):
        self.fake = Fake()
        self.camera = Zel.open("aravis", device=self.fake.id, roi_width=64, roi_height=48,
                               roi_x0=5, roi_y0=7)

    def tearDown(self):
        del self.camera
        self.fake.close()

    def test_frames_byte_exact(self):
        with self.camera.recording():
            for _ in range(3):
                frame = self.camera.grab_frame()
                if frame.status != Zel.FrameStatus.COMPLETE:
                    continue
                self.assertEqual((frame.x, frame.y, frame.width, frame.height), (5, 7, 64, 48))
                expected = pattern(frame.camera_frame_id, 5, 7, 64, 48)
                np.testing.assert_array_equal(frame_array(frame), expected)

    def test_feature_by_name(self):
        with self.assertRaisesRegex(ValueError, "controlled by another"):
            Zel.open("aravis", device=self.fake.id)
        del self.camera
        camera = Zel.open("aravis", device=self.fake.id, feature="GainRaw", feature_value=4)
        self.assertEqual(camera.props.feature_value, "4")
        camera.props.feature_value = "5"
        self.assertEqual(camera.props.feature_value, "5")
        for settings, refusal in (({"feature": "GainRaw", "feature_value": 40}, "greater than allowed maximum"),
                                  ({"feature": "Nothing"}, "no feature “Nothing”"),
                                  ({"exposure_time": 60}, "greater than allowed maximum")):
            with self.assertRaisesRegex(ValueError, refusal):
                for key, value in settings.items():
                    _set(camera, key, value)
        self.assertEqual(camera.props.feature_value, "5")
        self.camera = camera

    def test_software_trigger(self):
        self.camera.props.trigger_mode = Zel.CameraTriggerMode.SOFTWARE
        self.camera.props.timeout = 5.0
        with self.camera.recording():
            threading.Timer(0.1, lambda: self.camera.trigger()).start()
            frame = self.camera.grab_frame()
            self.assertEqual((frame.width, frame.height), (64, 48))
        self.camera.props.timeout = 0.3
        with self.camera.recording():
            with self.assertRaises(GLib.Error) as raised:
                self.camera.grab_frame()
            self.assertTrue(raised.exception.matches(Zel.Camera.error_quark(), Zel.CameraError.TIMEOUT))

    def test_waiting_grab_interrupted(self):
        """A grab that waits for its software trigger (10 s) ends well
        before: Ctrl-C on the main thread raises KeyboardInterrupt, a cancel
        of its cancellable Gio's CANCELLED; the recording goes on and
        grabs what a trigger takes."""
        self.camera.props.trigger_mode = Zel.CameraTriggerMode.SOFTWARE
        self.camera.props.timeout = 10.0
        for ending in ("Ctrl-C", "cancel"):
            cancellable = Gio.Cancellable()
            interrupt = (lambda: os.kill(os.getpid(), signal.SIGINT)) if ending == "Ctrl-C" \
                else cancellable.cancel
            with self.subTest(ending=ending), self.camera.recording():
                timer = threading.Timer(0.2, interrupt)
                started = time.monotonic()
                timer.start()
                try:
                    self.camera.grab_frame(cancellable)
                    outcome = None
                except KeyboardInterrupt:
                    outcome = "KeyboardInterrupt"
                except GLib.Error as error:
                    outcome = "CANCELLED" if error.matches(Gio.io_error_quark(),
                                                           Gio.IOErrorEnum.CANCELLED) else str(error)
                timer.join()
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual(outcome, "KeyboardInterrupt" if ending == "Ctrl-C" else "CANCELLED")
                self.assertTrue(self.camera.is_recording())
                threading.Timer(0.1, self.camera.trigger).start()
                frame = self.camera.grab_frame()
                self.assertEqual((frame.width, frame.height), (64, 48))

    def test_device_lost_and_back(self):
        serial = self.fake.serial
        with self.assertRaises(GLib.Error) as raised:
            with self.camera.recording():
                frames = self.camera.frames()
                next(frames)
                self.fake.kill()
                for _ in frames:
                    pass
        self.assertTrue(raised.exception.matches(Zel.Camera.error_quark(), Zel.CameraError.FAILED))
        self.assertIn(serial, raised.exception.message)

        # Asynchronous: the recording ends by itself, with the reason.
        self.fake = Fake(serial)
        ended = []
        self.camera.connect("recording-ended", lambda camera, reason: ended.append(reason))
        self.camera.props.transfer_asynchronously = True
        received = []
        self.camera.set_frame_callback(lambda array: received.append(array.shape))
        self.camera.start_recording()
        deadline = time.monotonic() + 10
        while not received and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(received)
        self.fake.kill()
        # The end's handlers come first, while it still counts as recording.
        self.assertTrue(self.camera.wait_recording(15))
        self.assertEqual(len(ended), 1)
        self.assertIn(serial, ended[0].message)
        self.assertFalse(self.camera.props.is_recording)
        self.camera.set_frame_callback(None)
        self.fake = Fake(serial)


class LostPacketsTest(unittest.TestCase):
    def test_incomplete_frames_marked_and_counted(self):
        with Fake(None, "--loss", "0.02") as fake:
            camera = Zel.open("aravis", device=fake.id, roi_width=128, roi_height=128,
                              packet_resend=False, frame_rate=100)
            statuses = []
            with camera.recording():
                for _ in range(30):
                    frame = camera.grab_frame()
                    statuses.append(frame.status)
                    if frame.status == Zel.FrameStatus.INCOMPLETE:
                        self.assertGreater(frame.missing, 0)
                    else:
                        self.assertEqual(frame.missing, 0)
            incomplete = statuses.count(Zel.FrameStatus.INCOMPLETE)
            self.assertGreater(incomplete, 0)
            self.assertLess(incomplete, len(statuses))
            self.assertEqual(camera.props.frames_incomplete, incomplete)


if __name__ == "__main__":
    unittest.main()
