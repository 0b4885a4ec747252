/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The replay camera on a 1 GB stack of 640 × 480 8-bit frames on the local
 * disk, cached: frames per second of its grabs against the mock camera's,
 * and how much resident memory playing the whole stack takes. Then its
 * index on 4,000,000 one-pixel images in one PGM: bytes a frame, resident
 * memory once "source" is set, and what a start adds to it. */

#include <zel.h>

#include <benchmark/benchmark.h>

#include "zel-bench-report.h"
#include "zel-replay-source.h"

#include <glib/gstdio.h>
#include <tiffio.h>

#include <map>
#include <string>
#include <vector>

constexpr guint WIDTH = 640, HEIGHT = 480;
constexpr gsize FRAME = (gsize) WIDTH * HEIGHT;
constexpr guint64 STACK_BYTES = G_GUINT64_CONSTANT (1) << 30;
constexpr guint N_FRAMES = (guint) ((STACK_BYTES + FRAME - 1) / FRAME);

static std::string stack_path;
static ZelCamera *replay_camera, *mock_camera;

static ZelCamera *
open_camera (const gchar *name)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    g_error ("zel-bench-replay: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  return camera;
}

static void
write_stack (const std::string &path)
{
  TIFF *tiff = TIFFOpen (path.c_str (), "w8");
  std::vector<guint8> frame (FRAME);

  if (tiff == NULL)
    g_error ("zel-bench-replay: cannot write %s", path.c_str ());
  for (guint p = 0; p < N_FRAMES; p++)
    {
      memset (frame.data (), p & 0xFF, FRAME);
      TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, WIDTH);
      TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, HEIGHT);
      TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, HEIGHT);
      TIFFSetField (tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFWriteEncodedStrip (tiff, 0, frame.data (), FRAME);
      TIFFWriteDirectory (tiff);
    }
  TIFFClose (tiff);
}

/* A field of /proc/self/status in kB: VmRSS, VmHWM. */
static guint64
status_kb (const gchar *field)
{
  g_autofree gchar *status = NULL;
  g_autofree gchar *prefix = g_strconcat ("\n", field, ":", NULL);

  g_file_get_contents ("/proc/self/status", &status, NULL, NULL);
  const gchar *line = status != NULL ? strstr (status, prefix) : NULL;
  return line != NULL ? g_ascii_strtoull (line + strlen (prefix), NULL, 10) : 0;
}

static void
grab_loop (benchmark::State &state,
           ZelCamera        *camera)
{
  std::vector<guint8> frame (FRAME);
  gpointer data = frame.data ();

  for (auto _ : state)
    {
      zel_camera_grab (camera, &data, NULL);
      benchmark::DoNotOptimize (frame.data ());
    }
  state.SetBytesProcessed (state.iterations () * FRAME);
}

static void
BM_ReplayGrab (benchmark::State &state)
{
  grab_loop (state, replay_camera);
}
BENCHMARK (BM_ReplayGrab)->Repetitions (5)->ReportAggregatesOnly (true);

static void
BM_MockGrab (benchmark::State &state)
{
  grab_loop (state, mock_camera);
}
BENCHMARK (BM_MockGrab)->Repetitions (5)->ReportAggregatesOnly (true);

constexpr guint INDEX_FRAMES = 4000000;

/* @frames one-pixel images one after the other; with @varied, every
 * other header has a comment, so that no two neighbours are alike. */
static void
write_tiny_pgm (const std::string &path,
                bool               varied)
{
  FILE *file = fopen (path.c_str (), "wb");

  if (file == NULL)
    g_error ("zel-bench-replay: cannot write %s", path.c_str ());
  for (guint i = 0; i < INDEX_FRAMES; i++)
    fputs (varied && i % 2 == 1 ? "P5\n#\n1 1\n255\nx" : "P5\n1 1\n255\nx", file);
  if (fclose (file) != 0)
    g_error ("zel-bench-replay: cannot write %s", path.c_str ());
}

struct IndexCost
{
  gdouble bytes_per_frame;      /* the index's own count */
  gdouble resident_per_frame;   /* resident growth once "source" is set */
  gdouble start_per_frame;      /* what a start, then an asynchronous one, adds */
  gdouble set_ms, start_ms;
};

static IndexCost
measure_index (const std::string &path)
{
  IndexCost cost {};
  g_autoptr (GError) error = NULL;

  /* The index itself, as the camera builds it. */
  {
    std::unique_ptr<ReplaySource> source = ReplaySource::load (path, &error);

    if (source == nullptr)
      g_error ("zel-bench-replay: %s", error->message);
    cost.bytes_per_frame = (gdouble) source->index_bytes () / (gdouble) source->n_frames ();
  }

  /* And through the camera: set, start, start with a delivery thread. */
  ZelCamera *camera = open_camera ("replay");
  const guint64 before_kb = status_kb ("VmRSS");
  gint64 t0 = g_get_monotonic_time ();
  g_object_set (camera, "source", path.c_str (), "frame-rate", 1.0f, NULL);
  cost.set_ms = (g_get_monotonic_time () - t0) / 1000.0;
  const guint64 set_kb = status_kb ("VmRSS");

  t0 = g_get_monotonic_time ();
  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench-replay: %s", error->message);
  cost.start_ms = (g_get_monotonic_time () - t0) / 1000.0;
  zel_camera_stop_recording (camera, NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench-replay: %s", error->message);
  const guint64 started_kb = status_kb ("VmRSS");
  zel_camera_stop_recording (camera, NULL);
  g_object_unref (camera);

  cost.resident_per_frame = (gdouble) (set_kb - MIN (before_kb, set_kb)) * 1024 / INDEX_FRAMES;
  cost.start_per_frame = (gdouble) (started_kb - MIN (set_kb, started_kb)) * 1024 / INDEX_FRAMES;
  return cost;
}

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  /* On the local disk of the build folder, not in a tmpfs. */
  g_autofree gchar *here = g_get_current_dir ();
  g_autofree gchar *path = g_build_filename (here, "replay-bench-stack.tif", NULL);
  stack_path = path;
  write_stack (stack_path);

  mock_camera = open_camera ("mock");
  zel_camera_start_recording (mock_camera, NULL);

  /* Peak memory from here on: the camera, its index and one pass over
   * the whole stack, twice. */
  g_file_set_contents ("/proc/self/clear_refs", "5", 1, NULL);
  const guint64 before_kb = status_kb ("VmRSS");
  replay_camera = open_camera ("replay");
  g_object_set (replay_camera, "source", stack_path.c_str (), NULL);
  zel_camera_start_recording (replay_camera, NULL);
  {
    std::vector<guint8> frame (FRAME);
    gpointer data = frame.data ();

    for (guint i = 0; i < 2 * N_FRAMES; i++)
      zel_camera_grab (replay_camera, &data, NULL);
  }
  const guint64 growth_kb = status_kb ("VmHWM") - before_kb;

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks (&reporter);
  auto &ns = reporter.nanoseconds;
  const gdouble fps = 1e9 / ns["BM_ReplayGrab"];
  const gdouble ratio = ns["BM_ReplayGrab"] / ns["BM_MockGrab"];

  zel_camera_stop_recording (replay_camera, NULL);
  zel_camera_stop_recording (mock_camera, NULL);
  g_clear_object (&replay_camera);
  g_clear_object (&mock_camera);
  g_unlink (stack_path.c_str ());

  printf ("\nReplay from a cached %u-frame, %.2f GB stack of 640 × 480 8-bit frames\n", N_FRAMES,
          (gdouble) N_FRAMES * FRAME / 1e9);
  printf ("  %-44s %9.0f ns   %.0f frames per second  (target >= 2000)\n", "replay grab",
          ns["BM_ReplayGrab"], fps);
  printf ("  %-44s %9.0f ns   replay/mock %.2f  (target <= 5)\n", "mock grab", ns["BM_MockGrab"],
          ratio);
  printf ("  peak resident memory growth over the whole stack, twice: %.1f MB  (target < 16 MB)\n",
          growth_kb / 1024.0);

  bool index_met = true;
  for (bool varied : { false, true })
    {
      g_autofree gchar *tiny = g_build_filename (here, "replay-bench-tiny.pgm", NULL);

      write_tiny_pgm (tiny, varied);
      const IndexCost cost = measure_index (tiny);
      g_unlink (tiny);

      printf ("\nThe index of %u one-pixel images in one PGM, %s\n", INDEX_FRAMES,
              varied ? "every other header with a comment" : "headers alike");
      printf ("  %-44s %9.1f bytes a frame  (target <= 16)\n", "index", cost.bytes_per_frame);
      printf ("  %-44s %9.1f bytes a frame  (target <= 16)\n", "resident growth once \"source\" is set",
              cost.resident_per_frame);
      printf ("  %-44s %9.1f bytes a frame  (built once: target <= 1)\n",
              "added by a start and an asynchronous start", cost.start_per_frame);
      printf ("  %-44s %9.1f ms against %.1f ms to set it\n", "a start's check of the files",
              cost.start_ms, cost.set_ms);
      index_met = index_met && cost.bytes_per_frame <= 16 && cost.resident_per_frame <= 16 &&
                  cost.start_per_frame <= 1;
    }

  const bool met = fps >= 2000 && ratio <= 5 && growth_kb < 16 * 1024 && index_met;
  printf ("\n%s\n", met ? "All targets met." : "Some targets were missed (see above).");
  benchmark::Shutdown ();
  return 0;
}
