/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The simulated sensor's random numbers: counter-based, so that a frame's
 * noise depends on the seed, the frame's number and the row alone, never
 * on the order of calls or on the thread that draws it. A stream is
 * SplitMix64 over a key made of (seed, frame, row, purpose): the i-th
 * number of a stream is a hash of key + i, the same on every machine.
 * Header-only, inline: the model draws two numbers a pixel.
 */

#include <glib.h>

#include <cmath>

/* SplitMix64's finaliser: a bijective mix of 64 bits. */
static inline guint64
zel_sim_mix64 (guint64 z)
{
  z = (z ^ (z >> 30)) * G_GUINT64_CONSTANT (0xbf58476d1ce4e5b9);
  z = (z ^ (z >> 27)) * G_GUINT64_CONSTANT (0x94d049bb133111eb);
  return z ^ (z >> 31);
}

/* The key of a stream: a hash of its four coordinates. */
static inline guint64
zel_sim_key (guint64 seed,
             guint64 frame,
             guint64 row,
             guint64 purpose)
{
  guint64 k = zel_sim_mix64 (seed + G_GUINT64_CONSTANT (0x9e3779b97f4a7c15));
  k = zel_sim_mix64 (k ^ (frame + G_GUINT64_CONSTANT (0x632be59bd9b4e019)));
  k = zel_sim_mix64 (k ^ (row + G_GUINT64_CONSTANT (0x8cb92ba72f3d8dd7)));
  return zel_sim_mix64 (k ^ (purpose * G_GUINT64_CONSTANT (0xd6e8feb86659fd93)));
}

/* Poisson draws above this mean take the Gaussian approximation,
 * mean + sqrt (mean) × z rounded to a whole electron; at and below, an
 * exact inversion of the distribution function (about mean + 1 steps). */
constexpr double ZEL_SIM_POISSON_GAUSSIAN_ABOVE = 16.0;

/* One stream of numbers. */
struct ZelSimRandom
{
  guint64 state;
  double spare = 0.0;
  bool has_spare = false;

  explicit ZelSimRandom (guint64 key) : state (key) {}

  guint64 next_u64 ()
  {
    state += G_GUINT64_CONSTANT (0x9e3779b97f4a7c15);
    return zel_sim_mix64 (state);
  }

  /* Uniform in (0, 1): never 0, so that its logarithm is finite. */
  double uniform ()
  {
    return ((double) (next_u64 () >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }

  /* Standard normal, Box–Muller, two at a time. */
  double gaussian ()
  {
    if (has_spare)
      {
        has_spare = false;
        return spare;
      }
    const double r = std::sqrt (-2.0 * std::log (uniform ()));
    const double phi = 2.0 * G_PI * uniform ();
    spare = r * std::sin (phi);
    has_spare = true;
    return r * std::cos (phi);
  }

  /* Poisson of mean @mean (0 for a mean at or below 0). */
  double poisson (double mean)
  {
    if (!(mean > 0.0))
      return 0.0;
    if (mean > ZEL_SIM_POISSON_GAUSSIAN_ABOVE)
      {
        const double k = std::floor (mean + std::sqrt (mean) * gaussian () + 0.5);
        return k > 0.0 ? k : 0.0;
      }
    const double u = uniform ();
    double p = std::exp (-mean), sum = p;
    guint k = 0;
    while (u > sum && k < 200)
      {
        k++;
        p *= mean / k;
        sum += p;
      }
    return k;
  }
};
