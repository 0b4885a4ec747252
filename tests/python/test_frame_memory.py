# SPDX-License-Identifier: LGPL-2.1-or-later
"""Whose memory a frame array holds: a read-only view of the camera's
frame that it keeps (the frame itself where the camera lends its bytes,
one copy where it needs them back at once), valid after the camera is
gone; the frame's values as frame.meta; and Zel.Frame made by zel only."""

import gc
import pickle
import threading

import gi

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402

WIDTH, HEIGHT = 640, 480
TEST_WIDTH, TEST_HEIGHT = 64, 48   # the test camera's sensor
PAGES = 3
REGION = (5, 7, 20, 10)            # x, y, width, height
KEPT, MORE = 3, 40                 # frames kept, and made after them


def pattern(x, y, width, height, n):
    """Page n of the PGM written here, and the test camera's frame n:
    (x + 3 y + n) mod 256 at sensor column x, row y."""
    rows, columns = np.mgrid[y:y + height, x:x + width]
    return ((columns + 3 * rows + n) % 256).astype(np.uint8)


@pytest.fixture(scope="module")
def pgm(tmp_path_factory):
    path = tmp_path_factory.mktemp("memory") / "pattern.pgm"
    with open(path, "wb") as out:
        for page in range(PAGES):
            out.write(b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT))
            out.write(pattern(0, 0, WIDTH, HEIGHT, page).tobytes())
    return str(path)


def open_camera(kind, pgm):
    """A camera, and the frames' region, whole row size and the pixels of
    its frame n."""
    x, y, width, height = REGION
    if kind == "replay":
        camera = Zel.open("replay", source=pgm, frame_rate=1000, roi_x0=x, roi_y0=y,
                          roi_width=width, roi_height=height)
        return camera, REGION, WIDTH, lambda n: pattern(x, y, width, height, n % PAGES)
    if kind == "mock":
        # Its frames of an asynchronous recording are blank by design.
        camera = Zel.open("mock", frame_rate=100, roi_x0=x, roi_y0=y, roi_width=width,
                          roi_height=height)
        return camera, REGION, WIDTH, lambda n: np.zeros((height, width), np.uint8)
    # The test camera does not take the region: whole frames.
    camera = Zel.open("testcam", frame_rate=1000, host_delivery=(kind == "testcam-host"))
    return (camera, (0, 0, TEST_WIDTH, TEST_HEIGHT), TEST_WIDTH,
            lambda n: pattern(0, 0, TEST_WIDTH, TEST_HEIGHT, n))


def keep_frames(camera, path):
    """KEPT frames of @camera, each with a copy of its pixels as it came,
    kept while the camera goes on with MORE frames, which are dropped."""
    kept, seen = [], []
    if path == "callback":
        enough = threading.Event()

        def on_frame(frame):
            if len(kept) < KEPT:
                kept.append((frame, frame.copy()))
            seen.append(frame.sequence)
            if len(seen) == KEPT + MORE:
                enough.set()

        camera.props.transfer_asynchronously = True
        camera.set_frame_callback(on_frame)
        with camera.recording():
            assert enough.wait(20), "too few frames arrived"
        camera.set_frame_callback(None)
    else:
        with camera.recording():
            frames = camera.frames() if path == "frames" else \
                (camera.grab_array() for _ in range(KEPT + MORE))
            for frame in frames:
                if len(kept) < KEPT:
                    kept.append((frame, frame.copy()))
                seen.append(frame.sequence)
                if len(seen) == KEPT + MORE:
                    break
    assert len(seen) >= KEPT + MORE
    return kept


# Which cameras lend the frame itself, and which hand over frames valid
# for the callback only, which the array copies once: rows a whole frame
# apart, or the region's packed rows.
CASES = [
    ("replay", "grab", True),
    ("replay", "frames", True),
    ("replay", "callback", True),
    ("testcam-host", "callback", True),
    ("testcam", "grab", True),
    ("testcam", "callback", False),     # its own thread's one buffer
    ("mock", "callback", False),        # its one buffer
]


@pytest.mark.parametrize("kind, path, lent", CASES, ids=[f"{k}-{p}" for k, p, _ in CASES])
def test_arrays_keep_the_frame_past_the_camera(kind, path, lent, pgm):
    camera, (x, y, width, height), whole_row, expected = open_camera(kind, pgm)
    kept = keep_frames(camera, path)
    del camera
    gc.collect()

    for frame, as_it_came in kept:
        assert (type(frame), frame.shape, frame.dtype) == (Zel.FrameArray, (height, width), np.uint8)
        assert (frame.x, frame.y) == (x, y)
        # The frame's own rows: a view of the kept frame's bytes, its base.
        assert frame.strides == ((whole_row if lent else width), 1)
        assert type(frame.base).__name__ == "FrameOwner"
        frame_bytes = np.frombuffer(frame.base, np.uint8)
        assert frame_bytes.size == (height - 1) * frame.strides[0] + width
        assert np.shares_memory(frame, frame_bytes)
        # Read-only: every holder of the frame sees the camera's bytes.
        assert not frame.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            frame[0, 0] = 1
        # As it came, and as the camera made it, though the camera made
        # more frames after it and is gone.
        np.testing.assert_array_equal(frame, as_it_came)
        n = frame.camera_frame_id if frame.camera_frame_id is not None else 0
        np.testing.assert_array_equal(frame, expected(n))
    if kind != "mock":
        assert [frame.camera_frame_id for frame, _ in kept] == list(range(KEPT))


def test_views_of_a_kept_frame_share_it_and_copies_do_not(pgm):
    """A view holds the frame through its base chain and shares its bytes;
    a copy holds its own, writable, and lets the frame go."""
    camera, _, _, _ = open_camera("replay", pgm)
    with camera.recording():
        frame = camera.grab_array()
    owner = frame.base
    view = frame[2:5, 3:9]
    assert view.base is frame and view.base.base is owner
    assert np.shares_memory(view, frame) and not view.flags.writeable
    copy = view.copy()
    assert copy.base is None and copy.flags.writeable and not np.shares_memory(copy, frame)
    copy[0, 0] = 255 - copy[0, 0]
    assert copy[0, 0] != view[0, 0]
    # An array of yours still takes grabs; a camera's frame array does not.
    with camera.recording():
        out = np.empty_like(frame)
        assert camera.grab_array(out=out) is out and out.flags.writeable
        with pytest.raises(ValueError, match="out is read-only"):
            camera.grab_array(out=frame)


def test_frames_stay_as_they_came_when_more_are_grabbed(pgm):
    """Frames of a camera that lends its memory are not overwritten by the
    camera's later frames while an array holds them, and their memory is
    the camera's to reuse once the arrays go."""
    camera, _, _, expected = open_camera("replay", pgm)
    with camera.recording():
        held = [camera.grab_array() for _ in range(8)]
        addresses = {frame.__array_interface__["data"][0] for frame in held}
        assert len(addresses) == len(held)
        for _ in range(3):
            dropped = camera.grab_array()
            assert dropped.__array_interface__["data"][0] not in addresses
            del dropped
    for n, frame in enumerate(held):
        np.testing.assert_array_equal(frame, expected(n))


def expected_meta(n):
    """The test camera's values of its frame n."""
    return {"exposure-time": pytest.approx(0.0005 * (n % 4 + 1)), "frame-counter": n}


@pytest.mark.parametrize("kind, path", [
    ("testcam", "grab"), ("testcam", "frames"), ("testcam", "callback"),
    ("testcam-host", "callback"), ("testcam", "out"),
])
def test_meta_holds_the_cameras_values(kind, path, pgm):
    camera, _, _, _ = open_camera(kind, pgm)
    if path == "out":
        with camera.recording():
            first = camera.grab_array()
            out = np.empty_like(first)
            frames = [first] + [camera.grab_array(out=out).copy() for _ in range(2)]
            assert out.meta == expected_meta(2)
    else:
        frames = [frame for frame, _ in keep_frames(camera, path)]
    del camera
    gc.collect()
    for frame in frames:
        n = frame.camera_frame_id
        assert type(frame.meta) is dict
        assert list(frame.meta) == ["exposure-time", "frame-counter"]
        assert frame.meta == expected_meta(n)
        assert type(frame.meta["frame-counter"]) is int
        assert type(frame.meta["exposure-time"]) is float


def test_what_derived_arrays_keep_of_meta():
    """Views share the frame's dict; arrays of memory of their own have a
    copy; pickles keep it; arrays of no frame have none; a camera that
    adds no values gives an empty dict."""
    camera = Zel.open("testcam")
    with camera.recording():
        camera.grab_array()
        frame = camera.grab_array()
    values = frame.meta
    assert values == expected_meta(1) and frame.meta is values
    for view in (frame[3:9, 2:40], frame.T, frame[::2], frame[4]):
        assert view.meta is values
    for own in (frame.copy(), frame // 2, frame.astype(np.float32), np.empty_like(frame)):
        assert own.meta == values and own.meta is not values
        own.meta["mine"] = 1
        assert own.meta["mine"] == 1 and "mine" not in values
    for none in (frame.sum(axis=0), np.zeros((2, 2), np.uint8).view(Zel.FrameArray)):
        assert none.meta is None
    for array in (frame, frame[10:20, 3:9]):
        back = pickle.loads(pickle.dumps(array))
        assert back.meta == values and back.sequence == 1
    # The state of a pickle from before the values were kept still loads.
    state = frame.__reduce__()[2]
    older = Zel.FrameArray((1,))
    older.__setstate__((state[0], state[1][:12]))
    assert (older.sequence, older.meta) == (1, {})
    with pytest.raises(TypeError, match="no dict"):
        Zel.FrameArray((1,)).__setstate__((state[0], state[1][:12] + ([],)))

    mock = Zel.open("mock")
    with mock.recording():
        assert mock.grab_array().meta == {}


def test_zel_frame_is_made_by_zel_only(pgm):
    """Zel.Frame() would be a bare struct that no call of the library
    takes: refused. Zel.Frame.new() and grab_frame() make real ones."""
    with pytest.raises(TypeError, match="made by zel"):
        Zel.Frame()
    ok, layout = Zel.FrameLayout.init(Zel.PixelFormat.MONO16, 6, 4)
    assert ok
    made = Zel.Frame.new(layout)
    assert isinstance(made, Zel.Frame)
    assert (made.width, made.height, made.stride, made.size) == (6, 4, 12, 48)
    assert made.get_meta_names() == []
    camera, _, _, expected = open_camera("replay", pgm)
    with camera.recording():
        grabbed = camera.grab_frame()
    del camera
    gc.collect()
    assert isinstance(grabbed, Zel.Frame)
    assert (grabbed.width, grabbed.height, grabbed.x, grabbed.y) == (20, 10, 5, 7)
