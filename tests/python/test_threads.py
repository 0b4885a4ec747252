# SPDX-License-Identifier: LGPL-2.1-or-later
"""Several Python threads on one camera, and the interpreter lock: every
call that may wait for another thread's work runs without it, and a
camera's delivery thread that runs Python handlers never waits for a
thread that waits for it. A deadlock ends the process with a traceback
(faulthandler) instead of hanging the suite."""

import contextvars
import faulthandler
import os
import subprocess
import sys
import threading
import weakref

import gi

gi.require_version("Zel", "1.0")
from gi.overrides import _zel  # noqa: E402
from gi.repository import GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402
import tifffile  # noqa: E402

WIDTH, HEIGHT = 640, 480
PAGES = 4


def page_pixels(page):
    rows, columns = np.mgrid[0:HEIGHT, 0:WIDTH]
    return ((columns * 7 + rows * 3 + page) % 256).astype(np.uint8)


@pytest.fixture(params=["stack", "sequence"])
def deflate_source(request, tmp_path):
    """Deflate-compressed TIFF pages in strips of 16 rows, whose decoder
    keeps state between a page's strips: a stack, or a numbered sequence
    of files."""
    options = dict(compression="zlib", rowsperstrip=16, photometric="minisblack")
    pages = np.stack([page_pixels(page) for page in range(PAGES)])
    if request.param == "stack":
        path = tmp_path / "deflate.tif"
        tifffile.imwrite(path, pages, **options)
        return str(path)
    for page in range(PAGES):
        tifffile.imwrite(tmp_path / f"deflate-{page}.tif", pages[page], **options)
    return str(tmp_path / "deflate-%d.tif")


@pytest.fixture(autouse=True)
def deadlock_guard():
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def run_threads(*targets):
    """Runs @targets on threads of their own; raises what any of them raised."""
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # handed to the test's thread
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_two_threads_grab_from_one_replay_camera(deflate_source):
    """Every frame whole and right, and each taken once: this crashed the
    process when two grabs read one TIFF at once."""
    camera = Zel.open("replay", source=deflate_source)
    grabs = 100
    numbers = [[], []]
    wrong = []
    expected = [page_pixels(page) for page in range(PAGES)]

    def grabber(index):
        def grab():
            for _ in range(grabs):
                frame = camera.grab_array()
                if not np.array_equal(frame, expected[frame.camera_frame_id]):
                    wrong.append((frame.sequence, frame.camera_frame_id))
                numbers[index].append(frame.sequence)
        return grab

    with camera.recording():
        run_threads(grabber(0), grabber(1))
        last = camera.grab_array()
    assert wrong == []
    assert sorted(numbers[0] + numbers[1]) == list(range(2 * grabs))
    assert (last.sequence, last.camera_frame_id) == (2 * grabs, 2 * grabs % PAGES)


@pytest.mark.parametrize("kind", ["mock", "replay"])
def test_grab_against_stop_and_start(kind, deflate_source):
    """One thread grabs while another starts and stops: a grab takes a
    whole frame or finds no recording. Each round waits for one of each,
    so both are seen; where the grab meets the stop is the threads' race."""
    camera = Zel.open(kind) if kind == "mock" else Zel.open("replay", source=deflate_source)
    rounds = 40
    taken, refused = threading.Semaphore(0), threading.Semaphore(0)
    done = threading.Event()
    wrong = []

    def grabber():
        while not done.is_set():
            try:
                frame = camera.grab_array()
            except GLib.Error as error:
                if not error.matches(Zel.Camera.error_quark(), Zel.CameraError.NOT_RECORDING):
                    raise
                refused.release()
                continue
            if kind == "mock":
                whole = Zel.read_stamp(frame) == frame.sequence
            else:
                whole = np.array_equal(frame, page_pixels(frame.camera_frame_id))
            if frame.shape != (HEIGHT, WIDTH) or not whole:
                wrong.append(frame.sequence)
            taken.release()

    def churn():
        try:
            for _ in range(rounds):
                camera.start_recording()
                assert taken.acquire(timeout=10), "no grab succeeded in a recording"
                camera.stop_recording()
                assert refused.acquire(timeout=10), "no grab was refused between recordings"
        finally:
            done.set()

    run_threads(grabber, churn)
    assert wrong == []


def test_start_waits_for_another_threads_stop():
    """A stop on another thread waits for a callback that wants the
    interpreter lock, and a start that meets that stop waits for it: the
    start must wait without the lock. The start then takes or finds the
    camera recording still."""
    camera = Zel.open("testcam", frame_rate=1000, stop_delay=2000, transfer_asynchronously=True)
    running = threading.Event()

    def on_frame(frame):
        running.set()
        sum(range(5000))   # holds the interpreter lock for a while

    camera.set_frame_callback(on_frame)
    outcomes = {"started": 0, "already": 0}
    for _ in range(100):
        running.clear()
        camera.start_recording()
        assert running.wait(10)
        stopper = threading.Thread(target=camera.stop_recording)
        stopper.start()
        try:
            camera.start_recording()
            outcomes["started"] += 1
        except GLib.Error as error:
            assert error.matches(Zel.Camera.error_quark(), Zel.CameraError.ALREADY_RECORDING)
            outcomes["already"] += 1
        stopper.join()
        if camera.is_recording():
            camera.stop_recording()
    assert sum(outcomes.values()) == 100


def run_python(script):
    script = "import gi\ngi.require_version('Zel', '1.0')\n" + script
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                          capture_output=True, text=True, timeout=120, env=os.environ)


# A camera from Zel.open(), or from the plugin manager through plain
# introspection: the override's own handlers run before Python's either way.
OPENINGS = {
    "Zel.open": "camera = Zel.open('testcam', frames=1, frame_rate=1000, "
                "transfer_asynchronously=True)\n",
    "plugin manager": "camera = Zel.PluginManager.new().get_camera('testcam')\n"
                      "camera.props.frames, camera.props.frame_rate = 1, 1000\n"
                      "camera.props.transfer_asynchronously = True\n",
}


@pytest.mark.parametrize("opening", OPENINGS.values(), ids=OPENINGS.keys())
def test_handlers_on_the_delivery_thread_never_wait_for_a_change(opening):
    """Recordings end by themselves on the camera's thread, whose
    recording-ended and notify::is-recording handlers start the camera
    (refused there) and change its callback (refused), while another
    thread keeps changing the callback, which waits for that very thread:
    neither waits for the other. (A recording that ends while its start
    runs announces it on the starting thread, whose recording-ended
    handler is refused a start too: the recording counts until its
    handlers are done.)"""
    script = (
        "import collections, faulthandler, threading\n"
        "from gi.repository import GLib, Zel\n"
        "faulthandler.dump_traceback_later(90, exit=True)\n"
        + opening +
        "seen = collections.Counter()\n"
        "def restart(cam):\n"
        "    try:\n"
        "        cam.start_recording()\n"
        "        seen['started'] += 1\n"
        "    except GLib.Error:\n"
        "        seen['start refused'] += 1\n"
        "    try:\n"
        "        cam.set_frame_callback(None)\n"
        "    except RuntimeError:\n"
        "        seen['change refused'] += 1\n"
        "def on_ended(cam, reason):\n"
        "    restart(cam)\n"
        "def on_notify(cam, pspec):\n"
        "    if not cam.is_recording() and threading.current_thread() is not main:\n"
        "        restart(cam)\n"
        "main = threading.main_thread()\n"
        "camera.connect('recording-ended', on_ended)\n"
        "camera.connect('notify::is-recording', on_notify)\n"
        "done = threading.Event()\n"
        "def change():\n"
        "    while not done.is_set():\n"
        "        try:\n"
        "            camera.set_frame_callback(lambda frame: None)\n"
        "            seen['changed'] += 1\n"
        "        except RuntimeError:\n"
        "            pass\n"
        "changer = threading.Thread(target=change)\n"
        "changer.start()\n"
        "try:\n"
        "    for _ in range(300):\n"
        "        try:\n"
        "            camera.start_recording()\n"
        "        except GLib.Error:\n"
        "            pass   # a handler on this thread started it already\n"
        "        assert camera.wait_recording(10)\n"
        "finally:\n"
        "    done.set()\n"
        "    changer.join()\n"
        "print(seen['started'] + seen['start refused'] >= 300, seen['change refused'] >= 300,\n"
        "      seen['changed'] > 0)\n"
    )
    result = run_python(script)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "True True True\n"


def test_handler_of_a_start_on_the_starting_thread():
    """notify::is-recording of a start comes on the starting thread while
    the start holds the override's lock: a handler there that changes the
    callback is refused rather than waiting for itself, and one that
    starts again finds the camera recording."""
    camera = Zel.open("mock", frame_rate=100, transfer_asynchronously=True)
    seen = []

    def on_notify(cam, pspec):
        if cam.is_recording():
            for attempt in (lambda: cam.set_frame_callback(None), cam.start_recording):
                try:
                    attempt()
                    seen.append("took")
                except (RuntimeError, GLib.Error) as error:
                    seen.append(type(error).__name__)

    camera.connect("notify::is-recording", on_notify)
    with camera.recording():
        pass
    assert seen == ["RuntimeError", "Error"]


def test_delivery_thread_keeps_one_thread_state_per_recording():
    """A camera's delivery thread reaches Python through one thread state
    for the whole recording: what the callback keeps in threading.local
    and in a context variable stays from frame to frame, also across the
    Python handler of a signal that the callback emits there; and no state
    is left once a recording stopped, round after round."""
    camera = Zel.open("testcam", frame_rate=1000, transfer_asynchronously=True)
    camera_ref = weakref.ref(camera)
    local = threading.local()
    counter = contextvars.ContextVar("counter", default=0)
    handled = []
    camera.connect("notify::frame-rate", lambda cam, pspec: handled.append(cam))
    seen = []
    enough = threading.Event()

    def on_frame(frame):
        local.frames = getattr(local, "frames", 0) + 1
        counter.set(counter.get() + 1)
        camera_ref().notify("frame-rate")   # its handler runs here, through PyGObject
        seen.append((threading.get_ident(), local.frames, counter.get()))
        if len(seen) == 5:
            enough.set()

    camera.set_frame_callback(on_frame)
    before = _zel.thread_states()
    states = []
    for _ in range(30):
        seen.clear()
        enough.clear()
        with camera.recording():
            assert enough.wait(10), "no frames came"
        states.append(_zel.thread_states())
        assert len({ident for ident, _, _ in seen}) == 1, "one delivery thread a recording"
        assert [n for _, n, _ in seen] == list(range(1, len(seen) + 1))
        assert [n for _, _, n in seen] == list(range(1, len(seen) + 1))
    assert len(handled) >= 30 * 5
    assert max(states) <= before, (before, states)
