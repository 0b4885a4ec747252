/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <gio/gio.h>

#include "zel-frame.h"

G_BEGIN_DECLS

#define ZEL_TYPE_CAMERA            (zel_camera_get_type ())
#define ZEL_CAMERA(obj)            (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZEL_TYPE_CAMERA, ZelCamera))
#define ZEL_IS_CAMERA(obj)         (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZEL_TYPE_CAMERA))
#define ZEL_CAMERA_CLASS(klass)    (G_TYPE_CHECK_CLASS_CAST ((klass), ZEL_TYPE_CAMERA, ZelCameraClass))
#define ZEL_IS_CAMERA_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), ZEL_TYPE_CAMERA))
#define ZEL_CAMERA_GET_CLASS(obj)  (G_TYPE_INSTANCE_GET_CLASS ((obj), ZEL_TYPE_CAMERA, ZelCameraClass))

/**
 * ZEL_CAMERA_ERROR:
 *
 * Error domain of camera operations. Errors in this domain are from the
 * #ZelCameraError enumeration.
 */
#define ZEL_CAMERA_ERROR (zel_camera_error_quark ())

/**
 * ZelCameraError:
 * @ZEL_CAMERA_ERROR_FAILED: a camera operation failed
 * @ZEL_CAMERA_ERROR_ALREADY_RECORDING: the camera is recording already
 * @ZEL_CAMERA_ERROR_NOT_RECORDING: the operation needs a running recording
 * @ZEL_CAMERA_ERROR_NOT_SUPPORTED: the camera does not provide the operation
 * @ZEL_CAMERA_ERROR_NO_FRAME: the camera has no further frame to give, as a
 *   camera that plays frames back at their end; as the reason that a
 *   plugin gives zel_camera_end_recording(), the recording ended normally
 *   (#ZelCamera::recording-ended then carries %NULL)
 * @ZEL_CAMERA_ERROR_INVALID_REGION: the region of interest is empty or does
 *   not lie inside the camera's frame
 * @ZEL_CAMERA_ERROR_TOO_SMALL: the memory given for a frame cannot hold it
 * @ZEL_CAMERA_ERROR_TIMEOUT: no frame came in the time the camera waits for
 *   one
 * @ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY: the camera has no such property, or
 *   cannot set it
 * @ZEL_CAMERA_ERROR_INVALID_VALUE: the camera does not take the value for a
 *   property
 *
 * Error codes of %ZEL_CAMERA_ERROR.
 */
typedef enum
{
  ZEL_CAMERA_ERROR_FAILED,
  ZEL_CAMERA_ERROR_ALREADY_RECORDING,
  ZEL_CAMERA_ERROR_NOT_RECORDING,
  ZEL_CAMERA_ERROR_NOT_SUPPORTED,
  ZEL_CAMERA_ERROR_NO_FRAME,
  ZEL_CAMERA_ERROR_INVALID_REGION,
  ZEL_CAMERA_ERROR_TOO_SMALL,
  ZEL_CAMERA_ERROR_TIMEOUT,
  ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY,
  ZEL_CAMERA_ERROR_INVALID_VALUE,
} ZelCameraError;

/**
 * ZelUnit:
 * @ZEL_UNIT_NONE: the value has no unit
 * @ZEL_UNIT_METER: metres
 * @ZEL_UNIT_SECOND: seconds
 * @ZEL_UNIT_PIXEL: pixels
 * @ZEL_UNIT_DEGREE_CELSIUS: degrees Celsius
 * @ZEL_UNIT_FRAMES_PER_SECOND: frames per second
 * @ZEL_UNIT_COUNT: a plain count
 *
 * Physical unit of a camera property: that of its pspec, for every camera
 * of the classes that have it (zel_param_spec_set_unit()), unless one
 * camera registered its own with zel_camera_register_unit(); read with
 * zel_camera_get_unit().
 */
typedef enum
{
  ZEL_UNIT_NONE = 0,
  ZEL_UNIT_METER = 1,
  ZEL_UNIT_SECOND = 2,
  ZEL_UNIT_PIXEL = 3,
  ZEL_UNIT_DEGREE_CELSIUS = 4,
  ZEL_UNIT_FRAMES_PER_SECOND = 5,
  ZEL_UNIT_COUNT = 6,
} ZelUnit;

/**
 * ZelCameraTriggerMode:
 * @ZEL_CAMERA_TRIGGER_MODE_AUTO: the camera takes frames at its own pace
 * @ZEL_CAMERA_TRIGGER_MODE_SOFTWARE: a frame is taken on zel_camera_trigger()
 * @ZEL_CAMERA_TRIGGER_MODE_EXTERNAL: a frame is taken on an external signal
 *
 * What starts the exposure of a frame.
 */
typedef enum
{
  ZEL_CAMERA_TRIGGER_MODE_AUTO,
  ZEL_CAMERA_TRIGGER_MODE_SOFTWARE,
  ZEL_CAMERA_TRIGGER_MODE_EXTERNAL,
} ZelCameraTriggerMode;

/**
 * ZelCameraProperty:
 * @ZEL_CAMERA_PROP_0: no property
 * @ZEL_CAMERA_PROP_NAME: #ZelCamera:name
 * @ZEL_CAMERA_PROP_SENSOR_WIDTH: #ZelCamera:sensor-width
 * @ZEL_CAMERA_PROP_SENSOR_HEIGHT: #ZelCamera:sensor-height
 * @ZEL_CAMERA_PROP_SENSOR_BITDEPTH: #ZelCamera:sensor-bitdepth
 * @ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING: #ZelCamera:sensor-horizontal-binning
 * @ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS: #ZelCamera:sensor-horizontal-binnings
 * @ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING: #ZelCamera:sensor-vertical-binning
 * @ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS: #ZelCamera:sensor-vertical-binnings
 * @ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE: #ZelCamera:sensor-max-frame-rate
 * @ZEL_CAMERA_PROP_TRIGGER_MODE: #ZelCamera:trigger-mode
 * @ZEL_CAMERA_PROP_EXPOSURE_TIME: #ZelCamera:exposure-time
 * @ZEL_CAMERA_PROP_DELAY_TIME: #ZelCamera:delay-time
 * @ZEL_CAMERA_PROP_ROI_X: #ZelCamera:roi-x0
 * @ZEL_CAMERA_PROP_ROI_Y: #ZelCamera:roi-y0
 * @ZEL_CAMERA_PROP_ROI_WIDTH: #ZelCamera:roi-width
 * @ZEL_CAMERA_PROP_ROI_HEIGHT: #ZelCamera:roi-height
 * @ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER: #ZelCamera:roi-width-multiplier
 * @ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER: #ZelCamera:roi-height-multiplier
 * @ZEL_CAMERA_PROP_HAS_STREAMING: #ZelCamera:has-streaming
 * @ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY: #ZelCamera:has-internal-memory
 * @ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY: #ZelCamera:transfer-asynchronously
 * @ZEL_CAMERA_PROP_IS_RECORDING: #ZelCamera:is-recording
 * @ZEL_CAMERA_N_BASE_PROPERTIES: the number of base property IDs, 0 included
 *
 * IDs of the base camera properties. A camera plugin takes one over with
 * g_object_class_override_property() under the name that
 * zel_camera_props holds at its ID.
 */
typedef enum
{
  ZEL_CAMERA_PROP_0,
  ZEL_CAMERA_PROP_NAME,                         /* 1 */
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING,    /* 5 */
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE,
  ZEL_CAMERA_PROP_TRIGGER_MODE,                 /* 10 */
  ZEL_CAMERA_PROP_EXPOSURE_TIME,
  ZEL_CAMERA_PROP_DELAY_TIME,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,                    /* 15 */
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER,
  ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER,
  ZEL_CAMERA_PROP_HAS_STREAMING,
  ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY,          /* 20 */
  ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY,
  ZEL_CAMERA_PROP_IS_RECORDING,
  ZEL_CAMERA_N_BASE_PROPERTIES,
} ZelCameraProperty;

typedef struct _ZelCamera        ZelCamera;
typedef struct _ZelCameraClass   ZelCameraClass;
typedef struct _ZelCameraPrivate ZelCameraPrivate;

/**
 * ZelCameraGrabFunc:
 * @data: (nullable): the frame, owned by the camera and valid during the
 *   call only
 * @user_data: the pointer given to zel_camera_set_grab_func()
 *
 * Receives a frame of an asynchronous recording, on the camera's delivery
 * thread: the raw form, as the camera's own thread hands it over. New
 * code uses a #ZelFrameFunc, which also says what the frame is.
 *
 * @data is the camera's own buffer, zel_camera_get_recording_frame_size()
 * bytes: the region's width × height × bytes per pixel as the recording
 * started, which may be fewer than zel_camera_get_frame_size(); it is
 * %NULL for an empty region. Copy no more than that.
 *
 * From inside the function the camera may be read, grabbed from, stopped
 * (zel_camera_stop_recording() then returns at once) and dropped; a start
 * is refused. Nothing may block on the thread that runs the function.
 */
typedef void (*ZelCameraGrabFunc) (gpointer data, gpointer user_data);

/**
 * ZelFrameFunc:
 * @camera: the recording camera
 * @frame: (transfer none): the frame, valid during the call only;
 *   zel_frame_keep() keeps it, without a copy where the camera lends its
 *   memory
 * @user_data: (closure): data given with the function
 *
 * Receives each frame of an asynchronous recording, on the camera's
 * delivery thread: the region's rectangle, numbered and timestamped.
 *
 * From inside the function the camera may be read, grabbed from, stopped
 * (zel_camera_stop_recording() then returns at once) and dropped; a start
 * is refused. The next frame waits until the function returns: a slow
 * function slows the camera down, or makes it drop frames, which then
 * show as a gap in #ZelFrame.sequence.
 */
typedef void (*ZelFrameFunc) (ZelCamera      *camera,
                              ZelFrame       *frame,
                              gpointer        user_data);

/**
 * ZelCamera:
 * @grab_callback: receives the frames of an asynchronous recording
 * @user_data: handed to @grab_callback with every frame
 *
 * The base camera. A plugin derives its camera type from it; an
 * application gets one, with the one reference it owns, from
 * zel_plugin_manager_get_camera(), and drops the camera with
 * g_object_unref() (which stops a running recording first).
 *
 * Every call of a camera is safe from any thread; each says what it may
 * wait for. Its properties are GObject's, read and written with
 * g_object_get() and g_object_set() from any thread: g_object_set() of a
 * value that the camera refuses only logs a warning, while
 * zel_camera_set_value() and zel_camera_set_from_text() return the
 * refusal as a #GError. Calls given arguments that no program should
 * pass (a %NULL camera, an @error already set) log a
 * critical and return %FALSE, %NULL or 0 without doing anything; a
 * failure that a program can meet is a #GError.
 */
struct _ZelCamera
{
  GObject parent_instance;

  /*< public >*/
  ZelCameraGrabFunc grab_callback;
  gpointer          user_data;

  /*< private >*/
  ZelCameraPrivate *priv;
};

/**
 * ZelCameraClass:
 * @parent_class: the parent class
 * @start_recording: allocates what a recording needs and, for asynchronous
 *   transfer, starts delivering frames to @grab_callback
 * @stop_recording: ends the recording and releases what it held
 * @trigger: takes a frame now, in software trigger mode
 * @flush: drops frames that the camera holds and has not delivered yet
 * @get_temperature: reads the sensor's temperature in degrees Celsius
 * @grab: copies the current frame, a whole frame as @get_sensor_layout
 *   describes it, into `*data`, allocating it with g_malloc() when `*data`
 *   is %NULL
 * @capture_frame: takes the next frame into `frame->data`, which holds
 *   `frame->size` bytes, or lends the frame memory of the camera's own
 *   (zel_frame_set_memory()), and describes it (zel_frame_set_layout();
 *   a timestamp, the camera's frame id, the status and per-frame values
 *   where it knows them); on failure it sets @error and returns %FALSE,
 *   with %ZEL_CAMERA_ERROR_NO_FRAME when it has no further frame. A
 *   camera that makes frames on demand sets it instead of @grab: the host
 *   then grabs through it, and runs the delivery thread of an
 *   asynchronous recording for it (see zel_camera_run_delivery())
 * @get_recording_frame_size: the number of bytes of each frame that a raw
 *   #ZelCameraGrabFunc receives in a recording that starts now; when
 *   unset, the region's width × height × bytes per pixel, or a whole
 *   frame for a camera with @capture_frame
 * @get_sensor_layout: describes a whole frame of a recording that starts
 *   now in @layout (width, height, stride, format and bits; see
 *   zel_frame_layout_init()), the frame in which the region of interest lies;
 *   when unset, the sensor's width × height, in
 *   %ZEL_PIXEL_FORMAT_MONO8 up to 8 bits of #ZelCamera:sensor-bitdepth and
 *   %ZEL_PIXEL_FORMAT_MONO16 up to 16
 * @unlock: makes a @capture_frame that waits for a frame, or the next one,
 *   return at once, until @unlock_stop
 * @unlock_stop: undoes @unlock before the next @capture_frame
 * @set_value: sets a property as a user asks for it, and refuses a value
 *   the camera cannot take with the reason in a #GError
 * @recording_ended: the class closure of #ZelCamera::recording-ended, run
 *   once for every recording that started, when it ends
 *
 * The camera operations a plugin provides. The host calls @start_recording,
 * @stop_recording, @grab and @capture_frame one at a time for each camera,
 * never two at once, whatever the number of threads that use the camera;
 * @trigger, @flush and @get_temperature may come from any thread at any
 * time, also while a grab waits for a frame, and are the plugin's to make
 * safe. @stop_recording is also called when nothing records, after a
 * recording stopped from its own callback or ended by the camera, to
 * release what it left behind (the delivery thread to join, say).
 */
struct _ZelCameraClass
{
  GObjectClass parent_class;

  void     (*start_recording) (ZelCamera *camera,
                               GError   **error);
  void     (*stop_recording)  (ZelCamera *camera);
  void     (*trigger)         (ZelCamera *camera,
                               GError   **error);
  void     (*flush)           (ZelCamera *camera);
  gboolean (*get_temperature) (ZelCamera *camera,
                               gdouble   *celsius,
                               GError   **error);
  void     (*grab)            (ZelCamera *camera,
                               gpointer  *data);
  gboolean (*capture_frame)   (ZelCamera *camera,
                               ZelFrame  *frame,
                               GError   **error);
  gsize    (*get_recording_frame_size) (ZelCamera *camera);
  void     (*get_sensor_layout) (ZelCamera      *camera,
                                ZelFrameLayout *layout);
  void     (*unlock)          (ZelCamera *camera);
  void     (*unlock_stop)     (ZelCamera *camera);
  gboolean (*set_value)       (ZelCamera    *camera,
                               GParamSpec   *pspec,
                               const GValue *value,
                               GError      **error);
  void     (*recording_ended) (ZelCamera    *camera,
                               const GError *reason);

  /*< private >*/
  gpointer padding[5];
};

/**
 * ZelCameraClass::start_recording:
 * @camera: the camera
 * @error: return location for a #GError
 *
 * Prepares a recording: allocates what it needs and, when
 * #ZelCamera:transfer-asynchronously reads %TRUE, starts delivering frames
 * (a thread of the camera's own that calls zel_camera_deliver_frame() or
 * `camera->grab_callback`, or zel_camera_run_delivery() for the host's).
 * A failure goes into @error, and the host then calls @stop_recording to
 * release what the start left. The host refuses a second start before it
 * comes here.
 */

/**
 * ZelCameraClass::stop_recording:
 * @camera: the camera
 *
 * Ends the recording and frees what it held; the host's delivery thread,
 * if it ran one, has ended already. Also called when nothing records, to
 * release what a recording stopped from its own callback, or ended by
 * the camera, left behind (its thread to join, say). It must not join
 * the thread it runs on.
 */

/**
 * ZelCameraClass::trigger:
 * @camera: the camera
 * @error: return location for a #GError
 *
 * Takes a frame now, in %ZEL_CAMERA_TRIGGER_MODE_SOFTWARE. May come from
 * any thread at any time, also while a grab waits for the frame it
 * triggers. The base class answers %ZEL_CAMERA_ERROR_NOT_SUPPORTED.
 */

/**
 * ZelCameraClass::flush:
 * @camera: the camera
 *
 * Drops the frames that the camera holds and has not delivered yet. May
 * come from any thread at any time. The base class has nothing to drop.
 */

/**
 * ZelCameraClass::get_temperature:
 * @camera: the camera
 * @celsius: (out): the sensor's temperature in degrees Celsius
 * @error: return location for a #GError
 *
 * Reads the sensor's temperature. May come from any thread at any time.
 * The base class answers %ZEL_CAMERA_ERROR_NOT_SUPPORTED.
 *
 * Returns: %TRUE if @celsius holds a reading
 */

/**
 * ZelCameraClass::grab:
 * @camera: the camera
 * @data: (inout): the frame's memory; when `*data` is %NULL the camera
 *   allocates a whole frame with g_malloc() and stores it there
 *
 * Copies the current frame, a whole frame as @get_sensor_layout describes
 * it, rows one after the other, into `*data`. A camera whose grab can
 * fail, or that makes frames on demand, sets @capture_frame instead.
 */

/**
 * ZelCameraClass::capture_frame:
 * @camera: the camera
 * @frame: the frame to fill, which the host alone holds: `frame->data`
 *   holds `frame->size` bytes, a whole frame of the recording
 * @error: return location for a #GError
 *
 * Takes the next frame and describes it in @frame: zel_frame_set_layout()
 * for the geometry and format, then the timestamp, the camera's frame id,
 * the status and zel_frame_set_meta() where the camera knows them. A
 * camera whose frames arrive in memory of its own (a stream's buffers)
 * lends that with zel_frame_set_memory() instead of copying, and gets it
 * back when the frame's last reference goes. The host numbers the frame
 * and cuts it to the region if it is whole. Grabs and the host's
 * delivery thread both come here, one at a time.
 *
 * Returns: %TRUE if @frame holds a frame; %FALSE with @error set, and
 *   %ZEL_CAMERA_ERROR_NO_FRAME when the camera has no further frame
 */

/**
 * ZelCameraClass::get_recording_frame_size:
 * @camera: the camera
 *
 * The number of bytes of each frame that a raw #ZelCameraGrabFunc
 * receives in a recording that starts now, for a camera whose frames are
 * not the region's width × height × bytes per pixel.
 *
 * Returns: the number of bytes of a delivered frame
 */

/**
 * ZelCameraClass::get_sensor_layout:
 * @camera: the camera
 * @layout: the description to fill, with zel_frame_layout_init()
 *
 * Describes a whole frame of a recording that starts now (width, height,
 * stride, format, bits): the frame in which the region of interest lies.
 * The base class describes the sensor's width × height in
 * %ZEL_PIXEL_FORMAT_MONO8 up to 8 bits of #ZelCamera:sensor-bitdepth and
 * %ZEL_PIXEL_FORMAT_MONO16 up to 16.
 */

/**
 * ZelCameraClass::unlock:
 * @camera: the camera
 *
 * Interrupts a wait: a @capture_frame that waits for a frame (a trigger, a
 * device) returns %FALSE at once, and so does every @capture_frame that
 * begins until @unlock_stop, whatever error it sets (the host reports the
 * interruption's own: %G_IO_ERROR_CANCELLED, or
 * %ZEL_CAMERA_ERROR_NOT_RECORDING for a stop). The host calls it while a
 * capture runs or is about to, when a grab's #GCancellable is cancelled,
 * the recording stops, or the recording ends (from inside
 * zel_camera_end_recording(), on the thread that calls it), with the
 * host's own lock of the camera held: it only wakes the wait (set a flag
 * under a lock of the plugin's that is never held across a call into the
 * host, signal a condition), and calls nothing of the host. A camera
 * whose capture never waits leaves it unset.
 */

/**
 * ZelCameraClass::unlock_stop:
 * @camera: the camera
 *
 * Clears what @unlock set, so that the next @capture_frame waits again.
 * The host calls it once the interrupted capture has returned, before
 * any other capture, under the same lock as @unlock.
 */

/**
 * ZelCameraClass::set_value:
 * @camera: the camera
 * @pspec: the property, writable
 * @value: the value, of @pspec's type and in its range
 * @error: return location for a #GError
 *
 * Sets the property for zel_camera_set_value() and
 * zel_camera_set_from_text(). A camera that refuses some values (a file
 * that does not open, a setting that its device refuses, a change during
 * a recording) sets them here and says why in @error, whose message the
 * host quotes after "the camera did not take VALUE for property NAME: ",
 * and leaves the property as it was. It chains up for the properties it
 * has nothing to say about. The base class sets the property and reads
 * it back: a camera that keeps its own value refused it.
 *
 * Returns: %TRUE if the camera holds @value now
 */

/**
 * ZelCameraClass::recording_ended:
 * @camera: the camera
 * @reason: (nullable): %NULL for a stop or a normal end, the camera's
 *   error for a failure
 *
 * The class closure of #ZelCamera::recording-ended, after the handlers
 * connected with g_signal_connect() and before those connected after:
 * once for every recording that started, however it ended, before
 * #GObject::notify for #ZelCamera:is-recording of that end. It runs on
 * the thread that stopped the recording (also from inside the frame
 * callback), on the thread that dropped the camera's last reference, on
 * the camera's own thread for an end that the camera reported with
 * zel_camera_end_recording(), or on the starting thread for an end inside
 * the start. As the signal's handlers, it may stop the recording (which
 * returns at once) and read the camera; it must not start a recording on
 * its own thread, nor wait for another thread that uses the camera or for
 * the camera's delivery thread. The base class leaves it unset; a class
 * that sets it and whose parent sets one chains up.
 */

/**
 * zel_camera_props: (skip)
 *
 * The names of the base properties, indexed by #ZelCameraProperty, %NULL
 * at 0 and after the last: static strings of the library, read-only, for
 * any thread.
 */
extern const gchar *const zel_camera_props[];

GType         zel_camera_get_type            (void) G_GNUC_CONST;
GQuark        zel_camera_error_quark         (void);
GType         zel_unit_get_type              (void) G_GNUC_CONST;
GType         zel_camera_trigger_mode_get_type (void) G_GNUC_CONST;
const gchar  *zel_unit_get_symbol            (ZelUnit     unit);

gboolean      zel_camera_start_recording     (ZelCamera  *camera,
                                              GError    **error);
gboolean      zel_camera_stop_recording      (ZelCamera  *camera,
                                              GError    **error);
gboolean      zel_camera_is_recording        (ZelCamera  *camera);
gboolean      zel_camera_grab                (ZelCamera  *camera,
                                              gpointer   *buffer,
                                              GError    **error);
gboolean      zel_camera_trigger             (ZelCamera  *camera,
                                              GError    **error);
void          zel_camera_flush               (ZelCamera  *camera);
gboolean      zel_camera_get_temperature     (ZelCamera  *camera,
                                              gdouble    *celsius,
                                              GError    **error);
gsize         zel_camera_get_frame_size      (ZelCamera  *camera);
gsize         zel_camera_get_recording_frame_size (ZelCamera *camera);
gboolean      zel_camera_get_sensor_layout   (ZelCamera      *camera,
                                              ZelFrameLayout *layout,
                                              GError        **error);
gboolean      zel_camera_get_region_layout   (ZelCamera      *camera,
                                              ZelFrameLayout *layout,
                                              GError        **error);
gboolean      zel_camera_get_region_limits   (ZelCamera  *camera,
                                              guint      *width,
                                              guint      *height,
                                              guint      *width_step,
                                              guint      *height_step);
ZelFrame     *zel_camera_grab_frame          (ZelCamera    *camera,
                                              gpointer      data,
                                              gsize         size,
                                              GCancellable *cancellable,
                                              GError      **error);
ZelFrame     *zel_camera_grab_new_frame      (ZelCamera    *camera,
                                              GCancellable *cancellable,
                                              GError      **error);
guint64       zel_camera_get_dropped_frames  (ZelCamera    *camera);

gboolean      zel_camera_set_value           (ZelCamera    *camera,
                                              const gchar  *name,
                                              const GValue *value,
                                              GError      **error);
gboolean      zel_camera_set_from_text       (ZelCamera    *camera,
                                              const gchar  *name,
                                              const gchar  *text,
                                              GError      **error);

void          zel_camera_set_grab_func       (ZelCamera         *camera,
                                              ZelCameraGrabFunc  func,
                                              gpointer           user_data);
gboolean      zel_camera_set_frame_callback  (ZelCamera         *camera,
                                              ZelFrameFunc       func,
                                              gpointer           user_data,
                                              GDestroyNotify     destroy,
                                              GError           **error);

gboolean      zel_camera_register_unit       (ZelCamera   *camera,
                                              const gchar *property_name,
                                              ZelUnit      unit);
ZelUnit       zel_camera_get_unit            (ZelCamera   *camera,
                                              const gchar *property_name);
void          zel_param_spec_set_unit        (GParamSpec  *pspec,
                                              ZelUnit      unit);
ZelUnit       zel_param_spec_get_unit        (GParamSpec  *pspec);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZelCamera, g_object_unref)

G_END_DECLS
