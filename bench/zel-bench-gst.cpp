/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a frame of zelsrc costs in a pipeline, against videotestsrc with
 * the same caps and against the plain grab into a reused buffer. A
 * pipeline's cost per frame is the difference of a long and a short run
 * over the difference of their lengths, so that start-up cancels out.
 * Each ratio is the median of rounds that time the two back to back: on
 * a shared machine the speed drifts between benchmarks run one after the
 * other by more than its target allows. */

#include <zel.h>

#include <benchmark/benchmark.h>

#include "zel-bench-report.h"

#include <gst/gst.h>

#include <algorithm>
#include <string>
#include <vector>

constexpr guint SHORT_RUN = 200;
constexpr guint LONG_RUN = 5200;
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

/* Seconds a grab into a reused buffer takes, over 2000 grabs. */
static gdouble
grab_seconds (ZelCamera *camera)
{
  std::vector<guint8> frame (zel_camera_get_frame_size (camera));
  gpointer data = frame.data ();
  const gint64 start = g_get_monotonic_time ();

  for (guint i = 0; i < LONG_RUN - SHORT_RUN; i++)
    {
      zel_camera_grab (camera, &data, NULL);
      benchmark::DoNotOptimize (frame.data ());
    }
  return (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC / (LONG_RUN - SHORT_RUN);
}

int
main (int argc, char **argv)
{
  constexpr guint ROUNDS = 41;
  gst_init (&argc, &argv);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  if (camera == NULL)
    g_error ("zel-bench-gst: %s (is ZEL_PLUGIN_PATH set?)", error->message);

  std::vector<gdouble> zelsrc, videotestsrc, zelsrc2, grab;
  zel_bench::interleave (ROUNDS, [] { return pipeline_frame_seconds ("zelsrc"); },
                         [] { return pipeline_frame_seconds ("videotestsrc pattern=black"); },
                         &zelsrc, &videotestsrc);
  zel_bench::interleave (ROUNDS, [] { return pipeline_frame_seconds ("zelsrc"); }, [&] {
      zel_camera_start_recording (camera, NULL);
      const gdouble seconds = grab_seconds (camera);
      zel_camera_stop_recording (camera, NULL);
      return seconds;
    }, &zelsrc2, &grab);

  zel_bench::Report report;
  report.section (zel_bench::format (
    "zelsrc on the mock camera in a pipeline (640 × 480 GRAY8, not live, ! fakesink): time a "
    "frame, a run of %u buffers less one of %u over the %u between; %u interleaved rounds",
    LONG_RUN, SHORT_RUN, LONG_RUN - SHORT_RUN, ROUNDS));
  report.ratio ("`zelsrc ! fakesink`", "`videotestsrc pattern=black ! fakesink`, the same caps",
                zelsrc, videotestsrc, 1e6, "µs", 1.05);
  report.ratio ("the same `zelsrc` frame", "the mock camera's grab into a reused buffer",
                zelsrc2, grab, 1e6, "µs", 1.15);
  report.finish ();
  gst_deinit ();
  return 0;
}
