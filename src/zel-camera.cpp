/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-camera.h"
#include "zel-camera-private.h"
#include "zel-macros.h"

#include <string.h>

const gchar *const zel_camera_props[] = {
  NULL,
  "name",
  "sensor-width",
  "sensor-height",
  "sensor-bitdepth",
  "sensor-horizontal-binning",
  "sensor-horizontal-binnings",
  "sensor-vertical-binning",
  "sensor-vertical-binnings",
  "sensor-max-frame-rate",
  "trigger-mode",
  "exposure-time",
  "delay-time",
  "roi-x0",
  "roi-y0",
  "roi-width",
  "roi-height",
  "roi-width-multiplier",
  "roi-height-multiplier",
  "has-streaming",
  "has-internal-memory",
  "transfer-asynchronously",
  "is-recording",
  NULL,
};

G_STATIC_ASSERT (G_N_ELEMENTS (zel_camera_props) == ZEL_CAMERA_N_BASE_PROPERTIES + 1);

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (ZelCamera, zel_camera, G_TYPE_OBJECT)

/**
 * zel_camera_error_quark:
 *
 * The error domain of camera operations, %ZEL_CAMERA_ERROR.
 *
 * Returns: the domain's quark
 */
G_DEFINE_QUARK (zel-camera-error-quark, zel_camera_error)

static GParamSpec *camera_properties[ZEL_CAMERA_N_BASE_PROPERTIES];

/* Base properties that the base class itself answered on this thread:
 * those that the camera did not take over. */
static thread_local guint base_defaults_served;

G_DEFINE_ENUM_TYPE (ZelUnit, zel_unit,
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_NONE, "none"),
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_METER, "meter"),
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_SECOND, "second"),
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_PIXEL, "pixel"),
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_DEGREE_CELSIUS, "degree-celsius"),
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_FRAMES_PER_SECOND, "frames-per-second"),
                    G_DEFINE_ENUM_VALUE (ZEL_UNIT_COUNT, "count"))

/**
 * zel_unit_get_symbol:
 * @unit: a unit
 *
 * The symbol to print after a value of the unit. Safe from any thread.
 *
 * Returns: (transfer none): the unit's usual symbol ("s", "fps", …), a
 *   static string, or "" for %ZEL_UNIT_NONE and unknown codes
 */
const gchar *
zel_unit_get_symbol (ZelUnit unit)
{
  switch (unit)
    {
    case ZEL_UNIT_METER: return "m";
    case ZEL_UNIT_SECOND: return "s";
    case ZEL_UNIT_PIXEL: return "px";
    case ZEL_UNIT_DEGREE_CELSIUS: return "°C";
    case ZEL_UNIT_FRAMES_PER_SECOND: return "fps";
    case ZEL_UNIT_COUNT: return "count";
    case ZEL_UNIT_NONE:
    default: return "";
    }
}

G_DEFINE_ENUM_TYPE (ZelCameraTriggerMode, zel_camera_trigger_mode,
                    G_DEFINE_ENUM_VALUE (ZEL_CAMERA_TRIGGER_MODE_AUTO, "auto"),
                    G_DEFINE_ENUM_VALUE (ZEL_CAMERA_TRIGGER_MODE_SOFTWARE, "software"),
                    G_DEFINE_ENUM_VALUE (ZEL_CAMERA_TRIGGER_MODE_EXTERNAL, "external"))

static void
zel_camera_finalize (GObject *object)
{
  ZelCamera *camera = ZEL_CAMERA (object);

  camera_recording_finalize (camera);
  g_clear_pointer (&camera->priv->units, g_hash_table_unref);

  G_OBJECT_CLASS (zel_camera_parent_class)->finalize (object);
}

/* A camera dropped while it records stops here, while it still holds a
 * reference: a callback that starts meanwhile may still take one, and
 * none runs during finalize. */
static void
zel_camera_dispose (GObject *object)
{
  camera_recording_dispose (ZEL_CAMERA (object));

  G_OBJECT_CLASS (zel_camera_parent_class)->dispose (object);
}

static void
zel_camera_get_property (GObject    *object,
                         guint       property_id,
                         GValue     *value,
                         GParamSpec *pspec)
{
  ZelCameraPrivate *priv = ZEL_CAMERA (object)->priv;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      g_value_set_enum (value, priv->trigger_mode.load ());
      break;
    case ZEL_CAMERA_PROP_DELAY_TIME:
      g_value_set_double (value, priv->delay_time.load ());
      break;
    case ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY:
      g_value_set_boolean (value, priv->transfer_asynchronously.load ());
      break;
    case ZEL_CAMERA_PROP_IS_RECORDING:
      g_value_set_boolean (value, zel_camera_is_recording (ZEL_CAMERA (object)));
      break;
    default:
      /* A camera that does not take a base property over has nothing
       * better to say than the property's declared default. */
      if (property_id > ZEL_CAMERA_PROP_0 && property_id < ZEL_CAMERA_N_BASE_PROPERTIES)
        {
          g_param_value_set_default (pspec, value);
          base_defaults_served++;
        }
      else
        ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_camera_set_property (GObject      *object,
                         guint         property_id,
                         const GValue *value,
                         GParamSpec   *pspec)
{
  ZelCameraPrivate *priv = ZEL_CAMERA (object)->priv;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      priv->trigger_mode.store (g_value_get_enum (value));
      break;
    case ZEL_CAMERA_PROP_DELAY_TIME:
      priv->delay_time.store (g_value_get_double (value));
      break;
    case ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY:
      priv->transfer_asynchronously.store (g_value_get_boolean (value));
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void camera_default_frame_layout (ZelCamera      *camera,
                                         ZelFrameLayout *layout);

static void
camera_trigger_unsupported (ZelCamera *camera,
                            GError   **error)
{
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
               "%s does not support software triggers", G_OBJECT_TYPE_NAME (camera));
}

static void
camera_flush_nothing (ZelCamera *camera)
{
  (void) camera;
}

static gboolean
camera_get_temperature_unsupported (ZelCamera *camera,
                                    gdouble   *celsius,
                                    GError   **error)
{
  (void) celsius;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
               "%s has no temperature sensor", G_OBJECT_TYPE_NAME (camera));
  return FALSE;
}

static GParamSpec *
camera_binnings_pspec (const gchar *name,
                       const gchar *nick,
                       const gchar *blurb)
{
  GParamSpec *element = g_param_spec_uint ("binning", "Binning", "Binning factor",
                                           1, G_MAXUINT, 1, G_PARAM_READABLE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return g_param_spec_value_array (name, nick, blurb, element,
                                   (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

static void
zel_camera_class_init (ZelCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const gchar *const *names = zel_camera_props;

  object_class->get_property = zel_camera_get_property;
  object_class->set_property = zel_camera_set_property;
  object_class->dispose = zel_camera_dispose;
  object_class->finalize = zel_camera_finalize;

  klass->trigger = camera_trigger_unsupported;
  klass->flush = camera_flush_nothing;
  klass->get_temperature = camera_get_temperature_unsupported;
  klass->get_sensor_layout = camera_default_frame_layout;
  klass->set_value = camera_real_set_value;

  /**
   * ZelCamera:name:
   *
   * The camera's name, for people.
   */
  camera_properties[ZEL_CAMERA_PROP_NAME] =
    g_param_spec_string (names[ZEL_CAMERA_PROP_NAME], "Name", "Name of the camera",
                         "", ro);
  /**
   * ZelCamera:sensor-width:
   *
   * The width of the sensor, and of a grabbed frame, in pixels.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_WIDTH] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_SENSOR_WIDTH], "Sensor width",
                       "Width of the sensor in pixels", 1, G_MAXUINT, 1, ro);
  /**
   * ZelCamera:sensor-height:
   *
   * The height of the sensor, and of a grabbed frame, in pixels.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_HEIGHT] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_SENSOR_HEIGHT], "Sensor height",
                       "Height of the sensor in pixels", 1, G_MAXUINT, 1, ro);
  /**
   * ZelCamera:sensor-bitdepth:
   *
   * The number of bits of a pixel; a grabbed frame holds a pixel in one
   * byte up to 8 bits, in two up to 16.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_BITDEPTH] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_SENSOR_BITDEPTH], "Sensor bit depth",
                       "Number of bits per pixel", 1, 32, 8, ro);
  /* Writable here because real cameras accept binnings; a camera that
   * does not refuses the write in its own set_property. */
  /**
   * ZelCamera:sensor-horizontal-binning:
   *
   * How many sensor columns add into one pixel. Writable here; a camera
   * that cannot bin refuses the write with a warning.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING], "Horizontal binning",
                       "Number of sensor columns added into one pixel", 1, G_MAXUINT, 1, rw);
  /**
   * ZelCamera:sensor-horizontal-binnings:
   *
   * The horizontal binnings the sensor supports, as a list of unsigned
   * values.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS] =
    camera_binnings_pspec (names[ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS],
                           "Horizontal binnings", "Horizontal binnings the sensor supports");
  /**
   * ZelCamera:sensor-vertical-binning:
   *
   * How many sensor rows add into one pixel.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING], "Vertical binning",
                       "Number of sensor rows added into one pixel", 1, G_MAXUINT, 1, rw);
  /**
   * ZelCamera:sensor-vertical-binnings:
   *
   * The vertical binnings the sensor supports, as a list of unsigned
   * values.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS] =
    camera_binnings_pspec (names[ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS],
                           "Vertical binnings", "Vertical binnings the sensor supports");
  /**
   * ZelCamera:sensor-max-frame-rate:
   *
   * The highest number of frames per second the sensor can take.
   */
  camera_properties[ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE] =
    g_param_spec_float (names[ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE], "Maximum frame rate",
                        "Highest number of frames per second the sensor can take",
                        0.0f, G_MAXFLOAT, 0.0f, ro);
  /**
   * ZelCamera:trigger-mode:
   *
   * What starts the exposure of a frame.
   */
  camera_properties[ZEL_CAMERA_PROP_TRIGGER_MODE] =
    g_param_spec_enum (names[ZEL_CAMERA_PROP_TRIGGER_MODE], "Trigger mode",
                       "What starts the exposure of a frame", zel_camera_trigger_mode_get_type (),
                       ZEL_CAMERA_TRIGGER_MODE_AUTO, rw);
  /**
   * ZelCamera:exposure-time:
   *
   * The exposure time of a frame, in seconds.
   */
  camera_properties[ZEL_CAMERA_PROP_EXPOSURE_TIME] =
    g_param_spec_double (names[ZEL_CAMERA_PROP_EXPOSURE_TIME], "Exposure time",
                         "Exposure time in seconds", 0.0, G_MAXDOUBLE, 0.001, rw);
  /**
   * ZelCamera:delay-time:
   *
   * The time between a trigger and the exposure, in seconds.
   */
  camera_properties[ZEL_CAMERA_PROP_DELAY_TIME] =
    g_param_spec_double (names[ZEL_CAMERA_PROP_DELAY_TIME], "Delay time",
                         "Time in seconds between a trigger and the exposure",
                         0.0, G_MAXDOUBLE, 0.0, rw);
  /**
   * ZelCamera:roi-x0:
   *
   * The left column of the region of interest.
   */
  camera_properties[ZEL_CAMERA_PROP_ROI_X] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_ROI_X], "Region x",
                       "Left column of the region of interest", 0, 65535, 0, rw);
  /**
   * ZelCamera:roi-y0:
   *
   * The top row of the region of interest.
   */
  camera_properties[ZEL_CAMERA_PROP_ROI_Y] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_ROI_Y], "Region y",
                       "Top row of the region of interest", 0, 65535, 0, rw);
  /**
   * ZelCamera:roi-width:
   *
   * The width of the region of interest; it takes effect at the next start
   * of a recording.
   */
  camera_properties[ZEL_CAMERA_PROP_ROI_WIDTH] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_ROI_WIDTH], "Region width",
                       "Width of the region of interest in pixels", 0, 65535, 0, rw);
  /**
   * ZelCamera:roi-height:
   *
   * The height of the region of interest; it takes effect at the next
   * start of a recording.
   */
  camera_properties[ZEL_CAMERA_PROP_ROI_HEIGHT] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_ROI_HEIGHT], "Region height",
                       "Height of the region of interest in pixels", 0, 65535, 0, rw);
  /**
   * ZelCamera:roi-width-multiplier:
   *
   * The region's width must be a multiple of this.
   */
  camera_properties[ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER], "Region width step",
                       "The region's width must be a multiple of this", 1, 65535, 1, ro);
  /**
   * ZelCamera:roi-height-multiplier:
   *
   * The region's height must be a multiple of this.
   */
  camera_properties[ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER] =
    g_param_spec_uint (names[ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER], "Region height step",
                       "The region's height must be a multiple of this", 1, 65535, 1, ro);
  /**
   * ZelCamera:has-streaming:
   *
   * Whether the camera can deliver frames continuously.
   */
  camera_properties[ZEL_CAMERA_PROP_HAS_STREAMING] =
    g_param_spec_boolean (names[ZEL_CAMERA_PROP_HAS_STREAMING], "Has streaming",
                          "Whether the camera can deliver frames continuously", FALSE, ro);
  /**
   * ZelCamera:has-internal-memory:
   *
   * Whether the camera can record into memory of its own.
   */
  camera_properties[ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY] =
    g_param_spec_boolean (names[ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY], "Has internal memory",
                          "Whether the camera can record into memory of its own", FALSE, ro);
  /**
   * ZelCamera:transfer-asynchronously:
   *
   * Whether a recording pushes its frames to the grab callback from the
   * camera's delivery thread; read at the start of a recording.
   */
  camera_properties[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY] =
    g_param_spec_boolean (names[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], "Transfer asynchronously",
                          "Whether a recording pushes its frames to the grab callback", FALSE, rw);
  /**
   * ZelCamera:is-recording:
   *
   * Whether a recording runs, or is being stopped; see
   * zel_camera_is_recording().
   */
  camera_properties[ZEL_CAMERA_PROP_IS_RECORDING] =
    g_param_spec_boolean (names[ZEL_CAMERA_PROP_IS_RECORDING], "Is recording",
                          "Whether a recording is running", FALSE, ro);

  g_object_class_install_properties (object_class, ZEL_CAMERA_N_BASE_PROPERTIES, camera_properties);

  static constexpr struct { ZelCameraProperty id; ZelUnit unit; } base_units[] = {
    { ZEL_CAMERA_PROP_SENSOR_WIDTH, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_SENSOR_HEIGHT, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE, ZEL_UNIT_FRAMES_PER_SECOND },
    { ZEL_CAMERA_PROP_EXPOSURE_TIME, ZEL_UNIT_SECOND },
    { ZEL_CAMERA_PROP_DELAY_TIME, ZEL_UNIT_SECOND },
    { ZEL_CAMERA_PROP_ROI_X, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_ROI_Y, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_ROI_WIDTH, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_ROI_HEIGHT, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER, ZEL_UNIT_PIXEL },
    { ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER, ZEL_UNIT_PIXEL },
  };
  for (const auto &entry : base_units)
    zel_param_spec_set_unit (camera_properties[entry.id], entry.unit);

  camera_recording_class_init (klass);
}

static void
zel_camera_init (ZelCamera *camera)
{
  camera->priv = (ZelCameraPrivate *) zel_camera_get_instance_private (camera);
  camera_recording_init (camera);
}

/* Units. A property's unit is data on its pspec, and so the same for
 * every camera of every class that has the property (the base class's
 * pspecs are those of every camera); a unit that zel_camera_register_unit()
 * gives one camera is that camera's alone, and comes before the pspec's.
 * Any thread may write either while others read: GLib does not say that a
 * pspec's data may be set and read at once, nor does a camera's table of
 * its own units lock itself, so both are read and written under
 * @units_lock. It is one lock for all, since units are written a few
 * times in a camera's life and read by tools, never on a frame's way. */
static GRWLock units_lock;

static GQuark
unit_quark (void)
{
  static const GQuark quark = g_quark_from_static_string ("zel-unit");
  return quark;
}

/**
 * zel_param_spec_set_unit:
 * @pspec: a property's parameter specification, not one that overrides
 *   another's (see g_object_class_override_property())
 * @unit: the unit of the property's value; %ZEL_UNIT_NONE removes it
 *
 * Gives a property its unit, for every camera of every class that has the
 * property: a plugin calls it on the pspecs that it installs, in its
 * class_init function. A camera whose unit of a property is not its
 * class's, or that takes over a base property with another unit, says so
 * with zel_camera_register_unit() instead, which wins over this unit.
 *
 * It may be called from any thread, while others read units.
 */
void
zel_param_spec_set_unit (GParamSpec *pspec,
                         ZelUnit     unit)
{
  zel_return_if_fail (G_IS_PARAM_SPEC (pspec));
  zel_return_if_fail (!G_IS_PARAM_SPEC_OVERRIDE (pspec));

  g_rw_lock_writer_lock (&units_lock);
  g_param_spec_set_qdata (pspec, unit_quark (), GINT_TO_POINTER (unit));
  g_rw_lock_writer_unlock (&units_lock);
}

static ZelUnit
param_spec_get_unit_locked (GParamSpec *pspec)
{
  return (ZelUnit) GPOINTER_TO_INT (g_param_spec_get_qdata (pspec, unit_quark ()));
}

/**
 * zel_param_spec_get_unit:
 * @pspec: a property's parameter specification
 *
 * The unit that zel_param_spec_set_unit() gave a property: that of every
 * camera that did not register another one. For a pspec that overrides
 * another, the unit of the one it overrides.
 *
 * It may be called from any thread.
 *
 * Returns: the property's unit, or %ZEL_UNIT_NONE when it has none
 */
ZelUnit
zel_param_spec_get_unit (GParamSpec *pspec)
{
  zel_return_val_if_fail (G_IS_PARAM_SPEC (pspec), ZEL_UNIT_NONE);

  GParamSpec *target = g_param_spec_get_redirect_target (pspec);
  g_rw_lock_reader_lock (&units_lock);
  const ZelUnit unit = param_spec_get_unit_locked (target != NULL ? target : pspec);
  g_rw_lock_reader_unlock (&units_lock);
  return unit;
}

/**
 * zel_camera_register_unit:
 * @camera: a camera
 * @property_name: name of one of the camera's properties
 * @unit: the unit of the property's value
 *
 * Records the unit of a property for this camera alone; a later
 * registration of the same property replaces it, and it comes before the
 * unit that the property's pspec carries (see zel_param_spec_set_unit()),
 * also when @unit is %ZEL_UNIT_NONE. Other cameras, of the same class too,
 * keep theirs. A plugin whose unit is the same for every camera of its
 * class gives it to the pspec instead.
 *
 * The name may be written with '_' for '-', as GObject takes it; the unit
 * is the property's, whichever way zel_camera_get_unit() names it.
 *
 * It may be called from any thread, while others read units. It fails
 * only when the camera has no such property, and then stores nothing.
 *
 * Returns: %TRUE if the camera has the property and the unit was stored
 */
gboolean
zel_camera_register_unit (ZelCamera   *camera,
                          const gchar *property_name,
                          ZelUnit      unit)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (property_name != NULL, FALSE);

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), property_name);
  if (pspec == NULL)
    return FALSE;

  g_rw_lock_writer_lock (&units_lock);
  if (camera->priv->units == NULL)
    camera->priv->units = g_hash_table_new (g_direct_hash, g_direct_equal);
  g_hash_table_insert (camera->priv->units, pspec, GINT_TO_POINTER (unit));
  g_rw_lock_writer_unlock (&units_lock);
  return TRUE;
}

/**
 * zel_camera_get_unit:
 * @camera: a camera
 * @property_name: name of one of the camera's properties
 *
 * The unit of a property of the camera: the one that the camera
 * registered with zel_camera_register_unit(), or else the one that the
 * property's pspec carries (see zel_param_spec_get_unit()).
 *
 * It may be called from any thread, also while another registers units.
 *
 * Returns: the property's unit, or %ZEL_UNIT_NONE when it has none or the
 *   camera has no such property
 */
ZelUnit
zel_camera_get_unit (ZelCamera   *camera,
                     const gchar *property_name)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), ZEL_UNIT_NONE);
  zel_return_val_if_fail (property_name != NULL, ZEL_UNIT_NONE);

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), property_name);
  if (pspec == NULL)
    return ZEL_UNIT_NONE;

  gpointer own = NULL;
  g_rw_lock_reader_lock (&units_lock);
  const ZelUnit unit =
    camera->priv->units != NULL && g_hash_table_lookup_extended (camera->priv->units, pspec, NULL, &own)
      ? (ZelUnit) GPOINTER_TO_INT (own)
      : param_spec_get_unit_locked (pspec);
  g_rw_lock_reader_unlock (&units_lock);
  return unit;
}

static guint
camera_get_uint (ZelCamera   *camera,
                 const gchar *name)
{
  guint value = 0;

  if (g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name) != NULL)
    g_object_get (camera, name, &value, NULL);

  return value;
}

static gsize
camera_bytes_per_pixel (ZelCamera *camera)
{
  return (camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_SENSOR_BITDEPTH]) + 7) / 8;
}

/* A whole frame as the sensor's properties describe it. Deeper than 16
 * bits there is no format: the layout stays empty. */
static void
camera_default_frame_layout (ZelCamera      *camera,
                             ZelFrameLayout *layout)
{
  const guint bits = camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_SENSOR_BITDEPTH]);

  if (bits == 0 || bits > 16)
    {
      zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
      return;
    }
  zel_frame_layout_init (layout, bits > 8 ? ZEL_PIXEL_FORMAT_MONO16 : ZEL_PIXEL_FORMAT_MONO8,
                  camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_SENSOR_WIDTH]),
                  camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_SENSOR_HEIGHT]));
  layout->bits = bits;
}

/* The region of interest of a camera that takes it over; a camera that
 * does not records its whole frame. */
gboolean
camera_get_region (ZelCamera    *camera,
                   CameraRegion *region)
{
  /* An override is invisible to g_object_class_find_property(), which
   * gives the base's pspec: the base's get_property tells instead. */
  base_defaults_served = 0;
  g_object_get (camera, zel_camera_props[ZEL_CAMERA_PROP_ROI_X], &region->x,
                zel_camera_props[ZEL_CAMERA_PROP_ROI_Y], &region->y,
                zel_camera_props[ZEL_CAMERA_PROP_ROI_WIDTH], &region->width,
                zel_camera_props[ZEL_CAMERA_PROP_ROI_HEIGHT], &region->height, NULL);
  return base_defaults_served == 0;
}

/**
 * zel_camera_get_region_limits:
 * @camera: a camera
 * @width: (out) (optional): the width of the whole frame in which the
 *   region lies
 * @height: (out) (optional): its height
 * @width_step: (out) (optional): the region's width is a multiple of this
 * @height_step: (out) (optional): the region's height is a multiple of this
 *
 * Whether the camera takes over the region of interest (#ZelCamera:roi-x0,
 * #ZelCamera:roi-y0, #ZelCamera:roi-width, #ZelCamera:roi-height), and the
 * bounds a region must keep. A camera that does not records its whole
 * frame; the outputs then describe that frame, with steps of 1. Safe
 * from any thread; it does not wait for a grab. It cannot fail: a camera
 * that describes no frame gives 0 × 0.
 *
 * Returns: %TRUE if the camera's region can be set
 */
gboolean
zel_camera_get_region_limits (ZelCamera *camera,
                              guint     *width,
                              guint     *height,
                              guint     *width_step,
                              guint     *height_step)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);

  CameraRegion region;
  ZelFrameLayout whole;
  const gboolean takes_region = camera_get_region (camera, &region);

  zel_frame_layout_init (&whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  ZEL_CAMERA_GET_CLASS (camera)->get_sensor_layout (camera, &whole);
  if (width != NULL)
    *width = whole.width;
  if (height != NULL)
    *height = whole.height;
  if (width_step != NULL)
    *width_step = takes_region ? MAX (camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER]), 1u) : 1;
  if (height_step != NULL)
    *height_step = takes_region ? MAX (camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER]), 1u) : 1;
  return takes_region;
}

void
camera_notify_is_recording (ZelCamera *camera)
{
  g_object_notify_by_pspec (G_OBJECT (camera), camera_properties[ZEL_CAMERA_PROP_IS_RECORDING]);
}

/**
 * zel_camera_get_frame_size:
 * @camera: a camera
 *
 * The size of a grabbed frame, which a buffer handed to zel_camera_grab()
 * must hold. Safe from any thread; it does not wait for a grab.
 *
 * Returns: the number of bytes of a whole frame, as
 *   zel_camera_get_sensor_layout() describes it (12-bit packed pixels
 *   take a byte and a half); for a camera that describes no frame format,
 *   sensor width × sensor height × bytes per pixel of its bit depth
 *   (0 when it has no sensor size)
 */
gsize
zel_camera_get_frame_size (ZelCamera *camera)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), 0);

  ZelFrameLayout whole;

  zel_frame_layout_init (&whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  ZEL_CAMERA_GET_CLASS (camera)->get_sensor_layout (camera, &whole);
  if (whole.width > 0 && whole.height > 0)
    return whole.size;
  return (gsize) camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_SENSOR_WIDTH]) *
         camera_get_uint (camera, zel_camera_props[ZEL_CAMERA_PROP_SENSOR_HEIGHT]) *
         camera_bytes_per_pixel (camera);
}

/**
 * zel_camera_get_sensor_layout:
 * @camera: a camera
 * @layout: (out caller-allocates): receives the description
 * @error: return location for a #GError
 *
 * Describes a whole frame of a recording that would start now, the frame
 * in which the region of interest lies: the sensor's width and height,
 * the format, the bits, and the stride and size of a frame that
 * zel_camera_grab() takes. zel_camera_get_region_layout() describes the
 * region's rectangle, which the frame grabs and callbacks deliver. Safe
 * from any thread.
 *
 * Returns: %TRUE if @layout describes a frame; %FALSE with
 *   %ZEL_CAMERA_ERROR_NOT_SUPPORTED when the camera describes none (a
 *   replay camera without a source)
 */
gboolean
zel_camera_get_sensor_layout (ZelCamera      *camera,
                              ZelFrameLayout *layout,
                              GError        **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (layout != NULL, FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  ZEL_CAMERA_GET_CLASS (camera)->get_sensor_layout (camera, layout);
  if (layout->width > 0 && layout->height > 0)
    return TRUE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
               "%s describes no frame (a sensor of %u × %u)", G_OBJECT_TYPE_NAME (camera),
               layout->width, layout->height);
  return FALSE;
}

/**
 * zel_camera_trigger:
 * @camera: a camera
 * @error: return location for a #GError
 *
 * Takes a frame now, in %ZEL_CAMERA_TRIGGER_MODE_SOFTWARE. Safe from any
 * thread at any time, also while a grab waits for the frame that it
 * triggers: it never waits for a grab, only, on some cameras, for the
 * device to take the command (a GenICam camera's write, up to the
 * device's own timeout).
 *
 * Returns: %TRUE if the camera was triggered; %FALSE with
 *   %ZEL_CAMERA_ERROR_NOT_SUPPORTED when the camera has no software
 *   trigger, or with the camera's own error
 */
gboolean
zel_camera_trigger (ZelCamera  *camera,
                    GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  GError *local_error = NULL;

  ZEL_CAMERA_GET_CLASS (camera)->trigger (camera, &local_error);
  if (local_error != NULL)
    {
      g_propagate_error (error, local_error);
      return FALSE;
    }
  return TRUE;
}

/**
 * zel_camera_flush:
 * @camera: a camera
 *
 * Drops the frames that the camera holds and has not delivered yet. Safe
 * from any thread at any time; it never waits for a grab. It cannot fail:
 * a camera that holds no frames has nothing to drop.
 */
void
zel_camera_flush (ZelCamera *camera)
{
  zel_return_if_fail (ZEL_IS_CAMERA (camera));

  ZEL_CAMERA_GET_CLASS (camera)->flush (camera);
}

/**
 * zel_camera_get_temperature:
 * @camera: a camera
 * @celsius: (out): the sensor's temperature in degrees Celsius
 * @error: return location for a #GError
 *
 * Reads the temperature of the camera's sensor. Safe from any thread at
 * any time; it never waits for a grab, only, on some cameras, for the
 * device's answer (a GenICam camera's read, up to the device's own
 * timeout).
 *
 * Returns: %TRUE if @celsius holds a reading; %FALSE with
 *   %ZEL_CAMERA_ERROR_NOT_SUPPORTED when the camera has no sensor
 *   temperature, or with the camera's own error
 */
gboolean
zel_camera_get_temperature (ZelCamera  *camera,
                            gdouble    *celsius,
                            GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (celsius != NULL, FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  return ZEL_CAMERA_GET_CLASS (camera)->get_temperature (camera, celsius, error);
}

