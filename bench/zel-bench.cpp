/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* How much the mock camera costs beyond moving its bytes, and how well it
 * keeps the pace and the stop latency it is asked for. */

#include <zel.h>

#include "zel-mock-camera-private.h"

#include <benchmark/benchmark.h>

#include "zel-bench-report.h"

#include <glib/gstdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

constexpr gsize FRAME_SIZE = 640 * 480;

static ZelCamera *
open_mock (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, "mock", &error);

  if (camera == NULL)
    g_error ("zel-bench: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  return camera;
}

static gint64
now_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_MONOTONIC, &now);
  return (gint64) now.tv_sec * 1000000000 + now.tv_nsec;
}

/* ---- grabs against the cost of a copy ---- */

/* One recording camera serves the grabs, and its internal buffer is the
 * source of the limits, which write into the grabs' destination: the copy
 * and its limit move the same bytes between the same places, since where
 * two buffers lie relative to each other moves a copy this size by a fifth. */
static ZelCamera *recording_camera;
static guint8 *shared_destination;

static const guint8 *
camera_frame_buffer (void)
{
  return ((ZelMockCamera *) recording_camera)->priv->frame_buffer;
}

static void
BM_GrabReusedBuffer (benchmark::State &state)
{
  gpointer data = shared_destination;

  for (auto _ : state)
    {
      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::DoNotOptimize (data);
      benchmark::ClobberMemory ();
    }
  state.SetBytesProcessed (state.iterations () * FRAME_SIZE);
}
BENCHMARK (BM_GrabReusedBuffer)->Repetitions (7)->ReportAggregatesOnly (true);

static void
BM_GrabAllocating (benchmark::State &state)
{
  for (auto _ : state)
    {
      gpointer data = NULL;

      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::DoNotOptimize (data);
      benchmark::ClobberMemory ();
      g_free (data);
    }
  state.SetBytesProcessed (state.iterations () * FRAME_SIZE);
}
BENCHMARK (BM_GrabAllocating)->Repetitions (7)->ReportAggregatesOnly (true);

static void
BM_Memmove (benchmark::State &state)
{
  const guint8 *source = camera_frame_buffer ();

  for (auto _ : state)
    {
      memmove (shared_destination, source, FRAME_SIZE);
      benchmark::DoNotOptimize (shared_destination);
      benchmark::ClobberMemory ();
    }
  state.SetBytesProcessed (state.iterations () * FRAME_SIZE);
}
BENCHMARK (BM_Memmove)->Repetitions (7)->ReportAggregatesOnly (true);

static void
BM_MallocMemmoveFree (benchmark::State &state)
{
  const guint8 *source = camera_frame_buffer ();

  for (auto _ : state)
    {
      gpointer destination = g_malloc (FRAME_SIZE);

      memmove (destination, source, FRAME_SIZE);
      benchmark::DoNotOptimize (destination);
      benchmark::ClobberMemory ();
      g_free (destination);
    }
  state.SetBytesProcessed (state.iterations () * FRAME_SIZE);
}
BENCHMARK (BM_MallocMemmoveFree)->Repetitions (7)->ReportAggregatesOnly (true);

/* The ratio of @subject's time to @limit's, as the median over many short
 * rounds that time the two back to back, in alternating order: on a
 * shared machine the bandwidth drifts between two benchmarks run one after
 * the other by more than the stamp costs. */
template <typename Subject, typename Limit>
static gdouble
paired_ratio (Subject subject,
              Limit   limit)
{
  constexpr guint rounds = 1500;
  constexpr guint per_round = 16;
  std::vector<gdouble> ratios;

  for (guint round = 0; round < rounds; round++)
    {
      gint64 times[2];

      for (guint turn = 0; turn < 2; turn++)
        {
          bool subject_turn = (turn == 0) == (round % 2 == 0);
          gint64 start = now_ns ();

          for (guint i = 0; i < per_round; i++)
            subject_turn ? subject () : limit ();
          times[subject_turn ? 0 : 1] = now_ns () - start;
        }
      ratios.push_back ((gdouble) times[0] / times[1]);
    }

  std::sort (ratios.begin (), ratios.end ());
  return ratios[ratios.size () / 2];
}

static gdouble
reused_grab_ratio (void)
{
  gpointer data = shared_destination;
  const guint8 *source = camera_frame_buffer ();

  return paired_ratio (
    [&] {
      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::ClobberMemory ();
    },
    [&] {
      memmove (shared_destination, source, FRAME_SIZE);
      benchmark::ClobberMemory ();
    });
}

static gdouble
allocating_grab_ratio (void)
{
  const guint8 *source = camera_frame_buffer ();

  return paired_ratio (
    [&] {
      gpointer data = NULL;

      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::DoNotOptimize (data);
      benchmark::ClobberMemory ();
      g_free (data);
    },
    [&] {
      gpointer destination = g_malloc (FRAME_SIZE);

      memmove (destination, source, FRAME_SIZE);
      benchmark::DoNotOptimize (destination);
      benchmark::ClobberMemory ();
      g_free (destination);
    });
}

/* The frame grab, the region's rectangle with its description, against
 * the raw grab into the same memory. */
static gdouble
frame_grab_ratio (void)
{
  gpointer data = shared_destination;

  return paired_ratio (
    [&] {
      ZelFrame *frame = zel_camera_grab_frame (recording_camera, shared_destination, FRAME_SIZE,
                                               NULL, NULL);
      benchmark::DoNotOptimize (frame->sequence);
      benchmark::ClobberMemory ();
      zel_frame_unref (frame);
    },
    [&] {
      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::ClobberMemory ();
    });
}

static void count_callback (gpointer data,
                            gpointer user_data);

/* ---- the frame callback's cost per frame ---- */

static void
raw_consumer (gpointer data,
              gpointer user_data)
{
  benchmark::DoNotOptimize (data);
  benchmark::DoNotOptimize (user_data);
}

static void
frame_consumer (ZelCamera *camera,
                ZelFrame  *frame,
                gpointer   user_data)
{
  benchmark::DoNotOptimize (camera);
  benchmark::DoNotOptimize (frame->data);
  benchmark::DoNotOptimize (user_data);
}

enum class Route { DIRECT, HOST_RAW, HOST_FRAME };

/* Nanoseconds per frame that a camera's delivery thread spends handing a
 * frame to its consumer, calling camera->grab_callback as the mock
 * camera's thread does: straight to a raw callback as a camera without a
 * host would, or through the host's route (numbering, times, region) to
 * a raw callback or to a frame callback. */
static gdouble
callback_cost_ns (Route route)
{
  g_autoptr (ZelCamera) camera = open_mock ();
  constexpr guint calls = 2000000;
  guint8 *buffer = (guint8 *) g_malloc0 (FRAME_SIZE);
  std::vector<gdouble> rounds;

  if (route == Route::HOST_FRAME)
    zel_camera_set_frame_callback (camera, frame_consumer, NULL, NULL, NULL);
  else
    zel_camera_set_grab_func (camera, raw_consumer, NULL);
  /* A synchronous recording: nothing else calls the callback, and the
   * host's route is installed as for an asynchronous one. */
  if (route != Route::DIRECT)
    zel_camera_start_recording (camera, NULL);
  for (guint round = 0; round < 5; round++)
    {
      ZelCameraGrabFunc callback = camera->grab_callback;
      gpointer user_data = camera->user_data;
      const gint64 start = now_ns ();

      for (guint i = 0; i < calls; i++)
        {
          callback (buffer, user_data);
          benchmark::ClobberMemory ();
        }
      rounds.push_back ((gdouble) (now_ns () - start) / calls);
    }
  if (route != Route::DIRECT)
    zel_camera_stop_recording (camera, NULL);
  g_free (buffer);
  std::sort (rounds.begin (), rounds.end ());
  return rounds[rounds.size () / 2];
}

/* ---- the stop of the host's delivery thread ---- */

/* The worst stop of a replay camera at 0.05 frames a second, issued at a
 * random point of its 20 s pause, over @trials trials, in microseconds. */
static gdouble
measure_replay_stop (guint trials)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zel-bench-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "frame.pgm", NULL);
  std::string pgm = "P5\n640 480\n255\n";
  pgm.resize (pgm.size () + FRAME_SIZE);
  g_file_set_contents (path, pgm.data (), (gssize) pgm.size (), NULL);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "replay", NULL);
  std::mt19937 random (54321);
  std::atomic<guint> frames { 0 };
  gdouble worst = 0;

  if (camera == NULL)
    g_error ("zel-bench: no replay camera (is its folder in ZEL_PLUGIN_PATH?)");
  g_object_set (camera, "source", path, "frame-rate", 0.05f, "transfer-asynchronously", TRUE,
                NULL);
  zel_camera_set_grab_func (camera, count_callback, &frames);
  for (guint trial = 0; trial < trials; trial++)
    {
      frames = 0;
      zel_camera_start_recording (camera, NULL);
      while (frames.load () == 0)
        g_usleep (50);
      g_usleep (std::uniform_int_distribution<gulong> (0, 100000) (random));

      const gint64 before = now_ns ();
      zel_camera_stop_recording (camera, NULL);
      worst = std::max (worst, (now_ns () - before) / 1000.0);
    }
  g_unlink (path);
  g_rmdir (dir);
  return worst;
}

/* ---- asynchronous pace ---- */

struct PaceRecord
{
  std::vector<gint64> entered, left;
  std::atomic<gsize> count { 0 };
};

static void
record_callback (gpointer data,
                 gpointer user_data)
{
  (void) data;
  auto *record = static_cast<PaceRecord *> (user_data);
  gsize i = record->count.load (std::memory_order_relaxed);

  if (i < record->entered.size ())
    {
      record->entered[i] = now_ns ();
      /* A callback that looks at its frame, as a real one would. */
      benchmark::DoNotOptimize (*static_cast<const volatile guint8 *> (data));
      record->left[i] = now_ns ();
      record->count.store (i + 1, std::memory_order_release);
    }
}

struct PaceResult
{
  gdouble asked_us, callback_us, mean_us, median_us, p99_us;
};

static PaceResult
measure_pace (gfloat frame_rate,
              gdouble seconds)
{
  g_autoptr (ZelCamera) camera = open_mock ();
  PaceRecord record;
  const gsize capacity = (gsize) (seconds * std::min (frame_rate, 200000.0f)) + 16;

  record.entered.resize (capacity);
  record.left.resize (capacity);

  /* 100000 is the starting rate, above the range that writes accept. */
  if (frame_rate <= 100.0f)
    g_object_set (camera, "frame-rate", frame_rate, NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (camera, record_callback, &record);
  zel_camera_start_recording (camera, NULL);
  g_usleep ((gulong) (seconds * G_USEC_PER_SEC));
  zel_camera_stop_recording (camera, NULL);

  gsize n = record.count.load (std::memory_order_acquire);
  std::vector<gdouble> periods, callbacks;

  for (gsize i = 1; i < n; i++)
    periods.push_back ((record.entered[i] - record.entered[i - 1]) / 1000.0);
  for (gsize i = 0; i < n; i++)
    callbacks.push_back ((record.left[i] - record.entered[i]) / 1000.0);
  if (periods.empty ())
    g_error ("zel-bench: no frames delivered at %g fps", (gdouble) frame_rate);

  PaceResult result;
  const gulong pause = (gulong) (1000000.0 / frame_rate);
  result.callback_us = std::accumulate (callbacks.begin (), callbacks.end (), 0.0) / callbacks.size ();
  result.asked_us = pause + result.callback_us;
  result.mean_us = std::accumulate (periods.begin (), periods.end (), 0.0) / periods.size ();
  std::sort (periods.begin (), periods.end ());
  result.median_us = periods[periods.size () / 2];
  result.p99_us = periods[std::min (periods.size () - 1, (gsize) (periods.size () * 0.99))];
  return result;
}

/* The mean length of a 10 µs g_usleep() on a thread with the default
 * timer slack and with the least. */
static gdouble
measure_plain_sleep (bool least_slack)
{
  gdouble mean = 0;

  std::thread ([&] {
    constexpr int rounds = 5000;

    if (least_slack)
      prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    gint64 start = now_ns ();
    for (int i = 0; i < rounds; i++)
      g_usleep (10);
    mean = (now_ns () - start) / 1000.0 / rounds;
  }).join ();

  return mean;
}

/* ---- stop latency ---- */

struct StopResult
{
  gdouble pause_us, worst_us, bound_us;
};

static void
count_callback (gpointer data,
                gpointer user_data)
{
  (void) data;
  static_cast<std::atomic<guint> *> (user_data)->fetch_add (1);
}

static StopResult
measure_stop (gfloat frame_rate,
              guint  trials)
{
  g_autoptr (ZelCamera) camera = open_mock ();
  std::mt19937 random (12345);
  std::atomic<guint> frames { 0 };
  StopResult result { 1000000.0 / frame_rate, 0, 0 };

  g_object_set (camera, "frame-rate", frame_rate, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (camera, count_callback, &frames);

  for (guint trial = 0; trial < trials; trial++)
    {
      std::uniform_int_distribution<gint64> within_pause (0, (gint64) result.pause_us);

      frames = 0;
      zel_camera_start_recording (camera, NULL);
      while (frames.load () == 0)
        g_usleep (50);
      g_usleep ((gulong) within_pause (random));

      gint64 before = now_ns ();
      zel_camera_stop_recording (camera, NULL);
      result.worst_us = std::max (result.worst_us, (now_ns () - before) / 1000.0);
    }

  /* The callback here takes well under a microsecond. */
  result.bound_us = result.pause_us + 1 + 1000;
  return result;
}

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  recording_camera = open_mock ();
  zel_camera_start_recording (recording_camera, NULL);
  shared_destination = (guint8 *) g_malloc0 (FRAME_SIZE);

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks (&reporter);

  const gdouble reused_ratio = reused_grab_ratio ();
  const gdouble allocating_ratio = allocating_grab_ratio ();
  const gdouble frame_ratio = frame_grab_ratio ();
  auto &ns = reporter.nanoseconds;

  zel_camera_stop_recording (recording_camera, NULL);
  g_clear_object (&recording_camera);
  g_free (shared_destination);

  printf ("\nGrab against its limit (640 × 480 bytes; medians of the runs above, ratios of\n"
          "interleaved rounds)\n");
  printf ("  %-44s %9.0f ns\n", "memmove", ns["BM_Memmove"]);
  printf ("  %-44s %9.0f ns   ratio %.3f  (target <= 1.05)\n", "grab into a reused buffer",
          ns["BM_GrabReusedBuffer"], reused_ratio);
  printf ("  %-44s %9.0f ns\n", "g_malloc + memmove + g_free", ns["BM_MallocMemmoveFree"]);
  printf ("  %-44s %9.0f ns   ratio %.3f  (target <= 1.10)\n", "grab into a new frame, freed",
          ns["BM_GrabAllocating"], allocating_ratio);

  printf ("  %-44s %9s      ratio %.3f  (target <= 1.02, against the grab above)\n",
          "frame grab, region and description", "", frame_ratio);

  const gdouble raw_ns = callback_cost_ns (Route::DIRECT);
  const gdouble routed_ns = callback_cost_ns (Route::HOST_RAW);
  const gdouble frame_ns = callback_cost_ns (Route::HOST_FRAME);
  printf ("\nThe frame callback's cost per frame, on the delivery thread\n");
  printf ("  %-44s %9.1f ns\n", "raw grab callback, called straight", raw_ns);
  printf ("  %-44s %9.1f ns   %+.1f ns\n", "raw grab callback, through the host", routed_ns,
          routed_ns - raw_ns);
  printf ("  %-44s %9.1f ns   %+.1f ns  (target < +500 ns)\n", "frame callback, through the host",
          frame_ns, frame_ns - raw_ns);

  printf ("\nAsynchronous pace (period = pause + callback)\n");
  printf ("  %-12s %12s %12s %12s %12s %12s %8s\n", "frame rate", "pause µs", "asked µs",
          "mean µs", "median µs", "p99 µs", "mean/asked");
  const struct { gfloat rate; gdouble seconds; gdouble target; } paces[] = {
    { 100.0f, 3.0, 0.01 }, { 10.0f, 3.0, 0.01 }, { 100000.0f, 1.0, 0.5 },
  };
  bool pace_ok = true;
  for (const auto &pace : paces)
    {
      PaceResult r = measure_pace (pace.rate, pace.seconds);
      gdouble ratio = r.mean_us / r.asked_us;

      pace_ok = pace_ok && fabs (ratio - 1) <= pace.target;
      printf ("  %-12g %12lu %12.1f %12.1f %12.1f %12.1f %8.3f  (target within %g %%)\n",
              (gdouble) pace.rate, (gulong) (1000000.0 / pace.rate), r.asked_us, r.mean_us,
              r.median_us, r.p99_us, ratio, pace.target * 100);
    }
  printf ("  a plain 10 µs g_usleep: %.1f µs with the default timer slack, %.1f µs with the least\n",
          measure_plain_sleep (false), measure_plain_sleep (true));

  printf ("\nStop latency (stop issued at a random point of a pause)\n");
  bool stop_ok = true;
  for (const auto &stop : { std::pair<gfloat, guint> { 100.0f, 40 }, { 10.0f, 8 } })
    {
      StopResult r = measure_stop (stop.first, stop.second);

      stop_ok = stop_ok && r.worst_us <= r.bound_us;
      printf ("  %g fps: pause %.0f µs, worst stop %.0f µs, bound %.0f µs (pause + callback + 1 ms)\n",
              (gdouble) stop.first, r.pause_us, r.worst_us, r.bound_us);
    }

  const gdouble replay_stop_us = measure_replay_stop (10);
  printf ("  replay camera at 0.05 fps (a 20 s pause): worst stop %.0f µs (target <= 10000 µs)\n",
          replay_stop_us);

  bool ok = reused_ratio <= 1.05 && allocating_ratio <= 1.10 && frame_ratio <= 1.02 &&
            frame_ns - raw_ns < 500 && pace_ok && stop_ok && replay_stop_us <= 10000;
  printf ("\n%s\n", ok ? "All targets met." : "Some targets were missed (see above).");
  benchmark::Shutdown ();
  return 0;
}
