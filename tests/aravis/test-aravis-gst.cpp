/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zelsrc camera=aravis against fake GigE Vision cameras: it streams the
 * device's region, renegotiates its size, carries Bayer mosaics as
 * video/x-bayer and RGB8 as RGB, marks incomplete frames CORRUPTED, and fails with an
 * element error when the device goes away.
 */

#include <gst/gst.h>
#include <gst/video/video.h>

#include "zel-fake-fixture.h"
#include "zel-test-gst.h"
#include "zel-test-wait.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// The tests put a Pipeline on a fake camera and compare what the sink receives with what they
// asked for; only the stop test builds a bare pipeline of its own, as no buffer ever reaches its
// sink. The sink's handoff callback runs in the streaming thread and writes size, format and the
// pattern's verdict under the lock, while the test thread polls the two atomic counters without
// it. New caps on the capsfilter start a renegotiation, and failures are read from the bus. The
// fake camera is declared before its Pipeline, so the stream is torn down first.
struct Pipeline
{
  GstElement *pipeline = NULL;
  GstElement *filter = NULL;
  std::mutex lock;
  std::atomic<guint> buffers { 0 }, corrupted { 0 };
  gint width = 0, height = 0;
  std::string media_type, format;
  // It only ever goes from true to false, so one bad buffer fails the check at the end of a test,
  // even after a renegotiation.
  bool consistent = true;   /* every whole buffer holds the pattern's steps */

  // The settings are appended to the device's id: "frame-rate=100" gives
  // "device=ID,frame-rate=100", and an empty string adds no comma. The constructor returns without
  // waiting for the first buffer.
  Pipeline (const FakeCamera &fake, const char *settings, const char *mode, const char *caps)
  {
    g_autofree gchar *description = g_strdup_printf (
      "zelsrc name=src camera=aravis mode=%s camera-properties=\"device=%s%s%s\" ! "
      "capsfilter name=filter caps=\"%s\" ! fakesink name=sink signal-handoffs=true sync=false",
      mode, fake.id ().c_str (), settings[0] != '\0' ? "," : "", settings, caps);
    g_autoptr (GError) error = NULL;

    pipeline = gst_parse_launch (description, &error);
    g_assert_no_error (error);
    filter = gst_bin_get_by_name (GST_BIN (pipeline), "filter");
    g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
    // Connected before the pipeline plays, so that the first buffer is counted too. fakesink emits
    // the signal only with signal-handoffs=true.
    g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), this);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
  }

  ~Pipeline ()
  {
    // Going to NULL ends the streaming thread, so no handoff can reach this object once its
    // members are destroyed.
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (filter);
    gst_object_unref (pipeline);
  }

  static void on_handoff (GstElement *, GstBuffer *buffer, GstPad *pad, gpointer data)
  {
    auto *self = static_cast<Pipeline *> (data);
    g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
    const GstStructure *structure = gst_caps_get_structure (caps, 0);
    std::lock_guard<std::mutex> hold (self->lock);

    gst_structure_get_int (structure, "width", &self->width);
    gst_structure_get_int (structure, "height", &self->height);
    self->media_type = gst_structure_get_name (structure);
    self->format = gst_structure_get_string (structure, "format");
    if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_CORRUPTED))
      self->corrupted++;
    else if (self->format == "GRAY8" || self->format == "RGB" ||
             self->media_type == "video/x-bayer")
      {
        /* The fixture's pixels grow by 1 a column and 3 a row, an RGB
         * pixel's green and blue by 64 and 128 over its red; rows lie as
         * the caps (or the video meta) lay them out. */
        const gsize pixel = self->format == "RGB" ? 3 : 1;
        GstVideoInfo info;
        gsize stride = (gsize) self->width * pixel;
        // An RGB row of 37 pixels has 111 bytes, which the default layout pads to 112; taking 111
        // would compare the wrong byte of the second row. Bayer caps skip this and keep width
        // times 1.
        if (self->media_type == "video/x-raw" && gst_video_info_from_caps (&info, caps))
          stride = (gsize) GST_VIDEO_INFO_PLANE_STRIDE (&info, 0);
        // The meta describes this very buffer, so it wins over the layout derived from the caps.
        if (GstVideoMeta *meta = gst_buffer_get_video_meta (buffer))
          stride = (gsize) meta->stride[0];
        GstMapInfo map;
        gst_buffer_map (buffer, &map, GST_MAP_READ);
        // The differences are taken modulo 256, so a step from 255 to 0 still counts as 1. The
        // size check makes sure that the second row's first pixel exists.
        if (map.size >= stride * 2 &&
            ((guint8) (map.data[pixel] - map.data[0]) != 1 ||
             (guint8) (map.data[stride] - map.data[0]) != 3))
          self->consistent = false;
        if (pixel == 3 && map.size >= 3 &&
            ((guint8) (map.data[1] - map.data[0]) != 64 || (guint8) (map.data[2] - map.data[0]) != 128))
          self->consistent = false;
        gst_buffer_unmap (buffer, &map);
      }
    // Counted last: whoever sees the new count also finds this buffer's corrupted mark and pattern
    // check done.
    self->buffers++;
  }

  /* Waits for @n more buffers. */
  void wait_for (guint n)
  {
    // Counts from the moment of the call: with 7 buffers received, wait_for (5) returns at 12.
    const guint until = buffers.load () + n;
    zel_test_wait_until ([&] { return buffers.load () >= until; });
  }

  /* The next error on the bus, within @seconds: its message and its
   * details, which say why. */
  std::string wait_for_error (guint seconds)
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    // Messages of other types that come before the error are discarded. NULL means that the time
    // ran out, which fails the test.
    GstMessage *message = gst_bus_timed_pop_filtered (bus, seconds * GST_SECOND,
                                                      GST_MESSAGE_ERROR);
    g_assert_nonnull (message);
    g_autoptr (GError) error = NULL;
    g_autofree gchar *details = NULL;
    gst_message_parse_error (message, &error, &details);
    gst_message_unref (message);
    return std::string (error->message) + " (" + (details != NULL ? details : "") + ")";
  }

  void assert_no_error ()
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    // Does not wait: it finds only an error that is already on the bus.
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (message != NULL)
      {
        g_autoptr (GError) error = NULL;
        gst_message_parse_error (message, &error, NULL);
        g_error ("the pipeline failed: %s", error->message);
      }
  }
};

static void
test_streams_and_renegotiates (void)
{
  FakeCamera fake (fake_serial ("Q"));

  for (const char *mode : { "grab", "push" })
    {
      g_test_message ("mode %s", mode);
      Pipeline p (fake, "frame-rate=100", mode, "video/x-raw,width=64,height=32");
      p.wait_for (5);
      p.assert_no_error ();
      {
        // The scope releases the lock before the wait below takes it again in this same thread;
        // the mutex is not recursive.
        std::lock_guard<std::mutex> hold (p.lock);
        g_assert_cmpint (p.width, ==, 64);
        g_assert_cmpint (p.height, ==, 32);
        g_assert_cmpstr (p.format.c_str (), ==, "GRAY8");
      }

      /* Downstream asks for another size: the device's region follows. */
      g_autoptr (GstCaps) caps = gst_caps_from_string ("video/x-raw,width=128,height=48");
      g_object_set (p.filter, "caps", caps, NULL);
      // Buffers of the old size may still arrive after the caps change, so the size is awaited
      // first and the 5 buffers are counted after it.
      zel_test_wait_until ([&] {
        std::lock_guard<std::mutex> hold (p.lock);
        return p.width == 128 && p.height == 48;
      });
      p.wait_for (5);
      p.assert_no_error ();
      g_assert_true (p.consistent);
      // Read from the device itself: the region was changed there, not cropped in the host.
      g_assert_cmpuint (fake.registers ()["width"], ==, 128);
    }
}

static void
test_bayer (void)
{
  FakeCamera fake (fake_serial ("Y"));
  Pipeline p (fake, "pixel-format=bayer-gb8,roi-width=64,roi-height=32", "grab", "video/x-bayer");

  p.wait_for (3);
  p.assert_no_error ();
  // Declared after the pipeline, so it is released first. Were it still held in the Pipeline's
  // destructor, a handoff waiting for it would keep the streaming thread from ending.
  std::lock_guard<std::mutex> hold (p.lock);
  g_assert_cmpstr (p.media_type.c_str (), ==, "video/x-bayer");
  g_assert_cmpstr (p.format.c_str (), ==, "gbrg");
  g_assert_true (p.consistent);
}

/* RGB8 streams as RGB, its rows of an odd width padded as the caps lay
 * them out. */
static void
test_rgb (void)
{
  FakeCamera fake (fake_serial ("C"));
  Pipeline p (fake, "pixel-format=rgb8,roi-width=37,roi-height=20", "grab", "video/x-raw");

  p.wait_for (3);
  p.assert_no_error ();
  std::lock_guard<std::mutex> hold (p.lock);
  g_assert_cmpstr (p.format.c_str (), ==, "RGB");
  g_assert_cmpint (p.width, ==, 37);
  g_assert_true (p.consistent);
}

static void
test_lost_packets (void)
{
  FakeOptions options;
  options.loss = 0.02;
  FakeCamera fake (fake_serial ("Z"), options);

  for (const char *mode : { "grab", "push" })
    {
      // Without resends a lost packet stays lost, so its frame arrives incomplete.
      Pipeline p (fake, "packet-resend=false,frame-rate=100", mode,
                  "video/x-raw,width=128,height=128");
      p.wait_for (40);
      p.assert_no_error ();
      g_test_message ("mode %s: %u of %u buffers corrupted", mode, p.corrupted.load (),
                      p.buffers.load ());
      // Both kinds must occur among the 40 or more buffers: some corrupted, but not all. The
      // pattern is checked on the whole ones only.
      g_assert_cmpuint (p.corrupted.load (), >, 0);
      g_assert_cmpuint (p.corrupted.load (), <, p.buffers.load ());
      g_assert_true (p.consistent);
    }
}

static void
test_device_lost (void)
{
  const std::string serial = fake_serial ("X");

  for (const char *mode : { "grab", "push" })
    {
      // A new device for each mode, since the last round killed its own; the serial stays the
      // same.
      auto fake = std::make_unique<FakeCamera> (serial);
      Pipeline p (*fake, "", mode, "video/x-raw,width=64,height=32");
      p.wait_for (3);
      fake->kill ();
      const std::string error = p.wait_for_error (20);
      g_test_message ("mode %s: %s", mode, error.c_str ());
      // The serial may stand in the message or in the details, as wait_for_error joins the two.
      g_assert_true (error.find (serial) != std::string::npos);
    }
}

/* A stream that waits for a software trigger (the device's timeout 10 s)
 * stops at once in both modes: PLAYING to NULL reaches the waiting capture
 * (the element's unlock in grab mode, the recording's stop in push mode),
 * with no error; and the stream starts again. */
static void
test_stop_while_waiting_for_trigger (void)
{
  FakeCamera fake (fake_serial ("W"));

  for (const char *mode : { "grab", "push" })
    {
      g_autofree gchar *description = g_strdup_printf (
        "zelsrc camera=aravis mode=%s camera-properties=\"device=%s,roi-width=64,roi-height=32,"
        "trigger-mode=software,timeout=10\" ! fakesink", mode, fake.id ().c_str ());
      g_autoptr (GError) error = NULL;
      GstElement *pipeline = gst_parse_launch (description, &error);
      g_assert_no_error (error);
      g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);

      // The second round shows that the same pipeline starts, and stops as fast, after a first
      // stop.
      for (guint round = 0; round < 2; round++)
        {
          gst_element_set_state (pipeline, GST_STATE_PLAYING);
          /* The streaming thread's capture waits for its trigger by then. */
          g_usleep (G_USEC_PER_SEC / 2);
          const gint64 start = g_get_monotonic_time ();
          g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_NULL), ==,
                           GST_STATE_CHANGE_SUCCESS);
          const gdouble seconds = (g_get_monotonic_time () - start) / 1e6;
          g_test_message ("mode %s, round %u: stopped in %.3f s", mode, round, seconds);
          // Far below the 10 s timeout, so a stop that waited for the capture to time out would
          // fail here.
          g_assert_cmpfloat (seconds, <, 2.0);

          GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
          if (message != NULL)
            {
              g_autoptr (GError) posted = NULL;
              gst_message_parse_error (message, &posted, NULL);
              g_error ("mode %s: the stop posted an error: %s", mode, posted->message);
            }
        }
      gst_object_unref (pipeline);
    }
}

int
main (int argc, char **argv)
{
  // The result is not needed: each test names its device by id, so none depends on being alone in
  // its network.
  fake_enter_own_network ();
  zel_test_gst_init (&argc, &argv);
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/aravis/gst/own-plugins", zel_test_gst_assert_own_plugins);
  g_test_add_func ("/aravis/gst/streams-and-renegotiates", test_streams_and_renegotiates);
  g_test_add_func ("/aravis/gst/bayer", test_bayer);
  g_test_add_func ("/aravis/gst/rgb", test_rgb);
  g_test_add_func ("/aravis/gst/lost-packets", test_lost_packets);
  g_test_add_func ("/aravis/gst/device-lost", test_device_lost);
  g_test_add_func ("/aravis/gst/stop-while-waiting-for-trigger", test_stop_while_waiting_for_trigger);

  return g_test_run ();
}
