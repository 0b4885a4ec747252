/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The simulated sensor's model. For each pixel of the sensor:
 *   photons   = irradiance (x, y) × exposure             (the scene)
 *   signal e⁻ = Poisson (QE × photons × (1 + PRNU (x, y))
 *                        + dark current (T) × exposure)  (shot and dark noise)
 *   e⁻        = min (signal e⁻, full well)
 *   value     = e⁻ + DSNU (x, y) + read noise × N (0, 1)
 *   DN        = clamp (round (K × value + black level), 0, 2^bits − 1)
 * The sum of two Poisson draws is one Poisson draw of the summed mean, so
 * the photon and dark charges take one draw.
 */

#include "zel-sim-sensor.h"
#include "zel-sim-noise.h"

#include "zel-image-file.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

/* Purposes of the streams of numbers. */
enum : guint64
{
  STREAM_PIXEL = 1,
  STREAM_DSNU = 2,
  STREAM_PRNU = 3,
  STREAM_DEFECTS = 4,
  STREAM_SPOTS = 5,
};


ZelSimFormatInfo
zel_sim_format_info (ZelSimPixelFormat format)
{
  constexpr gint G = -1;
  switch (format)
    {
    case ZEL_SIM_PIXEL_FORMAT_MONO8:
      return { ZEL_PIXEL_FORMAT_MONO8, 8, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_MONO10:
      return { ZEL_PIXEL_FORMAT_MONO16, 10, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_MONO12:
      return { ZEL_PIXEL_FORMAT_MONO16, 12, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_MONO14:
      return { ZEL_PIXEL_FORMAT_MONO16, 14, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_MONO16:
      return { ZEL_PIXEL_FORMAT_MONO16, 16, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_MONO12_PACKED:
      return { ZEL_PIXEL_FORMAT_MONO12_PACKED, 12, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_MONO10_PACKED:
      return { ZEL_PIXEL_FORMAT_MONO10_PACKED, 10, { G, G, G, G } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_RG8:
      return { ZEL_PIXEL_FORMAT_BAYER_RG8, 8, { 0, 1, 1, 2 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_GR8:
      return { ZEL_PIXEL_FORMAT_BAYER_GR8, 8, { 1, 0, 2, 1 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_GB8:
      return { ZEL_PIXEL_FORMAT_BAYER_GB8, 8, { 1, 2, 0, 1 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_BG8:
      return { ZEL_PIXEL_FORMAT_BAYER_BG8, 8, { 2, 1, 1, 0 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_RG16:
      return { ZEL_PIXEL_FORMAT_BAYER_RG16, 16, { 0, 1, 1, 2 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_GR16:
      return { ZEL_PIXEL_FORMAT_BAYER_GR16, 16, { 1, 0, 2, 1 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_GB16:
      return { ZEL_PIXEL_FORMAT_BAYER_GB16, 16, { 1, 2, 0, 1 } };
    case ZEL_SIM_PIXEL_FORMAT_BAYER_BG16:
      return { ZEL_PIXEL_FORMAT_BAYER_BG16, 16, { 2, 1, 1, 0 } };
    default:
      return { ZEL_PIXEL_FORMAT_MONO8, 8, { G, G, G, G } };
    }
}

double
ZelSimSettings::dark_rate () const
{
  return dark_current *
         std::exp2 ((temperature - ZEL_SIM_DARK_REFERENCE_CELSIUS) / ZEL_SIM_DARK_DOUBLING_CELSIUS);
}

/* ---- The fixed pattern ---- */

std::shared_ptr<const ZelSimFixedPattern>
ZelSimFixedPattern::make (guint64 seed,
                          guint   width,
                          guint   height,
                          guint   hot,
                          guint   cold)
{
  auto pattern = std::make_shared<ZelSimFixedPattern> ();
  const gsize n = (gsize) width * height;

  pattern->width = width;
  pattern->height = height;
  pattern->seed = seed;
  pattern->hot = hot;
  pattern->cold = cold;
  pattern->dsnu.resize (n);
  pattern->prnu.resize (n);
  pattern->kind.assign (n, 0);
  for (guint y = 0; y < height; y++)
    {
      ZelSimRandom dsnu (zel_sim_key (seed, 0, y, STREAM_DSNU));
      ZelSimRandom prnu (zel_sim_key (seed, 0, y, STREAM_PRNU));
      float *d = pattern->dsnu.data () + (gsize) y * width;
      float *p = pattern->prnu.data () + (gsize) y * width;
      for (guint x = 0; x < width; x++)
        {
          d[x] = (float) dsnu.gaussian ();
          p[x] = (float) prnu.gaussian ();
        }
    }

  /* Distinct pixels, hot ones first, as many as the sensor has. */
  ZelSimRandom defects (zel_sim_key (seed, 0, 0, STREAM_DEFECTS));
  const guint64 wanted = MIN ((guint64) hot + cold, (guint64) n);
  guint64 placed = 0;
  while (placed < wanted)
    {
      const gsize at = (gsize) (defects.next_u64 () % n);
      if (pattern->kind[at] != 0)
        continue;
      pattern->kind[at] = placed < hot ? 1 : 2;
      placed++;
    }
  return pattern;
}

/* ---- Image scenes ---- */

static std::shared_ptr<const ZelSimImage>
image_from_samples (guint         width,
                    guint         height,
                    guint         bytes,
                    const guint8 *data,
                    bool          big_endian,
                    bool          invert)
{
  auto image = std::make_shared<ZelSimImage> ();
  const gsize n = (gsize) width * height;
  guint max = 0;

  image->width = width;
  image->height = height;
  image->values.resize (n);
  for (gsize i = 0; i < n; i++)
    {
      guint v = bytes == 1 ? data[i]
              : big_endian ? ((guint) data[2 * i] << 8 | data[2 * i + 1])
                           : ((guint) data[2 * i + 1] << 8 | data[2 * i]);
      if (invert)
        v = (bytes == 1 ? 255u : 65535u) - v;
      image->values[i] = (float) v;
      max = MAX (max, v);
    }
  /* The brightest pixel is the scene's brightest. */
  for (float &v : image->values)
    v = max > 0 ? v / (float) max : 0.0f;
  return image;
}

std::shared_ptr<const ZelSimImage>
ZelSimImage::load (const std::string &path,
                   GError           **error)
{
  ZelFileStamp stamp;
  std::string reason;
  int fd = zel_image_open_regular (path, &stamp, &reason);

  if (fd < 0)
    {
      g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Cannot read “%s”: %s", path.c_str (),
                   reason.c_str ());
      return nullptr;
    }

  guint8 head[4096];
  const ssize_t got = pread (fd, head, sizeof head, 0);
  ZelPgmHeader pgm;
  if (got > 0 && zel_pgm_parse_header (head, (gsize) got, (gsize) got < sizeof head, &pgm,
                                       &reason) == ZelPgmParse::COMPLETE)
    {
      const gsize size = (gsize) pgm.width * pgm.height * pgm.bytes_per_pixel ();
      std::vector<guint8> samples (size);
      const ssize_t read = size > 0 ? pread (fd, samples.data (), size, (off_t) pgm.length) : 0;
      close (fd);
      if (read < 0 || (gsize) read != size)
        {
          g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                       "Cannot read “%s”: the image ends early", path.c_str ());
          return nullptr;
        }
      return image_from_samples (pgm.width, pgm.height, pgm.bytes_per_pixel (), samples.data (),
                                 true, false);
    }

  std::string message;
  TIFF *tiff = zel_tiff_open_fd (fd, path.c_str (), "r", &message);
  if (tiff == NULL)
    {
      g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                   "Cannot read “%s”: neither a TIFF nor a binary PGM", path.c_str ());
      return nullptr;
    }
  ZelTiffPage page;
  std::shared_ptr<const ZelSimImage> image;
  if (zel_tiff_page_read (tiff, stamp.size, &page, &reason))
    {
      const gsize size = (gsize) page.width * page.height * page.bytes_per_pixel;
      std::vector<guint8> samples (size);
      gsize done = 0;
      for (tstrip_t s = 0; s < TIFFNumberOfStrips (tiff) && done < size; s++)
        {
          tmsize_t n = TIFFReadEncodedStrip (tiff, s, samples.data () + done,
                                             (tmsize_t) (size - done));
          if (n <= 0)
            break;
          done += (gsize) n;
        }
      if (done == size)
        {
          /* libtiff hands the samples over in the machine's order. */
          image = image_from_samples (page.width, page.height, page.bytes_per_pixel,
                                      samples.data (), G_BYTE_ORDER == G_BIG_ENDIAN,
                                      page.min_is_white);
        }
      else
        reason = "the image ends early";
    }
  TIFFClose (tiff);
  if (image == nullptr)
    g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Cannot read “%s”: %s", path.c_str (),
                 reason.c_str ());
  return image;
}

/* ---- Frames ---- */

/* A point reflected into [0, @length], as a spot bouncing at the edges. */
static double
bounce (double p,
        double length)
{
  if (length <= 0.0)
    return 0.0;
  double q = std::fmod (p, 2.0 * length);
  if (q < 0.0)
    q += 2.0 * length;
  return q > length ? 2.0 * length - q : q;
}

void
ZelSimFrameJob::prepare ()
{
  const ZelSimSettings &s = *settings;

  spots.clear ();
  row_means.assign (height, 0.0);
  if (s.scene != ZEL_SIM_SCENE_SPOTS && s.scene != ZEL_SIM_SCENE_MOVING_SPOTS)
    return;

  /* A grid of spots across the sensor, of equal brightness. */
  const guint count = s.spot_count;
  const guint columns = (guint) std::ceil (std::sqrt ((double) count));
  const guint rows = columns > 0 ? (count + columns - 1) / columns : 0;
  const double photons = s.irradiance * s.exposure * 2.0 * G_PI * s.spot_sigma * s.spot_sigma;
  ZelSimRandom directions (zel_sim_key (s.seed, 0, 0, STREAM_SPOTS));
  for (guint i = 0; i < count; i++)
    {
      double x = (i % columns + 0.5) * s.width / columns - 0.5;
      double y = (i / columns + 0.5) * s.height / rows - 0.5;
      const double angle = 2.0 * G_PI * directions.uniform ();
      if (s.scene == ZEL_SIM_SCENE_MOVING_SPOTS)
        {
          x = bounce (x + s.spot_speed * std::cos (angle) * scene_time, s.width - 1.0);
          y = bounce (y + s.spot_speed * std::sin (angle) * scene_time, s.height - 1.0);
        }
      spots.push_back ({ x, y, photons, s.spot_sigma });
    }
}

std::vector<ZelSimSpot>
ZelSimFrameJob::frame_spots () const
{
  std::vector<ZelSimSpot> out;
  const ZelSimSettings &s = *settings;

  /* A binned pixel's centre is the mean of its sensor pixels' centres. */
  for (const ZelSimSpot &spot : spots)
    out.push_back ({ (spot.x + 0.5) / s.bin_x - 0.5, (spot.y + 0.5) / s.bin_y - 0.5, spot.photons,
                     spot.sigma / s.bin_x });
  return out;
}

/* The scene's irradiance along sensor row @y, columns [@x0, @x0 + @n). */
static void
scene_row (const ZelSimFrameJob &job,
           guint                 y,
           guint                 x0,
           guint                 n,
           float                *out)
{
  const ZelSimSettings &s = *job.settings;
  const double peak = s.irradiance;

  switch (s.scene)
    {
    case ZEL_SIM_SCENE_FLAT:
      std::fill (out, out + n, (float) peak);
      break;
    case ZEL_SIM_SCENE_DARK:
      std::fill (out, out + n, 0.0f);
      break;
    case ZEL_SIM_SCENE_RAMP:
      for (guint i = 0; i < n; i++)
        out[i] = (float) (s.width > 1 ? peak * (x0 + i) / (s.width - 1.0) : peak);
      break;
    case ZEL_SIM_SCENE_ZONE_PLATE:
      {
        /* The local frequency reaches half a cycle a pixel at the middle
         * of the longer side's edge. */
        const double cx = (s.width - 1) / 2.0, cy = (s.height - 1) / 2.0;
        const double scale = G_PI / MAX (s.width, s.height);
        const double dy2 = (y - cy) * (y - cy);
        for (guint i = 0; i < n; i++)
          {
            const double dx = x0 + i - cx;
            out[i] = (float) (peak * (0.5 + 0.5 * std::cos (scale * (dx * dx + dy2))));
          }
        break;
      }
    case ZEL_SIM_SCENE_IMAGE:
      {
        const ZelSimImage *image = s.image.get ();
        if (image == nullptr || image->width == 0 || image->height == 0)
          {
            std::fill (out, out + n, 0.0f);
            break;
          }
        const guint iy = (guint) ((guint64) y * image->height / s.height);
        const float *row = image->values.data () + (gsize) iy * image->width;
        for (guint i = 0; i < n; i++)
          out[i] = (float) peak * row[(guint64) (x0 + i) * image->width / s.width];
        break;
      }
    case ZEL_SIM_SCENE_SPOTS:
    case ZEL_SIM_SCENE_MOVING_SPOTS:
      std::fill (out, out + n, 0.0f);
      for (const ZelSimSpot &spot : job.spots)
        {
          const double reach = 6.0 * spot.sigma;
          const double dy = y - spot.y;
          if (std::fabs (dy) > reach)
            continue;
          const double k = -0.5 / (spot.sigma * spot.sigma);
          const double row = peak * std::exp (k * dy * dy);
          const gint64 from = MAX ((gint64) x0, (gint64) std::floor (spot.x - reach));
          const gint64 to = MIN ((gint64) x0 + n, (gint64) std::ceil (spot.x + reach) + 1);
          for (gint64 x = from; x < to; x++)
            {
              const double dx = x - spot.x;
              out[x - x0] += (float) (row * std::exp (k * dx * dx));
            }
        }
      break;
    }
}

/* One sensor pixel: its charge after the full-well clip, its read
 * noise's draw and its noise-free charge. */
struct PixelCharge
{
  double electrons;
  double read;
  double expected;
};

/* The working rows of unbinned_row (). */
struct RowBuffers
{
  std::vector<double> mean, offset, shot, read, electrons, expected, slow_electrons;
  std::vector<guint> slow;

  explicit RowBuffers (guint width)
    : mean (width), offset (width), shot (width), read (width), electrons (width),
      expected (width), slow_electrons (width), slow (width)
  {
  }
};

/* The draws of a pixel whose mean (in e⁻, at and below full well or not)
 * is @mean, from its own stream, as ZelSimRandom makes them: its charge
 * before the full-well clip and its read noise's unit draw. The slow
 * way, for the pixels the fast path of unbinned_row () leaves. */
struct ExpCache
{
  double mean = -1.0, value = 1.0;   /* exp (−mean) of the last small mean */
};

static G_GNUC_NO_INLINE void
pixel_draws (guint64   key,
             guint64   sx,
             double    mean,
             ExpCache &cache,
             double   *electrons,
             double   *unit_noise)
{
  ZelSimRandom random = zel_sim_pixel_random (key, sx);
  if (mean != cache.mean && mean <= ZEL_SIM_POISSON_GAUSSIAN_ABOVE)
    {
      cache.mean = mean;
      cache.value = std::exp (-mean);
    }
  *electrons = random.poisson (mean, cache.value);
  *unit_noise = random.gaussian ();
}

/* The first byte of [@k, @end) that is not 0, NULL if none. */
static const guint8 *
next_nonzero (const guint8 *k,
              const guint8 *end)
{
  for (; end - k >= 8; k += 8)
    {
      guint64 word;
      memcpy (&word, k, sizeof word);
      if (word != 0)
        break;
    }
  for (; k < end; k++)
    if (*k != 0)
      return k;
  return nullptr;
}

/* One unbinned row of the sensor, columns [@sx0, @sx0 + @width) of it:
 * its values into @values and the sum of its expected DN, returned.
 * @cfa is the row's two filter colours, NULL for a grey sensor. The same
 * arithmetic, in the same order, as a pixel at a time: first the means
 * of the row (loops without branches, which the compiler vectorises),
 * then the draws, where a pixel whose mean takes the normal
 * approximation and whose two ziggurat draws both take the ziggurat's
 * first layer test (most of them) needs one hash and two table look-ups. */
static double
unbinned_block (const ZelSimSettings &s,
                const gint           *cfa,
                double                max_dn,
                double                signal,
                double                dark,
                double                hot,
                guint64               key,
                guint                 sx0,
                guint                 width,
                const float *__restrict irradiance,
                const float *__restrict prnu,
                const float *__restrict dsnu,
                const guint8 *__restrict kinds,
                RowBuffers           &row,
                ExpCache             &cache,
                double                row_mean,
                guint16 *__restrict   values)
{
  double *__restrict mean = row.mean.data ();
  double *__restrict offset = row.offset.data ();
  const double prnu_scale = s.prnu, dsnu_scale = s.dsnu;
  const double gain = s.system_gain, black = s.black_level, full_well = s.full_well;
  const double read_noise = s.read_noise;

  for (guint c = 0; c < width; c++)
    mean[c] = irradiance[c] * signal * (1.0 + prnu_scale * prnu[c]);
  if (cfa != nullptr)
    {
      const double even = ZEL_SIM_BAYER_RESPONSE[cfa[0]], odd = ZEL_SIM_BAYER_RESPONSE[cfa[1]];
      for (guint c = 0; c + 1 < width; c += 2)
        {
          mean[c] *= even;
          mean[c + 1] *= odd;
        }
      if (width % 2 == 1)
        mean[width - 1] *= even;
    }
  for (guint c = 0; c < width; c++)
    mean[c] += dark;
  /* Hot and cold pixels, a few a row. */
  for (const guint8 *k = kinds; (k = next_nonzero (k, kinds + width)) != nullptr; k++)
    {
      const gsize c = (gsize) (k - kinds);
      mean[c] = *k == 1 ? mean[c] + hot : 0.0;
    }
  for (guint c = 0; c < width; c++)
    offset[c] = dsnu_scale * dsnu[c];

  /* The expected DN, summed in column order with the draws. */
  double *__restrict expected = row.expected.data ();
  for (guint c = 0; c < width; c++)
    {
      const double m = mean[c] < full_well ? mean[c] : full_well;
      const double dn = gain * (m + offset[c]) + black;
      expected[c] = dn > max_dn ? max_dn : (dn < 0.0 ? 0.0 : dn);
    }

  /* The draws: zel_sim_pixel_random ()'s first number, the shot noise's
   * unit draw in its high half and the read noise's in its low half; the
   * pixels that need more of their stream go the slow way. */
  double *__restrict shot = row.shot.data ();
  double *__restrict read = row.read.data ();
  double *__restrict slow_electrons = row.slow_electrons.data ();
  guint *__restrict slow = row.slow.data ();
  guint n_slow = 0;
  const ZelSimZiggurat &zig = zel_sim_ziggurat;
  for (guint c = 0; c < width; c++)
    {
      const guint64 sx = (guint64) sx0 + c;
      const guint64 bits = zel_sim_mix64 (key ^ (sx * G_GUINT64_CONSTANT (0xd1342543de82ef95)));
      const gint32 hz1 = (gint32) (guint32) (bits >> 32), hz2 = (gint32) (guint32) bits;
      const guint iz1 = (guint) hz1 & 127, iz2 = (guint) hz2 & 127;
      const guint32 magnitude1 = hz1 < 0 ? 0u - (guint32) hz1 : (guint32) hz1;
      const guint32 magnitude2 = hz2 < 0 ? 0u - (guint32) hz2 : (guint32) hz2;
      if (G_LIKELY (mean[c] > ZEL_SIM_POISSON_GAUSSIAN_ABOVE && magnitude1 < zig.kn[iz1] &&
                    magnitude2 < zig.kn[iz2]))
        {
          /* The shot noise's deviation from the mean, in e⁻. */
          shot[c] = std::sqrt (mean[c]) * (hz1 * zig.wn[iz1]);
          read[c] = hz2 * zig.wn[iz2];
        }
      else
        {
          shot[c] = 0.0;
          slow[n_slow] = c;
          pixel_draws (key, sx, mean[c], cache, &slow_electrons[n_slow], &read[c]);
          n_slow++;
        }
      row_mean += expected[c];
    }

  /* The charge: the normal approximation of the Poisson draw rounded to
   * a whole electron, clipped at full well, as trunc (max (k, 0)) without
   * a conversion to a 64-bit integer (2^52 and above are whole already,
   * and past full well). */
  constexpr double WHOLE = 4503599627370496.0;   /* 2^52 */
  double *__restrict electrons = row.electrons.data ();
  for (guint c = 0; c < width; c++)
    {
      double k = mean[c] + shot[c] + 0.5;
      k = k > 0.0 ? k : 0.0;
      k = k < WHOLE ? k : WHOLE;
      const double nearest = (k + WHOLE) - WHOLE;
      const double whole = nearest - (nearest > k ? 1.0 : 0.0);
      electrons[c] = whole < full_well ? whole : full_well;
    }
  for (guint i = 0; i < n_slow; i++)
    electrons[slow[i]] = MIN (slow_electrons[i], full_well);

  /* The value, rounded half up and clipped to the ADC's range: below 0
   * it is 0, so that the rounding needs no sign. */
  for (guint c = 0; c < width; c++)
    {
      double v = gain * (electrons[c] + offset[c] + read_noise * read[c]) + black + 0.5;
      v = v > 0.0 ? v : 0.0;
      v = v < max_dn ? v : max_dn;
      values[c] = (guint16) (gint32) v;
    }

  return row_mean;
}

/* Columns a block of unbinned_row () takes, its working rows in the
 * first level of cache; even, so that a block starts on the filter's
 * first colour. */
constexpr guint ROW_BLOCK = 256;

/* One unbinned row of the sensor, columns [@sx0, @sx0 + @width) of it, a
 * block at a time: its values into @values and the sum of its expected
 * DN, in column order, returned. */
static double
unbinned_row (const ZelSimSettings &s,
              const gint           *cfa,
              double                max_dn,
              double                signal,
              double                dark,
              double                hot,
              guint64               key,
              guint                 sx0,
              guint                 width,
              const float          *irradiance,
              const float          *prnu,
              const float          *dsnu,
              const guint8         *kinds,
              RowBuffers           &row,
              guint16              *values)
{
  ExpCache cache;
  double row_mean = 0.0;

  for (guint at = 0; at < width; at += ROW_BLOCK)
    row_mean = unbinned_block (s, cfa, max_dn, signal, dark, hot, key, sx0 + at,
                               MIN (ROW_BLOCK, width - at), irradiance + at, prnu + at, dsnu + at,
                               kinds + at, row, cache, row_mean, values + at);
  return row_mean;
}

void
ZelSimFrameJob::render_rows (guint begin,
                             guint end)
{
  const ZelSimSettings &s = *settings;
  const ZelSimFormatInfo info = zel_sim_format_info (s.format);
  const bool bayer = info.cfa[0] >= 0;
  const double max_dn = std::ldexp (1.0, (int) info.bits) - 1.0;
  const double t = s.exposure;
  const double dark = s.dark_rate () * t;
  const double hot = ZEL_SIM_HOT_FULL_WELLS_PER_SECOND * s.full_well *
                     std::exp2 ((s.temperature - ZEL_SIM_DARK_REFERENCE_CELSIUS) /
                                ZEL_SIM_DARK_DOUBLING_CELSIUS) * t;
  const double signal = s.quantum_efficiency * t;
  const guint bx = s.bin_x, by = s.bin_y;
  const guint sensor_x0 = x * bx, sensor_n = width * bx;
  const bool charge = s.binning == ZEL_SIM_BINNING_CHARGE;
  const double cell = (double) bx * by;

  std::vector<float> irradiance (sensor_n);
  std::vector<double> sum (width), expected (width), read (width);
  std::vector<guint16> values (width);
  RowBuffers row (MIN (width, ROW_BLOCK));
  double cached_mean = -1.0, cached_exp = 1.0;

  for (guint r = begin; r < end; r++)
    {
      double row_mean = 0.0;
      if (bx == 1 && by == 1)
        {
          /* Unbinned, the common case: charge and read alike, in passes
           * over the row that the compiler can keep in registers. */
          const guint sy = y + r;
          scene_row (*this, sy, sensor_x0, sensor_n, irradiance.data ());
          const gsize row_at = (gsize) sy * s.width + sensor_x0;
          const gint *cfa = info.cfa + ((sy - y) & 1) * 2;
          row_mean = unbinned_row (s, bayer ? cfa : nullptr, max_dn, signal, dark, hot,
                                   zel_sim_key (s.seed, n, sy, STREAM_PIXEL), sensor_x0, width,
                                   irradiance.data (), pattern->prnu.data () + row_at,
                                   pattern->dsnu.data () + row_at, pattern->kind.data () + row_at,
                                   row, values.data ());
        }
      else
        {
          std::fill (sum.begin (), sum.end (), 0.0);
          std::fill (expected.begin (), expected.end (), 0.0);
          for (guint j = 0; j < by; j++)
            {
              const guint sy = (y + r) * by + j;
              scene_row (*this, sy, sensor_x0, sensor_n, irradiance.data ());
              const guint64 key = zel_sim_key (s.seed, n, sy, STREAM_PIXEL);
              const gsize row_at = (gsize) sy * s.width;
              for (guint c = 0; c < width; c++)
                for (guint i = 0; i < bx; i++)
                  {
                    const guint sx = sensor_x0 + c * bx + i;
                    const gsize p = row_at + sx;
                    const guint8 kind = pattern->kind[p];
                    double photo = irradiance[c * bx + i] * signal * (1.0 + s.prnu * pattern->prnu[p]);
                    /* The mosaic starts at the frame's top-left pixel as its
                     * format says, wherever the region lies. */
                    if (bayer)
                      photo *= ZEL_SIM_BAYER_RESPONSE[info.cfa[((sy - y * by) & 1) * 2 +
                                                               ((sx - sensor_x0) & 1)]];
                    double mean = photo + dark;
                    if (kind == 1)
                      mean += hot;
                    else if (kind == 2)
                      mean = 0.0;
                    /* Random access into the row's stream: a pixel's noise
                     * is the same whatever region is read. */
                    ZelSimRandom random = zel_sim_pixel_random (key, sx);
                    if (mean != cached_mean && mean <= ZEL_SIM_POISSON_GAUSSIAN_ABOVE)
                      {
                        cached_mean = mean;
                        cached_exp = std::exp (-mean);
                      }
                    /* One draw: MIN () would take it twice. */
                    const double drawn = random.poisson (mean, cached_exp);
                    const double electrons = MIN (drawn, s.full_well);
                    const double noise = s.read_noise * random.gaussian ();
                    const double offset = s.dsnu * pattern->dsnu[p];
                    const double clipped = MIN (mean, s.full_well);
                    if (charge)
                      {
                        sum[c] += electrons + offset;
                        expected[c] += clipped + offset;
                        if (i == 0 && j == 0)
                          read[c] = noise;
                      }
                    else
                      {
                        /* Each pixel digitised on its own. */
                        const double dn = zel_sim_round (s.system_gain * (electrons + offset + noise) +
                                                          s.black_level);
                        sum[c] += CLAMP (dn, 0.0, max_dn);
                        expected[c] += CLAMP (s.system_gain * (clipped + offset) + s.black_level, 0.0,
                                              max_dn);
                      }
                  }
            }

          for (guint c = 0; c < width; c++)
            {
              double dn, mean;
              if (charge)
                {
                  dn = zel_sim_round (s.system_gain * (sum[c] + read[c]) + s.black_level);
                  mean = s.system_gain * expected[c] + s.black_level;
                }
              else
                {
                  dn = zel_sim_round (sum[c] / cell);
                  mean = expected[c] / cell;
                }
              values[c] = (guint16) CLAMP (dn, 0.0, max_dn);
              row_mean += CLAMP (mean, 0.0, max_dn);
            }
        }
      row_means[r] = width > 0 ? row_mean / width : 0.0;

      guint8 *out = data + (gsize) r * stride;
      switch (info.format)
        {
        case ZEL_PIXEL_FORMAT_MONO8:
        case ZEL_PIXEL_FORMAT_BAYER_GR8:
        case ZEL_PIXEL_FORMAT_BAYER_RG8:
        case ZEL_PIXEL_FORMAT_BAYER_GB8:
        case ZEL_PIXEL_FORMAT_BAYER_BG8:
          for (guint c = 0; c < width; c++)
            out[c] = (guint8) values[c];
          break;
        case ZEL_PIXEL_FORMAT_MONO12_PACKED:
          /* GigE Vision's Mono12Packed: the high eight bits of each pixel
           * in its own byte, the low four of both in the byte between. */
          for (guint c = 0; c + 1 < width; c += 2)
            {
              const guint a = values[c], b = values[c + 1];
              guint8 *o = out + (gsize) c / 2 * 3;
              o[0] = (guint8) (a >> 4);
              o[1] = (guint8) ((a & 0xf) | (b & 0xf) << 4);
              o[2] = (guint8) (b >> 4);
            }
          if (width % 2 == 1)
            {
              const guint a = values[width - 1];
              guint8 *o = out + (gsize) (width - 1) / 2 * 3;
              o[0] = (guint8) (a >> 4);
              o[1] = (guint8) (a & 0xf);
            }
          break;
        case ZEL_PIXEL_FORMAT_MONO10_PACKED:
          /* GigE Vision's Mono10Packed: the high eight bits of each pixel
           * in its own byte, the low two of both in the byte between, at
           * bits 0–1 and 4–5. */
          for (guint c = 0; c + 1 < width; c += 2)
            {
              const guint a = values[c], b = values[c + 1];
              guint8 *o = out + (gsize) c / 2 * 3;
              o[0] = (guint8) (a >> 2);
              o[1] = (guint8) ((a & 0x3) | (b & 0x3) << 4);
              o[2] = (guint8) (b >> 2);
            }
          if (width % 2 == 1)
            {
              const guint a = values[width - 1];
              guint8 *o = out + (gsize) (width - 1) / 2 * 3;
              o[0] = (guint8) (a >> 2);
              o[1] = (guint8) (a & 0x3);
            }
          break;
        default:
          if (G_BYTE_ORDER == G_LITTLE_ENDIAN)
            memcpy (out, values.data (), (gsize) width * 2);
          else
            for (guint c = 0; c < width; c++)
              {
                out[2 * c] = (guint8) (values[c] & 0xff);
                out[2 * c + 1] = (guint8) (values[c] >> 8);
              }
          break;
        }
    }
}

double
ZelSimFrameJob::mean_signal () const
{
  double total = 0.0;

  /* In row order, whatever threads made the rows. */
  for (double m : row_means)
    total += m;
  return row_means.empty () ? 0.0 : total / row_means.size ();
}
