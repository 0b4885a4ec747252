# SPDX-License-Identifier: LGPL-2.1-or-later
"""pytest fixtures that open zel cameras for a test and close them after it.

Installed (python3-zel), or from a build tree whose ``build/python`` is on
``PYTHONPATH``, pytest loads this plugin through its ``pytest11`` entry
point; ``-p zel_pytest`` loads it by name (also with
``PYTEST_DISABLE_PLUGIN_AUTOLOAD`` set), ``-p no:zel_pytest`` turns it off.

    def test_grab(zel_camera):                 # the mock camera, opened
        with zel_camera.recording():
            assert zel_camera.grab_array().shape == (480, 640)

    @pytest.mark.zel_camera(frame_rate=30)     # properties, or another camera
    def test_rate(zel_camera):
        ...

    def test_my_filter(zel_replay):            # your frames as a camera
        camera = zel_replay(np.zeros((5, 48, 64), np.uint16), loop=False)

Fixtures:

``zel_camera``
    One camera, ``Zel.open(name, **properties)``. The name and properties
    come from indirect parametrisation (``request.param``: a name, or a
    ``(name, properties)`` pair), else from the closest
    ``@pytest.mark.zel_camera(name, **properties)``; properties from both
    are set, the marker's first. Without a name it is ``--zel-camera``'s,
    "mock" by default.
``zel_open``
    A factory, ``zel_open(name="mock", **properties)``, for tests that
    need cameras of their own choosing, or several.
``zel_replay``
    A factory, ``zel_replay(frames, **properties)``: writes the numpy
    frames (one 2-D array, a 3-D stack or a sequence of 2-D arrays; uint8
    for 8 bits, uint16 for 16) as a binary PGM stack into the test's
    ``tmp_path`` and opens the replay camera on it.
``zel_sim``, ``zel_faults``
    The cameras "sim" (the simulated sensor) and "faults" (the fault
    layer), with properties from ``@pytest.mark.zel_sim(...)`` and
    ``@pytest.mark.zel_faults(...)``; the test is skipped, saying why,
    where no plugin provides that camera.

Every camera a fixture opened is closed after the test, whatever its
outcome: its recording is stopped (also one the test left running) and
its frame callback cleared, then the fixtures drop it. The plugin keeps
nothing between tests and writes only into ``tmp_path``, so tests and
whole runs go in parallel (``pytest -n``, or several pytest at once).
Importing it loads neither GObject Introspection nor the library: that
waits for the first test that asks for a camera.
"""

import os
import tempfile

import pytest


def _modules():
    """GLib and Zel, imported when a fixture first needs them."""
    import gi

    gi.require_version("Zel", "1.0")
    from gi.repository import GLib, Zel

    return GLib, Zel


def pytest_addoption(parser):
    group = parser.getgroup("zel", "zel cameras")
    group.addoption("--zel-camera", metavar="NAME", default=None,
                    help='the camera that the zel_camera fixture opens where a test names '
                         'none (default: "mock")')


def pytest_configure(config):
    for line in (
        "zel_camera(name=None, **properties): the camera that the zel_camera fixture opens, "
        "and the properties it sets",
        "zel_sim(**properties): the properties that the zel_sim fixture sets on the camera \"sim\"",
        "zel_faults(**properties): the properties that the zel_faults fixture sets on the "
        "camera \"faults\"",
    ):
        config.addinivalue_line("markers", line)


def _close(camera):
    """Stops @camera's recording, if any, and clears its frame callback."""
    GLib, Zel = _modules()
    try:
        camera.stop_recording()
    except GLib.Error as error:
        # Also a recording that ended by itself (a replay that does not loop).
        if not error.matches(Zel.Camera.error_quark(), Zel.CameraError.NOT_RECORDING):
            raise
    camera.set_frame_callback(None)


@pytest.fixture
def zel_open():
    """A factory, ``zel_open(name="mock", **properties)``, that opens a
    camera as ``Zel.open`` does; every camera it opened is stopped after
    the test, its frame callback cleared, and dropped."""
    opened = []

    def open_camera(name="mock", **properties):
        _, Zel = _modules()
        camera = Zel.open(name, **properties)
        opened.append(camera)
        return camera

    yield open_camera

    # All are closed, the last opened first, before any failure is raised.
    first_error = None
    while opened:
        try:
            _close(opened.pop())
        except Exception as error:  # raised below, once all are closed
            if first_error is None:
                first_error = error
    if first_error is not None:
        raise first_error


def _marker_properties(request, marker_name):
    """The positional arguments and keywords of the closest marker."""
    marker = request.node.get_closest_marker(marker_name)
    if marker is None:
        return (), {}
    return marker.args, dict(marker.kwargs)


def _is_name(value):
    return isinstance(value, str) and value != ""


@pytest.fixture
def zel_camera(request, zel_open):
    """A camera, opened: the mock camera unless the test names another.

    The name and properties come from indirect parametrisation
    (``@pytest.mark.parametrize("zel_camera", ["mock", ("replay",
    {"source": path})], indirect=True)``), else from the closest
    ``@pytest.mark.zel_camera(name, **properties)``; properties from both
    are set, the marker's first, and without a name it is
    ``--zel-camera``'s, or "mock". Closed after the test, whatever its
    outcome."""
    args, properties = _marker_properties(request, "zel_camera")
    if len(args) > 1 or (args and not _is_name(args[0])):
        pytest.fail(f"@pytest.mark.zel_camera takes at most one camera name and properties as "
                    f"keywords, not {args!r}", pytrace=False)
    name = args[0] if args else None

    if hasattr(request, "param"):
        param = request.param
        if _is_name(param):
            name = param
        elif (isinstance(param, tuple) and len(param) == 2 and _is_name(param[0])
              and isinstance(param[1], dict)):
            name = param[0]
            properties.update(param[1])
        else:
            pytest.fail(f"zel_camera's parameter is a camera name or a (name, properties) pair, "
                        f"not {param!r}", pytrace=False)

    if name is None:
        name = request.config.getoption("zel_camera") or "mock"
    return zel_open(name, **properties)


def _frame_stack(frames):
    """@frames as a list of 2-D arrays of one shape and dtype."""
    import numpy as np

    if isinstance(frames, np.ndarray) and frames.ndim == 2:
        frames = [frames]
    stack = [np.asarray(frame) for frame in frames]
    if not stack:
        raise ValueError("zel_replay: no frames given")
    first = stack[0]
    for number, frame in enumerate(stack):
        # uint8 and uint16 in either byte order.
        if frame.dtype.kind != "u" or frame.dtype.itemsize not in (1, 2):
            raise TypeError(f"zel_replay: frame {number} is {frame.dtype}; the replay camera "
                            f"plays 8-bit (uint8) and 16-bit (uint16) frames")
        if frame.ndim != 2 or 0 in frame.shape:
            raise ValueError(f"zel_replay: frame {number} has the shape {frame.shape}, not "
                             f"(height, width)")
        if (frame.shape, frame.dtype.itemsize) != (first.shape, first.dtype.itemsize):
            raise ValueError(f"zel_replay: frame {number} is {frame.shape} {frame.dtype}, frame 0 "
                             f"{first.shape} {first.dtype}: a replay's frames are all alike")
    return stack


def _write_pgm(file, stack):
    """Binary PGM images one after the other, as zel-grab writes them:
    maxval 255 or 65535, 16-bit samples most significant byte first."""
    height, width = stack[0].shape
    sixteen = stack[0].dtype.itemsize == 2
    header = f"P5\n{width} {height}\n{65535 if sixteen else 255}\n".encode("ascii")
    for frame in stack:
        file.write(header)
        file.write((frame.astype(">u2") if sixteen else frame).tobytes())


@pytest.fixture
def zel_replay(tmp_path, zel_open):
    """A factory, ``zel_replay(frames, **properties)``: the replay camera
    playing ``frames`` (one 2-D array, a 3-D stack or a sequence of 2-D
    arrays, uint8 for 8 bits or uint16 for 16), written as a PGM stack
    into the test's ``tmp_path`` under a name of its own; "source" is set
    first, then ``properties`` (``loop=False``, ``frame_rate=30``, a
    region). Closed after the test, whatever its outcome."""
    def open_replay(frames, **properties):
        stack = _frame_stack(frames)
        descriptor, path = tempfile.mkstemp(prefix="zel-replay-", suffix=".pgm", dir=tmp_path)
        with os.fdopen(descriptor, "wb") as file:
            _write_pgm(file, stack)
        return zel_open("replay", source=path, **properties)

    return open_replay


def _open_optional(request, zel_open, fixture_name, camera_name, what):
    _, Zel = _modules()
    available = list(Zel.PluginManager.new().get_available_cameras())
    if camera_name not in available:
        pytest.skip(f'{fixture_name}: no camera "{camera_name}" ({what}) here; the plugins in '
                    f'the search path provide {", ".join(available) or "none"}')
    args, properties = _marker_properties(request, fixture_name)
    if args:
        pytest.fail(f"@pytest.mark.{fixture_name} takes properties as keywords, not {args!r}",
                    pytrace=False)
    return zel_open(camera_name, **properties)


@pytest.fixture
def zel_sim(request, zel_open):
    """The simulated sensor, the camera "sim", opened with the properties
    of ``@pytest.mark.zel_sim(...)``; the test is skipped where no plugin
    provides it. Closed after the test, whatever its outcome."""
    return _open_optional(request, zel_open, "zel_sim", "sim", "the simulated sensor")


@pytest.fixture
def zel_faults(request, zel_open):
    """The fault layer, the camera "faults", opened with the properties of
    ``@pytest.mark.zel_faults(...)``; the test is skipped where no plugin
    provides it. Closed after the test, whatever its outcome."""
    return _open_optional(request, zel_open, "zel_faults", "faults", "the fault layer")
