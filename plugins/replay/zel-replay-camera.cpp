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

#include "zel-samples.h"
#include "zel-stamp.h"

#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <atomic>
#include <memory>
#include <mutex>

// Setting "source" builds a ReplaySource, fits the region of interest to its frames and notifies
// the properties that depend on it. Starting a recording checks that source against its files and
// rewinds it, and each capture then reads one frame into the caller's memory, labels it with its
// layout and number, and moves on. Property access, start, stop and capture share one mutex, which
// is not recursive, so code that holds it must not call back into a function that takes it. A
// source has to be set before a start, and a start has to succeed before a capture.
enum
{
  // Ids continue where the base class's end, so one switch in get_property and set_property can
  // serve overridden and own properties without a clash.
  PROP_SOURCE = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_LOOP,
  PROP_FRAME_RATE,
  PROP_STAMP,
  PROP_FRAME_COUNT,
  N_PROPERTIES
};

// These defaults go both into the property specs and into the instance init, which have to agree.
#define DEFAULT_LOOP TRUE
#define DEFAULT_FRAME_RATE 30.0f
#define DEFAULT_STAMP FALSE

// The base properties that this class answers itself. Each id here needs a case in get_property,
// and the four of the region need one in set_property too.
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

// Indexed by property id. The slots below PROP_SOURCE stay NULL, as those ids belong to the base
// class.
static GParamSpec *replay_properties[N_PROPERTIES];

struct _ZelReplayCamera
{
  ZelCamera parent_instance;

  /* Settings, on the controlling thread. */
  gchar *location;
  // Owned by the camera: deleted when another source replaces it and in finalize. It is set
  // together with the location, under the lock.
  ReplaySource *source;        /* the index of @location, NULL without one */
  gboolean loop;
  std::atomic<gfloat> frame_rate;
  gboolean stamp;
  guint roi_x, roi_y, roi_width, roi_height;
  gboolean region_chosen;      /* written by the user, not filled in from a source */

  /* Guards every field above and below but frame_rate: properties may be
   * read and written from any thread while the host takes a frame. */
  std::mutex *lock;

  /* The running recording; the host takes its frames one at a time. */
  gboolean recording;
  // May equal the number of frames after the last one was taken; the next capture then wraps it or
  // refuses.
  guint64 next_frame;          /* of the source, for the next frame */
  // Goes on rising when playback loops and also while stamping is off. Being 32 bits wide, it
  // passes from 4294967295 to 0.
  guint32 counter;             /* the number a stamp shows next */
};

static_assert (std::atomic<gfloat>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
               "atomics in zero-filled records must be plain memory");

// Also defines zel_replay_camera_parent_class, through which finalize and replay_set_value chain
// up.
G_DEFINE_FINAL_TYPE (ZelReplayCamera, zel_replay_camera, ZEL_TYPE_CAMERA)

static gboolean
replay_transfers_asynchronously (ZelCamera *camera)
{
  gboolean asynchronous = FALSE;

  // The start calls this with the lock held. That works because this property is not among the
  // overridden ones, so the read does not enter this class's get_property, which would wait for
  // the same lock forever.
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
  std::lock_guard<std::mutex> hold (*self->lock);

  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The replay camera is recording already");
      return;
    }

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
  // Each recording plays from the first frame, wherever the one before it stopped.
  self->next_frame = 0;

  /* The host runs the delivery thread, and takes each frame through
   * capture_frame at this pace. */
  if (replay_transfers_asynchronously (camera))
    zel_camera_run_delivery (camera, self->frame_rate.load ());

  // Set after delivery was asked for, yet no capture on another thread can see it FALSE in
  // between: capture_frame waits for the lock, which is held until this function returns.
  self->recording = TRUE;
}

static void
zel_replay_camera_stop_recording (ZelCamera *camera)
{
  zel_return_if_fail (ZEL_IS_REPLAY_CAMERA (camera));

  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (camera);
  // Waits for a capture in progress to finish; later ones fail with NOT_RECORDING. The source
  // stays indexed, so another start only has to check it.
  std::lock_guard<std::mutex> hold (*self->lock);

  self->recording = FALSE;
}

/* Reads the next frame of the source into @frame's memory. */
static gboolean
zel_replay_camera_capture_frame (ZelCamera  *camera,
                                 ZelFrame   *frame,
                                 GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_REPLAY_CAMERA (camera), FALSE);
  zel_return_val_if_fail (frame != NULL, FALSE);

  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (camera);
  // Held through the file read, so that no other thread can replace and delete the source in the
  // middle of it. Property reads and writes wait that long too.
  std::lock_guard<std::mutex> hold (*self->lock);
  ReplaySource *source = self->source;

  if (!self->recording || source == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                   "The replay camera is not recording");
      return FALSE;
    }
  // The read below fills frame_size () bytes without knowing how large the buffer is, so this
  // check is what keeps it inside. A 640 × 480 source at 16 bits needs 614400 bytes; a larger
  // buffer is fine.
  if (frame->data == NULL || frame->size < source->frame_size ())
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                   "A frame of “%s” takes %" G_GSIZE_FORMAT " bytes", self->location,
                   source->frame_size ());
      return FALSE;
    }

  // The wrap happens here and not after the last frame, so the value that "loop" has at this
  // capture decides. With 100 frames, the one after number 99 is either number 0 or an error.
  if (self->next_frame >= source->n_frames ())
    {
      if (!self->loop)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                       "“%s” has no frame after its last, number %" G_GUINT64_FORMAT
                       " (\"loop\" is off)", self->location, source->n_frames () - 1);
          return FALSE;
        }
      self->next_frame = 0;
    }

  // On failure neither number below advances, so the next capture tries the same frame again. The
  // buffer may have been written in part by then.
  if (!source->read (self->next_frame, frame->data, error))
    return FALSE;

  const guint bytes = source->bytes_per_pixel ();
  ZelFrameLayout layout;
  zel_frame_layout_init (&layout, bytes == 2 ? ZEL_PIXEL_FORMAT_MONO16 : ZEL_PIXEL_FORMAT_MONO8,
                         source->width (), source->height ());
  zel_frame_set_layout (frame, &layout);
  // The position in the source, which starts over with each loop, unlike the stamp's counter. On a
  // new camera looping over 3 frames, the fourth capture has id 0 and counter 3.
  frame->camera_frame_id = self->next_frame;
#if G_BYTE_ORDER == G_BIG_ENDIAN
  /* Frames keep 16-bit samples least significant byte first. */
  if (bytes == 2)
    zel_samples16_swap (frame->data, frame->size);
#endif
  // Comes after the layout call, since it draws by the frame's format, size and stride, and after
  // the samples have their final byte order.
  if (self->stamp)
    zel_stamp_draw (frame->data, frame->format, frame->width, frame->height, frame->stride,
                    self->counter);

  self->next_frame++;
  self->counter++;
  return TRUE;
}

/* A new source's frames come whole, unless a region was chosen: that one
 * is kept when it fits the new frames (a width or height of 0 takes the
 * rest of the frame), and reset to the whole frame when it does not, with
 * a warning in @warning that says so. Under the lock. */
static void
replay_fit_region (ZelReplayCamera *self,
                   gchar          **warning)
{
  // The new source and location must be in place already: the size is taken from the one, the
  // warning names the other.
  const guint width = self->source->width (), height = self->source->height ();

  // All zeros make the next two steps fill in the whole frame, so a region left over from an
  // earlier source does not count as a choice.
  if (!self->region_chosen)
    self->roi_x = self->roi_y = self->roi_width = self->roi_height = 0;
  // With x at 100 and frames 640 wide, a width of 0 becomes 540. The result is stored, so a later
  // source of 1280 columns keeps 540 and does not extend it. An x at or past the width leaves 0
  // here, which the check below rejects.
  if (self->roi_width == 0 && self->roi_x < width)
    self->roi_width = width - self->roi_x;
  if (self->roi_height == 0 && self->roi_y < height)
    self->roi_height = height - self->roi_y;
  // The sums are made in 64 bits: in 32, an x of 4294967295 plus a width of 2 would wrap to 1 and
  // seem to fit.
  if (self->roi_width == 0 || self->roi_height == 0 ||
      (guint64) self->roi_x + self->roi_width > width ||
      (guint64) self->roi_y + self->roi_height > height)
    {
      *warning = g_strdup_printf ("The region %u,%u,%u,%u does not fit the %u × %u frames of "
                                  "“%s”; the replay camera resets it to the whole frame",
                                  self->roi_x, self->roi_y, self->roi_width, self->roi_height,
                                  width, height, self->location);
      self->roi_x = self->roi_y = 0;
      self->roi_width = width;
      self->roi_height = height;
      // The whole frame is not the user's choice, so the next source replaces it with its own
      // size.
      self->region_chosen = FALSE;
    }
}

/* Indexes @location, outside the lock, and takes it as the source unless
 * a recording runs; a refusal says why in @error. */
static gboolean
replay_try_set_source (ZelReplayCamera *self,
                       const gchar     *location,
                       GError         **error)
{
  g_autofree gchar *kept = NULL;
  g_autofree gchar *region_warning = NULL;

  gboolean recording;
  {
    // The location is copied because another thread may free it once the lock is released. An
    // empty copy stands for no source yet.
    std::lock_guard<std::mutex> hold (*self->lock);
    kept = g_strdup (self->location != NULL ? self->location : "");
    recording = self->recording;
  }
  // Refuses early, before any file is opened; the check is repeated after indexing, when the state
  // may differ.
  if (recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The replay camera cannot change “source” during a recording; it stays “%s”",
                   kept);
      return FALSE;
    }
  // A source can be replaced but not cleared: NULL and the empty string leave the present one in
  // place.
  if (location == NULL || *location == '\0')
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The replay camera needs a file or a pattern for “source”; it stays “%s”", kept);
      return FALSE;
    }

  g_autoptr (GError) load_error = NULL;
  // Held locally until it is taken, so a source that loses out to a recording is deleted on
  // return.
  std::unique_ptr<ReplaySource> source (ReplaySource::load (location, &load_error));
  gboolean taken = FALSE;
  {
    std::lock_guard<std::mutex> hold (*self->lock);

    /* A recording may have started while the source was indexed. */
    if (source != nullptr && !self->recording)
      {
        g_free (self->location);
        self->location = g_strdup (location);
        delete self->source;
        // Ownership passes from the local pointer to the camera, which frees it by hand.
        self->source = source.release ();
        self->next_frame = 0;
        replay_fit_region (self, &region_warning);
        taken = TRUE;
      }
  }

  // The loader's message is passed on under the code INVALID_VALUE, whatever code it had. The kept
  // source is named only if there was one.
  if (load_error != NULL && *kept == '\0')
    g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                         load_error->message);
  else if (load_error != NULL)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                 "%s; the replay camera keeps its source “%s”", load_error->message, kept);
  else if (!taken)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                 "The replay camera cannot change “source” during a recording; it stays “%s”",
                 kept);
  /* Taken, with a word on the region that it changed. */
  if (region_warning != NULL)
    g_warning ("%s", region_warning);
  if (!taken)
    return FALSE;

  // Sent after the lock is released: a handler that reads one of these properties enters
  // get_property, which takes it. The size, depth and region all follow from the new source, so
  // they are announced together.
  for (guint id : { ZEL_CAMERA_PROP_SENSOR_WIDTH, ZEL_CAMERA_PROP_SENSOR_HEIGHT,
                    ZEL_CAMERA_PROP_SENSOR_BITDEPTH, ZEL_CAMERA_PROP_ROI_X, ZEL_CAMERA_PROP_ROI_Y,
                    ZEL_CAMERA_PROP_ROI_WIDTH, ZEL_CAMERA_PROP_ROI_HEIGHT })
    g_object_notify (G_OBJECT (self), zel_camera_props[id]);
  g_object_notify_by_pspec (G_OBJECT (self), replay_properties[PROP_FRAME_COUNT]);
  return TRUE;
}

/* A plain property write warns with the reason of a refusal. */
static void
replay_set_source (ZelReplayCamera *self,
                   const gchar     *location)
{
  g_autoptr (GError) error = NULL;

  // Each refusal sets the error, so its message can be read without a check.
  if (!replay_try_set_source (self, location, &error))
    g_warning ("%s", error->message);
}

/* The settings call hears the reason of a refusal as its error. */
static gboolean
replay_set_value (ZelCamera    *camera,
                  GParamSpec   *pspec,
                  const GValue *value,
                  GError      **error)
{
  // A GObject property setter has no way to return an error, so "source" is taken out here. The
  // owner is compared as well as the name, so that a property of another class with the same name
  // goes to the parent.
  if (pspec->owner_type == ZEL_TYPE_REPLAY_CAMERA && g_str_equal (pspec->name, "source"))
    return replay_try_set_source (ZEL_REPLAY_CAMERA (camera), g_value_get_string (value), error);
  return ZEL_CAMERA_CLASS (zel_replay_camera_parent_class)->set_value (camera, pspec, value, error);
}

static void
zel_replay_camera_get_property (GObject    *object,
                                guint       property_id,
                                GValue     *value,
                                GParamSpec *pspec)
{
  ZelReplayCamera *self = ZEL_REPLAY_CAMERA (object);
  std::lock_guard<std::mutex> hold (*self->lock);
  // Valid only while the lock is held, and NULL until a source is set: the sensor then reads as 0
  // × 0 at 8 bits, with 0 frames.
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
      // One byte for each pixel gives 8 bits, two give 16.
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
      // The value gets its own copy, so it stays good when the location is replaced later.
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
      // The count is 64 bits wide and the property 32, so it is capped before the cast.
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

  /* The source is indexed outside the lock. */
  if (property_id == PROP_SOURCE)
    {
      // Returns before the lock below is taken, because setting the source locks the mutex itself
      // and would otherwise block on its own thread.
      replay_set_source (self, g_value_get_string (value));
      return;
    }

  /* Settings other than the source take effect at the next start. */
  std::lock_guard<std::mutex> hold (*self->lock);
  switch (property_id)
    {
    case ZEL_CAMERA_PROP_ROI_X:
      // A region may be written before there is a source; it is compared with the frame size when
      // the next source is taken.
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
    case PROP_LOOP:
      // Read at each capture, so a write during a recording already counts when the source next
      // runs out.
      self->loop = g_value_get_boolean (value);
      break;
    case PROP_FRAME_RATE:
      // The rate is handed to the host once, at the start of a recording, so a running delivery
      // keeps its pace. The property spec limits it to 0.01 to 100000.
      self->frame_rate.store (g_value_get_float (value));
      break;
    case PROP_STAMP:
      // Read at each capture, so it applies from the next frame on.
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

  // Closes the image file that the source may still hold open.
  delete self->source;
  g_free (self->location);
  // Allocated with new in the instance init, so it has to be deleted here.
  delete self->lock;

  G_OBJECT_CLASS (zel_replay_camera_parent_class)->finalize (object);
}

static void
zel_replay_camera_class_init (ZelReplayCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  // Static strings: GObject keeps pointers to the names and texts without copying them, which
  // suits literals.
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  object_class->set_property = zel_replay_camera_set_property;
  object_class->get_property = zel_replay_camera_get_property;
  object_class->finalize = zel_replay_camera_finalize;

  camera_class->start_recording = zel_replay_camera_start_recording;
  camera_class->stop_recording = zel_replay_camera_stop_recording;
  camera_class->capture_frame = zel_replay_camera_capture_frame;
  camera_class->set_value = replay_set_value;

  // Overriding under the base class's own ids lets the shared constants serve as case labels in
  // the property functions.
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
  // Readable only, as it follows from the source; that is why set_property has no case for it.
  replay_properties[PROP_FRAME_COUNT] =
    g_param_spec_uint ("frame-count", "Frame count", "Number of frames of the source", 0,
                       G_MAXUINT, 0, (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  for (guint id = PROP_SOURCE; id < N_PROPERTIES; id++)
    g_object_class_install_property (object_class, id, replay_properties[id]);
  zel_param_spec_set_unit (replay_properties[PROP_FRAME_RATE], ZEL_UNIT_FRAMES_PER_SECOND);
  zel_param_spec_set_unit (replay_properties[PROP_FRAME_COUNT], ZEL_UNIT_COUNT);
}

static void
zel_replay_camera_init (ZelReplayCamera *self)
{
  // GObject hands out zero-filled memory and runs no C++ constructors, so the mutex lives on the
  // heap. It must exist before the first property access, which takes it.
  self->lock = new std::mutex ();
  // The specs are not construct properties, so GObject does not apply their defaults and they are
  // set by hand. The other fields start as zero or NULL.
  self->loop = DEFAULT_LOOP;
  self->frame_rate.store (DEFAULT_FRAME_RATE);
  self->stamp = DEFAULT_STAMP;
}

ZEL_PLUGIN_DEFINE ("replay", "Plays frames back from image files", "LGPL-2.1-or-later");

// The camera comes without a source, so a start fails until "source" is set. The mock plugin's
// header declares an entry point of the same name, so the name has to stay as it is.
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_REPLAY_CAMERA, NULL));
}
