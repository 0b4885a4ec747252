# SPDX-License-Identifier: LGPL-2.1-or-later
"""The simulated sensor from Python: measured as a user measures a real
camera (K from the photon-transfer curve), its truth as frame.meta, and
its software trigger."""

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402


def open_sim(**settings):
    base = dict(width=128, height=128, frame_rate=2000, exposure_time=0.0002)
    base.update(settings)
    return Zel.open("sim", **base)


@pytest.mark.parametrize("gain", [0.25, 0.5, 2.0])
def test_photon_transfer_gives_k(gain):
    camera = open_sim(scene="flat", irradiance=1e7, black_level=100,
                      pixel_format="mono16", system_gain=gain, width=256, height=256)
    means, variances = [], []
    for exposure in [0.0, 0.0001, 0.0002, 0.0003, 0.0004]:
        camera.props.exposure_time = exposure
        with camera.recording():
            a, b = [frame.astype(float) for frame in camera.frames(2)]
        means.append((a.mean() + b.mean()) / 2)
        variances.append((a - b).var() / 2)
    k, _ = np.polyfit(np.array(means) - means[0], variances, 1)
    assert abs(k / gain - 1) < 0.02


def test_truth_as_meta():
    camera = open_sim(scene="moving-spots", spot_count=2, spot_speed=300, irradiance=5e6,
                      black_level=100, pixel_format="mono12", exposure_time=0.0005,
                      frame_rate=500)
    with camera.recording():
        for frame in camera.frames(4):
            meta = frame.meta
            assert meta["exposure-time"] == pytest.approx(0.0005)
            assert meta["system-gain"] == pytest.approx(0.4)
            assert abs(meta["mean-signal"] - frame.mean()) < 1.0
            spots = meta["spots"].unpack()
            assert len(spots) == 2
            for x, y, photons, sigma in spots:
                assert sigma == 2.0 and photons > 0
                if min(x, y) < 12 or max(x, y) > 115:
                    continue
                rows, columns = np.mgrid[int(y) - 8:int(y) + 9, int(x) - 8:int(x) + 9]
                weights = frame[rows, columns].astype(float) - 100
                assert abs((weights * columns).sum() / weights.sum() - x) < 0.1
                assert abs((weights * rows).sum() / weights.sum() - y) < 0.1


def test_software_trigger():
    camera = open_sim(trigger_mode="software", timeout=0.2)
    with camera.recording():
        with pytest.raises(GLib.Error) as raised:
            camera.grab_array()
        assert raised.value.matches(Zel.Camera.error_quark(), Zel.CameraError.TIMEOUT)
        camera.trigger()
        frame = camera.grab_array()
        assert frame.shape == (128, 128) and frame.camera_frame_id == 0


def test_reference_page_measures_k(capsys):
    """The reference page's example runs and finds the K it set."""
    import pathlib
    import re
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "reference" /
            "sim.md.in").read_text()
    code = re.search(r"```python\n(.*?)```", page, re.S).group(1)
    exec(compile(code, "sim.md.in", "exec"), {})
    said = re.match(r"K = ([0-9.]+) DN/e-, read noise = ([0-9.]+) e-", capsys.readouterr().out)
    assert said is not None
    assert abs(float(said.group(1)) / 0.5 - 1) < 0.02
    assert abs(float(said.group(2)) / 3 - 1) < 0.05


@pytest.mark.parametrize("packed", ["mono10-packed", "mono12-packed"])
def test_packed_formats_have_no_array_form(packed):
    """Packed frames are refused as arrays, as every packed format is; the
    frame itself, grabbed as a Zel.Frame, keeps its format and bits."""
    camera = open_sim(pixel_format=packed)
    with camera.recording():
        with pytest.raises(ValueError, match=f"“{packed}” have no numpy array form"):
            camera.grab_array()
        frame = camera.grab_frame()
    assert frame.format == (Zel.PixelFormat.MONO10_PACKED if packed == "mono10-packed"
                            else Zel.PixelFormat.MONO12_PACKED)
    assert frame.bits == (10 if packed == "mono10-packed" else 12)
    assert frame.size == 128 * 128 * 3 // 2
