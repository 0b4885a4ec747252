/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The simulated sensor, loaded through the plugin manager as applications
 * load it, measured as cameras are characterised: the photon-transfer
 * curve, dark signal, fixed pattern, defects and saturation, on its own
 * frames; its formats, timing, triggers and determinism. */

#include <zel.h>

#include "zel-sim-noise.h"
#include "zel-sim-sensor.h"
#include "zel-test-camera.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

constexpr guint SIDE = 128;

/* A simulated camera of SIDE × SIDE with @settings ("name=value"). */
static ZelCamera *
open_sim (std::initializer_list<const gchar *> settings)
{
  ZelCamera *camera = zel_test_open_camera ("sim");
  g_autoptr (GError) error = NULL;

  for (const gchar *base : { "width=128", "height=128", "frame-rate=2000", "exposure-time=0.0002" })
    {
      g_auto (GStrv) pair = g_strsplit (base, "=", 2);
      g_assert_true (zel_camera_set_from_text (camera, pair[0], pair[1], &error));
      g_assert_no_error (error);
    }
  for (const gchar *setting : settings)
    {
      g_auto (GStrv) pair = g_strsplit (setting, "=", 2);
      zel_camera_set_from_text (camera, pair[0], pair[1], &error);
      g_assert_no_error (error);
    }
  return camera;
}

static void
set (ZelCamera   *camera,
     const gchar *name,
     const gchar *text)
{
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_set_from_text (camera, name, text, &error));
  g_assert_no_error (error);
}

static void
set_double (ZelCamera   *camera,
            const gchar *name,
            double       value)
{
  g_autofree gchar *text = g_strdup_printf ("%.17g", value);
  set (camera, name, text);
}

static ZelFrame *
grab (ZelCamera *camera)
{
  g_autoptr (GError) error = NULL;
  ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);

  g_assert_no_error (error);
  g_assert_nonnull (frame);
  return frame;
}

static void
start (ZelCamera *camera)
{
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
}

static void
stop (ZelCamera *camera)
{
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_stop_recording (camera, &error));
  g_assert_no_error (error);
}

/* A frame's values, row by row, whatever its format. */
static std::vector<double>
values_of (const ZelFrame *frame)
{
  std::vector<double> out;

  out.reserve ((gsize) frame->width * frame->height);
  for (guint y = 0; y < frame->height; y++)
    {
      const guint8 *row = frame->data + (gsize) y * frame->stride;
      for (guint x = 0; x < frame->width; x++)
        switch (zel_pixel_format_get_bits_per_pixel (frame->format))
          {
          case 8:
            out.push_back (row[x]);
            break;
          case 16:
            out.push_back (row[2 * x] | row[2 * x + 1] << 8);
            break;
          case 12:
            {
              /* Two pixels in three bytes, GigE Vision's packed layouts. */
              const guint8 *p = row + x / 2 * 3;
              if (frame->format == ZEL_PIXEL_FORMAT_MONO10_PACKED)
                out.push_back (x % 2 == 0 ? (p[0] << 2 | (p[1] & 0x3)) : (p[2] << 2 | (p[1] >> 4 & 0x3)));
              else
                out.push_back (x % 2 == 0 ? (p[0] << 4 | (p[1] & 0xf)) : (p[2] << 4 | p[1] >> 4));
              break;
            }
          default:
            g_assert_not_reached ();
          }
    }
  return out;
}

static double
mean (const std::vector<double> &v)
{
  return std::accumulate (v.begin (), v.end (), 0.0) / v.size ();
}

static double
variance (const std::vector<double> &v)
{
  const double m = mean (v);
  double s = 0;
  for (double x : v)
    s += (x - m) * (x - m);
  return s / (v.size () - 1);
}

static double
correlation (const std::vector<double> &a,
             const std::vector<double> &b)
{
  const double ma = mean (a), mb = mean (b);
  double sab = 0, saa = 0, sbb = 0;
  for (gsize i = 0; i < a.size (); i++)
    {
      sab += (a[i] - ma) * (b[i] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i] - mb) * (b[i] - mb);
    }
  return sab / std::sqrt (saa * sbb);
}

/* The least-squares line through (x, y): slope and intercept. */
static void
fit_line (const std::vector<double> &x,
          const std::vector<double> &y,
          double                    *slope,
          double                    *intercept)
{
  const double mx = mean (x), my = mean (y);
  double sxy = 0, sxx = 0;
  for (gsize i = 0; i < x.size (); i++)
    {
      sxy += (x[i] - mx) * (y[i] - my);
      sxx += (x[i] - mx) * (x[i] - mx);
    }
  *slope = sxy / sxx;
  *intercept = my - *slope * mx;
}

/* The mean of @count frames, pixel by pixel. */
static std::vector<double>
average_frames (ZelCamera *camera,
                guint      count)
{
  std::vector<double> sum;
  for (guint i = 0; i < count; i++)
    {
      g_autoptr (ZelFrame) frame = grab (camera);
      std::vector<double> v = values_of (frame);
      if (sum.empty ())
        sum.assign (v.size (), 0.0);
      for (gsize p = 0; p < v.size (); p++)
        sum[p] += v[p] / count;
    }
  return sum;
}

/* The photon-transfer curve of flat-field pairs over a series of
 * exposure times: the variance of a pair's difference against the mean
 * signal has the slope K, and meets the axis at the read noise. */
static void
test_photon_transfer (void)
{
  struct { double gain, read_noise; } cases[] = { { 0.4, 3.0 }, { 0.5, 3.0 }, { 1.5, 8.0 } };

  for (const auto &c : cases)
    {
      g_autoptr (ZelCamera) camera = open_sim ({ "scene=flat", "irradiance=10000000",
                                                 "black-level=100", "pixel-format=mono16",
                                                 "dark-current=0", "width=256",
                                                 "height=256" });
      set_double (camera, "system-gain", c.gain);
      set_double (camera, "read-noise", c.read_noise);
      std::vector<double> means, variances;
      double dark_mean = 0;
      for (double t : { 0.0, 0.0001, 0.0002, 0.0003, 0.0004, 0.0005, 0.0006 })
        {
          set_double (camera, "exposure-time", t);
          /* Two pairs at each exposure. */
          double m = 0, var = 0;
          start (camera);
          for (guint pair = 0; pair < 2; pair++)
            {
              g_autoptr (ZelFrame) a = grab (camera);
              g_autoptr (ZelFrame) b = grab (camera);
              g_assert_cmpuint (a->camera_frame_id, !=, b->camera_frame_id);
              std::vector<double> va = values_of (a), vb = values_of (b), diff (va.size ());
              for (gsize i = 0; i < va.size (); i++)
                diff[i] = va[i] - vb[i];
              m += (mean (va) + mean (vb)) / 4;
              var += variance (diff) / 4;
            }
          stop (camera);
          if (t == 0.0)
            dark_mean = m;
          means.push_back (m - dark_mean);
          variances.push_back (var);
        }
      double k, intercept;
      fit_line (means, variances, &k, &intercept);
      /* The dark pair's variance: the read noise in DN, and the
       * quantisation's 1/12. */
      const double read_noise = std::sqrt (MAX (variances[0] - 1.0 / 12, 0.0)) / k;
      g_test_message ("K %.4f (set %.4f), read noise %.3f e⁻ (set %.3f)", k, c.gain, read_noise,
                      c.read_noise);
      g_assert_cmpfloat (std::fabs (k / c.gain - 1), <, 0.02);
      g_assert_cmpfloat (std::fabs (read_noise / c.read_noise - 1), <, 0.05);
    }
}

/* The dark signal grows linearly with the exposure at the set dark
 * current, which doubles every 6 °C. */
static void
test_dark_signal (void)
{
  struct { double current, temperature, expected; } cases[] = {
    { 2000, 20, 2000 }, { 2000, 26, 4000 }, { 500, 8, 125 },
  };

  for (const auto &c : cases)
    {
      g_autoptr (ZelCamera) camera = open_sim ({ "scene=dark", "black-level=100",
                                                 "pixel-format=mono16", "system-gain=0.5" });
      set_double (camera, "dark-current", c.current);
      set_double (camera, "temperature", c.temperature);
      std::vector<double> times, signals;
      for (double t : { 0.002, 0.004, 0.006, 0.008 })
        {
          set_double (camera, "exposure-time", t);
          start (camera);
          g_autoptr (ZelFrame) frame = grab (camera);
          stop (camera);
          times.push_back (t);
          signals.push_back (mean (values_of (frame)));
          /* The truth says the same as the frame. */
          const GValue *m = zel_frame_get_meta (frame, "mean-signal");
          g_assert_nonnull (m);
          g_assert_cmpfloat (std::fabs (g_value_get_double (m) - signals.back ()), <, 0.5);
        }
      double slope, intercept;
      fit_line (times, signals, &slope, &intercept);
      const double current = slope / 0.5;
      g_test_message ("dark current %.1f e⁻/s (expected %.1f)", current, c.expected);
      g_assert_cmpfloat (std::fabs (current / c.expected - 1), <, 0.02);
      g_assert_cmpfloat (std::fabs (intercept - 100), <, 1.0);
    }
}

/* DSNU and PRNU maps recovered from stacks of dark and flat frames match
 * the maps that the seed draws. */
static void
test_fixed_pattern (void)
{
  for (guint64 seed : { 1, 77 })
    {
      g_autofree gchar *seed_text = g_strdup_printf ("seed=%" G_GUINT64_FORMAT, seed);
      auto pattern = ZelSimFixedPattern::make (seed, SIDE, SIDE, 0, 0);
      const gsize n = (gsize) SIDE * SIDE;

      g_autoptr (ZelCamera) camera = open_sim ({ "scene=dark", "dsnu=10", "prnu=0.05",
                                                 "black-level=100", "pixel-format=mono16",
                                                 "dark-current=0", seed_text });
      start (camera);
      std::vector<double> dark = average_frames (camera, 16);
      stop (camera);
      std::vector<double> seeded (pattern->dsnu.begin (), pattern->dsnu.end ());
      const double dsnu_correlation = correlation (dark, seeded);

      set (camera, "scene", "flat");
      set (camera, "irradiance", "25000000");
      start (camera);
      std::vector<double> flat = average_frames (camera, 16);
      stop (camera);
      std::vector<double> response (n);
      for (gsize i = 0; i < n; i++)
        response[i] = flat[i] - dark[i];
      seeded.assign (pattern->prnu.begin (), pattern->prnu.end ());
      const double prnu_correlation = correlation (response, seeded);
      g_test_message ("seed %" G_GUINT64_FORMAT ": DSNU correlation %.4f, PRNU %.4f", seed,
                      dsnu_correlation, prnu_correlation);
      g_assert_cmpfloat (dsnu_correlation, >=, 0.99);
      g_assert_cmpfloat (prnu_correlation, >=, 0.99);
    }
}

/* Hot pixels stand out of a dark frame, cold ones out of a flat one, as
 * many as were set. */
static void
test_defects (void)
{
  struct { const gchar *scene; guint hot, cold; } cases[] = {
    { "dark", 7, 0 }, { "dark", 0, 0 }, { "flat", 0, 5 }, { "dark", 40, 12 }, { "flat", 40, 12 },
  };

  for (const auto &c : cases)
    {
      g_autoptr (ZelCamera) camera = open_sim ({ "black-level=100", "exposure-time=0.01",
                                                 "frame-rate=50", "irradiance=200000" });
      set (camera, "scene", c.scene);
      g_autofree gchar *hot = g_strdup_printf ("%u", c.hot);
      g_autofree gchar *cold = g_strdup_printf ("%u", c.cold);
      set (camera, "hot-pixels", hot);
      set (camera, "cold-pixels", cold);
      start (camera);
      g_autoptr (ZelFrame) frame = grab (camera);
      stop (camera);
      std::vector<double> v = values_of (frame);
      const double typical = mean (v);
      guint above = 0, below = 0;
      for (double x : v)
        {
          above += x > typical + 200;
          below += x < 100 + 0.5 * (typical - 100) && typical > 300;
        }
      g_test_message ("%s: %u hot, %u cold found", c.scene, above, below);
      g_assert_cmpuint (above, ==, c.hot);
      if (g_str_equal (c.scene, "flat"))
        g_assert_cmpuint (below, ==, c.cold);
    }
}

/* Saturation sits at full well × K + offset, clipped to the ADC's range. */
static void
test_saturation (void)
{
  struct { const gchar *format; double gain, full_well, black; guint bits; double expected; } cases[] = {
    { "mono12", 0.4, 10000, 10, 12, 4010 },
    { "mono12-packed", 0.4, 10000, 10, 12, 4010 },
    { "mono8", 0.02, 10000, 5, 8, 205 },
    { "mono8", 0.4, 10000, 10, 8, 255 },
    { "mono10", 0.4, 10000, 10, 10, 1023 },
    { "mono10-packed", 0.4, 10000, 10, 10, 1023 },
    { "mono10-packed", 0.05, 10000, 3, 10, 503 },
    { "mono14", 1.0, 10000, 50, 14, 10050 },
    { "mono16", 2.0, 30000, 100, 16, 60100 },
    { "mono16", 4.0, 30000, 100, 16, 65535 },
    { "bayer-rg16", 2.0, 30000, 100, 16, 60100 },
  };

  for (const auto &c : cases)
    {
      g_autoptr (ZelCamera) camera = open_sim ({ "scene=flat", "irradiance=1e12", "read-noise=0",
                                                 "dsnu=0" });
      set (camera, "pixel-format", c.format);
      set_double (camera, "system-gain", c.gain);
      set_double (camera, "full-well", c.full_well);
      set_double (camera, "black-level", c.black);
      start (camera);
      g_autoptr (ZelFrame) frame = grab (camera);
      stop (camera);
      g_assert_cmpuint (frame->bits, ==, c.bits);
      for (double x : values_of (frame))
        g_assert_cmpfloat (x, ==, c.expected);
    }
}

/* A pixel's charge stops at full well: at a mean of full well, about half
 * the pixels sit on it and none above, for the exact Poisson draw of a
 * small well and the normal approximation of a large one, unbinned and
 * with the charge of 2 × 2 pixels added (each clipped on its own). */
static void
test_full_well_clip (void)
{
  struct { double full_well; guint bin; } cases[] = {
    { 1000, 1 }, { 12, 1 }, { 1000, 2 }, { 12, 2 },
  };

  for (const auto &c : cases)
    {
      g_autoptr (ZelCamera) camera = open_sim ({ "scene=flat", "read-noise=0", "dsnu=0", "prnu=0",
                                                 "dark-current=0", "system-gain=1",
                                                 "black-level=0", "pixel-format=mono16",
                                                 "quantum-efficiency=0.5" });
      g_autofree gchar *bin = g_strdup_printf ("%u", c.bin);
      set (camera, "sensor-horizontal-binning", bin);
      set (camera, "sensor-vertical-binning", bin);
      set_double (camera, "full-well", c.full_well);
      /* A mean of full well: 0.5 × irradiance × 0.0002 s. */
      set_double (camera, "irradiance", c.full_well / (0.5 * 0.0002));
      start (camera);
      g_autoptr (ZelFrame) frame = grab (camera);
      stop (camera);
      const double top = c.full_well * c.bin * c.bin;
      guint at_top = 0;
      const std::vector<double> values = values_of (frame);
      for (double x : values)
        {
          g_assert_cmpfloat (x, <=, top);
          at_top += x == top;
        }
      /* Unbinned, P (X ≥ mean) of a Poisson is about a half; binned, all
       * four pixels must reach it. */
      const double share = (double) at_top / values.size ();
      if (c.bin == 1)
        g_assert_cmpfloat (share, >, 0.3);
      else
        g_assert_cmpfloat (share, >, 0.01);
    }
}

/* A frame of @format of a ramp, the first after a software trigger: the
 * same frame number whatever the format. */
static ZelFrame *
triggered_frame (std::initializer_list<const gchar *> settings)
{
  g_autoptr (ZelCamera) camera = open_sim (settings);
  g_autoptr (GError) error = NULL;

  set (camera, "trigger-mode", "software");
  start (camera);
  g_assert_true (zel_camera_trigger (camera, &error));
  g_assert_no_error (error);
  ZelFrame *frame = grab (camera);
  stop (camera);
  g_assert_cmpuint (frame->camera_frame_id, ==, 0);
  return frame;
}

/* Each format holds the same values: packed against unpacked, 8 bits
 * against 16 at a gain that stays in range, with the significant bits in
 * the frame's description. */
static void
test_formats (void)
{
  struct { const gchar *format; ZelPixelFormat stored; guint bits; } cases[] = {
    { "mono8", ZEL_PIXEL_FORMAT_MONO8, 8 },
    { "mono10", ZEL_PIXEL_FORMAT_MONO16, 10 },
    { "mono12", ZEL_PIXEL_FORMAT_MONO16, 12 },
    { "mono14", ZEL_PIXEL_FORMAT_MONO16, 14 },
    { "mono16", ZEL_PIXEL_FORMAT_MONO16, 16 },
    { "mono12-packed", ZEL_PIXEL_FORMAT_MONO12_PACKED, 12 },
    { "mono10-packed", ZEL_PIXEL_FORMAT_MONO10_PACKED, 10 },
    { "bayer-rg8", ZEL_PIXEL_FORMAT_BAYER_RG8, 8 },
    { "bayer-gr8", ZEL_PIXEL_FORMAT_BAYER_GR8, 8 },
    { "bayer-gb8", ZEL_PIXEL_FORMAT_BAYER_GB8, 8 },
    { "bayer-bg8", ZEL_PIXEL_FORMAT_BAYER_BG8, 8 },
    { "bayer-rg16", ZEL_PIXEL_FORMAT_BAYER_RG16, 16 },
    { "bayer-gr16", ZEL_PIXEL_FORMAT_BAYER_GR16, 16 },
    { "bayer-gb16", ZEL_PIXEL_FORMAT_BAYER_GB16, 16 },
    { "bayer-bg16", ZEL_PIXEL_FORMAT_BAYER_BG16, 16 },
  };
  /* A ramp that stays below 255 DN. */
  const gchar *ramp = "scene=ramp";
  const gchar *level = "irradiance=3000000";
  g_autoptr (ZelFrame) reference = triggered_frame ({ ramp, level, "pixel-format=mono16" });
  const std::vector<double> expected = values_of (reference);
  g_assert_cmpfloat (*std::max_element (expected.begin (), expected.end ()), <, 255);
  g_assert_cmpfloat (*std::max_element (expected.begin (), expected.end ()), >, 100);

  for (const auto &c : cases)
    {
      g_autofree gchar *format = g_strdup_printf ("pixel-format=%s", c.format);
      g_autoptr (ZelFrame) frame = triggered_frame ({ ramp, level, format });
      g_assert_cmpint (frame->format, ==, c.stored);
      g_assert_cmpuint (frame->bits, ==, c.bits);
      g_assert_cmpuint (frame->width, ==, SIDE);
      if (g_str_has_prefix (c.format, "mono"))
        g_assert_true (values_of (frame) == expected);
    }
}

/* Bayer frames mosaic the scene through the filter: each colour's sites
 * answer with that colour's response, wherever the pattern starts. */
static void
test_bayer (void)
{
  struct { const gchar *format; gint top_left; const gchar *x, *y; } cases[] = {
    { "bayer-rg8", 0, "roi-x0=0", "roi-y0=0" }, { "bayer-gr8", 1, "roi-x0=0", "roi-y0=0" },
    { "bayer-gb8", 1, "roi-x0=0", "roi-y0=0" }, { "bayer-bg8", 2, "roi-x0=0", "roi-y0=0" },
    { "bayer-rg16", 0, "roi-x0=0", "roi-y0=0" }, { "bayer-bg16", 2, "roi-x0=0", "roi-y0=0" },
    /* A region at odd offsets starts with its format's colour too. */
    { "bayer-rg8", 0, "roi-x0=5", "roi-y0=3" }, { "bayer-gb16", 1, "roi-x0=1", "roi-y0=0" },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *format = g_strdup_printf ("pixel-format=%s", c.format);
      g_autoptr (ZelFrame) frame = triggered_frame ({ "scene=flat", "irradiance=1500000",
                                                      "black-level=20", format, "roi-width=64",
                                                      "roi-height=64", c.x, c.y });
      std::vector<double> v = values_of (frame);
      const ZelSimFormatInfo info =
        zel_sim_format_info ((ZelSimPixelFormat) g_enum_get_value_by_nick (
          (GEnumClass *) g_type_class_peek (g_type_from_name ("ZelSimPixelFormat")),
          c.format)->value);
      g_assert_cmpint (info.cfa[0], ==, c.top_left);
      double sums[3] = { 0, 0, 0 }, counts[3] = { 0, 0, 0 };
      for (guint y = 0; y < frame->height; y++)
        for (guint x = 0; x < frame->width; x++)
          {
            const gint colour = info.cfa[(y & 1) * 2 + (x & 1)];
            sums[colour] += v[(gsize) y * frame->width + x] - 20;
            counts[colour]++;
          }
      const double green = sums[1] / counts[1];
      g_assert_cmpfloat (std::fabs (sums[0] / counts[0] / green - ZEL_SIM_BAYER_RESPONSE[0]), <,
                         0.02);
      g_assert_cmpfloat (std::fabs (sums[2] / counts[2] / green - ZEL_SIM_BAYER_RESPONSE[2]), <,
                         0.02);
    }
}

/* A region reads a window of the same frame, noise and all; binning adds
 * the charge or averages the values. */
static void
test_region_and_binning (void)
{
  g_autoptr (ZelFrame) whole = triggered_frame ({ "scene=spots" });
  g_autoptr (ZelFrame) part = triggered_frame ({ "scene=spots", "roi-x0=10", "roi-y0=20",
                                                 "roi-width=50", "roi-height=40" });
  g_assert_cmpuint (part->width, ==, 50);
  g_assert_cmpuint (part->height, ==, 40);
  g_assert_cmpuint (part->x, ==, 10);
  g_assert_cmpuint (part->y, ==, 20);
  for (guint y = 0; y < 40; y++)
    g_assert_cmpmem (part->data + y * part->stride, 100,
                     whole->data + (y + 20) * whole->stride + 20, 100);

  for (const gchar *packed : { "pixel-format=mono12-packed", "pixel-format=mono10-packed" })
    {
      g_autoptr (ZelFrame) packed_whole = triggered_frame ({ packed });
      g_autoptr (ZelFrame) packed_part = triggered_frame ({ packed, "roi-x0=10", "roi-width=21" });
      std::vector<double> a = values_of (packed_whole), b = values_of (packed_part);
      for (guint y = 0; y < SIDE; y++)
        for (guint x = 0; x < 21; x++)
          g_assert_cmpfloat (b[y * 21 + x], ==, a[y * SIDE + x + 10]);
    }

  struct { const gchar *mode; guint bin; double ratio; } cases[] = {
    { "charge", 2, 4.0 }, { "average", 2, 1.0 }, { "charge", 4, 16.0 }, { "average", 4, 1.0 },
  };
  const gchar *flat[] = { "scene=flat", "irradiance=500000", "black-level=0", "dsnu=0",
                          "pixel-format=mono16" };
  g_autoptr (ZelFrame) single = triggered_frame ({ flat[0], flat[1], flat[2], flat[3], flat[4] });
  const double one = mean (values_of (single));
  for (const auto &c : cases)
    {
      g_autofree gchar *mode = g_strdup_printf ("binning-mode=%s", c.mode);
      g_autofree gchar *h = g_strdup_printf ("sensor-horizontal-binning=%u", c.bin);
      g_autofree gchar *v = g_strdup_printf ("sensor-vertical-binning=%u", c.bin);
      g_autoptr (ZelFrame) binned = triggered_frame ({ flat[0], flat[1], flat[2], flat[3],
                                                       flat[4], mode, h, v });
      g_assert_cmpuint (binned->width, ==, SIDE / c.bin);
      g_assert_cmpuint (binned->height, ==, SIDE / c.bin);
      g_assert_cmpfloat (std::fabs (mean (values_of (binned)) / one / c.ratio - 1), <, 0.01);
    }
}

/* Moving spots measured from the frames lie where each frame's truth
 * says, within 0.1 px. */
static void
test_moving_spots (void)
{
  g_autoptr (ZelCamera) camera = open_sim ({ "scene=moving-spots", "spot-count=3",
                                             "spot-speed=300", "irradiance=5000000",
                                             "exposure-time=0.0005", "frame-rate=500",
                                             "black-level=100" });
  start (camera);
  double worst = 0;
  guint measured = 0;
  std::vector<double> first_x;
  for (guint i = 0; i < 12; i++)
    {
      g_autoptr (ZelFrame) frame = grab (camera);
      const GValue *value = zel_frame_get_meta (frame, "spots");
      g_assert_nonnull (value);
      g_assert_true (G_VALUE_HOLDS_VARIANT (value));
      GVariant *spots = g_value_get_variant (value);
      g_assert_cmpstr (g_variant_get_type_string (spots), ==, "a(dddd)");
      g_assert_cmpuint (g_variant_n_children (spots), ==, 3);
      std::vector<double> v = values_of (frame);
      for (gsize s = 0; s < 3; s++)
        {
          double tx, ty, photons, sigma;
          g_variant_get_child (spots, s, "(dddd)", &tx, &ty, &photons, &sigma);
          g_assert_cmpfloat (sigma, ==, 2.0);
          if (i == 0)
            first_x.push_back (tx);
          /* A spot near an edge is cut by it: its centroid is not its centre. */
          if (tx < 12 || ty < 12 || tx > SIDE - 13 || ty > SIDE - 13)
            continue;
          double sw = 0, sx = 0, sy = 0;
          for (gint y = (gint) ty - 8; y <= (gint) ty + 8; y++)
            for (gint x = (gint) tx - 8; x <= (gint) tx + 8; x++)
              {
                const double w = v[(gsize) y * SIDE + x] - 100;
                sw += w;
                sx += w * x;
                sy += w * y;
              }
          worst = MAX (worst, std::hypot (sx / sw - tx, sy / sw - ty));
          measured++;
        }
      if (i == 11)
        {
          /* They moved. */
          double moved = 0;
          for (gsize s = 0; s < 3; s++)
            {
              double tx;
              g_variant_get_child (spots, s, "(dddd)", &tx, NULL, NULL, NULL);
              moved = MAX (moved, std::fabs (tx - first_x[s]));
            }
          g_assert_cmpfloat (moved, >, 0.5);
        }
    }
  stop (camera);
  g_test_message ("%u centroids, worst %.3f px off", measured, worst);
  g_assert_cmpuint (measured, >=, 6);
  g_assert_cmpfloat (worst, <, 0.1);
}

/* The bytes of every frame a recording gave, by the camera's number. */
using FrameBytes = std::map<guint64, std::string>;

static void
keep_bytes (ZelCamera *,
            ZelFrame  *frame,
            gpointer   user_data)
{
  auto *frames = static_cast<std::pair<std::mutex, FrameBytes> *> (user_data);
  std::lock_guard<std::mutex> hold (frames->first);

  frames->second[frame->camera_frame_id] = std::string ((const char *) frame->data, frame->size);
  /* A slow consumer: the sensor drops frames meanwhile. */
  if (frame->camera_frame_id % 3 == 0)
    g_usleep (12000);
}

/* A scene that does not move: the frames of any trigger mode are alike. */
static const std::initializer_list<const gchar *> determinism_settings = {
  "scene=spots", "seed=4242", "hot-pixels=9", "frame-rate=200", "exposure-time=0.0001",
};

static std::string
checksum (const std::string &bytes)
{
  g_autofree gchar *sum = g_compute_checksum_for_data (G_CHECKSUM_SHA256,
                                                      (const guchar *) bytes.data (),
                                                      bytes.size ());
  return sum;
}

/* In a process of its own: the checksums of frames 0 to @count − 1,
 * grabbed after a software trigger each, a line "ID CHECKSUM" each. */
static int
print_grabbed_checksums (guint count)
{
  g_autoptr (ZelCamera) camera = open_sim (determinism_settings);
  set (camera, "trigger-mode", "software");
  start (camera);
  for (guint i = 0; i < count; i++)
    {
      g_assert_true (zel_camera_trigger (camera, NULL));
      g_autoptr (ZelFrame) frame = grab (camera);
      g_print ("%" G_GUINT64_FORMAT " %s\n", frame->camera_frame_id,
               checksum (std::string ((const char *) frame->data, frame->size)).c_str ());
    }
  stop (camera);
  return 0;
}

/* The same seed gives the same bytes for frame n, in another process,
 * whether its frames were delivered free-running with drops between them
 * or grabbed one by one on software triggers. */
static void
test_determinism (void)
{
  /* Here: delivered, with drops. */
  g_autoptr (ZelCamera) camera = open_sim (determinism_settings);
  g_autoptr (GError) error = NULL;
  std::pair<std::mutex, FrameBytes> frames;
  set (camera, "transfer-asynchronously", "true");
  g_assert_true (zel_camera_set_frame_callback (camera, keep_bytes, &frames, NULL, &error));
  g_assert_no_error (error);
  start (camera);
  for (guint i = 0; i < 10000; i++)
    {
      {
        std::lock_guard<std::mutex> hold (frames.first);
        if (frames.second.size () >= 20)
          break;
      }
      g_usleep (1000);
    }
  stop (camera);

  std::lock_guard<std::mutex> hold (frames.first);
  g_assert_cmpuint (frames.second.size (), >=, 2);
  const guint64 last = frames.second.rbegin ()->first;
  /* The consumer was slow: frames were dropped, and numbers skipped. */
  g_assert_cmpuint (last + 1, >, frames.second.size ());

  /* There: grabbed, in a process of its own, up to the last delivered. */
  g_autofree gchar *self = g_file_read_link ("/proc/self/exe", NULL);
  g_autofree gchar *count = g_strdup_printf ("%" G_GUINT64_FORMAT, last + 1);
  const gchar *argv[] = { self, "--grab-checksums", count, NULL };
  g_autofree gchar *out = NULL;
  gint status = -1;
  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out,
                               NULL, &status, &error));
  g_assert_no_error (error);
  g_assert_true (g_spawn_check_wait_status (status, &error));
  g_assert_no_error (error);

  std::map<guint64, std::string> grabbed;
  g_auto (GStrv) lines = g_strsplit (out, "\n", -1);
  for (gchar **line = lines; *line != NULL && **line != '\0'; line++)
    {
      g_auto (GStrv) fields = g_strsplit (*line, " ", 2);
      grabbed[g_ascii_strtoull (fields[0], NULL, 10)] = fields[1];
    }
  g_assert_cmpuint (grabbed.size (), ==, last + 1);
  for (const auto &[id, bytes] : frames.second)
    {
      const std::string here = checksum (bytes);
      g_assert_cmpstr (here.c_str (), ==, grabbed[id].c_str ());
    }
  /* Different numbers, different noise. */
  std::vector<std::string> sums;
  for (const auto &entry : grabbed)
    sums.push_back (entry.second);
  std::sort (sums.begin (), sums.end ());
  g_assert_true (std::adjacent_find (sums.begin (), sums.end ()) == sums.end ());
}

/* Software trigger: a grab without a trigger times out after "timeout",
 * one after trigger () returns one frame, and a stop interrupts the wait. */
static void
test_software_trigger (void)
{
  g_autoptr (ZelCamera) camera = open_sim ({ "trigger-mode=software", "timeout=0.2" });
  g_autoptr (GError) error = NULL;

  start (camera);
  ZelFrame *none = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_null (none);
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT);
  g_clear_error (&error);

  for (guint i = 0; i < 3; i++)
    {
      g_assert_true (zel_camera_trigger (camera, &error));
      g_assert_no_error (error);
      g_autoptr (ZelFrame) frame = grab (camera);
      g_assert_cmpuint (frame->camera_frame_id, ==, i);
      /* One frame a trigger. */
      none = zel_camera_grab_new_frame (camera, NULL, &error);
      g_assert_null (none);
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT);
      g_clear_error (&error);
    }

  /* A stop interrupts a wait far shorter than the timeout. */
  set (camera, "timeout", "600");
  std::atomic<bool> returned { false };
  std::thread grabber ([&] {
    g_autoptr (GError) grab_error = NULL;
    ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &grab_error);
    g_assert_null (frame);
    g_assert_nonnull (grab_error);
    returned = true;
  });
  g_usleep (50000);
  stop (camera);
  grabber.join ();
  g_assert_true (returned.load ());

  /* Outside software mode, a trigger is refused. */
  set (camera, "trigger-mode", "auto");
  start (camera);
  g_assert_false (zel_camera_trigger (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED);
  stop (camera);
}

/* The camera's clock: a frame's timestamp is its exposure's start, frames
 * lie a period apart, and an exposure longer than the period lowers the
 * rate; an external line's triggers during an exposure are missed. */
static void
test_timing (void)
{
  struct { const gchar *mode; double rate, exposure, period; } cases[] = {
    { "auto", 200, 0.001, 0.005 },
    { "auto", 200, 0.008, 0.008 },
    { "external", 500, 0.001, 0.002 },
    { "external", 500, 0.005, 0.006 },
  };

  for (const auto &c : cases)
    {
      g_autoptr (ZelCamera) camera = open_sim ({});
      set (camera, "trigger-mode", c.mode);
      set_double (camera, g_str_equal (c.mode, "auto") ? "frame-rate" : "trigger-rate", c.rate);
      set_double (camera, "exposure-time", c.exposure);
      start (camera);
      g_autoptr (ZelFrame) a = grab (camera);
      g_autoptr (ZelFrame) b = grab (camera);
      g_autoptr (ZelFrame) last = grab (camera);
      stop (camera);
      g_assert_cmpuint (b->camera_frame_id, >, a->camera_frame_id);
      g_assert_cmpuint (last->camera_frame_id, >, b->camera_frame_id);
      const double per_frame = (last->timestamp - a->timestamp) * 1e-9 /
                               (last->camera_frame_id - a->camera_frame_id);
      g_assert_cmpfloat (std::fabs (per_frame - c.period), <, 1e-6);
      /* The frame arrives after its exposure ends. */
      g_assert_cmpint (a->timestamp, !=, ZEL_FRAME_TIME_NONE);
      const GValue *exposure = zel_frame_get_meta (a, "exposure-time");
      g_assert_cmpfloat (g_value_get_double (exposure), ==, c.exposure);
    }
}

/* Settings the camera refuses, with the reason. */
static void
test_refusals (void)
{
  g_autoptr (ZelCamera) camera = open_sim ({ "scene=image" });
  g_autoptr (GError) error = NULL;

  g_assert_false (zel_camera_start_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "scene-file"));
  g_clear_error (&error);

  g_assert_false (zel_camera_set_from_text (camera, "scene-file", "/nonexistent/x.pgm", &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
  g_clear_error (&error);
  g_assert_false (zel_camera_set_from_text (camera, "sensor-horizontal-binning", "3", &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
  g_clear_error (&error);

  set (camera, "scene", "flat");
  start (camera);
  g_assert_false (zel_camera_set_from_text (camera, "width", "64", &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
  g_clear_error (&error);
  stop (camera);
  set (camera, "width", "64");
  guint width = 0;
  g_object_get (camera, "sensor-width", &width, NULL);
  g_assert_cmpuint (width, ==, 64);
}

/* Writes a 4 × 2 image of @samples, scaled to @bits, as a PGM or a TIFF. */
static void
write_scene (const std::string &path,
             bool               tiff,
             guint              bits,
             const guint8      *samples)
{
  const guint scale = bits == 16 ? 257 : 1;
  if (!tiff)
    {
      std::string pgm = bits == 16 ? "P5\n4 2\n65535\n" : "P5\n4 2\n255\n";
      for (guint i = 0; i < 8; i++)
        {
          const guint v = samples[i] * scale;
          if (bits == 16)
            pgm.push_back ((char) (v >> 8));
          pgm.push_back ((char) (v & 0xff));
        }
      g_assert_true (g_file_set_contents (path.c_str (), pgm.data (), pgm.size (), NULL));
      return;
    }
  TIFF *out = TIFFOpen (path.c_str (), "w");
  g_assert_nonnull (out);
  TIFFSetField (out, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField (out, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField (out, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField (out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField (out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField (out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField (out, TIFFTAG_ROWSPERSTRIP, 2);
  std::vector<guint16> wide (8);
  std::vector<guint8> narrow (samples, samples + 8);
  for (guint i = 0; i < 8; i++)
    wide[i] = (guint16) (samples[i] * scale);
  g_assert_cmpint (TIFFWriteEncodedStrip (out, 0, bits == 16 ? (void *) wide.data ()
                                                             : (void *) narrow.data (),
                                          bits == 16 ? 16 : 8), >, 0);
  TIFFClose (out);
}

/* An image file is the scene's irradiance, its brightest pixel at
 * "irradiance": PGM and TIFF, 8 and 16 bits. */
static void
test_image_scene (void)
{
  struct { const gchar *name; bool tiff; guint bits; } cases[] = {
    { "scene.pgm", false, 8 }, { "scene16.pgm", false, 16 },
    { "scene.tif", true, 8 }, { "scene16.tif", true, 16 },
  };
  const guint8 samples[] = { 0, 51, 102, 255, 255, 102, 51, 0 };

  for (const auto &c : cases)
    {
      ZelTestScratch scratch;
      const std::string path = scratch.path (c.name);
      write_scene (path, c.tiff, c.bits, samples);

      g_autofree gchar *file = g_strdup_printf ("scene-file=%s", path.c_str ());
      g_autoptr (ZelFrame) frame = triggered_frame ({ "scene=image", file, "irradiance=20000000",
                                                      "black-level=0", "read-noise=0", "dsnu=0",
                                                      "prnu=0", "pixel-format=mono16" });
      std::vector<double> v = values_of (frame);
      /* The top half's left quarter dark, its right quarter bright, and
       * the bottom half the other way round. */
      const double bright = 20000000 * 0.0002 * 0.6 * 0.4;
      g_test_message ("%s: %.0f %.0f %.0f %.0f (bright %.0f)", c.name, v[SIDE / 8],
                      v[SIDE / 4 + 1], v[SIDE - 1], v[(gsize) (SIDE - 1) * SIDE], bright);
      g_assert_cmpfloat (v[SIDE / 8], <, 3);
      g_assert_cmpfloat (std::fabs (v[SIDE / 4 + 1] / (bright * 0.2) - 1), <, 0.15);
      g_assert_cmpfloat (std::fabs (v[SIDE - 1] / bright - 1), <, 0.1);
      g_assert_cmpfloat (std::fabs (v[(gsize) (SIDE - 1) * SIDE] / bright - 1), <, 0.1);
      g_assert_cmpfloat (v[(gsize) SIDE * SIDE - 1], <, 3);
    }
}

/* The generator's numbers have the moments of their distributions:
 * normal (mean 0, variance 1, kurtosis 3, the tail beyond 3 sigma), and
 * Poisson on both sides of the switch to the normal approximation. */
static void
test_noise_moments (void)
{
  constexpr guint N = 400000;
  struct { double mean; } poisson[] = { { 0.3 }, { 3.5 }, { 15.9 }, { 16.1 }, { 40 }, { 1000 } };

  for (guint64 key : { 1, 99 })
    {
      ZelSimRandom random (zel_sim_key (key, 0, 0, 7));
      double s1 = 0, s2 = 0, s4 = 0;
      guint tail = 0;
      for (guint i = 0; i < N; i++)
        {
          const double z = random.gaussian ();
          s1 += z;
          s2 += z * z;
          s4 += z * z * z * z;
          tail += std::fabs (z) > 3;
        }
      g_assert_cmpfloat (std::fabs (s1 / N), <, 0.01);
      g_assert_cmpfloat (std::fabs (s2 / N - 1), <, 0.01);
      g_assert_cmpfloat (std::fabs (s4 / N - 3), <, 0.06);
      g_assert_cmpfloat (std::fabs (tail / (double) N - 0.0027), <, 0.0004);

      for (const auto &p : poisson)
        {
          double m = 0, v = 0;
          std::vector<double> draws (N);
          for (double &d : draws)
            {
              d = random.poisson (p.mean);
              g_assert_cmpfloat (d, ==, std::floor (d));
              m += d / N;
            }
          for (double d : draws)
            v += (d - m) * (d - m) / (N - 1);
          g_test_message ("Poisson %.1f: mean %.4f, variance %.4f", p.mean, m, v);
          g_assert_cmpfloat (std::fabs (m / p.mean - 1), <, 0.01);
          /* The normal approximation's rounding adds 1/12. */
          g_assert_cmpfloat (std::fabs (v / p.mean - 1), <, 0.02);
        }
    }

  /* Counter-based: a pixel's stream is its own, whatever was drawn before. */
  ZelSimRandom a = zel_sim_pixel_random (zel_sim_key (5, 17, 3, 1), 40);
  ZelSimRandom b = zel_sim_pixel_random (zel_sim_key (5, 17, 3, 1), 40);
  ZelSimRandom c = zel_sim_pixel_random (zel_sim_key (5, 18, 3, 1), 40);
  const double first = a.gaussian ();
  g_assert_cmpfloat (first, ==, b.gaussian ());
  g_assert_cmpfloat (first, !=, c.gaussian ());
}

/* The output of a tool run to its end with exit status 0. */
static std::string
run_tool (std::vector<const gchar *> args)
{
  g_autofree gchar *out = NULL;
  g_autoptr (GError) error = NULL;
  gint status = -1;

  args.push_back (NULL);
  g_assert_true (g_spawn_sync (NULL, (gchar **) args.data (), NULL, G_SPAWN_DEFAULT, NULL, NULL,
                               &out, NULL, &status, &error));
  g_assert_no_error (error);
  g_assert_true (g_spawn_check_wait_status (status, &error));
  g_assert_no_error (error);
  return out;
}

/* zel-info lists the camera's properties by the names scripts use;
 * zel-grab records from it, a TIFF of its frames. */
static void
test_tools (void)
{
  const std::string info = run_tool ({ ZEL_INFO, "sim" });
  for (const gchar *name : { "scene", "scene-file", "irradiance", "quantum-efficiency",
                             "system-gain", "read-noise", "dark-current", "temperature",
                             "full-well", "black-level", "dsnu", "prnu", "hot-pixels",
                             "cold-pixels", "spot-count", "spot-sigma", "seed", "width", "height",
                             "pixel-format", "frame-rate", "timeout", "moving-spots",
                             "mono12-packed", "mono10-packed", "bayer-rg8" })
    g_assert_nonnull (strstr (info.c_str (), name));

  ZelTestScratch scratch;
  const std::string tiff = scratch.path ("sim.tif");
  const std::string said = run_tool ({ ZEL_GRAB, "sim", "--set", "width=96", "--set",
                                       "height=64", "--set", "frame-rate=1000", "--set",
                                       "pixel-format=mono12", "-n", "3", "-o", tiff.c_str () });
  g_assert_nonnull (strstr (said.c_str (), "3 frames of 96 × 64 at 12 bits"));
  GStatBuf st;
  g_assert_cmpint (g_stat (tiff.c_str (), &st), ==, 0);
  g_assert_cmpint (st.st_size, >, 3 * 96 * 64 * 2);
}

int
main (int   argc,
      char *argv[])
{
  if (argc == 3 && g_str_equal (argv[1], "--grab-checksums"))
    return print_grabbed_checksums ((guint) g_ascii_strtoull (argv[2], NULL, 10));
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/sim/noise-moments", test_noise_moments);
  g_test_add_func ("/sim/photon-transfer", test_photon_transfer);
  g_test_add_func ("/sim/dark-signal", test_dark_signal);
  g_test_add_func ("/sim/fixed-pattern", test_fixed_pattern);
  g_test_add_func ("/sim/defects", test_defects);
  g_test_add_func ("/sim/saturation", test_saturation);
  g_test_add_func ("/sim/full-well-clip", test_full_well_clip);
  g_test_add_func ("/sim/formats", test_formats);
  g_test_add_func ("/sim/bayer", test_bayer);
  g_test_add_func ("/sim/region-and-binning", test_region_and_binning);
  g_test_add_func ("/sim/moving-spots", test_moving_spots);
  g_test_add_func ("/sim/determinism", test_determinism);
  g_test_add_func ("/sim/software-trigger", test_software_trigger);
  g_test_add_func ("/sim/timing", test_timing);
  g_test_add_func ("/sim/refusals", test_refusals);
  g_test_add_func ("/sim/image-scene", test_image_scene);
  g_test_add_func ("/sim/tools", test_tools);

  return g_test_run ();
}
