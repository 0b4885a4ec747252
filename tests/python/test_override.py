# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python layer: Zel.open, recordings as context managers, numpy frames
and frame callbacks, as a script uses them."""

import faulthandler
import json
import os
import re
import subprocess
import sys
import threading
import time
import tracemalloc
import warnings
import weakref

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, GObject, Zel  # noqa: E402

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


def test_open_refusals_with_own_log_writer():
    """A program that sends GLib's messages to a structured log writer of
    its own (which a process sets once: hence a process of its own) gets a
    keyword that the camera refuses as a ValueError with the camera's
    reason; its log has the mock camera's own invalid-property warning and
    nothing of the refusals."""
    result = run_python(
        "import ctypes, json\n"
        "from gi.repository import GLib, Zel\n"
        "logged = []\n"
        "def writer(level, fields, n_fields, user_data):\n"
        "    logged.extend(ctypes.string_at(f.value).decode() for f in fields\n"
        "                  if f.key == 'MESSAGE')\n"
        "    return GLib.LogWriterOutput.HANDLED\n"
        "GLib.log_set_writer_func(writer, None)\n"
        "refused = []\n"
        "for name, keywords in [('replay', {'source': '/nonexistent'}),\n"
        "                       ('mock', {'sensor_horizontal_binning': 2})]:\n"
        "    try:\n"
        "        Zel.open(name, **keywords)\n"
        "        refused.append(None)\n"
        "    except ValueError as error:\n"
        "        refused.append(str(error))\n"
        "print(json.dumps({'refused': refused, 'logged': logged}))\n")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    seen = json.loads(result.stdout)
    assert seen["refused"] == [
        "the camera did not take /nonexistent for property “source”: "
        "Cannot replay “/nonexistent”: No such file or directory",
        "the camera did not take 2 for property “sensor-horizontal-binning”: it kept 1",
    ]
    assert len(seen["logged"]) == 1, seen["logged"]
    assert "invalid property id" in seen["logged"][0]
    assert '"sensor-horizontal-binning"' in seen["logged"][0]


@pytest.mark.parametrize("value, expected", [
    (Zel.CameraTriggerMode.SOFTWARE, Zel.CameraTriggerMode.SOFTWARE),
    ("software", Zel.CameraTriggerMode.SOFTWARE),
    ("ZEL_CAMERA_TRIGGER_MODE_EXTERNAL", Zel.CameraTriggerMode.EXTERNAL),
    (2, Zel.CameraTriggerMode.EXTERNAL),   # a number, as GObject takes it for an enum
])
def test_open_takes_enum_values(value, expected):
    assert Zel.open("mock", trigger_mode=value).props.trigger_mode == expected


@pytest.mark.parametrize("properties, message", [
    ({"trigger_mode": Zel.Unit.SECOND},
     "“<enum ZEL_UNIT_SECOND of type Zel.Unit>” is not a valid ZelCameraTriggerMode "
     "for property “trigger-mode”"),
    ({"trigger_mode": 7}, "7 is out of range for property “trigger-mode” (auto|software|external)"),
    ({"trigger_mode": "sometimes"},
     "“sometimes” is not a valid ZelCameraTriggerMode for property “trigger-mode”"),
    ({"trigger_mode": None}, "“None” is not a valid ZelCameraTriggerMode"),
    ({"roi_width": 1.5}, "“1.5” is not a valid guint for property “roi-width”"),
    ({"roi_width": -1}, "“-1” is not a valid guint for property “roi-width”"),
    ({"roi_width": True}, "“true” is not a valid guint for property “roi-width”"),
    ({"exposure_time": float("inf")}, "“inf” is not a valid gdouble"),
    ({"frame_rate": np.float32(500)}, "500.0 is out of range for property “frame-rate” (1 .. 100)"),
    ({"sensor_width": Zel.CameraTriggerMode.AUTO}, "property “sensor-width” is read-only"),
    ({"no_such": Zel.CameraTriggerMode.AUTO}, "has no property “no-such”"),
])
def test_open_refuses_values_as_it_refuses_text(properties, message):
    with pytest.raises(ValueError) as caught:
        Zel.open("mock", **properties)
    assert message in str(caught.value)


def test_values_of_a_flags_property():
    """Flags values, their text and numbers reach a camera's own flags
    property with the checks of any other value; a value the camera keeps
    out is refused."""
    set_value = sys.modules["gi.overrides.Zel"]._zel.set_value
    set_from_text = sys.modules["gi.overrides.Zel"]._zel.set_from_text

    class WatchingCamera(Zel.Camera):
        def __init__(self):
            super().__init__()
            self.stored = GLib.IOCondition(0)

        @GObject.Property(type=GLib.IOCondition, default=GLib.IOCondition(0))
        def watch(self):
            return self.stored

        @watch.setter
        def watch(self, value):
            if not value & GLib.IOCondition.NVAL:
                self.stored = value

    camera = WatchingCamera()
    set_value(camera, "watch", GLib.IOCondition.IN | GLib.IOCondition.OUT)
    assert camera.props.watch == GLib.IOCondition.IN | GLib.IOCondition.OUT
    set_from_text(camera, "watch", "pri|hup")
    assert camera.props.watch == GLib.IOCondition.PRI | GLib.IOCondition.HUP
    set_value(camera, "watch", int(GLib.IOCondition.ERR))
    assert camera.props.watch == GLib.IOCondition.ERR
    with pytest.raises(ValueError, match=re.escape(
            "the camera did not take in|nval for property “watch”: it kept err")):
        set_value(camera, "watch", GLib.IOCondition.IN | GLib.IOCondition.NVAL)
    with pytest.raises(ValueError, match=re.escape("“in|sideways” is not a valid GIOCondition")):
        set_from_text(camera, "watch", "in|sideways")
    with pytest.raises(ValueError, match="is not a valid GIOCondition"):
        set_value(camera, "watch", Zel.CameraTriggerMode.SOFTWARE)
    assert camera.props.watch == GLib.IOCondition.ERR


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


@pytest.mark.parametrize("exception", [ZeroDivisionError, SystemExit, KeyboardInterrupt])
def test_callback_that_raises_is_reported_once_per_recording(exception, monkeypatch):
    """Any exception, SystemExit and KeyboardInterrupt too: the delivery
    thread has no caller to hand them to."""
    camera = open_async()
    calls = []
    enough = threading.Event()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def on_frame(array):
        calls.append(array.shape)
        if len(calls) >= 5:
            enough.set()
        raise exception("in the callback")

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
    assert f"{exception.__name__}: in the callback" in str(reports[0].message)
    assert "Traceback" in str(reports[0].message)
    assert unraisable == []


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


def run_python(script):
    script = "import gi\ngi.require_version('Zel', '1.0')\n" + script
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=os.environ)


def test_no_python_call_once_the_interpreter_exits():
    """A recording that an exit handler starts after the override's own
    (registered before the override, it runs after it) delivers to no
    Python function: the interpreter is about to finalize."""
    script = (
        "import atexit, os, time\n"
        "cameras = []\n"
        "def start_late():\n"
        "    camera = Zel.open('mock', transfer_asynchronously=True)\n"
        "    camera.set_frame_callback(lambda array: os.write(1, b'called\\n'))\n"
        "    camera.start_recording()\n"
        "    cameras.append(camera)   # still recording as the interpreter finalizes\n"
        "    time.sleep(0.05)\n"
        "atexit.register(start_late)\n"
        "from gi.repository import Zel\n"
        "print('leaving', flush=True)\n"
    )
    for _ in range(3):
        result = run_python(script)
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout == "leaving\n"


def test_recordings_without_callbacks_stop_at_exit_too(tmp_path):
    """A recording that the override started stops at exit even without a
    frame callback, so that its end runs no Python handler on the camera's
    thread while the interpreter goes: the stop's own end runs its handler
    once, on the exiting thread, and an exit handler that runs later finds
    it stopped, and waits for no end."""
    source = tmp_path / "three.pgm"
    source.write_bytes(b"".join(b"P5\n64 48\n255\n" + bytes([n]) * 64 * 48 for n in range(3)))
    script = (
        "import atexit\n"
        "def late():\n"
        "    print('recording at the end', camera.is_recording(), camera.wait_recording(10))\n"
        "atexit.register(late)   # before the override's, so it runs after\n"
        "from gi.repository import Zel\n"
        f"camera = Zel.open('replay', source={str(source)!r}, loop=False, frame_rate=10,\n"
        "                  transfer_asynchronously=True)\n"
        "camera.connect('recording-ended', lambda camera, reason: print('ended'))\n"
        "camera.start_recording()\n"
        "print('leaving')\n"
    )
    result = run_python(script)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "leaving\nended\nrecording at the end False True\n"


def test_interpreter_exit_while_a_thread_keeps_recording():
    """A daemon thread starts and stops recordings with a callback while
    the interpreter exits: no critical, crash or hang. Its own start or
    stop may find the exit's stop in its way, which is a GLib.Error."""
    script = (
        "import threading, time\n"
        "from gi.repository import GLib, Zel\n"
        "started = threading.Event()\n"
        "def churn():\n"
        "    camera = Zel.open('mock', transfer_asynchronously=True)\n"
        "    camera.set_frame_callback(lambda array: sum(range(100)))\n"
        "    while True:\n"
        "        try:\n"
        "            with camera.recording():\n"
        "                started.set()\n"
        "                time.sleep(0.001)\n"
        "        except GLib.Error:\n"
        "            pass\n"
        "threading.Thread(target=churn, daemon=True).start()\n"
        "started.wait(10)\n"
        "print('leaving')\n"
    )
    for _ in range(20):
        result = run_python(script)
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout == "leaving\n"


def test_recording_leaves_quietly_when_stopped_elsewhere(camera):
    """The frame callback, or the stop at exit, may stop the recording
    between any test of the way out and its own stop."""
    with camera.recording():
        camera.stop_recording()
        camera.is_recording = lambda: True   # as it read just before that stop
    assert not Zel.Camera.is_recording(camera)


def test_callback_changes_racing_with_starts():
    """One thread changes the frame callback while another starts and stops
    recordings: each change either takes or raises RuntimeError, and no
    frame reaches a callback that was let go (which crashed, or called
    freed memory)."""
    script = (
        "import threading\n"
        "from gi.repository import GLib, Zel\n"
        "camera = Zel.open('mock', transfer_asynchronously=True)\n"
        "rounds = [0, 0]\n"
        "def record():\n"
        "    while rounds[0] < 300 or rounds[1] < 300:\n"
        "        with camera.recording():\n"
        "            pass\n"
        "        rounds[0] += 1\n"
        "def change():\n"
        "    while rounds[0] < 300 or rounds[1] < 300:\n"
        "        try:\n"
        "            camera.set_frame_callback([None, len, lambda array: None][rounds[1] % 3])\n"
        "        except RuntimeError:\n"
        "            pass\n"
        "        rounds[1] += 1\n"
        "threads = [threading.Thread(target=f) for f in (record, change)]\n"
        "for thread in threads: thread.start()\n"
        "for thread in threads: thread.join()\n"
        "print('done')\n"
    )
    for _ in range(2):
        result = run_python(script)
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout == "done\n"
