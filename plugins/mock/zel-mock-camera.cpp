/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-mock-camera.h"
#include "zel-mock-camera-private.h"
#include "zel-pacing.h"
#include "zel-stamp.h"

#include <zel-macros.h>

#include <string.h>

enum
{
  PROP_FRAME_RATE = 25,
  N_PROPERTIES
};

/* Base properties this camera answers itself, ended by 0. */
static constexpr guint mock_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS,
  ZEL_CAMERA_PROP_EXPOSURE_TIME,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER,
  ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER,
  ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE,
  ZEL_CAMERA_PROP_HAS_STREAMING,
  ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY,
  0,
};

static GParamSpec *mock_properties[N_PROPERTIES];

G_DEFINE_TYPE_WITH_PRIVATE (ZelMockCamera, zel_mock_camera, ZEL_TYPE_CAMERA)

/* "transfer-asynchronously" of the base; a camera without it records
 * synchronously. */
static gboolean
mock_transfers_asynchronously (ZelCamera *camera)
{
  const gchar *name = zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY];
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);
  gboolean asynchronous = FALSE;

  if (pspec != NULL && pspec->value_type == G_TYPE_BOOLEAN && (pspec->flags & G_PARAM_READABLE))
    g_object_get (camera, name, &asynchronous, NULL);

  return asynchronous;
}

/*
 * The part of an asynchronous recording that its delivery thread reads.
 * The camera and the thread each hold a reference; the last to let go
 * frees the frame buffer. A callback may stop the recording or drop the
 * camera: the thread then leaves as soon as the callback returns, without
 * touching the camera again, and the buffer lives until then.
 */
typedef struct _MockDelivery
{
  std::atomic<bool> running;   /* the thread's run flag */
  ZelCamera *camera;           /* read and cleared on the delivery thread only */
  guint8 *buffer;
} MockDelivery;

static_assert (std::atomic<bool>::is_always_lock_free, "the run flag must be plain memory");

/* The MockDelivery that this thread runs, on delivery threads only. */
static GPrivate mock_current_delivery = G_PRIVATE_INIT (NULL);

static void
mock_delivery_clear (gpointer data)
{
  g_free (static_cast<MockDelivery *> (data)->buffer);
}

static void
mock_delivery_release (MockDelivery *delivery)
{
  g_atomic_rc_box_release_full (delivery, mock_delivery_clear);
}

/* Whether the caller is @camera's own delivery thread, calling back into
 * the camera from its callback. */
static gboolean
mock_on_delivery_thread (ZelCamera *camera)
{
  MockDelivery *current = (MockDelivery *) g_private_get (&mock_current_delivery);

  return current != NULL && current->camera == camera;
}

static gpointer
mock_grab_func (gpointer data)
{
  ZelMockCamera *mock_camera = ZEL_MOCK_CAMERA (data);

  zel_return_val_if_fail (ZEL_IS_MOCK_CAMERA(mock_camera), NULL);

  ZelCamera *camera = ZEL_CAMERA (mock_camera);
  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (mock_camera);
  /* The start took a reference for this thread. */
  MockDelivery *delivery = priv->delivery;

  /* In double precision: a float quotient comes out one too high for some
   * rates between 1 and 100. */
  const gulong pause = (gulong) (1000000.0 / (gdouble) priv->frame_rate.load ());

  ZelPacing pacing;
  pacing.start_on_this_thread ();

  g_private_set (&mock_current_delivery, delivery);
  while (delivery->running.load ())
    {
      ZelCameraGrabFunc callback = camera->grab_callback;

      if (callback != NULL)
        callback (delivery->buffer, camera->user_data);

      /* Stopped or dropped from inside the callback: the camera may be
       * gone already. */
      if (!delivery->running.load ())
        break;

      /* The pause follows the callback, whatever the callback took. */
      pacing.wait_until (zel_pacing_now_ns () + (gint64) pause * 1000);
    }
  g_private_set (&mock_current_delivery, NULL);

  mock_delivery_release (delivery);
  return NULL;
}

/*
 * Joins the delivery thread of a recording that has ended. Its own thread
 * cannot join it: a recording stopped from its callback leaves the thread
 * to the next start, stop or drop, and a camera dropped from its callback
 * lets the thread go (GLib detaches a thread that is never joined).
 */
static void
mock_reap_thread (ZelCamera            *camera,
                  ZelMockCameraPrivate *priv,
                  gboolean              dropping)
{
  if (mock_on_delivery_thread (camera))
    {
      if (dropping)
        g_clear_pointer (&priv->grab_thread, g_thread_unref);
      return;
    }

  if (priv->grab_thread != NULL)
    {
      g_thread_join (priv->grab_thread);
      priv->grab_thread = NULL;
    }
}

/* Ends the delivery of the current recording, if it started one. */
static void
mock_stop_delivery (ZelCamera            *camera,
                    ZelMockCameraPrivate *priv,
                    gboolean              dropping)
{
  MockDelivery *delivery = priv->delivery;

  if (delivery == NULL)
    return;

  delivery->running.store (false);
  priv->thread_running.store (false);
  mock_reap_thread (camera, priv, dropping);

  /* The buffer is the delivery's: it goes with the last reference, which
   * is the thread's when the thread is still in its callback. */
  priv->delivery = NULL;
  priv->frame_buffer = NULL;
  mock_delivery_release (delivery);
}

static void
zel_mock_camera_start_recording (ZelCamera  *camera,
                                 GError    **error)
{
  zel_return_if_fail (ZEL_IS_MOCK_CAMERA(camera));

  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (ZEL_MOCK_CAMERA (camera));
  GError *thread_error = NULL;

  /* The delivery thread would have to join itself at the next stop. */
  if (mock_on_delivery_thread (camera))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "A recording of the mock camera cannot start from its own frame callback");
      return;
    }

  /* A second start would drop the first buffer and orphan its thread. */
  if (priv->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The mock camera is recording already");
      return;
    }

  /* The thread of a recording that its callback stopped. */
  mock_reap_thread (camera, priv, FALSE);

  const gsize size = (gsize) priv->roi_width * priv->roi_height;
  guint8 *buffer = NULL;

  if (size > 0 && (buffer = (guint8 *) g_try_malloc0 (size)) == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot allocate a frame buffer of %" G_GSIZE_FORMAT " bytes for the "
                   "%u × %u region", size, priv->roi_width, priv->roi_height);
      return;
    }

  priv->frame_buffer_size = size;
  priv->frame_buffer = buffer;
  priv->recording = TRUE;

  if (!mock_transfers_asynchronously (camera))
    return;

  MockDelivery *delivery = g_atomic_rc_box_new0 (MockDelivery);

  delivery->camera = camera;
  delivery->buffer = buffer;
  delivery->running.store (true);
  priv->delivery = delivery;
  priv->thread_running.store (true);

  g_atomic_rc_box_acquire (delivery);   /* the thread's reference */
  priv->grab_thread = g_thread_try_new ("zel-mock-grab", mock_grab_func, camera, &thread_error);

  if (thread_error != NULL)
    {
      delivery->running.store (false);
      priv->thread_running.store (false);
      mock_delivery_release (delivery);   /* no thread took it */
      g_propagate_error (error, thread_error);
    }
}

static void
zel_mock_camera_stop_recording (ZelCamera *camera)
{
  zel_return_if_fail (ZEL_IS_MOCK_CAMERA(camera));

  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (ZEL_MOCK_CAMERA (camera));

  if (!priv->recording)
    {
      mock_reap_thread (camera, priv, FALSE);
      return;
    }

  /* Decided by what this recording started, not by what
   * "transfer-asynchronously" reads now: the thread must be joined before
   * its buffer goes. */
  if (priv->delivery != NULL)
    mock_stop_delivery (camera, priv, FALSE);
  else
    g_clear_pointer (&priv->frame_buffer, g_free);
  priv->frame_buffer_size = 0;
  priv->recording = FALSE;
}

static void
zel_mock_camera_grab (ZelCamera *camera,
                      gpointer  *data)
{
  zel_return_if_fail (ZEL_IS_MOCK_CAMERA(camera));
  zel_return_if_fail (data != NULL);

  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (ZEL_MOCK_CAMERA (camera));
  const gsize frame_size = (gsize) priv->width * priv->height;
  /* Outside a recording there is nothing to copy, and a small region
   * holds less than a frame: the rest of the frame is blank. */
  const gsize copied = priv->frame_buffer != NULL ? MIN (frame_size, priv->frame_buffer_size) : 0;
  guint8 *frame = (guint8 *) *data;

  /* Every byte is written below, so a new frame needs no zero fill. */
  if (frame == NULL)
    *data = frame = (guint8 *) g_malloc (frame_size);

  if (copied > 0)
    memmove (frame, priv->frame_buffer, copied);
  memset (frame + copied, 0, frame_size - copied);

  zel_stamp_draw (frame, ZEL_PIXEL_FORMAT_MONO8, priv->width, priv->height, priv->width,
                  priv->frame_counter);
  priv->frame_counter++;
}

static void
zel_mock_camera_get_property (GObject    *object,
                              guint       property_id,
                              GValue     *value,
                              GParamSpec *pspec)
{
  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (ZEL_MOCK_CAMERA (object));

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      g_value_set_string (value, "mock camera");
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
      g_value_set_uint (value, priv->width);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      g_value_set_uint (value, priv->height);
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      g_value_set_uint (value, 8);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
    case ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER:
    case ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER:
      g_value_set_uint (value, 1);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS:
      /* Copied: the caller gets a list of its own. */
      g_value_set_boxed (value, priv->single_value_list);
      break;
    case ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE:
      g_value_set_float (value, priv->fixed_float);
      break;
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
      g_value_set_double (value, priv->double_setting);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
      g_value_set_uint (value, priv->roi_x);
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      g_value_set_uint (value, priv->roi_y);
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      g_value_set_uint (value, priv->roi_width);
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      g_value_set_uint (value, priv->roi_height);
      break;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      break;
    case ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY:
      g_value_set_boolean (value, FALSE);
      break;
    case PROP_FRAME_RATE:
      g_value_set_float (value, priv->frame_rate.load ());
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_mock_camera_set_property (GObject      *object,
                              guint         property_id,
                              const GValue *value,
                              GParamSpec   *pspec)
{
  zel_return_if_fail (ZEL_IS_MOCK_CAMERA(object));

  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (ZEL_MOCK_CAMERA (object));

  /* Stored values take effect where they are next read: the region at
   * the next start, the frame rate when a delivery thread starts. */
  switch (property_id)
    {
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
      priv->double_setting = g_value_get_double (value);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
      priv->roi_x = g_value_get_uint (value);
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      priv->roi_y = g_value_get_uint (value);
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      priv->roi_width = g_value_get_uint (value);
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      priv->roi_height = g_value_get_uint (value);
      break;
    case PROP_FRAME_RATE:
      priv->frame_rate.store (g_value_get_float (value));
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_mock_camera_finalize (GObject *object)
{
  ZelMockCameraPrivate *priv =
    (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (ZEL_MOCK_CAMERA (object));

  ZelCamera *camera = ZEL_CAMERA (object);

  mock_stop_delivery (camera, priv, TRUE);
  mock_reap_thread (camera, priv, TRUE);
  /* Dropped from its own callback: the thread is told the camera is gone. */
  if (mock_on_delivery_thread (camera))
    ((MockDelivery *) g_private_get (&mock_current_delivery))->camera = NULL;
  g_clear_pointer (&priv->frame_buffer, g_free);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_clear_pointer (&priv->single_value_list, g_value_array_free);
  G_GNUC_END_IGNORE_DEPRECATIONS

  G_OBJECT_CLASS (zel_mock_camera_parent_class)->finalize (object);
}

static void
zel_mock_camera_class_init (ZelMockCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);

  object_class->set_property = zel_mock_camera_set_property;
  object_class->get_property = zel_mock_camera_get_property;
  object_class->finalize = zel_mock_camera_finalize;

  camera_class->start_recording = zel_mock_camera_start_recording;
  camera_class->stop_recording = zel_mock_camera_stop_recording;
  camera_class->grab = zel_mock_camera_grab;

  for (guint i = 0; mock_overrideables[i] != 0; i++)
    g_object_class_override_property (object_class, mock_overrideables[i],
                                      zel_camera_props[mock_overrideables[i]]);

  /* Not a construction property: a new camera starts at 100000 frames per
   * second, outside the advertised range, and only writes are checked. */
  mock_properties[PROP_FRAME_RATE] =
    g_param_spec_float ("frame-rate", "Frame rate", "Number of frames per second that are taken",
                        1.0f, 100.0f, 100.0f, G_PARAM_READWRITE);
  g_object_class_install_property (object_class, PROP_FRAME_RATE, mock_properties[PROP_FRAME_RATE]);
}

static void
zel_mock_camera_init (ZelMockCamera *camera)
{
  camera->priv = (ZelMockCameraPrivate *) zel_mock_camera_get_instance_private (camera);

  ZelMockCameraPrivate *priv = camera->priv;
  GValue one = G_VALUE_INIT;

  priv->width = 640;
  priv->height = 480;
  priv->roi_x = 0;
  priv->roi_y = 0;
  priv->roi_width = 640;
  priv->roi_height = 480;
  priv->frame_rate.store (100000.0f);
  priv->fixed_float = 100000.0f;
  priv->double_setting = 0.05;
  priv->frame_counter = 0;
  priv->grab_thread = NULL;

  g_value_init (&one, G_TYPE_UINT);
  g_value_set_uint (&one, 1);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  priv->single_value_list = g_value_array_new (1);
  g_value_array_append (priv->single_value_list, &one);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_value_unset (&one);

  zel_camera_register_unit (ZEL_CAMERA (camera), "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND);
}

ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_MOCK_CAMERA, NULL));
}
