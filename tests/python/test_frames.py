# SPDX-License-Identifier: LGPL-2.1-or-later
"""Frames as Python sees them: frame arrays of the frame's shape for every
region, through grabs, frames() and callbacks; their numbers, times and
status; the end of a recording that ends by itself; what arrays made
from a frame array keep of it; and the stamp reader."""

import copy
import os
import pickle
import subprocess
import sys
import threading
import time
import weakref

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, Zel  # noqa: E402
from gi.module import get_introspection_module  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402

WIDTH, HEIGHT = 640, 480
TEST_WIDTH, TEST_HEIGHT = 64, 48   # the test camera's sensor
PAGES = 3


def pattern(x, y, width, height, n):
    """Pixels of the test camera's frame n, and of page n of the PGMs
    written here: (x + 3 y + n) mod 256 at sensor column x, row y."""
    rows, columns = np.mgrid[y:y + height, x:x + width]
    return ((columns + 3 * rows + n) % 256).astype(np.uint8)


def write_pgm(path, pages):
    with open(path, "wb") as out:
        for page in range(pages):
            out.write(b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT))
            out.write(pattern(0, 0, WIDTH, HEIGHT, page).tobytes())


@pytest.fixture(scope="module")
def pgm(tmp_path_factory):
    path = tmp_path_factory.mktemp("frames") / "pattern.pgm"
    write_pgm(path, PAGES)
    return str(path)


def is_camera_error(error, code):
    return error.matches(Zel.Camera.error_quark(), code)


def set_region(camera, region):
    x, y, width, height = region
    # Size first: a camera may keep an origin that its current size
    # would push past the sensor.
    camera.props.roi_width, camera.props.roi_height = width, height
    camera.props.roi_x0, camera.props.roi_y0 = x, y


def open_camera(kind, region, source):
    if kind == "replay":
        camera = Zel.open("replay", source=source, frame_rate=1000)
    elif kind == "mock":
        camera = Zel.open("mock", frame_rate=100)
    else:
        camera = Zel.open("testcam", frame_rate=1000)
    if region is not None:
        set_region(camera, region)
    return camera


def collect_callback(camera, count):
    """The first @count frames that an asynchronous recording hands to a
    Python callback."""
    received = []
    enough = threading.Event()

    def on_frame(frame):
        if len(received) < count:
            received.append(frame)
        if len(received) >= count:
            enough.set()

    camera.props.transfer_asynchronously = True
    camera.set_frame_callback(on_frame)
    with camera.recording():
        assert enough.wait(10), "too few frames arrived"
    camera.set_frame_callback(None)
    return received


def take(camera, path, count):
    if path == "callback":
        return collect_callback(camera, count)
    with camera.recording():
        if path == "grab":
            return [camera.grab_array() for _ in range(count)]
        return list(camera.frames(count))


# {whole sensor, inside, touching the edge, outside, the 0 × 0 region of a
# camera that does not take it} for the mock and the replay camera; the
# test camera records its whole sensor.
REGIONS = [
    ("whole sensor", (0, 0, WIDTH, HEIGHT)),
    ("inside", (5, 7, 320, 240)),
    ("touching the edge", (320, 240, 320, 240)),
    ("outside", (400, 0, 320, 240)),
]
CASES = [(kind, name, region) for kind in ("mock", "replay") for name, region in REGIONS]
CASES.append(("testcam", "0 x 0, not taken", None))


@pytest.mark.parametrize("path", ["grab", "frames", "callback"])
@pytest.mark.parametrize("kind, name, region", CASES, ids=[f"{k}-{n}" for k, n, _ in CASES])
def test_region(kind, name, region, path, pgm):
    camera = open_camera(kind, region, pgm)
    if name == "outside":
        with pytest.raises(GLib.Error) as caught:
            take(camera, path, 1)
        assert is_camera_error(caught.value, Zel.CameraError.INVALID_REGION)
        assert not camera.is_recording()
        return

    x, y, width, height = region or (0, 0, TEST_WIDTH, TEST_HEIGHT)
    twin = None
    if kind == "mock" and path != "callback":
        # The mock camera's whole frames of the same numbers.
        twin = Zel.open("mock")
        twin.start_recording()

    frames = take(camera, path, 3)
    assert len(frames) == 3
    for n, frame in enumerate(frames):
        assert isinstance(frame, Zel.FrameArray)
        assert (frame.shape, frame.dtype) == ((height, width), np.uint8)
        assert (frame.x, frame.y) == (x, y)
        assert (frame.format, frame.bits) == (Zel.PixelFormat.MONO8, 8)
        assert frame.status == Zel.FrameStatus.COMPLETE and frame.missing == 0
        if path != "callback":
            assert frame.sequence == n
        if kind == "mock" and path == "callback":
            expected = np.zeros((height, width), np.uint8)   # blank by design
        elif kind == "mock":
            whole = twin.grab_array()
            expected = whole[y:y + height, x:x + width]
        else:
            expected = pattern(x, y, width, height, frame.camera_frame_id)
        np.testing.assert_array_equal(frame, expected)
    # One after the other, whatever the path.
    assert np.diff([frame.sequence for frame in frames]).tolist() == [1, 1]


def test_grab_into_out_of_a_region(pgm):
    """out takes the region's shape; its bytes are the region's rows, and
    a frame array out learns which frame it holds."""
    camera = open_camera("replay", (5, 7, 320, 240), pgm)
    with camera.recording():
        plain = np.full((240, 320), 7, np.uint8)
        assert camera.grab_array(out=plain) is plain
        np.testing.assert_array_equal(plain, pattern(5, 7, 320, 240, 0))

        labelled = np.empty_like(camera.grab_array())
        assert camera.grab_array(out=labelled) is labelled
        assert (labelled.sequence, labelled.camera_frame_id, labelled.x, labelled.y) == (2, 2, 5, 7)
        np.testing.assert_array_equal(labelled, pattern(5, 7, 320, 240, 2))

        # A whole frame's array is refused before a frame is taken.
        whole = np.full((HEIGHT, WIDTH), 7, np.uint8)
        with pytest.raises(ValueError, match=r"wrong shape.*\(240, 320\)"):
            camera.grab_array(out=whole)
        assert (whole == 7).all()
        assert camera.grab_array().sequence == 3


def test_frames_of_16_bits(tmp_path):
    """A camera of 16 bits gives uint16 frames of the region's shape, its
    samples as the source holds them, through grabs, out and callbacks."""
    import tifffile

    pages = (np.arange(2 * 48 * 64, dtype=np.uint16).reshape(2, 48, 64) * 13)
    tifffile.imwrite(tmp_path / "deep.tif", pages)
    camera = Zel.open("replay", source=str(tmp_path / "deep.tif"), loop=False, roi_x0=3,
                      roi_y0=4, roi_width=20, roi_height=10)
    with camera.recording():
        grabbed = camera.grab_array()
        out = np.zeros((10, 20), np.uint16)
        camera.grab_array(out=out)
        with pytest.raises(ValueError, match="wrong dtype.*uint16"):
            camera.grab_array(out=np.zeros((10, 20), np.uint8))
    delivered = collect_callback(camera, 2)
    for n, frame in enumerate([grabbed, out] + delivered):
        assert (frame.shape, frame.dtype) == ((10, 20), np.dtype("<u2"))
        np.testing.assert_array_equal(frame, pages[n % 2, 4:14, 3:23])
    for frame in [grabbed] + delivered:
        assert (frame.format, frame.bits, frame.x, frame.y) == (Zel.PixelFormat.MONO16, 16, 3, 4)


class PackedCamera(Zel.Camera):
    """A camera of frames of 8 x 4 pixels of 12 bits, two in three bytes,
    which a numpy array of one sample an element cannot view."""

    __gtype_name__ = "TestPackedCamera"

    @staticmethod
    def describe(frame):
        frame.format, frame.bits = Zel.PixelFormat.MONO12_PACKED, 12
        frame.width, frame.height, frame.stride, frame.size = 8, 4, 12, 48

    def do_get_sensor_layout(self, layout):
        self.describe(layout)

    def do_capture_frame(self, frame):
        self.describe(frame)
        return True

    def do_start_recording(self):
        pass

    def do_stop_recording(self):
        pass


def test_packed_frames_are_refused():
    """Not taken for uint8 (as 12 // 8 would say): refused, and out is left
    as it was."""
    camera = PackedCamera()
    out = np.full((4, 8), 7, np.uint8)
    with camera.recording():
        for grab in (camera.grab_array, lambda: camera.grab_array(out=out)):
            with pytest.raises(ValueError, match="“mono12-packed” have no numpy array form"):
                grab()
    assert (out == 7).all()


def colour_pattern(n, pixel_format):
    """The test camera's frame n in rgb8 or bgr8: colour c (0 red, 1 green,
    2 blue) of pixel (x, y) is (x + 3 y + n + 64 c) mod 256, the samples in
    the order of the format's name."""
    rgb = np.stack([pattern(0, 0, TEST_WIDTH, TEST_HEIGHT, n + 64 * c) for c in range(3)], axis=-1)
    return rgb if pixel_format == "rgb8" else rgb[..., ::-1]


@pytest.mark.parametrize("path", ["grab", "frames", "callback"])
@pytest.mark.parametrize("pixel_format", ["rgb8", "bgr8"])
def test_colour_frames(pixel_format, path):
    """A colour camera's frames are uint8 arrays of shape (height, width,
    3), the samples in the pixel format's order, through grabs, frames()
    and callbacks; an incomplete one lacks its last row, three bytes a
    pixel."""
    camera = Zel.open("testcam", frame_rate=1000, pixel_format=pixel_format, incomplete_every=3)
    frames = take(camera, path, 4)
    for frame in frames:
        n = frame.camera_frame_id
        assert isinstance(frame, Zel.FrameArray)
        assert (frame.shape, frame.dtype) == ((TEST_HEIGHT, TEST_WIDTH, 3), np.uint8)
        assert frame.format == getattr(Zel.PixelFormat, pixel_format.upper())
        assert (frame.bits, frame.x, frame.y) == (8, 0, 0)
        expected = colour_pattern(n, pixel_format)
        if n % 3 == 2:
            assert (frame.status, frame.missing) == (Zel.FrameStatus.INCOMPLETE, 3 * TEST_WIDTH)
            expected[-1] = 0
        np.testing.assert_array_equal(frame, expected)
    assert [frame.camera_frame_id for frame in frames] == list(range(4))


def test_colour_grab_into_out():
    """out of a colour frame is (height, width, 3) of uint8; any other
    shape or dtype is refused before a frame is taken, in the words that
    say which."""
    camera = Zel.open("testcam", pixel_format="bgr8")
    with camera.recording():
        plain = np.zeros((TEST_HEIGHT, TEST_WIDTH, 3), np.uint8)
        assert camera.grab_array(out=plain) is plain
        np.testing.assert_array_equal(plain, colour_pattern(0, "bgr8"))
        labelled = np.empty_like(camera.grab_array())
        assert camera.grab_array(out=labelled) is labelled
        assert (labelled.sequence, labelled.camera_frame_id, labelled.x) == (2, 2, 0)
        np.testing.assert_array_equal(labelled, colour_pattern(2, "bgr8"))
        for wrong, fault in [(np.zeros((TEST_HEIGHT, TEST_WIDTH), np.uint8), "wrong shape"),
                             (np.zeros((TEST_HEIGHT, TEST_WIDTH, 4), np.uint8), "wrong shape"),
                             (np.zeros((TEST_HEIGHT, TEST_WIDTH, 3), np.uint16), "wrong dtype")]:
            with pytest.raises(ValueError, match=rf"{fault}.*uint8 array of shape \(48, 64, 3\)"):
                camera.grab_array(out=wrong)
        assert camera.grab_array().sequence == 3


# What arrays made from a colour frame array keep of it: (x, y) where
# their element [0, 0] still lies on the sensor (a rectangle of whole
# pixels, of some of their colours, or one colour's plane), or which frame
# they are only, or nothing.
COLOUR_DERIVED = [
    ("slice", lambda f: f[3:10, 2:50], (2, 3), True),
    ("a colour plane", lambda f: f[3:10, 2:50, 1], (2, 3), True),
    ("two colours", lambda f: f[3:10, 2:50, 1:], (2, 3), True),
    ("whole view", lambda f: f[:, :], (0, 0), True),
    ("copy", lambda f: f.copy(), (0, 0), True),
    ("astype", lambda f: f.astype(np.float32), (0, 0), True),
    ("reversed colours", lambda f: f[..., ::-1], None, True),
    ("stepped", lambda f: f[::2, ::2], None, True),
    ("a row", lambda f: f[3], None, True),
    ("a pixel's colours", lambda f: f[3, 4], None, True),
    ("flattened", lambda f: f.reshape(-1), None, True),
    ("grey", lambda f: f.mean(axis=2), None, False),
]


@pytest.mark.parametrize("how, derive, place, same_frame", COLOUR_DERIVED,
                         ids=[d[0] for d in COLOUR_DERIVED])
def test_what_arrays_derived_from_colour_keep(how, derive, place, same_frame):
    camera = Zel.open("testcam", pixel_format="rgb8")
    with camera.recording():
        camera.grab_array()
        frame = camera.grab_array()
    derived = derive(frame)
    assert isinstance(derived, Zel.FrameArray)
    assert (None if derived.x is None else (derived.x, derived.y)) == place
    if same_frame:
        assert (derived.sequence, derived.format, derived.bits) == (1, Zel.PixelFormat.RGB8, 8)
    else:
        assert [derived.sequence, derived.format, derived.x] == [None] * 3
    if place is not None:
        # Element [0, 0] holds the sensor's pixel (x, y): its red, or the
        # colour that the view starts with.
        first = derived[(0,) * derived.ndim]
        assert (int(first) - (place[0] + 3 * place[1] + 1)) % 64 == 0


def test_colour_pickle():
    camera = Zel.open("testcam", pixel_format="bgr8")
    with camera.recording():
        view = camera.grab_array()[10:20, 3:9]
    back = pickle.loads(pickle.dumps(view))
    assert (type(back), back.shape, back.x, back.y, back.format) == \
        (Zel.FrameArray, (10, 6, 3), 3, 10, Zel.PixelFormat.BGR8)
    np.testing.assert_array_equal(back, view)


def test_numbers_across_recordings_and_times():
    """Sequence numbers run on across a stop and a start, for grabs,
    frames() and callbacks alike; arrival times never go back and lie on
    time.monotonic_ns()'s clock; the mock camera gives no timestamp."""
    camera = Zel.open("mock", frame_rate=100)
    before = time.monotonic_ns()
    with camera.recording():
        frames = [camera.grab_array() for _ in range(3)]
    with camera.recording():
        frames += list(camera.frames(3))
    frames += collect_callback(camera, 3)
    after = time.monotonic_ns()

    numbers = [frame.sequence for frame in frames]
    assert numbers[:6] == list(range(6))
    assert numbers[6] == 6 and np.all(np.diff(numbers) > 0)
    assert [Zel.read_stamp(frame) for frame in frames[:6]] == list(range(6))
    arrivals = [frame.arrival_time for frame in frames]
    assert before <= arrivals[0] and arrivals[-1] <= after
    assert np.all(np.diff(arrivals) >= 0)
    assert all(frame.timestamp is None and frame.camera_frame_id is None for frame in frames)


@pytest.mark.parametrize("path", ["grab", "callback"])
def test_camera_times_ids_and_incomplete_frames(path):
    """What the camera says of its frames reaches Python: its timestamps
    and numbers, and every third frame incomplete with 64 bytes missing
    (its last row zeroed)."""
    camera = Zel.open("testcam", frame_rate=1000, incomplete_every=3)
    frames = take(camera, path, 6)
    for frame in frames:
        n = frame.camera_frame_id
        assert frame.timestamp == n * 1000
        np.testing.assert_array_equal(frame[:-1], pattern(0, 0, TEST_WIDTH, TEST_HEIGHT - 1, n))
        if n % 3 == 2:
            assert (frame.status, frame.missing) == (Zel.FrameStatus.INCOMPLETE, 64)
            assert not frame[-1].any()
        else:
            assert (frame.status, frame.missing) == (Zel.FrameStatus.COMPLETE, 0)
    assert [frame.camera_frame_id for frame in frames] == list(range(6))
    assert np.all(np.diff([frame.timestamp for frame in frames]) > 0)


def test_frames_end_with_a_source_that_does_not_loop(pgm):
    camera = Zel.open("replay", source=pgm, loop=False)
    with camera.recording():
        frames = list(camera.frames(PAGES + 5))
        assert [frame.camera_frame_id for frame in frames] == list(range(PAGES))
        assert list(camera.frames()) == []   # at the end, and no error
        # The grab itself says why.
        with pytest.raises(GLib.Error) as caught:
            camera.grab_array()
        assert is_camera_error(caught.value, Zel.CameraError.NO_FRAME)
    # Any other failure raises.
    with pytest.raises(GLib.Error) as caught:
        next(camera.frames())
    assert is_camera_error(caught.value, Zel.CameraError.NOT_RECORDING)


@pytest.mark.parametrize("kind, code, frames", [
    ("replay", None, PAGES),                         # the end of the source
    ("testcam-frames", None, 4),                     # the camera's own thread
    ("testcam-fail", Zel.CameraError.FAILED, 2),
])
def test_callback_recording_ends_by_itself(kind, code, frames, pgm):
    """The callback path ends too: recording-ended reaches a plain
    camera.connect() handler on the delivery thread, once, with None for
    a normal end and the reason for a failure, while the recording still
    counts; then is-recording turns false, and wait_recording() returns;
    twice. The stop at the end of the block finds nothing to end."""
    if kind == "replay":
        camera = Zel.open("replay", source=pgm, loop=False, frame_rate=200)
    elif kind == "testcam-frames":
        camera = Zel.open("testcam", frames=frames, frame_rate=200)
    else:
        camera = Zel.open("testcam", fail_after=frames, frame_rate=200)
    camera.props.transfer_asynchronously = True
    received, ends = [], []
    camera.set_frame_callback(lambda frame: received.append(frame.sequence))
    camera.connect("recording-ended", lambda cam, reason: ends.append(
        (cam, reason, cam.is_recording(), threading.current_thread())))

    for round_number in range(2):
        received.clear()
        ends.clear()
        with camera.recording():
            assert camera.wait_recording(timeout=10)
            assert not camera.is_recording()
        assert len(received) == frames
        assert len(ends) == 1
        cam, reason, recording, thread = ends[0]
        assert cam == camera and recording and thread is not threading.main_thread()
        if code is None:
            assert reason is None
        else:
            assert isinstance(reason, GLib.Error) and is_camera_error(reason, code)
        assert received == list(range(round_number * frames, (round_number + 1) * frames))


def test_wait_recording():
    camera = Zel.open("mock", frame_rate=100, transfer_asynchronously=True)
    assert camera.wait_recording() is True   # nothing records
    with camera.recording():
        assert camera.wait_recording(timeout=0.05) is False
        assert camera.wait_recording(0) is False
        for timeout in (-1, float("nan")):
            with pytest.raises(ValueError, match="0 or more"):
                camera.wait_recording(timeout)
        with pytest.raises(TypeError):
            camera.wait_recording("soon")



@pytest.mark.parametrize("slow", ["recording-ended", "notify::is-recording"])
def test_wait_returns_once_the_ends_handlers_are_done(slow):
    """What the handlers of a recording's end leave is there when the wait
    returns, however long the camera's handlers of its end take: its one
    recording-ended, then the notification that it records no more."""
    camera = Zel.open("testcam", frames=2, frame_rate=1000, transfer_asynchronously=True)
    events = []

    def take_time(cam, argument):
        if slow == "recording-ended" or not cam.is_recording():
            time.sleep(0.3)

    camera.connect(slow, take_time)
    camera.connect("recording-ended", lambda cam, reason: events.append(("ended", reason)))
    camera.connect("notify::is-recording",
                   lambda cam, pspec: events.append(("recording", cam.is_recording())))
    for _ in range(3):
        events.clear()
        camera.start_recording()
        assert camera.wait_recording(timeout=10)
        assert events[-2:] == [("ended", None), ("recording", False)]
        assert [event for event in events if event[0] == "ended"] == [("ended", None)]


@pytest.mark.parametrize("end", ["camera", "plain stop of another thread",
                                 "override's stop of another thread", "stop of the callback"])
def test_wait_returns_at_the_end_without_a_grace(end):
    """The wait returns once the end's handlers are done, with no time
    added: each recording ends with one recording-ended, then its
    notification, which the wait counts, whoever ended it (a stop through
    plain introspection too). Many short rounds within a generous bound: a
    wait that gave each end a grace of 100 ms would take twice the bound."""
    camera = Zel.open("testcam", frame_rate=1000, transfer_asynchronously=True,
                      frames=3 if end == "camera" else 0)
    ends = []
    camera.connect("recording-ended", lambda cam, reason: ends.append(reason))
    if end == "stop of the callback":
        camera_ref = weakref.ref(camera)
        camera.set_frame_callback(lambda frame: camera_ref().stop_recording())
    # Plain introspection's stop, past the override, or the override's.
    plain = get_introspection_module("Zel").Camera.stop_recording
    stop = plain if end.startswith("plain") else Zel.Camera.stop_recording
    rounds = 40
    began = time.monotonic()
    for round_number in range(rounds):
        camera.start_recording()
        stopper = None
        if end.endswith("another thread"):
            stopper = threading.Thread(target=stop, args=(camera,))
            stopper.start()
        assert camera.wait_recording(timeout=10)
        if stopper is not None:
            stopper.join()
        assert not camera.is_recording()
        assert ends == [None] * (round_number + 1)
    assert time.monotonic() - began < rounds * 0.1 / 2


@pytest.mark.parametrize("stop", [Zel.Camera.stop_recording, lambda camera: camera.stop_recording()],
                         ids=["plain introspection", "override"])
def test_wait_ends_with_a_stop_of_another_thread(stop):
    camera = Zel.open("mock", frame_rate=100, transfer_asynchronously=True)
    for _ in range(3):
        camera.start_recording()
        stopper = threading.Timer(0.05, stop, args=(camera,))
        stopper.start()
        assert camera.wait_recording(timeout=10)
        stopper.join()
        assert not camera.is_recording()


def test_ctrl_c_ends_a_wait():
    script = (
        "import os, signal, threading\n"
        "import gi\n"
        "gi.require_version('Zel', '1.0')\n"
        "from gi.repository import Zel\n"
        "camera = Zel.open('mock', frame_rate=100, transfer_asynchronously=True)\n"
        "with camera.recording():\n"
        "    threading.Timer(0.1, os.kill, args=(os.getpid(), signal.SIGINT)).start()\n"
        "    try:\n"
        "        camera.wait_recording()\n"
        "    except KeyboardInterrupt:\n"
        "        print('interrupted', camera.is_recording())\n"
        "print(camera.is_recording())\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60, env=os.environ)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "interrupted True\nFalse\n")


def test_wait_from_inside_the_callback_is_refused():
    """It would wait for the very callback it runs in."""
    camera = Zel.open("mock", frame_rate=100, transfer_asynchronously=True)
    caught = []
    done = threading.Event()

    def on_frame(frame, camera=camera):
        if not done.is_set():
            try:
                camera.wait_recording(1)
            except RuntimeError as error:
                caught.append(str(error))
            done.set()

    camera.set_frame_callback(on_frame)
    with camera.recording():
        assert done.wait(10)
    camera.set_frame_callback(None)   # let go of the camera that on_frame holds
    assert caught and "from inside" in caught[0]


# What arrays made from a region's frame array keep of it: (x, y) where
# they still lie on the sensor, which frame they are, or nothing.
DERIVED = [
    ("slice", lambda f: f[3:10, 2:50], (7, 10), True),
    ("slice to the end", lambda f: f[200:, 300:], (305, 207), True),
    ("whole view", lambda f: f[:, :], (5, 7), True),
    ("copy", lambda f: f.copy(), (5, 7), True),
    ("deep copy", copy.deepcopy, (5, 7), True),
    ("arithmetic", lambda f: f // 2 + 1, (5, 7), True),
    ("astype", lambda f: f.astype(np.float32), (5, 7), True),
    ("empty_like", np.empty_like, (5, 7), True),
    ("transposed", lambda f: f.T, None, True),
    ("stepped", lambda f: f[::2, ::2], None, True),
    ("reversed", lambda f: f[::-1], None, True),
    ("a row", lambda f: f[3], None, True),
    ("flattened", lambda f: f.reshape(-1), None, True),
    ("picked rows", lambda f: f[[0, 2, 4]], None, False),
    ("column sums", lambda f: f.sum(axis=0), None, False),
]


@pytest.mark.parametrize("how, derive, place, same_frame", DERIVED, ids=[d[0] for d in DERIVED])
def test_what_derived_arrays_keep(how, derive, place, same_frame):
    camera = Zel.open("mock", roi_width=320, roi_height=240, roi_x0=5, roi_y0=7)
    with camera.recording():
        camera.grab_array()
        frame = camera.grab_array()
    derived = derive(frame)
    assert isinstance(derived, Zel.FrameArray)
    assert (None if derived.x is None else (derived.x, derived.y)) == place
    if same_frame:
        assert (derived.sequence, derived.status, derived.bits) == (1, frame.status, 8)
    else:
        assert [derived.sequence, derived.arrival_time, derived.status, derived.x] == [None] * 4


def test_plain_results():
    """Results of no dimensions are numpy scalars; np.asarray() is a plain
    ndarray of the same memory; a stack of frames is no frame."""
    camera = Zel.open("mock")
    with camera.recording():
        frames = list(camera.frames(2))
    frame = frames[1]
    assert type(frame.max()) is np.uint8 and frame.max() == 255
    assert type(frame.any()) is np.bool_
    assert type(np.mean(frame)) is np.float64
    plain = np.asarray(frame)
    assert type(plain) is np.ndarray and np.shares_memory(plain, frame)
    assert type(np.stack(frames)) is np.ndarray
    # Made by hand, a frame array holds no frame.
    own = np.zeros((4, 4), np.uint8).view(Zel.FrameArray)
    assert (own.sequence, own.timestamp, own.status, own.x, own.y) == (None,) * 5


def test_pickle_keeps_pixels_and_metadata(tmp_path):
    camera = Zel.open("testcam", incomplete_every=1)
    with camera.recording():
        camera.grab_array()
        frame = camera.grab_array()
    view = frame[10:20, 3:9]
    for array in (frame, view):
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(array, protocol))
            assert type(back) is Zel.FrameArray
            np.testing.assert_array_equal(back, array)
            assert [back.sequence, back.timestamp, back.camera_frame_id, back.status,
                    back.missing, back.x, back.y, back.format, back.bits] == \
                   [1, 1000, 1, Zel.FrameStatus.INCOMPLETE, 64, array.x, array.y,
                    Zel.PixelFormat.MONO8, 8]
    # A plain array's state still loads into a frame array, as no frame.
    plain = Zel.FrameArray((2, 3))
    plain.__setstate__(np.arange(6, dtype=np.uint8).reshape(2, 3).__reduce__()[2])
    assert plain.tolist() == [[0, 1, 2], [3, 4, 5]] and plain.sequence is None
    with pytest.raises(ValueError, match="no such status"):
        Zel.FrameArray((1,)).__setstate__((frame.__reduce__()[2][0],
                                           (1, 1, 0, 0, 0, 0, 0, 99, 0, 8, 0, 0)))

    # Another process loads it with nothing but the override.
    path = tmp_path / "frame.pickle"
    path.write_bytes(pickle.dumps(view))
    script = ("import pickle, sys, gi\n"
              "gi.require_version('Zel', '1.0')\n"
              "view = pickle.load(open(sys.argv[1], 'rb'))\n"
              "print(type(view).__name__, view.shape, view.sequence, view.x, view.y,\n"
              "      view.status.value_nick, int(view.sum()))\n")
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                            text=True, timeout=60, env=os.environ)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"FrameArray (10, 6) 1 3 10 incomplete {int(view.sum())}\n"


def test_read_stamp():
    """The stamp at sensor row 10, column 10, where the array says it lies;
    -1 where it holds no readable stamp."""
    camera = Zel.open("mock", roi_x0=10, roi_y0=10, roi_width=39, roi_height=5)
    whole_camera = Zel.open("mock")
    with camera.recording(), whole_camera.recording():
        small = camera.grab_array()                # the stamp's box, exactly
        for _ in range(6):
            whole_camera.grab_array()
        whole = whole_camera.grab_array()          # its stamp reads 6

    cases = [
        (small, 0),
        (small[:, :-1], -1),                       # a column short
        (small[1:], -1),                           # a row short
        (np.asarray(small), -1),                   # plain: taken from the sensor's corner
        (whole, 6),
        (whole[10:15, 10:49], 6),                  # a slice knows where it lies
        (whole[5:100, 0:300], 6),
        (np.ascontiguousarray(whole), 6),          # plain, the whole sensor
        (whole.astype(np.uint16) * 257, 6),        # 16 bits, white lit
        (whole.astype(np.uint16), -1),             # 16 bits, not lit
        (np.asfortranarray(whole), 6),             # rows copied for the reader
        (whole.T, -1),
        (np.zeros((480, 640), np.uint8), -1),
        (np.zeros((0, 640), np.uint8), -1),
    ]
    assert [Zel.read_stamp(array) for array, _ in cases] == [number for _, number in cases]

    for bad in (whole[0], whole.astype(np.int16), whole.astype(np.float32), whole.tolist(),
                np.zeros((2, 2, 2))):
        with pytest.raises(ValueError, match="2-D array of uint8 or uint16"):
            Zel.read_stamp(bad)
