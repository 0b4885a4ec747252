/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * "testcam": a camera for the tests of the frame path. Its 64 × 48 frames
 * hold a known pattern; it does not take over the region; an asynchronous
 * recording runs a delivery thread of its own that hands frames over with
 * zel_camera_deliver_frame(); it can mark frames incomplete, and end a
 * recording by itself, normally or with an error ("frames", "fail-after":
 * a synchronous recording ends after so many grabs, as a device's own
 * thread would end it). With "wait-for-trigger" (a "trigger-mode" of
 * software, or external) its captures wait for zel_camera_trigger() as a
 * triggered device's do, up to "timeout" seconds, and honour the class's
 * unlock ("trigger-limit" makes zel_camera_trigger() fail after so many);
 * with "host-delivery" an asynchronous recording runs on the
 * host's delivery thread instead; "id-step" numbers the frames with gaps,
 * as a device that lost frames would. Every frame n carries two values of
 * zel_frame_get_meta(): "exposure-time", 0.0005 (n mod 4 + 1) seconds, and
 * "frame-counter", n (an int64).
 *
 * Pixel (x, y) of the camera's frame n is (x + 3 y + n) mod 256; with
 * "bayer" (a "pixel-format" of bayer-rg8), the same bytes are said to be
 * an RGGB mosaic. In rgb8 and bgr8 colour c of the pixel (0 red, 1 green,
 * 2 blue) is (x + 3 y + n + 64 c) mod 256, its three bytes in the
 * format's order.
 *
 * It counts its frames as a GigE Vision camera counts its packets, as if
 * it sent them in packets of TESTCAM_PACKET_SIZE bytes: an incomplete
 * frame lacks one, which nobody sent again ("negotiated-packet-size",
 * "packets-missing", "packets-resent" and "frames-incomplete", of the
 * last recording, read-only).
 */

#include <gmodule.h>
#include <zel.h>
#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#define TESTCAM_WIDTH 64
#define TESTCAM_HEIGHT 48
/* The most bytes a pixel takes, in rgb8 and bgr8. */
#define TESTCAM_MAX_PIXEL 3
#define TESTCAM_PACKET_SIZE 1024

enum
{
  PROP_FRAME_RATE = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_FRAMES,
  PROP_FAIL_AFTER,
  PROP_INCOMPLETE_EVERY,
  PROP_STOP_DELAY,
  PROP_STREAMS,
  PROP_BAYER,
  PROP_WAIT_FOR_TRIGGER,
  PROP_HOST_DELIVERY,
  PROP_END_AT_START,
  PROP_ID_STEP,
  PROP_READ_DELAY,
  PROP_PIXEL_FORMAT,
  PROP_TIMEOUT,
  PROP_NEGOTIATED_PACKET_SIZE,
  PROP_PACKETS_MISSING,
  PROP_PACKETS_RESENT,
  PROP_FRAMES_INCOMPLETE,
  PROP_TRIGGER_LIMIT,
  N_PROPERTIES
};

/* Set on the camera's own delivery thread. */
static thread_local gboolean on_testcam_thread;

/* What the delivery thread uses; it and the camera each hold a
 * reference, so that a callback may stop the recording or drop the
 * camera. */
struct TestcamDelivery
{
  std::atomic<bool> running;
  ZelCamera *camera;
  guint8 *buffer;
};

typedef struct
{
  ZelCamera parent_instance;

  gfloat frame_rate;
  guint frames;             /* a recording ends by itself after so many; 0: never */
  guint fail_after;         /* ... or fails after so many */
  guint incomplete_every;   /* every Nth frame lacks its last row; 0: none */
  guint stop_delay;         /* microseconds a stop takes, as a device's may */
  gboolean streams;         /* what "has-streaming" says */
  /* mono8, bayer-rg8, rgb8 or bgr8: set between recordings */
  std::atomic<ZelPixelFormat> format;
  /* Not auto: captures wait for a trigger. */
  std::atomic<ZelCameraTriggerMode> trigger_mode;
  std::atomic<gdouble> timeout;   /* seconds a capture waits for its trigger */
  gboolean host_delivery;   /* asynchronous recordings on the host's thread */
  gboolean end_at_start;    /* a start ends its recording at once */
  guint id_step;            /* camera frame ids advance by this much */

  /* Triggers not yet taken, and whether unlock interrupted the wait;
   * POSIX, which ThreadSanitizer sees into. */
  pthread_mutex_t trigger_lock;
  pthread_cond_t trigger_cond;
  guint triggers;
  guint triggers_taken;     /* since the camera was made */
  guint trigger_limit;      /* a trigger after so many fails; 0: none does */
  gboolean flushing;
  std::atomic<guint> read_delay;   /* microseconds a read of sensor-width takes on
                                    * the delivery thread, a callback's reads among them */

  gboolean recording;
  gboolean synchronous;     /* the recording's frames are grabbed */
  guint grabbed;            /* frames grabbed in the recording */
  /* The camera's number of its next frame: grabs and the delivery thread
   * both take one. */
  std::atomic<guint64> counter;
  TestcamDelivery *delivery;
  GThread *thread;

  /* Of the last recording: from its start on. */
  std::atomic<guint64> frames_incomplete;
  std::atomic<guint> packet_size;
} ZelTestcam;

typedef struct
{
  ZelCameraClass parent_class;
} ZelTestcamClass;

extern "C" {
G_MODULE_EXPORT GType zel_testcam_get_type (void);
}

G_DEFINE_TYPE (ZelTestcam, zel_testcam, ZEL_TYPE_CAMERA)

static const guint testcam_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_TRIGGER_MODE,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

/* Whether the test camera sends frames in @format. */
static gboolean
testcam_takes_format (ZelPixelFormat format)
{
  return format == ZEL_PIXEL_FORMAT_MONO8 || format == ZEL_PIXEL_FORMAT_BAYER_RG8 ||
         format == ZEL_PIXEL_FORMAT_RGB8 || format == ZEL_PIXEL_FORMAT_BGR8;
}

/* The bytes of a whole frame in @format. */
static gsize
testcam_frame_bytes (ZelPixelFormat format)
{
  return zel_pixel_format_get_row_size (format, TESTCAM_WIDTH) * TESTCAM_HEIGHT;
}

/* The layout of the camera's frames now. */
static void
testcam_layout (ZelTestcam     *self,
                ZelFrameLayout *layout)
{
  zel_frame_layout_init (layout, self->format.load (), TESTCAM_WIDTH, TESTCAM_HEIGHT);
}

/* Frame @n of the camera into @frame's bytes, described in @frame. */
static void
testcam_make_frame (ZelTestcam *self,
                    ZelFrame   *frame,
                    guint64     n)
{
  const ZelPixelFormat format = self->format.load ();
  const gboolean colour = format == ZEL_PIXEL_FORMAT_RGB8 || format == ZEL_PIXEL_FORMAT_BGR8;
  ZelFrameLayout layout;

  testcam_layout (self, &layout);
  zel_frame_set_layout (frame, &layout);
  guint8 *data = frame->data;
  for (guint y = 0; y < TESTCAM_HEIGHT; y++)
    for (guint x = 0; x < TESTCAM_WIDTH; x++)
      {
        const guint8 value = (guint8) (x + 3 * y + n);
        guint8 *pixel = data + y * frame->stride + x * (colour ? 3 : 1);

        if (!colour)
          pixel[0] = value;
        else
          for (guint c = 0; c < 3; c++)
            pixel[format == ZEL_PIXEL_FORMAT_RGB8 ? c : 2 - c] = (guint8) (value + 64 * c);
      }
  frame->camera_frame_id = n * self->id_step;
  frame->timestamp = (gint64) (n * 1000);
  /* Values besides the pixels, as a device's chunk data gives them. */
  zel_frame_set_meta_double (frame, "exposure-time", 0.0005 * (gdouble) (n % 4 + 1));
  zel_frame_set_meta_int64 (frame, "frame-counter", (gint64) n);
  if (self->incomplete_every != 0 && (n + 1) % self->incomplete_every == 0)
    {
      frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
      frame->missing = frame->stride;
      memset (data + (TESTCAM_HEIGHT - 1) * frame->stride, 0, frame->stride);
      self->frames_incomplete++;
    }
}

static void
testcam_delivery_clear (gpointer data)
{
  g_free (static_cast<TestcamDelivery *> (data)->buffer);
}

static gpointer
testcam_thread (gpointer data)
{
  auto *delivery = static_cast<TestcamDelivery *> (data);
  auto *self = (ZelTestcam *) delivery->camera;
  const gulong pause = (gulong) (G_USEC_PER_SEC / self->frame_rate);

  on_testcam_thread = TRUE;

  for (guint made = 0; delivery->running.load (); made++)
    {
      if ((self->frames != 0 && made == self->frames) ||
          (self->fail_after != 0 && made == self->fail_after))
        {
          g_autoptr (GError) error = NULL;

          if (self->frames != 0 && made == self->frames)
            g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                         "The test camera made its %u frames", made);
          else
            g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                         "The test camera failed after %u frames", made);
          zel_camera_end_recording (delivery->camera, error);
          break;
        }

      /* One buffer, overwritten by the next frame: consumers that keep a
       * frame get a copy. */
      ZelFrameLayout layout;
      testcam_layout (self, &layout);
      g_autoptr (ZelFrame) frame = zel_frame_new_transient (&layout, delivery->buffer,
                                                            layout.size);
      testcam_make_frame (self, frame, self->counter++);
      zel_camera_deliver_frame (delivery->camera, frame);
      /* Stopped or dropped from the callback: the camera may be gone. */
      if (!delivery->running.load ())
        break;
      g_usleep (pause);
    }
  g_atomic_rc_box_release_full (delivery, testcam_delivery_clear);
  return NULL;
}

/* Ends the delivery thread and joins it. Its own thread cannot: a stop
 * from the callback leaves the join to the next start or stop, and a drop
 * from the callback (@dropping) lets the thread go. */
static void
testcam_end_thread (ZelTestcam *self,
                    gboolean    dropping)
{
  if (self->delivery != NULL)
    self->delivery->running.store (false);
  if (self->thread != NULL && self->thread != g_thread_self ())
    {
      g_thread_join (self->thread);
      self->thread = NULL;
    }
  else if (self->thread != NULL && dropping)
    g_clear_pointer (&self->thread, g_thread_unref);
  /* After the join: the thread's own release is then seen to come first. */
  if (self->delivery != NULL)
    g_atomic_rc_box_release_full (self->delivery, testcam_delivery_clear);
  self->delivery = NULL;
}

static void
testcam_start_recording (ZelCamera *camera,
                         GError   **error)
{
  auto *self = (ZelTestcam *) camera;
  gboolean asynchronous = FALSE;

  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The test camera is recording already");
      return;
    }
  testcam_end_thread (self, FALSE);
  self->frames_incomplete = 0;
  self->packet_size = TESTCAM_PACKET_SIZE;
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
  if (asynchronous && self->host_delivery)
    zel_camera_run_delivery (camera, self->frame_rate);
  else if (asynchronous)
    {
      self->delivery = g_atomic_rc_box_new0 (TestcamDelivery);
      self->delivery->camera = camera;
      self->delivery->buffer = (guint8 *) g_malloc (TESTCAM_WIDTH * TESTCAM_HEIGHT *
                                                    TESTCAM_MAX_PIXEL);
      self->delivery->running.store (true);
      g_atomic_rc_box_acquire (self->delivery);
      self->thread = g_thread_new ("testcam", testcam_thread, self->delivery);
    }
  self->recording = TRUE;
  self->synchronous = !asynchronous;
  self->grabbed = 0;
  if (self->end_at_start)
    {
      g_autoptr (GError) end = g_error_new (ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                                            "The test camera ended its recording at its start");
      zel_camera_end_recording (camera, end);
    }
}

static void
testcam_stop_recording (ZelCamera *camera)
{
  auto *self = (ZelTestcam *) camera;

  testcam_end_thread (self, FALSE);
  if (self->recording && self->stop_delay > 0)
    g_usleep (self->stop_delay);
  self->recording = FALSE;
}

static gboolean
testcam_capture_frame (ZelCamera *camera,
                       ZelFrame  *frame,
                       GError   **error)
{
  auto *self = (ZelTestcam *) camera;

  if (frame->size < testcam_frame_bytes (self->format.load ()))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL, "too small");
      return FALSE;
    }
  if (self->trigger_mode.load () != ZEL_CAMERA_TRIGGER_MODE_AUTO)
    {
      /* As a device's: a minute unless told otherwise, far longer than
       * any test waits. */
      const gdouble timeout = self->timeout.load ();
      struct timespec now, deadline;
      clock_gettime (CLOCK_MONOTONIC, &now);
      const gint64 until_ns = (gint64) now.tv_sec * 1000000000 + now.tv_nsec +
                              (gint64) (timeout * 1e9);
      deadline.tv_sec = (time_t) (until_ns / 1000000000);
      deadline.tv_nsec = (long) (until_ns % 1000000000);

      pthread_mutex_lock (&self->trigger_lock);
      int waited = 0;
      while (self->triggers == 0 && !self->flushing && waited != ETIMEDOUT)
        waited = pthread_cond_timedwait (&self->trigger_cond, &self->trigger_lock, &deadline);
      const gboolean taken = self->triggers > 0 && !self->flushing;
      if (taken)
        self->triggers--;
      const gboolean flushing = self->flushing;
      pthread_mutex_unlock (&self->trigger_lock);
      if (!taken)
        {
          if (flushing)
            g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "interrupted");
          else
            g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT,
                         "No trigger came for the test camera within %g s", timeout);
          return FALSE;
        }
    }
  testcam_make_frame (self, frame, self->counter++);

  /* A synchronous recording ends by itself after its frames too: this one
   * is its last, and the next grab finds the recording ended. */
  self->grabbed++;
  if (self->synchronous && ((self->frames != 0 && self->grabbed == self->frames) ||
                            (self->fail_after != 0 && self->grabbed == self->fail_after)))
    {
      g_autoptr (GError) end = NULL;

      if (self->frames != 0 && self->grabbed == self->frames)
        g_set_error (&end, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                     "The test camera made its %u frames", self->grabbed);
      else
        g_set_error (&end, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "The test camera failed after %u frames", self->grabbed);
      zel_camera_end_recording (camera, end);
    }
  return TRUE;
}

static void
testcam_trigger (ZelCamera *camera,
                 GError   **error)
{
  auto *self = (ZelTestcam *) camera;

  pthread_mutex_lock (&self->trigger_lock);
  const guint limit = self->trigger_limit;
  const gboolean taken = limit == 0 || self->triggers_taken < limit;
  if (taken)
    {
      self->triggers_taken++;
      self->triggers++;
      pthread_cond_broadcast (&self->trigger_cond);
    }
  pthread_mutex_unlock (&self->trigger_lock);
  if (!taken)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                 "The test camera takes no trigger after its %u", limit);
}

static void
testcam_set_flushing (ZelCamera *camera,
                      gboolean   flushing)
{
  auto *self = (ZelTestcam *) camera;

  pthread_mutex_lock (&self->trigger_lock);
  self->flushing = flushing;
  pthread_cond_broadcast (&self->trigger_cond);
  pthread_mutex_unlock (&self->trigger_lock);
}

static void
testcam_unlock (ZelCamera *camera)
{
  testcam_set_flushing (camera, TRUE);
}

static void
testcam_unlock_stop (ZelCamera *camera)
{
  testcam_set_flushing (camera, FALSE);
}

static void
testcam_get_sensor_layout (ZelCamera      *camera,
                           ZelFrameLayout *layout)
{
  testcam_layout ((ZelTestcam *) camera, layout);
}

static void
testcam_get_property (GObject    *object,
                      guint       property_id,
                      GValue     *value,
                      GParamSpec *pspec)
{
  auto *self = (ZelTestcam *) object;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      g_value_set_string (value, "test camera");
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
      if (on_testcam_thread && self->read_delay.load () > 0)
        g_usleep (self->read_delay.load ());
      g_value_set_uint (value, TESTCAM_WIDTH);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      g_value_set_uint (value, TESTCAM_HEIGHT);
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      g_value_set_uint (value, 8);
      break;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
    case PROP_STREAMS:
      g_value_set_boolean (value, self->streams);
      break;
    case PROP_BAYER:
      g_value_set_boolean (value, self->format.load () == ZEL_PIXEL_FORMAT_BAYER_RG8);
      break;
    case PROP_PIXEL_FORMAT:
      g_value_set_enum (value, self->format.load ());
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      g_value_set_enum (value, self->trigger_mode.load ());
      break;
    case PROP_TIMEOUT:
      g_value_set_double (value, self->timeout.load ());
      break;
    case PROP_NEGOTIATED_PACKET_SIZE:
      g_value_set_uint (value, self->packet_size.load ());
      break;
    case PROP_PACKETS_MISSING:
    case PROP_FRAMES_INCOMPLETE:
      g_value_set_uint64 (value, self->frames_incomplete.load ());
      break;
    case PROP_PACKETS_RESENT:
      g_value_set_uint64 (value, 0);
      break;
    case PROP_TRIGGER_LIMIT:
      pthread_mutex_lock (&self->trigger_lock);
      g_value_set_uint (value, self->trigger_limit);
      pthread_mutex_unlock (&self->trigger_lock);
      break;
    case PROP_FRAME_RATE:
      g_value_set_float (value, self->frame_rate);
      break;
    case PROP_FRAMES:
      g_value_set_uint (value, self->frames);
      break;
    case PROP_FAIL_AFTER:
      g_value_set_uint (value, self->fail_after);
      break;
    case PROP_INCOMPLETE_EVERY:
      g_value_set_uint (value, self->incomplete_every);
      break;
    case PROP_STOP_DELAY:
      g_value_set_uint (value, self->stop_delay);
      break;
    case PROP_WAIT_FOR_TRIGGER:
      g_value_set_boolean (value, self->trigger_mode.load () != ZEL_CAMERA_TRIGGER_MODE_AUTO);
      break;
    case PROP_HOST_DELIVERY:
      g_value_set_boolean (value, self->host_delivery);
      break;
    case PROP_END_AT_START:
      g_value_set_boolean (value, self->end_at_start);
      break;
    case PROP_ID_STEP:
      g_value_set_uint (value, self->id_step);
      break;
    case PROP_READ_DELAY:
      g_value_set_uint (value, self->read_delay.load ());
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
testcam_set_property (GObject      *object,
                      guint         property_id,
                      const GValue *value,
                      GParamSpec   *pspec)
{
  auto *self = (ZelTestcam *) object;

  switch (property_id)
    {
    case PROP_FRAME_RATE:
      self->frame_rate = g_value_get_float (value);
      break;
    case PROP_FRAMES:
      self->frames = g_value_get_uint (value);
      break;
    case PROP_FAIL_AFTER:
      self->fail_after = g_value_get_uint (value);
      break;
    case PROP_INCOMPLETE_EVERY:
      self->incomplete_every = g_value_get_uint (value);
      break;
    case PROP_STOP_DELAY:
      self->stop_delay = g_value_get_uint (value);
      break;
    case PROP_READ_DELAY:
      self->read_delay = g_value_get_uint (value);
      break;
    case PROP_STREAMS:
      self->streams = g_value_get_boolean (value);
      break;
    case PROP_BAYER:
      self->format = g_value_get_boolean (value) ? ZEL_PIXEL_FORMAT_BAYER_RG8
                                                 : ZEL_PIXEL_FORMAT_MONO8;
      break;
    case PROP_PIXEL_FORMAT:
      /* Another format is not taken: the camera keeps its own, and the
       * host says so. */
      if (testcam_takes_format ((ZelPixelFormat) g_value_get_enum (value)))
        self->format = (ZelPixelFormat) g_value_get_enum (value);
      break;
    case PROP_WAIT_FOR_TRIGGER:
      self->trigger_mode = g_value_get_boolean (value) ? ZEL_CAMERA_TRIGGER_MODE_SOFTWARE
                                                       : ZEL_CAMERA_TRIGGER_MODE_AUTO;
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      self->trigger_mode = (ZelCameraTriggerMode) g_value_get_enum (value);
      break;
    case PROP_TIMEOUT:
      self->timeout = g_value_get_double (value);
      break;
    case PROP_TRIGGER_LIMIT:
      pthread_mutex_lock (&self->trigger_lock);
      self->trigger_limit = g_value_get_uint (value);
      pthread_mutex_unlock (&self->trigger_lock);
      break;
    case PROP_HOST_DELIVERY:
      self->host_delivery = g_value_get_boolean (value);
      break;
    case PROP_END_AT_START:
      self->end_at_start = g_value_get_boolean (value);
      break;
    case PROP_ID_STEP:
      self->id_step = g_value_get_uint (value);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
testcam_finalize (GObject *object)
{
  testcam_end_thread ((ZelTestcam *) object, TRUE);
  pthread_mutex_destroy (&((ZelTestcam *) object)->trigger_lock);
  pthread_cond_destroy (&((ZelTestcam *) object)->trigger_cond);
  G_OBJECT_CLASS (zel_testcam_parent_class)->finalize (object);
}

static void
zel_testcam_class_init (ZelTestcamClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  object_class->get_property = testcam_get_property;
  object_class->set_property = testcam_set_property;
  object_class->finalize = testcam_finalize;
  camera_class->start_recording = testcam_start_recording;
  camera_class->stop_recording = testcam_stop_recording;
  camera_class->capture_frame = testcam_capture_frame;
  camera_class->get_sensor_layout = testcam_get_sensor_layout;
  camera_class->trigger = testcam_trigger;
  camera_class->unlock = testcam_unlock;
  camera_class->unlock_stop = testcam_unlock_stop;

  for (guint id : testcam_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);
  g_object_class_install_property (object_class, PROP_FRAME_RATE,
    g_param_spec_float ("frame-rate", "Frame rate", "Frames per second", 1.0f, 10000.0f, 100.0f,
                        rw));
  g_object_class_install_property (object_class, PROP_FRAMES,
    g_param_spec_uint ("frames", "Frames", "Frames after which a recording ends by itself",
                       0, G_MAXUINT, 0, rw));
  g_object_class_install_property (object_class, PROP_FAIL_AFTER,
    g_param_spec_uint ("fail-after", "Fail after", "Frames after which a recording fails",
                       0, G_MAXUINT, 0, rw));
  g_object_class_install_property (object_class, PROP_INCOMPLETE_EVERY,
    g_param_spec_uint ("incomplete-every", "Incomplete every",
                       "Every so many frames one lacks its last row", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property (object_class, PROP_STOP_DELAY,
    g_param_spec_uint ("stop-delay", "Stop delay", "Microseconds that a stop takes",
                       0, G_MAXUINT, 0, rw));
  g_object_class_install_property (object_class, PROP_STREAMS,
    g_param_spec_boolean ("streams", "Streams", "What has-streaming says", TRUE, rw));
  g_object_class_install_property (object_class, PROP_READ_DELAY,
    g_param_spec_uint ("read-delay", "Read delay",
                       "Microseconds that a read of sensor-width takes on the delivery thread",
                       0, G_MAXUINT, 0, rw));
  g_object_class_install_property (object_class, PROP_BAYER,
    g_param_spec_boolean ("bayer", "Bayer", "Whether frames are an RGGB mosaic", FALSE, rw));
  g_object_class_install_property (object_class, PROP_PIXEL_FORMAT,
    g_param_spec_enum ("pixel-format", "Pixel format",
                       "How the camera sends its pixels: mono8, bayer-rg8, rgb8 or bgr8",
                       zel_pixel_format_get_type (), ZEL_PIXEL_FORMAT_MONO8, rw));
  g_object_class_install_property (object_class, PROP_WAIT_FOR_TRIGGER,
    g_param_spec_boolean ("wait-for-trigger", "Wait for trigger",
                          "Whether a capture waits for a software trigger (a trigger-mode "
                          "other than auto)", FALSE, rw));
  g_object_class_install_property (object_class, PROP_TRIGGER_LIMIT,
    g_param_spec_uint ("trigger-limit", "Trigger limit",
                       "Software triggers after which a trigger fails; 0: none fails", 0, G_MAXUINT,
                       0, rw));
  g_object_class_install_property (object_class, PROP_TIMEOUT,
    g_param_spec_double ("timeout", "Timeout", "Seconds a capture waits for its trigger",
                         0.001, 3600.0, 60.0, rw));
  g_object_class_install_property (object_class, PROP_NEGOTIATED_PACKET_SIZE,
    g_param_spec_uint ("negotiated-packet-size", "Negotiated packet size",
                       "Bytes of a packet of the last recording; 0 before any", 0, G_MAXUINT, 0,
                       ro));
  g_object_class_install_property (object_class, PROP_PACKETS_MISSING,
    g_param_spec_uint64 ("packets-missing", "Missing packets",
                         "Packets of the last recording that never came: one an incomplete "
                         "frame", 0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_PACKETS_RESENT,
    g_param_spec_uint64 ("packets-resent", "Resent packets",
                         "Packets of the last recording sent again: none", 0, G_MAXUINT64, 0,
                         ro));
  g_object_class_install_property (object_class, PROP_FRAMES_INCOMPLETE,
    g_param_spec_uint64 ("frames-incomplete", "Incomplete frames",
                         "Frames of the last recording that lacked data", 0, G_MAXUINT64, 0,
                         ro));
  g_object_class_install_property (object_class, PROP_HOST_DELIVERY,
    g_param_spec_boolean ("host-delivery", "Host delivery",
                          "Whether asynchronous recordings run on the host's thread", FALSE, rw));
  g_object_class_install_property (object_class, PROP_END_AT_START,
    g_param_spec_boolean ("end-at-start", "End at start",
                          "Whether a start ends its recording at once", FALSE, rw));
  g_object_class_install_property (object_class, PROP_ID_STEP,
    g_param_spec_uint ("id-step", "Id step", "How far the camera frame id advances a frame",
                       0, G_MAXUINT, 1, rw));
}

static void
zel_testcam_init (ZelTestcam *self)
{
  self->frame_rate = 100.0f;
  self->streams = TRUE;
  self->id_step = 1;
  self->format = ZEL_PIXEL_FORMAT_MONO8;
  self->trigger_mode = ZEL_CAMERA_TRIGGER_MODE_AUTO;
  self->timeout = 60.0;
  zel_camera_register_unit (ZEL_CAMERA (self), "timeout", ZEL_UNIT_SECOND);
  zel_camera_register_unit (ZEL_CAMERA (self), "packets-missing", ZEL_UNIT_COUNT);
  zel_camera_register_unit (ZEL_CAMERA (self), "packets-resent", ZEL_UNIT_COUNT);
  zel_camera_register_unit (ZEL_CAMERA (self), "frames-incomplete", ZEL_UNIT_COUNT);
  pthread_condattr_t attributes;
  pthread_condattr_init (&attributes);
  pthread_condattr_setclock (&attributes, CLOCK_MONOTONIC);
  pthread_mutex_init (&self->trigger_lock, NULL);
  pthread_cond_init (&self->trigger_cond, &attributes);
  pthread_condattr_destroy (&attributes);
}

ZEL_PLUGIN_DEFINE ("testcam", "The camera of the frame path's tests", "LGPL-2.1-or-later");

ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (zel_testcam_get_type (), NULL));
}
