# SPDX-License-Identifier: LGPL-2.1-or-later
"""Python for zel cameras, on top of GObject Introspection.

    from gi.repository import Zel

    camera = Zel.open("mock", frame_rate=30)
    with camera.recording():
        frame = camera.grab_array()            # numpy, shape (480, 640), uint8
        for frame in camera.frames(10):
            ...

Frames come from the camera straight into numpy's memory: one copy per
grab, as from C.
"""

import atexit
import contextlib
import traceback
import warnings

import numpy as np

from ..module import get_introspection_module
from ..overrides import override
from gi.repository import GLib
from . import _zel

Zel = get_introspection_module("Zel")

__all__ = []


def open(name="mock", **properties):
    """A new camera from the plugin manager, with ``properties`` set.

    Property names take underscores for dashes (``frame_rate=30``). Values
    are text as zel-grab --set takes it, numbers, booleans, enum and flags
    values (``Zel.CameraTriggerMode.SOFTWARE``) or whatever else GObject
    takes for the property. An unknown camera raises ``GLib.Error``; an
    unknown property, or a value the camera does not take, raises
    ``ValueError``; both carry the library's message.
    """
    camera = Zel.PluginManager.new().get_camera(name)
    for key, value in properties.items():
        key = key.replace("_", "-")
        if isinstance(value, str):
            _zel.set_from_text(camera, key, value)
        else:
            _zel.set_value(camera, key, value)
    return camera


__all__.append("open")


class _FrameDelivery:
    """Hands each frame of a recording to the user's function as an array.

    Runs on the camera's delivery thread. The first exception of a
    recording, ``SystemExit`` and ``KeyboardInterrupt`` included (the
    delivery thread cannot end the program), is reported as a warning with
    its traceback; delivery goes on, and later exceptions of the same
    recording are not repeated.
    """

    def __init__(self, func):
        self.func = func
        self.reported = False
        self.shape = None
        self.dtype = np.uint8

    def __call__(self, frame):
        try:
            array = np.frombuffer(frame, dtype=self.dtype)
            if self.shape is not None and array.size == self.shape[0] * self.shape[1]:
                array = array.reshape(self.shape)
            self.func(array)
        except BaseException:  # reported, not raised: the delivery thread has no caller
            if not self.reported:
                self.reported = True
                warnings.warn("the frame callback raised; reported once per recording, "
                              "delivery goes on:\n" + traceback.format_exc(),
                              RuntimeWarning, stacklevel=1)


class Camera(Zel.Camera):
    """A zel camera, with recordings as context managers and numpy frames."""

    def start_recording(self):
        """Starts a recording; raises ``GLib.Error`` when it cannot."""
        delivery = _zel.get_frame_callback(self)
        if delivery is not None:
            # The frames of this recording are its region as it starts.
            delivery.reported = False
            delivery.dtype = np.uint16 if self.props.sensor_bitdepth > 8 else np.uint8
            if self.find_property("roi-width") and self.find_property("roi-height"):
                delivery.shape = (self.props.roi_height, self.props.roi_width)
        return _zel.start_recording(self)

    def stop_recording(self):
        """Stops the recording; raises ``GLib.Error`` when none runs.

        Waits for a frame callback that is running, with the interpreter
        lock released so that the callback can finish.
        """
        _zel.stop_recording(self)
        return True

    @contextlib.contextmanager
    def recording(self):
        """A recording for the length of a ``with`` block, stopped on the
        way out even when the block raises or stopped it already."""
        self.start_recording()
        try:
            yield self
        finally:
            # Not "if is_recording()": the callback, or the stop at exit,
            # may stop it between that test and the stop.
            try:
                self.stop_recording()
            except GLib.Error as error:
                if not error.matches(Zel.Camera.error_quark(), Zel.CameraError.NOT_RECORDING):
                    raise

    def grab_array(self, out=None):
        """The next frame as a numpy array of shape (height, width).

        ``uint8`` for 8-bit cameras, ``uint16`` for deeper ones. With
        ``out``, a writable C-contiguous array of that shape and dtype, the
        frame is written into it and it is returned; any other array raises
        ``ValueError`` and is left as it was.
        """
        return _zel.grab_array(self, out)

    def frames(self, count=None):
        """Grabbed frames, ``count`` of them or without end, inside a
        recording."""
        taken = 0
        while count is None or taken < count:
            yield _zel.grab_array(self)
            taken += 1

    def set_frame_callback(self, func):
        """Calls ``func(array)`` for every frame of an asynchronous recording.

        ``func`` runs on the camera's delivery thread with a copy of the
        frame: the region's rectangle as the recording started. ``None``
        clears it. It may change only between recordings.

        The camera keeps ``func`` alive, so a ``func`` that holds the camera
        keeps the camera alive too, and recording, until the callback is
        cleared: reach the camera from ``func`` through ``weakref.ref``.
        """
        _zel.set_frame_callback(self, None if func is None else _FrameDelivery(func))


Camera = override(Camera)
__all__.append("Camera")

# Recordings that would call into Python stop before the interpreter goes.
atexit.register(_zel.stop_all)
