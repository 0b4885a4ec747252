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


MISSED = []
ROWS = []


def summarise(line):
    summary = os.environ.get("ZEL_BENCH_SUMMARY")
    if summary:
        with open(summary, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def section(title):
    print("\n%s\n\n| measured | against | result | target | |\n|---|---|---|---|---|" % title)
    summarise("| **%s** | | | | |" % title)


def row(what, against, result, target, met):
    """One row of the table, as zel-bench-report.h prints them, and in the
    summary file that $ZEL_BENCH_SUMMARY names."""
    line = "| %s | %s | %s | %s | %s |" % (what, against, result, target,
                                           "met" if met else "**MISSED**")
    print(line, flush=True)
    ROWS.append(line)
    if not met:
        MISSED.append(line)
    summarise(line)


def spread(values, form="%.3f"):
    """The range over a few rounds, the tenth to the ninetieth percentile
    over many."""
    values = sorted(values)
    if len(values) <= 20:
        return "range " + form % values[0] + " … " + form % values[-1]
    return "p10 … p90 " + form % values[len(values) // 10] + " … " + \
        form % values[len(values) * 9 // 10]


def note(what, against, result):
    """A row for no target: a figure for comparison."""
    line = "| %s | %s | %s | for comparison | |" % (what, against, result)
    print(line, flush=True)
    summarise(line)


def ratio_row(what, against, subject, peer, scale, unit, most):
    ratios = [s / p for s, p in zip(subject, peer)]
    r = statistics.median(ratios)
    row(what, against, "%.3f × (%s of %d rounds; %.4g against %.4g %s)"
        % (r, spread(ratios), len(ratios), statistics.median(subject) * scale,
           statistics.median(peer) * scale, unit), "≤ %.2f ×" % most, r <= most)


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


def plain_thread_call_cpu(frame):
    """The same without the copy: a call with the frame array itself, as
    a callback gets a frame array that holds the frame."""
    result = []

    def call_only():
        def call(array):
            pass

        start = time.thread_time()
        for _ in range(CALLBACK_FRAMES):
            call(frame)
        result.append((time.thread_time() - start) / CALLBACK_FRAMES)

    thread = threading.Thread(target=call_only)
    thread.start()
    thread.join()
    return result[0]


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
                "plain Python thread: frame.copy(), call": (plain_thread_cpu, frame),
                "plain Python thread: call": (plain_thread_call_cpu, frame)}
        times = {name: [] for name in rows}
        for _ in range(CALLBACK_ROUNDS):
            for name, (measure, subject) in rows.items():
                times[name].append(measure(subject))

    c, python, plain, call = (times[name] for name in rows)
    added = [p - c for p, c in zip(python, c)]
    section("Python frame callbacks (replay camera, %d × %d uint8 at up to 100000 fps; CPU time "
            "a frame, %d interleaved rounds of %d frames)" % (WIDTH, HEIGHT, CALLBACK_ROUNDS,
                                                             CALLBACK_FRAMES))
    ratio_row("CPU time a Python callback (empty body) adds to a C callback's on the same "
              "camera (%.2f against %.2f µs)" % (statistics.median(python) * 1e6,
                                                statistics.median(c) * 1e6),
              "a plain Python thread's `frame.copy()` and call of the same frame",
              added, plain, 1e6, "µs", 1.5)
    beyond = [a - q for a, q in zip(added, call)]
    note("the same addition, beyond a plain Python thread's call alone (no copy: a callback's "
         "frame array holds the frame)", "a plain Python thread's call of the same frame array",
         "%+.3g µs (%s of %d rounds; the call %.3g µs)"
         % (statistics.median(beyond) * 1e6, spread([b * 1e6 for b in beyond], "%+.3g"),
            len(beyond), statistics.median(call) * 1e6))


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

    def ratio(subject, limit, most, what, against):
        ratio_row(what, against, times[subject], times[limit], 1e6, "µs", most)

    section("Python grab against the C grab (640 × 480 uint8, the mock camera; %d interleaved "
            "rounds of %d grabs)" % (ROUNDS, FRAMES))
    ratio("grab_array(out=a)", "C grab into a reused buffer", 1.3, "Python `grab_array(out=a)`",
          "the C grab into the same array")
    ratio("grab_array()", "C grab into a new frame, freed", 1.5, "Python `grab_array()`",
          "the C grab into a new frame, then `g_free`")
    ratio("frames(), with metadata", "C grab into a new frame, freed after the next", 1.3,
          "Python `frames()`, each a frame array with its metadata",
          "the C grab into a new frame each, freed after the next")
    callback_rows()
    if MISSED:
        print("\n%d of %d targets MISSED (the rows marked above)." % (len(MISSED), len(ROWS)))
    else:
        print("\nAll %d targets met." % len(ROWS))


if __name__ == "__main__":
    main()
