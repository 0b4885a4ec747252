/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The simulated sensor's model, apart from the camera object: the scene,
 * the fixed pattern drawn from the seed, and the rows of a frame as a
 * sensor of the settings makes them. A frame is a function of the
 * settings, the seed and the frame's number only; its rows may be made on
 * any threads, in any order.
 */

#include <zel-frame.h>

#include <memory>
#include <string>
#include <vector>

enum ZelSimScene
{
  ZEL_SIM_SCENE_FLAT,
  ZEL_SIM_SCENE_DARK,
  ZEL_SIM_SCENE_RAMP,
  ZEL_SIM_SCENE_SPOTS,
  ZEL_SIM_SCENE_MOVING_SPOTS,
  ZEL_SIM_SCENE_ZONE_PLATE,
  ZEL_SIM_SCENE_IMAGE,
};

enum ZelSimPixelFormat
{
  ZEL_SIM_PIXEL_FORMAT_MONO8,
  ZEL_SIM_PIXEL_FORMAT_MONO10,
  ZEL_SIM_PIXEL_FORMAT_MONO12,
  ZEL_SIM_PIXEL_FORMAT_MONO14,
  ZEL_SIM_PIXEL_FORMAT_MONO16,
  ZEL_SIM_PIXEL_FORMAT_MONO12_PACKED,
  ZEL_SIM_PIXEL_FORMAT_BAYER_RG8,
  ZEL_SIM_PIXEL_FORMAT_BAYER_GR8,
  ZEL_SIM_PIXEL_FORMAT_BAYER_GB8,
  ZEL_SIM_PIXEL_FORMAT_BAYER_BG8,
  ZEL_SIM_PIXEL_FORMAT_BAYER_RG16,
  ZEL_SIM_PIXEL_FORMAT_BAYER_GR16,
  ZEL_SIM_PIXEL_FORMAT_BAYER_GB16,
  ZEL_SIM_PIXEL_FORMAT_BAYER_BG16,
  ZEL_SIM_PIXEL_FORMAT_MONO10_PACKED,
};

enum ZelSimBinningMode
{
  ZEL_SIM_BINNING_CHARGE,    /* the sensor adds the charge, read once */
  ZEL_SIM_BINNING_AVERAGE,   /* each pixel read and digitised, the values averaged */
};

/* The frame's format and its significant bits (the ADC's). */
struct ZelSimFormatInfo
{
  ZelPixelFormat format;
  guint bits;
  /* The filter's colours (0 red, 1 green, 2 blue) of a 2 × 2 cell of
   * the sensor, top-left, top-right, bottom-left, bottom-right; all -1
   * for a grey sensor. */
  gint cfa[4];
};
ZelSimFormatInfo zel_sim_format_info (ZelSimPixelFormat format);

/* The response of a Bayer filter's colours, as a fraction of the
 * quantum efficiency: red, green, blue. */
constexpr double ZEL_SIM_BAYER_RESPONSE[3] = { 0.5, 1.0, 0.25 };
/* Dark current doubles every this many degrees, from its value at
 * ZEL_SIM_DARK_REFERENCE_CELSIUS. */
constexpr double ZEL_SIM_DARK_DOUBLING_CELSIUS = 6.0;
constexpr double ZEL_SIM_DARK_REFERENCE_CELSIUS = 20.0;
/* A hot pixel collects dark charge at this many full wells a second. */
constexpr double ZEL_SIM_HOT_FULL_WELLS_PER_SECOND = 20.0;

/* A scene from an image file: its grey values scaled to 0…1. */
struct ZelSimImage
{
  guint width = 0, height = 0;
  std::vector<float> values;

  static std::shared_ptr<const ZelSimImage> load (const std::string &path, GError **error);
};

/* What the seed draws once for a sensor: unit-normal DSNU and PRNU maps
 * and the hot and cold pixels. */
struct ZelSimFixedPattern
{
  guint width = 0, height = 0;
  guint64 seed = 0;
  guint hot = 0, cold = 0;
  std::vector<float> dsnu;    /* scaled by the "dsnu" setting, e⁻ */
  std::vector<float> prnu;    /* scaled by the "prnu" setting */
  std::vector<guint8> kind;   /* 0 a plain pixel, 1 hot, 2 cold */

  static std::shared_ptr<const ZelSimFixedPattern> make (guint64 seed, guint width, guint height,
                                                         guint hot, guint cold);
  bool matches (guint64 s, guint w, guint h, guint n_hot, guint n_cold) const
  {
    return s == seed && w == width && h == height && n_hot == hot && n_cold == cold;
  }
};

/* Everything a frame depends on. */
struct ZelSimSettings
{
  guint width = 640, height = 480;        /* the sensor's pixels */
  guint bin_x = 1, bin_y = 1;
  ZelSimBinningMode binning = ZEL_SIM_BINNING_CHARGE;
  ZelSimScene scene = ZEL_SIM_SCENE_SPOTS;
  double irradiance = 100000.0;           /* photons / pixel / s, the scene's brightest */
  double quantum_efficiency = 0.6;
  double system_gain = 0.4;               /* DN / e⁻ */
  double read_noise = 3.0;                /* e⁻ rms */
  double dark_current = 10.0;             /* e⁻ / pixel / s at the reference temperature */
  double temperature = ZEL_SIM_DARK_REFERENCE_CELSIUS;
  double full_well = 10000.0;             /* e⁻ */
  double black_level = 10.0;              /* DN */
  double dsnu = 1.0;                      /* e⁻ rms */
  double prnu = 0.01;                     /* fraction, rms */
  guint hot_pixels = 0, cold_pixels = 0;
  guint spot_count = 3;
  double spot_sigma = 2.0;                /* px of the sensor */
  double spot_speed = 20.0;               /* px / s */
  guint64 seed = 1;
  ZelSimPixelFormat format = ZEL_SIM_PIXEL_FORMAT_MONO12;
  double exposure = 0.01;                 /* s */
  std::shared_ptr<const ZelSimImage> image;

  guint frame_width () const { return width / bin_x; }
  guint frame_height () const { return height / bin_y; }
  double dark_rate () const;
};

/* A spot as drawn: where (in pixels of the whole, binned frame), the
 * photons it sends in the exposure, and its width. */
struct ZelSimSpot
{
  double x, y, photons, sigma;
};

/* One frame to make: number @n, whose scene is at @scene_time (s, the
 * exposure's middle), the region @x, @y, @width × @height of the binned
 * frame. */
struct ZelSimFrameJob
{
  const ZelSimSettings *settings;
  const ZelSimFixedPattern *pattern;
  guint64 n;
  double scene_time;
  guint x, y, width, height;
  guint8 *data;
  gsize stride;
  std::vector<double> row_means;   /* the expected DN of each row, without noise */
  std::vector<ZelSimSpot> spots;   /* in sensor pixels, at scene_time */

  /* Fills in the spots: call once, before the rows. */
  void prepare ();
  /* Makes rows [@begin, @end) of the region. */
  void render_rows (guint begin, guint end);
  /* The mean expected DN of the region, once its rows are made. */
  double mean_signal () const;
  /* The spots in pixels of the whole binned frame. */
  std::vector<ZelSimSpot> frame_spots () const;
};
