/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The replay camera: frames recorded once, played back as a camera. Its
 * "source" names a multi-page TIFF, a PGM or a numbered sequence of
 * either; the sensor's size and depth are the source's. Frames are read
 * as they are asked for, so memory stays small whatever the source's
 * length.
 */

#include "zel-replay-camera.h"
#include "zel-replay-source.h"

#include "zel-pacing.h"
#include "zel-stamp-font.h"

#include <zel-macros.h>

#include <atomic>
#include <memory>

enum
{
  PROP_SOURCE = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_LOOP,
  PROP_FRAME_RATE,
  PROP_STAMP,
  PROP_FRAME_COUNT,
  N_PROPERTIES
};

#define DEFAULT_LOOP TRUE
#define DEFAULT_FRAME_RATE 30.0f
#define DEFAULT_STAMP FALSE

static constexpr guint replay_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

static GParamSpec *replay_properties[N_PROPERTIES];

/*
 * What the delivery thread of an asynchronous recording uses: a reader of
 * its own, its frame buffer and its run flag. The camera and the thread
 * each hold a reference, so that a callback may stop the recording or
 * drop the camera: the thread then leaves once the callback returns.
 */
typedef struct
{
  std::atomic<bool> running;
  ZelCamera *camera;           /* read and cleared on the delivery thread only */
  ReplaySource *reader;
  guint8 *buffer;
  gint64 period_ns;
  gboolean loop;
  gboolean stamp;
  guint64 next_frame;
  guint32 counter;
} ReplayDelivery;

static GPrivate replay_current_delivery = G_PRIVATE_INIT (NULL);

struct _ZelReplayCamera
{
  ZelCamera parent_instance;

  /* Settings, on the controlling thread. */
  gchar *location;
  ReplaySource *source;        /* the index of @location, NULL without one */
  gboolean loop;
  std::atomic<gfloat> frame_rate;
  gboolean stamp;
  guint roi_x, roi_y, roi_width, roi_height;
  gboolean region_chosen;      /* written by the user, not filled in from a source */

  /* The running recording. */
  gboolean recording;
  guint64 next_frame;          /* of the source, for the next grab */
  guint32 counter;             /* the number a stamp shows next */
  ReplayDelivery *delivery;
  GThread *thread;
};

static_assert (std::atomic<gfloat>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
               "atomics in zero-filled records must be plain memory");

G_DEFINE_FINAL_TYPE (ZelReplayCamera, zel_replay_camera, ZEL_TYPE_CAMERA)

/* Draws @counter as eight digits in the stamp's font and place. */
static void
replay_stamp (guint8  *frame,
              guint    width,
              guint    height,
              guint    bytes_per_pixel,
              guint32  counter)
{
  if (width < ZEL_STAMP_END_COLUMN || height < ZEL_STAMP_END_ROW)
    return;

  guint32 divisor = ZEL_STAMP_MODULUS / 10;
  guint32 remainder = counter % ZEL_STAMP_MODULUS;

  for (guint position = 0; position < ZEL_STAMP_DIGITS; position++)
    {
      const ZelStampGlyph &glyph = zel_stamp_font[remainder / divisor];
      const guint column = ZEL_STAMP_COLUMN + position * ZEL_STAMP_GLYPH_PITCH;

      remainder %= divisor;
      divisor /= 10;
      for (guint r = 0; r < ZEL_STAMP_GLYPH_HEIGHT; r++)
        for (guint c = 0; c < ZEL_STAMP_GLYPH_WIDTH; c++)
          {
            const gsize pixel = (gsize) (ZEL_STAMP_ROW + r) * width + column + c;
            const bool lit = glyph[r * ZEL_STAMP_GLYPH_WIDTH + c] != 0;

            if (bytes_per_pixel == 1)
              frame[pixel] = lit ? 0xFF : 0x00;
            else
              reinterpret_cast<guint16 *> (frame)[pixel] = lit ? 0xFFFF : 0x0000;
          }
    }
}

static void
replay_delivery_clear (gpointer data)
{
  auto *delivery = static_cast<ReplayDelivery *> (data);

  delete delivery->reader;
  g_free (delivery->buffer);
}

static void
replay_delivery_release (ReplayDelivery *delivery)
{
  g_atomic_rc_box_release_full (delivery, replay_delivery_clear);
}

static gboolean
replay_on_delivery_thread (ZelCamera *camera)
{
  auto *current = static_cast<ReplayDelivery *> (g_private_get (&replay_current_delivery));

  return current != NULL && current->camera == camera;
}

static gpointer
replay_delivery_thread (gpointer data)
{
  auto *delivery = static_cast<ReplayDelivery *> (data);
  ZelCamera *camera = delivery->camera;
  ZelPacing pacing;
  bool reported = false;

  pacing.start_on_this_thread ();
  g_private_set (&replay_current_delivery, delivery);

  /* Deadlines are absolute, so the pace does not drift with the time the
   * callback takes. */
  gint64 start = zel_pacing_now_ns ();
  for (guint64 n = 0; delivery->running.load (); n++)
    {
      g_autoptr (GError) error = NULL;

      if (delivery->next_frame >= delivery->reader->n_frames ())
        {
          if (!delivery->loop)
            break;
          delivery->next_frame = 0;
        }
      if (!delivery->reader->read (delivery->next_frame, delivery->buffer, &error))
        {
          if (!reported)
            g_warning ("%s; the replay stops delivering", error->message);
          reported = true;
          break;
        }
      delivery->next_frame++;
      if (delivery->stamp)
        replay_stamp (delivery->buffer, delivery->reader->width (), delivery->reader->height (),
                      delivery->reader->bytes_per_pixel (), delivery->counter);
      delivery->counter++;

      ZelCameraGrabFunc callback = camera->grab_callback;
      if (callback != NULL)
        callback (delivery->buffer, camera->user_data);

      /* Stopped or dropped from inside the callback. */
      if (!delivery->running.load ())
        break;

      gint64 deadline = start + (gint64) (n + 1) * delivery->period_ns;
      const gint64 now = zel_pacing_now_ns ();
      if (now - deadline > delivery->period_ns)
        {
          /* Far behind: start the pace anew rather than rush to catch up. */
          start = now - (gint64) (n + 1) * delivery->period_ns;
          deadline = now;
        }
      pacing.wait_until (deadline);
    }

  g_private_set (&replay_current_delivery, NULL);
  replay_delivery_release (delivery);
  return NULL;
}

/* Joins the thread of a recording that has ended; on that thread itself a
 * drop lets it go, and anything else leaves it to the next start, stop
 * or drop. */
static void
replay_reap_thread (ZelReplayCamera *self,
                    gboolean         dropping)
{
  if (replay_on_delivery_thread (ZEL_CAMERA (self)))
    {
      if (dropping)
        g_clear_pointer (&self->thread, g_thread_unref);
      return;
    }
  if (self->thread != NULL)
    {
      g_thread_join (self->thread);
      self->thread = NULL;
    }
}

static void
replay_stop_delivery (ZelReplayCamera *self,
                      gboolean         dropping)
{
  ReplayDelivery *delivery = self->delivery;

  if (delivery == NULL)
    return;
  delivery->running.store (false);
  replay_reap_thread (self, dropping);
  self->delivery = NULL;
  replay_delivery_release (delivery);
}

static gboolean
replay_transfers_asynchronously (ZelCamera *camera)
{
  gboolean asynchronous = FALSE;

  g_object_get (camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], &asynchronous,
                NULL);
  return asynchronous;
}

static void
zel_replay_camera_start_recording (ZelCamera  *camera,
                                   GError    **error)
{
  zel_return_if_fail (ZEL_IS_REPLAY_CAMERA (camera));

  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (camera);

  if (replay_on_delivery_thread (camera))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "A recording of the replay camera cannot start from its own frame callback");
      return;
    }
  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The replay camera is recording already");
      return;
    }
  replay_reap_thread (self, FALSE);

  if (self->location == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The replay camera has no source: set “source” to a TIFF stack, a PGM or a "
                   "numbered sequence of them");
      return;
    }

  /* The index of "source" serves as long as its files did not change. */
  if (self->source == NULL || !self->source->unchanged (error))
    return;
  self->next_frame = 0;

  if (replay_transfers_asynchronously (camera))
    {
      std::unique_ptr<ReplaySource> reader (self->source->share ());

      guint8 *buffer = (guint8 *) g_try_malloc (reader->frame_size ());
      if (buffer == NULL)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "Cannot allocate a frame buffer of %" G_GSIZE_FORMAT " bytes",
                       reader->frame_size ());
          return;
        }

      ReplayDelivery *delivery = g_atomic_rc_box_new0 (ReplayDelivery);
      delivery->camera = camera;
      delivery->reader = reader.release ();
      delivery->buffer = buffer;
      delivery->period_ns = (gint64) (1e9 / (gdouble) self->frame_rate.load ());
      delivery->loop = self->loop;
      delivery->stamp = self->stamp;
      delivery->counter = self->counter;
      delivery->running.store (true);

      g_atomic_rc_box_acquire (delivery);   /* the thread's */
      GError *thread_error = NULL;
      self->thread = g_thread_try_new ("zel-replay", replay_delivery_thread, delivery,
                                       &thread_error);
      if (thread_error != NULL)
        {
          replay_delivery_release (delivery);
          replay_delivery_release (delivery);
          g_propagate_error (error, thread_error);
          return;
        }
      self->delivery = delivery;
    }

  self->recording = TRUE;
}

static void
zel_replay_camera_stop_recording (ZelCamera *camera)
{
  zel_return_if_fail (ZEL_IS_REPLAY_CAMERA (camera));

  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (camera);

  if (!self->recording)
    {
      replay_reap_thread (self, FALSE);
      return;
    }
  replay_stop_delivery (self, FALSE);
  self->recording = FALSE;
}

static gboolean
zel_replay_camera_try_grab (ZelCamera  *camera,
                            gpointer   *data,
                            GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_REPLAY_CAMERA (camera), FALSE);
  zel_return_val_if_fail (data != NULL, FALSE);

  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (camera);

  if (!self->recording || self->source == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                   "The replay camera is not recording");
      return FALSE;
    }

  if (self->next_frame >= self->source->n_frames ())
    {
      if (!self->loop)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                       "“%s” has no frame after its last, number %" G_GUINT64_FORMAT
                       " (\"loop\" is off)", self->location, self->source->n_frames () - 1);
          return FALSE;
        }
      self->next_frame = 0;
    }

  guint8 *frame = (guint8 *) *data;
  const bool allocated = frame == NULL;
  if (allocated)
    frame = (guint8 *) g_try_malloc (self->source->frame_size ());
  if (frame == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot allocate a frame of %" G_GSIZE_FORMAT " bytes",
                   self->source->frame_size ());
      return FALSE;
    }

  if (!self->source->read (self->next_frame, frame, error))
    {
      if (allocated)
        g_free (frame);
      return FALSE;
    }
  if (self->stamp)
    replay_stamp (frame, self->source->width (), self->source->height (),
                  self->source->bytes_per_pixel (), self->counter);

  self->next_frame++;
  self->counter++;
  *data = frame;
  return TRUE;
}

/* The grab of the class record, for callers that use it directly: a frame
 * that cannot be read is left as it was. */
static void
zel_replay_camera_grab (ZelCamera *camera,
                        gpointer  *data)
{
  g_autoptr (GError) error = NULL;

  if (!zel_replay_camera_try_grab (camera, data, &error) && error != NULL)
    g_warning ("%s", error->message);
}

static gsize
zel_replay_camera_get_recording_frame_size (ZelCamera *camera)
{
  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (camera);

  /* Frames are delivered whole; a region is the consumer's to cut. */
  return self->source != NULL ? self->source->frame_size () : 0;
}

/* A new source's frames come whole, unless a region was chosen: that one
 * is kept when it fits the new frames (a width or height of 0 takes the
 * rest of the frame), and reset to the whole frame with a warning that
 * says so when it does not. */
static void
replay_fit_region (ZelReplayCamera *self)
{
  const guint width = self->source->width (), height = self->source->height ();

  if (!self->region_chosen)
    self->roi_x = self->roi_y = self->roi_width = self->roi_height = 0;
  if (self->roi_width == 0 && self->roi_x < width)
    self->roi_width = width - self->roi_x;
  if (self->roi_height == 0 && self->roi_y < height)
    self->roi_height = height - self->roi_y;
  if (self->roi_width == 0 || self->roi_height == 0 ||
      (guint64) self->roi_x + self->roi_width > width ||
      (guint64) self->roi_y + self->roi_height > height)
    {
      g_warning ("The region %u,%u,%u,%u does not fit the %u × %u frames of “%s”; the replay "
                 "camera resets it to the whole frame", self->roi_x, self->roi_y, self->roi_width,
                 self->roi_height, width, height, self->location);
      self->roi_x = self->roi_y = 0;
      self->roi_width = width;
      self->roi_height = height;
      self->region_chosen = FALSE;
    }
  for (guint id : { ZEL_CAMERA_PROP_ROI_X, ZEL_CAMERA_PROP_ROI_Y, ZEL_CAMERA_PROP_ROI_WIDTH,
                    ZEL_CAMERA_PROP_ROI_HEIGHT })
    g_object_notify (G_OBJECT (self), zel_camera_props[id]);
}

static void
replay_set_source (ZelReplayCamera *self,
                   const gchar     *location)
{
  g_autoptr (GError) error = NULL;

  if (self->recording)
    {
      g_warning ("The replay camera cannot change “source” during a recording; it stays “%s”",
                 self->location != NULL ? self->location : "");
      return;
    }
  if (location == NULL || *location == '\0')
    {
      g_warning ("The replay camera needs a file or a pattern for “source”; it stays “%s”",
                 self->location != NULL ? self->location : "");
      return;
    }

  std::unique_ptr<ReplaySource> source (ReplaySource::load (location, &error));
  if (source == nullptr)
    {
      g_warning ("%s; the replay camera keeps its source “%s”", error->message,
                 self->location != NULL ? self->location : "");
      return;
    }

  g_free (self->location);
  self->location = g_strdup (location);
  delete self->source;
  self->source = source.release ();
  self->next_frame = 0;
  replay_fit_region (self);

  for (guint id : { ZEL_CAMERA_PROP_SENSOR_WIDTH, ZEL_CAMERA_PROP_SENSOR_HEIGHT,
                    ZEL_CAMERA_PROP_SENSOR_BITDEPTH })
    g_object_notify (G_OBJECT (self), zel_camera_props[id]);
  g_object_notify_by_pspec (G_OBJECT (self), replay_properties[PROP_FRAME_COUNT]);
}

static void
zel_replay_camera_get_property (GObject    *object,
                                guint       property_id,
                                GValue     *value,
                                GParamSpec *pspec)
{
  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (object);
  const ReplaySource *source = self->source;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      g_value_set_string (value, "replay camera");
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
      g_value_set_uint (value, source != NULL ? source->width () : 0);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      g_value_set_uint (value, source != NULL ? source->height () : 0);
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      g_value_set_uint (value, source != NULL ? 8 * source->bytes_per_pixel () : 8);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
      g_value_set_uint (value, self->roi_x);
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      g_value_set_uint (value, self->roi_y);
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      g_value_set_uint (value, self->roi_width);
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      g_value_set_uint (value, self->roi_height);
      break;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      break;
    case PROP_SOURCE:
      g_value_set_string (value, self->location);
      break;
    case PROP_LOOP:
      g_value_set_boolean (value, self->loop);
      break;
    case PROP_FRAME_RATE:
      g_value_set_float (value, self->frame_rate.load ());
      break;
    case PROP_STAMP:
      g_value_set_boolean (value, self->stamp);
      break;
    case PROP_FRAME_COUNT:
      g_value_set_uint (value, source != NULL ? (guint) MIN (source->n_frames (), G_MAXUINT) : 0);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_replay_camera_set_property (GObject      *object,
                                guint         property_id,
                                const GValue *value,
                                GParamSpec   *pspec)
{
  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (object);

  /* Settings other than the source take effect at the next start. */
  switch (property_id)
    {
    case ZEL_CAMERA_PROP_ROI_X:
      self->roi_x = g_value_get_uint (value);
      self->region_chosen = TRUE;
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      self->roi_y = g_value_get_uint (value);
      self->region_chosen = TRUE;
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      self->roi_width = g_value_get_uint (value);
      self->region_chosen = TRUE;
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      self->roi_height = g_value_get_uint (value);
      self->region_chosen = TRUE;
      break;
    case PROP_SOURCE:
      replay_set_source (self, g_value_get_string (value));
      break;
    case PROP_LOOP:
      self->loop = g_value_get_boolean (value);
      break;
    case PROP_FRAME_RATE:
      self->frame_rate.store (g_value_get_float (value));
      break;
    case PROP_STAMP:
      self->stamp = g_value_get_boolean (value);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_replay_camera_finalize (GObject *object)
{
  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (object);
  ZelCamera *camera = ZEL_CAMERA (object);

  replay_stop_delivery (self, TRUE);
  replay_reap_thread (self, TRUE);
  if (replay_on_delivery_thread (camera))
    static_cast<ReplayDelivery *> (g_private_get (&replay_current_delivery))->camera = NULL;
  delete self->source;
  g_free (self->location);

  G_OBJECT_CLASS (zel_replay_camera_parent_class)->finalize (object);
}

static void
zel_replay_camera_class_init (ZelReplayCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  object_class->set_property = zel_replay_camera_set_property;
  object_class->get_property = zel_replay_camera_get_property;
  object_class->finalize = zel_replay_camera_finalize;

  camera_class->start_recording = zel_replay_camera_start_recording;
  camera_class->stop_recording = zel_replay_camera_stop_recording;
  camera_class->grab = zel_replay_camera_grab;
  camera_class->try_grab = zel_replay_camera_try_grab;
  camera_class->get_recording_frame_size = zel_replay_camera_get_recording_frame_size;

  for (guint id : replay_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  replay_properties[PROP_SOURCE] =
    g_param_spec_string ("source", "Source",
                         "What to play back: a multi-page TIFF, a PGM, or a pattern with %d or "
                         "%0Nd naming a numbered sequence of TIFF or PGM files", NULL, rw);
  replay_properties[PROP_LOOP] =
    g_param_spec_boolean ("loop", "Loop", "Whether playback starts over after the last frame",
                          DEFAULT_LOOP, rw);
  replay_properties[PROP_FRAME_RATE] =
    g_param_spec_float ("frame-rate", "Frame rate",
                        "Frames per second of asynchronous delivery", 0.01f, 100000.0f,
                        DEFAULT_FRAME_RATE, rw);
  replay_properties[PROP_STAMP] =
    g_param_spec_boolean ("stamp", "Stamp",
                          "Whether each frame shows its running number in the top-left corner",
                          DEFAULT_STAMP, rw);
  replay_properties[PROP_FRAME_COUNT] =
    g_param_spec_uint ("frame-count", "Frame count", "Number of frames of the source", 0,
                       G_MAXUINT, 0, (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  for (guint id = PROP_SOURCE; id < N_PROPERTIES; id++)
    g_object_class_install_property (object_class, id, replay_properties[id]);
}

static void
zel_replay_camera_init (ZelReplayCamera *self)
{
  self->loop = DEFAULT_LOOP;
  self->frame_rate.store (DEFAULT_FRAME_RATE);
  self->stamp = DEFAULT_STAMP;

  zel_camera_register_unit (ZEL_CAMERA (self), "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND);
  zel_camera_register_unit (ZEL_CAMERA (self), "frame-count", ZEL_UNIT_COUNT);
}

ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_REPLAY_CAMERA, NULL));
}
