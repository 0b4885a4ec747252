/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera "aravis" against fake GigE Vision cameras on 127.0.0.1, each
 * in a process of its own: properties as the device takes and refuses
 * them, frames byte for byte, triggers, lost packets, a device that goes
 * away and comes back, two devices at once.
 */

#include <linux/capability.h>
#include <sys/syscall.h>
#include <zel.h>

#include "zel-fake-fixture.h"
#include "zel-test-camera.h"
#include "zel-test-wait.h"
#include "zel-values.h"

#include <glib/gstdio.h>
#include <tiffio.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* Whether the test runs in a network of its own: the first device found
 * is then its own. */
static bool own_network;

static ZelCamera *
open_aravis (const FakeCamera &fake)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, "aravis", &error);

  g_assert_no_error (error);
  zel_camera_set_from_text (camera, "device", fake.id ().c_str (), &error);
  g_assert_no_error (error);
  return camera;
}

static void
set (ZelCamera *camera, const char *name, const char *value)
{
  g_autoptr (GError) error = NULL;

  zel_camera_set_from_text (camera, name, value, &error);
  g_assert_no_error (error);
}

static gchar *
get_text (ZelCamera *camera, const char *name)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);
  GValue value = G_VALUE_INIT;

  g_assert_nonnull (pspec);
  g_value_init (&value, pspec->value_type);
  g_object_get_property (G_OBJECT (camera), name, &value);
  gchar *text = zel_value_to_text (&value);
  g_value_unset (&value);
  return text;
}

/* ---- Properties ---- */

static void
test_properties (void)
{
  FakeCamera fake (fake_serial ("P"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);

  /* Read-only values as the device gives them. */
  g_autofree gchar *name = get_text (camera, "name");
  g_test_message ("name: %s", name);
  g_assert_true (strstr (name, fake.serial.c_str ()) != NULL);
  g_autofree gchar *width = get_text (camera, "sensor-width");
  g_assert_cmpstr (width, ==, "2048");
  g_autofree gchar *devices = get_text (camera, "devices");
  g_assert_true (strstr (devices, fake.id ().c_str ()) != NULL);
  g_autofree gchar *maximum = get_text (camera, "sensor-max-frame-rate");
  g_assert_cmpstr (maximum, ==, "1000");

  /* Writes read back as written; the device's own words for what it
   * does not take, and the value stays. */
  const std::string id = fake.id ();
  const struct
  {
    const char *name, *value, *read_back, *refusal;
  } cases[] = {
    { "exposure-time", "0.02", "0.02", NULL },
    { "exposure-time", "100", "0.02", "greater than allowed maximum" },
    { "frame-rate", "40", "40", NULL },
    { "frame-rate", "5000", "40", "greater than allowed maximum" },
    { "roi-x0", "16", "16", NULL },
    { "roi-width", "256", "256", NULL },
    { "roi-width", "5000", "256", "greater than allowed maximum" },
    { "sensor-horizontal-binning", "2", "2", NULL },
    { "sensor-vertical-binning", "4", "4", NULL },
    { "pixel-format", "mono16", "Mono16", NULL },
    { "sensor-bitdepth", NULL, "16", NULL },
    { "pixel-format", "bayer-rg8", "BayerRG8", NULL },
    { "pixel-format", "mono12-packed", "BayerRG8", "PixelFormat" },
    { "trigger-mode", "software", "software", NULL },
    { "trigger-mode", "external", "external", NULL },
    { "trigger-mode", "auto", "auto", NULL },
    { "feature-value", "1", "", "before “feature-value”" },
    { "feature", "GainRaw", "GainRaw", NULL },
    { "feature-value", "3", "3", NULL },
    { "feature-value", "30", "3", "greater than allowed maximum" },
    { "feature-value", "three", "3", "GainRaw" },
    { "feature", "NoSuchFeature", "GainRaw", "no feature “NoSuchFeature”" },
    { "feature", "TestBoolean", "TestBoolean", NULL },
    { "feature-value", "true", "true", NULL },
    { "feature", "PixelFormat", "PixelFormat", NULL },
    { "feature-value", "Mono8", "Mono8", NULL },
    { "pixel-format", NULL, "Mono8", NULL },
    { "feature-value", "RGB9", "Mono8", "RGB9" },
    { "feature", "Width", "Width", NULL },
    { "feature-value", "128", "128", NULL },
    { "roi-width", NULL, "128", NULL },
    { "device", "Aravis-Fake-none", id.c_str (), "not found" },
    { "packet-resend", "false", "false", NULL },
    { "buffer-count", "4", "4", NULL },
    { "timeout", "0.5", "0.5", NULL },
  };
  for (const auto &entry : cases)
    {
      g_autoptr (GError) error = NULL;

      g_test_message ("%s = %s", entry.name, entry.value != NULL ? entry.value : "(read)");
      if (entry.value != NULL)
        {
          /* A refusal is a warning that the call catches. */
          const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
          const gboolean taken = zel_camera_set_from_text (camera, entry.name, entry.value, &error);
          g_log_set_always_fatal (fatal);
          if (entry.refusal == NULL)
            g_assert_no_error (error);
          else
            {
              g_assert_false (taken);
              g_assert_nonnull (error);
              g_test_message ("refused: %s", error->message);
              g_assert_true (strstr (error->message, entry.refusal) != NULL);
            }
        }
      g_autofree gchar *text = get_text (camera, entry.name);
      g_assert_cmpstr (text, ==, entry.read_back);
    }

  /* They reached the device. */
  auto registers = fake.registers ();
  g_assert_cmpuint (registers["exposure-us"], ==, 20000);
  g_assert_cmpuint (registers["frame-period-us"], ==, 25000);
  g_assert_cmpuint (registers["x"], ==, 16);
  g_assert_cmpuint (registers["width"], ==, 128);
  g_assert_cmpuint (registers["binning-x"], ==, 2);
  g_assert_cmpuint (registers["binning-y"], ==, 4);
  g_assert_cmpuint (registers["gain"], ==, 3);

  /* The fake camera has no temperature sensor, and says so. */
  g_autoptr (GError) error = NULL;
  gdouble celsius = 0;
  g_assert_false (zel_camera_get_temperature (camera, &celsius, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED);
}

/* A camera without a device: it says so, and changes nothing. */
static void
test_no_device (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "aravis", &error);

  g_assert_no_error (error);
  const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  g_assert_false (zel_camera_set_from_text (camera, "device", "Aravis-Fake-missing", &error));
  g_log_set_always_fatal (fatal);
  g_assert_true (strstr (error->message, "Aravis-Fake-missing") != NULL);
  g_clear_error (&error);
  g_autofree gchar *device = get_text (camera, "device");
  g_assert_cmpstr (device, ==, "");
}

/* A device that another camera controls is refused at once, not left to
 * time out write by write; once let go, it is taken. Another program is
 * refused too, once Aravis's request for control has gone unanswered
 * (the fake camera does not answer it; a device that answers with a
 * refusal is refused at once). */
static void
test_device_taken (void)
{
  FakeCamera fake (fake_serial ("T"));
  g_autoptr (ZelCamera) first = open_aravis (fake);
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) second = zel_plugin_manager_get_camera (manager, "aravis", &error);

  g_assert_no_error (error);
  const gint64 began = g_get_monotonic_time ();
  const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  g_assert_false (zel_camera_set_from_text (second, "device", fake.id ().c_str (), &error));
  g_log_set_always_fatal (fatal);
  const gdouble seconds = (gdouble) (g_get_monotonic_time () - began) / G_USEC_PER_SEC;
  g_test_message ("%.3f s: %s", seconds, error->message);
  g_assert_true (strstr (error->message, "controlled by another") != NULL);
  g_assert_cmpfloat (seconds, <=, 0.5);
  g_clear_error (&error);

  const std::string device = "device=" + fake.id ();
  const gchar *argv[] = { ZEL_GRAB, "aravis", "--set", device.c_str (), "-n", "1", "-q", NULL };
  g_autoptr (GSubprocess) grab = g_subprocess_newv (
    argv, (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
    &error);
  g_assert_no_error (error);
  g_autofree gchar *err = NULL;
  g_subprocess_communicate_utf8 (grab, NULL, NULL, NULL, &err, &error);
  g_assert_no_error (error);
  g_test_message ("another program: %s", err);
  g_assert_cmpint (g_subprocess_get_exit_status (grab), ==, 1);
  g_assert_true (strstr (err, "controlled by another") != NULL);

  g_clear_object (&first);
  set (second, "device", fake.id ().c_str ());
  set (second, "exposure-time", "0.003");
  g_assert_cmpuint (fake.registers ()["exposure-us"], ==, 3000);
}

/* ---- Frames ---- */

/* Checks every byte of @frame against the fixture's pattern. */
static void
assert_pattern (const ZelFrame *frame, guint bx, guint by)
{
  const guint bytes_per_pixel = zel_pixel_format_get_bits_per_pixel (frame->format) / 8;

  g_assert_cmpuint (frame->camera_frame_id, !=, ZEL_FRAME_ID_NONE);
  for (guint row = 0; row < frame->height; row++)
    for (guint column = 0; column < frame->width; column++)
      for (guint b = 0; b < bytes_per_pixel; b++)
        {
          const guint8 expected = fake_pattern_byte (fake_block_id (frame->camera_frame_id),
                                                     frame->x, frame->y, column, row, bx, by,
                                                     bytes_per_pixel, b);
          const guint8 got = frame->data[row * frame->stride + column * bytes_per_pixel + b];
          if (got != expected)
            g_error ("frame %" G_GUINT64_FORMAT ": byte %u of pixel (%u, %u) is %u, not %u",
                     frame->camera_frame_id, b, column, row, got, expected);
        }
}

struct FrameCase
{
  const char *what;
  guint x, y, width, height, bx, by;
  const char *format;
  ZelPixelFormat expected_format;
  guint bits;
};

static const FrameCase frame_cases[] = {
  { "whole", 0, 0, 512, 512, 1, 1, "mono8", ZEL_PIXEL_FORMAT_MONO8, 8 },
  { "region", 10, 21, 64, 48, 1, 1, "mono8", ZEL_PIXEL_FORMAT_MONO8, 8 },
  { "binned region", 3, 5, 100, 30, 2, 3, "mono8", ZEL_PIXEL_FORMAT_MONO8, 8 },
  { "16 bits", 7, 9, 33, 17, 1, 1, "mono16", ZEL_PIXEL_FORMAT_MONO16, 16 },
  { "Bayer", 2, 4, 40, 20, 1, 1, "bayer-gb8", ZEL_PIXEL_FORMAT_BAYER_GB8, 8 },
  { "RGB", 6, 3, 37, 19, 1, 1, "rgb8", ZEL_PIXEL_FORMAT_RGB8, 8 },
};

static void
configure (ZelCamera *camera, const FrameCase &c, const char *frame_rate)
{
  g_autofree gchar *x = g_strdup_printf ("%u", c.x);
  g_autofree gchar *y = g_strdup_printf ("%u", c.y);
  g_autofree gchar *width = g_strdup_printf ("%u", c.width);
  g_autofree gchar *height = g_strdup_printf ("%u", c.height);
  g_autofree gchar *bx = g_strdup_printf ("%u", c.bx);
  g_autofree gchar *by = g_strdup_printf ("%u", c.by);

  set (camera, "sensor-horizontal-binning", bx);
  set (camera, "sensor-vertical-binning", by);
  set (camera, "roi-width", width);
  set (camera, "roi-height", height);
  set (camera, "roi-x0", x);
  set (camera, "roi-y0", y);
  set (camera, "pixel-format", c.format);
  set (camera, "frame-rate", frame_rate);
  set (camera, "exposure-time", "0.001");
}

/* Checks a frame of a recording; FALSE for one that says it is
 * incomplete. Aravis sizes its socket's buffer as the first frame comes,
 * so on a busy machine the kernel's default buffer may overflow with the
 * burst of a first frame from a device on the same host: only the first
 * frame of a recording may lack data. */
static gboolean
assert_case (const ZelFrame *frame, const FrameCase &c, gboolean first)
{
  if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
    {
      g_test_message ("frame %" G_GUINT64_FORMAT " (sequence %" G_GUINT64_FORMAT ") lacks %"
                      G_GSIZE_FORMAT " bytes", frame->camera_frame_id, frame->sequence,
                      frame->missing);
      g_assert_true (first);
      g_assert_cmpuint (frame->missing, >, 0);
      return FALSE;
    }
  g_assert_cmpuint (frame->missing, ==, 0);
  g_assert_cmpuint (frame->width, ==, c.width);
  g_assert_cmpuint (frame->height, ==, c.height);
  g_assert_cmpuint (frame->x, ==, c.x);
  g_assert_cmpuint (frame->y, ==, c.y);
  g_assert_cmpuint (frame->format, ==, c.expected_format);
  g_assert_cmpuint (frame->bits, ==, c.bits);
  g_assert_cmpint (frame->timestamp, !=, ZEL_FRAME_TIME_NONE);
  assert_pattern (frame, c.bx, c.by);
  return TRUE;
}

static void
test_frames_grabbed (void)
{
  FakeCamera fake (fake_serial ("G"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);

  for (const FrameCase &c : frame_cases)
    {
      g_autoptr (GError) error = NULL;

      g_test_message ("grab: %s", c.what);
      /* Slowly enough that the stream never runs out of buffers while
       * every byte is checked. */
      configure (camera, c, "20");
      ZelFrameLayout layout;
      g_assert_true (zel_camera_get_region_layout (camera, &layout, &error));
      g_assert_cmpuint (layout.width, ==, c.width);
      g_assert_cmpuint (layout.format, ==, c.expected_format);

      g_assert_true (zel_camera_start_recording (camera, &error));
      guint64 last_id = 0;
      gint64 last_time = 0;
      for (guint i = 0, whole = 0; whole < 3; i++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);

          g_assert_no_error (error);
          if (!assert_case (frame, c, i == 0))
            continue;
          if (whole++ > 0)
            {
              g_assert_cmpuint (frame->camera_frame_id, >, last_id);
              g_assert_cmpint (frame->timestamp, >, last_time);
            }
          last_id = frame->camera_frame_id;
          last_time = frame->timestamp;
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));
    }
}

struct Received
{
  std::mutex lock;
  std::vector<ZelFrame *> frames;
  std::atomic<guint> count { 0 };
  guint keep = 0;

  ~Received ()
  {
    for (ZelFrame *frame : frames)
      zel_frame_unref (frame);
  }
};

static void
on_frame (ZelCamera *, ZelFrame *frame, gpointer data)
{
  auto *received = static_cast<Received *> (data);
  std::lock_guard<std::mutex> hold (received->lock);

  if (received->frames.size () < received->keep)
    received->frames.push_back (zel_frame_copy (frame));
  received->count++;
}

static void
record (ZelCamera *camera, Received *received)
{
  g_autoptr (GError) error = NULL;

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_frame_callback (camera, on_frame, received, NULL, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
}

static void
test_frames_delivered (void)
{
  FakeCamera fake (fake_serial ("D"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);

  for (const FrameCase &c : frame_cases)
    {
      g_autoptr (GError) error = NULL;
      Received received;

      g_test_message ("delivery: %s", c.what);
      configure (camera, c, "100");
      received.keep = 5;
      record (camera, &received);
      zel_test_wait_until ([&] { return received.count.load () >= 5; });
      g_assert_true (zel_camera_stop_recording (camera, &error));
      zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);

      for (gsize i = 0; i < received.frames.size (); i++)
        {
          if (!assert_case (received.frames[i], c, i == 0))
            continue;
          /* A frame that the device sent and this host lost (the burst
           * of a first frame on a busy machine) is a gap in both. */
          if (i > 0)
            {
              g_assert_cmpuint (received.frames[i]->camera_frame_id, >,
                                received.frames[i - 1]->camera_frame_id);
              g_assert_cmpuint (received.frames[i]->sequence - received.frames[i - 1]->sequence, ==,
                                received.frames[i]->camera_frame_id -
                                received.frames[i - 1]->camera_frame_id);
            }
        }
    }
}

/* The device's own clock paces its frames at the rate set. */
static void
test_frame_rate (void)
{
  FakeCamera fake (fake_serial ("R"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;
  Received received;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "64");
  set (camera, "exposure-time", "0.002");
  set (camera, "frame-rate", "50");
  received.keep = 12;
  record (camera, &received);
  zel_test_wait_until ([&] { return received.count.load () >= 12; });
  g_assert_true (zel_camera_stop_recording (camera, &error));

  /* The rate reached the device, whose frames come without a gap, in
   * the order of its clock. How far apart they lie is the fake camera's
   * scheduling on a busy machine: printed, not checked. */
  g_assert_cmpuint (fake.registers ()["frame-period-us"], ==, 20000);
  const ZelFrame *first = received.frames.front (), *last = received.frames.back ();
  const guint64 frames = last->camera_frame_id - first->camera_frame_id;
  g_assert_cmpuint (frames, ==, received.frames.size () - 1);
  const gdouble period = (gdouble) (last->timestamp - first->timestamp) / (gdouble) frames / 1e9;
  g_test_message ("period on the device's clock: %.4f s", period);
  for (gsize i = 1; i < received.frames.size (); i++)
    g_assert_cmpint (received.frames[i]->timestamp, >, received.frames[i - 1]->timestamp);
}

/* ---- Triggers ---- */

static void
test_software_trigger (void)
{
  FakeCamera fake (fake_serial ("S"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;
  Received received;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "32");
  set (camera, "trigger-mode", "software");
  record (camera, &received);

  /* No trigger, no frame: a grab of another thread would not wait this
   * long for one at the free-running rate. */
  g_usleep (300 * 1000);
  g_assert_cmpuint (received.count.load (), ==, 0);

  constexpr guint triggers = 5;
  for (guint i = 0; i < triggers; i++)
    {
      g_assert_true (zel_camera_trigger (camera, &error));
      g_assert_no_error (error);
      zel_test_wait_until ([&] { return received.count.load () >= i + 1; });
    }
  g_usleep (300 * 1000);
  g_assert_cmpuint (received.count.load (), ==, triggers);
  g_assert_true (zel_camera_stop_recording (camera, &error));
}

/* A trigger from another thread while a grab waits. */
static void
test_trigger_while_grabbing (void)
{
  FakeCamera fake (fake_serial ("W"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "32");
  set (camera, "trigger-mode", "software");
  set (camera, "timeout", "5");
  g_assert_true (zel_camera_start_recording (camera, &error));
  GThread *trigger = g_thread_new ("trigger", [] (gpointer data) -> gpointer {
      auto *camera = static_cast<ZelCamera *> (data);
      g_usleep (100 * 1000);
      zel_camera_trigger (camera, NULL);
      return NULL;
    }, camera);
  g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
  g_thread_join (trigger);
  g_assert_no_error (error);
  g_assert_cmpuint (frame->status, ==, ZEL_FRAME_STATUS_COMPLETE);
  g_assert_true (zel_camera_stop_recording (camera, &error));
}

static void
test_external_trigger_timeout (void)
{
  FakeOptions options;
  options.trigger_frequency = 0;
  FakeCamera fake (fake_serial ("E"), options);
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "32");
  set (camera, "trigger-mode", "external");
  set (camera, "timeout", "0.3");
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_null (frame);
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT);
  g_test_message ("%s", error->message);
  g_assert_true (strstr (error->message, "0.3 s") != NULL);
  g_clear_error (&error);
  /* The recording goes on: a timeout is no failure of the device. */
  g_assert_true (zel_camera_is_recording (camera));
  g_assert_true (zel_camera_stop_recording (camera, &error));
}

/* A grab that waits for a trigger ends at once when another thread stops
 * the recording or cancels the grab, and the camera grabs again after. */
static void
test_grab_interrupted (void)
{
  FakeCamera fake (fake_serial ("I"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  /* The wake takes microseconds; the grab would wait out its 10 s. */
  const gint64 bound_us = (zel_test_memory_is_instrumented () ? 1000 : 100) * 1000;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "32");
  set (camera, "trigger-mode", "software");
  set (camera, "timeout", "10");
  for (const bool stop : { true, false })
    {
      g_autoptr (GError) error = NULL;
      g_autoptr (GCancellable) cancellable = g_cancellable_new ();
      std::atomic<gint64> interrupted { 0 };

      g_test_message ("%s", stop ? "a stop" : "a cancel");
      g_assert_true (zel_camera_start_recording (camera, &error));
      std::thread other ([&] {
        g_usleep (200 * 1000);
        interrupted = g_get_monotonic_time ();
        if (stop)
          g_assert_true (zel_camera_stop_recording (camera, NULL));
        else
          g_cancellable_cancel (cancellable);
      });
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, cancellable, &error);
      const gint64 ended = g_get_monotonic_time ();
      other.join ();
      g_assert_null (frame);
      g_test_message ("the grab ended %.1f ms after the %s: %s",
                      (ended - interrupted.load ()) / 1000.0, stop ? "stop" : "cancel",
                      error->message);
      if (stop)
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
      else
        g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_assert_cmpint (ended - interrupted.load (), <=, bound_us);
      g_clear_error (&error);

      /* It records, and grabs what a trigger takes. */
      if (stop)
        g_assert_true (zel_camera_start_recording (camera, &error));
      g_assert_true (zel_camera_is_recording (camera));
      std::thread trigger ([&] {
        g_usleep (100 * 1000);
        g_assert_true (zel_camera_trigger (camera, NULL));
      });
      g_autoptr (ZelFrame) next = zel_camera_grab_new_frame (camera, NULL, &error);
      trigger.join ();
      g_assert_no_error (error);
      assert_pattern (next, 1, 1);
      g_assert_true (zel_camera_stop_recording (camera, &error));
    }
}

/* ---- Features that a recording holds ---- */

/* A write through "feature" and "feature-value" that would change the
 * frames under a recording, or its acquisition, is refused, and says
 * why; the frames go on as they started. Other features are written. */
static void
test_features_held (void)
{
  FakeCamera fake (fake_serial ("H"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;
  Received received;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "32");
  set (camera, "frame-rate", "100");
  received.keep = 1000;
  record (camera, &received);
  zel_test_wait_until ([&] { return received.count.load () >= 2; });

  const struct
  {
    const char *feature, *value, *reason;
  } refused[] = {
    { "Width", "128", "size, format or region" },
    { "Height", "16", "size, format or region" },
    { "OffsetX", "8", "size, format or region" },
    { "PixelFormat", "Mono16", "size, format or region" },
    { "BinningHorizontal", "2", "size, format or region" },
    { "AcquisitionStop", "1", "runs the acquisition" },
    { "AcquisitionMode", "SingleFrame", "runs the acquisition" },
  };
  for (const auto &entry : refused)
    {
      set (camera, "feature", entry.feature);
      const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
      g_assert_false (zel_camera_set_from_text (camera, "feature-value", entry.value, &error));
      g_log_set_always_fatal (fatal);
      g_test_message ("%s: %s", entry.feature, error->message);
      g_assert_true (strstr (error->message, entry.feature) != NULL);
      g_assert_true (strstr (error->message, "during a recording") != NULL);
      g_assert_true (strstr (error->message, entry.reason) != NULL);
      g_clear_error (&error);
    }
  set (camera, "feature", "GainRaw");
  set (camera, "feature-value", "2");

  auto registers = fake.registers ();
  g_assert_cmpuint (registers["width"], ==, 64);
  g_assert_cmpuint (registers["height"], ==, 32);
  g_assert_cmpuint (registers["x"], ==, 0);
  g_assert_cmpuint (registers["binning-x"], ==, 1);
  g_assert_cmpuint (registers["gain"], ==, 2);
  g_autofree gchar *format = get_text (camera, "pixel-format");
  g_assert_cmpstr (format, ==, "Mono8");

  const guint before = received.count.load ();
  zel_test_wait_until ([&] { return received.count.load () >= before + 3; });
  g_assert_true (zel_camera_stop_recording (camera, &error));
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  g_assert_true (zel_camera_is_recording (camera) == FALSE);
  for (const ZelFrame *frame : received.frames)
    {
      g_assert_cmpuint (frame->width, ==, 64);
      g_assert_cmpuint (frame->height, ==, 32);
    }

  /* Stopped, the camera writes them. */
  set (camera, "feature", "Width");
  set (camera, "feature-value", "128");
  g_assert_cmpuint (fake.registers ()["width"], ==, 128);
}

/* ---- Lost packets ---- */

/* The bytes of @frame that no packet brought: those of each packet's
 * place, 1364 bytes of image a packet of 1400, that differ anywhere from
 * the fixture's pattern. */
static gsize
lost_bytes (const ZelFrame *frame)
{
  constexpr gsize block = 1400 - 36;
  const gsize row = frame->width;
  gsize lost = 0;

  g_assert_cmpuint (frame->stride, ==, row);
  for (gsize at = 0; at < frame->size; at += block)
    {
      const gsize length = MIN (block, frame->size - at);
      for (gsize i = at; i < at + length; i++)
        if (frame->data[i] != fake_pattern_byte (fake_block_id (frame->camera_frame_id), frame->x,
                                                 frame->y, (guint) (i % row), (guint) (i / row),
                                                 1, 1, 1, 0))
          {
            lost += length;
            break;
          }
    }
  return lost;
}

/* Grabbed and delivered alike, an incomplete frame says how many of its
 * bytes never came, to the byte; a whole one is whole. */
static void
test_lost_packets (void)
{
  for (const bool grabbed : { false, true })
    {
      FakeOptions options;
      options.loss = 0.02;
      FakeCamera fake (fake_serial ("L"), options);
      g_autoptr (ZelCamera) camera = open_aravis (fake);
      g_autoptr (GError) error = NULL;
      Received received;
      constexpr guint frames = 40;

      g_test_message ("%s", grabbed ? "grabbed" : "delivered");
      /* 12 packets a frame: about one frame in five loses one. */
      set (camera, "roi-width", "128");
      set (camera, "roi-height", "128");
      set (camera, "packet-size", "1400");
      set (camera, "packet-resend", "false");
      set (camera, "frame-rate", "100");
      /* Grabbed frames hold their stream buffers while they are kept. */
      set (camera, "buffer-count", "48");
      received.keep = frames;
      if (grabbed)
        {
          g_assert_true (zel_camera_start_recording (camera, &error));
          while (received.frames.size () < frames)
            {
              ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
              g_assert_no_error (error);
              received.frames.push_back (frame);
            }
        }
      else
        {
          record (camera, &received);
          zel_test_wait_until ([&] { return received.count.load () >= frames; });
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));

      guint incomplete = 0;
      for (const ZelFrame *frame : received.frames)
        {
          const gsize lost = lost_bytes (frame);
          g_assert_cmpuint (frame->missing, ==, lost);
          if (frame->status == ZEL_FRAME_STATUS_INCOMPLETE)
            {
              incomplete++;
              g_assert_cmpuint (frame->missing, >, 0);
              g_assert_false (zel_frame_is_complete (frame));
            }
          else
            {
              /* What is passed on as whole is whole. */
              g_assert_cmpuint (frame->missing, ==, 0);
              assert_pattern (frame, 1, 1);
            }
        }
      guint64 counted = 0, packets = 0;
      g_object_get (camera, "frames-incomplete", &counted, "packets-missing", &packets, NULL);
      g_test_message ("%u of %zu frames incomplete; the camera counted %" G_GUINT64_FORMAT
                      ", %" G_GUINT64_FORMAT " packets missing", incomplete,
                      received.frames.size (), counted, packets);
      g_assert_cmpuint (incomplete, >, 0);
      g_assert_cmpuint (incomplete, <, received.frames.size ());
      g_assert_cmpuint (counted, >=, incomplete);
      g_assert_cmpuint (packets, >=, counted);
    }
}

/* ---- Frames that never reach the consumer ---- */

struct Numbers
{
  std::mutex lock;
  std::vector<std::pair<guint64, guint64>> frames;   /* camera's id, sequence */
};

static void
on_frame_slowly (ZelCamera *, ZelFrame *frame, gpointer data)
{
  auto *numbers = static_cast<Numbers *> (data);
  {
    std::lock_guard<std::mutex> hold (numbers->lock);
    numbers->frames.emplace_back (frame->camera_frame_id, frame->sequence);
  }
  g_usleep (4000);
}

/* A consumer slower than the device, and two buffers: frames that the
 * device sent are lost in this host, grabbed or delivered. Their ids
 * show each gap, past the 65535 after which the fake camera, as GigE
 * Vision 1.x devices, numbers from 1 again, and the sequence numbers have
 * the same gaps, which the camera counts as dropped. */
static void
test_frames_lost_in_host (void)
{
  for (const bool grabbed : { false, true })
    {
      FakeCamera fake (fake_serial ("Q"));
      g_autoptr (ZelCamera) camera = open_aravis (fake);
      g_autoptr (GError) error = NULL;
      Numbers numbers;
      /* A fresh fake camera begins at 65400: 300 frames pass 65535. */
      constexpr guint64 span = 300;
      auto sent = [&] {
        std::lock_guard<std::mutex> hold (numbers.lock);
        return numbers.frames.size () >= 2 &&
               numbers.frames.back ().first - numbers.frames.front ().first >= span;
      };

      g_test_message ("%s", grabbed ? "grabbed" : "delivered");
      set (camera, "roi-width", "64");
      set (camera, "roi-height", "64");
      set (camera, "frame-rate", "500");
      set (camera, "buffer-count", "2");
      if (grabbed)
        {
          g_assert_true (zel_camera_start_recording (camera, &error));
          while (!sent ())
            {
              g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
              g_assert_no_error (error);
              on_frame_slowly (camera, frame, &numbers);
            }
        }
      else
        {
          g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
          zel_camera_set_frame_callback (camera, on_frame_slowly, &numbers, NULL, NULL);
          g_assert_true (zel_camera_start_recording (camera, &error));
          zel_test_wait_until (sent);
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));
      zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);

      const auto &frames = numbers.frames;
      guint64 gaps = 0;
      for (gsize i = 1; i < frames.size (); i++)
        {
          g_assert_cmpuint (frames[i].first, >, frames[i - 1].first);
          gaps += frames[i].first - frames[i - 1].first - 1;
          g_assert_cmpuint (frames[i].second - frames[0].second, ==,
                            frames[i].first - frames[0].first);
        }
      g_test_message ("%zu frames of %" G_GUINT64_FORMAT " received, ids %" G_GUINT64_FORMAT
                      " to %" G_GUINT64_FORMAT, frames.size (),
                      frames.back ().first - frames.front ().first + 1, frames.front ().first,
                      frames.back ().first);
      g_assert_cmpuint (frames.front ().first, <=, 65535);
      g_assert_cmpuint (frames.back ().first, >, 65535);
      g_assert_cmpuint (gaps, >, 0);
      g_assert_cmpuint (zel_camera_get_dropped_frames (camera), ==, gaps);
    }
}

/* ---- A device that goes away ---- */

struct Ended
{
  std::atomic<guint> count { 0 };
  std::atomic<guint> failures { 0 };   /* ends with a reason */
  std::mutex lock;
  GError *reason = NULL;   /* the first failure's */

  ~Ended () { g_clear_error (&reason); }
};

static void
on_ended (ZelCamera *, GError *reason, gpointer data)
{
  auto *ended = static_cast<Ended *> (data);
  std::lock_guard<std::mutex> hold (ended->lock);

  if (ended->reason == NULL && reason != NULL)
    ended->reason = g_error_copy (reason);
  if (reason != NULL)
    ended->failures++;
  ended->count++;
}

/* ---- Frames that hold the stream's buffers ---- */

/* A consumer that keeps the first frames it receives, and checks the
 * pixels of every whole frame that it sees. */
struct Kept
{
  std::mutex lock;
  std::vector<ZelFrame *> frames;
  std::atomic<guint> count { 0 };
  guint keep = 0;
  bool copied = false;              /* a kept frame was a copy */

  ~Kept () { release (); }

  void release ()
  {
    std::lock_guard<std::mutex> hold (lock);
    for (ZelFrame *frame : frames)
      zel_frame_unref (frame);
    frames.clear ();
  }

  /* The frames kept so far; no further frame is kept. */
  std::vector<ZelFrame *> take ()
  {
    std::lock_guard<std::mutex> hold (lock);
    keep = 0;
    return std::move (frames);
  }
};

static void
on_frame_kept (ZelCamera *, ZelFrame *frame, gpointer data)
{
  auto *kept = static_cast<Kept *> (data);

  if (frame->status == ZEL_FRAME_STATUS_COMPLETE)
    assert_pattern (frame, 1, 1);
  std::lock_guard<std::mutex> hold (kept->lock);
  if (kept->frames.size () < kept->keep)
    {
      ZelFrame *frame_kept = zel_frame_keep (frame);
      kept->copied |= frame_kept != frame;
      kept->frames.push_back (frame_kept);
    }
  kept->count++;
}

/* Checks the pixels of frames that were kept, the whole ones. */
static void
assert_kept (const std::vector<ZelFrame *> &frames)
{
  for (gsize i = 0; i < frames.size (); i++)
    {
      if (frames[i]->status == ZEL_FRAME_STATUS_COMPLETE)
        assert_pattern (frames[i], 1, 1);
      if (i > 0)
        g_assert_cmpuint (frames[i]->camera_frame_id, >, frames[i - 1]->camera_frame_id);
    }
}

/* A delivered frame is the stream's buffer itself, not a copy: kept, it
 * holds the buffer, and the stream goes on with the others. With every
 * buffer kept, no frame comes, whatever the timeout, and the recording
 * waits; a buffer given back from another thread brings frames again,
 * whole ones, and the frames that the device sent meanwhile are counted
 * as dropped. Frames kept past the stop and past the camera's drop keep
 * their pixels, and go cleanly. */
static void
test_frames_kept (void)
{
  FakeCamera fake (fake_serial ("B"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;
  Kept kept;

  set (camera, "roi-width", "64");
  set (camera, "roi-height", "48");
  set (camera, "frame-rate", "200");
  set (camera, "buffer-count", "3");
  set (camera, "timeout", "0.05");
  kept.keep = 3;
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_frame_callback (camera, on_frame_kept, &kept, NULL, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
  zel_test_wait_until ([&] { return kept.count.load () >= 3; });

  /* Every buffer is held: several timeouts pass without a frame, and
   * the recording goes on. */
  g_usleep (400 * 1000);
  g_assert_cmpuint (kept.count.load (), ==, 3);
  g_assert_true (zel_camera_is_recording (camera));
  g_assert_false (kept.copied);
  std::vector<ZelFrame *> first = kept.take ();
  g_assert_cmpuint (first.size (), ==, 3);
  assert_kept (first);
  const guint64 last_kept = first.back ()->camera_frame_id;

  /* One buffer back, from another thread: frames come again, the device
   * went on meanwhile. */
  std::thread ([&] { zel_frame_unref (first[0]); }).join ();
  first.erase (first.begin ());
  zel_test_wait_until ([&] { return kept.count.load () >= 13; });
  assert_kept (first);
  g_assert_cmpuint (zel_camera_get_dropped_frames (camera), >, 0);

  /* Frames kept past the stop, and past the drop. */
  {
    std::lock_guard<std::mutex> hold (kept.lock);
    kept.keep = 1;
  }
  zel_test_wait_until ([&] {
    std::lock_guard<std::mutex> hold (kept.lock);
    return kept.frames.size () == 1;
  });
  g_assert_true (zel_camera_stop_recording (camera, &error));
  std::vector<ZelFrame *> later = kept.take ();
  g_assert_cmpuint (later[0]->camera_frame_id, >, last_kept + 1);
  first.push_back (later[0]);
  assert_kept (first);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  g_clear_object (&camera);
  assert_kept (first);
  std::thread ([&] { zel_frame_unref (first[0]); }).join ();
  for (gsize i = 1; i < first.size (); i++)
    zel_frame_unref (first[i]);
}

/* Rounds of recordings, delivered and grabbed by turns, whose frames are
 * kept into the next round and let go while it records: each keeps its
 * pixels, the buffers of an ended stream go quietly, and the stream of
 * the running one still has all of its buffers to fill. A grab into the
 * caller's memory gives its buffer back at once. */
static void
test_frames_kept_across_rounds (void)
{
  FakeCamera fake (fake_serial ("C"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;
  std::vector<ZelFrame *> previous;

  set (camera, "roi-width", "32");
  set (camera, "roi-height", "24");
  set (camera, "frame-rate", "200");
  set (camera, "buffer-count", "3");
  for (guint round = 0; round < 12; round++)
    {
      const bool delivered = round % 2 == 0;
      Kept kept;

      kept.keep = 2;
      g_object_set (camera, "transfer-asynchronously", delivered, NULL);
      zel_camera_set_frame_callback (camera, delivered ? on_frame_kept : NULL, &kept, NULL,
                                     NULL);
      g_assert_true (zel_camera_start_recording (camera, &error));
      /* The last round's frames go while this one records. */
      assert_kept (previous);
      for (ZelFrame *frame : previous)
        zel_frame_unref (frame);
      previous.clear ();

      if (delivered)
        {
          zel_test_wait_until ([&] { return kept.count.load () >= 8; });
          previous = kept.take ();
        }
      else
        {
          for (guint i = 0; i < 2; i++)
            {
              previous.push_back (zel_camera_grab_new_frame (camera, NULL, &error));
              g_assert_no_error (error);
            }
          /* One buffer is left to the stream: grabs into the caller's
           * memory give it back each time. */
          const gsize size = zel_camera_get_frame_size (camera);
          g_autofree guint8 *memory = (guint8 *) g_malloc (size);
          for (guint i = 0; i < 6; i++)
            {
              g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory, size, NULL,
                                                                  &error);
              g_assert_no_error (error);
              g_assert_true (frame->data >= memory && frame->data < memory + size);
              if (frame->status == ZEL_FRAME_STATUS_COMPLETE)
                assert_pattern (frame, 1, 1);
            }
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));
      zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
      g_assert_false (kept.copied);
      g_assert_cmpuint (previous.size (), ==, 2);
      assert_kept (previous);
    }
  /* The last round's frames outlive the camera. */
  g_clear_object (&camera);
  assert_kept (previous);
  for (ZelFrame *frame : previous)
    zel_frame_unref (frame);
}

/* An asynchronous recording waits for its frames as long as they take:
 * its captures time out again and again while no trigger comes, and it
 * goes on; a trigger brings a frame. A stop while the capture waits
 * returns at once, whatever the timeout. */
static void
test_delivery_waits (void)
{
  FakeCamera fake (fake_serial ("W"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  /* The wake takes microseconds; the capture would wait out its 10 s. */
  const gint64 bound_us = (zel_test_memory_is_instrumented () ? 1000 : 100) * 1000;
  g_autoptr (GError) error = NULL;
  Ended ended;
  Kept kept;

  g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), &ended);
  set (camera, "roi-width", "64");
  set (camera, "roi-height", "32");
  set (camera, "trigger-mode", "software");
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_frame_callback (camera, on_frame_kept, &kept, NULL, NULL);
  for (const char *timeout : { "0.05", "10" })
    {
      set (camera, "timeout", timeout);
      g_assert_true (zel_camera_start_recording (camera, &error));
      g_usleep (400 * 1000);
      g_assert_true (zel_camera_is_recording (camera));
      g_assert_cmpuint (kept.count.load (), ==, 0);

      g_assert_true (zel_camera_trigger (camera, &error));
      zel_test_wait_until ([&] { return kept.count.load () == 1; });
      g_usleep (100 * 1000);

      const gint64 stopping = g_get_monotonic_time ();
      g_assert_true (zel_camera_stop_recording (camera, &error));
      const gint64 took = g_get_monotonic_time () - stopping;
      g_test_message ("timeout %s s: the stop took %.1f ms", timeout, took / 1000.0);
      g_assert_cmpint (took, <=, bound_us);
      /* The stop's own end, no failure: the timeouts ended nothing. */
      g_assert_cmpuint (ended.failures.load (), ==, 0);
      g_assert_cmpuint (ended.count.exchange (0), ==, 1);
      kept.count = 0;
    }
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
}

/* What the camera knows of each frame beside its pixels: the names of
 * its values, in their order, the exposure time and the gain. */
struct Values
{
  std::mutex lock;
  std::vector<std::string> names;
  std::vector<std::pair<gdouble, gdouble>> values;   /* exposure time, gain */
};

static void
note_values (const ZelFrame *frame, Values *values)
{
  g_auto (GStrv) names = zel_frame_get_meta_names (frame);
  g_autofree gchar *joined = g_strjoinv (",", names);
  const GValue *exposure = zel_frame_get_meta (frame, "exposure-time");
  const GValue *gain = zel_frame_get_meta (frame, "gain");
  std::lock_guard<std::mutex> hold (values->lock);

  values->names.push_back (joined);
  values->values.emplace_back (exposure != NULL ? g_value_get_double (exposure) : -1,
                               gain != NULL ? g_value_get_double (gain) : -1);
}

static void
on_frame_values (ZelCamera *, ZelFrame *frame, gpointer data)
{
  note_values (frame, static_cast<Values *> (data));
}

/* The fake device sends no chunk data: frames carry the exposure time
 * and the gain in use, grabbed and delivered alike, and an exposure
 * written during the recording in the frames after. */
static void
test_frame_values (void)
{
  FakeCamera fake (fake_serial ("V"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);

  set (camera, "roi-width", "32");
  set (camera, "roi-height", "16");
  set (camera, "frame-rate", "100");
  set (camera, "feature", "GainRaw");
  set (camera, "feature-value", "3");
  for (const bool grabbed : { true, false })
    {
      g_autoptr (GError) error = NULL;
      Values values;
      auto noted = [&] {
        std::lock_guard<std::mutex> hold (values.lock);
        return values.values.size ();
      };
      auto wait_for = [&] (gsize count) {
        while (grabbed && noted () < count)
          {
            g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
            g_assert_no_error (error);
            note_values (frame, &values);
          }
        zel_test_wait_until ([&] { return noted () >= count; });
      };

      g_test_message ("%s", grabbed ? "grabbed" : "delivered");
      g_object_set (camera, "transfer-asynchronously", !grabbed, NULL);
      zel_camera_set_frame_callback (camera, grabbed ? NULL : on_frame_values, &values, NULL,
                                     NULL);
      set (camera, "exposure-time", "0.002");
      g_assert_true (zel_camera_start_recording (camera, &error));
      wait_for (1);
      /* A frame that starts after the write carries the new exposure. */
      set (camera, "exposure-time", "0.004");
      const gsize written = noted ();
      wait_for (written + 3);
      g_assert_true (zel_camera_stop_recording (camera, &error));
      zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);

      std::lock_guard<std::mutex> hold (values.lock);
      for (gsize i = 0; i < values.values.size (); i++)
        {
          g_assert_cmpstr (values.names[i].c_str (), ==, "exposure-time,gain");
          g_assert_cmpfloat_with_epsilon (values.values[i].second, 3, 1e-9);
          const gdouble exposure = values.values[i].first;
          if (i == 0)
            g_assert_cmpfloat_with_epsilon (exposure, 0.002, 1e-9);
          else if (i + 1 == values.values.size ())
            g_assert_cmpfloat_with_epsilon (exposure, 0.004, 1e-9);
          else
            g_assert_true (G_APPROX_VALUE (exposure, 0.002, 1e-9) ||
                           G_APPROX_VALUE (exposure, 0.004, 1e-9));
        }
    }
}

static void
test_device_lost (void)
{
  const std::string serial = fake_serial ("K");
  auto fake = std::make_unique<FakeCamera> (serial);
  g_autoptr (ZelCamera) camera = open_aravis (*fake);
  g_autoptr (GError) error = NULL;
  Ended ended;
  Received received;

  g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), &ended);
  set (camera, "roi-width", "64");
  set (camera, "roi-height", "64");
  record (camera, &received);
  zel_test_wait_until ([&] { return received.count.load () >= 3; });

  const gint64 killed = g_get_monotonic_time ();
  fake->kill ();
  zel_test_wait_until ([&] { return ended.count.load () > 0 && !zel_camera_is_recording (camera); },
                       10 * 1000);
  const gdouble seconds = (gdouble) (g_get_monotonic_time () - killed) / G_USEC_PER_SEC;
  g_test_message ("the recording ended %.2f s after the device went away: %s", seconds,
                  ended.reason->message);
  g_assert_error (ended.reason, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_true (strstr (ended.reason->message, serial.c_str ()) != NULL);
  g_assert_true (g_str_has_suffix (ended.reason->message, "went away during the recording"));
  g_assert_false (zel_camera_is_recording (camera));
  g_assert_cmpuint (ended.count.load (), ==, 1);
  g_assert_cmpuint (ended.failures.load (), ==, 1);

  /* Without the device a start fails and says why. */
  g_assert_false (zel_camera_stop_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
  g_clear_error (&error);
  g_assert_false (zel_camera_start_recording (camera, &error));
  g_assert_nonnull (error);
  g_test_message ("a start without the device: %s", error->message);
  g_clear_error (&error);

  /* The device comes back: the same camera takes it up again. */
  fake = std::make_unique<FakeCamera> (serial);
  const guint before = received.count.load ();
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
  zel_test_wait_until ([&] { return received.count.load () >= before + 3; });
  g_assert_true (zel_camera_stop_recording (camera, &error));
  /* The stop's own end, without a reason. */
  g_assert_cmpuint (ended.count.load (), ==, 2);
  g_assert_cmpuint (ended.failures.load (), ==, 1);

  /* A grab of a synchronous recording fails as well, and ends it. */
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  g_object_set (camera, "transfer-asynchronously", FALSE, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_no_error (error);
  fake->kill ();
  for (guint i = 0; i < 100 && error == NULL; i++)
    {
      ZelFrame *next = zel_camera_grab_new_frame (camera, NULL, &error);
      if (next != NULL)
        zel_frame_unref (next);
    }
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_test_message ("a grab after the device went away: %s", error->message);
  g_assert_false (zel_camera_is_recording (camera));
  g_assert_cmpuint (ended.count.load (), ==, 3);
  g_assert_cmpuint (ended.failures.load (), ==, 2);
}

/* zel-grab, recording or grabbing, exits with status 1 and the reason
 * when the device goes away. */
static void
test_device_lost_zel_grab (void)
{
  const std::string serial = fake_serial ("J");
  const std::string device = "device=Aravis-Fake-" + serial;
  /* The first device found, too, is named by its id. */
  const struct
  {
    const char *mode;
    const char *device;
  } cases[] = {
    { "--async", device.c_str () },
    { "--frames=0", device.c_str () },
    { "--frames=0", own_network ? "device=" : device.c_str () },
  };

  for (const auto &c : cases)
    {
      const char *mode = c.mode;
      FakeCamera fake (serial);
      const gchar *argv[] = { ZEL_GRAB, "aravis", "--set", c.device, "--set",
                              "roi-width=64", "--set", "roi-height=64", mode,
                              "--duration=60", "-q", NULL };
      g_autoptr (GError) error = NULL;
      g_autoptr (GSubprocess) grab = g_subprocess_newv (
        argv, (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error);
      g_assert_no_error (error);

      g_usleep (G_USEC_PER_SEC);
      fake.kill ();
      const gint64 killed = g_get_monotonic_time ();
      g_autofree gchar *err = NULL;
      g_subprocess_communicate_utf8 (grab, NULL, NULL, NULL, &err, &error);
      g_assert_no_error (error);
      g_test_message ("zel-grab %s, %.1f s after the device went away: %s", mode,
                      (g_get_monotonic_time () - killed) / 1e6, err);
      g_assert_true (g_subprocess_get_if_exited (grab));
      g_assert_cmpint (g_subprocess_get_exit_status (grab), ==, 1);
      g_assert_true (strstr (err, ("“Aravis-Fake-" + serial + "”").c_str ()) != NULL);
      g_assert_true (strstr (err, "went away") != NULL);
    }
}

/* A scratch folder for a tool's files, removed with what it holds. */
struct ToolDir
{
  gchar *path = g_dir_make_tmp ("zel-aravis-XXXXXX", NULL);

  ~ToolDir ()
  {
    GDir *dir = g_dir_open (path, 0, NULL);
    for (const gchar *name; dir != NULL && (name = g_dir_read_name (dir)) != NULL;)
      {
        g_autofree gchar *file = g_build_filename (path, name, NULL);
        g_unlink (file);
      }
    if (dir != NULL)
      g_dir_close (dir);
    g_rmdir (path);
    g_free (path);
  }

  /* The bytes that the folder's files hold, and how many there are. */
  guint64 bytes (guint *files = NULL) const
  {
    GDir *dir = g_dir_open (path, 0, NULL);
    guint64 total = 0;
    guint count = 0;

    for (const gchar *name; dir != NULL && (name = g_dir_read_name (dir)) != NULL; count++)
      {
        g_autofree gchar *file = g_build_filename (path, name, NULL);
        GStatBuf status;
        if (g_stat (file, &status) == 0)
          total += (guint64) status.st_size;
      }
    if (dir != NULL)
      g_dir_close (dir);
    if (files != NULL)
      *files = count;
    return total;
  }
};

/* zel-grab on @device in @dir, its output and errors in pipes. */
static GSubprocess *
spawn_zel_grab (const gchar                    *dir,
                const std::string              &device,
                const std::vector<const char *> &args)
{
  const std::string set_device = "device=" + device;
  std::vector<const gchar *> argv = { ZEL_GRAB, "aravis", "--set", set_device.c_str (),
                                      "--region", "0,0,64,64" };
  g_autoptr (GError) error = NULL;
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (
    (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));

  argv.insert (argv.end (), args.begin (), args.end ());
  argv.push_back (NULL);
  g_subprocess_launcher_set_cwd (launcher, dir);
  GSubprocess *grab = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  g_assert_no_error (error);
  return grab;
}

/* The pages of the TIFF stack at @path, each checked to hold 64 × 64
 * frames of the fixture's pattern (whatever the frame's number). */
static guint
fake_stack_pages (const gchar *path)
{
  /* ImageJ's tags are unknown to libtiff, which says so. */
  TIFFSetWarningHandler (NULL);
  TIFF *tiff = TIFFOpen (path, "r");
  guint pages = 0;

  g_assert_nonnull (tiff);
  do
    {
      guint32 width = 0, height = 0;
      std::vector<guint8> row (64);

      TIFFGetField (tiff, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField (tiff, TIFFTAG_IMAGELENGTH, &height);
      g_assert_cmpuint (width, ==, 64);
      g_assert_cmpuint (height, ==, 64);
      for (guint32 y = 0; y < height; y += 21)
        {
          g_assert_cmpint (TIFFReadScanline (tiff, row.data (), y, 0), ==, 1);
          for (guint x = 1; x < 64; x++)
            g_assert_cmpuint ((guint8) (row[x] - row[0]), ==, x);
        }
      pages++;
    }
  while (TIFFReadDirectory (tiff));
  TIFFClose (tiff);
  return pages;
}

/* What a GenICam user runs: zel-grab of RGB8 frames at the pace of its
 * own software triggers into a TIFF of RGB pages, the fixture's pattern
 * in them red first, and the stream's numbers in the summary (the packet
 * size that was set, the packets missing, those resent where the camera
 * counts them). */
static void
test_zel_grab_colour_triggered (void)
{
  FakeCamera fake (fake_serial ("U"));
  ToolDir dir;
  g_autoptr (GError) error = NULL;
  g_autoptr (GSubprocess) grab = spawn_zel_grab (
    dir.path, fake.id (), { "--set", "pixel-format=rgb8", "--set", "packet-size=1400", "--trigger",
                            "software", "--trigger-rate", "20", "--timeout", "5", "-n", "3", "-o",
                            "rgb.tif" });
  g_autofree gchar *out = NULL;
  g_autofree gchar *err = NULL;

  g_subprocess_communicate_utf8 (grab, NULL, NULL, &out, &err, &error);
  g_assert_no_error (error);
  g_test_message ("out: %s", out);
  g_assert_cmpstr (err, ==, "");
  g_assert_cmpint (g_subprocess_get_exit_status (grab), ==, 0);
  g_assert_true (g_str_has_prefix (out, "grabbed 3 frames of 64 × 64 at 8 bits in "));
  g_assert_true (g_regex_match_simple ("^stream: [0-9]+ frames incomplete; packets of 1400 bytes: "
                                       "[0-9]+ missing(, [0-9]+ resent)?$", out, G_REGEX_MULTILINE,
                                       G_REGEX_MATCH_DEFAULT));
  g_assert_cmpuint (fake.registers ()["trigger-mode"], ==, 1);

  g_autofree gchar *path = g_build_filename (dir.path, "rgb.tif", NULL);
  TIFFSetWarningHandler (NULL);
  TIFF *tiff = TIFFOpen (path, "r");
  guint pages = 0;
  g_assert_nonnull (tiff);
  do
    {
      guint16 samples = 0, photometric = 0, bits = 0;
      std::vector<guint8> row (64 * 3);

      TIFFGetField (tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
      TIFFGetField (tiff, TIFFTAG_PHOTOMETRIC, &photometric);
      TIFFGetField (tiff, TIFFTAG_BITSPERSAMPLE, &bits);
      g_assert_cmpuint (samples, ==, 3);
      g_assert_cmpuint (photometric, ==, PHOTOMETRIC_RGB);
      g_assert_cmpuint (bits, ==, 8);
      g_assert_cmpint (TIFFReadScanline (tiff, row.data (), 5, 0), ==, 1);
      for (guint x = 0; x < 64; x++)
        for (guint c = 0; c < 3; c++)
          g_assert_cmpuint ((guint8) (row[3 * x + c] - row[0]), ==, (guint8) (x + 64 * c));
      pages++;
    }
  while (TIFFReadDirectory (tiff));
  TIFFClose (tiff);
  g_assert_cmpuint (pages, ==, 3);
}

/* A device that goes away under zel-grab: the frames grabbed before stay,
 * in a whole file, and the report's time is the time that they took, as
 * its rate is, not the run's until the loss was found out; the exit status
 * is 1, with the reason. */
static void
test_device_lost_zel_grab_keeps_frames (void)
{
  const struct
  {
    std::vector<const char *> args;
    const char *report;     /* the report's first word */
    const char *file;       /* what it writes, NULL: nothing */
  } cases[] = {
    { { "--frames=0", "--frame-rate=20", "-o", "kept.tif" }, "grabbed", "kept.tif" },
    { { "--async", "--frame-rate=20", "--duration=60" }, "received", NULL },
  };

  for (const auto &c : cases)
    {
      FakeCamera fake (fake_serial ("G"));
      ToolDir dir;
      g_autoptr (GError) error = NULL;

      g_test_message ("zel-grab %s", c.args[0]);
      const gint64 spawned = g_get_monotonic_time ();
      g_autoptr (GSubprocess) grab = spawn_zel_grab (dir.path, fake.id (), c.args);

      /* Frames go to the file's temporary; a recording gets two seconds. */
      if (c.file != NULL)
        zel_test_wait_until ([&] { return dir.bytes () >= 10 * 64 * 64; }, 10 * 1000);
      else
        g_usleep (2 * G_USEC_PER_SEC);
      const gint64 killed = g_get_monotonic_time ();
      fake.kill ();

      g_autofree gchar *out = NULL;
      g_autofree gchar *err = NULL;
      g_subprocess_communicate_utf8 (grab, NULL, NULL, &out, &err, &error);
      g_assert_no_error (error);
      g_test_message ("out: %s", out);
      g_test_message ("err: %s", err);
      g_assert_true (g_subprocess_get_if_exited (grab));
      g_assert_cmpint (g_subprocess_get_exit_status (grab), ==, 1);
      g_assert_true (strstr (err, fake.serial.c_str ()) != NULL);
      g_assert_true (strstr (err, "went away") != NULL);

      g_autofree gchar *pattern = g_strdup_printf (
        "^%s ([0-9]+) frames .*in ([0-9.]+) s: ([0-9.]+) fps", c.report);
      g_autoptr (GRegex) report = g_regex_new (pattern, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
      g_autoptr (GMatchInfo) match = NULL;
      g_assert_true (g_regex_match (report, out, G_REGEX_MATCH_DEFAULT, &match));
      g_autofree gchar *counted = g_match_info_fetch (match, 1);
      g_autofree gchar *took = g_match_info_fetch (match, 2);
      g_autofree gchar *rated = g_match_info_fetch (match, 3);
      const guint frames = (guint) atoi (counted);
      const gdouble seconds = g_ascii_strtod (took, NULL);
      const gdouble rate = g_ascii_strtod (rated, NULL);

      /* The frames came before the device went away; the rate, measured
       * between the first frame and the last, fits the time. */
      g_assert_cmpuint (frames, >=, 2);
      g_assert_cmpfloat (seconds, <=, (killed - spawned) / 1e6 + 0.2);
      g_assert_cmpfloat (rate * seconds, >=, 0.9 * (frames - 1));
      g_assert_cmpfloat (rate * seconds, <=, 1.5 * frames);

      guint files = 0;
      dir.bytes (&files);
      if (c.file == NULL)
        {
          g_assert_cmpuint (files, ==, 0);
          continue;
        }
      /* One whole stack, no temporary beside it, of the frames reported. */
      g_autofree gchar *kept = g_strdup_printf ("(kept the %u frames grabbed before)\n", frames);
      g_assert_true (g_str_has_suffix (err, kept));
      g_assert_cmpuint (files, ==, 1);
      g_autofree gchar *path = g_build_filename (dir.path, c.file, NULL);
      g_assert_cmpuint (fake_stack_pages (path), ==, frames);
    }
}

/* A device that stalls for longer than a grab waits by default: a run
 * with a --timeout above the stall goes on (and an interrupt ends it as
 * usual), one with a --timeout below it ends, keeping its frames. */
static void
test_stall_zel_grab_timeout (void)
{
  constexpr guint STALL_MS = 1200;
  constexpr guint64 FRAME = 13 + 64 * 64;   /* "P5\n64 64\n255\n" and the pixels */
  const struct
  {
    const char *timeout;
    gint status;
    const char *message;
  } cases[] = {
    { "--timeout=10", 130, "zel-grab: interrupted: kept the " },
    { "--timeout=0.3", 1, " (kept the " },
  };

  for (const auto &c : cases)
    {
      FakeCamera fake (fake_serial ("T"));
      ToolDir dir;
      g_autoptr (GError) error = NULL;

      g_test_message ("zel-grab %s, a stall of %u ms", c.timeout, STALL_MS);
      g_autoptr (GSubprocess) grab = spawn_zel_grab (
        dir.path, fake.id (), { "--frames=0", c.timeout, "-o", "stall.pgm" });
      zel_test_wait_until ([&] { return dir.bytes () >= 5 * FRAME; }, 10 * 1000);
      fake.stall (STALL_MS);
      const guint64 before = dir.bytes ();

      if (c.status == 130)
        {
          /* Frames again after the stall, into the same file. */
          zel_test_wait_until ([&] { return dir.bytes () >= before + 5 * FRAME; }, 10 * 1000);
          g_subprocess_send_signal (grab, SIGINT);
        }
      g_autofree gchar *out = NULL;
      g_autofree gchar *err = NULL;
      g_subprocess_communicate_utf8 (grab, NULL, NULL, &out, &err, &error);
      g_assert_no_error (error);
      g_test_message ("err: %s", err);
      g_assert_true (g_subprocess_get_if_exited (grab));
      g_assert_cmpint (g_subprocess_get_exit_status (grab), ==, c.status);
      g_assert_true (strstr (err, c.message) != NULL);

      /* Whole frames, those of the report. */
      guint files = 0;
      const guint64 bytes = dir.bytes (&files);
      g_assert_cmpuint (files, ==, 1);
      g_assert_cmpuint (bytes % FRAME, ==, 0);
      g_autofree gchar *kept = g_strdup_printf ("kept the %" G_GUINT64_FORMAT " frames", bytes / FRAME);
      g_assert_true (strstr (err, kept) != NULL);
      if (c.status == 130)
        g_assert_cmpuint (bytes, >=, before + 5 * FRAME);
    }
}

/* ---- A device that does not answer ---- */

enum class Call
{
  START,
  STOP,
  GRAB,
  TRIGGER,
  READ,
  WRITE,
  DROP,
};

/* Every call on a device that went away or hangs returns within the
 * camera's timeout and a second, and fails where it needs the device; a
 * drop does not wait for it. What the device is told as it is let go
 * goes on in the background. */
static void
test_device_silent (void)
{
  constexpr gdouble timeout = 0.5;
  const struct
  {
    const char *what;
    Call call;
  } calls[] = {
    { "start", Call::START }, { "stop", Call::STOP }, { "grab", Call::GRAB },
    { "trigger", Call::TRIGGER }, { "read", Call::READ }, { "write", Call::WRITE },
    { "drop", Call::DROP },
  };

  for (const bool killed : { true, false })
    for (const auto &entry : calls)
      {
        FakeCamera fake (fake_serial ("Z"));
        ZelCamera *camera = open_aravis (fake);
        g_autoptr (GError) error = NULL;
        Received received;

        set (camera, "roi-width", "64");
        set (camera, "roi-height", "32");
        set (camera, "timeout", "0.5");
        /* Without a trigger no frame waits in the stream for a grab. */
        if (entry.call == Call::TRIGGER || entry.call == Call::GRAB)
          set (camera, "trigger-mode", "software");
        if (entry.call == Call::STOP || entry.call == Call::DROP)
          {
            record (camera, &received);
            zel_test_wait_until ([&] { return received.count.load () >= 2; });
          }
        else if (entry.call != Call::START)
          g_assert_true (zel_camera_start_recording (camera, &error));
        if (entry.call == Call::GRAB)
          {
            g_assert_true (zel_camera_trigger (camera, &error));
            g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
            g_assert_no_error (error);
          }

        if (killed)
          fake.kill ();
        else
          fake.stop ();
        const gint64 began = g_get_monotonic_time ();
        gboolean done = TRUE;
        const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
        switch (entry.call)
          {
          case Call::START:
            done = zel_camera_start_recording (camera, &error);
            break;
          case Call::STOP:
            zel_camera_stop_recording (camera, &error);
            break;
          case Call::GRAB:
            {
              g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
              done = frame != NULL;
            }
            break;
          case Call::TRIGGER:
            done = zel_camera_trigger (camera, &error);
            break;
          case Call::READ:
            g_free (get_text (camera, "exposure-time"));
            break;
          case Call::WRITE:
            done = zel_camera_set_from_text (camera, "exposure-time", "0.002", &error);
            break;
          case Call::DROP:
            g_clear_object (&camera);
            break;
          }
        g_log_set_always_fatal (fatal);
        const gdouble seconds = (gdouble) (g_get_monotonic_time () - began) / G_USEC_PER_SEC;
        g_test_message ("%s of a %s device: %.3f s%s%s", entry.what, killed ? "killed" : "stopped",
                        seconds, error != NULL ? ": " : "", error != NULL ? error->message : "");
        if (entry.call == Call::DROP)
          /* It waits 50 ms for the device at most; the rest is the
           * delivery thread's end, and what load adds. */
          g_assert_cmpfloat (seconds, <=, 0.5);
        else
          g_assert_cmpfloat (seconds, <=, timeout + 1);
        if (entry.call != Call::STOP && entry.call != Call::READ && entry.call != Call::DROP)
          {
            g_assert_false (done);
            g_assert_nonnull (error);
          }
        if (camera != NULL)
          {
            zel_camera_stop_recording (camera, NULL);
            zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
            g_object_unref (camera);
          }
      }
}

/* ---- Two devices ---- */

static void
test_two_devices (void)
{
  if (!own_network)
    {
      g_test_skip ("two devices need two addresses: no network namespace for 127.0.0.2");
      return;
    }
  FakeOptions on_second;
  on_second.address = "127.0.0.2";
  FakeCamera first_fake (fake_serial ("A")), second_fake (fake_serial ("B"), on_second);
  g_autoptr (ZelCamera) first = open_aravis (first_fake);
  g_autoptr (ZelCamera) second = open_aravis (second_fake);
  g_autoptr (GError) error = NULL;
  Received first_frames, second_frames;

  set (first, "roi-width", "64");
  set (first, "roi-height", "16");
  set (second, "roi-width", "32");
  set (second, "roi-height", "8");
  first_frames.keep = second_frames.keep = 1;
  record (first, &first_frames);
  record (second, &second_frames);
  zel_test_wait_until ([&] {
    return first_frames.count.load () >= 10 && second_frames.count.load () >= 10;
  });
  g_assert_true (zel_camera_stop_recording (first, &error));
  g_assert_true (zel_camera_stop_recording (second, &error));
  g_assert_cmpuint (first_frames.frames[0]->width, ==, 64);
  g_assert_cmpuint (second_frames.frames[0]->width, ==, 32);
  g_autofree gchar *first_name = get_text (first, "name");
  g_autofree gchar *second_name = get_text (second, "name");
  g_assert_true (strstr (first_name, first_fake.serial.c_str ()) != NULL);
  g_assert_true (strstr (second_name, second_fake.serial.c_str ()) != NULL);
}

/* ---- The reference's example ---- */

/* The program that runs on the mock camera runs here with nothing changed
 * but the name: in this test's own network, the fake camera is the first
 * device found. */
static void
test_example (void)
{
  if (!own_network)
    {
      g_test_skip ("the first device found may be another test's: no network of this test's own");
      return;
    }
  FakeCamera fake (fake_serial ("X"));
  const gchar *argv[] = { EXAMPLE_ANY_CAMERA, "aravis", NULL };
  g_autofree gchar *out = NULL;
  gint status = 0;
  g_autoptr (GError) error = NULL;

  g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &status,
                &error);
  g_assert_no_error (error);
  g_test_message ("%s", out);
  g_spawn_check_wait_status (status, &error);
  g_assert_no_error (error);
  g_assert_true (strstr (out, fake.serial.c_str ()) != NULL);
  g_assert_true (strstr (out, "frame 2: 320 × 240, complete") != NULL);
}


/* ---- What a GenICam user reads and sets ---- */

/* A camera opens its device in a known state, whatever the last program
 * left on it: a trigger left on, a region, a binning, another
 * acquisition mode. */
static void
test_known_state (void)
{
  FakeCamera fake (fake_serial ("K"));
  {
    g_autoptr (ZelCamera) left = open_aravis (fake);
    const char *const settings[][2] = {
      { "feature", "TriggerSource" }, { "feature-value", "Software" },
      { "feature", "TriggerMode" }, { "feature-value", "On" },
      { "feature", "AcquisitionMode" }, { "feature-value", "SingleFrame" },
      { "sensor-horizontal-binning", "2" }, { "roi-x0", "8" }, { "roi-width", "64" },
      { "roi-height", "32" }, { "pixel-format", "Mono16" },
    };
    for (const auto &setting : settings)
      set (left, setting[0], setting[1]);
    g_autofree gchar *mode = get_text (left, "trigger-mode");
    g_assert_cmpstr (mode, ==, "software");
  }
  g_assert_cmpuint (fake.registers ()["trigger-mode"], ==, 1);

  g_autoptr (ZelCamera) camera = open_aravis (fake);
  const char *const expected[][2] = {
    { "trigger-mode", "auto" }, { "sensor-horizontal-binning", "1" }, { "roi-x0", "0" },
    { "roi-width", "2048" }, { "roi-height", "2048" },
    /* Formats that zel records are the device's to keep. */
    { "pixel-format", "Mono16" },
  };
  for (const auto &entry : expected)
    {
      g_autofree gchar *text = get_text (camera, entry[0]);
      g_test_message ("%s: %s", entry[0], text);
      g_assert_cmpstr (text, ==, entry[1]);
    }
  set (camera, "feature", "AcquisitionMode");
  g_autofree gchar *acquisition = get_text (camera, "feature-value");
  g_assert_cmpstr (acquisition, ==, "Continuous");
  g_assert_cmpuint (fake.registers ()["trigger-mode"], ==, 0);

  /* It grabs, at once. */
  set (camera, "roi-width", "64");
  set (camera, "roi-height", "16");
  g_autoptr (GError) error = NULL;
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
  for (int i = 0; i < 3; i++)
    {
      ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
      g_assert_no_error (error);
      g_assert_cmpuint (frame->width, ==, 64);
      zel_frame_unref (frame);
    }
  g_assert_true (zel_camera_stop_recording (camera, &error));

  /* A device named anew under the same id keeps what the camera set. */
  set (camera, "device", fake.id ().c_str ());
  g_autofree gchar *width = get_text (camera, "roi-width");
  g_assert_cmpstr (width, ==, "64");
}

/* "pixel-format" takes the device's GenICam names, and zel's; a name the
 * device does not offer is refused with the choices it offers. */
static void
test_pixel_format_names (void)
{
  FakeCamera fake (fake_serial ("F"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  const struct
  {
    const char *value, *read_back, *bits;
    gboolean taken;
  } cases[] = {
    { "Mono16", "Mono16", "16", TRUE },
    { "Mono8", "Mono8", "8", TRUE },
    { "BayerGB8", "BayerGB8", "8", TRUE },
    { "mono16", "Mono16", "16", TRUE },
    { "bayer-rg8", "BayerRG8", "8", TRUE },
    { "Mono12", "BayerRG8", "8", FALSE },
    { "Mono14", "BayerRG8", "8", FALSE },
    { "RGB8", "RGB8", "8", TRUE },
    { "rgb8", "RGB8", "8", TRUE },
  };
  for (const auto &c : cases)
    {
      g_autoptr (GError) error = NULL;
      const gboolean taken = zel_camera_set_from_text (camera, "pixel-format", c.value, &error);

      g_test_message ("pixel-format=%s: %s", c.value, error != NULL ? error->message : "taken");
      g_assert_cmpint (taken, ==, c.taken);
      if (!c.taken)
        {
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
          g_assert_nonnull (strstr (error->message, c.value));
          g_assert_nonnull (strstr (error->message, "Mono16|RGB8|Mono8|BayerRG8|BayerGR8|BayerGB8|BayerBG8"));
        }
      g_autofree gchar *format = get_text (camera, "pixel-format");
      g_assert_cmpstr (format, ==, c.read_back);
      g_autofree gchar *bits = get_text (camera, "sensor-bitdepth");
      g_assert_cmpstr (bits, ==, c.bits);
    }

  /* Frames come as set. */
  set (camera, "pixel-format", "Mono16");
  set (camera, "roi-width", "32");
  set (camera, "roi-height", "8");
  g_autoptr (GError) error = NULL;
  g_assert_true (zel_camera_start_recording (camera, &error));
  ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_no_error (error);
  g_assert_cmpint (frame->format, ==, ZEL_PIXEL_FORMAT_MONO16);
  zel_frame_unref (frame);
  g_assert_true (zel_camera_stop_recording (camera, &error));
}

/* The device's own bounds of the properties it bounds. */
static void
test_property_ranges (void)
{
  FakeCamera fake (fake_serial ("B"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GVariant) ranges = NULL;

  g_object_get (camera, "property-ranges", &ranges, NULL);
  g_assert_nonnull (ranges);
  g_autofree gchar *printed = g_variant_print (ranges, FALSE);
  g_test_message ("%s", printed);
  const struct
  {
    const char *name;
    gdouble min, max;
  } cases[] = {
    { "exposure-time", 1e-5, 10 },
    { "frame-rate", 0.1, 1000 },
    { "roi-x0", 0, 2048 },
    { "roi-width", 1, 2048 },
    { "roi-height", 1, 2048 },
    { "sensor-horizontal-binning", 1, 16 },
  };
  for (const auto &c : cases)
    {
      gdouble min = -1, max = -1;

      g_test_message ("%s", c.name);
      g_assert_true (g_variant_lookup (ranges, c.name, "(dd)", &min, &max));
      g_assert_cmpfloat_with_epsilon (min, c.min, c.min * 1e-9 + 1e-12);
      g_assert_cmpfloat_with_epsilon (max, c.max, c.max * 1e-9);
    }
  g_autofree const gchar **formats = NULL;
  g_assert_true (g_variant_lookup (ranges, "pixel-format", "^a&s", &formats));
  g_autofree gchar *joined = g_strjoinv ("|", (gchar **) formats);
  g_assert_cmpstr (joined, ==, "Mono16|RGB8|Mono8|BayerRG8|BayerGR8|BayerGB8|BayerBG8");

  /* A bound that follows another follows it. */
  set (camera, "sensor-horizontal-binning", "2");
  g_clear_pointer (&ranges, g_variant_unref);
  g_object_get (camera, "property-ranges", &ranges, NULL);
  gdouble min = 0, max = 0;
  g_assert_true (g_variant_lookup (ranges, "sensor-horizontal-binning", "(dd)", &min, &max));
  g_assert_cmpfloat (max, ==, 16);
}

/* What a recording leaves to read: the packet size it used, the packets
 * resent and missing, the incomplete frames. */
static void
test_recording_numbers (void)
{
  FakeCamera fake (fake_serial ("N"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);
  g_autoptr (GError) error = NULL;

  g_autofree gchar *before = get_text (camera, "negotiated-packet-size");
  g_assert_cmpstr (before, ==, "0");
  set (camera, "roi-width", "256");
  set (camera, "roi-height", "64");
  g_assert_true (zel_camera_start_recording (camera, &error));
  for (int i = 0; i < 3; i++)
    {
      ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
      g_assert_no_error (error);
      zel_frame_unref (frame);
    }
  guint during = 0;
  g_object_get (camera, "negotiated-packet-size", &during, NULL);
  g_assert_true (zel_camera_stop_recording (camera, &error));

  guint size = 0;
  guint64 resent = G_MAXUINT64, missing = G_MAXUINT64, incomplete = G_MAXUINT64;
  g_object_get (camera, "negotiated-packet-size", &size, "packets-resent", &resent,
                "packets-missing", &missing, "frames-incomplete", &incomplete, NULL);
  g_test_message ("packet size %u, resent %" G_GUINT64_FORMAT ", missing %" G_GUINT64_FORMAT,
                  size, resent, missing);
  g_assert_cmpuint (size, >, 36);
  g_assert_cmpuint (size, <=, 65535);
  g_assert_cmpuint (size, ==, during);
  g_assert_cmpuint (resent, ==, 0);
  g_assert_cmpuint (missing, ==, 0);
  g_assert_cmpuint (incomplete, ==, 0);

  /* A size set is the size used. */
  set (camera, "packet-size", "1024");
  g_assert_true (zel_camera_start_recording (camera, &error));
  ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_no_error (error);
  zel_frame_unref (frame);
  g_assert_true (zel_camera_stop_recording (camera, &error));
  g_autofree gchar *set_size = get_text (camera, "negotiated-packet-size");
  g_assert_cmpstr (set_size, ==, "1024");
}

/* "feature-info" describes the feature that "feature" names; a category
 * with its tree. */
static void
test_feature_info (void)
{
  FakeCamera fake (fake_serial ("I"));
  g_autoptr (ZelCamera) camera = open_aravis (fake);

  g_autofree gchar *none = get_text (camera, "feature-info");
  g_assert_cmpstr (none, ==, "");
  const struct
  {
    const char *feature;
    std::vector<const char *> lines;   /* each a whole line of it, in order */
  } cases[] = {
    { "Width", { "Integer     : [RW] 'Width' = 2048 (1 .. 2048)",
                 "              Width of image, in pixels." } },
    { "PixelFormat", { "Enumeration : [RW] 'PixelFormat' = 'Mono8' "
                       "(BayerBG8|BayerGB8|BayerGR8|BayerRG8|Mono8|RGB8|Mono16)" } },
    { "ExposureTimeAbs", { "Float       : [RW] 'ExposureTimeAbs' = 10000 (10 .. 1e+07)",
                           "              Exposure duration, in microseconds." } },
    { "AcquisitionStart", { "Command     : [WO] 'AcquisitionStart'" } },
    { "Root", { "Category    : 'Root'", "    Category    : 'DeviceControl'",
                "        StringReg   : [RO] 'DeviceVendorName' = 'Aravis'",
                "    Category    : 'ImageFormatControl'",
                "        Integer     : [RW] 'Width' = 2048 (1 .. 2048)",
                "    Category    : 'AcquisitionControl'",
                "        Enumeration : [RW] 'TriggerMode' = 'Off' (Off|On)" } },
  };
  for (const auto &c : cases)
    {
      set (camera, "feature", c.feature);
      g_autofree gchar *info = get_text (camera, "feature-info");
      g_test_message ("%s", info);
      g_auto (GStrv) lines = g_strsplit (info, "\n", -1);
      guint at = 0;
      for (const char *expected : c.lines)
        {
          while (lines[at] != NULL && g_strcmp0 (lines[at], expected) != 0)
            at++;
          g_test_message ("looking for: %s", expected);
          g_assert_nonnull (lines[at]);
        }
    }
}

/* zel-info of a GenICam device: its own bounds in a table that fits 80
 * columns, the tree of its features, and no device as zel-grab says it. */
static void
test_zel_info (void)
{
  FakeCamera fake (fake_serial ("Z"));
  const std::string device = "device=" + fake.id ();
  const auto run = [] (std::vector<const gchar *> args, gint *status, gchar **err) {
    args.insert (args.begin (), ZEL_INFO);
    args.push_back (NULL);
    gchar *out = NULL;
    g_autoptr (GError) error = NULL;
    g_spawn_sync (NULL, (gchar **) args.data (), NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, err,
                  status, &error);
    g_assert_no_error (error);
    *status = WIFEXITED (*status) ? WEXITSTATUS (*status) : -1;
    return out;
  };
  gint status = 0;
  g_autofree gchar *err = NULL;

  g_autofree gchar *table = run ({ "aravis", "--set", device.c_str () }, &status, &err);
  g_test_message ("%s%s", table, err);
  g_assert_cmpint (status, ==, 0);
  g_auto (GStrv) lines = g_strsplit (table, "\n", -1);
  for (gchar **line = lines; *line != NULL; line++)
    g_assert_cmpint (g_utf8_strlen (*line, -1), <=, 80);
  for (const char *bound : { "    gdouble (1e-05 .. 10): Exposure time in seconds",
                             "    guint (1 .. 2048): Width of the region of interest in pixels",
                             "    gfloat (0.1 .. 1000): Number of frames per second that the "
                             "device takes" })
    g_assert_true (g_strv_contains (lines, bound));
  g_autoptr (GRegex) packets = g_regex_new ("^negotiated-packet-size +0 +read-only", G_REGEX_MULTILINE,
                                            G_REGEX_MATCH_DEFAULT, NULL);
  g_assert_true (g_regex_match (packets, table, G_REGEX_MATCH_DEFAULT, NULL));

  /* The features, all or one; a name the device lacks is refused. */
  g_autofree gchar *tree = run ({ "aravis", "--features", "--set", device.c_str () }, &status, NULL);
  g_assert_cmpint (status, ==, 0);
  g_assert_true (g_str_has_prefix (tree, "Category    : 'Root'\n"));
  g_assert_nonnull (strstr (tree, "\n        Integer     : [RW] 'Width' = 2048 (1 .. 2048)\n"));
  g_autofree gchar *one = run ({ "aravis", "--features", "GainRaw", "--set", device.c_str () },
                               &status, NULL);
  g_assert_cmpint (status, ==, 0);
  g_assert_cmpstr (one, ==, "Integer     : [RW] 'GainRaw' = 0 (0 .. 10)\n"
                            "              Raw gain.\n");
  g_clear_pointer (&err, g_free);
  g_autofree gchar *unknown = run ({ "aravis", "--features", "Gian", "--set", device.c_str () },
                                   &status, &err);
  g_test_message ("%s", err);
  g_assert_cmpint (status, ==, 1);
  g_assert_nonnull (strstr (err, "no feature “Gian” (zel-info aravis --features lists them)"));
}

/* Without a device, zel-info says so as zel-grab does, and fails. */
static void
test_zel_info_no_device (void)
{
  if (!own_network)
    {
      g_test_skip ("another test's device may be found: no network of this test's own");
      return;
    }
  std::string said[2];
  gint statuses[2] = { 0, 0 };
  const gchar *tools[] = { ZEL_INFO, ZEL_GRAB };
  for (int i = 0; i < 2; i++)
    {
      const gchar *argv[] = { tools[i], "aravis", i == 1 ? "-n" : NULL, "1", NULL };
      g_autofree gchar *err = NULL;
      g_autoptr (GError) error = NULL;

      g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL,
                    &err, &statuses[i], &error);
      g_assert_no_error (error);
      g_test_message ("%s", err);
      said[i] = strchr (err, ':') != NULL ? strchr (err, ':') : "";
      statuses[i] = WIFEXITED (statuses[i]) ? WEXITSTATUS (statuses[i]) : -1;
    }
  g_assert_cmpint (statuses[0], ==, 1);
  g_assert_cmpint (statuses[1], ==, 1);
  g_assert_cmpstr (said[0].c_str (), ==, said[1].c_str ());
  g_assert_nonnull (strstr (said[0].c_str (), "No GenICam device found"));
}

/* The reference's table of the camera's own properties names each of
 * them, and no other. */
static void
test_reference_lists_properties (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "aravis", &error);
  g_autofree gchar *doc = NULL;

  g_assert_no_error (error);
  g_assert_true (g_file_get_contents (REAL_CAMERAS_DOC, &doc, NULL, &error));
  const gchar *table = strstr (doc, "\n## The camera's own properties\n");
  g_assert_nonnull (table);

  guint n = 0;
  g_autofree GParamSpec **pspecs = g_object_class_list_properties (G_OBJECT_GET_CLASS (camera), &n);
  guint own = 0;
  for (guint i = 0; i < n; i++)
    if (pspecs[i]->owner_type == G_OBJECT_TYPE (camera))
      {
        const std::string row = std::string ("\n| ") + pspecs[i]->name + " |";
        g_test_message ("%s", pspecs[i]->name);
        g_assert_nonnull (strstr (table, row.c_str ()));
        own++;
      }
  guint rows = 0;
  for (const gchar *at = strstr (table, "\n| "); at != NULL; at = strstr (at + 1, "\n| "))
    rows++;
  /* The heading is a row too. */
  g_assert_cmpuint (rows, ==, own + 1);
}

/* ---- Many rounds ---- */

/* Starts and stops in a row, stops from the callback, a drop while
 * recording: nothing hangs or leaks. */
static void
stop_from_callback (ZelCamera *camera, ZelFrame *, gpointer data)
{
  auto *count = static_cast<std::atomic<guint> *> (data);

  if (count->fetch_add (1) == 0)
    zel_camera_stop_recording (camera, NULL);
}

static void
test_rounds (void)
{
  FakeCamera fake (fake_serial ("N"));
  g_autoptr (GError) error = NULL;

  {
    g_autoptr (ZelCamera) camera = open_aravis (fake);
    set (camera, "roi-width", "32");
    set (camera, "roi-height", "32");
    set (camera, "frame-rate", "200");
    g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
    for (guint round = 0; round < 10; round++)
      {
        std::atomic<guint> count { 0 };

        zel_camera_set_frame_callback (camera, stop_from_callback, &count, NULL, NULL);
        g_assert_true (zel_camera_start_recording (camera, &error));
        zel_test_wait_until ([&] { return !zel_camera_is_recording (camera); });
        g_assert_cmpuint (count.load (), ==, 1);
        zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
        g_assert_true (zel_camera_start_recording (camera, &error));
        g_assert_true (zel_camera_stop_recording (camera, &error));
      }
    /* Another thread triggers, flushes and reads the temperature all the
     * while: none of them meets a start or a stop badly. */
    std::atomic<bool> hammering { true };
    std::thread hammer ([&] {
      while (hammering.load ())
        {
          gdouble celsius;
          zel_camera_flush (camera);
          zel_camera_trigger (camera, NULL);
          zel_camera_get_temperature (camera, &celsius, NULL);
          /* Often, not all the time: a start must get a word in. */
          g_usleep (1000);
        }
    });
    for (guint round = 0; round < 5; round++)
      {
        Received received;
        record (camera, &received);
        zel_test_wait_until ([&] { return received.count.load () >= 2; });

        /* The stream's frame does not change under a recording. */
        const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
        g_assert_false (zel_camera_set_from_text (camera, "roi-width", "16", &error));
        g_log_set_always_fatal (fatal);
        g_assert_true (strstr (error->message, "during a recording") != NULL);
        g_clear_error (&error);

        g_assert_true (zel_camera_stop_recording (camera, &error));
        zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
      }
    hammering = false;
    hammer.join ();

    Received received;
    record (camera, &received);
    zel_test_wait_until ([&] { return received.count.load () >= 2; });
    /* Dropped while it records. */
  }
}

/* Packet sockets open in the test's network, which only this process
 * opens. */
static guint
packet_sockets (void)
{
  g_autofree gchar *table = NULL;

  g_assert_true (g_file_get_contents ("/proc/net/packet", &table, NULL, NULL));
  guint lines = 0;
  for (const gchar *c = table; *c != '\0'; c++)
    lines += *c == '\n';
  return lines - 1;   /* the heading */
}

/* The effective CAP_NET_RAW of this thread, which the threads that it
 * starts inherit. */
static void
set_net_raw (bool on)
{
  struct __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
  struct __user_cap_data_struct data[2] = {};

  g_assert_cmpint (syscall (SYS_capget, &header, data), ==, 0);
  const guint32 bit = 1u << (CAP_NET_RAW % 32);
  if (on)
    data[CAP_NET_RAW / 32].effective |= bit & data[CAP_NET_RAW / 32].permitted;
  else
    data[CAP_NET_RAW / 32].effective &= ~bit;
  g_assert_cmpint (syscall (SYS_capset, &header, data), ==, 0);
}

/* A device on a veth pair, as a real one on an Ethernet link: by default
 * the frames come through Aravis's packet socket; where the packet socket
 * cannot be made (no CAP_NET_RAW), or when it is not asked for, they come
 * through the plain socket. Frames flow each time. */
static void
test_packet_socket (void)
{
  if (!own_network)
    {
      g_test_skip ("needs a network of its own");
      return;
    }
  /* In a process of its own: Aravis keeps what it found of the network's
   * interfaces, and the pairs go as their devices' networks do. */
  if (!g_test_subprocess ())
    {
      g_test_trap_subprocess (NULL, 60 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_INHERIT_STDERR);
      g_test_trap_assert_passed ();
      return;
    }

  struct Case
  {
    const char *what;
    const char *packet_socket;   /* NULL: the default */
    bool net_raw;
    bool used;
  } cases[] = {
    { "default", NULL, true, true },
    { "without CAP_NET_RAW", NULL, false, false },
    { "not asked for", "false", true, false },
  };

  int n = 0;
  for (const Case &c : cases)
    {
      FakeOptions options;
      options.veth = n++;
      FakeCamera fake (fake_serial ("veth"), options);
      g_autoptr (ZelCamera) camera = open_aravis (fake);
      g_autoptr (GError) error = NULL;

      g_test_message ("%s", c.what);
      if (c.packet_socket != NULL)
        set (camera, "packet-socket", c.packet_socket);
      gboolean asked = FALSE;
      g_object_get (camera, "packet-socket", &asked, NULL);
      g_assert_true (asked == (c.packet_socket == NULL));

      const guint before = packet_sockets ();
      set_net_raw (c.net_raw);
      const gboolean started = zel_camera_start_recording (camera, &error);
      set_net_raw (true);
      g_assert_no_error (error);
      g_assert_true (started);
      for (guint i = 0; i < 5; i++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);

          g_assert_no_error (error);
          g_assert_nonnull (frame);
        }
      g_assert_cmpuint (packet_sockets () > before, ==, c.used);
      zel_camera_stop_recording (camera, NULL);
    }
}

/* The faults camera over the GenICam camera: its frames numbered by the
 * faults camera, the drops gaps, the incomplete frame marked; then the
 * device goes away, with the GenICam camera's kind of error; through
 * grabs and through the frame callback. */
static void
test_faults_camera (void)
{
  FakeCamera fake (fake_serial ("F"));
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "faults", &error);
  g_assert_no_error (error);
  g_autofree gchar *inner = g_strdup_printf ("device=%s;frame-rate=20", fake.id ().c_str ());
  set (camera, "camera-properties", inner);
  set (camera, "camera", "aravis");
  set (camera, "drop-frames", "2 5");
  set (camera, "incomplete-frames", "3");
  set (camera, "disconnect-at", "8");
  set (camera, "reconnect-after", "0");

  for (gboolean asynchronous : { 0, 1 })
    {
      std::vector<std::pair<guint64, ZelFrameStatus>> seen;
      GError *ended = NULL;

      g_object_set (camera, "transfer-asynchronously", asynchronous, NULL);
      g_object_set (camera, "disconnect-at", (gint64) 8, NULL);
      if (asynchronous)
        {
          g_assert_true (zel_camera_set_frame_callback (camera, [] (ZelCamera *, ZelFrame *frame,
                                                                    gpointer data) {
            auto *list = (std::vector<std::pair<guint64, ZelFrameStatus>> *) data;
            list->emplace_back (frame->camera_frame_id, frame->status);
          }, &seen, NULL, &error));
          g_signal_connect (camera, "recording-ended", G_CALLBACK (+[] (ZelCamera *, GError *reason,
                                                                        gpointer data) {
            if (reason != NULL)
              *(GError **) data = g_error_copy (reason);
          }), &ended);
        }
      g_assert_true (zel_camera_start_recording (camera, &error));
      g_assert_no_error (error);
      if (asynchronous)
        zel_test_wait_until ([&] { return !zel_camera_is_recording (camera); });
      else
        for (;;)
          {
            g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
            if (frame == NULL)
              break;
            seen.emplace_back (frame->camera_frame_id, frame->status);
          }
      if (asynchronous)
        {
          g_signal_handlers_disconnect_matched (camera, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL,
                                                &ended);
          zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
          error = ended;
        }
      zel_camera_stop_recording (camera, NULL);
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
      g_assert_nonnull (strstr (error->message, "went away"));
      g_clear_error (&error);

      std::vector<guint64> ids;
      for (const auto &frame : seen)
        {
          ids.push_back (frame.first);
          /* The one injected; the device may lose packets of its own. */
          if (frame.first == 3)
            g_assert_cmpint (frame.second, ==, ZEL_FRAME_STATUS_INCOMPLETE);
        }
      g_assert_true (ids == (std::vector<guint64> { 0, 1, 3, 4, 6, 7 }));
    }
}

int
main (int argc, char **argv)
{
  own_network = fake_enter_own_network ();
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/aravis/properties", test_properties);
  g_test_add_func ("/aravis/no-device", test_no_device);
  g_test_add_func ("/aravis/device-taken", test_device_taken);
  g_test_add_func ("/aravis/frames/grabbed", test_frames_grabbed);
  g_test_add_func ("/aravis/frames/delivered", test_frames_delivered);
  g_test_add_func ("/aravis/frames/rate", test_frame_rate);
  g_test_add_func ("/aravis/trigger/software", test_software_trigger);
  g_test_add_func ("/aravis/trigger/while-grabbing", test_trigger_while_grabbing);
  g_test_add_func ("/aravis/trigger/external-timeout", test_external_trigger_timeout);
  g_test_add_func ("/aravis/trigger/grab-interrupted", test_grab_interrupted);
  g_test_add_func ("/aravis/recording/features-held", test_features_held);
  g_test_add_func ("/aravis/lost-packets", test_lost_packets);
  g_test_add_func ("/aravis/frames/lost-in-host", test_frames_lost_in_host);
  g_test_add_func ("/aravis/frames/kept", test_frames_kept);
  g_test_add_func ("/aravis/frames/kept-across-rounds", test_frames_kept_across_rounds);
  g_test_add_func ("/aravis/frames/values", test_frame_values);
  g_test_add_func ("/aravis/recording/delivery-waits", test_delivery_waits);
  g_test_add_func ("/aravis/device-lost", test_device_lost);
  g_test_add_func ("/aravis/device-lost/zel-grab", test_device_lost_zel_grab);
  g_test_add_func ("/aravis/device-lost/zel-grab-keeps-frames", test_device_lost_zel_grab_keeps_frames);
  g_test_add_func ("/aravis/stall/zel-grab-timeout", test_stall_zel_grab_timeout);
  g_test_add_func ("/aravis/zel-grab/colour-triggered", test_zel_grab_colour_triggered);
  g_test_add_func ("/aravis/device-silent", test_device_silent);
  g_test_add_func ("/aravis/two-devices", test_two_devices);
  g_test_add_func ("/aravis/rounds", test_rounds);
  g_test_add_func ("/aravis/example", test_example);
  g_test_add_func ("/aravis/known-state", test_known_state);
  g_test_add_func ("/aravis/pixel-format-names", test_pixel_format_names);
  g_test_add_func ("/aravis/property-ranges", test_property_ranges);
  g_test_add_func ("/aravis/recording/numbers", test_recording_numbers);
  g_test_add_func ("/aravis/feature-info", test_feature_info);
  g_test_add_func ("/aravis/zel-info", test_zel_info);
  g_test_add_func ("/aravis/zel-info/no-device", test_zel_info_no_device);
  g_test_add_func ("/aravis/reference", test_reference_lists_properties);
  g_test_add_func ("/aravis/packet-socket", test_packet_socket);
  g_test_add_func ("/aravis/faults-camera", test_faults_camera);

  return g_test_run ();
}
