#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python grab against the C grab (zel_camera_grab_frame), in one
process: per-frame times of interleaved rounds, and the median of their
ratios. Where a copy lands moves its cost more than Python does, so each
Python grab is measured against the C grab into the same memory: into the
very array that grab_array(out=a) fills; into a new whole frame, freed
after, for grab_array() whose result is dropped at once; and into a new
whole frame freed only after the next grab for frames(), since a loop over
it holds the frame it is at while the next is taken."""

import statistics
import time

import gi

gi.require_version("Zel", "1.0")
from gi.overrides import _zel  # noqa: E402
from gi.repository import Zel  # noqa: E402

import numpy as np  # noqa: E402

ROUNDS, FRAMES = 60, 200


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


def main():
    camera = Zel.open("mock")
    camera.start_recording()
    out = camera.grab_array()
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
    print("\n%s" % ("All targets met." if met else "Some targets were missed (see above)."))


if __name__ == "__main__":
    main()
