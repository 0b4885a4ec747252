/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zelsrc, loaded from the build tree through GST_PLUGIN_PATH, in harnesses
 * and pipelines as applications use it. */

#include "zel-stamp.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <zel.h>

#include <glib/gstdio.h>
#include <sys/wait.h>

#include <vector>

constexpr guint WIDTH = 640, HEIGHT = 480;
constexpr gsize FRAME = (gsize) WIDTH * HEIGHT;

/* A harness around a zelsrc with @properties, "name=value" each. */
static GstHarness *
harness_new (std::initializer_list<const char *> properties)
{
  GstHarness *h = gst_harness_new ("zelsrc");

  g_assert_nonnull (h);
  for (const char *property : properties)
    {
      g_auto (GStrv) pair = g_strsplit (property, "=", 2);

      gst_util_set_object_arg (G_OBJECT (h->element), pair[0], pair[1]);
    }
  return h;
}

/* Caps, sizes, stamps, offsets and timestamps of the first 100 buffers. */
static void
test_buffers (void)
{
  GstHarness *h = harness_new ({});

  gst_harness_play (h);
  for (guint i = 0; i < 100; i++)
    {
      GstBuffer *buffer = gst_harness_pull (h);
      GstMapInfo map;

      g_assert_nonnull (buffer);
      g_assert_true (gst_buffer_map (buffer, &map, GST_MAP_READ));
      g_assert_cmpuint (map.size, ==, FRAME);
      g_assert_cmpint (zel_stamp_read (map.data, WIDTH, HEIGHT), ==, i);
      gst_buffer_unmap (buffer, &map);

      /* The camera starts at 100000 fps, fixated into its range of 1 to 100. */
      g_assert_cmpuint (GST_BUFFER_OFFSET (buffer), ==, i);
      g_assert_cmpuint (GST_BUFFER_PTS (buffer), ==, i * GST_SECOND / 100);
      g_assert_cmpuint (GST_BUFFER_DURATION (buffer), ==, GST_SECOND / 100);
      GstVideoMeta *meta = gst_buffer_get_video_meta (buffer);
      g_assert_nonnull (meta);
      g_assert_cmpint (meta->stride[0], ==, WIDTH);
      gst_buffer_unref (buffer);
    }

  GstCaps *caps = gst_pad_get_current_caps (h->sinkpad);
  g_autoptr (GstCaps) expected = gst_caps_from_string (
    "video/x-raw, format=GRAY8, width=640, height=480, framerate=100/1");
  g_assert_true (gst_caps_is_equal (caps, expected));
  gst_caps_unref (caps);
  gst_harness_teardown (h);
}

static void
test_eos_after_num_buffers (void)
{
  GstHarness *h = harness_new ({ "num-buffers=5" });
  bool eos = false;

  gst_harness_play (h);
  for (guint i = 0; i < 5; i++)
    gst_buffer_unref (gst_harness_pull (h));
  for (guint i = 0; i < 10 && !eos; i++)
    {
      GstEvent *event = gst_harness_pull_event (h);

      g_assert_nonnull (event);
      eos = GST_EVENT_TYPE (event) == GST_EVENT_EOS;
      gst_event_unref (event);
    }
  g_assert_true (eos);
  g_assert_null (gst_harness_try_pull (h));
  gst_harness_teardown (h);
}

/* A downstream rate reaches the camera: its delivery thread pushes 30
 * frames a second, not the 100 it would otherwise. */
static void
test_frame_rate_negotiated (void)
{
  GstHarness *h = harness_new ({ "mode=push" });

  gst_harness_set_sink_caps_str (h, "video/x-raw, framerate=30/1");
  gst_harness_play (h);
  gst_buffer_unref (gst_harness_pull (h));

  gint64 start = g_get_monotonic_time ();
  for (guint i = 0; i < 12; i++)
    {
      GstBuffer *buffer = gst_harness_pull (h);

      g_assert_cmpuint (GST_BUFFER_DURATION (buffer), ==, gst_util_uint64_scale (GST_SECOND, 1, 30));
      g_assert_cmpuint (gst_buffer_get_size (buffer), ==, FRAME);
      gst_buffer_unref (buffer);
    }
  gdouble elapsed = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;

  /* 12 periods of 33 ms; at 100 fps they would take 0.12 s. */
  g_assert_cmpfloat (elapsed, >, 0.3);
  g_assert_cmpfloat (elapsed, <, 5.0);
  gst_harness_teardown (h);
}

/* The first error that @description posts on its way to PAUSED. */
static GError *
pipeline_error (const gchar *description)
{
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);

  g_assert_no_error (error);
  g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_PAUSED), ==, GST_STATE_CHANGE_FAILURE);

  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (bus, 5 * GST_SECOND, GST_MESSAGE_ERROR);
  g_assert_nonnull (message);
  GError *posted = NULL;
  gst_message_parse_error (message, &posted, NULL);
  gst_message_unref (message);

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return posted;
}

static void
test_errors (void)
{
  g_autoptr (GError) unknown = pipeline_error ("zelsrc camera=nosuchcamera ! fakesink");
  g_assert_error (unknown, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND);
  g_assert_nonnull (strstr (unknown->message, "nosuchcamera"));

  g_autoptr (GError) bad = pipeline_error ("zelsrc camera-properties=\"roi-width=wide\" ! fakesink");
  g_assert_error (bad, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS);

  /* A value the camera does not take: it warns, which a test makes fatal. */
  GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  g_autoptr (GError) taken = pipeline_error (
    "zelsrc camera-properties=\"exposure-time=0.01,sensor-horizontal-binning=2\" ! fakesink");
  g_log_set_always_fatal (fatal);
  g_assert_error (taken, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS);
}

static void
wait_for_state (GstElement *pipeline,
                GstState    state)
{
  GstState current = GST_STATE_VOID_PENDING;

  g_assert_cmpint (gst_element_get_state (pipeline, &current, NULL, 10 * GST_SECOND), !=,
                   GST_STATE_CHANGE_FAILURE);
  g_assert_cmpint (current, ==, state);
}

/* Many rounds of NULL → PLAYING → NULL in both modes, each after frames
 * have flowed: nothing hangs, and the leak checkers of the suite watch
 * what is left. */
static void
test_state_cycles (void)
{
  for (guint round = 0; round < 100; round++)
    {
      g_autoptr (GError) error = NULL;
      GstElement *pipeline = gst_parse_launch (
        round % 2 == 0 ? "zelsrc ! fakesink" : "zelsrc mode=push ! fakesink", &error);

      g_assert_no_error (error);
      gst_element_set_state (pipeline, GST_STATE_PLAYING);
      wait_for_state (pipeline, GST_STATE_PLAYING);
      gst_element_set_state (pipeline, GST_STATE_NULL);
      wait_for_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
}

/* Waits for @pipeline's end of stream; an error instead fails the test. */
static void
wait_for_eos (GstElement *pipeline)
{
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (
    bus, 30 * GST_SECOND, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));

  g_assert_nonnull (message);
  g_assert_cmpint (GST_MESSAGE_TYPE (message), ==, GST_MESSAGE_EOS);
  gst_message_unref (message);
}

/* Runs @description to its end; returns the seconds it took. */
static gdouble
run_to_eos (const gchar *description)
{
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  gint64 start = g_get_monotonic_time ();

  g_assert_no_error (error);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  wait_for_eos (pipeline);
  gdouble elapsed = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return elapsed;
}

static void
test_live_pace (void)
{
  /* 25 frames at 50 per second on the clock: half a second. */
  gdouble live = run_to_eos ("zelsrc is-live=true num-buffers=25 ! video/x-raw,framerate=50/1 ! "
                             "fakesink sync=true");
  g_assert_cmpfloat (live, >, 0.4);
  g_assert_cmpfloat (live, <, 5.0);

  /* Not live, the same frames go as fast as they can. */
  gdouble fast = run_to_eos ("zelsrc num-buffers=25 ! video/x-raw,framerate=50/1 ! fakesink");
  g_assert_cmpfloat (fast, <, live);
}

/* Push mode delivers, and a stop in the middle of the stream is clean. */
static void
test_push_stop_midstream (void)
{
  for (guint round = 0; round < 5; round++)
    {
      GstHarness *h = harness_new ({ "mode=push" });
      guint64 delivered = 0;

      gst_harness_play (h);
      for (guint i = 0; i < 10; i++)
        {
          GstBuffer *buffer = gst_harness_pull (h);

          g_assert_cmpuint (GST_BUFFER_OFFSET (buffer), ==, i);
          g_assert_cmpuint (gst_buffer_get_size (buffer), ==, FRAME);
          gst_buffer_unref (buffer);
        }
      g_object_get (h->element, "frames-delivered", &delivered, NULL);
      g_assert_cmpuint (delivered, >=, 10);
      gst_harness_teardown (h);
    }
}

/* Frames sent by gst-launch-1.0 in another process over TCP on the
 * loopback, through GStreamer's own payloaders, arrive whole and in order:
 * each the same bytes as the same grab of a mock camera here. */
static void
on_handoff (GstElement *, GstBuffer *buffer, GstPad *, gpointer user_data)
{
  auto *frames = static_cast<std::vector<std::vector<guint8>> *> (user_data);
  GstMapInfo map;

  g_assert_true (gst_buffer_map (buffer, &map, GST_MAP_READ));
  frames->emplace_back (map.data, map.data + map.size);
  gst_buffer_unmap (buffer, &map);
}

static void
test_network_end_to_end (void)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  g_test_skip ("the sending gst-launch-1.0 cannot load an instrumented element");
  return;
#endif
  constexpr guint N = 50;
  std::vector<std::vector<guint8>> frames;
  g_autoptr (GError) error = NULL;
  GstElement *receiver = gst_parse_launch (
    "tcpserversrc name=src host=127.0.0.1 port=0 ! "
    "application/x-rtp-stream,media=application,clock-rate=90000,encoding-name=X-GST ! "
    "rtpstreamdepay ! rtpgstdepay ! fakesink name=sink signal-handoffs=true sync=false", &error);
  g_assert_no_error (error);

  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (receiver), "sink");
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), &frames);
  gst_element_set_state (receiver, GST_STATE_PLAYING);

  /* Listening once PAUSED; the port is the system's choice. */
  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (receiver), "src");
  gint port = 0;
  for (gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND; port == 0;)
    {
      g_object_get (src, "current-port", &port, NULL);
      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      g_usleep (1000);
    }

  g_autofree gchar *num_buffers = g_strdup_printf ("num-buffers=%u", N);
  g_autofree gchar *port_text = g_strdup_printf ("port=%d", port);
  const gchar *argv[] = { GST_LAUNCH, "-q", "zelsrc", num_buffers, "!", "rtpgstpay", "!",
                          "rtpstreampay", "!", "tcpclientsink", "host=127.0.0.1", port_text, NULL };
  gint status = -1;
  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL,
                               &status, &error));
  g_assert_no_error (error);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);

  /* The sender's disconnection ends the stream. */
  wait_for_eos (receiver);
  gst_element_set_state (receiver, GST_STATE_NULL);
  gst_object_unref (receiver);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  g_assert_no_error (error);
  g_assert_true (zel_camera_start_recording (camera, &error));
  std::vector<guint8> expected (FRAME);
  gpointer data = expected.data ();

  g_assert_cmpuint (frames.size (), ==, N);
  for (guint i = 0; i < N; i++)
    {
      g_assert_true (zel_camera_grab (camera, &data, &error));
      g_assert_cmpint (zel_stamp_read (frames[i].data (), WIDTH, HEIGHT), ==, i);
      g_assert_true (frames[i] == expected);
    }
  zel_camera_stop_recording (camera, NULL);
}

/* The replay camera through the same element: a recorded stack plays into
 * the pipeline, and its end ends the stream. */
static void
test_replay_to_eos (void)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zel-gst-XXXXXX", NULL);
  g_autofree gchar *stack = g_build_filename (dir, "stack.tif", NULL);
  const gchar *argv[] = { ZEL_GRAB, "mock", "-n", "5", "-o", stack, "-q", NULL };
  gint status = -1;

  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL,
                               &status, NULL));
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);

  g_autofree gchar *description = g_strdup_printf (
    "zelsrc camera=replay camera-properties=\"source=%s,loop=false\" ! "
    "fakesink name=sink signal-handoffs=true", stack);
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  std::vector<std::vector<guint8>> frames;

  g_assert_no_error (error);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), &frames);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  wait_for_eos (pipeline);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);

  g_assert_cmpuint (frames.size (), ==, 5);
  for (guint i = 0; i < frames.size (); i++)
    g_assert_cmpint (zel_stamp_read (frames[i].data (), WIDTH, HEIGHT), ==, i);
  g_unlink (stack);
  g_rmdir (dir);
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/gst/zelsrc/buffers", test_buffers);
  g_test_add_func ("/gst/zelsrc/eos-after-num-buffers", test_eos_after_num_buffers);
  g_test_add_func ("/gst/zelsrc/frame-rate-negotiated", test_frame_rate_negotiated);
  g_test_add_func ("/gst/zelsrc/errors", test_errors);
  g_test_add_func ("/gst/zelsrc/state-cycles", test_state_cycles);
  g_test_add_func ("/gst/zelsrc/live-pace", test_live_pace);
  g_test_add_func ("/gst/zelsrc/push-stop-midstream", test_push_stop_midstream);
  g_test_add_func ("/gst/zelsrc/network-end-to-end", test_network_end_to_end);
  g_test_add_func ("/gst/zelsrc/replay-to-eos", test_replay_to_eos);

  int result = g_test_run ();
  gst_deinit ();
  return result;
}
