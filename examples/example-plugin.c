/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A camera plugin in a page: the "flat" camera, whose frames are all one
 * grey level. It shows the whole contract: a type derived from ZelCamera,
 * base properties taken over by ID, units on its properties' pspecs, a
 * setting refused with a reason, the recording operations, a frame made on
 * demand, asynchronous delivery by the host's thread, the descriptor and
 * the exported factory. It includes the plugin header alone. Build it as
 * libzelflat.so and put its folder in ZEL_PLUGIN_PATH; `zel-info flat`
 * then shows it.
 */

#include <gmodule.h>
#include <string.h>
#include <zel-camera-plugin.h>

#define FLAT_WIDTH 64
#define FLAT_HEIGHT 48

typedef struct
{
  ZelCamera parent_instance;
  guint level;          /* the grey level of every pixel */
  gfloat frame_rate;    /* frames per second of asynchronous delivery */
} ZelFlatCamera;

typedef struct
{
  ZelCameraClass parent_class;
} ZelFlatCameraClass;

enum { PROP_LEVEL = ZEL_CAMERA_N_BASE_PROPERTIES, PROP_FRAME_RATE, N_PROPERTIES };

/* The base properties this camera answers itself. It does not take the
 * region over: its frames are always the whole sensor. */
static const guint flat_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

G_MODULE_EXPORT GType zel_flat_camera_get_type (void);

G_DEFINE_TYPE (ZelFlatCamera, zel_flat_camera, ZEL_TYPE_CAMERA)

static void
flat_start_recording (ZelCamera *camera,
                      GError   **error)
{
  ZelFlatCamera *self = (ZelFlatCamera *) camera;
  gboolean asynchronous = FALSE;

  (void) error;   /* a real camera reports what it could not start here */

  /* The host refuses a second start, and starts nothing here that its
   * delivery thread needs: an asynchronous recording asks for frames at
   * this pace, and the host takes each through flat_capture_frame (). */
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
  if (asynchronous)
    zel_camera_run_delivery (camera, self->frame_rate);
}

static void
flat_stop_recording (ZelCamera *camera)
{
  /* The host's delivery thread has ended already; a real camera releases
   * what its start took. It may be called when nothing records. */
  (void) camera;
}

/* One frame into the memory the host gives: rows of FLAT_WIDTH bytes, one
 * after the other, described in @frame. */
static gboolean
flat_capture_frame (ZelCamera *camera,
                    ZelFrame  *frame,
                    GError   **error)
{
  ZelFlatCamera *self = (ZelFlatCamera *) camera;
  guint8 *data = frame->data;
  ZelFrameLayout layout;

  if (frame->size < FLAT_WIDTH * FLAT_HEIGHT)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                   "A frame of the flat camera takes %d bytes", FLAT_WIDTH * FLAT_HEIGHT);
      return FALSE;
    }
  zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, FLAT_WIDTH, FLAT_HEIGHT);
  zel_frame_set_layout (frame, &layout);
  memset (data, (int) self->level, FLAT_WIDTH * FLAT_HEIGHT);
  return TRUE;
}

/* A setting as a user asks for it (zel_camera_set_value(), `--set`): the
 * host has checked its type and range; the frame rate that a recording
 * runs at was given to the host at its start, so it changes between
 * recordings only, and the refusal says so. */
static gboolean
flat_set_value (ZelCamera    *camera,
                GParamSpec   *pspec,
                const GValue *value,
                GError      **error)
{
  if (g_strcmp0 (pspec->name, "frame-rate") == 0 && zel_camera_is_recording (camera))
    {
      g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                           "the frame rate changes between recordings only");
      return FALSE;
    }
  return ZEL_CAMERA_CLASS (zel_flat_camera_parent_class)->set_value (camera, pspec, value, error);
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
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      break;
    case PROP_LEVEL:
      g_value_set_uint (value, self->level);
      break;
    case PROP_FRAME_RATE:
      g_value_set_float (value, self->frame_rate);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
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
    case PROP_FRAME_RATE:
      self->frame_rate = g_value_get_float (value);
      break;
    default:
      /* Also the taken-over base properties that cannot be written. */
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_flat_camera_class_init (ZelFlatCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  GParamSpec *pspec;

  object_class->get_property = flat_get_property;
  object_class->set_property = flat_set_property;

  camera_class->start_recording = flat_start_recording;
  camera_class->stop_recording = flat_stop_recording;
  camera_class->capture_frame = flat_capture_frame;
  camera_class->set_value = flat_set_value;

  for (guint i = 0; i < G_N_ELEMENTS (flat_overrideables); i++)
    g_object_class_override_property (object_class, flat_overrideables[i],
                                      zel_camera_props[flat_overrideables[i]]);

  /* Each property of its own with its unit, for every flat camera. */
  pspec = g_param_spec_uint ("level", "Level", "Grey level of every pixel", 0, 255, 128,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  zel_param_spec_set_unit (pspec, ZEL_UNIT_COUNT);
  g_object_class_install_property (object_class, PROP_LEVEL, pspec);
  pspec = g_param_spec_float ("frame-rate", "Frame rate", "Frames per second of asynchronous delivery",
                              0.1f, 1000.0f, 30.0f, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  zel_param_spec_set_unit (pspec, ZEL_UNIT_FRAMES_PER_SECOND);
  g_object_class_install_property (object_class, PROP_FRAME_RATE, pspec);
}

static void
zel_flat_camera_init (ZelFlatCamera *self)
{
  self->level = 128;
  self->frame_rate = 30.0f;
}

/* What the plugin manager reads before it runs any of the plugin's code. */
ZEL_PLUGIN_DEFINE ("flat", "Frames of one grey level", "LGPL-2.1-or-later");

/* What the plugin manager calls for a new camera. */
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (zel_flat_camera_get_type (), NULL));
}
