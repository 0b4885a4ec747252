/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* The faults camera's draws: a function of (seed, frame number, kind)
 * alone, on any machine, so that a run's faults do not depend on its
 * pace; the benchmark takes the same. */

#include <glib.h>

static inline guint64
mix64 (guint64 x)
{
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

/* The draw for (seed, n, kind), uniform in [0, 1): a function of the
 * three alone, on any machine. */
static inline gdouble
faults_draw (guint64 seed,
             guint64 n,
             guint   kind)
{
  const guint64 h = mix64 (seed ^ mix64 (n ^ mix64 ((guint64) kind + 1)));

  return (gdouble) (h >> 11) * (1.0 / 9007199254740992.0);
}

