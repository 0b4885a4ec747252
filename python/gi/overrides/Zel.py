# SPDX-License-Identifier: LGPL-2.1-or-later
"""Python for zel cameras, on top of GObject Introspection.

    from gi.repository import Zel

    camera = Zel.open("mock", frame_rate=30, roi_width=320, roi_height=240)
    with camera.recording():
        frame = camera.grab_array()            # numpy, shape (240, 320), uint8
        print(frame.sequence, frame.arrival_time, Zel.read_stamp(frame))
        for frame in camera.frames(10):
            ...

Frames come as frame arrays: read-only numpy arrays of the frame's shape
that view the camera's frame without a copy, keep it, and say which frame
they hold (``frame.meta``: the camera's values of it).
"""

import atexit
import contextlib
import functools
import json
import traceback
import warnings

import numpy as np  # noqa: F401 (the frame arrays' base, loaded before _zel)

from ..module import get_introspection_module
from ..overrides import override
from gi.repository import GLib, GObject
from . import _zel

Zel = get_introspection_module("Zel")

# Loaded now, so that frame arrays' status and format are these classes.
Zel.FrameStatus, Zel.PixelFormat

__all__ = []

FrameArray = _zel.FrameArray
__all__.append("FrameArray")


class Frame(Zel.Frame):
    """A camera's frame, as C has it: reference counted, made by zel only
    (a grab, ``Zel.Frame.new(layout)`` for one of its own bytes)."""

    def __new__(cls, *args, **kwargs):
        # PyGObject would make a bare struct that the library never made,
        # which no call of the library takes.
        raise TypeError("Zel.Frame() cannot be made from Python: frames are made by zel "
                        "(camera.grab_frame(), Zel.Frame.new(layout))")


Frame = override(Frame)
__all__.append("Frame")

read_stamp = _zel.read_stamp
__all__.append("read_stamp")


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
    _zel.watch(camera)
    for key, value in properties.items():
        key = key.replace("_", "-")
        if isinstance(value, str):
            _zel.set_from_text(camera, key, value)
        else:
            _zel.set_value(camera, key, value)
    return camera


__all__.append("open")


def injections(camera):
    """The faults that a faults camera made, as a list of dicts (its
    ``injections`` property, JSON lines): each with at least ``frame`` (the
    inner camera's frame number, -1 for a fault of no frame) and ``kind``
    (``drop``, ``duplicate``, ``reorder``, ``delay``, ``incomplete``,
    ``corrupt``, ``jitter``, ...), and ``recording``, from 0."""
    text = camera.get_property("injections") or ""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


__all__.append("injections")

_SCORED_KINDS = ("drop", "duplicate", "reorder", "incomplete")


def score_faults(camera, seen):
    """Scores what a consumer saw against the faults that ``camera``, a
    faults camera, made in its last recording, as ``zel-grab --verify``
    does: ``seen`` holds the frames as the consumer received them, in
    order (frames or frame arrays, whose ``camera_frame_id`` is the faults
    camera's frame number, or ``(frame_number, incomplete)`` pairs). Returns
    ``{kind: {"injected", "detected", "missed", "false"}}`` for ``drop``,
    ``duplicate``, ``reorder`` and ``incomplete``; faults after the
    consumer's last frame do not count."""
    records = injections(camera)
    last = max((r.get("recording", 0) for r in records), default=0)
    injected = {}
    for record in records:
        if record.get("recording", 0) == last and record["frame"] >= 0:
            injected.setdefault(record["kind"], set()).add(record["frame"])

    pairs = []
    for frame in seen:
        if isinstance(frame, tuple):
            pairs.append((int(frame[0]), bool(frame[1])))
        else:
            pairs.append((int(frame.camera_frame_id),
                          frame.status != Zel.FrameStatus.COMPLETE))
    found = {kind: set() for kind in _SCORED_KINDS}
    times = {}
    highest, lowest = 0, None
    for n, incomplete in pairs:
        if n in times:
            found["duplicate"].add(n)
        elif n < highest:
            found["reorder"].add(n)
        times[n] = times.get(n, 0) + 1
        highest = max(highest, n)
        lowest = n if lowest is None else min(lowest, n)
        if incomplete:
            found["incomplete"].add(n)
    if pairs:
        found["drop"] = {n for n in range(lowest, highest) if n not in times}

    score = {}
    for kind in _SCORED_KINDS:
        end = highest if kind == "drop" else highest + 1
        shown = {n for n in injected.get(kind, ()) if pairs and lowest <= n < end}
        explained = shown
        if kind == "drop":
            explained = shown | injected.get("timeout", set()) | injected.get("reorder", set())
        score[kind] = {
            "injected": len(shown),
            "detected": len(shown & found[kind]),
            "missed": len(shown - found[kind]),
            "false": len(found[kind] - explained),
        }
    return score


__all__.append("score_faults")


class _FrameDelivery:
    """Hands each frame of a recording to the user's function.

    Runs on the camera's delivery thread. The first exception of a
    recording, ``SystemExit`` and ``KeyboardInterrupt`` included (the
    delivery thread cannot end the program), is reported as a warning with
    its traceback; delivery goes on, and later exceptions of the same
    recording are not repeated.
    """

    def __init__(self, func):
        self.func = func
        self.reported = False

    def __call__(self, frame):
        try:
            self.func(frame)
        except BaseException:  # reported, not raised: the delivery thread has no caller
            if not self.reported:
                self.reported = True
                warnings.warn("the frame callback raised; reported once per recording, "
                              "delivery goes on:\n" + traceback.format_exc(),
                              RuntimeWarning, stacklevel=1)


# What a grab fails with at the end of what the camera gives; the end's
# recording-ended carries None then.
_NO_FRAME = (Zel.Camera.error_quark(), Zel.CameraError.NO_FRAME)


class Camera(Zel.Camera):
    """A zel camera, with recordings as context managers and frames as
    numpy arrays."""

    def start_recording(self):
        """Starts a recording; raises ``GLib.Error`` when it cannot."""
        delivery = _zel.get_frame_callback(self)
        if delivery is not None:
            delivery.reported = False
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
            # Not "if is_recording()": the callback, the recording's own
            # end or the stop at exit may stop it between that test and
            # the stop.
            try:
                self.stop_recording()
            except GLib.Error as error:
                if not error.matches(Zel.Camera.error_quark(), Zel.CameraError.NOT_RECORDING):
                    raise

    def wait_recording(self, timeout=None):
        """Waits until the camera records no more: its recording ended by
        itself (the end of a replay that does not loop, a camera that
        failed) or was stopped. True then, at once if nothing records, and
        the handlers of its end are done (its one ``recording-ended``,
        whose reason is None for a stop or a normal end, then the
        notification of ``is-recording``); False when
        ``timeout`` seconds passed first. The interpreter lock is released
        meanwhile, and Ctrl-C ends the wait. Not from inside the camera's
        frame callback or its handlers (``RuntimeError``)."""
        return _zel.wait_recording(self, timeout)

    def grab_array(self, out=None):
        """The next frame as a ``Zel.FrameArray`` of the frame's shape,
        (height, width): the region's rectangle, ``uint8`` for 8-bit
        frames and ``uint16`` for deeper ones; (height, width, 3) of
        ``uint8`` for colour (RGB8, BGR8: the samples in that order).

        The array is a read-only view of the frame, in memory of its own
        or lent by the camera, without a copy: the region's rectangle of a
        whole frame, rows the frame's stride apart. It keeps the frame,
        valid after the recording and the camera; ``frame.copy()`` is an
        array of the rectangle's bytes alone to write to, and lets the
        frame go. With
        ``out``, a writable C-contiguous array of that shape and dtype, the
        frame is written into it and it is returned (a ``Zel.FrameArray``
        ``out`` learns which frame it holds); any other array raises
        ``ValueError`` and is left as it was, with no frame taken.

        Like every grab here, it waits for the frame with the interpreter
        lock released; on the main thread, Ctrl-C (any signal whose Python
        handler raises) ends the wait at once with the handler's exception,
        and other handlers run while it waits. A stop from another thread
        ends it with ``GLib.Error`` (``Zel.CameraError.NOT_RECORDING``).
        """
        return _zel.grab_array(self, out)

    def grab_frame(self, cancellable=None):
        """The next frame as a ``Zel.Frame`` in memory of its own or lent
        by the camera, as ``zel_camera_grab_new_frame()`` takes it. ``cancellable``, a
        ``Gio.Cancellable`` that another thread cancels, ends the grab with
        ``GLib.Error`` (``Gio.IOErrorEnum.CANCELLED``)."""
        return _zel.grab_frame(self, cancellable)

    def frames(self, count=None):
        """Grabbed frames as ``Zel.FrameArray``, as ``grab_array()`` gives
        them, ``count`` of them or
        without end, inside a recording. They end early at the end of what
        the camera plays back (a replay that does not loop); any other
        failure raises ``GLib.Error``."""
        taken = 0
        while count is None or taken < count:
            try:
                frame = _zel.grab_array(self, None)
            except GLib.Error as error:
                if error.matches(*_NO_FRAME):
                    return
                raise
            yield frame
            taken += 1

    def set_frame_callback(self, func):
        """Calls ``func(frame)`` for every frame of an asynchronous
        recording, with a read-only ``Zel.FrameArray`` that keeps the
        frame: the frame itself where the camera lends memory that stays
        valid, one copy where the camera needs its buffer back after the
        call (the mock camera's); the region's rectangle, numbered and
        timed.

        ``func`` runs on the camera's delivery thread. ``None`` clears it.
        It may change only between recordings, and not from inside the
        camera's frame callback or its handlers (``RuntimeError``).

        The camera keeps ``func`` alive, so a ``func`` that holds the camera
        keeps the camera alive too, and recording, until the callback is
        cleared: reach the camera from ``func`` through ``weakref.ref``.
        """
        _zel.set_frame_callback(self, None if func is None else _FrameDelivery(func))


def _watching(connect):
    """A connect method that first makes the override's record of the
    camera, whose own handlers must run before Python's."""
    @functools.wraps(connect)
    def connect_watched(self, *args, **kwargs):
        _zel.watch(self)
        return connect(self, *args, **kwargs)
    return connect_watched


for _name in ("connect", "connect_after", "connect_data", "connect_object",
              "connect_object_after"):
    if hasattr(GObject.Object, _name):
        setattr(Camera, _name, _watching(getattr(GObject.Object, _name)))
del _name

Camera = override(Camera)
__all__.append("Camera")

# Recordings that would call into Python stop before the interpreter goes.
atexit.register(_zel.stop_all)
