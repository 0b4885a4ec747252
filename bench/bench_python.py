#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python grab against the C grab (zel_camera_grab_frame), in one
process: per-frame times of interleaved rounds, and the median of their
ratios. Where a copy lands moves its cost more than Python does, so each
Python grab is measured against the C grab into the same memory: into the
very array that grab_array(out=a) fills; into a new whole frame, freed
after, for grab_array() whose result is dropped at once; and into a new
whole frame freed only after the next grab for frames(), since a loop over
it holds the frame it is at while the next is taken.

Then the frame callback: the CPU time a frame that a Python callback adds
to a C callback's on the same camera (a replay camera that delivers as
fast as it can), against the CPU time a plain Python thread takes to do
what the callback's Python side does, copy the same frame into a frame
array and call a function with it: whatever the delivery thread pays
beyond that is the cost of reaching the interpreter from a thread that
Python did not start."""

import os
import statistics
import tempfile
import threading
import time

import gi

gi.require_version("Zel", "1.0")
from gi.overrides import _zel  # noqa: E402
from gi.repository import Zel  # noqa: E402

import numpy as np  # noqa: E402

ROUNDS, FRAMES = 60, 200
CALLBACK_ROUNDS, CALLBACK_FRAMES = 15, 5000
WIDTH, HEIGHT = 640, 480


def find_replay_plugin():
    """The replay plugin of the same build tree, beside the mock plugin
    that ZEL_PLUGIN_PATH names, for the callback rows."""
    entries = [entry for entry in os.environ.get("ZEL_PLUGIN_PATH", "").split(":") if entry]
    for entry in list(entries):
        sibling = os.path.join(os.path.dirname(entry.rstrip("/")), "replay")
        if os.path.basename(entry.rstrip("/")) == "mock" and os.path.isdir(sibling) \
                and sibling not in entries:
            entries.append(sibling)
    os.environ["ZEL_PLUGIN_PATH"] = ":".join(entries)


def per_frame(grab):
    start = time.perf_counter()
    for _ in range(FRAMES):
        grab()
    return (time.perf_counter() - start) / FRAMES


def per_frame_of_frames(camera):
    """frames() as a loop uses it, each frame's metadata read."""
    start = time.perf_counter()
    for frame in camera.frames(FRAMES):
        frame.sequence
    return (time.perf_counter() - start) / FRAMES


def python_callback_cpu(camera):
    """CPU seconds a frame of a recording whose Python callback has an
    empty body (but for counting), from before its start to after its
    stop."""
    enough = threading.Event()
    count = 0

    def on_frame(frame):
        nonlocal count
        count += 1
        if count == CALLBACK_FRAMES:
            enough.set()

    camera.set_frame_callback(on_frame)
    start = time.process_time()
    camera.start_recording()
    enough.wait()
    camera.stop_recording()
    cpu = time.process_time() - start
    camera.set_frame_callback(None)
    return cpu / count


def c_callback_cpu(camera):
    """The same with a C callback that only counts."""
    cpu, frames = _zel.time_c_callback(camera, CALLBACK_FRAMES)
    return cpu / frames


def plain_thread_cpu(frame):
    """CPU seconds of a Python thread's copy of @frame into a new frame
    array and call of a function with it."""
    result = []

    def copy_and_call():
        def call(array):
            pass

        start = time.thread_time()
        for _ in range(CALLBACK_FRAMES):
            call(frame.copy())
        result.append((time.thread_time() - start) / CALLBACK_FRAMES)

    thread = threading.Thread(target=copy_and_call)
    thread.start()
    thread.join()
    return result[0]


def spread(values, scale=1.0, form="%.1f"):
    return (form + " .. " + form) % (min(values) * scale, max(values) * scale)


def callback_rows():
    """The callback rows; True when their target is met."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "frame.pgm")
        with open(source, "wb") as out:
            out.write(b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT) + bytes(range(256)) * (WIDTH * HEIGHT // 256))
        camera = Zel.open("replay", source=source, frame_rate=100000,
                          transfer_asynchronously=True)
        with camera.recording():
            frame = camera.grab_array()
        rows = {"C callback that counts": (c_callback_cpu, camera),
                "Python callback, empty body": (python_callback_cpu, camera),
                "plain Python thread: frame.copy(), call": (plain_thread_cpu, frame)}
        times = {name: [] for name in rows}
        for _ in range(CALLBACK_ROUNDS):
            for name, (measure, subject) in rows.items():
                times[name].append(measure(subject))

    c, python, plain = (times[name] for name in rows)
    added = [p - c for p, c in zip(python, c)]
    ratios = [a / q for a, q in zip(added, plain)]
    ratio = statistics.median(ratios)
    met = ratio <= 1.5

    print("\nPython frame callback against the C callback (replay camera, %d × %d uint8 at up to "
          "100000 fps; CPU time a frame, medians of %d interleaved rounds of %d frames, "
          "spread min .. max)" % (WIDTH, HEIGHT, CALLBACK_ROUNDS, CALLBACK_FRAMES))
    for name in rows:
        print("  %-48s %7.2f µs  (%s)" % (name, statistics.median(times[name]) * 1e6,
                                          spread(times[name], 1e6)))
    print("  what the Python callback adds to the C one     %7.2f µs  (%s)"
          % (statistics.median(added) * 1e6, spread(added, 1e6)))
    print("  Python callback's addition / plain thread's copy and call  ratio %.3f  (%s)  "
          "(target <= 1.5): %s" % (ratio, spread(ratios, 1, "%.3f"), "met" if met else "missed"))
    return met


def main():
    find_replay_plugin()
    camera = Zel.open("mock")
    camera.start_recording()
    out = camera.grab_array().copy()   # a grab's frame array is read-only
    rows = {
        "C grab into a reused buffer": lambda: _zel.time_c_grab(camera, FRAMES, out) / FRAMES,
        "grab_array(out=a)": lambda: per_frame(lambda: camera.grab_array(out=out)),
        "C grab into a new frame, freed": lambda: _zel.time_c_grab(camera, FRAMES) / FRAMES,
        "grab_array()": lambda: per_frame(camera.grab_array),
        "C grab into a new frame, freed after the next":
            lambda: _zel.time_c_grab(camera, FRAMES, None, True) / FRAMES,
        "frames(), with metadata": lambda: per_frame_of_frames(camera),
    }
    times = {name: [] for name in rows}
    for _ in range(ROUNDS):
        for name, measure in rows.items():
            times[name].append(measure())
    camera.stop_recording()

    def ratio(subject, limit):
        return statistics.median(s / l for s, l in zip(times[subject], times[limit]))

    reused = ratio("grab_array(out=a)", "C grab into a reused buffer")
    allocating = ratio("grab_array()", "C grab into a new frame, freed")
    frames = ratio("frames(), with metadata", "C grab into a new frame, freed after the next")
    frames_dropped = ratio("frames(), with metadata", "C grab into a new frame, freed")

    print("\nPython grab against the C grab (640 × 480 uint8; medians of %d interleaved rounds)"
          % ROUNDS)
    for name in rows:
        print("  %-48s %9.0f ns" % (name, statistics.median(times[name]) * 1e9))
    print("  grab_array(out=a) / C reused grab      ratio %.3f  (target <= 1.3)" % reused)
    print("  grab_array() / C allocating grab       ratio %.3f  (target <= 1.5)" % allocating)
    print("  frames() / C grab, each frame held     ratio %.3f  (target <= 1.3)" % frames)
    print("  frames() / C allocating grab           ratio %.3f  (for comparison: other memory)"
          % frames_dropped)
    met = reused <= 1.3 and allocating <= 1.5 and frames <= 1.3
    met = callback_rows() and met
    print("\n%s" % ("All targets met." if met else "Some targets were missed (see above)."))


if __name__ == "__main__":
    main()
