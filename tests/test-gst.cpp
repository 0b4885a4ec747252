/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zelsrc, loaded from the build tree through GST_PLUGIN_PATH, in harnesses
 * and pipelines as applications use it. */

#include "zel-stamp.h"
#include "zel-test-gst.h"
#include "zel-test-wait.h"

#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <zel.h>

#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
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

/* The next buffer, which a streaming element delivers within the
 * deadline of zel_test_wait_until(). */
static GstBuffer *
pull_within (GstHarness *h)
{
  GstBuffer *buffer = NULL;

  zel_test_wait_until ([&] { return (buffer = gst_harness_try_pull (h)) != NULL; });
  return buffer;
}

/* A folder of files that the tests write, removed with what it holds. */
class ScratchDir
{
public:
  ScratchDir () : path_ (g_dir_make_tmp ("zel-gst-XXXXXX", NULL)) { g_assert_nonnull (path_); }
  ~ScratchDir ()
  {
    for (const std::string &file : files_)
      g_unlink (file.c_str ());
    g_rmdir (path_);
    g_free (path_);
  }
  ScratchDir (const ScratchDir &) = delete;
  ScratchDir &operator= (const ScratchDir &) = delete;

  std::string
  file (const char *name)
  {
    g_autofree gchar *path = g_build_filename (path_, name, NULL);

    if (std::find (files_.begin (), files_.end (), path) == files_.end ())
      files_.emplace_back (path);
    return path;
  }

private:
  gchar *path_;
  std::vector<std::string> files_;
};

/* The sample at (@x, @y) of the PGMs that write_pgm() writes. */
static guint
pgm_sample (guint x,
            guint y,
            guint maxval)
{
  return maxval > 255 ? (x * 7 + y * 131) & 0xffff : (x + 3 * y) & 0xff;
}

/* A PGM of one @width × @height frame of pgm_sample(). */
static void
write_pgm (const std::string &path,
           guint              width,
           guint              height,
           guint              maxval)
{
  g_autofree gchar *header = g_strdup_printf ("P5\n%u %u\n%u\n", width, height, maxval);
  std::string data (header);

  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++)
      {
        const guint sample = pgm_sample (x, y, maxval);

        if (maxval > 255)
          data.push_back ((char) (sample >> 8));   /* PGM is big-endian */
        data.push_back ((char) (sample & 0xff));
      }
  g_assert_true (g_file_set_contents (path.c_str (), data.data (), (gssize) data.size (), NULL));
}

/* An 8-bit PGM whose frame is all holes: it takes no room on disk. */
static void
write_sparse_pgm (const std::string &path,
                  guint              width,
                  guint              height)
{
  g_autofree gchar *header = g_strdup_printf ("P5\n%u %u\n255\n", width, height);
  FILE *file = fopen (path.c_str (), "wb");

  g_assert_nonnull (file);
  g_assert_cmpint (fputs (header, file), >=, 0);
  g_assert_cmpint (fflush (file), ==, 0);
  g_assert_cmpint (ftruncate (fileno (file), (off_t) (strlen (header) + (gsize) width * height)), ==, 0);
  fclose (file);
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
  const gint64 start = g_get_monotonic_time ();
  gst_harness_play (h);
  for (guint i = 0; i < 13; i++)
    {
      GstBuffer *buffer = gst_harness_pull (h);

      g_assert_cmpuint (GST_BUFFER_DURATION (buffer), ==, gst_util_uint64_scale (GST_SECOND, 1, 30));
      g_assert_cmpuint (gst_buffer_get_size (buffer), ==, FRAME);
      gst_buffer_unref (buffer);
    }
  const gdouble elapsed = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;

  /* The camera pauses a period after each frame: 13 frames, counted from
   * before the start, take at least 12 periods of 33 ms however late any
   * of them is (at 100 fps, 0.12 s). */
  g_test_message ("13 frames in %.3f s", elapsed);
  g_assert_cmpfloat (elapsed, >=, 12 / 30.0 * 0.95);
  gst_harness_teardown (h);
}

/* The first error that @description posts on its way to PAUSED, and its
 * debug text in @debug when asked for. */
static GError *
pipeline_error (const gchar *description,
                gchar      **debug = NULL)
{
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);

  g_assert_no_error (error);
  g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_PAUSED), ==, GST_STATE_CHANGE_FAILURE);

  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (bus, 5 * GST_SECOND, GST_MESSAGE_ERROR);
  g_assert_nonnull (message);
  GError *posted = NULL;
  gst_message_parse_error (message, &posted, debug);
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

  /* Frames that a camera cannot make, or a buffer cannot carry, fail the
   * start in the camera's words, or in words that say why. */
  ScratchDir dir;
  const std::string huge = dir.file ("huge.pgm");
  write_sparse_pgm (huge, 65536, 32768);
  g_autofree gchar *huge_description = g_strdup_printf (
    "zelsrc camera=replay camera-properties=\"source=%s\" ! fakesink", huge.c_str ());
  const struct
  {
    const gchar *description, *message;
  } unusable[] = {
    { "zelsrc camera=replay ! fakesink", "The replay camera has no source: set “source”" },
    { huge_description, "too large: zelsrc carries frames of less than 2 GiB" },
  };
  for (const auto &c : unusable)
    {
      g_autoptr (GError) error = pipeline_error (c.description);

      g_assert_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS);
      if (strstr (error->message, c.message) == NULL)
        g_error ("%s: \"%s\" does not say \"%s\"", c.description, error->message, c.message);
    }

  /* A source that goes away once set fails the recording's start as the
   * stream begins, again in the camera's words. */
  const std::string gone = dir.file ("gone.pgm");
  write_pgm (gone, 8, 8, 255);
  g_autofree gchar *gone_description = g_strdup_printf (
    "zelsrc camera=replay camera-properties=\"source=%s\" ! fakesink", gone.c_str ());
  GstElement *pipeline = gst_parse_launch (gone_description, NULL);
  g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_READY), ==, GST_STATE_CHANGE_SUCCESS);
  g_assert_cmpint (g_unlink (gone.c_str ()), ==, 0);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
  g_assert_nonnull (message);
  g_autoptr (GError) vanished = NULL;
  gst_message_parse_error (message, &vanished, NULL);
  gst_message_unref (message);
  g_assert_error (vanished, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED);
  g_autofree gchar *cannot = g_strdup_printf ("Cannot replay “%s”", gone.c_str ());
  g_assert_nonnull (strstr (vanished->message, cannot));
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);

  /* A value the camera does not take: it warns, which a test makes fatal. */
  GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  g_autoptr (GError) taken = pipeline_error (
    "zelsrc camera-properties=\"exposure-time=0.01,sensor-horizontal-binning=2\" ! fakesink");
  g_log_set_always_fatal (fatal);
  g_assert_error (taken, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS);
}

/* An application that sends GLib's messages elsewhere (its own structured
 * log writer, which can be set once a process, and its own default
 * handler) still gets a setting that the camera refuses as the element's
 * error, whose debug text gives the camera's reason, and nothing of the
 * refusal in its log. */
static void
test_refusal_with_own_log_writer (void)
{
  if (g_test_subprocess ())
    {
      static GMutex lock;
      static std::vector<std::string> logged;

      /* Whatever comes is counted, not fatal; the test's own failures
       * still reach its log. */
      g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
      g_log_set_writer_func (
        [] (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
            gpointer) -> GLogWriterOutput {
          if (level & G_LOG_LEVEL_ERROR)
            return g_log_writer_default (level, fields, n_fields, NULL);
          g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&lock);
          for (gsize i = 0; i < n_fields; i++)
            if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
              logged.emplace_back ((const gchar *) fields[i].value);
          return G_LOG_WRITER_HANDLED;
        },
        NULL, NULL);
      g_log_set_default_handler (
        [] (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
          if (level & G_LOG_LEVEL_ERROR)
            return g_log_default_handler (domain, level, message, NULL);
          g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&lock);
          logged.emplace_back (message);
        },
        NULL);

      const struct
      {
        const gchar *description, *reason;
      } cases[] = {
        /* A camera that refuses with a reason of its own. */
        { "zelsrc camera=replay camera-properties=source=/nonexistent ! fakesink",
          "the camera did not take /nonexistent for property “source”: Cannot replay "
          "“/nonexistent”: No such file or directory" },
        /* One that keeps its own value: what it kept is the reason. */
        { "zelsrc camera-properties=sensor-horizontal-binning=2 ! fakesink",
          "the camera did not take 2 for property “sensor-horizontal-binning”: it kept 1" },
      };
      for (const auto &c : cases)
        {
          g_autofree gchar *debug = NULL;
          g_autoptr (GError) error = pipeline_error (c.description, &debug);

          g_test_message ("%s", c.description);
          g_assert_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS);
          g_assert_nonnull (debug);
          if (strstr (debug, c.reason) == NULL)
            g_assert_cmpstr (debug, ==, c.reason);
        }
      /* The application's log has the mock camera's own word on the value
       * it kept (GObject's invalid-property warning), which the element
       * leaves where the application sends it, and nothing else. */
      g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&lock);
      for (const std::string &text : logged)
        g_test_message ("logged: %s", text.c_str ());
      g_assert_cmpuint (logged.size (), ==, 1);
      g_assert_nonnull (strstr (logged[0].c_str (), "invalid property id"));
      g_assert_nonnull (strstr (logged[0].c_str (), "\"sensor-horizontal-binning\""));
      return;
    }
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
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

/* Waits for @pipeline's end of stream; an error instead fails the test.
 * Returns the warnings posted on the way, with their details. */
static std::vector<std::string>
wait_for_eos (GstElement *pipeline)
{
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  std::vector<std::string> warnings;

  for (;;)
    {
      GstMessage *message = gst_bus_timed_pop_filtered (
        bus, 30 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
      g_autoptr (GError) error = NULL;
      g_autofree gchar *details = NULL;

      g_assert_nonnull (message);
      const GstMessageType type = GST_MESSAGE_TYPE (message);
      if (type == GST_MESSAGE_WARNING)
        gst_message_parse_warning (message, &error, &details);
      else if (type == GST_MESSAGE_ERROR)
        gst_message_parse_error (message, &error, &details);
      gst_message_unref (message);

      if (type == GST_MESSAGE_EOS)
        return warnings;
      g_autofree gchar *text = g_strdup_printf ("%s (%s)", error->message, details);
      if (type == GST_MESSAGE_ERROR)
        g_error ("the pipeline failed: %s", text);
      warnings.emplace_back (text);
    }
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
  /* 25 frames at 50 per second on the clock: the last is not captured
   * before 24 periods, 0.48 s, however late the others are. */
  gdouble live = run_to_eos ("zelsrc is-live=true num-buffers=25 ! video/x-raw,framerate=50/1 ! "
                             "fakesink sync=true");
  g_test_message ("live: %.3f s", live);
  g_assert_cmpfloat (live, >=, 24 / 50.0 * 0.95);

  /* Not live, frames go as fast as they can, not at the rate of the caps:
   * at one a second these would take 24 s. */
  gdouble fast = run_to_eos ("zelsrc num-buffers=25 ! video/x-raw,framerate=1/1 ! fakesink");
  g_test_message ("not live: %.3f s", fast);
  g_assert_cmpfloat (fast, <, 12.0);
}

/* A live stream in grab mode feeds a syncing sink at the camera's rate.
 * The sink holds the streaming thread until a buffer's time and the
 * pipeline's latency have passed; the grab after that must still carry
 * the next frame's time, or every frame costs a latency instead of a
 * period. On a test clock, driven from one wait to the next, the times are
 * exact whatever the load: 91 frames at 30 fps end once the clock reaches
 * 90 periods and the latency, and each buffer's time is its place on the
 * rate's grid. */
static void
on_handoff_time (GstElement *, GstBuffer *buffer, GstPad *, gpointer user_data)
{
  static_cast<std::vector<GstClockTime> *> (user_data)->push_back (GST_BUFFER_PTS (buffer));
}

static void
test_live_grab_keeps_rate (void)
{
  constexpr guint FRAMES = 91;
  const GstClockTime period = gst_util_uint64_scale_int (GST_SECOND, 1, 30);
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (
    "zelsrc is-live=true camera-properties=frame-rate=30 num-buffers=91 ! "
    "fakesink name=sink sync=true signal-handoffs=true", &error);
  g_assert_no_error (error);
  g_autoptr (GstClock) clock = gst_test_clock_new ();
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  std::vector<GstClockTime> times;   /* on the streaming thread until the end */

  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff_time), &times);
  gst_pipeline_use_clock (GST_PIPELINE (pipeline), clock);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);

  GstMessage *message = NULL;
  const gint64 deadline = g_get_monotonic_time () + 60 * G_TIME_SPAN_SECOND;
  while ((message = gst_bus_pop_filtered (
            bus, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) == NULL)
    {
      GList *pending = NULL;

      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      if (gst_test_clock_timed_wait_for_multiple_pending_ids (GST_TEST_CLOCK (clock), 1, 50,
                                                              &pending))
        {
          g_list_free_full (pending, (GDestroyNotify) gst_clock_id_unref);
          gst_test_clock_crank (GST_TEST_CLOCK (clock));
        }
    }
  g_assert_cmpint (GST_MESSAGE_TYPE (message), ==, GST_MESSAGE_EOS);
  gst_message_unref (message);
  const GstClockTime ended = gst_clock_get_time (clock);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);

  g_test_message ("%u frames at 30 fps took %" GST_TIME_FORMAT " of the clock", FRAMES,
                  GST_TIME_ARGS (ended));
  g_assert_cmpuint (times.size (), ==, FRAMES);
  for (guint n = 0; n < FRAMES; n++)
    g_assert_cmpuint (times[n], ==, n * period);
  /* The last frame's time, and the sink's processing deadline and the
   * source's latency after it. */
  g_assert_cmpuint (ended, >=, (FRAMES - 1) * period);
  g_assert_cmpuint (ended, <=, (FRAMES - 1) * period + 4 * period);
}

/* A grab that waits for its frame (a trigger that does not come) ends at
 * once when the element is stopped: unlock cancels it, and the stop is
 * quick and posts no error. unlock_stop gives the next grab a cancellable
 * of its own: a live stream paused and played again goes on. */
static void
on_handoff_count (GstElement *, GstBuffer *, GstPad *, gpointer user_data)
{
  static_cast<std::atomic<guint> *> (user_data)->fetch_add (1);
}

static void
test_unlock_interrupts_grab (void)
{
  for (const char *live : { "is-live=false", "is-live=true" })
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=testcam %s camera-properties=wait-for-trigger=true ! fakesink", live);
      g_autoptr (GError) error = NULL;
      GstElement *pipeline = gst_parse_launch (description, &error);
      g_assert_no_error (error);
      g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);

      gst_element_set_state (pipeline, GST_STATE_PLAYING);
      /* The streaming thread's grab waits for its trigger (a minute). */
      g_usleep (G_USEC_PER_SEC / 5);
      const gint64 start = g_get_monotonic_time ();
      g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_NULL), ==, GST_STATE_CHANGE_SUCCESS);
      const gdouble seconds = (g_get_monotonic_time () - start) / 1e6;
      g_test_message ("%s: stopped in %.3f s", live, seconds);
      g_assert_cmpfloat (seconds, <, 2.0);

      GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
      if (message != NULL)
        {
          g_autoptr (GError) posted = NULL;
          gst_message_parse_error (message, &posted, NULL);
          g_error ("%s: the stop posted an error: %s", live, posted->message);
        }
      gst_object_unref (pipeline);
    }

  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (
    "zelsrc is-live=true ! video/x-raw,framerate=100/1 ! fakesink name=sink signal-handoffs=true",
    &error);
  g_assert_no_error (error);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  std::atomic<guint> buffers { 0 };
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff_count), &buffers);
  for (guint round = 0; round < 3; round++)
    {
      const guint before = buffers.load ();

      gst_element_set_state (pipeline, GST_STATE_PLAYING);
      zel_test_wait_until ([&] { return buffers.load () >= before + 3; });
      gst_element_set_state (pipeline, GST_STATE_PAUSED);
      wait_for_state (pipeline, GST_STATE_PAUSED);
    }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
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

/* "mode" and "is-live" are read as the element starts: a change while it
 * streams keeps the stream going as it began, and the next start takes
 * the new value, which the latency shows (push mode holds its queue of
 * four frames; a live source says so). */
struct Latency
{
  gboolean live;
  GstClockTime max;
};

static Latency
harness_latency (GstHarness *h)
{
  g_autoptr (GstQuery) query = gst_query_new_latency ();
  Latency latency = { FALSE, 0 };
  GstClockTime min = 0;

  g_assert_true (gst_pad_peer_query (h->sinkpad, query));
  gst_query_parse_latency (query, &latency.live, &min, &latency.max);
  g_assert_cmpuint (min, ==, GST_SECOND / 100);
  return latency;
}

static void
test_ready_only_properties (void)
{
  constexpr Latency GRAB = { FALSE, GST_CLOCK_TIME_NONE }, PUSH = { FALSE, 4 * GST_SECOND / 100 },
                    LIVE = { TRUE, GST_CLOCK_TIME_NONE };
  const struct
  {
    const char *property, *from, *to;
    Latency before, after;
  } cases[] = {
    { "mode", "grab", "push", GRAB, PUSH },
    { "mode", "push", "grab", PUSH, GRAB },
    { "is-live", "false", "true", GRAB, LIVE },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *from = g_strdup_printf ("%s=%s", c.property, c.from);
      GstHarness *h = harness_new ({ from });
      GstClockTime next = 0;

      /* A live source waits for the clock, which a test clock holds still. */
      gst_harness_use_systemclock (h);
      gst_harness_play (h);
      for (guint i = 0; i < 15; i++)
        {
          if (i == 5)
            gst_util_set_object_arg (G_OBJECT (h->element), c.property, c.to);

          GstBuffer *buffer = pull_within (h);
          g_assert_cmpuint (GST_BUFFER_PTS (buffer), ==, next);
          next += GST_BUFFER_DURATION (buffer);
          gst_buffer_unref (buffer);
        }
      Latency latency = harness_latency (h);
      g_assert_cmpint (latency.live, ==, c.before.live);
      g_assert_cmpuint (latency.max, ==, c.before.max);

      /* The property holds the new value meanwhile. */
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (h->element), c.property);
      g_auto (GValue) expected = G_VALUE_INIT;
      g_auto (GValue) actual = G_VALUE_INIT;
      g_value_init (&expected, pspec->value_type);
      g_value_init (&actual, pspec->value_type);
      g_assert_true (gst_value_deserialize (&expected, c.to));
      g_object_get_property (G_OBJECT (h->element), c.property, &actual);
      g_assert_cmpint (g_param_values_cmp (pspec, &expected, &actual), ==, 0);

      /* Restarted, with what the first run queued in the harness gone. */
      g_assert_cmpint (gst_element_set_state (h->element, GST_STATE_READY), ==,
                       GST_STATE_CHANGE_SUCCESS);
      for (GstBuffer *queued; (queued = gst_harness_try_pull (h)) != NULL;)
        gst_buffer_unref (queued);
      gst_harness_play (h);
      gst_buffer_unref (pull_within (h));
      latency = harness_latency (h);
      g_assert_cmpint (latency.live, ==, c.after.live);
      g_assert_cmpuint (latency.max, ==, c.after.max);
      gst_harness_teardown (h);
    }
}

/* A renegotiated rate carries the times on from where the stream was: each
 * buffer starts where the one before it ended. */
static void
test_times_across_renegotiation (void)
{
  for (const char *mode : { "mode=grab", "mode=push" })
    {
      GstHarness *h = harness_new ({ mode });
      const GstClockTime new_duration = gst_util_uint64_scale (GST_SECOND, 1, 30);
      GstClockTime next = 0;
      guint at_new_rate = 0;

      gst_harness_play (h);
      for (guint i = 0; i < 200 && at_new_rate < 5; i++)
        {
          if (i == 10)
            gst_harness_set_sink_caps_str (h, "video/x-raw, framerate=30/1");

          GstBuffer *buffer = pull_within (h);
          g_assert_cmpuint (GST_BUFFER_PTS (buffer), ==, next);
          next += GST_BUFFER_DURATION (buffer);
          if (GST_BUFFER_DURATION (buffer) == new_duration)
            at_new_rate++;
          gst_buffer_unref (buffer);
        }
      g_assert_cmpuint (at_new_rate, ==, 5);
      g_assert_cmpuint (next, >, 10 * GST_SECOND / 100);
      gst_harness_teardown (h);
    }
}

/* Rows land where downstream looks for them: in the caps' own layout
 * (rows padded to 4 bytes) for a downstream that does not read
 * GstVideoMeta, packed as the camera makes them, with their stride in
 * the meta, for one that does. Each row holds the replayed PGM's row. */
static void
test_row_layout (void)
{
  const struct
  {
    guint width, height, maxval;
    const char *mode;
    bool meta;
  } cases[] = {
    { 641, 481, 255, "mode=grab", false },
    { 641, 481, 255, "mode=push", false },
    { 642, 3, 255, "mode=grab", false },
    { 640, 4, 255, "mode=grab", false },
    { 641, 5, 65535, "mode=grab", false },
    { 641, 5, 65535, "mode=push", false },
    { 641, 481, 255, "mode=grab", true },
    { 641, 481, 255, "mode=push", true },
    { 641, 5, 65535, "mode=grab", true },
  };
  ScratchDir dir;

  for (const auto &c : cases)
    {
      const std::string pgm = dir.file ("frame.pgm");
      write_pgm (pgm, c.width, c.height, c.maxval);
      g_autofree gchar *source = g_strdup_printf ("camera-properties=source=%s", pgm.c_str ());
      GstHarness *h = harness_new ({ "camera=replay", source, c.mode });

      if (c.meta)
        gst_harness_add_propose_allocation_meta (h, GST_VIDEO_META_API_TYPE, NULL);
      gst_harness_play (h);
      for (guint i = 0; i < 3; i++)
        {
          GstBuffer *buffer = pull_within (h);
          g_autoptr (GstCaps) caps = gst_pad_get_current_caps (h->sinkpad);
          GstVideoInfo info;
          GstMapInfo map;

          g_assert_true (gst_video_info_from_caps (&info, caps));
          const guint bytes = c.maxval > 255 ? 2 : 1;
          const gsize row = (gsize) c.width * bytes;
          const gsize stride = c.meta ? row : (gsize) GST_VIDEO_INFO_PLANE_STRIDE (&info, 0);
          g_assert_cmpuint (stride % (c.meta ? 1 : 4), ==, 0);
          g_assert_cmpuint (gst_buffer_get_size (buffer), ==, stride * c.height);
          if (c.meta)
            g_assert_cmpint (gst_buffer_get_video_meta (buffer)->stride[0], ==, (gint) row);

          g_assert_true (gst_buffer_map (buffer, &map, GST_MAP_READ));
          for (guint y = 0; y < c.height; y++)
            for (guint x = 0; x < c.width; x++)
              {
                const guint8 *at = map.data + y * stride + x * bytes;
                const guint sample = bytes == 2 ? GST_READ_UINT16_LE (at) : *at;

                if (sample != pgm_sample (x, y, c.maxval))
                  g_error ("%u × %u, %s%s: sample (%u, %u) is %u, not %u", c.width, c.height,
                           c.mode, c.meta ? ", meta" : "", x, y, sample,
                           pgm_sample (x, y, c.maxval));
              }
          gst_buffer_unmap (buffer, &map);
          gst_buffer_unref (buffer);
        }
      gst_harness_teardown (h);
    }
}

/* The README's way over the network, in one process: rtpgstpay does not
 * take the video meta, and videoconvert after rtpgstdepay reads each
 * frame in the caps' layout without a word of complaint. */
static void
test_odd_width_through_payloader (void)
{
  ScratchDir dir;

  for (guint maxval : { 255u, 65535u })
    {
      const std::string pgm = dir.file ("odd.pgm");
      write_pgm (pgm, 641, 481, maxval);
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=replay camera-properties=\"source=%s\" num-buffers=3 ! rtpgstpay ! "
        "rtpgstdepay ! videoconvert ! video/x-raw,format=I420 ! fakesink", pgm.c_str ());
      g_autoptr (GError) error = NULL;
      GstElement *pipeline = gst_parse_launch (description, &error);

      g_assert_no_error (error);
      gst_element_set_state (pipeline, GST_STATE_PLAYING);
      for (const std::string &warning : wait_for_eos (pipeline))
        g_error ("%u-bit: %s", maxval > 255 ? 16 : 8, warning.c_str ());
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
}

/* A live zelsrc answers the latency query as a live source does, and a
 * live pipeline with a sink's processing deadline runs without the
 * warning that asks for queues. */
static void
test_latency (void)
{
  const struct
  {
    const char *mode;
    GstClockTime max;
  } cases[] = {
    { "grab", GST_CLOCK_TIME_NONE },
    { "push", 4 * GST_SECOND / 100 },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc name=src is-live=true mode=%s num-buffers=50 ! videoconvert ! fakesink sync=true",
        c.mode);
      g_autoptr (GError) error = NULL;
      GstElement *pipeline = gst_parse_launch (description, &error);

      g_assert_no_error (error);
      gst_element_set_state (pipeline, GST_STATE_PLAYING);
      wait_for_state (pipeline, GST_STATE_PLAYING);

      /* A live source negotiates once PLAYING, as it makes its first frame. */
      g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
      g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
      zel_test_wait_until ([&] { return gst_pad_has_current_caps (pad); });

      g_autoptr (GstQuery) query = gst_query_new_latency ();
      gboolean live = FALSE;
      GstClockTime min = 0, max = 0;
      g_assert_true (gst_element_query (src, query));
      gst_query_parse_latency (query, &live, &min, &max);
      g_assert_true (live);
      g_assert_cmpuint (min, ==, GST_SECOND / 100);
      g_assert_cmpuint (max, ==, c.max);

      for (const std::string &warning : wait_for_eos (pipeline))
        g_error ("%s: %s", c.mode, warning.c_str ());
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
}

/* Caps queries from an application thread while the element opens and
 * closes its camera: each meets a camera that stays valid until it is
 * done (the sanitizer and valgrind runs watch the memory). */
static void
test_caps_query_while_closing (void)
{
  GstElement *src = gst_element_factory_make ("zelsrc", NULL);
  g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
  std::atomic<bool> done { false };
  std::atomic<guint> camera_answers { 0 };

  gst_object_ref_sink (src);
  std::thread querier ([&] {
    while (!done.load ())
      {
        GstCaps *caps = gst_pad_query_caps (pad, NULL);
        const gchar *format = NULL;

        /* The camera's caps name its one format; the template lists two. */
        if (!gst_caps_is_empty (caps) &&
            (format = gst_structure_get_string (gst_caps_get_structure (caps, 0), "format")) != NULL &&
            g_str_equal (format, "GRAY8"))
          camera_answers++;
        gst_caps_unref (caps);
      }
  });

  /* Enough rounds that queries met the camera many times. */
  guint rounds = 0;
  for (; rounds < 200 || camera_answers.load () < 50; rounds++)
    {
      g_assert_cmpuint (rounds, <, 100000);
      g_assert_cmpint (gst_element_set_state (src, GST_STATE_READY), ==, GST_STATE_CHANGE_SUCCESS);
      g_assert_cmpint (gst_element_set_state (src, GST_STATE_NULL), ==, GST_STATE_CHANGE_SUCCESS);
    }
  done.store (true);
  querier.join ();
  g_test_message ("%u rounds, %u answers from the camera", rounds, camera_answers.load ());
  gst_object_unref (src);
}

/* The fields of debian/control, each with the values its paragraphs give
 * it. */
static std::map<std::string, std::set<std::string>>
debian_control (void)
{
  g_autofree gchar *path = g_test_build_filename (G_TEST_DIST, "..", "debian", "control", NULL);
  g_autofree gchar *text = NULL;
  std::map<std::string, std::set<std::string>> fields;

  g_assert_true (g_file_get_contents (path, &text, NULL, NULL));
  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  for (gchar **line = lines; *line != NULL; line++)
    {
      gchar *colon = strchr (*line, ':');

      /* Continuation lines start with a space. */
      if (colon == NULL || g_ascii_isspace (**line))
        continue;
      *colon = '\0';
      fields[*line].insert (g_strstrip (colon + 1));
    }
  return fields;
}

/* What gst-inspect-1.0 shows of the plugin and the element agrees with the
 * packaging: the source and binary package, a web address as the origin
 * (the Homepage, once there is one), the maintainers as the author. */
static void
test_plugin_metadata (void)
{
  auto control = debian_control ();
  g_autoptr (GstPlugin) plugin = gst_registry_find_plugin (gst_registry_get (), "zel");
  g_autoptr (GstElementFactory) factory = gst_element_factory_find ("zelsrc");

  g_assert_nonnull (plugin);
  g_assert_nonnull (factory);
  g_assert_true (control["Source"].count (gst_plugin_get_source (plugin)) == 1);
  g_assert_cmpstr (gst_plugin_get_package (plugin), ==, "gstreamer1.0-zel");
  g_assert_true (control["Package"].count (gst_plugin_get_package (plugin)) == 1);

  const gchar *origin = gst_plugin_get_origin (plugin);
  g_autofree gchar *scheme = g_uri_parse_scheme (origin);
  g_assert_true (g_uri_is_valid (origin, G_URI_FLAGS_NONE, NULL));
  g_assert_true (g_strcmp0 (scheme, "https") == 0 || g_strcmp0 (scheme, "http") == 0);
  if (control.count ("Homepage") > 0)
    g_assert_true (control["Homepage"].count (origin) == 1);

  g_assert_true (control["Maintainer"].count (
                   gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_AUTHOR)) == 1);
}

/* GStreamer here holds zelsrc of the build tree and the few system
 * plugins the tests use, nothing else of the machine's; so does the
 * gst-launch-1.0 that a test spawns, which lists what it loaded. */
static void
test_own_plugins (void)
{
  zel_test_gst_assert_own_plugins ();
  g_autoptr (GstPlugin) core = gst_registry_find_plugin (gst_registry_get (), "coreelements");
  g_assert_nonnull (core);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  g_test_message ("gst-inspect-1.0 not run: it cannot load an instrumented element");
  return;
#endif
  const gchar *argv[] = { GST_INSPECT, "--print-all", NULL };
  g_autofree gchar *out = NULL;
  g_autoptr (GError) error = NULL;
  gint status = -1;
  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_STDERR_TO_DEV_NULL, NULL, NULL,
                               &out, NULL, &status, &error));
  g_assert_no_error (error);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  guint files = 0, zel = 0;
  g_auto (GStrv) lines = g_strsplit (out, "\n", -1);
  for (gchar **line = lines; *line != NULL; line++)
    {
      const gchar *filename = strstr (*line, "Filename");
      if (filename == NULL)
        continue;
      g_autofree gchar *path = g_strstrip (g_strdup (filename + strlen ("Filename")));
      /* The static core plugin (bin, pipeline) has no file. */
      if (g_strcmp0 (path, "(null)") == 0)
        continue;
      g_autofree gchar *folder = g_path_get_dirname (path);
      g_assert_true (g_strcmp0 (folder, ZEL_TEST_GST_PLUGIN_PATH) == 0 ||
                     g_strcmp0 (folder, ZEL_TEST_GST_SYSTEM_PLUGINS) == 0);
      files++;
      zel += g_str_has_suffix (path, "/libgstzel.so");
    }
  g_assert_cmpuint (files, >, 0);
  g_assert_cmpuint (zel, >, 0);
}

/* ---- Frames as zelsrc hands them on ---- */

/* The first @count samples of @description, whose sink is an appsink
 * named "sink"; the pipeline's error, if any, in @error. With @keep, only
 * the first @keep samples are kept, the others let go as they come: the
 * pipeline goes on while those are held. The pipeline is gone (NULL and
 * unreferenced) when this returns. */
static std::vector<GstSample *>
collect (const gchar *description,
         guint        count,
         GError     **error = NULL,
         guint        keep = G_MAXUINT)
{
  g_autoptr (GError) parse_error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &parse_error);
  std::vector<GstSample *> samples;
  guint pulled = 0;

  g_assert_no_error (parse_error);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  /* Until the samples are there, an error or the end, or 10 s without a
   * sample. */
  GstMessage *message = NULL;
  for (guint waited = 0; pulled < count && waited < 100 && message == NULL;)
    {
      GstSample *sample = NULL;

      g_signal_emit_by_name (sink, "try-pull-sample", 100 * GST_MSECOND, &sample);
      if (sample != NULL && samples.size () < keep)
        samples.push_back (sample);
      else if (sample != NULL)
        gst_sample_unref (sample);
      if (sample != NULL)
        {
          pulled++;
          waited = 0;
        }
      else
        waited++;
      message = gst_bus_pop_filtered (bus, (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
      if (message != NULL && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS)
        gst_clear_message (&message);
    }
  if (message == NULL)
    message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  if (message != NULL)
    {
      gst_message_parse_error (message, error, NULL);
      gst_message_unref (message);
    }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return samples;
}

static void
free_samples (std::vector<GstSample *> &samples)
{
  for (GstSample *sample : samples)
    gst_sample_unref (sample);
  samples.clear ();
}

/* The rows of a buffer of GRAY8 caps: where its video meta says, or the
 * caps' own layout. */
struct BufferRows
{
  GstVideoFrame frame;

  BufferRows (GstSample *sample)
  {
    GstVideoInfo info;

    g_assert_true (gst_video_info_from_caps (&info, gst_sample_get_caps (sample)));
    g_assert_true (gst_video_frame_map (&frame, &info, gst_sample_get_buffer (sample), GST_MAP_READ));
  }
  ~BufferRows () { gst_video_frame_unmap (&frame); }

  const guint8 *row (guint y) const
  {
    return (const guint8 *) GST_VIDEO_FRAME_PLANE_DATA (&frame, 0) +
           (gsize) y * GST_VIDEO_FRAME_PLANE_STRIDE (&frame, 0);
  }
};

/* The region's rectangle in both modes, with and without a downstream
 * that reads the video meta; a region the sensor does not hold fails the
 * start in the host's words; a camera that does not take the region
 * streams its whole sensor. */
static void
test_regions (void)
{
  const struct
  {
    const gchar *name;
    guint x, y, width, height;
    bool fits;
  } regions[] = {
    { "whole sensor", 0, 0, WIDTH, HEIGHT, true },
    { "inside", 5, 7, 321, 240, true },
    { "touching the edge", 320, 240, 320, 240, true },
    { "outside", 400, 0, 320, 240, false },
  };

  for (const auto &r : regions)
    for (const gchar *mode : { "grab", "push" })
      for (const gchar *sink : { "appsink name=sink", "videoconvert ! appsink name=sink" })
        {
          g_autofree gchar *description = g_strdup_printf (
            "zelsrc mode=%s camera-properties=\"roi-x0=%u,roi-y0=%u,roi-width=%u,roi-height=%u\" ! "
            "video/x-raw,format=GRAY8 ! %s", mode, r.x, r.y, r.width, r.height, sink);
          g_autoptr (GError) error = NULL;
          g_test_message ("%s: %s", r.name, description);

          std::vector<GstSample *> samples = collect (description, 3, &error);
          if (!r.fits)
            {
              g_assert_cmpuint (samples.size (), ==, 0);
              g_assert_nonnull (error);
              g_assert_nonnull (strstr (error->message, "does not lie inside the 640 × 480 frame"));
              continue;
            }
          g_assert_no_error (error);
          g_assert_cmpuint (samples.size (), ==, 3);

          /* The same frames, whole, from a twin camera's raw grabs. */
          g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
          g_autoptr (ZelCamera) twin = zel_plugin_manager_get_camera (manager, "mock", NULL);
          g_assert_true (zel_camera_start_recording (twin, NULL));
          std::vector<guint8> whole (FRAME);
          gpointer data = whole.data ();

          for (guint n = 0; n < samples.size (); n++)
            {
              GstStructure *caps = gst_caps_get_structure (gst_sample_get_caps (samples[n]), 0);
              gint width = 0, height = 0;
              BufferRows rows (samples[n]);

              g_assert_true (gst_structure_get_int (caps, "width", &width));
              g_assert_true (gst_structure_get_int (caps, "height", &height));
              g_assert_cmpint (width, ==, (gint) r.width);
              g_assert_cmpint (height, ==, (gint) r.height);
              g_assert_cmpuint (GST_BUFFER_OFFSET (gst_sample_get_buffer (samples[n])), ==, n);
              g_assert_true (zel_camera_grab (twin, &data, NULL));
              for (guint y = 0; y < r.height; y++)
                {
                  const guint8 *expected = whole.data () + (gsize) (r.y + y) * WIDTH + r.x;

                  /* Push mode's frames are the mock camera's blank ones. */
                  if (g_str_equal (mode, "push"))
                    g_assert_true (rows.row (y)[0] == 0 && rows.row (y)[r.width - 1] == 0);
                  else
                    g_assert_cmpmem (rows.row (y), r.width, expected, r.width);
                }
            }
          free_samples (samples);
        }

  /* The test camera does not take the region: its whole 64 × 48 sensor. */
  std::vector<GstSample *> samples = collect ("zelsrc camera=testcam ! appsink name=sink", 2);
  g_assert_cmpuint (samples.size (), ==, 2);
  for (guint n = 0; n < 2; n++)
    {
      BufferRows rows (samples[n]);

      g_assert_cmpint (GST_VIDEO_FRAME_WIDTH (&rows.frame), ==, 64);
      g_assert_cmpint (GST_VIDEO_FRAME_HEIGHT (&rows.frame), ==, 48);
      g_assert_cmpuint (rows.row (5)[3], ==, (guint8) (3 + 3 * 5 + n));
    }
  free_samples (samples);
}

/* Downstream's width and height set the region of a camera that takes
 * one; a camera that does not refuses to negotiate another size. */
static void
test_size_negotiates_region (void)
{
  std::vector<GstSample *> samples =
    collect ("zelsrc ! video/x-raw,width=320,height=240 ! appsink name=sink", 2);

  g_assert_cmpuint (samples.size (), ==, 2);
  for (guint n = 0; n < 2; n++)
    {
      BufferRows rows (samples[n]);
      ZelFrameLayout layout;

      g_assert_cmpint (GST_VIDEO_FRAME_WIDTH (&rows.frame), ==, 320);
      g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 320, 240));
      layout.stride = GST_VIDEO_FRAME_PLANE_STRIDE (&rows.frame, 0);
      layout.size = 239 * layout.stride + 320;
      g_autoptr (ZelFrame) frame = zel_frame_new_wrapped (&layout, (gpointer) rows.row (0),
                                                          layout.size, NULL, NULL);
      g_assert_nonnull (frame);
      g_assert_cmpint (zel_frame_read_stamp (frame), ==, n);
    }
  free_samples (samples);

  /* A size that the camera cannot give fails the negotiation, and zelsrc
   * says which size was asked beside the sensor's and the region's. */
  const struct
  {
    const gchar *description;
    std::vector<const gchar *> says;
  } refused[] = {
    { "zelsrc camera=testcam ! video/x-raw,width=32 ! appsink name=sink",
      { "Downstream asks for frames of 32 × any; the camera's sensor is 64 × 48",
        "the camera takes no region: its frames are 64 × 48" } },
    { "zelsrc ! video/x-raw,width=1000,height=700 ! appsink name=sink",
      { "Downstream asks for frames of 1000 × 700; the camera's sensor is 640 × 480",
        "a region from 0, 0 of its 640 × 480 frame is at most 640 × 480" } },
    { "zelsrc camera-properties=roi-x0=100,roi-width=500 ! video/x-raw,width=600,height=400 ! "
      "appsink name=sink",
      { "Downstream asks for frames of 600 × 400; the camera's sensor is 640 × 480",
        "a region from 100, 0 of its 640 × 480 frame is at most 540 × 480" } },
  };
  for (const auto &c : refused)
    {
      g_autoptr (GError) error = NULL;

      g_test_message ("%s", c.description);
      samples = collect (c.description, 1, &error);
      g_assert_cmpuint (samples.size (), ==, 0);
      g_assert_error (error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION);
      for (const gchar *piece : c.says)
        if (strstr (error->message, piece) == NULL)
          g_error ("\"%s\" does not say \"%s\"", error->message, piece);
    }
}

/* A slow consumer in push mode: the frames that found the queue full show
 * as a gap in the offsets, and the buffer after it carries DISCONT. */
static void
test_push_gaps (void)
{
  /* 30 ms a buffer downstream, 10 ms a frame upstream, a queue of four. */
  std::vector<GstSample *> samples = collect (
    "zelsrc mode=push ! video/x-raw,framerate=100/1 ! identity sleep-time=30000 ! "
    "appsink name=sink", 12);
  guint64 last = 0, gaps = 0;

  g_assert_cmpuint (samples.size (), ==, 12);
  for (guint i = 0; i < samples.size (); i++)
    {
      GstBuffer *buffer = gst_sample_get_buffer (samples[i]);
      const guint64 offset = GST_BUFFER_OFFSET (buffer);

      if (i > 0)
        {
          g_assert_cmpuint (offset, >, last);
          const bool gap = offset != last + 1;
          g_assert_true (gap == GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT));
          gaps += gap;
        }
      g_assert_cmpuint (GST_BUFFER_OFFSET_END (buffer), ==, offset + 1);
      last = offset;
    }
  g_assert_cmpuint (gaps, >, 0);
  free_samples (samples);
}

/* A live stream's buffers carry the running time of their capture, and
 * the camera's own time as a reference timestamp. */
static void
test_live_capture_times (void)
{
  for (const gchar *mode : { "push", "grab" })
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=testcam is-live=true mode=%s camera-properties=frame-rate=50 ! "
        "appsink name=sink sync=false", mode);
      const gint64 start = g_get_monotonic_time ();
      std::vector<GstSample *> samples = collect (description, 10);
      /* Running times count from the start to PLAYING, and no frame is
       * captured after the pipeline's end. */
      const GstClockTime span = (g_get_monotonic_time () - start) * GST_USECOND;
      g_autoptr (GstCaps) camera_clock = gst_caps_from_string ("timestamp/x-zel-camera");
      GstClockTime last = 0;

      g_assert_cmpuint (samples.size (), ==, 10);
      for (guint n = 0; n < samples.size (); n++)
        {
          GstBuffer *buffer = gst_sample_get_buffer (samples[n]);
          GstReferenceTimestampMeta *meta =
            gst_buffer_get_reference_timestamp_meta (buffer, camera_clock);

          g_assert_true (GST_BUFFER_PTS_IS_VALID (buffer));
          /* In the order of capture, within the run; how far apart two
           * are is the load's: a late frame and the next on time may be
           * captured a moment apart. */
          if (n > 0)
            g_assert_cmpuint (GST_BUFFER_PTS (buffer), >, last);
          g_assert_cmpuint (GST_BUFFER_PTS (buffer), <=, span);
          last = GST_BUFFER_PTS (buffer);
          g_assert_nonnull (meta);
          g_assert_cmpuint (meta->timestamp, ==, GST_BUFFER_OFFSET (buffer) * 1000);
        }
      free_samples (samples);
    }
}

/* A recording that ends by itself ends the stream: at the end of what a
 * camera plays back with EOS, on a failure with the camera's error; an
 * incomplete frame is marked as such. */
static void
test_recording_ends_stream (void)
{
  ScratchDir dir;
  const std::string three = dir.file ("three.pgm");
  std::string pgm;
  for (guint page = 0; page < 3; page++)
    pgm += "P5\n8 8\n255\n" + std::string (64, (char) page);
  g_assert_true (g_file_set_contents (three.c_str (), pgm.data (), (gssize) pgm.size (), NULL));

  for (const gchar *mode : { "push", "grab" })
    {
      g_autofree gchar *replay = g_strdup_printf (
        "zelsrc camera=replay mode=%s camera-properties=\"source=%s,loop=false\" ! "
        "fakesink", mode, three.c_str ());
      run_to_eos (replay);

      g_autoptr (GError) error = NULL;
      g_autofree gchar *failing = g_strdup_printf (
        "zelsrc camera=testcam mode=push camera-properties=fail-after=3 ! appsink name=sink");
      std::vector<GstSample *> samples = collect (failing, 10, &error);
      g_assert_cmpuint (samples.size (), ==, 3);
      g_assert_nonnull (error);
      g_assert_nonnull (strstr (error->message, "The test camera failed after 3 frames"));
      free_samples (samples);

      g_autofree gchar *incomplete = g_strdup_printf (
        "zelsrc camera=testcam mode=%s camera-properties=incomplete-every=2 ! appsink name=sink",
        mode);
      samples = collect (incomplete, 6);
      g_assert_cmpuint (samples.size (), ==, 6);
      for (GstSample *sample : samples)
        {
          GstBuffer *buffer = gst_sample_get_buffer (sample);

          g_assert_true (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_CORRUPTED) ==
                         (GST_BUFFER_OFFSET (buffer) % 2 == 1));
        }
      free_samples (samples);
    }
}

/* A camera's pixel format picks the caps: a Bayer camera streams as
 * video/x-bayer, a colour one as RGB or BGR of three bytes a pixel in its
 * own order; videoconvert takes BGR for what it is. Pixel (7, 2) of the
 * test camera's frame 1, each colour c of it (7 + 3 · 2 + 1 + 64 c). */
static void
test_format_caps (void)
{
  static const struct
  {
    const gchar *pipeline;
    const gchar *caps;
    guint bytes;              /* a pixel */
    guint order[3];           /* where red, green and blue lie in it */
  } cases[] = {
    { "zelsrc camera=testcam camera-properties=bayer=true ! appsink name=sink",
      "video/x-bayer,format=rggb,width=64,height=48", 1, { 0 } },
    { "zelsrc camera=testcam camera-properties=pixel-format=rgb8 ! appsink name=sink",
      "video/x-raw,format=RGB,width=64,height=48", 3, { 0, 1, 2 } },
    { "zelsrc camera=testcam camera-properties=pixel-format=bgr8 ! appsink name=sink",
      "video/x-raw,format=BGR,width=64,height=48", 3, { 2, 1, 0 } },
    { "zelsrc camera=testcam camera-properties=pixel-format=bgr8 ! videoconvert ! "
      "video/x-raw,format=RGB ! appsink name=sink", "video/x-raw,format=RGB,width=64,height=48", 3,
      { 0, 1, 2 } },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s", c.pipeline);
      std::vector<GstSample *> samples = collect (c.pipeline, 2);
      g_autoptr (GstCaps) expected = gst_caps_from_string (c.caps);

      g_assert_cmpuint (samples.size (), ==, 2);
      g_assert_true (gst_caps_is_subset (gst_sample_get_caps (samples[0]), expected));
      GstMapInfo map;
      g_assert_true (gst_buffer_map (gst_sample_get_buffer (samples[1]), &map, GST_MAP_READ));
      g_assert_cmpuint (map.size, ==, 64 * 48 * c.bytes);
      for (guint colour = 0; colour < (c.bytes == 3 ? 3u : 1u); colour++)
        g_assert_cmpuint (map.data[2 * 64 * c.bytes + 7 * c.bytes + c.order[colour]], ==,
                          (guint8) (7 + 3 * 2 + 1 + (c.bytes == 3 ? 64 * colour : 0)));
      gst_buffer_unmap (gst_sample_get_buffer (samples[1]), &map);
      free_samples (samples);
    }
}

/* A buffer is the frame's own memory, without a copy, wherever downstream
 * can read the frame's rows where they lie: one read-only memory that no
 * pool of zelsrc's made, a window into the frame that the camera filled
 * (a region of the replayed PGM is a view with the whole frame's stride,
 * and the bytes between its rows are the PGM's), and a write map gets a
 * copy of its own. The mock camera's delivery thread needs its buffer back
 * at once: its frames are copied once, by the keep (rows packed), not
 * again into the caps' layout. Where downstream cannot read the meta and
 * the rows lie otherwise than the caps' layout says, they are copied once
 * into a buffer of zelsrc's pool. */
static void
test_buffers_wrap_frames (void)
{
  constexpr guint PGM_WIDTH = 97, PGM_HEIGHT = 13, X = 3, Y = 2, W = 50, H = 8;
  ScratchDir dir;
  const std::string pgm = dir.file ("window.pgm");
  write_pgm (pgm, PGM_WIDTH, PGM_HEIGHT, 255);
  g_autofree gchar *replay = g_strdup_printf (
    "camera-properties=source=%s,roi-x0=%u,roi-y0=%u,roi-width=%u,roi-height=%u", pgm.c_str (),
    X, Y, W, H);
  const gchar *region = "camera-properties=roi-x0=5,roi-y0=7,roi-width=321,roi-height=240";
  const struct
  {
    const gchar *camera, *properties, *mode;
    bool meta;              /* downstream reads GstVideoMeta */
    guint width, height;
    gsize stride;           /* of the buffer's rows */
    bool wrapped;           /* the frame's own memory */
    bool window;            /* a view into the replayed PGM */
  } cases[] = {
    { "camera=replay", replay, "mode=grab", true, W, H, PGM_WIDTH, true, true },
    { "camera=replay", replay, "mode=push", true, W, H, PGM_WIDTH, true, true },
    { "camera=testcam", "camera-properties=host-delivery=true", "mode=push", false, 64, 48, 64, true, false },
    { "camera=testcam", "camera-properties=host-delivery=true", "mode=grab", false, 64, 48, 64, true, false },
    { "camera=mock", region, "mode=push", true, 321, 240, 321, true, false },
    { "camera=mock", region, "mode=grab", true, 321, 240, WIDTH, true, false },
    /* Rows 97 bytes apart, where the caps' are 52. */
    { "camera=replay", replay, "mode=grab", false, W, H, 52, false, false },
    { "camera=replay", replay, "mode=push", false, W, H, 52, false, false },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s %s %s%s", c.camera, c.properties, c.mode, c.meta ? ", meta" : "");
      GstHarness *h = harness_new ({ c.camera, c.properties, c.mode });

      if (c.meta)
        gst_harness_add_propose_allocation_meta (h, GST_VIDEO_META_API_TYPE, NULL);
      gst_harness_play (h);
      for (guint i = 0; i < 3; i++)
        {
          GstBuffer *buffer = pull_within (h);
          GstVideoMeta *meta = gst_buffer_get_video_meta (buffer);
          const gsize size = (c.height - 1) * c.stride + c.width;

          g_assert_cmpuint (gst_buffer_n_memory (buffer), ==, 1);
          GstMemory *memory = gst_buffer_peek_memory (buffer, 0);
          g_assert_true (GST_MEMORY_IS_READONLY (memory) == c.wrapped);
          g_assert_true ((buffer->pool == NULL) == c.wrapped);
          g_assert_nonnull (meta);
          g_assert_cmpuint (meta->width, ==, c.width);
          g_assert_cmpuint (meta->height, ==, c.height);
          g_assert_cmpint (meta->stride[0], ==, (gint) c.stride);
          g_assert_cmpuint (meta->offset[0], ==, 0);
          g_assert_cmpuint (gst_buffer_get_size (buffer), >=, size);

          GstMapInfo map;
          g_assert_true (gst_buffer_map (buffer, &map, GST_MAP_READ));
          const guint8 *read = map.data;
          /* Every byte from the region's first to its last: the PGM's,
           * those between the region's rows included. */
          for (gsize at = 0; c.window && at < size; at++)
            {
              const gsize whole = (gsize) Y * PGM_WIDTH + X + at;
              const guint x = (guint) (whole % PGM_WIDTH), y = (guint) (whole / PGM_WIDTH);

              if (map.data[at] != pgm_sample (x, y, 255))
                g_error ("byte %" G_GSIZE_FORMAT " of the buffer is %u, not the PGM's (%u, %u)", at,
                         map.data[at], x, y);
            }
          std::vector<guint8> bytes (map.data, map.data + map.size);
          gst_buffer_unmap (buffer, &map);

          /* A writer gets its own copy, in place of the frame's memory. */
          g_assert_true (gst_buffer_is_writable (buffer));
          g_assert_true (gst_buffer_map (buffer, &map, GST_MAP_WRITE));
          g_assert_true ((map.data != read) == c.wrapped);
          g_assert_cmpmem (map.data, map.size, bytes.data (), bytes.size ());
          gst_buffer_unmap (buffer, &map);
          gst_buffer_unref (buffer);
        }
      gst_harness_teardown (h);
    }
}

/* The value of the frame meta's @field, which must be there. */
static guint64
frame_field_uint64 (const GstStructure *frame,
                    const gchar        *field)
{
  guint64 value = 0;

  if (!gst_structure_get_uint64 (frame, field, &value))
    g_error ("the frame meta %" GST_PTR_FORMAT " has no guint64 \"%s\"", frame, field);
  return value;
}

static gint64
frame_field_int64 (const GstStructure *frame,
                   const gchar        *field)
{
  gint64 value = 0;

  if (!gst_structure_get_int64 (frame, field, &value))
    g_error ("the frame meta %" GST_PTR_FORMAT " has no gint64 \"%s\"", frame, field);
  return value;
}

/* The frame meta of @buffer, which must have one. */
static const GstStructure *
frame_meta (GstBuffer *buffer)
{
  GstCustomMeta *meta = gst_buffer_get_custom_meta (buffer, "GstZelFrameMeta");

  g_assert_nonnull (meta);
  g_assert_true (gst_custom_meta_has_name (meta, "GstZelFrameMeta"));
  return gst_custom_meta_get_structure (meta);
}

/* The simulated sensor's truth of each frame is on its buffer's meta:
 * the spots as a GVariant of type a(dddd), the mean signal and the
 * exposure as doubles. */
static void
test_sim_truth (void)
{
  std::vector<GstSample *> samples =
    collect ("zelsrc camera=sim mode=grab camera-properties=\"scene=moving-spots,spot-count=4,"
             "width=64,height=64,frame-rate=500,exposure-time=0.001\" ! appsink name=sink", 3);

  g_assert_cmpuint (samples.size (), ==, 3);
  for (GstSample *sample : samples)
    {
      const GstStructure *frame = frame_meta (gst_sample_get_buffer (sample));
      const GValue *spots = gst_structure_get_value (frame, "spots");
      g_assert_nonnull (spots);
      g_assert_true (G_VALUE_HOLDS_VARIANT (spots));
      GVariant *variant = g_value_get_variant (spots);
      g_assert_cmpstr (g_variant_get_type_string (variant), ==, "a(dddd)");
      g_assert_cmpuint (g_variant_n_children (variant), ==, 4);
      gdouble exposure = 0, mean = 0;
      g_assert_true (gst_structure_get_double (frame, "exposure-time", &exposure));
      g_assert_cmpfloat (exposure, ==, 0.001);
      g_assert_true (gst_structure_get_double (frame, "mean-signal", &mean));
      g_assert_cmpfloat (mean, >, 0);
    }
  free_samples (samples);
}

/* The simulated sensor's Bayer mosaic, demosaicked by GStreamer's own
 * converter, gives the colours of its filter's response to a flat scene:
 * red half of green, blue a quarter, whatever the pattern's start. */
static void
test_sim_bayer (void)
{
  for (const gchar *format : { "bayer-rg8", "bayer-gr8", "bayer-gb8", "bayer-bg8" })
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=sim camera-properties=\"scene=flat,pixel-format=%s,width=64,height=64,"
        "irradiance=1500000,black-level=0,frame-rate=500,exposure-time=0.0002\" ! bayer2rgb ! "
        "video/x-raw,format=RGBx ! appsink name=sink", format);
      std::vector<GstSample *> samples = collect (description, 1);
      g_assert_cmpuint (samples.size (), ==, 1);
      BufferRows rows (samples[0]);
      double sums[3] = { 0, 0, 0 };
      /* Away from the edges, which the converter treats on its own. */
      for (guint y = 4; y < 60; y++)
        for (guint x = 4; x < 60; x++)
          for (guint c = 0; c < 3; c++)
            sums[c] += rows.row (y)[4 * x + c];
      g_test_message ("%s: red / green %.3f, blue / green %.3f", format, sums[0] / sums[1],
                      sums[2] / sums[1]);
      g_assert_cmpfloat (ABS (sums[0] / sums[1] - 0.5), <, 0.03);
      g_assert_cmpfloat (ABS (sums[2] / sums[1] - 0.25), <, 0.03);
      free_samples (samples);
    }
}

/* Each buffer carries its frame's numbers, times and status in
 * GstZelFrameMeta, in both modes, and through a conversion that makes new
 * buffers: the test camera numbers its frames 3 apart (id-step), so the
 * host's sequence leaves the same gaps; its frame n has the id 3 n, the
 * time n µs and is incomplete every fourth, a row (64 bytes) missing. */
static void
test_frame_meta (void)
{
  const struct
  {
    const gchar *pipeline;
    bool every_frame;         /* grabs: no frame dropped */
  } cases[] = {
    { "zelsrc camera=testcam mode=grab camera-properties=\"id-step=3,incomplete-every=4\" ! "
      "appsink name=sink", true },
    { "zelsrc camera=testcam mode=push camera-properties=\"id-step=3,incomplete-every=4\" ! "
      "appsink name=sink", false },
    { "zelsrc camera=testcam mode=push camera-properties=\"host-delivery=true,id-step=3,"
      "incomplete-every=4\" ! appsink name=sink", false },
    { "zelsrc camera=testcam mode=grab camera-properties=\"id-step=3,incomplete-every=4\" ! "
      "videoconvert ! video/x-raw,format=RGB ! appsink name=sink", true },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s", c.pipeline);
      std::vector<GstSample *> samples = collect (c.pipeline, 12);
      gint64 arrived = 0;

      g_assert_cmpuint (samples.size (), ==, 12);
      for (guint i = 0; i < samples.size (); i++)
        {
          GstBuffer *buffer = gst_sample_get_buffer (samples[i]);
          const GstStructure *frame = frame_meta (buffer);
          const guint64 sequence = frame_field_uint64 (frame, "sequence");
          const guint64 id = frame_field_uint64 (frame, "camera-frame-id");
          ZelFrameStatus status = ZEL_FRAME_STATUS_COMPLETE;

          g_assert_cmpuint (sequence, ==, GST_BUFFER_OFFSET (buffer));
          if (c.every_frame)
            g_assert_cmpuint (sequence, ==, 3 * i);
          else if (i > 0)
            g_assert_cmpuint (sequence, >, GST_BUFFER_OFFSET (gst_sample_get_buffer (samples[i - 1])));
          g_assert_cmpuint (id, ==, sequence);
          g_assert_cmpint (frame_field_int64 (frame, "timestamp"), ==, (gint64) (id / 3 * 1000));
          const bool incomplete = (id / 3 + 1) % 4 == 0;
          g_assert_true (gst_structure_get_enum (frame, "status", zel_frame_status_get_type (),
                                                 (gint *) &status));
          g_assert_cmpint (status, ==, incomplete ? ZEL_FRAME_STATUS_INCOMPLETE : ZEL_FRAME_STATUS_COMPLETE);
          g_assert_cmpuint (frame_field_uint64 (frame, "missing"), ==, incomplete ? 64 : 0);
          /* In the order of their arrival, which is now or before. */
          const gint64 arrival = frame_field_int64 (frame, "arrival-time");
          g_assert_cmpint (arrival, >=, arrived);
          g_assert_cmpint (arrival, <=, g_get_monotonic_time () * 1000);
          arrived = arrival;
        }
      free_samples (samples);
    }
}

/* Buffers held downstream keep their pixels while the pipeline goes on,
 * and outlive it: the first four of 40 samples are held while the camera
 * makes the others (overwriting its one buffer, for the test camera's own
 * delivery thread; reusing the host's, once they come back, otherwise),
 * and still hold the frame of their number when the pipeline, the
 * element and the camera are gone. The sanitizer and valgrind runs watch
 * that nothing is read after it went. */
static void
test_held_buffers_keep_pixels (void)
{
  for (const gchar *properties :
       { "mode=push", "mode=push camera-properties=host-delivery=true", "mode=grab" })
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=testcam %s ! appsink name=sink", properties);
      g_test_message ("%s", description);
      std::vector<GstSample *> held = collect (description, 40, NULL, 4);

      g_assert_cmpuint (held.size (), ==, 4);
      for (GstSample *sample : held)
        {
          BufferRows rows (sample);
          const guint64 n = GST_BUFFER_OFFSET (gst_sample_get_buffer (sample));

          for (guint y = 0; y < 48; y++)
            for (guint x = 0; x < 64; x++)
              if (rows.row (y)[x] != (guint8) (x + 3 * y + n))
                g_error ("%s: pixel (%u, %u) of frame %" G_GUINT64_FORMAT " is %u, not %u",
                         properties, x, y, n, rows.row (y)[x], (guint8) (x + 3 * y + n));
        }
      free_samples (held);
    }
}

/* zelsrc over the faults camera, pushing and grabbing: a DISCONT after
 * each frame dropped, CORRUPTED on each incomplete one, none elsewhere;
 * a disconnect posts the device's error. */
static void
test_faults_camera (void)
{
  for (const gchar *mode : { "push", "grab" })
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=faults mode=%s camera-properties=\"camera=testcam drop-frames=3;7;8 "
        "incomplete-frames=5;10 camera-properties=frame-rate=1000\" ! appsink name=sink "
        "sync=false", mode);
      std::vector<GstSample *> samples = collect (description, 12);
      const std::set<guint64> dropped = { 3, 7, 8 }, incomplete = { 5, 10 };

      g_assert_cmpuint (samples.size (), ==, 12);
      const guint64 first = GST_BUFFER_OFFSET (gst_sample_get_buffer (samples[0]));
      guint64 last = 0;
      guint discont = 0;
      for (guint i = 0; i < samples.size (); i++)
        {
          GstBuffer *buffer = gst_sample_get_buffer (samples[i]);
          const guint64 n = GST_BUFFER_OFFSET (buffer) - first;

          g_assert_false (dropped.count (n));
          g_assert_true (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_CORRUPTED) ==
                         (incomplete.count (n) > 0));
          if (i > 0)
            {
              g_assert_true (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT) ==
                             (n != last + 1));
              discont += n != last + 1;
            }
          last = n;
        }
      /* After 3, and after 7 and 8. */
      g_assert_cmpuint (discont, ==, 2);
      free_samples (samples);

      g_autoptr (GError) error = NULL;
      g_autofree gchar *lost = g_strdup_printf (
        "zelsrc camera=faults mode=%s camera-properties=\"camera=testcam disconnect-at=4\" ! "
        "appsink name=sink", mode);
      samples = collect (lost, 10, &error);
      g_assert_cmpuint (samples.size (), ==, 4);
      g_assert_nonnull (error);
      /* Pushing, the camera's own words; grabbing, zelsrc's (the
       * camera's go into the debug text). */
      g_assert_nonnull (strstr (error->message, g_str_equal (mode, "push")
                                                  ? "went away" : "Could not grab a frame"));
      free_samples (samples);
    }
}

int
main (int argc, char **argv)
{
  zel_test_gst_init (&argc, &argv);
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/gst/own-plugins", test_own_plugins);
  g_test_add_func ("/gst/zelsrc/buffers", test_buffers);
  g_test_add_func ("/gst/zelsrc/eos-after-num-buffers", test_eos_after_num_buffers);
  g_test_add_func ("/gst/zelsrc/frame-rate-negotiated", test_frame_rate_negotiated);
  g_test_add_func ("/gst/zelsrc/errors", test_errors);
  g_test_add_func ("/gst/zelsrc/refusal-with-own-log-writer", test_refusal_with_own_log_writer);
  g_test_add_func ("/gst/zelsrc/state-cycles", test_state_cycles);
  g_test_add_func ("/gst/zelsrc/live-pace", test_live_pace);
  g_test_add_func ("/gst/zelsrc/live-grab-keeps-rate", test_live_grab_keeps_rate);
  g_test_add_func ("/gst/zelsrc/unlock-interrupts-grab", test_unlock_interrupts_grab);
  g_test_add_func ("/gst/zelsrc/frames/regions", test_regions);
  g_test_add_func ("/gst/zelsrc/frames/size-negotiates-region", test_size_negotiates_region);
  g_test_add_func ("/gst/zelsrc/frames/push-gaps", test_push_gaps);
  g_test_add_func ("/gst/zelsrc/frames/live-capture-times", test_live_capture_times);
  g_test_add_func ("/gst/zelsrc/frames/recording-ends-stream", test_recording_ends_stream);
  g_test_add_func ("/gst/zelsrc/frames/format-caps", test_format_caps);
  g_test_add_func ("/gst/zelsrc/frames/buffers-wrap-frames", test_buffers_wrap_frames);
  g_test_add_func ("/gst/zelsrc/frames/frame-meta", test_frame_meta);
  g_test_add_func ("/gst/zelsrc/frames/held-buffers-keep-pixels", test_held_buffers_keep_pixels);
  g_test_add_func ("/gst/zelsrc/push-stop-midstream", test_push_stop_midstream);
  g_test_add_func ("/gst/zelsrc/network-end-to-end", test_network_end_to_end);
  g_test_add_func ("/gst/zelsrc/replay-to-eos", test_replay_to_eos);
  g_test_add_func ("/gst/zelsrc/ready-only-properties", test_ready_only_properties);
  g_test_add_func ("/gst/zelsrc/times-across-renegotiation", test_times_across_renegotiation);
  g_test_add_func ("/gst/zelsrc/row-layout", test_row_layout);
  g_test_add_func ("/gst/zelsrc/odd-width-through-payloader", test_odd_width_through_payloader);
  g_test_add_func ("/gst/zelsrc/latency", test_latency);
  g_test_add_func ("/gst/zelsrc/caps-query-while-closing", test_caps_query_while_closing);
  g_test_add_func ("/gst/zelsrc/plugin-metadata", test_plugin_metadata);
  g_test_add_func ("/gst/zelsrc/sim-truth", test_sim_truth);
  g_test_add_func ("/gst/zelsrc/sim-bayer", test_sim_bayer);
  g_test_add_func ("/gst/zelsrc/faults-camera", test_faults_camera);

  int result = g_test_run ();
  gst_deinit ();
  return result;
}
