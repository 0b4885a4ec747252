/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a frame of zelsrc costs in a pipeline, against videotestsrc with
 * the same caps and against the plain grab into a reused buffer. A
 * pipeline's cost per frame is the difference of a long and a short run
 * over the difference of their lengths, so that start-up cancels out.
 * The ratio to videotestsrc is the median of rounds that time the two
 * back to back: on a shared machine the speed drifts between benchmarks
 * run one after the other by more than its target allows. */

#include <zel.h>

#include <benchmark/benchmark.h>

#include "zel-bench-report.h"
#include <gst/gst.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

constexpr guint SHORT_RUN = 200;
constexpr guint LONG_RUN = 2200;
constexpr const char *CAPS = "video/x-raw,format=GRAY8,width=640,height=480,framerate=100/1";

static gdouble
run_seconds (const std::string &source,
             guint              frames)
{
  g_autofree gchar *description =
    g_strdup_printf ("%s num-buffers=%u ! %s ! fakesink", source.c_str (), frames, CAPS);
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);

  if (pipeline == NULL)
    g_error ("zel-bench-gst: %s (is GST_PLUGIN_PATH set?)", error->message);

  gint64 start = g_get_monotonic_time ();
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (
    bus, GST_CLOCK_TIME_NONE, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    g_error ("zel-bench-gst: the pipeline %s failed", description);
  gst_message_unref (message);
  gdouble seconds = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return seconds;
}

static gdouble
pipeline_frame_seconds (const char *source)
{
  gdouble shorter = run_seconds (source, SHORT_RUN);
  gdouble longer = run_seconds (source, LONG_RUN);

  return (longer - shorter) / (LONG_RUN - SHORT_RUN);
}

static void
pipeline_per_frame (benchmark::State &state,
                    const char       *source)
{
  for (auto _ : state)
    state.SetIterationTime (pipeline_frame_seconds (source));
}

static void
BM_Zelsrc (benchmark::State &state)
{
  pipeline_per_frame (state, "zelsrc");
}
BENCHMARK (BM_Zelsrc)->UseManualTime ()->Iterations (3)->Repetitions (5)->ReportAggregatesOnly (true);

static void
BM_Videotestsrc (benchmark::State &state)
{
  pipeline_per_frame (state, "videotestsrc pattern=black");
}
BENCHMARK (BM_Videotestsrc)->UseManualTime ()->Iterations (3)->Repetitions (5)->ReportAggregatesOnly (true);

static void
BM_GrabReusedBuffer (benchmark::State &state)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);

  if (camera == NULL)
    g_error ("zel-bench-gst: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  zel_camera_start_recording (camera, NULL);
  std::vector<guint8> frame (zel_camera_get_frame_size (camera));
  gpointer data = frame.data ();

  for (auto _ : state)
    {
      zel_camera_grab (camera, &data, NULL);
      benchmark::DoNotOptimize (frame.data ());
    }
  zel_camera_stop_recording (camera, NULL);
}
BENCHMARK (BM_GrabReusedBuffer)->Repetitions (5)->ReportAggregatesOnly (true);

/* zelsrc against videotestsrc as the median of rounds that time the two
 * back to back, in alternating order. */
static gdouble
interleaved_ratio (void)
{
  constexpr guint ROUNDS = 31;
  std::vector<gdouble> ratios;

  for (guint round = 0; round < ROUNDS; round++)
    {
      gdouble seconds[2] = { 0, 0 };

      for (guint turn = 0; turn < 2; turn++)
        {
          const bool zelsrc_turn = (turn == 0) == (round % 2 == 0);

          seconds[zelsrc_turn ? 0 : 1] =
            pipeline_frame_seconds (zelsrc_turn ? "zelsrc" : "videotestsrc pattern=black");
        }
      ratios.push_back (seconds[0] / seconds[1]);
    }
  std::sort (ratios.begin (), ratios.end ());
  return ratios[ratios.size () / 2];
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks (&reporter);
  auto &ns = reporter.nanoseconds;
  const gdouble to_test = interleaved_ratio ();
  const gdouble to_grab = ns["BM_Zelsrc"] / ns["BM_GrabReusedBuffer"];

  printf ("\nzelsrc in a pipeline (640 × 480 GRAY8, not live, ! fakesink; per frame: medians of\n"
          "the runs above; against videotestsrc, the median ratio of 31 interleaved rounds)\n");
  printf ("  %-44s %9.0f ns\n", "videotestsrc pattern=black", ns["BM_Videotestsrc"]);
  printf ("  %-44s %9.0f ns   ratio %.3f  (target <= 1.05)\n", "zelsrc", ns["BM_Zelsrc"], to_test);
  printf ("  %-44s %9.0f ns   zelsrc/grab %.3f  (target <= 1.15)\n", "grab into a reused buffer",
          ns["BM_GrabReusedBuffer"], to_grab);
  printf ("\n%s\n", to_test <= 1.05 && to_grab <= 1.15 ? "All targets met."
                                                       : "Some targets were missed (see above).");
  benchmark::Shutdown ();
  gst_deinit ();
  return 0;
}
