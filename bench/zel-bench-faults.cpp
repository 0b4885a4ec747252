/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The faults camera with no fault set against the camera it wraps: a
 * grab into a new frame (the mock's 640 × 480 frames), and the frame
 * callback's cost per frame on the delivery thread (the replay camera's
 * 8 × 8 frames at 100000 a second: the delivery thread's processor time
 * from one frame to the next); and the cost of deciding the six frame
 * faults of a frame at a 1 % rate each. */

#include <zel.h>

#include "zel-bench-report.h"
#include "zel-faults-draw.h"

#include <time.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <string>
#include <vector>
#include <map>

/* The median time of each Google Benchmark run, by its function's name. */
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns (const std::vector<Run> &runs) override
  {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime ();
    ConsoleReporter::ReportRuns (runs);
  }

  std::map<std::string, double> nanoseconds;
};


static ZelCamera *
open_camera (const gchar *name)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    g_error ("zel-bench-faults: %s", error->message);
  return camera;
}

static void
set (ZelCamera   *camera,
     const gchar *name,
     const gchar *value)
{
  g_autoptr (GError) error = NULL;

  if (!zel_camera_set_from_text (camera, name, value, &error))
    g_error ("zel-bench-faults: %s=%s: %s", name, value, error->message);
}

static ZelCamera *mock_camera, *wrapped_mock;

static void
grab_loop (benchmark::State &state,
           ZelCamera        *camera)
{
  for (auto _ : state)
    {
      ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, NULL);
      benchmark::DoNotOptimize (frame);
      zel_frame_unref (frame);
    }
}

static void
BM_MockGrabNewFrame (benchmark::State &state)
{
  grab_loop (state, mock_camera);
}
BENCHMARK (BM_MockGrabNewFrame)->Repetitions (5)->ReportAggregatesOnly (true);

static void
BM_FaultsGrabNewFrame (benchmark::State &state)
{
  grab_loop (state, wrapped_mock);
}
BENCHMARK (BM_FaultsGrabNewFrame)->Repetitions (5)->ReportAggregatesOnly (true);

/* The six frame faults of one frame, each at 1 %, decided as the camera
 * decides them. */
static void
BM_DecideAt1Percent (benchmark::State &state)
{
  guint64 n = 0, hits = 0;

  for (auto _ : state)
    {
      for (guint kind = 0; kind < 6; kind++)
        hits += faults_draw (7, n, kind) < 0.01;
      n++;
    }
  benchmark::DoNotOptimize (hits);
}
BENCHMARK (BM_DecideAt1Percent)->Repetitions (5)->ReportAggregatesOnly (true);

static gint64
wall_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_MONOTONIC, &now);
  return (gint64) now.tv_sec * 1000000000 + now.tv_nsec;
}

static gint64
thread_cpu_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
  return (gint64) now.tv_sec * 1000000000 + now.tv_nsec;
}

struct CallbackCost
{
  gint64 last = 0;
  std::vector<gint64> deltas;
};

static void
on_frame (ZelCamera *,
          ZelFrame  *frame,
          gpointer   user_data)
{
  auto *cost = (CallbackCost *) user_data;
  const gint64 now = thread_cpu_ns ();

  benchmark::DoNotOptimize (frame->data);
  if (cost->last != 0 && cost->deltas.size () < cost->deltas.capacity ())
    cost->deltas.push_back (now - cost->last);
  cost->last = now;
}

/* The median processor time of the delivery thread from one frame to
 * the next, over a second of frames at 100000 frames a second: the
 * median frame is one whose pace did not wait long. */
static gdouble
callback_ns (ZelCamera *camera)
{
  CallbackCost cost;
  g_autoptr (GError) error = NULL;

  cost.deltas.reserve (200000);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_frame_callback (camera, on_frame, &cost, NULL, NULL);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench-faults: %s", error->message);
  g_usleep (G_USEC_PER_SEC);
  zel_camera_stop_recording (camera, NULL);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  if (cost.deltas.empty ())
    g_error ("zel-bench-faults: no frames");
  std::sort (cost.deltas.begin (), cost.deltas.end ());
  return (gdouble) cost.deltas[cost.deltas.size () / 2];
}

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  mock_camera = open_camera ("mock");
  wrapped_mock = open_camera ("faults");
  set (wrapped_mock, "camera", "mock");
  zel_camera_start_recording (mock_camera, NULL);
  zel_camera_start_recording (wrapped_mock, NULL);

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks (&reporter);
  auto &ns = reporter.nanoseconds;
  zel_camera_stop_recording (mock_camera, NULL);
  zel_camera_stop_recording (wrapped_mock, NULL);

  /* One 8 × 8 frame, played in a loop. */
  g_autofree gchar *here = g_get_current_dir ();
  g_autofree gchar *pgm = g_build_filename (here, "faults-bench.pgm", NULL);
  const std::string frame = "P5\n8 8\n255\n" + std::string (64, 'x');
  g_file_set_contents (pgm, frame.data (), (gssize) frame.size (), NULL);
  g_autoptr (ZelCamera) replay = open_camera ("replay");
  set (replay, "source", pgm);
  set (replay, "frame-rate", "100000");
  g_autoptr (ZelCamera) wrapped_replay = open_camera ("faults");
  g_autofree gchar *inner = g_strdup_printf ("source=%s;frame-rate=100000", pgm);
  set (wrapped_replay, "camera-properties", inner);
  set (wrapped_replay, "camera", "replay");
  gdouble alone = G_MAXDOUBLE, wrapped = G_MAXDOUBLE;
  /* The best of five runs each, taken in turn: the pace's waits make the
   * rest of the noise. */
  for (guint run = 0; run < 5; run++)
    {
      alone = MIN (alone, callback_ns (replay));
      wrapped = MIN (wrapped, callback_ns (wrapped_replay));
    }
  g_unlink (pgm);

  /* The two grabs in turn, each timed, so that both meet the same
   * processor and memory, each first every other time: the medians of
   * each. */
  gdouble paired[2];
  {
    std::vector<gint64> times[2];
    zel_camera_start_recording (mock_camera, NULL);
    zel_camera_start_recording (wrapped_mock, NULL);
    for (guint i = 0; i < 20000; i++)
      for (guint turn = 0; turn < 2; turn++)
        {
          /* Each first every other time. */
          const guint which = (turn + i) % 2;
          const gint64 t0 = wall_ns ();
          ZelFrame *grabbed = zel_camera_grab_new_frame (which == 0 ? mock_camera : wrapped_mock,
                                                         NULL, NULL);
          times[which].push_back (wall_ns () - t0);
          zel_frame_unref (grabbed);
        }
    zel_camera_stop_recording (mock_camera, NULL);
    zel_camera_stop_recording (wrapped_mock, NULL);
    for (guint which = 0; which < 2; which++)
      {
        std::sort (times[which].begin (), times[which].end ());
        paired[which] = (gdouble) times[which][times[which].size () / 2];
      }
  }
  const gdouble grab_ratio = paired[1] / paired[0];
  const gdouble callback_more = wrapped - alone;
  const gdouble decide = ns["BM_DecideAt1Percent"];
  const bool grab_met = grab_ratio <= 1.02, callback_met = callback_more <= 200,
             decide_met = decide <= 100;

  zel_bench::Report report;
  report.section ("The faults camera with no fault set, against the camera it wraps");
  report.row ("faults on the mock: grab into a new frame, in turn", "the mock alone",
              zel_bench::format ("%.3f × (%.0f ns against %.0f ns)", grab_ratio, paired[1], paired[0]),
              "≤ 1.02 ×", grab_met);
  report.row ("faults on the replay: the delivery thread's CPU per frame", "the replay alone",
              zel_bench::format ("%+.1f ns (%.1f ns against %.1f ns)", callback_more, wrapped, alone),
              "≤ +200 ns", callback_met);
  report.row ("deciding a frame's six faults at a 1 % rate each", "no limit but the target",
              zel_bench::format ("%.1f ns", decide), "≤ 100 ns", decide_met);
  report.finish ();
  g_clear_object (&wrapped_mock);
  g_clear_object (&mock_camera);
  return 0;
}
