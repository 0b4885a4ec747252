/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The simulated sensor's cost: its full model per pixel against
 * GStreamer's videotestsrc pattern=snow (random noise, no model) at the
 * same size and depth; megapixels a second on one core and on all of
 * them, through the camera's own grabs; and its noise generator against
 * a plain memset of the frame, the floor. Medians of several rounds. */

#include <zel.h>

#include "zel-bench-report.h"
#include "zel-sim-noise.h"
#include "zel-sim-pool.h"
#include "zel-sim-sensor.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

constexpr guint SIDE = 2048;
// Widened before the multiplication, so the product, 4194304, is computed as gsize.
constexpr gsize PIXELS = (gsize) SIDE * SIDE;
constexpr guint ROUNDS = 7;

// A steady clock, which setting the system's time does not move; only differences of its values
// mean anything.
static double
now_s (void)
{
  return std::chrono::duration<double> (std::chrono::steady_clock::now ().time_since_epoch ())
    .count ();
}

/* The median of ROUNDS timings of @fn, in seconds. */
static double
median_seconds (const std::function<void ()> &fn)
{
  std::vector<double> times;
  for (guint i = 0; i < ROUNDS; i++)
    {
      const double start = now_s ();
      fn ();
      times.push_back (now_s () - start);
    }
  // There is no warm-up call: a slow first timing is sorted to the end, and index 3 of the seven
  // is unaffected by how slow it was.
  std::sort (times.begin (), times.end ());
  return times[times.size () / 2];
}

/* A flat field of about 600 e⁻ with the default noise, 12 bits. */
static ZelSimSettings
bench_settings (void)
{
  // Fields not set here keep their defaults. camera_frames_per_second asks for the same scene,
  // irradiance, exposure and format as text, so a change here belongs there too.
  ZelSimSettings s;
  s.width = SIDE;
  s.height = SIDE;
  s.scene = ZEL_SIM_SCENE_FLAT;
  s.irradiance = 1e8;
  s.exposure = 1e-5;
  s.format = ZEL_SIM_PIXEL_FORMAT_MONO12;
  return s;
}

/* Seconds a frame of the model takes on @threads threads. */
static double
model_frame_seconds (guint threads)
{
  const ZelSimSettings s = bench_settings ();
  // Made once, outside the timed function, so its cost is not part of a frame's.
  auto pattern = ZelSimFixedPattern::make (s.seed, s.width, s.height, 0, 0);
  std::vector<guint8> frame (PIXELS * 2);
  // The calling thread counts as one of @threads, so 1 asks for no extra workers. @threads must
  // not be 0, which would wrap around.
  ZelSimPool pool (threads - 1);
  guint64 n = 0;

  return median_seconds ([&] {
    ZelSimFrameJob job;
    job.settings = &s;
    job.pattern = pattern.get ();
    // Each timing renders the next frame number, not the same frame again.
    job.n = n++;
    job.scene_time = 0;
    job.x = job.y = 0;
    job.width = job.height = SIDE;
    job.data = frame.data ();
    job.stride = SIDE * 2;
    // Preparation is timed with the rows, as each frame needs it, and must come before them.
    job.prepare ();
    // The job and the lambda live only in this call, so this relies on run returning after the
    // last row is done.
    pool.run (SIDE, [&job] (guint begin, guint end) { job.render_rows (begin, end); });
  });
}

/* Seconds a frame of videotestsrc pattern=snow takes, GRAY16_LE. */
static double
snow_frame_seconds (void)
{
  // Building, starting and stopping the pipeline is timed as well; ten frames spread that cost.
  constexpr guint FRAMES = 10;
  // num-buffers ends the stream by itself, which the wait below needs. fakesink does not sync to
  // the clock by default, so frames pass as fast as they are made.
  g_autofree gchar *description = g_strdup_printf (
    "videotestsrc pattern=snow num-buffers=%u ! video/x-raw,format=GRAY16_LE,width=%u,height=%u "
    "! fakesink", FRAMES, SIDE, SIDE);

  return median_seconds ([&] {
    GstElement *pipeline = gst_parse_launch (description, NULL);
    g_assert_nonnull (pipeline);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered (
      bus, GST_CLOCK_TIME_NONE, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_message_unref (message);
    // An element must be back in the NULL state before its last reference is dropped.
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
  }) / FRAMES;
}

/* Frames per second of the camera's grabs, 2048 × 2048 Mono12, on all
 * cores. */
static double
camera_frames_per_second (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "sim", &error);
  if (camera == NULL)
    g_error ("zel-bench-sim: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  // The frame rate asked, one frame every 10 µs, is far above what 4 million pixels allow, so that
  // the rendering sets the pace and not the timer.
  for (const char *setting : { "width=2048", "height=2048", "scene=flat", "irradiance=1e8",
                               "exposure-time=1e-5", "frame-rate=100000", "pixel-format=mono12" })
    {
      // Splits at the first equals sign only, into name and value.
      g_auto (GStrv) pair = g_strsplit (setting, "=", 2);
      if (!zel_camera_set_from_text (camera, pair[0], pair[1], &error))
        g_error ("zel-bench-sim: %s", error->message);
    }
  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench-sim: %s", error->message);
  // All timings share one recording, so starting and stopping it is not measured. If 20 frames
  // take 0.25 s, the result is 80 fps.
  constexpr guint FRAMES = 20;
  const double seconds = median_seconds ([&] {
    for (guint i = 0; i < FRAMES; i++)
      {
        // Released at the end of each turn, before the next grab.
        g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
        if (frame == NULL)
          g_error ("zel-bench-sim: %s", error->message);
      }
  });
  zel_camera_stop_recording (camera, NULL);
  return FRAMES / seconds;
}

/* Seconds to fill a frame with normal numbers, and to memset it. */
static void
noise_and_memset (double *noise,
                  double *floor)
{
  std::vector<guint16> frame (PIXELS);
  // Shared by both measurements: the noise rounds take it from 0 to 6, the memset rounds go on
  // from 7.
  guint64 n = 0;

  *noise = median_seconds ([&] {
    for (guint y = 0; y < SIDE; y++)
      {
        // A generator of its own for each row, keyed by frame and row, so its setup is part of the
        // cost per pixel.
        ZelSimRandom random (zel_sim_key (1, n, y, 1));
        guint16 *row = frame.data () + (gsize) y * SIDE;
        // Spread 8 around 2048: a draw of -1.5 stores 2036. It would take a draw below -256 to go
        // negative before the cast.
        for (guint x = 0; x < SIDE; x++)
          row[x] = (guint16) (2048 + 8 * random.gaussian ());
      }
    n++;
  });
  *floor = median_seconds ([&] {
    memset (frame.data (), (int) (n++ & 0xff), PIXELS * 2);
    // Tells the compiler that the frame's memory may be read here, so it cannot drop the memset as
    // a store nobody uses.
    asm volatile ("" : : "r" (frame.data ()) : "memory");
  });
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);

  // Capped at 16, so "all cores" in the rows below means at most that many.
  const guint cores = MIN (g_get_num_processors (), 16u);
  const double one = model_frame_seconds (1);
  const double all = model_frame_seconds (cores);
  const double snow = snow_frame_seconds ();
  const double fps = camera_frames_per_second ();
  double noise, floor;
  noise_and_memset (&noise, &floor);

  // Seconds a frame to nanoseconds a pixel: 0.04 s over 4194304 pixels is about 9.5 ns.
  const double ns_model = one * 1e9 / PIXELS, ns_snow = snow * 1e9 / PIXELS;
  const double ns_noise = noise * 1e9 / PIXELS, ns_floor = floor * 1e9 / PIXELS;
  zel_bench::Report report;
  report.section (zel_bench::format ("The simulated sensor, 2048 × 2048 Mono12, flat field of "
                                     "~600 e⁻, the full model (medians of %u rounds; %u cores)",
                                     ROUNDS, cores));
  report.row ("full model, per pixel, one core", "videotestsrc pattern=snow GRAY16_LE per pixel",
              zel_bench::format ("%.2f × (%.1f ns against %.2f ns a pixel)", ns_model / ns_snow,
                                 ns_model, ns_snow),
              "≤ 1.5 ×", ns_model / ns_snow <= 1.5);
  report.note ("model, one core", "", zel_bench::format ("%.1f Mpx/s", PIXELS / one / 1e6));
  // one / all is the speed-up: 0.04 s on one core against 0.005 s on all gives 8.00 ×.
  report.note ("model, all cores", "one core",
               zel_bench::format ("%.1f Mpx/s (%.2f × one core's)", PIXELS / all / 1e6, one / all));
  report.row ("camera grabs, all cores", "60 fps",
              zel_bench::format ("%.1f fps (%.2f × 60 fps)", fps, fps / 60), "≥ 60 fps", fps >= 60);
  report.note ("noise generator (one normal a pixel), one core", "memset of the frame, the floor",
               zel_bench::format ("%.2f × (%.1f ns against %.3f ns a pixel)", noise / floor,
                                  ns_noise, ns_floor));
  // Counts only the two rows with a target; the notes do not enter it. The exit status does not
  // depend on the outcome.
  report.finish ();
  gst_deinit ();
  return 0;
}
