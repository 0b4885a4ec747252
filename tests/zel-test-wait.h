/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <glib.h>

/* Polls @done every @poll_us microseconds until it holds; ten seconds
 * without it fail the test, since on a busy machine a thread may be slow
 * but never that slow. */
template <typename Condition>
static inline void
zel_test_wait_until (Condition done,
                     gulong    poll_us = 1000)
{
  const gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;

  while (!done ())
    {
      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      g_usleep (poll_us);
    }
}
