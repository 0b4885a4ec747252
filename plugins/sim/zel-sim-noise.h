/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The simulated sensor's random numbers: counter-based, so that a frame's
 * noise depends on the seed, the frame's number and the row alone, never
 * on the order of calls or on the thread that draws it. A stream is
 * SplitMix64 over a key made of (seed, frame, row, purpose): the i-th
 * number of a stream is a hash of key + i, the same on every machine.
 * Header-only, inline: the model draws two numbers a pixel. Normal
 * numbers come from a ziggurat, Poisson numbers from an inversion of
 * small means and the normal approximation of larger ones.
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

/* The tables of Marsaglia and Tsang's ziggurat for the normal
 * distribution, 128 layers: most draws take one number, a multiply and a
 * comparison. */
struct ZelSimZiggurat
{
  guint32 kn[128];
  double wn[128], fn[128];

  ZelSimZiggurat ()
  {
    const double m1 = 2147483648.0, vn = 9.91256303526217e-3;
    double dn = 3.442619855899, tn = dn;
    const double q = vn / std::exp (-0.5 * dn * dn);

    kn[0] = (guint32) ((dn / q) * m1);
    kn[1] = 0;
    wn[0] = q / m1;
    wn[127] = dn / m1;
    fn[0] = 1.0;
    fn[127] = std::exp (-0.5 * dn * dn);
    for (int i = 126; i >= 1; i--)
      {
        dn = std::sqrt (-2.0 * std::log (vn / dn + std::exp (-0.5 * dn * dn)));
        kn[i + 1] = (guint32) ((dn / tn) * m1);
        tn = dn;
        fn[i] = std::exp (-0.5 * dn * dn);
        wn[i] = dn / m1;
      }
  }

};

/* Built once, as the library loads. */
inline const ZelSimZiggurat zel_sim_ziggurat;

/* One stream of numbers. Normal numbers take 32 bits each: a pixel's
 * two (its shot and its read noise) come from one 64-bit number. */
struct ZelSimRandom
{
  guint64 state;
  guint64 bits = 0;
  guint halves = 0;   /* of @bits not taken yet */

  explicit ZelSimRandom (guint64 key) : state (key) {}

  guint64 next_u64 ()
  {
    state += G_GUINT64_CONSTANT (0x9e3779b97f4a7c15);
    return zel_sim_mix64 (state);
  }

  guint32 next_u32 ()
  {
    if (halves == 0)
      {
        bits = next_u64 ();
        halves = 2;
      }
    halves--;
    return halves == 1 ? (guint32) (bits >> 32) : (guint32) bits;
  }

  /* Uniform in (0, 1): never 0, so that its logarithm is finite. */
  double uniform ()
  {
    return ((double) (next_u64 () >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }

  /* Standard normal, by the ziggurat: the common case inline. */
  double gaussian ()
  {
    const gint32 hz = (gint32) next_u32 ();
    const guint iz = (guint) hz & 127;
    const guint32 magnitude = hz < 0 ? 0u - (guint32) hz : (guint32) hz;
    if (G_LIKELY (magnitude < zel_sim_ziggurat.kn[iz]))
      return hz * zel_sim_ziggurat.wn[iz];
    return gaussian_slow (hz, iz);
  }

  G_GNUC_NO_INLINE double gaussian_slow (gint32 hz, guint iz)
  {
    constexpr double r = 3.442619855899;
    const ZelSimZiggurat &zig = zel_sim_ziggurat;
    for (;;)
      {
        const double x = hz * zig.wn[iz];
        if (iz == 0)
          {
            /* The tail beyond r. */
            double tx, ty;
            do
              {
                tx = -std::log (uniform ()) / r;
                ty = -std::log (uniform ());
              }
            while (ty + ty < tx * tx);
            return hz > 0 ? r + tx : -r - tx;
          }
        if (zig.fn[iz] + uniform () * (zig.fn[iz - 1] - zig.fn[iz]) < std::exp (-0.5 * x * x))
          return x;
        hz = (gint32) next_u32 ();
        iz = (guint) hz & 127;
        const guint32 magnitude = hz < 0 ? 0u - (guint32) hz : (guint32) hz;
        if (magnitude < zig.kn[iz])
          return hz * zig.wn[iz];
      }
  }

  /* Poisson of mean @mean (0 for a mean at or below 0); @exp_minus_mean
   * is exp (−mean), which the caller may keep for pixels alike. */
  double poisson (double mean, double exp_minus_mean)
  {
    if (!(mean > 0.0))
      return 0.0;
    if (mean > ZEL_SIM_POISSON_GAUSSIAN_ABOVE)
      {
        const double k = mean + std::sqrt (mean) * gaussian () + 0.5;
        return k > 0.0 ? (double) (gint64) k : 0.0;
      }
    const double u = uniform ();
    double p = exp_minus_mean, sum = p;
    guint k = 0;
    while (u > sum && k < 200)
      {
        k++;
        p *= mean / k;
        sum += p;
      }
    return k;
  }

  double poisson (double mean)
  {
    return poisson (mean, mean > 0.0 && mean <= ZEL_SIM_POISSON_GAUSSIAN_ABOVE ? std::exp (-mean)
                                                                            : 0.0);
  }
};

/* The stream of pixel @x of a row's key, independent of its neighbours':
 * its first number is a hash of the key and @x. */
static inline ZelSimRandom
zel_sim_pixel_random (guint64 row_key,
                      guint64 x)
{
  ZelSimRandom random (row_key ^ (x * G_GUINT64_CONSTANT (0xd1342543de82ef95)));
  random.bits = zel_sim_mix64 (random.state);
  random.halves = 2;
  return random;
}

/* Rounds half up, for values of either sign. */
static inline double
zel_sim_round (double v)
{
  return v >= 0.0 ? (double) (gint64) (v + 0.5) : -(double) (gint64) (0.5 - v);
}
