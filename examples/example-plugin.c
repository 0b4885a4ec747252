/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A camera plugin in a page: the "flat" camera, whose frames are all one
 * grey level. It shows the whole contract: a type derived from ZelCamera,
 * base properties taken over by ID, a unit registered, the recording and
 * grab operations, and the exported factory. Build it as libzelflat.so
 * and put its folder in ZEL_PLUGIN_PATH; `zel-info flat` then shows it.
 */

#include <gmodule.h>
#include <string.h>
#include <zel.h>

#define FLAT_WIDTH 64
#define FLAT_HEIGHT 48

typedef struct
{
  ZelCamera parent_instance;
  guint level;          /* the grey level of every pixel */
  gboolean recording;
} ZelFlatCamera;

typedef struct
{
  ZelCameraClass parent_class;
} ZelFlatCameraClass;

enum { PROP_LEVEL = ZEL_CAMERA_N_BASE_PROPERTIES, N_PROPERTIES };

/* The base properties this camera answers itself. */
static const guint flat_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
};

G_MODULE_EXPORT GType zel_flat_camera_get_type (void);
G_MODULE_EXPORT ZelCamera *zel_camera_impl_new (void);

G_DEFINE_TYPE (ZelFlatCamera, zel_flat_camera, ZEL_TYPE_CAMERA)

static void
flat_start_recording (ZelCamera *camera,
                      GError   **error)
{
  ZelFlatCamera *self = (ZelFlatCamera *) camera;

  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The flat camera is recording already");
      return;
    }
  /* A camera with "transfer-asynchronously" would start its delivery
   * thread here; it calls camera->grab_callback for every frame. */
  self->recording = TRUE;
}

static void
flat_stop_recording (ZelCamera *camera)
{
  /* Called also when not recording: release what is left, if anything. */
  ((ZelFlatCamera *) camera)->recording = FALSE;
}

static void
flat_grab (ZelCamera *camera,
           gpointer  *data)
{
  ZelFlatCamera *self = (ZelFlatCamera *) camera;

  /* A NULL buffer is the camera's to allocate, the caller's to free. */
  if (*data == NULL)
    *data = g_malloc (FLAT_WIDTH * FLAT_HEIGHT);
  memset (*data, (int) self->level, FLAT_WIDTH * FLAT_HEIGHT);
}

static void
flat_get_property (GObject    *object,
                   guint       property_id,
                   GValue     *value,
                   GParamSpec *pspec)
{
  ZelFlatCamera *self = (ZelFlatCamera *) object;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      g_value_set_string (value, "flat camera");
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
      g_value_set_uint (value, FLAT_WIDTH);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      g_value_set_uint (value, FLAT_HEIGHT);
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      g_value_set_uint (value, 8);
      break;
    case PROP_LEVEL:
      g_value_set_uint (value, self->level);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
flat_set_property (GObject      *object,
                   guint         property_id,
                   const GValue *value,
                   GParamSpec   *pspec)
{
  ZelFlatCamera *self = (ZelFlatCamera *) object;

  switch (property_id)
    {
    case PROP_LEVEL:
      self->level = g_value_get_uint (value);
      break;
    default:
      /* Also the taken-over base properties that cannot be written. */
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_flat_camera_class_init (ZelFlatCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);

  object_class->get_property = flat_get_property;
  object_class->set_property = flat_set_property;

  camera_class->start_recording = flat_start_recording;
  camera_class->stop_recording = flat_stop_recording;
  camera_class->grab = flat_grab;

  for (guint i = 0; i < G_N_ELEMENTS (flat_overrideables); i++)
    g_object_class_override_property (object_class, flat_overrideables[i],
                                      zel_camera_props[flat_overrideables[i]]);

  g_object_class_install_property (object_class, PROP_LEVEL,
    g_param_spec_uint ("level", "Level", "Grey level of every pixel", 0, 255, 128,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

static void
zel_flat_camera_init (ZelFlatCamera *self)
{
  self->level = 128;
  zel_camera_register_unit (ZEL_CAMERA (self), "level", ZEL_UNIT_COUNT);
}

/* What the plugin manager calls for a new camera. */
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (zel_flat_camera_get_type (), NULL));
}
