# SPDX-License-Identifier: LGPL-2.1-or-later
"""Choosing the camera: by default, by marker, by indirect
parametrisation, several through zel_open, and the optional ones.
test_pytest_plugin.py runs this folder with pytest and expects what the
names say: a test whose name ends in "_errors" errors as it is set up,
one that ends in "_skips_without_it" is skipped where no plugin provides
the camera it names, and every other passes."""

import pathlib

import gi
import pytest

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402

RAMP = str(pathlib.Path(__file__).with_name("data") / "ramp.pgm")   # 3 frames of 8 x 6


def test_default_is_the_mock(zel_camera):
    assert zel_camera.props.name == "mock camera"
    assert not zel_camera.props.is_recording
    with zel_camera.recording():
        assert Zel.read_stamp(zel_camera.grab_array()) == 0


@pytest.mark.zel_camera(frame_rate=30, roi_width=320, roi_height=240)
def test_marker_sets_properties(zel_camera):
    assert zel_camera.props.name == "mock camera"
    assert zel_camera.props.frame_rate == 30
    with zel_camera.recording():
        assert zel_camera.grab_array().shape == (240, 320)


@pytest.mark.zel_camera("replay", source=RAMP, loop=False)
def test_marker_names_the_camera(zel_camera):
    with zel_camera.recording():
        frames = list(zel_camera.frames())
    assert [int(frame[0, 0]) for frame in frames] == [0, 50, 100]


@pytest.mark.zel_camera(exposure_time=0.002)
class TestClassMarker:
    def test_from_the_class(self, zel_camera):
        assert zel_camera.props.exposure_time == 0.002

    @pytest.mark.zel_camera(exposure_time=0.003)
    def test_closest_marker_wins(self, zel_camera):
        assert zel_camera.props.exposure_time == 0.003


@pytest.mark.zel_camera(roi_width=4)
@pytest.mark.parametrize("zel_camera", ["mock", ("replay", {"source": RAMP})],
                         indirect=True, ids=["mock", "replay"])
def test_parametrised(zel_camera):
    # The marker's properties, then the parameter's: the region fits both.
    assert zel_camera.props.roi_width == 4
    with zel_camera.recording():
        assert zel_camera.grab_array().shape[1] == 4


@pytest.mark.zel_camera(frame_rate=500)
def test_refused_property_errors(zel_camera):
    raise AssertionError("not reached: the camera does not take 500 fps")


def test_several_cameras(zel_open):
    first, second = zel_open(), zel_open("mock", frame_rate=20)
    assert first is not second
    assert (first.props.frame_rate, second.props.frame_rate) == (100000.0, 20.0)
    with first.recording(), second.recording():
        assert Zel.read_stamp(first.grab_array()) == Zel.read_stamp(second.grab_array()) == 0


@pytest.mark.zel_sim(exposure_time=0.004)
def test_sim_skips_without_it(zel_sim):
    assert zel_sim.props.exposure_time == 0.004
    with zel_sim.recording():
        zel_sim.grab_array()


@pytest.mark.zel_faults(exposure_time=0.005)
def test_faults_skips_without_it(zel_faults):
    assert zel_faults.props.exposure_time == 0.005
    with zel_faults.recording():
        zel_faults.grab_array()
