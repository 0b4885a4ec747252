# SPDX-License-Identifier: LGPL-2.1-or-later
"""Your own frames as a camera, through zel_replay. Every test here
passes."""

import os
import pathlib

import gi
import numpy as np
import pytest

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402


def ramp(count, height, width, dtype, step):
    """Frames whose pixels all differ, frame to frame too."""
    values = np.arange(count * height * width, dtype=np.uint64).reshape(count, height, width)
    return (values * step % (np.iinfo(dtype).max + 1)).astype(dtype)


@pytest.mark.parametrize("dtype, bits, step", [(np.uint8, 8, 1), (np.uint16, 16, 257)])
def test_frames_come_back(zel_replay, dtype, bits, step):
    frames = ramp(4, 6, 10, dtype, step)
    camera = zel_replay(frames, loop=False)
    assert (camera.props.sensor_width, camera.props.sensor_height) == (10, 6)
    assert camera.props.sensor_bitdepth == bits
    assert camera.props.frame_count == 4
    with camera.recording():
        played = list(camera.frames())
    assert [frame.dtype for frame in played] == [np.dtype(dtype)] * 4
    np.testing.assert_array_equal(np.stack(played), frames)


@pytest.mark.parametrize("frames", [
    pytest.param(np.full((3, 5), 7, np.uint8), id="one 2-D array"),
    pytest.param([np.full((3, 5), n, np.uint16) for n in (1, 2)], id="a list"),
    pytest.param(np.full((2, 3, 5), 0x1234, ">u2"), id="big-endian"),
])
def test_shapes_taken(zel_replay, frames):
    camera = zel_replay(frames, loop=False)
    with camera.recording():
        played = list(camera.frames())
    np.testing.assert_array_equal(np.stack(played), np.reshape(frames, (-1, 3, 5)))


def test_loops_and_takes_a_region(zel_replay):
    frames = ramp(2, 8, 8, np.uint8, 3)
    camera = zel_replay(frames, roi_x0=2, roi_y0=1, roi_width=4, roi_height=5)
    with camera.recording():
        played = list(camera.frames(5))
    for number, frame in enumerate(played):
        np.testing.assert_array_equal(frame, frames[number % 2][1:6, 2:6])


def test_a_recording_that_ended_by_itself(zel_replay):
    camera = zel_replay(ramp(3, 4, 4, np.uint8, 1), loop=False, frame_rate=100,
                        transfer_asynchronously=True)
    received = []
    camera.set_frame_callback(lambda frame: received.append(frame.sequence))
    camera.start_recording()
    assert camera.wait_recording(timeout=30)
    assert received == [0, 1, 2]
    # Left as it is: the end of the test finds no recording to stop.


def test_each_call_its_own_file(zel_replay, tmp_path):
    first = zel_replay(np.zeros((2, 2), np.uint8))
    second = zel_replay(np.ones((3, 3), np.uint8))
    sources = {pathlib.Path(first.props.source), pathlib.Path(second.props.source)}
    assert len(sources) == 2
    assert all(source.parent == tmp_path for source in sources)


def test_this_process_own_frames(zel_replay):
    # Frames that only this process writes: a file shared with another
    # run at once would play that run's.
    mark = np.array([os.getpid() >> shift & 0xFFFF for shift in (0, 16)], np.uint16)
    frames = np.stack([np.tile(mark + n, (4, 2)) for n in range(20)])
    camera = zel_replay(frames, loop=False)
    with camera.recording():
        np.testing.assert_array_equal(np.stack(list(camera.frames())), frames)


@pytest.mark.parametrize("frames, error, words", [
    (np.zeros((2, 2), np.float32), TypeError, "frame 0 is float32"),
    (np.zeros((2, 2), np.int16), TypeError, "frame 0 is int16"),
    ([], ValueError, "no frames"),
    (np.zeros((2, 0, 3), np.uint8), ValueError, "frame 0 has the shape (0, 3)"),
    (np.zeros(4, np.uint8), ValueError, "frame 0 has the shape ()"),
    ([np.zeros((2, 2), np.uint8), np.zeros((2, 3), np.uint8)], ValueError, "frame 1 is (2, 3)"),
    ([np.zeros((2, 2), np.uint8), np.zeros((2, 2), np.uint16)], ValueError, "frame 1 is (2, 2) uint16"),
], ids=["float", "signed", "empty", "no pixels", "1-D", "sizes", "depths"])
def test_frames_refused(zel_replay, frames, error, words):
    with pytest.raises(error) as refused:
        zel_replay(frames)
    assert words in str(refused.value)


def test_the_replay_camera_refuses_what_it_cannot_play(zel_replay):
    with pytest.raises(ValueError, match="out of range"):
        zel_replay(np.zeros((2, 2), np.uint8), frame_rate=0)
