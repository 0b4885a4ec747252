# SPDX-License-Identifier: LGPL-2.1-or-later
"""The faults camera from Python: frames() and the frame callback show
each fault as it was injected (gaps, repeats, late frames, incomplete
status), Zel.score_faults() scores a consumer against the records, the
same seed gives the same run, and a disconnect raises the device's
error."""

import os
import pathlib
import re
import subprocess
import sys

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, Zel  # noqa: E402

import pytest  # noqa: E402

@pytest.fixture(autouse=True)
def faults_plugin(monkeypatch):
    """The faults camera's folder in the search path, for these tests."""
    folder = os.environ.get("ZEL_FAULTS_PLUGIN_DIR")
    if folder:
        monkeypatch.setenv("ZEL_PLUGIN_PATH", os.pathsep.join(
            [p for p in (os.environ.get("ZEL_PLUGIN_PATH", ""), folder) if p]))


FAULTS = dict(drop_frames="3 7 8", duplicate_frames="5", reorder_frames="11",
              incomplete_frames="2 13", seed=7)


def faults_on_testcam(inner="", **faults):
    camera = Zel.open("faults", camera_properties=inner, camera="testcam")
    for name, value in faults.items():
        camera.set_from_text(name.replace("_", "-"), str(value))
    return camera


def frames_by_grabs(camera, count):
    with camera.recording():
        return [(frame.camera_frame_id, frame.status, frame.missing)
                for frame in camera.frames(count)]


def frames_by_callback(camera):
    received = []
    camera.props.transfer_asynchronously = True
    camera.set_frame_callback(lambda frame: received.append(
        (frame.camera_frame_id, frame.status, frame.missing)))
    with camera.recording():
        assert camera.wait_recording(timeout=10)
    camera.set_frame_callback(None)
    return received


@pytest.mark.parametrize("layer", ["frames", "callback"])
def test_each_fault_as_injected(layer):
    if layer == "frames":
        camera = faults_on_testcam(**FAULTS)
        seen = frames_by_grabs(camera, 16)
    else:
        camera = faults_on_testcam("frames=20;frame-rate=2000", **FAULTS)
        seen = frames_by_callback(camera)
    numbers = [n for n, _, _ in seen]
    assert numbers[:15] == [0, 1, 2, 4, 5, 5, 6, 9, 10, 12, 11, 13, 14, 15, 16][:15]
    for n, status, missing in seen:
        if n in (2, 13):
            assert status == Zel.FrameStatus.INCOMPLETE and missing > 0
        else:
            assert status == Zel.FrameStatus.COMPLETE and missing == 0

    records = Zel.injections(camera)
    assert {(r["frame"], r["kind"]) for r in records} >= {
        (3, "drop"), (7, "drop"), (8, "drop"), (5, "duplicate"), (11, "reorder"),
        (2, "incomplete"), (13, "incomplete")}
    score = Zel.score_faults(camera, [(n, status != Zel.FrameStatus.COMPLETE)
                                      for n, status, _ in seen])
    assert score["drop"] == {"injected": 3, "detected": 3, "missed": 0, "false": 0}
    for kind in ("duplicate", "reorder", "incomplete"):
        assert score[kind]["missed"] == 0 and score[kind]["false"] == 0
        assert score[kind]["detected"] == score[kind]["injected"] > 0


def test_score_counts_what_a_consumer_missed():
    """A consumer that ignores repeats and drops what came late: its
    misses, and what it reported wrongly, are counted."""
    camera = faults_on_testcam(**FAULTS)
    seen = frames_by_grabs(camera, 16)
    naive, last = [], -1
    for n, status, _ in seen:
        if n > last:
            naive.append((n, False))
            last = n
    score = Zel.score_faults(camera, naive)
    assert score["duplicate"]["missed"] == 1
    assert score["reorder"]["missed"] == 1
    assert score["incomplete"]["missed"] == 2
    # The late frame 11, never seen, looks like a drop: explained by its record.
    assert score["drop"]["false"] == 0


def test_same_seed_same_faults():
    runs = []
    for seed in (3, 3, 4):
        camera = faults_on_testcam("frames=50;frame-rate=2000", drop_rate=0.1,
                                   duplicate_rate=0.1, corrupt_rate=0.1, seed=seed)
        frames = frames_by_callback(camera)
        runs.append((camera.props.injections, frames))
    assert runs[0] == runs[1]
    assert runs[0][0] != runs[2][0]


def test_disconnect_raises_and_reconnects():
    camera = faults_on_testcam(disconnect_at=4, reconnect_after=0.2)
    with pytest.raises(GLib.Error, match="went away"):
        with camera.recording():
            list(camera.frames(10))
    with pytest.raises(GLib.Error, match="went away"):
        camera.start_recording()
    for _ in range(200):
        try:
            camera.start_recording()
            break
        except GLib.Error:
            GLib.usleep(10000)
    camera.stop_recording()
    with camera.recording():
        assert len(list(camera.frames(5))) == 5
    assert [r["kind"] for r in Zel.injections(camera)] == ["disconnect", "reconnect"]


def test_the_pages_pytest_example(tmp_path):
    """The reference's pytest example of a pipeline scored against faults,
    run as a user's suite."""
    page = pathlib.Path(__file__).resolve().parents[2] / "docs" / "reference" / "faults.md.in"
    code = re.search(r"^```python\n(.*?)^```\n", page.read_text(encoding="utf-8"),
                     re.MULTILINE | re.DOTALL)[1]
    (tmp_path / "test_pipeline_faults.py").write_text(code, encoding="utf-8")
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(tmp_path)], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path, env=os.environ)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
