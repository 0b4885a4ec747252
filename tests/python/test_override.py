# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python layer: Zel.open, recordings as context managers, numpy frames
and frame callbacks, as a script uses them."""

import faulthandler
import os
import subprocess
import sys
import threading
import time
import tracemalloc
import warnings
import weakref

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402

HEIGHT, WIDTH = 480, 640

# The camera's digits, drawn as it draws them, to read stamps back.
FONT = [
    ".##. ..#. .##. .##. #... #### .### #### .##. .##.",
    "#..# .##. #..# #..# #..# #... #... ...# #..# #..#",
    "#..# ..#. ..#. ..#. #### .##. ###. ..#. .##. .###",
    "#..# ..#. .#.. #..# ...# ...# #..# .#.. #..# ...#",
    ".##. ..#. #### .##. ...# ###. .##. #... .##. ###.",
]
GLYPHS = {"".join(row[5 * d:5 * d + 4] for row in FONT): d for d in range(10)}


def stamp(frame):
    """The number stamped on a frame, or None."""
    number = 0
    for position in range(8):
        box = frame[10:15, 10 + 5 * position:14 + 5 * position]
        drawn = "".join("#" if pixel == 0xFF else "." for pixel in box.flat)
        if drawn not in GLYPHS:
            return None
        number = number * 10 + GLYPHS[drawn]
    return number


@pytest.fixture
def camera():
    return Zel.open("mock")


def test_open_sets_properties():
    camera = Zel.open("mock", frame_rate=30, roi_width=320, transfer_asynchronously=True)
    assert camera.props.frame_rate == 30.0
    assert camera.props.roi_width == 320
    assert camera.props.transfer_asynchronously


@pytest.mark.parametrize("name, properties, error, message", [
    ("nosuchcamera", {}, GLib.Error, "No camera named “nosuchcamera”; available: mock, replay"),
    ("mock", {"no_such": 1}, ValueError, "has no property “no-such”"),
    ("mock", {"frame_rate": 500}, ValueError, "500 is out of range for property “frame-rate”"),
    ("mock", {"sensor_width": 10}, ValueError, "property “sensor-width” is read-only"),
    ("mock", {"sensor_horizontal_binning": 2}, ValueError, "the camera did not take 2"),
])
def test_open_errors(name, properties, error, message):
    with pytest.raises(error) as caught:
        Zel.open(name, **properties)
    assert message in str(caught.value)


def test_recording_stops_when_the_block_raises(camera):
    with pytest.raises(KeyError):
        with camera.recording():
            assert camera.is_recording()
            raise KeyError("out of the block")
    assert not camera.is_recording()

    # A block that stopped the recording itself leaves the way out quiet.
    with camera.recording():
        camera.stop_recording()
    assert not camera.is_recording()


def test_frames_carry_their_numbers(camera):
    with camera.recording():
        frames = list(camera.frames(5))
    assert [stamp(frame) for frame in frames] == [0, 1, 2, 3, 4]
    assert all(frame.shape == (HEIGHT, WIDTH) and frame.dtype == np.uint8 for frame in frames)
    with pytest.raises(GLib.Error):
        next(camera.frames())   # outside a recording


@pytest.mark.parametrize("out, fault", [
    (np.full((HEIGHT, WIDTH + 1), 7, np.uint8), "wrong shape"),
    (np.full((HEIGHT, WIDTH), 7, np.uint16), "wrong dtype"),
    (np.full((WIDTH, HEIGHT), 7, np.uint8).T, "not C-contiguous"),
    (np.full((HEIGHT, 2 * WIDTH), 7, np.uint8)[:, ::2], "not C-contiguous"),
    (np.full(HEIGHT * WIDTH, 7, np.uint8), "wrong shape"),
])
def test_grab_into_a_wrong_array_is_refused(camera, out, fault):
    with camera.recording():
        with pytest.raises(ValueError, match=fault):
            camera.grab_array(out=out)
    assert (out == 7).all()


def test_grab_into_a_read_only_array_is_refused(camera):
    out = np.full((HEIGHT, WIDTH), 7, np.uint8)
    out.flags.writeable = False
    with camera.recording():
        with pytest.raises(ValueError, match="read-only"):
            camera.grab_array(out=out)
    assert (out == 7).all()


def test_grab_into_an_array_fills_it_without_allocating(camera):
    out = np.full((HEIGHT, WIDTH), 7, np.uint8)
    with camera.recording():
        camera.grab_array(out=out)
        tracemalloc.start()
        result = camera.grab_array(out=out)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    assert result is out
    assert stamp(out) == 1
    assert np.count_nonzero(out) == 7 * 10 + 6   # 00000001 on a blank frame
    assert peak < HEIGHT * WIDTH // 10


def open_async(frame_rate=100):
    """An asynchronous mock camera; None keeps the starting 100000 fps."""
    camera = Zel.open("mock", transfer_asynchronously=True)
    if frame_rate is not None:
        camera.props.frame_rate = frame_rate
    return camera


def test_callback_receives_arrays():
    camera = open_async()
    camera.props.roi_width, camera.props.roi_height = 320, 240
    arrived = threading.Event()
    shapes = []

    def on_frame(array):
        shapes.append((array.shape, array.dtype, array.any()))
        arrived.set()

    camera.set_frame_callback(on_frame)
    with camera.recording():
        assert arrived.wait(10)
    assert shapes[0] == ((240, 320), np.uint8, False)
    assert threading.current_thread() is threading.main_thread()

    camera.set_frame_callback(None)
    count = len(shapes)
    with camera.recording():
        camera.props.frame_rate  # a moment without a callback
    assert len(shapes) == count


def test_callback_that_raises_is_reported_once_per_recording():
    camera = open_async()
    calls = []
    enough = threading.Event()

    def on_frame(array):
        calls.append(array.shape)
        if len(calls) >= 5:
            enough.set()
        raise ZeroDivisionError("in the callback")

    camera.set_frame_callback(on_frame)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            calls.clear()
            enough.clear()
            with camera.recording():
                assert enough.wait(10), "delivery stopped after the exception"
    reports = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(reports) == 2
    assert "ZeroDivisionError: in the callback" in str(reports[0].message)
    assert "Traceback" in str(reports[0].message)


def test_rounds_of_stop_and_drop_never_deadlock():
    """200 rounds: start, a callback runs (and holds the interpreter lock
    for a while), then a stop from here, a stop from the callback, or a drop
    of the last reference; a deadlock ends the process with a traceback."""
    for round_number in range(200):
        faulthandler.dump_traceback_later(20, exit=True)
        camera = open_async(frame_rate=100 if round_number % 2 else None)
        running = threading.Event()
        how = round_number % 3

        # Through a weak reference: a callback that holds its camera keeps
        # it alive.
        def on_frame(array, camera_ref=weakref.ref(camera), how=how):
            running.set()
            sum(range(2000))
            camera = camera_ref()
            if how == 1 and camera is not None and camera.is_recording():
                camera.stop_recording()

        camera.set_frame_callback(on_frame)
        camera.start_recording()
        assert running.wait(10)
        if how == 0:
            camera.stop_recording()
        gone = weakref.ref(camera)
        del camera
        # A callback that runs now holds the camera until it returns.
        deadline = time.monotonic() + 10
        while gone() is not None and time.monotonic() < deadline:
            time.sleep(0.001)
        assert gone() is None, "the camera outlived its last reference"
        faulthandler.cancel_dump_traceback_later()


def test_two_cameras_at_once():
    cameras = [open_async(), open_async()]
    counts = [0, 0]
    done = threading.Event()

    def counter(index):
        def on_frame(array):
            counts[index] += 1
            if min(counts) >= 10:
                done.set()
        return on_frame

    for index, camera in enumerate(cameras):
        camera.set_frame_callback(counter(index))
    with cameras[0].recording(), cameras[1].recording():
        assert done.wait(10)
    assert min(counts) >= 10


def test_interpreter_exit_during_a_recording():
    script = (
        "import threading\n"
        "from gi.repository import Zel\n"
        "camera = Zel.open('mock', transfer_asynchronously=True)\n"
        "running = threading.Event()\n"
        "def on_frame(array):\n"
        "    running.set()\n"
        "    sum(range(1000))\n"
        "camera.set_frame_callback(on_frame)\n"
        "camera.start_recording()\n"
        "running.wait(10)\n"
        "print('leaving')\n"
    )
    for _ in range(5):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=30, env=os.environ)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "leaving\n"
