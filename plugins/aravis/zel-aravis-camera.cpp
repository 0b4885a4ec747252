/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera "aravis": a GenICam device (GigE Vision, USB3 Vision) driven
 * through Aravis. The base properties map onto the device's standard
 * features; any other feature is reached by its GenICam name through the
 * "feature" property. An asynchronous recording runs a delivery thread of
 * its own that takes filled buffers off Aravis's stream and hands them to
 * the host without a copy; a grab takes the next buffer within a timeout.
 */

#include "zel-aravis-camera.h"

#include <arv.h>
#include <zel.h>
#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <atomic>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>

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
  N_PROPERTIES
};

/*
 * What the camera shares with threads that may outlive it: Aravis's
 * heartbeat thread, which reports a lost device, and the camera's
 * delivery thread. Reference-counted; each holder releases its own.
 */
struct AravisShared
{
  std::atomic<bool> lost;
  std::atomic<guint64> frames_incomplete;
};

static AravisShared *
shared_ref (AravisShared *shared)
{
  return (AravisShared *) g_atomic_rc_box_acquire (shared);
}

static void
shared_unref (gpointer shared)
{
  g_atomic_rc_box_release (shared);
}

static gpointer
aravis_unref_thread (gpointer object)
{
  g_object_unref (object);
  return NULL;
}

/* Drops a reference to an Aravis object: the device or its stream. Aravis
 * tells a device as it lets it go, and waits out its timeouts (some
 * seconds) when the device has gone: a thread of its own does that then,
 * so that neither a stop nor a drop waits for it. */
static void
aravis_let_go (gpointer object,
               gboolean device_lost)
{
  if (object == NULL)
    return;
  GThread *thread = device_lost ? g_thread_try_new ("zel-aravis-close", aravis_unref_thread,
                                                    object, NULL) : NULL;
  if (thread != NULL)
    g_thread_unref (thread);
  else
    g_object_unref (object);
}

/* What the delivery thread uses; it and the camera each hold a reference,
 * so that a callback may stop the recording or drop the camera. */
struct AravisDelivery
{
  std::atomic<bool> running;
  ZelCamera *camera;
  ArvStream *stream;
  AravisShared *shared;
  gchar *device_name;
  ZelFrame expected;
  guint packet_payload;        /* bytes of image in a stream packet */
  guint64 packets_missing;     /* as the stream counted them last */
};

static void
delivery_clear (gpointer data)
{
  auto *delivery = static_cast<AravisDelivery *> (data);

  aravis_let_go (g_steal_pointer (&delivery->stream), delivery->shared->lost.load ());
  shared_unref (delivery->shared);
  g_free (delivery->device_name);
}

static void
delivery_release (AravisDelivery *delivery)
{
  g_atomic_rc_box_release_full (delivery, delivery_clear);
}

struct _ZelAravisCamera
{
  ZelCamera parent_instance;

  /* Guards the device and every call into it: triggers, flushes and
   * temperatures come from any thread. Recursive, since property helpers
   * nest. */
  GRecMutex lock;
  gchar *device_id;            /* as asked for; NULL or "" for the first found */
  ArvCamera *arv;
  gchar *opened_id;            /* the id of the device that @arv drives */
  gulong lost_handler;
  gboolean open_tried;         /* since the last change of device */
  AravisShared *shared;
  gchar *feature;              /* the feature that "feature-value" reads */
  gchar *command_text;         /* what executed it, when it is a command */

  /* Stream settings, applied at each start. */
  gdouble timeout;             /* of a grab, in seconds; 0: automatic */
  guint buffer_count;
  guint packet_size;           /* 0: negotiated with the device */
  gboolean packet_resend;
  gboolean packet_socket;
  guint socket_buffer_size;    /* 0: grown as frames need */

  /* The running recording; changed by start and stop only. */
  ArvStream *stream;
  gboolean recording;
  gint64 grab_timeout_us;
  ZelFrame whole;              /* the recording's whole frame */
  ZelFrame expected;           /* its region, as the device sends it */
  guint sensor_width, sensor_height;
  guint packet_payload;        /* bytes of image in a stream packet */
  guint64 packets_counted;     /* missing, as a grab last counted them */
  guint64 packets_missing;     /* of the last stream */
  AravisDelivery *delivery;
  GThread *thread;
};

struct _ZelAravisCameraClass
{
  ZelCameraClass parent_class;
};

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

/* ---- Pixel formats ---- */

struct FormatEntry
{
  ArvPixelFormat genicam;
  ZelPixelFormat zel;
  guint bits;
};

/* The first entry of a zel format is the one written for it. */
static constexpr std::array<FormatEntry, 27> format_table = { {
  { ARV_PIXEL_FORMAT_MONO_8, ZEL_PIXEL_FORMAT_MONO8, 8 },
  { ARV_PIXEL_FORMAT_MONO_16, ZEL_PIXEL_FORMAT_MONO16, 16 },
  { ARV_PIXEL_FORMAT_MONO_14, ZEL_PIXEL_FORMAT_MONO16, 14 },
  { ARV_PIXEL_FORMAT_MONO_12, ZEL_PIXEL_FORMAT_MONO16, 12 },
  { ARV_PIXEL_FORMAT_MONO_10, ZEL_PIXEL_FORMAT_MONO16, 10 },
  { ARV_PIXEL_FORMAT_MONO_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GR_8, ZEL_PIXEL_FORMAT_BAYER_GR8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_RG_8, ZEL_PIXEL_FORMAT_BAYER_RG8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GB_8, ZEL_PIXEL_FORMAT_BAYER_GB8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_BG_8, ZEL_PIXEL_FORMAT_BAYER_BG8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GR_16, ZEL_PIXEL_FORMAT_BAYER_GR16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_RG_16, ZEL_PIXEL_FORMAT_BAYER_RG16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_GB_16, ZEL_PIXEL_FORMAT_BAYER_GB16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_BG_16, ZEL_PIXEL_FORMAT_BAYER_BG16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_GR_12, ZEL_PIXEL_FORMAT_BAYER_GR16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_RG_12, ZEL_PIXEL_FORMAT_BAYER_RG16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GB_12, ZEL_PIXEL_FORMAT_BAYER_GB16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_BG_12, ZEL_PIXEL_FORMAT_BAYER_BG16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GR_10, ZEL_PIXEL_FORMAT_BAYER_GR16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_RG_10, ZEL_PIXEL_FORMAT_BAYER_RG16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_GB_10, ZEL_PIXEL_FORMAT_BAYER_GB16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_BG_10, ZEL_PIXEL_FORMAT_BAYER_BG16, 10 },
  { ARV_PIXEL_FORMAT_MONO_8_SIGNED, ZEL_PIXEL_FORMAT_MONO8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GR_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_GB_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_BG_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
} };

/* The zel format of a GenICam one; FALSE for one that zel cannot
 * describe (colour, packed Bayer, signed). */
static gboolean
format_from_genicam (ArvPixelFormat genicam,
                     ZelPixelFormat *format,
                     guint          *bits)
{
  for (const FormatEntry &entry : format_table)
    if (entry.genicam == genicam && entry.bits != 0 && genicam != ARV_PIXEL_FORMAT_MONO_8_SIGNED)
      {
        *format = entry.zel;
        *bits = entry.bits;
        return TRUE;
      }
  return FALSE;
}

static ArvPixelFormat
format_to_genicam (ZelPixelFormat format)
{
  for (const FormatEntry &entry : format_table)
    if (entry.zel == format)
      return entry.genicam;
  return ARV_PIXEL_FORMAT_MONO_8;
}

/* ---- The device ---- */

/* Aravis keeps one list of devices for the process, which a search
 * rewrites: searches and opens of all cameras take turns. */
static GMutex aravis_system_lock;

static void
aravis_on_control_lost (ArvDevice *device,
                        gpointer   data)
{
  (void) device;
  /* On Aravis's heartbeat thread: only the shared block is touched. */
  static_cast<AravisShared *> (data)->lost.store (true);
}

/* The device's name for messages; under @lock. */
static const gchar *
aravis_device_name (ZelAravisCamera *self)
{
  if (self->opened_id != NULL)
    return self->opened_id;
  if (self->device_id != NULL && self->device_id[0] != '\0')
    return self->device_id;
  return "the first GenICam device";
}

static void
aravis_close (ZelAravisCamera *self)
{
  if (self->arv == NULL)
    return;
  if (self->lost_handler != 0)
    g_signal_handler_disconnect (arv_camera_get_device (self->arv), self->lost_handler);
  self->lost_handler = 0;
  aravis_let_go (g_steal_pointer (&self->arv), self->shared->lost.load ());
  g_clear_pointer (&self->opened_id, g_free);
}

/* Opens the device that "device" names, or the first found, unless it
 * is open and answering; under @lock. A device that went away is opened
 * anew, so that it is taken up again once it is back. */
static gboolean
aravis_open (ZelAravisCamera *self,
             GError         **error)
{
  if (self->arv != NULL && !self->shared->lost.load ())
    return TRUE;

  aravis_close (self);
  self->open_tried = TRUE;
  self->shared->lost.store (false);

  const gchar *id = self->device_id != NULL && self->device_id[0] != '\0' ? self->device_id : NULL;
  g_autoptr (GError) local = NULL;
  g_mutex_lock (&aravis_system_lock);
  ArvCamera *arv = arv_camera_new (id, &local);
  /* Aravis opened the first device of its list: its id is the list's. */
  g_autofree gchar *first = id == NULL && arv != NULL && arv_get_n_devices () > 0
                            ? g_strdup (arv_get_device_id (0)) : NULL;
  g_mutex_unlock (&aravis_system_lock);
  if (id == NULL)
    id = first;
  if (arv == NULL)
    {
      if (id != NULL)
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "Cannot open the GenICam device “%s”: %s", id,
                     local != NULL ? local->message : "not found");
      else
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "No GenICam device found%s%s", local != NULL ? ": " : "",
                     local != NULL ? local->message : "");
      return FALSE;
    }

  /* A GigE Vision device obeys one controller: without control, writes
   * would time out one by one. */
  ArvDevice *device = arv_camera_get_device (arv);
  if (ARV_IS_GV_DEVICE (device) && !arv_gv_device_is_controller (ARV_GV_DEVICE (device)))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” is controlled by another program or camera",
                   id != NULL ? id : "");
      g_object_unref (arv);
      return FALSE;
    }

  /* Out-of-range values are refused with the feature's bounds, rather
   * than written and left to the device. */
  arv_camera_set_range_check_policy (arv, ARV_RANGE_CHECK_POLICY_ENABLE);

  self->opened_id = g_strdup (id != NULL ? id : "the first GenICam device");
  self->arv = arv;
  self->lost_handler = g_signal_connect_data (arv_camera_get_device (arv), "control-lost",
                                              G_CALLBACK (aravis_on_control_lost),
                                              shared_ref (self->shared),
                                              (GClosureNotify) (void (*) (void)) shared_unref,
                                              G_CONNECT_DEFAULT);
  return TRUE;
}

/* The device for a property read: opened once per choice of device, so
 * that reads of a camera without a device do not search each time. */
static ArvCamera *
aravis_for_reading (ZelAravisCamera *self)
{
  /* A device that went away would make every read wait out its
   * timeouts: it is let go, and looked for once more. */
  if (self->arv != NULL && self->shared->lost.load ())
    {
      aravis_close (self);
      self->open_tried = FALSE;
    }
  if (self->arv == NULL && !self->open_tried)
    aravis_open (self, NULL);
  return self->arv;
}

/* The device for a write, or NULL with @error saying why. */
static ArvCamera *
aravis_for_writing (ZelAravisCamera *self,
                    const gchar     *property,
                    GError         **error)
{
  g_autoptr (GError) open_error = NULL;

  if (aravis_open (self, &open_error))
    return self->arv;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE, "%s; “%s” is not written",
               open_error->message, property);
  return NULL;
}

/* Turns the device's own words in @device_error, if set, into @error;
 * TRUE when there are none. */
static gboolean
aravis_check_write (ZelAravisCamera *self,
                    const gchar     *property,
                    GError          *device_error,
                    GError         **error)
{
  if (device_error == NULL)
    return TRUE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
               "%s refused the value for “%s”: %s", aravis_device_name (self), property,
               device_error->message);
  g_error_free (device_error);
  return FALSE;
}

/* Reads a feature as text, as arv-tool shows it. */
static gchar *
aravis_feature_text (ArvCamera   *arv,
                     const gchar *name,
                     GError     **error)
{
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), name);

  if (node == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (arv-tool-0.8 features lists them)", name);
      return NULL;
    }
  if (ARV_IS_GC_COMMAND (node))
    return g_strdup ("");
  if (!ARV_IS_GC_FEATURE_NODE (node))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "“%s” is not a feature that holds a value", name);
      return NULL;
    }
  const char *text = arv_gc_feature_node_get_value_as_string (ARV_GC_FEATURE_NODE (node), error);
  return text != NULL ? g_strdup (text) : NULL;
}

/* Writes a feature from text, or executes a command. */
static gboolean
aravis_set_feature_text (ArvCamera   *arv,
                         const gchar *name,
                         const gchar *value,
                         GError     **error)
{
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), name);

  if (node == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (arv-tool-0.8 features lists them)", name);
      return FALSE;
    }
  if (ARV_IS_GC_COMMAND (node))
    {
      arv_gc_command_execute (ARV_GC_COMMAND (node), error);
      return error == NULL || *error == NULL;
    }
  if (!ARV_IS_GC_FEATURE_NODE (node))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "“%s” is not a feature that holds a value", name);
      return FALSE;
    }
  GError *local = NULL;
  arv_gc_feature_node_set_value_from_string (ARV_GC_FEATURE_NODE (node), value, &local);
  if (local != NULL)
    {
      g_propagate_error (error, local);
      return FALSE;
    }
  return TRUE;
}

static gboolean
aravis_has_feature (ArvCamera   *arv,
                    const gchar *name)
{
  g_autoptr (GError) error = NULL;

  return arv_camera_is_feature_available (arv, name, &error);
}

/* The whole frame in which the region lies: the sensor, binned. */
static void
aravis_whole_size (ArvCamera *arv,
                   guint     *width,
                   guint     *height)
{
  g_autoptr (GError) error = NULL;
  gint sensor_width = 0, sensor_height = 0, dx = 1, dy = 1;

  if (aravis_has_feature (arv, "WidthMax") && aravis_has_feature (arv, "HeightMax"))
    {
      *width = (guint) MAX (arv_camera_get_integer (arv, "WidthMax", &error), 0);
      *height = (guint) MAX (arv_camera_get_integer (arv, "HeightMax", NULL), 0);
      if (error == NULL)
        return;
      g_clear_error (&error);
    }
  arv_camera_get_sensor_size (arv, &sensor_width, &sensor_height, &error);
  if (arv_camera_is_binning_available (arv, NULL))
    arv_camera_get_binning (arv, &dx, &dy, NULL);
  *width = (guint) MAX (sensor_width, 0) / (guint) MAX (dx, 1);
  *height = (guint) MAX (sensor_height, 0) / (guint) MAX (dy, 1);
}

/* The frame that a recording starting now takes, whole; under @lock.
 * Empty without a device or with a format zel cannot describe. */
static void
aravis_describe_whole (ZelAravisCamera *self,
                       ZelFrame        *whole)
{
  ArvCamera *arv = aravis_for_reading (self);
  ZelPixelFormat format;
  guint bits = 0, width = 0, height = 0;

  zel_frame_init (whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  if (arv == NULL)
    return;
  if (!format_from_genicam (arv_camera_get_pixel_format (arv, NULL), &format, &bits))
    return;
  aravis_whole_size (arv, &width, &height);
  zel_frame_init (whole, format, width, height);
  whole->bits = bits;
}

/* The frame-start trigger as the host names its modes. */
static ZelCameraTriggerMode
aravis_get_trigger_mode (ArvCamera *arv)
{
  g_autoptr (GError) error = NULL;

  if (!aravis_has_feature (arv, "TriggerMode"))
    return ZEL_CAMERA_TRIGGER_MODE_AUTO;
  if (aravis_has_feature (arv, "TriggerSelector"))
    arv_camera_set_string (arv, "TriggerSelector", "FrameStart", &error);
  g_clear_error (&error);
  const char *mode = arv_camera_get_string (arv, "TriggerMode", &error);
  if (mode == NULL || g_strcmp0 (mode, "On") != 0)
    return ZEL_CAMERA_TRIGGER_MODE_AUTO;
  const char *source = arv_camera_get_trigger_source (arv, NULL);
  return g_strcmp0 (source, "Software") == 0 ? ZEL_CAMERA_TRIGGER_MODE_SOFTWARE
                                             : ZEL_CAMERA_TRIGGER_MODE_EXTERNAL;
}

static void
aravis_set_trigger_mode (ArvCamera           *arv,
                         ZelCameraTriggerMode mode,
                         GError             **error)
{
  if (mode == ZEL_CAMERA_TRIGGER_MODE_AUTO)
    {
      if (aravis_has_feature (arv, "TriggerMode"))
        arv_camera_clear_triggers (arv, error);
      return;
    }
  if (mode == ZEL_CAMERA_TRIGGER_MODE_SOFTWARE)
    {
      if (!arv_camera_is_software_trigger_supported (arv, NULL))
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                     "the device has no software trigger");
      else
        arv_camera_set_trigger (arv, "Software", error);
      return;
    }

  /* An external trigger: the device's first line. */
  guint n_sources = 0;
  g_autofree const char **sources = arv_camera_dup_available_trigger_sources (arv, &n_sources, NULL);
  const char *line = NULL;
  for (guint i = 0; i < n_sources && line == NULL; i++)
    if (g_str_has_prefix (sources[i], "Line"))
      line = sources[i];
  for (guint i = 0; i < n_sources && line == NULL; i++)
    if (g_strcmp0 (sources[i], "Software") != 0)
      line = sources[i];
  if (line == NULL)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                 "the device has no external trigger source");
  else
    arv_camera_set_trigger (arv, line, error);
}

/* The frame rate feature, without arv_camera_set_frame_rate(), which
 * also switches the trigger off. */
static void
aravis_set_frame_rate (ArvCamera *arv,
                       gdouble    rate,
                       GError   **error)
{
  if (aravis_has_feature (arv, "AcquisitionFrameRateEnable"))
    {
      arv_camera_set_boolean (arv, "AcquisitionFrameRateEnable", TRUE, error);
      if (error != NULL && *error != NULL)
        return;
    }
  if (aravis_has_feature (arv, "AcquisitionFrameRate"))
    arv_camera_set_float (arv, "AcquisitionFrameRate", rate, error);
  else if (aravis_has_feature (arv, "AcquisitionFrameRateAbs"))
    arv_camera_set_float (arv, "AcquisitionFrameRateAbs", rate, error);
  else
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                 "the device has no frame rate feature");
}

static GValueArray *
aravis_binnings (ArvCamera *arv,
                 gboolean   horizontal)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *list = g_value_array_new (0);
  GValue element = G_VALUE_INIT;
  gint min = 1, max = 1, step = 1;
  g_autoptr (GError) error = NULL;

  g_value_init (&element, G_TYPE_UINT);
  if (arv != NULL && arv_camera_is_binning_available (arv, NULL))
    {
      if (horizontal)
        {
          arv_camera_get_x_binning_bounds (arv, &min, &max, &error);
          step = arv_camera_get_x_binning_increment (arv, NULL);
        }
      else
        {
          arv_camera_get_y_binning_bounds (arv, &min, &max, &error);
          step = arv_camera_get_y_binning_increment (arv, NULL);
        }
      if (error != NULL)
        min = max = 1;
    }
  min = MAX (min, 1);
  step = MAX (step, 1);
  /* A device's bounds are its own: at most a screenful of them. */
  for (gint binning = min; binning <= max && list->n_values < 64; binning += step)
    {
      g_value_set_uint (&element, (guint) binning);
      g_value_array_append (list, &element);
    }
  g_value_unset (&element);
  return list;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

static gchar **
aravis_list_devices (void)
{
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&aravis_system_lock);

  arv_update_device_list ();
  const guint n = arv_get_n_devices ();
  gchar **ids = g_new0 (gchar *, n + 1);

  for (guint i = 0; i < n; i++)
    ids[i] = g_strdup (arv_get_device_id (i));
  return ids;
}

/* ---- Recording ---- */

/* Describes the buffer's image in @frame, pointing into the buffer. A
 * buffer that failed says nothing of its image: it is described as the
 * recording's @expected frame. FALSE for a buffer that holds no frame
 * (cleared or aborted at a stop). */
static gboolean
aravis_describe_buffer (ArvBuffer      *buffer,
                        const ZelFrame *expected,
                        ZelFrame       *frame)
{
  const ArvBufferStatus status = arv_buffer_get_status (buffer);

  if (status == ARV_BUFFER_STATUS_CLEARED || status == ARV_BUFFER_STATUS_ABORTED ||
      status == ARV_BUFFER_STATUS_FILLING || status == ARV_BUFFER_STATUS_UNKNOWN)
    return FALSE;

  size_t received = 0;
  if (status != ARV_BUFFER_STATUS_SUCCESS)
    {
      /* Aravis fills the buffer's bytes at their places and counts what
       * arrived. */
      *frame = *expected;
      frame->data = (guint8 *) arv_buffer_get_data (buffer, &received);
      frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
      g_debug ("Frame %" G_GUINT64_FORMAT " of the stream is incomplete (Aravis's status %d)",
               arv_buffer_get_frame_id (buffer), (int) status);
      /* How much is missing the stream counts in packets, set by the
       * caller; at least a byte is. */
      frame->missing = 1;
    }
  else
    {
      if (arv_buffer_get_payload_type (buffer) != ARV_BUFFER_PAYLOAD_TYPE_IMAGE ||
          arv_buffer_get_n_parts (buffer) < 1)
        return FALSE;
      ZelPixelFormat format;
      guint bits;
      if (!format_from_genicam (arv_buffer_get_image_pixel_format (buffer), &format, &bits))
        return FALSE;

      const guint8 *data = (const guint8 *) arv_buffer_get_image_data (buffer, &received);
      const gint width = arv_buffer_get_image_width (buffer);
      const gint height = arv_buffer_get_image_height (buffer);
      gint x_padding = 0, y_padding = 0;
      arv_buffer_get_image_padding (buffer, &x_padding, &y_padding);
      if (data == NULL || width <= 0 || height <= 0)
        return FALSE;

      zel_frame_init (frame, format, (guint) width, (guint) height);
      frame->bits = bits;
      frame->data = (guint8 *) data;
      frame->stride += (gsize) MAX (x_padding, 0);
      frame->size = (gsize) (height - 1) * frame->stride + zel_frame_get_row_size (frame);
      if (received < frame->size)
        {
          frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
          frame->missing = frame->size - received;
        }
    }
  frame->camera_frame_id = arv_buffer_get_frame_id (buffer);
  const guint64 timestamp = arv_buffer_get_timestamp (buffer);
  frame->timestamp = timestamp != 0 ? (gint64) timestamp : ZEL_FRAME_TIME_NONE;
  return frame->data != NULL;
}

/* The bytes that an incomplete @frame lacks, from the packets that the
 * stream counts missing since @counted. */
static void
aravis_count_missing (ArvStream *stream,
                      guint      packet_payload,
                      guint64   *counted,
                      ZelFrame  *frame)
{
  guint64 resent = 0, missing = 0;

  if (!ARV_IS_GV_STREAM (stream))
    return;
  arv_gv_stream_get_statistics (ARV_GV_STREAM (stream), &resent, &missing);
  if (missing > *counted)
    frame->missing = (gsize) CLAMP ((missing - *counted) * packet_payload, 1, frame->size);
  *counted = missing;
}

static gpointer
aravis_delivery_thread (gpointer data)
{
  auto *delivery = static_cast<AravisDelivery *> (data);
  /* Wakes to look at the run flag and the device; no frame is late for
   * it, since frames wake it as they come. */
  constexpr guint64 poll_us = 20 * 1000;

  while (delivery->running.load ())
    {
      ArvBuffer *buffer = arv_stream_timeout_pop_buffer (delivery->stream, poll_us);

      if (buffer == NULL)
        {
          if (delivery->shared->lost.load () && delivery->running.load ())
            {
              g_autoptr (GError) error = g_error_new (ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                                                      "The GenICam device “%s” went away "
                                                      "during the recording",
                                                      delivery->device_name);
              zel_camera_end_recording (delivery->camera, error);
              break;
            }
          continue;
        }

      ZelFrame frame;
      if (aravis_describe_buffer (buffer, &delivery->expected, &frame))
        {
          if (frame.status != ZEL_FRAME_STATUS_COMPLETE)
            {
              delivery->shared->frames_incomplete.fetch_add (1);
              aravis_count_missing (delivery->stream, delivery->packet_payload,
                                    &delivery->packets_missing, &frame);
            }
          zel_camera_deliver_frame (delivery->camera, &frame);
        }
      /* The stream is the delivery's own: it lives on past a stop or a
       * drop from the callback. */
      arv_stream_push_buffer (delivery->stream, buffer);
    }

  delivery_release (delivery);
  return NULL;
}

/* Ends the delivery thread and joins it. Its own thread cannot: a stop
 * from the callback leaves the join to the next start or stop, and a drop
 * from the callback (@dropping) lets the thread go. */
static void
aravis_end_thread (ZelAravisCamera *self,
                   gboolean         dropping)
{
  if (self->delivery != NULL)
    {
      self->delivery->running.store (false);
      delivery_release (self->delivery);
      self->delivery = NULL;
    }
  if (self->thread == NULL)
    return;
  if (self->thread != g_thread_self ())
    g_thread_join (self->thread);
  else if (dropping)
    g_thread_unref (self->thread);
  else
    return;
  self->thread = NULL;
}

/* Ends acquisition and drops the stream; under @lock. */
static void
aravis_end_stream (ZelAravisCamera *self)
{
  if (self->stream == NULL)
    return;
  /* A device that went away answers nothing: no command waits for it. */
  if (self->arv != NULL && !self->shared->lost.load ())
    {
      g_autoptr (GError) error = NULL;

      arv_camera_stop_acquisition (self->arv, &error);
      if (error != NULL)
        g_debug ("Stopping the acquisition of %s: %s", aravis_device_name (self), error->message);
    }
  if (ARV_IS_GV_STREAM (self->stream))
    {
      guint64 resent = 0, missing = 0;

      arv_gv_stream_get_statistics (ARV_GV_STREAM (self->stream), &resent, &missing);
      self->packets_missing = missing;
    }
  aravis_let_go (g_steal_pointer (&self->stream), self->shared->lost.load ());
}

static void
aravis_configure_stream (ZelAravisCamera *self,
                         ArvStream       *stream,
                         guint            payload)
{
  if (!ARV_IS_GV_STREAM (stream))
    return;
  g_object_set (stream, "packet-resend",
                self->packet_resend ? ARV_GV_STREAM_PACKET_RESEND_ALWAYS
                                    : ARV_GV_STREAM_PACKET_RESEND_NEVER, NULL);
  /* Aravis's own automatic size is one frame, which drops packets of
   * small frames that come fast: room for a few frames instead, and at
   * least a megabyte. The kernel caps it at net.core.rmem_max. */
  guint64 size = self->socket_buffer_size;
  if (size == 0)
    size = CLAMP ((guint64) payload * 4, (guint64) 1 << 20, (guint64) 64 << 20);
  g_object_set (stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED,
                "socket-buffer-size", (gint) MIN (size, (guint64) G_MAXINT), NULL);
}

static void
aravis_start_recording (ZelCamera *camera,
                        GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  GError *local = NULL;
  gboolean asynchronous = FALSE;

  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The GenICam camera is recording already");
      return;
    }
  aravis_end_thread (self, FALSE);
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);

  g_rec_mutex_lock (&self->lock);
  aravis_end_stream (self);
  if (!aravis_open (self, error))
    {
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  ArvCamera *arv = self->arv;

  aravis_describe_whole (self, &self->whole);
  if (self->whole.width == 0)
    {
      g_autoptr (GError) format_error = NULL;
      const char *name = arv_camera_get_pixel_format_as_string (arv, &format_error);

      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s sends %s, a pixel format that zel does not describe; set "
                   "“pixel-format” to mono8, mono16 or a Bayer format",
                   aravis_device_name (self), name != NULL ? name : "an unknown pixel format");
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  gint x = 0, y = 0, width = 0, height = 0;
  arv_camera_get_sensor_size (arv, &width, &height, NULL);
  self->sensor_width = (guint) MAX (width, 0);
  self->sensor_height = (guint) MAX (height, 0);
  arv_camera_get_region (arv, &x, &y, &width, &height, NULL);
  zel_frame_init (&self->expected, self->whole.format, (guint) MAX (width, 0),
                  (guint) MAX (height, 0));
  self->expected.bits = self->whole.bits;

  if (arv_camera_is_gv_device (arv))
    {
      /* Aravis's packet socket needs root, and sees nothing of a device on
       * the loopback interface: the plain socket works for everyone, the
       * packet socket is asked for. */
      arv_camera_gv_set_stream_options (arv, self->packet_socket
                                             ? ARV_GV_STREAM_OPTION_NONE
                                             : ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
      if (self->packet_size > 0)
        arv_camera_gv_set_packet_size (arv, (gint) self->packet_size, &local);
      else
        arv_camera_gv_auto_packet_size (arv, &local);
      if (local != NULL)
        {
          g_debug ("Packet size of %s: %s", aravis_device_name (self), local->message);
          g_clear_error (&local);
        }
    }
  /* A GigE Vision packet carries its IP, UDP and stream headers. */
  self->packet_payload = 1;
  if (arv_camera_is_gv_device (arv))
    self->packet_payload = MAX (arv_camera_gv_get_packet_size (arv, NULL), 37u) - 36;
  self->packets_counted = 0;
  arv_camera_set_acquisition_mode (arv, ARV_ACQUISITION_MODE_CONTINUOUS, &local);
  g_clear_error (&local);

  const guint payload = arv_camera_get_payload (arv, &local);
  ArvStream *stream = local == NULL ? arv_camera_create_stream (arv, NULL, NULL, &local) : NULL;
  if (stream == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot open a stream from %s: %s", aravis_device_name (self),
                   local != NULL ? local->message : "no reason given");
      g_clear_error (&local);
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  aravis_configure_stream (self, stream, payload);
  for (guint i = 0; i < self->buffer_count; i++)
    arv_stream_push_buffer (stream, arv_buffer_new_allocate (payload));

  /* A grab waits a few frame periods and the exposure, and at least a
   * second, since the first frame after a start takes its time; unless
   * told otherwise. */
  if (self->timeout > 0)
    self->grab_timeout_us = (gint64) (self->timeout * G_USEC_PER_SEC);
  else
    {
      gdouble period = 1.0;
      if (arv_camera_is_frame_rate_available (arv, NULL))
        {
          const gdouble rate = arv_camera_get_frame_rate (arv, NULL);
          if (rate > 0)
            period = 1.0 / rate;
        }
      gdouble exposure = 0;
      if (arv_camera_is_exposure_time_available (arv, NULL))
        exposure = arv_camera_get_exposure_time (arv, NULL) / 1e6;
      self->grab_timeout_us = (gint64) (MAX (1.0, 4 * period + exposure) * G_USEC_PER_SEC);
    }

  self->shared->frames_incomplete.store (0);
  self->stream = stream;
  if (asynchronous)
    {
      AravisDelivery *delivery = g_atomic_rc_box_new0 (AravisDelivery);

      delivery->camera = camera;
      delivery->stream = (ArvStream *) g_object_ref (stream);
      delivery->shared = shared_ref (self->shared);
      delivery->device_name = g_strdup (aravis_device_name (self));
      delivery->expected = self->expected;
      delivery->packet_payload = self->packet_payload;
      delivery->running.store (true);
      g_atomic_rc_box_acquire (delivery);
      self->thread = g_thread_try_new ("zel-aravis", aravis_delivery_thread, delivery, &local);
      if (self->thread == NULL)
        {
          delivery_release (delivery);
          delivery_release (delivery);
          aravis_end_stream (self);
          g_propagate_error (error, local);
          g_rec_mutex_unlock (&self->lock);
          return;
        }
      self->delivery = delivery;
    }

  arv_camera_start_acquisition (arv, &local);
  if (local != NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "%s did not start its acquisition: %s", aravis_device_name (self),
                   local->message);
      g_clear_error (&local);
      g_rec_mutex_unlock (&self->lock);
      aravis_end_thread (self, FALSE);
      g_rec_mutex_lock (&self->lock);
      aravis_end_stream (self);
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  self->recording = TRUE;
  g_rec_mutex_unlock (&self->lock);
}

static void
aravis_stop_recording (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  aravis_end_thread (self, FALSE);
  g_rec_mutex_lock (&self->lock);
  aravis_end_stream (self);
  self->recording = FALSE;
  g_rec_mutex_unlock (&self->lock);
}

/* TRUE if the device answers a read; FALSE, with the reason, if not. */
static gboolean
aravis_probe (ZelAravisCamera *self,
              GError         **error)
{
  g_rec_mutex_lock (&self->lock);
  gboolean answers = self->arv != NULL && !self->shared->lost.load ();
  if (answers)
    {
      guint32 value = 0;
      /* The GigE Vision and USB3 Vision bootstrap registers begin at 0. */
      answers = arv_device_read_register (arv_camera_get_device (self->arv), 0, &value, error);
    }
  else
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "control of it was lost");
  if (!answers)
    self->shared->lost.store (true);
  g_rec_mutex_unlock (&self->lock);
  return answers;
}

static gboolean
aravis_capture_frame (ZelCamera *camera,
                      ZelFrame  *frame,
                      GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  ArvStream *stream = self->stream;

  if (stream == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                   "The GenICam camera is not recording");
      return FALSE;
    }

  const gint64 deadline = g_get_monotonic_time () + self->grab_timeout_us;
  for (;;)
    {
      const gint64 left = deadline - g_get_monotonic_time ();
      ArvBuffer *buffer = left > 0 ? arv_stream_timeout_pop_buffer (stream, (guint64) left) : NULL;

      if (buffer == NULL)
        {
          g_autoptr (GError) probe_error = NULL;
          g_autofree gchar *name = NULL;

          g_rec_mutex_lock (&self->lock);
          name = g_strdup (aravis_device_name (self));
          g_rec_mutex_unlock (&self->lock);
          if (!aravis_probe (self, &probe_error))
            {
              g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                           "The GenICam device “%s” went away during the recording: %s", name,
                           probe_error->message);
              zel_camera_end_recording (camera, *error);
              return FALSE;
            }
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT,
                       "No frame came from “%s” within %.3g s (a trigger that did not come, or "
                       "a frame that did not reach this host: see “timeout”)", name,
                       (gdouble) self->grab_timeout_us / G_USEC_PER_SEC);
          return FALSE;
        }

      ZelFrame taken;
      if (!aravis_describe_buffer (buffer, &self->expected, &taken))
        {
          arv_stream_push_buffer (stream, buffer);
          continue;
        }
      if (taken.size > frame->size)
        {
          arv_stream_push_buffer (stream, buffer);
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                       "A frame of the GenICam camera takes %" G_GSIZE_FORMAT
                       " bytes; the memory given holds %" G_GSIZE_FORMAT, taken.size,
                       frame->size);
          return FALSE;
        }
      guint8 *data = frame->data;
      const gsize size = frame->size;
      *frame = taken;
      frame->data = data;
      frame->size = size;
      memcpy (data, taken.data, taken.size);
      frame->size = taken.size;
      if (taken.status != ZEL_FRAME_STATUS_COMPLETE)
        {
          self->shared->frames_incomplete.fetch_add (1);
          aravis_count_missing (stream, self->packet_payload, &self->packets_counted, &taken);
        }
      arv_stream_push_buffer (stream, buffer);
      return TRUE;
    }
}

static void
aravis_trigger (ZelCamera *camera,
                GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  GError *local = NULL;

  g_rec_mutex_lock (&self->lock);
  if (aravis_open (self, error))
    {
      arv_camera_software_trigger (self->arv, &local);
      if (local != NULL)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "%s did not take the software trigger: %s", aravis_device_name (self),
                       local->message);
          g_error_free (local);
        }
    }
  g_rec_mutex_unlock (&self->lock);
}

static void
aravis_flush (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  g_rec_mutex_lock (&self->lock);
  ArvStream *stream = self->stream != NULL ? (ArvStream *) g_object_ref (self->stream) : NULL;
  g_rec_mutex_unlock (&self->lock);
  if (stream == NULL)
    return;

  /* Filled buffers go back to be filled anew; at most as many as the
   * stream holds, so that a fast device does not keep this going. */
  gint n_input = 0, n_output = 0;
  arv_stream_get_n_buffers (stream, &n_input, &n_output);
  for (gint i = 0; i < n_output; i++)
    {
      ArvBuffer *buffer = arv_stream_try_pop_buffer (stream);
      if (buffer == NULL)
        break;
      arv_stream_push_buffer (stream, buffer);
    }
  g_object_unref (stream);
}

static gboolean
aravis_get_temperature (ZelCamera *camera,
                        gdouble   *celsius,
                        GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  gboolean read = FALSE;

  g_rec_mutex_lock (&self->lock);
  if (aravis_open (self, error))
    {
      if (!aravis_has_feature (self->arv, "DeviceTemperature"))
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                     "%s has no temperature sensor (no feature “DeviceTemperature”)",
                     aravis_device_name (self));
      else
        {
          GError *local = NULL;
          const gdouble value = arv_camera_get_float (self->arv, "DeviceTemperature", &local);

          if (local != NULL)
            {
              g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                           "%s did not give its temperature: %s", aravis_device_name (self),
                           local->message);
              g_error_free (local);
            }
          else
            {
              *celsius = value;
              read = TRUE;
            }
        }
    }
  g_rec_mutex_unlock (&self->lock);
  return read;
}

static void
aravis_get_sensor_layout (ZelCamera *camera,
                         ZelFrame  *layout)
{
  auto *self = (ZelAravisCamera *) camera;

  g_rec_mutex_lock (&self->lock);
  if (self->recording)
    *layout = self->whole;
  else
    aravis_describe_whole (self, layout);
  g_rec_mutex_unlock (&self->lock);
}

static gsize
aravis_get_recording_frame_size (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;
  ZelFrame whole;
  gint x = 0, y = 0, width = 0, height = 0;

  g_rec_mutex_lock (&self->lock);
  aravis_describe_whole (self, &whole);
  if (self->arv != NULL)
    arv_camera_get_region (self->arv, &x, &y, &width, &height, NULL);
  g_rec_mutex_unlock (&self->lock);
  if (whole.width == 0 || width <= 0 || height <= 0)
    return 0;
  return (gsize) height * zel_pixel_format_get_row_size (whole.format, (guint) width);
}

/* ---- Properties ---- */

static gint64
aravis_get_integer (ArvCamera   *arv,
                    const gchar *name)
{
  g_autoptr (GError) error = NULL;

  if (arv == NULL || !aravis_has_feature (arv, name))
    return 0;
  const gint64 value = arv_camera_get_integer (arv, name, &error);
  return error == NULL ? value : 0;
}

static void
aravis_get_property (GObject    *object,
                     guint       property_id,
                     GValue     *value,
                     GParamSpec *pspec)
{
  auto *self = (ZelAravisCamera *) object;

  g_rec_mutex_lock (&self->lock);
  /* Properties that need no device first. */
  switch (property_id)
    {
    case PROP_DEVICE:
      g_value_set_string (value, self->device_id != NULL ? self->device_id : "");
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_DEVICES:
      g_value_take_boxed (value, aravis_list_devices ());
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_TIMEOUT:
      g_value_set_double (value, self->timeout);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_BUFFER_COUNT:
      g_value_set_uint (value, self->buffer_count);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKET_SIZE:
      g_value_set_uint (value, self->packet_size);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKET_RESEND:
      g_value_set_boolean (value, self->packet_resend);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKET_SOCKET:
      g_value_set_boolean (value, self->packet_socket);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_SOCKET_BUFFER_SIZE:
      g_value_set_uint (value, self->socket_buffer_size);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_FRAMES_INCOMPLETE:
      g_value_set_uint64 (value, self->shared->frames_incomplete.load ());
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKETS_MISSING:
      if (self->stream != NULL && ARV_IS_GV_STREAM (self->stream))
        {
          guint64 resent = 0;
          arv_gv_stream_get_statistics (ARV_GV_STREAM (self->stream), &resent,
                                        &self->packets_missing);
        }
      g_value_set_uint64 (value, self->packets_missing);
      g_rec_mutex_unlock (&self->lock);
      return;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      g_rec_mutex_unlock (&self->lock);
      return;
    default:
      break;
    }

  /* A recording's frame stays as it started: the host reads its size for
   * every grab, and the device is not asked each time. */
  if (self->recording)
    switch (property_id)
      {
      case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
        g_value_set_uint (value, self->whole.bits);
        g_rec_mutex_unlock (&self->lock);
        return;
      case ZEL_CAMERA_PROP_SENSOR_WIDTH:
        g_value_set_uint (value, self->sensor_width);
        g_rec_mutex_unlock (&self->lock);
        return;
      case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
        g_value_set_uint (value, self->sensor_height);
        g_rec_mutex_unlock (&self->lock);
        return;
      default:
        break;
      }

  ArvCamera *arv = aravis_for_reading (self);
  g_autoptr (GError) error = NULL;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      if (arv == NULL)
        g_value_set_string (value, "no GenICam device");
      else
        {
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
        g_value_set_uint (value, (guint) MAX (property_id == ZEL_CAMERA_PROP_SENSOR_WIDTH
                                              ? width : height, 0));
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
    case PROP_PIXEL_FORMAT:
      {
        ZelPixelFormat format = ZEL_PIXEL_FORMAT_MONO8;
        guint bits = 0;

        if (arv != NULL)
          format_from_genicam (arv_camera_get_pixel_format (arv, NULL), &format, &bits);
        if (property_id == PROP_PIXEL_FORMAT)
          g_value_set_enum (value, format);
        else
          g_value_set_uint (value, bits);
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
      {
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
      g_value_set_double (value, arv != NULL && arv_camera_is_exposure_time_available (arv, NULL)
                                 ? arv_camera_get_exposure_time (arv, NULL) / 1e6 : 0.0);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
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
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
  g_rec_mutex_unlock (&self->lock);
}

/* Opens the device that @id names, keeping the one open when it cannot. */
static gboolean
aravis_set_device (ZelAravisCamera *self,
                   const gchar     *id,
                   GError         **error)
{
  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The GenICam camera cannot change its device during a recording; it stays "
                   "“%s”", self->device_id != NULL ? self->device_id : "");
      return FALSE;
    }
  if (g_strcmp0 (id != NULL ? id : "", self->device_id != NULL ? self->device_id : "") == 0 &&
      self->arv != NULL)
    return TRUE;

  /* The device may be the one open already, under another spelling of
   * its id: it is let go first, and taken up again on failure. */
  g_autofree gchar *previous = g_strdup (self->device_id);
  g_autoptr (GError) open_error = NULL;

  aravis_close (self);
  g_free (self->device_id);
  self->device_id = g_strdup (id);
  if (aravis_open (self, &open_error))
    return TRUE;

  g_free (self->device_id);
  self->device_id = g_steal_pointer (&previous);
  self->open_tried = FALSE;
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
  if (name == NULL || name[0] == '\0')
    {
      g_clear_pointer (&self->feature, g_free);
      g_clear_pointer (&self->command_text, g_free);
      return TRUE;
    }
  ArvCamera *arv = aravis_for_writing (self, "feature", error);
  if (arv == NULL)
    return FALSE;
  if (arv_device_get_feature (arv_camera_get_device (arv), name) == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "%s has no feature “%s” (arv-tool-0.8 features lists them); “feature” stays "
                   "“%s”", aravis_device_name (self), name,
                   self->feature != NULL ? self->feature : "");
      return FALSE;
    }
  g_free (self->feature);
  self->feature = g_strdup (name);
  g_clear_pointer (&self->command_text, g_free);
  return TRUE;
}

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
  GError *device_error = NULL;
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), self->feature);
  aravis_set_feature_text (arv, self->feature, text != NULL ? text : "", &device_error);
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
  GError *error = NULL;
  gboolean written = TRUE;

  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  switch (property_id)
    {
    case PROP_DEVICE:
      written = aravis_set_device (self, g_value_get_string (value), failure);
      break;
    case PROP_TIMEOUT:
      self->timeout = g_value_get_double (value);
      break;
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
        ArvCamera *arv = aravis_for_writing (self, pspec->name, failure);
        if (arv == NULL)
          {
            written = FALSE;
            break;
          }
        if (property_id == PROP_PIXEL_FORMAT)
          arv_camera_set_pixel_format (arv, format_to_genicam ((ZelPixelFormat)
                                                               g_value_get_enum (value)), &error);
        else if (property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING ||
                 property_id == ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING)
          {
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
        ArvCamera *arv = aravis_for_writing (self, pspec->name, failure);
        if (arv == NULL)
          {
            written = FALSE;
            break;
          }
        if (property_id == ZEL_CAMERA_PROP_TRIGGER_MODE)
          aravis_set_trigger_mode (arv, (ZelCameraTriggerMode) g_value_get_enum (value), &error);
        else if (property_id == PROP_FRAME_RATE)
          aravis_set_frame_rate (arv, g_value_get_float (value), &error);
        else if (!arv_camera_is_exposure_time_available (arv, NULL))
          g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                       "the device has no exposure time");
        else
          arv_camera_set_exposure_time (arv, g_value_get_double (value) * 1e6, &error);
        written = aravis_check_write (self, pspec->name, error, failure);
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
  if (!own)
    return ZEL_CAMERA_CLASS (zel_aravis_camera_parent_class)->set_value (camera, pspec, value,
                                                                       error);
  if (!aravis_write ((ZelAravisCamera *) camera, pspec->param_id, value, pspec, error))
    return FALSE;
  g_object_notify_by_pspec (G_OBJECT (camera), pspec);
  return TRUE;
}

static void
aravis_finalize (GObject *object)
{
  auto *self = (ZelAravisCamera *) object;

  /* Dropped from inside its own callback: the thread is let go. */
  aravis_end_thread (self, TRUE);
  g_rec_mutex_lock (&self->lock);
  aravis_end_stream (self);
  aravis_close (self);
  g_rec_mutex_unlock (&self->lock);
  shared_unref (self->shared);
  g_free (self->device_id);
  g_free (self->feature);
  g_free (self->command_text);
  g_rec_mutex_clear (&self->lock);
  G_OBJECT_CLASS (zel_aravis_camera_parent_class)->finalize (object);
}

static void
zel_aravis_camera_class_init (ZelAravisCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  object_class->get_property = aravis_get_property;
  object_class->set_property = aravis_set_property;
  object_class->finalize = aravis_finalize;
  camera_class->start_recording = aravis_start_recording;
  camera_class->stop_recording = aravis_stop_recording;
  camera_class->capture_frame = aravis_capture_frame;
  camera_class->trigger = aravis_trigger;
  camera_class->flush = aravis_flush;
  camera_class->get_temperature = aravis_get_temperature;
  camera_class->get_sensor_layout = aravis_get_sensor_layout;
  camera_class->set_value = aravis_set_value;
  camera_class->get_recording_frame_size = aravis_get_recording_frame_size;

  for (guint id : aravis_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  g_object_class_install_property (object_class, PROP_DEVICE,
    g_param_spec_string ("device", "Device",
                         "Aravis's id of the GenICam device to drive (as arv-tool-0.8 lists it); "
                         "empty for the first found", "", rw));
  g_object_class_install_property (object_class, PROP_DEVICES,
    g_param_spec_boxed ("devices", "Devices", "Ids of the GenICam devices that Aravis finds now",
                        G_TYPE_STRV, ro));
  g_object_class_install_property (object_class, PROP_PIXEL_FORMAT,
    g_param_spec_enum ("pixel-format", "Pixel format", "How the device sends its pixels",
                       zel_pixel_format_get_type (), ZEL_PIXEL_FORMAT_MONO8, rw));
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
                         "writes, as arv-tool-0.8 names it", "", rw));
  g_object_class_install_property (object_class, PROP_FEATURE_VALUE,
    g_param_spec_string ("feature-value", "GenICam feature value",
                         "The value of the feature that “feature” names, as text; a write to "
                         "a command executes it", "", rw));
  g_object_class_install_property (object_class, PROP_TIMEOUT,
    g_param_spec_double ("timeout", "Grab timeout",
                         "Seconds a grab waits for a frame; 0: four frame periods and the "
                         "exposure, at least 1", 0.0, 3600.0, 0.0, rw));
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
                          "socket, which takes less processor time but needs root and sees "
                          "nothing of a device on the loopback interface; read at the start",
                          FALSE, rw));
  g_object_class_install_property (object_class, PROP_SOCKET_BUFFER_SIZE,
    g_param_spec_uint ("socket-buffer-size", "Socket buffer size",
                       "Bytes of the stream socket's receive buffer; 0: four frames, at least 1 MiB "
                       "(the kernel caps it at net.core.rmem_max)",
                       0, G_MAXINT, 0, rw));
  g_object_class_install_property (object_class, PROP_FRAMES_INCOMPLETE,
    g_param_spec_uint64 ("frames-incomplete", "Incomplete frames",
                         "Frames of the last recording that lacked data", 0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_PACKETS_MISSING,
    g_param_spec_uint64 ("packets-missing", "Missing packets",
                         "GigE Vision packets of the last recording that never came", 0,
                         G_MAXUINT64, 0, ro));
}

static void
zel_aravis_camera_init (ZelAravisCamera *self)
{
  g_rec_mutex_init (&self->lock);
  self->shared = g_atomic_rc_box_new0 (AravisShared);
  self->buffer_count = 8;
  self->packet_resend = TRUE;

  ZelCamera *camera = ZEL_CAMERA (self);
  zel_camera_register_unit (camera, "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND);
  zel_camera_register_unit (camera, "frame-rate-min", ZEL_UNIT_FRAMES_PER_SECOND);
  zel_camera_register_unit (camera, "timeout", ZEL_UNIT_SECOND);
  zel_camera_register_unit (camera, "buffer-count", ZEL_UNIT_COUNT);
  zel_camera_register_unit (camera, "frames-incomplete", ZEL_UNIT_COUNT);
  zel_camera_register_unit (camera, "packets-missing", ZEL_UNIT_COUNT);
}

ZEL_PLUGIN_DEFINE ("aravis", "GenICam cameras (GigE Vision, USB3 Vision) through Aravis",
                   "LGPL-2.1-or-later");

ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_ARAVIS_CAMERA, NULL));
}
