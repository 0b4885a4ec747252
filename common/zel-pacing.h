/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * Pacing for the delivery threads of cameras: precise waits to a deadline
 * on the monotonic clock. Header-only; not installed.
 */

#include <glib.h>

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

/* Waits shorter than this are spun on the processor: a sleep's wake-up
 * alone takes tens of microseconds. */
constexpr gint64 ZEL_PACING_SPIN_LIMIT_NS = 1000 * 1000;
/* Most a sleep is expected to oversleep; beyond, the estimate is noise. */
constexpr gint64 ZEL_PACING_MAX_LATENESS_NS = 1000 * 1000;

static inline gint64
zel_pacing_now_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_MONOTONIC, &now);
  return (gint64) now.tv_sec * G_GINT64_CONSTANT (1000000000) + now.tv_nsec;
}

/* What a delivery thread keeps between its waits. */
struct ZelPacing
{
  /* Running estimate of how late a sleep wakes. */
  gint64 lateness_ns = 50 * 1000;

  /* Call on the thread that waits: the default timer slack of 50 µs would
   * stretch every sleep by that much. */
  void start_on_this_thread ()
  {
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  /* Waits until @deadline. A longer wait sleeps, but wakes early by the
   * lateness its earlier sleeps showed, and spins the small rest: a Linux
   * sleep oversleeps by tens of microseconds even with the least timer
   * slack, one per cent of a 10 ms pause. */
  void wait_until (gint64 deadline)
  {
    gint64 now = zel_pacing_now_ns ();

    if (deadline - now > ZEL_PACING_SPIN_LIMIT_NS)
      {
        gint64 wake = deadline - lateness_ns;
        struct timespec until = { (time_t) (wake / 1000000000), (long) (wake % 1000000000) };

        while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR)
          ;
        now = zel_pacing_now_ns ();
        gint64 late = CLAMP (now - wake, 0, ZEL_PACING_MAX_LATENESS_NS);
        lateness_ns += (late - lateness_ns) / 8;
      }

    while (now < deadline)
      now = zel_pacing_now_ns ();
  }
};
