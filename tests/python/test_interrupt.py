# SPDX-License-Identifier: LGPL-2.1-or-later
"""Grabs that wait for a frame, and what ends them: Ctrl-C on the main
thread raises KeyboardInterrupt at once from every grab of the layer, a
stop from another thread raises the camera's NOT_RECORDING error, a
cancelled Gio.Cancellable raises Gio's CANCELLED error, all as proper
Python exceptions; a signal handler that does not raise runs while the
grab goes on waiting. The test camera's captures wait up to a minute for
a software trigger, far longer than any bound here."""

import os
import signal
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Zel", "1.0")
from gi.repository import Gio, GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402

WIDTH, HEIGHT = 64, 48   # the test camera's sensor

# Every way the layer grabs, as code on a camera named "camera".
GRABS = {
    "grab_array()": "camera.grab_array()",
    "grab_array(out)": "camera.grab_array(out=np.zeros((48, 64), np.uint8))",
    "frames()": "next(camera.frames())",
    "grab_frame()": "camera.grab_frame()",
    "grab_frame(cancellable)": "camera.grab_frame(Gio.Cancellable())",
}

PRELUDE = (
    "import os, signal, sys, threading, time\n"
    "import gi\n"
    "gi.require_version('Zel', '1.0')\n"
    "from gi.repository import Gio, GLib, Zel\n"
    "import numpy as np\n"
    "camera = Zel.open('testcam', wait_for_trigger=True)\n"
    "camera.start_recording()\n"
    "def wait_for_grab():\n"
    "    # Until the main thread is inside a grab of the override, and a while\n"
    "    # more, to be in the camera's wait for its trigger.\n"
    "    main = threading.main_thread().ident\n"
    "    while not sys._current_frames()[main].f_code.co_filename.endswith('Zel.py'):\n"
    "        time.sleep(0.01)\n"
    "    time.sleep(0.2)\n"
    "sent = []\n"
    "def interrupt_later(signum=signal.SIGINT):\n"
    "    def interrupt():\n"
    "        wait_for_grab()\n"
    "        sent.append(time.monotonic())\n"
    "        os.kill(os.getpid(), signum)\n"
    "    threading.Thread(target=interrupt, daemon=True).start()\n"
    "def shape(frame):\n"
    "    if isinstance(frame, Zel.Frame):\n"
    "        return (frame.height, frame.width)\n"
    "    return frame.shape\n"
)


def run_python(script, timeout=30):
    """Runs @script; a grab that Ctrl-C does not end waits for the camera's
    minute and overruns @timeout."""
    return subprocess.run([sys.executable, "-c", PRELUDE + script], capture_output=True,
                          text=True, timeout=timeout, env=os.environ)


@pytest.mark.parametrize("grab", GRABS.values(), ids=GRABS.keys())
def test_ctrl_c_ends_a_waiting_grab(grab):
    """KeyboardInterrupt comes well before the camera's minute is up; the
    recording goes on and grabs again."""
    script = (
        "interrupt_later()\n"
        "try:\n"
        f"    {grab}\n"
        "    print('no interruption')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - sent[0] < 5)\n"
        "print('recording', camera.is_recording())\n"
        "camera.trigger()\n"
        f"frame = {grab}\n"
        "print('grabbed again', shape(frame))\n"
        "camera.stop_recording()\n"
    )
    result = run_python(script)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "interrupted True\nrecording True\ngrabbed again (48, 64)\n"


def test_ctrl_c_that_nobody_catches_ends_the_program():
    """The program ends as Python ends on Ctrl-C: with KeyboardInterrupt's
    traceback, killed by SIGINT."""
    result = run_python("interrupt_later()\ncamera.grab_array()\n")
    assert result.returncode == -signal.SIGINT
    assert result.stderr.rstrip().endswith("KeyboardInterrupt")
    assert "Converting the GError failed" not in result.stderr


def test_ctrl_c_as_a_stop_ends_the_grab():
    """Ctrl-C, then a stop from another thread before the grab could see
    it: KeyboardInterrupt, not the stop's error (whose conversion ran the
    signal's handler and failed)."""
    script = (
        "interrupt_later()\n"
        "def stop():\n"
        "    while not sent:\n"
        "        time.sleep(0.01)\n"
        "    time.sleep(0.3)   # after the signal\n"
        "    camera.stop_recording()\n"
        "threading.Thread(target=stop).start()\n"
        "try:\n"
        "    camera.grab_array()\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
        "except BaseException as error:\n"
        "    print(type(error).__name__, error)\n"
    )
    result = run_python(script)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "interrupted\n")


@pytest.mark.parametrize("grab", ["grab_array()", "grab_frame()"])
def test_handlers_that_do_not_raise_run_while_the_grab_waits(grab):
    """Python handlers that return, of SIGINT and of another signal, run
    while the grab waits, several in one grab; the grab goes on and takes
    the frame that a trigger sent once they ran brings."""
    script = (
        "handled = threading.Event()\n"
        "for signum in (signal.SIGINT, signal.SIGUSR1):\n"
        "    signal.signal(signum, lambda signum, stack: handled.set())\n"
        "def signal_then_trigger():\n"
        "    wait_for_grab()\n"
        "    for signum in (signal.SIGINT, signal.SIGUSR1, signal.SIGINT):\n"
        "        handled.clear()\n"
        "        os.kill(os.getpid(), signum)\n"
        "        print('handled while waiting', handled.wait(10), flush=True)\n"
        "    camera.trigger()\n"
        "frames = []\n"
        "for _ in range(2):\n"
        "    helper = threading.Thread(target=signal_then_trigger)\n"
        "    helper.start()\n"
        f"    frames.append({GRABS[grab]}.sequence)\n"
        "    helper.join()\n"
        "print('frames', frames)\n"
        "camera.stop_recording()\n"
    )
    result = run_python(script)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "handled while waiting True\n" * 6 + "frames [0, 1]\n"


def is_camera_error(error, code):
    return isinstance(error, GLib.Error) and error.matches(Zel.Camera.error_quark(), code)


def is_cancelled(error):
    return isinstance(error, GLib.Error) and \
        error.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED)


def grab_on(camera, grab, cancellable):
    if grab == "grab_array()":
        return camera.grab_array()
    if grab == "grab_array(out)":
        return camera.grab_array(out=np.zeros((HEIGHT, WIDTH), np.uint8))
    if grab == "frames()":
        return next(camera.frames())
    if grab == "grab_frame()":
        return camera.grab_frame(cancellable)
    raise AssertionError(grab)


# Who waits in the grab, what ends it from another thread, and what the
# grab raises then; only grab_frame() takes a cancellable.
ENDINGS = [(grab, waiter, "stop", lambda error: is_camera_error(error, Zel.CameraError.NOT_RECORDING))
           for grab in GRABS if grab != "grab_frame(cancellable)"
           for waiter in ("main thread", "Python thread")]
ENDINGS += [("grab_frame()", waiter, "cancel", is_cancelled)
            for waiter in ("main thread", "Python thread")]


@pytest.mark.parametrize("grab, waiter, ending, expected", ENDINGS,
                         ids=[f"{grab}, {waiter}, {ending}" for grab, waiter, ending, _ in ENDINGS])
def test_what_ends_a_waiting_grab(grab, waiter, ending, expected):
    """A stop raises the camera's NOT_RECORDING error, a cancel of the
    cancellable Gio's CANCELLED, on the main thread and on another; the
    camera records and grabs again after."""
    camera = Zel.open("testcam", wait_for_trigger=True)
    cancellable = Gio.Cancellable()
    outcome = []

    def grab_and_keep():
        try:
            outcome.append(grab_on(camera, grab, cancellable))
        except BaseException as error:  # handed to the test's thread
            outcome.append(error)

    def end():
        time.sleep(0.2)   # the grab waits for its trigger by then
        if ending == "stop":
            camera.stop_recording()
        else:
            cancellable.cancel()

    camera.start_recording()
    helper = threading.Thread(target=end if waiter == "main thread" else grab_and_keep)
    helper.start()
    if waiter == "main thread":
        grab_and_keep()
    else:
        end()
    helper.join(30)
    assert not helper.is_alive()
    assert len(outcome) == 1 and expected(outcome[0]), outcome

    if not camera.is_recording():
        camera.start_recording()
    camera.trigger()
    frame = grab_on(camera, grab, None)
    assert frame is not None
    camera.stop_recording()


@pytest.mark.parametrize("name", ["mock", "replay"])
def test_cancelled_grab_on_cameras_that_never_wait(name, tmp_path):
    """The mock and the replay camera make their frames on demand and never
    wait: a grab with a cancelled cancellable raises Gio's CANCELLED all the
    same, and the recording grabs again."""
    properties = {}
    if name == "replay":
        source = tmp_path / "one.pgm"
        source.write_bytes(b"P5\n64 48\n255\n" + bytes([42]) * (64 * 48))
        properties["source"] = str(source)
    camera = Zel.open(name, **properties)
    cancelled = Gio.Cancellable()
    cancelled.cancel()
    with camera.recording():
        with pytest.raises(GLib.Error) as raised:
            camera.grab_frame(cancelled)
        assert is_cancelled(raised.value)
        assert camera.is_recording()
        assert camera.grab_frame(Gio.Cancellable()) is not None
