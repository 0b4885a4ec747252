# SPDX-License-Identifier: LGPL-2.1-or-later
"""Cameras are closed after a test, whatever its outcome. Each test that
leaves a camera behind is followed by one that looks at what is left,
so this file runs in order, in one process (xdist's --dist loadfile).
A test whose name ends in "_fails" fails; every other passes."""

import weakref

import pytest

LEFT = {}   # what a test left behind, for the test after it


class Counter:
    def __init__(self):
        self.frames = 0

    def __call__(self, frame):
        self.frames += 1


def start_with_callback(camera):
    camera.props.transfer_asynchronously = True
    camera.props.frame_rate = 100
    callback = Counter()
    LEFT["callback"] = weakref.ref(callback)
    camera.set_frame_callback(callback)
    camera.start_recording()


def test_leaving_it_recording_fails(zel_camera):
    start_with_callback(zel_camera)
    LEFT["camera"] = zel_camera
    assert not zel_camera.props.is_recording, "fails on purpose, recording"


def test_after_the_failure_it_was_stopped():
    camera = LEFT.pop("camera")
    assert not camera.props.is_recording
    # The camera no longer holds the callback: nothing of the test runs.
    assert LEFT.pop("callback")() is None


def test_leaving_it_recording_passes(zel_camera):
    start_with_callback(zel_camera)
    zel_camera.weak_ref(LEFT.__setitem__, "finalized", True)
    assert zel_camera.props.is_recording


def test_after_the_pass_it_was_dropped():
    # No reference was left: the camera itself is gone.
    assert LEFT.pop("finalized") is True
    assert LEFT.pop("callback")() is None


@pytest.mark.parametrize("dtype", ["uint8", "uint16"])
def test_replay_left_recording_fails(zel_replay, dtype):
    import numpy as np

    camera = zel_replay(np.zeros((2, 4, 4), dtype))
    start_with_callback(camera)
    LEFT.setdefault("replays", []).append(camera)
    raise RuntimeError("fails on purpose, recording")


def test_after_the_replays_they_were_stopped():
    replays = LEFT.pop("replays")
    assert len(replays) == 2
    assert not any(camera.props.is_recording for camera in replays)
