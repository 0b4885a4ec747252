/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera "aravis": a GenICam device (GigE Vision, USB3 Vision) driven
 * through Aravis. The base properties map onto the device's standard
 * features; any other feature is reached by its GenICam name through the
 * "feature" property. This file holds the camera type: its properties,
 * its class and the slots that are neither the device's nor the
 * stream's (zel-aravis-private.h says which file holds what).
 */

#include "zel-aravis-private.h"

#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <math.h>
#include <string.h>

#include <algorithm>

// Ids of the properties that this type adds. They start where the base's ids end, so that the
// switches in aravis_get_property and aravis_write can take base and own ids side by side without
// a clash.
enum
{
  PROP_DEVICE = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_DEVICES,
  PROP_PIXEL_FORMAT,
  PROP_FRAME_RATE,
  PROP_FRAME_RATE_MIN,
  PROP_FEATURE,
  PROP_FEATURE_VALUE,
  PROP_TIMEOUT,
  PROP_BUFFER_COUNT,
  PROP_PACKET_SIZE,
  PROP_PACKET_RESEND,
  PROP_PACKET_SOCKET,
  PROP_SOCKET_BUFFER_SIZE,
  PROP_FRAMES_INCOMPLETE,
  PROP_PACKETS_MISSING,
  PROP_PACKETS_RESENT,
  PROP_NEGOTIATED_PACKET_SIZE,
  PROP_DEVICE_ERROR,
  PROP_FEATURE_INFO,
  PROP_PROPERTY_RANGES,
  N_PROPERTIES
};

// The macro also makes zel_aravis_camera_parent_class, through which dispose, finalize and
// set_value chain up to the base camera.
G_DEFINE_TYPE (ZelAravisCamera, zel_aravis_camera, ZEL_TYPE_CAMERA)

static const guint aravis_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE,
  ZEL_CAMERA_PROP_TRIGGER_MODE,
  ZEL_CAMERA_PROP_EXPOSURE_TIME,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER,
  ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

// During a recording the layout is the copy in self->whole, so the caller gets the frame the
// recording started with and the device is not asked. Otherwise aravis_describe_whole works it out
// anew. The lock keeps the recording flag and the copy from changing between the test and the
// read.
static void
aravis_get_sensor_layout (ZelCamera      *camera,
                          ZelFrameLayout *layout)
{
  auto *self = (ZelAravisCamera *) camera;

  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  if (self->recording)
    *layout = self->whole;
  else
    aravis_describe_whole (self, layout);
}

// Gives the bytes of one frame of the region now set: its rows times the bytes of one row in the
// current pixel format. A region of 640 by 480 whose row takes 640 bytes gives 480 * 640 = 307200.
// The lock covers only the talk with the device; the sum uses local copies. The result is 0 when
// the layout or the region is unknown.
static gsize
aravis_get_recording_frame_size (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;
  ZelFrameLayout whole;
  gint x = 0, y = 0, width = 0, height = 0;

  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    aravis_describe_whole (self, &whole);
    // Without an open device, width and height keep their 0, and the test below turns that into a
    // size of 0. The offsets are asked for only because the call reports the whole region.
    if (self->arv != NULL)
      arv_camera_get_region (self->arv, &x, &y, &width, &height, NULL);
  }
  if (whole.width == 0 || width <= 0 || height <= 0)
    return 0;
  // The cast comes before the product, so that it is not computed in int: 50000 rows of 50000
  // bytes are 2500000000, more than a 32-bit int holds.
  return (gsize) height * zel_pixel_format_get_row_size (whole.format, (guint) width);
}

/* ---- Properties ---- */

static gint64
aravis_get_integer (ArvCamera   *arv,
                    const gchar *name)
{
  g_autoptr (GError) error = NULL;

  // A missing device, a missing feature and a failed read give 0 alike, so a caller cannot tell
  // these from a feature whose value is 0. Testing for the feature first spares the device a read
  // that could only fail.
  if (arv == NULL || !aravis_has_feature (arv, name))
    return 0;
  const gint64 value = arv_camera_get_integer (arv, name, &error);
  return error == NULL ? value : 0;
}

// Answers in three stages, under the lock throughout: settings and counters kept in the object,
// then the frame of a running recording, then what has to be asked of the device. The first two
// return at once and so never reach aravis_for_reading. GObject's getter cannot report an error,
// so a failed or impossible read shows as a neutral value such as 0, 1 or an empty string.
static void
aravis_get_property (GObject    *object,
                     guint       property_id,
                     GValue     *value,
                     GParamSpec *pspec)
{
  auto *self = (ZelAravisCamera *) object;

  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

  /* Properties that need no device first. */
  switch (property_id)
    {
    case PROP_DEVICE:
      // A NULL id, which stands for the first device found, reads as an empty string, the same
      // text that a user writes to ask for it.
      g_value_set_string (value, self->device_id != NULL ? self->device_id : "");
      return;
    case PROP_DEVICES:
      // The value takes over the list and frees it, so it must be a fresh one that nothing else
      // keeps.
      g_value_take_boxed (value, aravis_list_devices ());
      return;
    case PROP_TIMEOUT:
      g_value_set_double (value, self->timeout);
      return;
    case PROP_BUFFER_COUNT:
      g_value_set_uint (value, self->buffer_count);
      return;
    case PROP_PACKET_SIZE:
      g_value_set_uint (value, self->packet_size);
      return;
    case PROP_PACKET_RESEND:
      g_value_set_boolean (value, self->packet_resend);
      return;
    case PROP_PACKET_SOCKET:
      g_value_set_boolean (value, self->packet_socket);
      return;
    case PROP_SOCKET_BUFFER_SIZE:
      g_value_set_uint (value, self->socket_buffer_size);
      return;
    case PROP_FRAMES_INCOMPLETE:
      // The counter sits in the shared block and is loaded atomically, as the object's lock alone
      // does not order it against a thread that counts without taking that lock.
      g_value_set_uint64 (value, self->shared->frames_incomplete.load ());
      return;
    case PROP_PACKETS_MISSING:
    case PROP_PACKETS_RESENT:
      // Both counters are refreshed in one call, whichever was asked for; it reports resent
      // packets first, then missing ones. They are stored in the object, so with no stream, or
      // with one that is not GigE Vision, the read gives the values last stored.
      if (self->stream != NULL && ARV_IS_GV_STREAM (self->stream))
        arv_gv_stream_get_statistics (ARV_GV_STREAM (self->stream), &self->packets_resent,
                                      &self->packets_missing);
      g_value_set_uint64 (value, property_id == PROP_PACKETS_MISSING ? self->packets_missing
                                                                     : self->packets_resent);
      return;
    case PROP_NEGOTIATED_PACKET_SIZE:
      g_value_set_uint (value, self->negotiated_packet_size);
      return;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      return;
    default:
      break;
    }

  /* A recording's frame stays as it started: the host reads its size for
   * every grab, and the device is not asked each time. */
  if (self->recording)
    switch (property_id)
      {
      // The bit depth comes from the layout kept for the recording, the two sizes from fields of
      // their own.
      case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
        g_value_set_uint (value, self->whole.bits);
          return;
      case ZEL_CAMERA_PROP_SENSOR_WIDTH:
        g_value_set_uint (value, self->sensor_width);
          return;
      case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
        g_value_set_uint (value, self->sensor_height);
          return;
      // Properties not listed here, such as the exposure time or the trigger mode, are still read
      // from the device while it records.
      default:
        break;
      }

  // This may give NULL when no device can be reached, so the cases below either test arv or hand
  // it to a helper together with that possibility.
  ArvCamera *arv = aravis_for_reading (self);
  g_autoptr (GError) error = NULL;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      if (arv == NULL)
        g_value_set_string (value, "no GenICam device");
      else
        {
          // The getters return strings that the device keeps, so each is copied before the next is
          // asked for. g_strdup passes NULL on as NULL, which is why the format below tests each
          // copy.
          g_autofree gchar *vendor = g_strdup (arv_camera_get_vendor_name (arv, NULL));
          g_autofree gchar *model = g_strdup (arv_camera_get_model_name (arv, NULL));
          g_autofree gchar *serial = g_strdup (arv_camera_get_device_serial_number (arv, NULL));

          g_value_take_string (value, g_strdup_printf ("%s %s (%s)", vendor != NULL ? vendor : "",
                                                       model != NULL ? model : "",
                                                       serial != NULL ? serial : ""));
        }
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      {
        gint width = 0, height = 0;

        if (arv != NULL)
          arv_camera_get_sensor_size (arv, &width, &height, &error);
        // The larger of the size and 0 is taken before the value is stored as unsigned: a size of
        // -1 would otherwise read as 4294967295. Without a device the result is 0.
        g_value_set_uint (value, (guint) MAX (property_id == ZEL_CAMERA_PROP_SENSOR_WIDTH
                                              ? width : height, 0));
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      {
        ZelPixelFormat format = ZEL_PIXEL_FORMAT_MONO8;
        // The depth stays 0 unless format_from_genicam fills it in, so 0 stands for an unknown
        // depth. The format itself is needed only as a place for the helper's other result.
        guint bits = 0;

        if (arv != NULL)
          format_from_genicam (arv_camera_get_pixel_format (arv, NULL), &format, &bits);
        g_value_set_uint (value, bits);
      }
      break;
    case PROP_PIXEL_FORMAT:
      {
        const char *name = arv != NULL ? arv_camera_get_pixel_format_as_string (arv, NULL) : NULL;

        g_value_set_string (value, name != NULL ? name : "");
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
      {
        // Both factors start at 1, which means no binning, so a device that cannot bin, or no
        // device, reads as 1. The lower bound below holds the same rule for what the device
        // reports.
        gint dx = 1, dy = 1;

        if (arv != NULL && arv_camera_is_binning_available (arv, NULL))
          arv_camera_get_binning (arv, &dx, &dy, &error);
        g_value_set_uint (value, (guint) MAX (property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING
                                              ? dx : dy, 1));
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS:
      g_value_take_boxed (value, aravis_binnings (arv, property_id ==
                                                  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS));
      break;
    case ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE:
    case PROP_FRAME_RATE_MIN:
    case PROP_FRAME_RATE:
      {
        // One query serves three properties: the bounds give the least and the greatest rate, and
        // the rate itself is the one now set. All three read 0 when the device has no frame rate
        // to offer.
        gdouble min = 0, max = 0, rate = 0;

        if (arv != NULL && arv_camera_is_frame_rate_available (arv, NULL))
          {
            arv_camera_get_frame_rate_bounds (arv, &min, &max, NULL);
            rate = arv_camera_get_frame_rate (arv, NULL);
          }
        g_value_set_float (value, (gfloat) (property_id == PROP_FRAME_RATE ? rate
                                            : property_id == PROP_FRAME_RATE_MIN ? min : max));
      }
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      g_value_set_enum (value, arv != NULL ? aravis_get_trigger_mode (arv)
                                           : ZEL_CAMERA_TRIGGER_MODE_AUTO);
      break;
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
      // Aravis counts exposure in microseconds and the property in seconds, so 20000 becomes 0.02.
      // A device without an exposure time reads as 0.
      g_value_set_double (value, arv != NULL && arv_camera_is_exposure_time_available (arv, NULL)
                                 ? arv_camera_get_exposure_time (arv, NULL) / 1e6 : 0.0);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
      // The device's 64-bit integer is brought into 0 to 65535 before it is narrowed to unsigned:
      // 70000 reads as 65535 and -8 as 0, rather than as a wrapped number. The other three region
      // properties follow the same rule.
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "OffsetX"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "OffsetY"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "Width"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "Height"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER:
      // The step is at least 1, also without a device, so that a host can divide by it or round to
      // it.
      g_value_set_uint (value, arv != NULL
                        ? (guint) CLAMP (arv_camera_get_width_increment (arv, NULL), 1, 65535) : 1);
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER:
      g_value_set_uint (value, arv != NULL
                        ? (guint) CLAMP (arv_camera_get_height_increment (arv, NULL), 1, 65535) : 1);
      break;
    case PROP_FEATURE:
      g_value_set_string (value, self->feature != NULL ? self->feature : "");
      break;
    case PROP_FEATURE_VALUE:
      // A command cannot be read back, so the text that last executed it comes before a read of
      // the device. A failed read of an ordinary feature gives an empty string, and its error is
      // dropped.
      if (arv == NULL || self->feature == NULL)
        g_value_set_string (value, "");
      else if (self->command_text != NULL)
        g_value_set_string (value, self->command_text);
      else
        {
          g_autofree gchar *text = aravis_feature_text (arv, self->feature, &error);

          g_value_set_string (value, text != NULL ? text : "");
        }
      break;
    case PROP_FEATURE_INFO:
      if (arv == NULL || self->feature == NULL)
        g_value_set_string (value, "");
      else
        {
          g_autofree gchar *text = aravis_feature_tree (arv, self->feature, &error);

          g_value_set_string (value, text != NULL ? text : "");
        }
      break;
    case PROP_DEVICE_ERROR:
      // The reasons are taken in order: a device that is reached has no error, then comes what the
      // last failed open said, then why a device fell silent, and last a general sentence.
      if (arv != NULL)
        g_value_set_string (value, "");
      else if (self->open_error != NULL)
        g_value_set_string (value, self->open_error);
      else
        g_value_set_string (value, self->silent_reason != NULL ? self->silent_reason
                                                               : "No GenICam device is open");
      break;
    case PROP_PROPERTY_RANGES:
      // The value takes over the variant, including a floating reference, so it is not released
      // here.
      g_value_take_variant (value, aravis_ranges (arv));
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

/* Opens the device that @id names, keeping the one open when it cannot. */
static gboolean
aravis_set_device (ZelAravisCamera *self,
                   const gchar     *id,
                   GError         **error)
{
  // The stream belongs to the open device, so a change now would close it under a running
  // recording. The refusal comes before anything is touched.
  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The GenICam camera cannot change its device during a recording; it stays "
                   "“%s”", self->device_id != NULL ? self->device_id : "");
      return FALSE;
    }
  // NULL and an empty id count as the same here, so writing "" to a camera that opened the first
  // device found leaves it open. The same id with no device open goes on to a new attempt, which
  // lets a user retry by writing the id again.
  if (g_strcmp0 (id != NULL ? id : "", self->device_id != NULL ? self->device_id : "") == 0 &&
      self->arv != NULL)
    return TRUE;

  /* The device may be the one open already, under another spelling of
   * its id: it is let go first, and taken up again on failure. */
  g_autofree gchar *previous = g_strdup (self->device_id);
  g_autoptr (GError) open_error = NULL;

  // The order matters: aravis_open takes no id, so device_id must hold the new one before the
  // call, and the old device must be closed while the object still describes it. The reason for
  // silence is cleared because it was about the old device.
  aravis_close (self);
  g_clear_pointer (&self->silent_reason, g_free);
  g_free (self->device_id);
  self->device_id = g_strdup (id);
  if (aravis_open (self, &open_error))
    return TRUE;

  // The previous device is not opened again here. Its id is put back and open_tried is cleared, so
  // that a later use of the camera may try it afresh. Stealing the pointer keeps the automatic
  // cleanup from freeing the id that the object now owns.
  g_free (self->device_id);
  self->device_id = g_steal_pointer (&previous);
  self->open_tried = FALSE;
  // The message is read without a test, so aravis_open has to set an error whenever it returns
  // FALSE.
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
               "%s; the camera keeps its device “%s”", open_error->message,
               self->device_id != NULL ? self->device_id : "");
  return FALSE;
}

/* Chooses the feature that "feature-value" reads and writes; a name
 * that the device does not know is refused, and the choice stays. */
static gboolean
aravis_choose_feature (ZelAravisCamera *self,
                       const gchar     *name,
                       GError         **error)
{
  // An empty name drops the choice without needing a device, so this works when none can be
  // reached.
  if (name == NULL || name[0] == '\0')
    {
      g_clear_pointer (&self->feature, g_free);
      g_clear_pointer (&self->command_text, g_free);
      return TRUE;
    }
  // The name is checked against the device's own features, so a choice needs a device even though
  // nothing is written to it yet.
  ArvCamera *arv = aravis_for_writing (self, "feature", error);
  if (arv == NULL)
    return FALSE;
  if (arv_device_get_feature (arv_camera_get_device (arv), name) == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "%s has no feature “%s” (zel-info aravis --features lists them); “feature” stays "
                   "“%s”", aravis_device_name (self), name,
                   self->feature != NULL ? self->feature : "");
      return FALSE;
    }
  g_free (self->feature);
  self->feature = g_strdup (name);
  // The kept text belongs to the command chosen before. Left in place, it would be read back as
  // the value of the new feature. Choosing the same command again forgets its text, too.
  g_clear_pointer (&self->command_text, g_free);
  return TRUE;
}

// Writes text to the chosen feature after three checks, in this order: a feature is chosen, the
// device can be written, and a running recording does not depend on the feature. A refusal at any
// of them leaves the device and the kept command text as they were.
static gboolean
aravis_set_feature_value (ZelAravisCamera *self,
                          const gchar     *text,
                          GError         **error)
{
  if (self->feature == NULL)
    {
      g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                           "Set “feature” to the GenICam feature's name before “feature-value”");
      return FALSE;
    }
  ArvCamera *arv = aravis_for_writing (self, "feature-value", error);
  if (arv == NULL)
    return FALSE;
  // Asked only during a recording. The answer is either NULL, when the feature may change, or the
  // reason it may not, which goes into the message as it is.
  const gchar *held = self->recording ? aravis_held_by_recording (arv, self->feature) : NULL;
  if (held != NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The GenICam camera cannot write “%s” during a recording: %s; stop the "
                   "recording first", self->feature, held);
      return FALSE;
    }
  GError *device_error = NULL;
  // The node is looked up only to learn, after the write, whether the feature is a command.
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), self->feature);
  aravis_set_feature_text (arv, self->feature, text != NULL ? text : "", &device_error);
  // The device's error is not freed here: it is handed to aravis_check_write, which decides
  // whether the write counts as refused and words the reason for the caller.
  if (!aravis_check_write (self, self->feature, device_error, error))
    return FALSE;
  /* A command has no value: it reads back what executed it. */
  if (ARV_IS_GC_COMMAND (node))
    {
      g_free (self->command_text);
      self->command_text = g_strdup (text);
    }
  return TRUE;
}

/* Writes one of the camera's properties; a refusal says why in @error. */
static gboolean
aravis_write (ZelAravisCamera *self,
              guint            property_id,
              const GValue    *value,
              GParamSpec      *pspec,
              GError         **failure)
{
  // Two errors are kept apart: this one holds what the device or a helper said of the write, and
  // failure is the caller's. The first reaches the second through aravis_check_write, or directly
  // where a case propagates it.
  GError *error = NULL;
  gboolean written = TRUE;

  // The lock is held for the whole write, device calls included, so a recording cannot start or
  // stop between the test of the recording flag and the write that relies on it. It is recursive,
  // so helpers called from here may take it again.
  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  switch (property_id)
    {
    case PROP_DEVICE:
      written = aravis_set_device (self, g_value_get_string (value), failure);
      break;
    case PROP_TIMEOUT:
      self->timeout = g_value_get_double (value);
      break;
    // These settings are only stored and are accepted during a recording as well. The buffer count
    // is read as a stream starts, so a new number does not resize the running one.
    case PROP_BUFFER_COUNT:
      self->buffer_count = g_value_get_uint (value);
      break;
    case PROP_PACKET_SIZE:
      self->packet_size = g_value_get_uint (value);
      break;
    case PROP_PACKET_RESEND:
      self->packet_resend = g_value_get_boolean (value);
      break;
    case PROP_PACKET_SOCKET:
      self->packet_socket = g_value_get_boolean (value);
      break;
    case PROP_SOCKET_BUFFER_SIZE:
      self->socket_buffer_size = g_value_get_uint (value);
      break;
    case PROP_FEATURE:
      written = aravis_choose_feature (self, g_value_get_string (value), failure);
      break;
    case PROP_FEATURE_VALUE:
      written = aravis_set_feature_value (self, g_value_get_string (value), failure);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
    case ZEL_CAMERA_PROP_ROI_X:
    case ZEL_CAMERA_PROP_ROI_Y:
    case ZEL_CAMERA_PROP_ROI_WIDTH:
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
    case PROP_PIXEL_FORMAT:
      {
        /* The stream's buffers hold frames of the size it started with. */
        if (self->recording)
          {
            g_set_error (failure, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                         "The GenICam camera cannot change “%s” during a recording", pspec->name);
            written = FALSE;
            break;
          }
        // On NULL the reason is already in failure, so the case only has to report that nothing
        // was written.
        ArvCamera *arv = aravis_for_writing (self, pspec->name, failure);
        if (arv == NULL)
          {
            written = FALSE;
            break;
          }
        if (property_id == PROP_PIXEL_FORMAT)
          {
            /* A name that the device does not offer is zel's refusal;
             * the device's own words come as its own. */
            if (!format_set (arv, aravis_device_name (self), g_value_get_string (value), &error) &&
                error != NULL && error->domain == ZEL_CAMERA_ERROR)
              {
                // This hands the error over to the caller, so the case has to leave before
                // aravis_check_write below would take the same error a second time.
                g_propagate_error (failure, error);
                written = FALSE;
                break;
              }
          }
        else if (property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING ||
                 property_id == ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING)
          {
            // One axis is written by its GenICam name, which leaves the other as it is. A device
            // that cannot bin gets an error made here, which then takes the same way through
            // aravis_check_write as one from the device.
            if (!arv_camera_is_binning_available (arv, NULL))
              g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                           "the device cannot bin");
            else
              arv_camera_set_integer (arv, property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING
                                      ? "BinningHorizontal" : "BinningVertical",
                                      g_value_get_uint (value), &error);
          }
        else
          {
            // The four region properties are written one at a time and as given: the number is not
            // rounded to the device's step or fitted to the sensor here. Whether it is accepted is
            // the device's answer, and that can depend on the other three. With the full width
            // set, for instance, an offset usually has no room until the width is reduced.
            const gchar *feature = property_id == ZEL_CAMERA_PROP_ROI_X ? "OffsetX"
                                   : property_id == ZEL_CAMERA_PROP_ROI_Y ? "OffsetY"
                                   : property_id == ZEL_CAMERA_PROP_ROI_WIDTH ? "Width" : "Height";
            if (!aravis_has_feature (arv, feature))
              g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                           "the device has no feature “%s”", feature);
            else
              arv_camera_set_integer (arv, feature, g_value_get_uint (value), &error);
          }
        written = aravis_check_write (self, pspec->name, error, failure);
      }
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
    case PROP_FRAME_RATE:
      {
        // These three do not change the size of a frame, so unlike the group above they are not
        // refused during a recording.
        ArvCamera *arv = aravis_for_writing (self, pspec->name, failure);
        if (arv == NULL)
          {
            written = FALSE;
            break;
          }
        // The exposure goes out in microseconds, the reverse of the read: 0.02 seconds become
        // 20000. A device without an exposure time is refused with an error made here, since there
        // would be nothing to write to.
        if (property_id == ZEL_CAMERA_PROP_TRIGGER_MODE)
          aravis_set_trigger_mode (arv, (ZelCameraTriggerMode) g_value_get_enum (value), &error);
        else if (property_id == PROP_FRAME_RATE)
          aravis_set_frame_rate (arv, g_value_get_float (value), &error);
        else if (!arv_camera_is_exposure_time_available (arv, NULL))
          g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                       "the device has no exposure time");
        else
          arv_camera_set_exposure_time (arv, g_value_get_double (value) * 1e6, &error);
        // After an accepted exposure during a recording, the value is read back from the device
        // instead of taken from the request, as a device may round it. It is stored atomically
        // because frames are described outside this call.
        written = aravis_check_write (self, pspec->name, error, failure);
        /* What the frames of a running recording say of their exposure. */
        if (written && property_id == ZEL_CAMERA_PROP_EXPOSURE_TIME && self->recording)
          self->exposure_time.store (arv_camera_get_exposure_time (arv, NULL) / 1e6);
      }
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (self, property_id, pspec);
      break;
    }
  return written;
}

/* A plain property write warns with the reason of a refusal. */
static void
aravis_set_property (GObject      *object,
                     guint         property_id,
                     const GValue *value,
                     GParamSpec   *pspec)
{
  // GObject's setter returns nothing, so a warning is the only way to pass the reason on.
  // aravis_set_value runs the same write for callers that want the error itself.
  g_autoptr (GError) error = NULL;

  if (!aravis_write ((ZelAravisCamera *) object, property_id, value, pspec, &error) &&
      error != NULL)
    g_warning ("%s", error->message);
}

/* The settings call hears the reason of a refusal as its error. */
static gboolean
aravis_set_value (ZelCamera    *camera,
                  GParamSpec   *pspec,
                  const GValue *value,
                  GError      **error)
{
  /* A base property that the camera takes over comes as the base's. */
  const bool own = pspec->owner_type == ZEL_TYPE_ARAVIS_CAMERA ||
                   std::find (std::begin (aravis_overrideables), std::end (aravis_overrideables),
                              pspec->param_id) != std::end (aravis_overrideables);
  // Base properties outside the overridden list are still handled by the base's own set_value, as
  // aravis_write has no case for them.
  if (!own)
    return ZEL_CAMERA_CLASS (zel_aravis_camera_parent_class)->set_value (camera, pspec, value,
                                                                       error);
  if (!aravis_write ((ZelAravisCamera *) camera, pspec->param_id, value, pspec, error))
    return FALSE;
  // The write did not go through g_object_set_property, which would have notified by itself, so
  // listeners are told here. This happens only after success and once aravis_write has released
  // the lock, so it is not held on their account.
  g_object_notify_by_pspec (G_OBJECT (camera), pspec);
  return TRUE;
}

/* The host stops a recording as the camera is dropped: that stop, too,
 * does not wait for the device. */
static void
aravis_dispose (GObject *object)
{
  // The flag is set before chaining up, because the stop comes from within the base's dispose and
  // has to find it already there. The inner block releases the lock first, so the base does not
  // run with it held. GObject may dispose more than once, and setting the flag again does no harm.
  auto *self = (ZelAravisCamera *) object;

  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    self->dropping = TRUE;
  }
  G_OBJECT_CLASS (zel_aravis_camera_parent_class)->dispose (object);
}

static void
aravis_finalize (GObject *object)
{
  auto *self = (ZelAravisCamera *) object;

  /* A drop does not wait for the device: what it says to it as it lets
   * go goes on in the background, past a short wait. */
  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    // The wait is the shorter of the device's answer time and the fixed limit for a drop, both in
    // microseconds, so a long timeout set by the user does not hold up the release of the object.
    aravis_end_stream (self, TRUE, MIN (aravis_answer_us (self), aravis_drop_wait_us));
  }
  // The object gives up only its own reference, after its stream has been ended. The block goes
  // when its last holder lets go.
  shared_unref (self->shared);
  g_clear_object (&self->chunk_parser);
  g_free (self->silent_reason);
  g_free (self->open_error);
  g_free (self->reset_id);
  g_free (self->device_id);
  g_free (self->feature);
  g_free (self->command_text);
  // The lock is cleared last of the fields. The block above has to have ended by then, since a
  // mutex must not be cleared while it is held.
  g_rec_mutex_clear (&self->lock);
  G_OBJECT_CLASS (zel_aravis_camera_parent_class)->finalize (object);
}

// Fills the class slots, takes over base properties and installs the type's own. The overrides and
// the installs must come before the units are set at the end, which looks the properties up by
// name.
static void
zel_aravis_camera_class_init (ZelAravisCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  // The static flag tells GObject not to copy names and descriptions, so they have to outlive the
  // class; string literals do.
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  object_class->get_property = aravis_get_property;
  object_class->set_property = aravis_set_property;
  object_class->dispose = aravis_dispose;
  object_class->finalize = aravis_finalize;
  camera_class->start_recording = aravis_start_recording;
  camera_class->stop_recording = aravis_stop_recording;
  camera_class->capture_frame = aravis_capture_frame;
  camera_class->trigger = aravis_trigger;
  camera_class->flush = aravis_flush;
  camera_class->get_temperature = aravis_get_temperature;
  camera_class->get_sensor_layout = aravis_get_sensor_layout;
  // This slot and set_property both end in aravis_write, so a setting obeys the same rules by
  // either way and only the report of a refusal differs.
  camera_class->set_value = aravis_set_value;
  camera_class->get_recording_frame_size = aravis_get_recording_frame_size;
  camera_class->unlock = aravis_unlock;
  camera_class->unlock_stop = aravis_unlock_stop;

  // An override keeps the base's name, type and range and sends reads and writes to this class
  // under the same id. An id added to the list therefore needs a case in aravis_get_property and,
  // if it can be written, one in aravis_write.
  for (guint id : aravis_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  g_object_class_install_property (object_class, PROP_DEVICE,
    g_param_spec_string ("device", "Device",
                         "Aravis's id of the GenICam device to drive (as zel-info lists it); "
                         "empty for the first found", "", rw));
  g_object_class_install_property (object_class, PROP_DEVICES,
    g_param_spec_boxed ("devices", "Devices", "Ids of the GenICam devices that Aravis finds now",
                        G_TYPE_STRV, ro));
  g_object_class_install_property (object_class, PROP_PIXEL_FORMAT,
    g_param_spec_string ("pixel-format", "Pixel format",
                         "How the device sends its pixels, by its GenICam name (Mono8, "
                         "BayerRG8 …; zel's names such as mono16 are taken too)", "", rw));
  g_object_class_install_property (object_class, PROP_FRAME_RATE,
    g_param_spec_float ("frame-rate", "Frame rate",
                        "Number of frames per second that the device takes without a trigger",
                        0.0f, G_MAXFLOAT, 0.0f, rw));
  g_object_class_install_property (object_class, PROP_FRAME_RATE_MIN,
    g_param_spec_float ("frame-rate-min", "Least frame rate",
                        "Least number of frames per second the device takes", 0.0f, G_MAXFLOAT,
                        0.0f, ro));
  g_object_class_install_property (object_class, PROP_FEATURE,
    g_param_spec_string ("feature", "GenICam feature",
                         "Name of the device's GenICam feature that “feature-value” reads and "
                         "writes, as zel-info aravis --features names it", "", rw));
  g_object_class_install_property (object_class, PROP_FEATURE_VALUE,
    g_param_spec_string ("feature-value", "GenICam feature value",
                         "The value of the feature that “feature” names, as text; a write to "
                         "a command executes it", "", rw));
  g_object_class_install_property (object_class, PROP_TIMEOUT,
    g_param_spec_double ("timeout", "Grab timeout",
                         "Seconds a grab waits for a frame, and a call for the device's "
                         "answer; 0: four frame periods and the exposure, at least 1",
                         0.0, 3600.0, 0.0, rw));
  // aravis_write does not check the range itself: for a plain property write GObject rejects a
  // number outside 2 to 1024 before the setter runs. The default must agree with the 8 set in
  // zel_aravis_camera_init.
  g_object_class_install_property (object_class, PROP_BUFFER_COUNT,
    g_param_spec_uint ("buffer-count", "Buffer count",
                       "Frames the stream holds for the consumer, read at the start", 2, 1024, 8,
                       rw));
  g_object_class_install_property (object_class, PROP_PACKET_SIZE,
    g_param_spec_uint ("packet-size", "Packet size",
                       "Bytes of a GigE Vision stream packet; 0: the largest the link carries, "
                       "negotiated at the start", 0, 65535, 0, rw));
  g_object_class_install_property (object_class, PROP_PACKET_RESEND,
    g_param_spec_boolean ("packet-resend", "Packet resend",
                          "Whether lost GigE Vision packets are asked for again", TRUE, rw));
  g_object_class_install_property (object_class, PROP_PACKET_SOCKET,
    g_param_spec_boolean ("packet-socket", "Packet socket",
                          "Whether GigE Vision frames are received through Aravis's packet "
                          "socket where it works, as Aravis does by default: it takes less "
                          "processor time, and needs CAP_NET_RAW (without it Aravis uses the "
                          "plain socket). Where it sees no frame in a stream's first second and a grab's wait (a device "
                          "on the host's own loopback), the recording goes on through the plain "
                          "socket, and so do the device's next ones; read at the start",
                          TRUE, rw));
  // The upper bound is that of a signed int, the type in which the socket option takes its size.
  g_object_class_install_property (object_class, PROP_SOCKET_BUFFER_SIZE,
    g_param_spec_uint ("socket-buffer-size", "Socket buffer size",
                       "Bytes of the stream socket's receive buffer; 0: four frames, at least 1 MiB "
                       "(the kernel caps it at net.core.rmem_max)",
                       0, G_MAXINT, 0, rw));
  // The counters are read-only properties, so GObject turns a write away before it reaches this
  // class.
  g_object_class_install_property (object_class, PROP_FRAMES_INCOMPLETE,
    g_param_spec_uint64 ("frames-incomplete", "Incomplete frames",
                         "Frames of the last recording that lacked data", 0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_PACKETS_RESENT,
    g_param_spec_uint64 ("packets-resent", "Resent packets",
                         "GigE Vision packets of the last recording that the device sent "
                         "again when asked", 0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_NEGOTIATED_PACKET_SIZE,
    g_param_spec_uint ("negotiated-packet-size", "Negotiated packet size",
                       "Bytes of a GigE Vision stream packet in the last recording, as "
                       "negotiated with the device or as “packet-size” set them; 0 before any",
                       0, 65535, 0, ro));
  /* What a tool shows of any camera without knowing its kind: a camera
   * that has these, zel-info reads (the names are the convention, the
   * content is the camera's). "device-error" says why the camera has no
   * device; "feature-info" describes what "feature" names, so that a
   * browse reads one feature or one category's tree at a time rather than
   * every feature of the device on every read; "property-ranges" holds the
   * device's bounds, which GObject's per-class pspecs cannot. */
  g_object_class_install_property (object_class, PROP_DEVICE_ERROR,
    g_param_spec_string ("device-error", "Device error",
                         "Why the camera reaches no device (none found, it does not answer, "
                         "another program controls it); empty when it reaches one", "", ro));
  g_object_class_install_property (object_class, PROP_FEATURE_INFO,
    g_param_spec_string ("feature-info", "GenICam feature description",
                         "The feature that “feature” names as text: its type, access, value, "
                         "range or choices and description; a category with its features "
                         "beneath it (“Root” holds them all)", "", ro));
  g_object_class_install_property (object_class, PROP_PROPERTY_RANGES,
    g_param_spec_variant ("property-ranges", "Property ranges",
                          "The device's own bounds of the properties it bounds: a dictionary "
                          "of each property's (minimum, maximum), or its choices",
                          G_VARIANT_TYPE ("a{sv}"), NULL, ro));
  g_object_class_install_property (object_class, PROP_PACKETS_MISSING,
    g_param_spec_uint64 ("packets-missing", "Missing packets",
                         "GigE Vision packets of the last recording that never came", 0,
                         G_MAXUINT64, 0, ro));

  // Units for properties whose number needs one to be understood. The sizes in bytes have no
  // entry; their descriptions name the unit.
  static const struct { const gchar *name; ZelUnit unit; } units[] = {
    { "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND },
    { "frame-rate-min", ZEL_UNIT_FRAMES_PER_SECOND },
    { "timeout", ZEL_UNIT_SECOND },
    { "buffer-count", ZEL_UNIT_COUNT },
    { "frames-incomplete", ZEL_UNIT_COUNT },
    { "packets-missing", ZEL_UNIT_COUNT },
    { "packets-resent", ZEL_UNIT_COUNT },
  };
  // The lookup finds a property only once it is installed, so a name added to the table must match
  // one installed above to the letter.
  for (const auto &entry : units)
    zel_param_spec_set_unit (g_object_class_find_property (object_class, entry.name), entry.unit);
}

// Sets only what must not start as zero, since GObject clears the instance. Timeout, packet size
// and socket buffer size thus begin at 0, their automatic setting, and the device id at NULL, the
// first device found. No device is opened here.
static void
zel_aravis_camera_init (ZelAravisCamera *self)
{
  g_rec_mutex_init (&self->lock);
  self->shared = shared_new ();
  // One second in microseconds, the least that the description of "timeout" gives for the
  // automatic wait.
  self->automatic_us = G_USEC_PER_SEC;
  // None of the own properties is written at construction, so the defaults in their specs are only
  // descriptive. These three lines have to repeat them: 8 buffers, and both switches on.
  self->buffer_count = 8;
  self->packet_resend = TRUE;
  self->packet_socket = TRUE;
}

ZEL_PLUGIN_DEFINE ("aravis", "GenICam cameras (GigE Vision, USB3 Vision) through Aravis",
                   "LGPL-2.1-or-later");

// The entry through which a host gets a camera from this plugin; the caller owns the new object.
// No properties are passed, so "device" can still be set before the first use.
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_ARAVIS_CAMERA, NULL));
}
