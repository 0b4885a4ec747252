/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The device of the camera "aravis": its opening and closing, its
 * features read and written, and the calls that a device may never
 * answer, which run on a thread of their own and are waited for no
 * longer than the timeout: a device that does not answer counts as gone.
 */

#include "zel-aravis-private.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <string>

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
void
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

/* ---- Calls that a device may never answer ---- */

/*
 * Aravis waits 2.5 s for each request to a device that does not answer
 * (it sends it five times, 0.5 s apart), and a call makes several. A call
 * that may meet such a device runs on a thread of its own, and the caller
 * waits for it as long as the camera's timeout: past that it goes on, and
 * the call ends by itself later. What the call uses it owns: references
 * taken before, dropped at its end.
 */
struct AravisCall
{
  std::function<void ()> work;
  std::mutex lock;
  std::condition_variable_any ended_cond;
  gboolean ended = FALSE;
};

/* The thread holds one reference to the call, the caller another. */
static gpointer
aravis_call_thread (gpointer data)
{
  std::unique_ptr<std::shared_ptr<AravisCall>> held (static_cast<std::shared_ptr<AravisCall> *> (data));
  AravisCall *call = held->get ();

  call->work ();
  call->work = nullptr;
  std::lock_guard<std::mutex> hold (call->lock);
  call->ended = TRUE;
  call->ended_cond.notify_all ();
  return NULL;
}

/* Runs @work and waits for it at most @wait_us; TRUE if it ended in that
 * time. Without a thread to spare it runs here, to its end. */
gboolean
aravis_call (gint64                 wait_us,
             std::function<void ()> work)
{
  auto call = std::make_shared<AravisCall> ();

  call->work = std::move (work);
  auto *held = new std::shared_ptr<AravisCall> (call);
  GThread *thread = g_thread_try_new ("zel-aravis-call", aravis_call_thread, held, NULL);
  if (thread == NULL)
    {
      aravis_call_thread (held);
      return TRUE;
    }
  g_thread_unref (thread);

  const gint64 deadline = g_get_monotonic_time () + MAX (wait_us, 0);
  std::unique_lock<std::mutex> hold (call->lock);
  while (!call->ended && call->ended_cond.wait_until (hold, aravis_time_point (deadline)) ==
                         std::cv_status::no_timeout)
    ;
  return call->ended;
}

/*
 * The devices that the cameras of this program hold, and those they are
 * letting go: a GigE Vision device obeys one controller, so a camera
 * that opens a device another one holds is refused at once, and one that
 * opens a device being let go waits until it is.
 */
static std::mutex aravis_devices_lock;
static std::condition_variable_any aravis_devices_changed;
static GHashTable *aravis_devices_held;      /* id -> number of holders */
static GHashTable *aravis_devices_releasing; /* id -> number of releases */

static guint
devices_count (GHashTable *table,
               const char *id)
{
  return table != NULL ? GPOINTER_TO_UINT (g_hash_table_lookup (table, id)) : 0;
}

static void
devices_add (GHashTable **table,
             const char  *id,
             gint         change)
{
  std::lock_guard<std::mutex> hold (aravis_devices_lock);
  if (*table == NULL)
    *table = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  const guint count = devices_count (*table, id) + (guint) change;
  if (count == 0)
    g_hash_table_remove (*table, id);
  else
    g_hash_table_insert (*table, g_strdup (id), GUINT_TO_POINTER (count));
  aravis_devices_changed.notify_all ();
}

/* Waits until no camera of this program lets @id go any more, until
 * @deadline; FALSE if one still does then. */
static gboolean
devices_wait_released (const char *id,
                       gint64      deadline)
{
  std::unique_lock<std::mutex> hold (aravis_devices_lock);

  while (devices_count (aravis_devices_releasing, id) > 0)
    if (aravis_devices_changed.wait_until (hold, aravis_time_point (deadline)) ==
        std::cv_status::timeout)
      return devices_count (aravis_devices_releasing, id) == 0;
  return TRUE;
}

static gboolean
devices_is_held (const char *id)
{
  std::lock_guard<std::mutex> hold (aravis_devices_lock);

  return devices_count (aravis_devices_held, id) > 0;
}

/* ---- The device ---- */

/* Aravis keeps one list of devices for the process, which a search
 * rewrites: searches and opens of all cameras take turns. */
static GMutex aravis_system_lock;

static void
aravis_on_control_lost (ArvDevice *device,
                        gpointer   data)
{
  auto *shared = static_cast<AravisShared *> (data);

  (void) device;
  /* On Aravis's heartbeat thread: only the shared block is touched. */
  shared->lost.store (true);
  shared_wake (shared);
}

/* The device's name for messages; under @lock. */
const gchar *
aravis_device_name (ZelAravisCamera *self)
{
  if (self->opened_id != NULL)
    return self->opened_id;
  if (self->device_id != NULL && self->device_id[0] != '\0')
    return self->device_id;
  return "the first GenICam device";
}

/* How long a call waits for the device to answer: the timeout, or the
 * last automatic one; under @lock. */
gint64
aravis_answer_us (ZelAravisCamera *self)
{
  return self->timeout > 0 ? (gint64) (self->timeout * G_USEC_PER_SEC) : self->automatic_us;
}

/* From now on the device counts as gone: no call waits for it. */
void
aravis_mark_lost (ZelAravisCamera *self)
{
  self->shared->lost.store (true);
  shared_wake (self->shared);
}

/* Runs @work on the open device, which it is handed a reference to, as
 * an aravis_call() that waits @wait_us. A device that does not answer in
 * that time counts as gone; @error says why after @what and a colon, if
 * given. Under @lock. */
gboolean
aravis_call_device (ZelAravisCamera *self,
                    gint64           wait_us,
                    const gchar     *what,
                    std::function<gboolean (ArvCamera *, AravisOutcome *)> work,
                    AravisOutcome   *outcome,
                    GError         **error)
{
  auto result = std::make_shared<AravisOutcome> ();
  auto *arv = (ArvCamera *) g_object_ref (self->arv);
  g_autofree gchar *reason = NULL;

  if (!aravis_call (wait_us, [arv, result, work] () {
        result->done = work (arv, result.get ());
        g_object_unref (arv);
      }))
    {
      aravis_mark_lost (self);
      reason = g_strdup_printf ("no answer within %.3g s", (gdouble) wait_us / G_USEC_PER_SEC);
    }
  else if (result->done)
    {
      if (outcome != NULL)
        outcome->value = result->value;
      return TRUE;
    }
  else
    {
      /* Aravis's own wait for an answer ran out: the device is silent. */
      if (g_error_matches (result->error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT))
        aravis_mark_lost (self);
      reason = g_strdup (result->error != NULL ? result->error->message : "no reason given");
    }
  if (what != NULL)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "%s: %s", what, reason);
  else
    g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, reason);
  return FALSE;
}

/* Whether the open device answers a read in @wait_us; when it does not,
 * it counts as gone, and @error says why. Under @lock. */
gboolean
aravis_answers (ZelAravisCamera *self,
                gint64           wait_us,
                GError         **error)
{
  if (self->arv == NULL || self->shared->lost.load ())
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "control of it was lost");
      return FALSE;
    }
  return aravis_call_device (self, wait_us, NULL, [] (ArvCamera *arv, AravisOutcome *outcome) {
      guint32 value = 0;

      /* The GigE Vision and USB3 Vision bootstrap registers begin at 0. */
      return arv_device_read_register (arv_camera_get_device (arv), 0, &value, &outcome->error);
    }, NULL, error);
}

/* Lets go of the stream with @end_stream, and of the device with
 * @close_device, on a thread of their own: the acquisition ends first,
 * unless the device is gone. Waits for that at most @wait_us; FALSE if it
 * goes on after (the device then counts as gone). Another camera's open
 * of the device waits for it to end. Under @lock. */
gboolean
aravis_release (ZelAravisCamera *self,
                gboolean         end_stream,
                gboolean         close_device,
                gint64           wait_us)
{
  ArvStream *stream = end_stream ? (ArvStream *) g_steal_pointer (&self->stream) : NULL;
  ArvCamera *arv = NULL;
  std::string id;
  const gboolean answering = !self->shared->lost.load ();

  if (close_device && self->arv != NULL)
    {
      if (self->lost_handler != 0)
        g_signal_handler_disconnect (arv_camera_get_device (self->arv), self->lost_handler);
      self->lost_handler = 0;
      arv = (ArvCamera *) g_steal_pointer (&self->arv);
      id = self->opened_id;
      g_clear_pointer (&self->opened_id, g_free);
      devices_add (&aravis_devices_held, id.c_str (), -1);
    }
  else if (stream != NULL && self->arv != NULL)
    arv = (ArvCamera *) g_object_ref (self->arv);
  if (stream == NULL && arv == NULL)
    return TRUE;

  /* Aravis warns of a stream let go that still signals its frames. */
  if (stream != NULL)
    arv_stream_set_emit_signals (stream, FALSE);
  const gboolean tracked = answering && close_device;
  const gboolean stop = answering && stream != NULL && arv != NULL;
  if (tracked)
    devices_add (&aravis_devices_releasing, id.c_str (), 1);
  const gboolean ended = aravis_call (answering ? wait_us : 0, [stream, arv, stop, tracked, id] () {
      if (stop)
        {
          g_autoptr (GError) error = NULL;

          arv_camera_stop_acquisition (arv, &error);
          if (error != NULL)
            g_debug ("Stopping the acquisition of %s: %s", id.empty () ? "the device" : id.c_str (),
                     error->message);
        }
      if (stream != NULL)
        g_object_unref (stream);
      if (arv != NULL)
        g_object_unref (arv);
      if (tracked)
        devices_add (&aravis_devices_releasing, id.c_str (), -1);
    });
  if (!ended && answering)
    aravis_mark_lost (self);
  return ended;
}

void
aravis_close (ZelAravisCamera *self)
{
  aravis_release (self, FALSE, TRUE, aravis_answer_us (self));
}

/* Opens the device that "device" names, or the first found, letting go
 * of the one open; under @lock. */
static gboolean
aravis_open_device (ZelAravisCamera *self,
                    GError         **error)
{
  aravis_close (self);
  self->open_tried = TRUE;
  self->shared->lost.store (false);

  /* A read that found the device silent a moment ago: the call that
   * follows it (a start reads properties first) does not wait once more
   * for Aravis's search, which takes a second. */
  if (self->silent_reason != NULL)
    {
      const gboolean recent = g_get_monotonic_time () < self->silent_until;
      g_autofree gchar *reason = g_steal_pointer (&self->silent_reason);

      if (recent)
        {
          g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, reason);
          return FALSE;
        }
    }

  const gchar *id = self->device_id != NULL && self->device_id[0] != '\0' ? self->device_id : NULL;
  if (id != NULL && devices_is_held (id))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” is controlled by another camera of this program", id);
      return FALSE;
    }
  if (id != NULL && !devices_wait_released (id, g_get_monotonic_time () + aravis_answer_us (self)))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” does not answer: another camera of this program "
                   "is still letting it go", id);
      return FALSE;
    }

  g_autoptr (GError) local = NULL;
  ArvCamera *arv = NULL;
  g_autofree gchar *first = NULL;
  {
    g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&aravis_system_lock);

    arv = arv_camera_new (id, &local);
    /* Aravis opened the first device of its list: its id is the list's,
     * when a search made one. */
    if (id == NULL && arv != NULL && arv_get_n_devices () > 0)
      first = g_strdup (arv_get_device_id (0));
  }
  if (id == NULL && arv == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "No GenICam device found%s%s", local != NULL ? ": " : "",
                   local != NULL ? local->message : "");
      return FALSE;
    }
  if (id == NULL)
    {
      /* Without a list Aravis names a device as it would list it:
       * vendor, model and serial number. */
      if (first == NULL)
        {
          g_autofree gchar *vendor = g_strdup (arv_camera_get_vendor_name (arv, NULL));
          g_autofree gchar *model = g_strdup (arv_camera_get_model_name (arv, NULL));
          const char *serial = arv_camera_get_device_serial_number (arv, NULL);

          first = g_strdup_printf ("%s-%s-%s", vendor != NULL ? vendor : "",
                                   model != NULL ? model : "", serial != NULL ? serial : "");
          g_strcanon (first, G_CSET_A_2_Z G_CSET_a_2_z G_CSET_DIGITS "-_.", '-');
        }
      id = first;
      if (devices_is_held (id))
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "The GenICam device “%s” is controlled by another camera of this program",
                       id);
          aravis_let_go (arv, FALSE);
          return FALSE;
        }
    }
  if (arv == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot open the GenICam device “%s”: %s", id,
                   local != NULL ? local->message : "not found");
      return FALSE;
    }

  /* A GigE Vision device obeys one controller: without control, writes
   * would time out one by one. Letting go of it asks it once more, and
   * waits as long for no answer: that goes on in the background. */
  ArvDevice *device = arv_camera_get_device (arv);
  if (ARV_IS_GV_DEVICE (device) && !arv_gv_device_is_controller (ARV_GV_DEVICE (device)))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” is controlled by another program or camera", id);
      aravis_let_go (arv, TRUE);
      return FALSE;
    }

  /* Out-of-range values are refused with the feature's bounds, rather
   * than written and left to the device. */
  arv_camera_set_range_check_policy (arv, ARV_RANGE_CHECK_POLICY_ENABLE);

  self->opened_id = g_strdup (id);
  devices_add (&aravis_devices_held, self->opened_id, 1);
  self->arv = arv;
  self->lost_handler = g_signal_connect_data (arv_camera_get_device (arv), "control-lost",
                                              G_CALLBACK (aravis_on_control_lost),
                                              shared_ref (self->shared),
                                              (GClosureNotify) (void (*) (void)) shared_unref,
                                              G_CONNECT_DEFAULT);
  return TRUE;
}

/*
 * A camera opens its device in a known state, whatever the program before
 * left on it: the device's own defaults where it has them (UserSetSelector
 * Default, then UserSetLoad), else zel's reset of the features it maps
 * (acquisition mode Continuous, every trigger off and the trigger
 * selector on FrameStart, binning 1, the region the whole sensor, a pixel
 * format that zel describes). Exposure, gain,
 * the frame rate and the features that zel does not map stay as the
 * device holds them. FALSE when the device stopped answering.
 */
static gboolean
aravis_reset_features (ArvCamera     *arv,
                       AravisOutcome *outcome)
{
  g_autoptr (GError) error = NULL;
  const auto step = [&] (const char *what) -> gboolean {
    if (error == NULL)
      return TRUE;
    g_debug ("Resetting %s: %s", what, error->message);
    if (g_error_matches (error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT))
      {
        outcome->error = g_steal_pointer (&error);
        return FALSE;
      }
    g_clear_error (&error);
    return TRUE;
  };

  if (aravis_has_feature (arv, "UserSetSelector") && aravis_has_feature (arv, "UserSetLoad"))
    {
      arv_camera_set_string (arv, "UserSetSelector", "Default", &error);
      if (error == NULL)
        arv_camera_execute_command (arv, "UserSetLoad", &error);
      if (error == NULL)
        return TRUE;
      if (!step ("the user set Default"))
        return FALSE;
    }

  if (aravis_has_feature (arv, "AcquisitionMode"))
    arv_camera_set_acquisition_mode (arv, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
  if (!step ("AcquisitionMode"))
    return FALSE;
  /* Every trigger off, and the selector left on the frame's, which zel's
   * "trigger-mode" is. */
  if (aravis_has_feature (arv, "TriggerMode"))
    arv_camera_clear_triggers (arv, &error);
  if (!step ("TriggerMode"))
    return FALSE;
  if (aravis_has_feature (arv, "TriggerSelector"))
    arv_camera_set_string (arv, "TriggerSelector", "FrameStart", &error);
  if (!step ("TriggerSelector"))
    return FALSE;
  for (const char *binning : { "BinningHorizontal", "BinningVertical" })
    {
      if (aravis_has_feature (arv, binning))
        arv_camera_set_integer (arv, binning, 1, &error);
      if (!step (binning))
        return FALSE;
    }
  /* The offsets first: the size's maximum is what they leave. */
  for (const char *offset : { "OffsetX", "OffsetY" })
    {
      if (aravis_has_feature (arv, offset))
        arv_camera_set_integer (arv, offset, 0, &error);
      if (!step (offset))
        return FALSE;
    }
  for (const char *size : { "Width", "Height" })
    {
      gint64 min = 0, max = 0;

      if (!aravis_has_feature (arv, size))
        continue;
      arv_camera_get_integer_bounds (arv, size, &min, &max, &error);
      if (error == NULL && max > 0)
        arv_camera_set_integer (arv, size, max, &error);
      if (!step (size))
        return FALSE;
    }

  ZelPixelFormat format;
  guint bits;
  const ArvPixelFormat current = arv_camera_get_pixel_format (arv, &error);
  if (!step ("PixelFormat"))
    return FALSE;
  g_auto (GStrv) choices = format_choices (arv);
  if (!format_from_genicam (current, &format, &bits) && choices[0] != NULL)
    arv_camera_set_string (arv, "PixelFormat", choices[0], &error);
  return step ("PixelFormat");
}

/* Opens the device that "device" names, or the first found, unless it
 * is open and answering; under @lock. A device that went away is opened
 * anew, so that it is taken up again once it is back; the camera's first
 * open of a device resets it to a known state. */
gboolean
aravis_open (ZelAravisCamera *self,
             GError         **error)
{
  if (self->arv != NULL && !self->shared->lost.load ())
    return TRUE;

  GError *local = NULL;
  if (!aravis_open_device (self, &local))
    {
      g_free (self->open_error);
      self->open_error = g_strdup (local->message);
      g_propagate_error (error, local);
      return FALSE;
    }
  g_clear_pointer (&self->open_error, g_free);
  /* Once a device for the camera: a device that comes back, or that
   * "device" names anew under another spelling of its id, keeps what the
   * camera set on it. */
  if (g_strcmp0 (self->reset_id, self->opened_id) == 0)
    return TRUE;
  g_free (self->reset_id);
  self->reset_id = g_strdup (self->opened_id);
  g_autofree gchar *what = g_strdup_printf ("%s did not take zel's reset",
                                            aravis_device_name (self));
  g_autoptr (GError) reset_error = NULL;
  if (!aravis_call_device (self, aravis_answer_us (self), what, aravis_reset_features, NULL,
                           &reset_error))
    g_debug ("%s", reset_error->message);
  return TRUE;
}

/* The device, open and answering, for a call that is about to use it; a
 * device that does not answer is let go. Under @lock. */
gboolean
aravis_ready (ZelAravisCamera *self,
              GError         **error)
{
  g_autoptr (GError) reason = NULL;

  if (self->arv == NULL || self->shared->lost.load ())
    return aravis_open (self, error);
  if (aravis_answers (self, aravis_answer_us (self), &reason))
    return TRUE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
               "The GenICam device “%s” does not answer: %s", aravis_device_name (self),
               reason->message);
  aravis_close (self);
  return FALSE;
}

/* The device for a property read: opened once per choice of device, so
 * that reads of a camera without a device do not search each time. */
ArvCamera *
aravis_for_reading (ZelAravisCamera *self)
{
  /* A device that went away, or does not answer, would make every read
   * wait out its timeouts: it is let go, and looked for again by the next
   * start or write. */
  if (self->arv != NULL && self->shared->lost.load ())
    aravis_close (self);
  else if (self->arv != NULL)
    {
      g_autoptr (GError) error = NULL;

      if (!aravis_answers (self, aravis_answer_us (self), &error))
        {
          g_free (self->silent_reason);
          self->silent_reason = g_strdup_printf ("The GenICam device “%s” does not answer: %s",
                                                 aravis_device_name (self), error->message);
          aravis_close (self);
          self->silent_until = g_get_monotonic_time () + MAX (aravis_answer_us (self),
                                                              G_USEC_PER_SEC);
        }
    }
  if (self->arv == NULL && !self->open_tried)
    aravis_open (self, NULL);
  return self->arv;
}

/* The device for a write, or NULL with @error saying why. */
ArvCamera *
aravis_for_writing (ZelAravisCamera *self,
                    const gchar     *property,
                    GError         **error)
{
  g_autoptr (GError) open_error = NULL;

  if (aravis_ready (self, &open_error))
    return self->arv;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE, "%s; “%s” is not written",
               open_error->message, property);
  return NULL;
}

/* Turns the device's own words in @device_error, if set, into @error;
 * TRUE when there are none. */
gboolean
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
gchar *
aravis_feature_text (ArvCamera   *arv,
                     const gchar *name,
                     GError     **error)
{
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), name);

  if (node == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (zel-info aravis --features lists them)", name);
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
gboolean
aravis_set_feature_text (ArvCamera   *arv,
                         const gchar *name,
                         const gchar *value,
                         GError     **error)
{
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), name);

  if (node == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (zel-info aravis --features lists them)", name);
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

gboolean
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

/* The frame that a recording of @arv starting now takes, whole. Empty
 * with a format zel cannot describe. */
void
aravis_describe_device (ArvCamera      *arv,
                        ZelFrameLayout *whole)
{
  ZelPixelFormat format;
  guint bits = 0, width = 0, height = 0;

  zel_frame_layout_init (whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  if (!format_from_genicam (arv_camera_get_pixel_format (arv, NULL), &format, &bits))
    return;
  aravis_whole_size (arv, &width, &height);
  /* A frame too large to describe is none. */
  if (!zel_frame_layout_init (whole, format, width, height))
    zel_frame_layout_init (whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  else
    whole->bits = bits;
}

/* The frame that a recording starting now takes, whole; under @lock.
 * Empty without a device. */
void
aravis_describe_whole (ZelAravisCamera *self,
                       ZelFrameLayout  *whole)
{
  ArvCamera *arv = aravis_for_reading (self);

  zel_frame_layout_init (whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  if (arv != NULL)
    aravis_describe_device (arv, whole);
}

/* The frame-start trigger as the host names its modes. */
ZelCameraTriggerMode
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

void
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
void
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

GValueArray *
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

gchar **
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

/*
 * Features that a recording holds as it started, by their names in the
 * standard feature naming convention of GenICam: those that shape the
 * frames the stream's buffers were made for (size, format, place on the
 * sensor, binning, decimation, chunks, packets), and those of the
 * acquisition that the recording runs. A feature whose value any of them
 * follows from (the device's description names it in their value,
 * formula or invalidators) is held too.
 */
static const char *const aravis_frame_features[] = {
  "Width", "Height", "OffsetX", "OffsetY", "PixelFormat", "PixelSize", "PixelCoding",
  "BinningHorizontal", "BinningVertical", "DecimationHorizontal", "DecimationVertical",
  "LinePitch", "RegionMode", "RegionDestination", "ComponentEnable", "ImageComponentEnable",
  "ChunkModeActive", "ChunkEnable", "PayloadSize", "GevSCPSPacketSize",
  "DeviceStreamChannelPacketSize",
};
static const char *const aravis_acquisition_features[] = {
  "AcquisitionStart", "AcquisitionStop", "AcquisitionAbort", "AcquisitionMode", "TLParamsLocked",
};

/* Whether @node's value follows from @target: @target is @node, or a node
 * that @node's value, variables or invalidators name, at any depth. */
static gboolean
aravis_node_follows (ArvGcNode  *node,
                     ArvGcNode  *target,
                     GHashTable *seen)
{
  if (node == target)
    return TRUE;
  if (!g_hash_table_add (seen, node))
    return FALSE;
  for (ArvDomNode *child = arv_dom_node_get_first_child (ARV_DOM_NODE (node)); child != NULL;
       child = arv_dom_node_get_next_sibling (child))
    {
      if (!ARV_IS_GC_PROPERTY_NODE (child))
        continue;
      switch (arv_gc_property_node_get_node_type (ARV_GC_PROPERTY_NODE (child)))
        {
        case ARV_GC_PROPERTY_NODE_TYPE_P_VALUE:
        case ARV_GC_PROPERTY_NODE_TYPE_P_VARIABLE:
        case ARV_GC_PROPERTY_NODE_TYPE_P_INVALIDATOR:
          {
            ArvGcNode *linked = arv_gc_property_node_get_linked_node (ARV_GC_PROPERTY_NODE (child));

            if (linked != NULL && aravis_node_follows (linked, target, seen))
              return TRUE;
          }
          break;
        default:
          break;
        }
    }
  return FALSE;
}

/* Why the feature @name does not change during a recording, or NULL if
 * it may. */
const gchar *
aravis_held_by_recording (ArvCamera   *arv,
                          const gchar *name)
{
  ArvDevice *device = arv_camera_get_device (arv);
  ArvGcNode *target = arv_device_get_feature (device, name);
  g_autoptr (GHashTable) seen = g_hash_table_new (NULL, NULL);

  if (target == NULL)
    return NULL;
  for (const char *feature : aravis_frame_features)
    {
      ArvGcNode *node = arv_device_get_feature (device, feature);

      if (node != NULL && aravis_node_follows (node, target, seen))
        return "it changes the frames that the stream was made for (their size, format or "
               "region)";
      g_hash_table_remove_all (seen);
    }
  for (const char *feature : aravis_acquisition_features)
    if (g_strcmp0 (name, feature) == 0)
      return "the recording runs the acquisition";
  return NULL;
}

/* ---- Calls of any thread at any time ---- */

void
aravis_trigger (ZelCamera *camera,
                GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;

  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

  if (aravis_open (self, error))
    {
      g_autofree gchar *what = g_strdup_printf ("%s did not take the software trigger",
                                                aravis_device_name (self));

      aravis_call_device (self, aravis_answer_us (self), what,
                          [] (ArvCamera *arv, AravisOutcome *outcome) {
                            arv_camera_software_trigger (arv, &outcome->error);
                            return outcome->error == NULL;
                          }, NULL, error);
    }
}

gboolean
aravis_get_temperature (ZelCamera *camera,
                        gdouble   *celsius,
                        GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  gboolean read = FALSE;
  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

  if (aravis_open (self, error))
    {
      g_autofree gchar *what = g_strdup_printf ("%s did not give its temperature",
                                                aravis_device_name (self));
      AravisOutcome outcome;

      /* NAN without a sensor. */
      read = aravis_call_device (self, aravis_answer_us (self), what,
                                 [] (ArvCamera *arv, AravisOutcome *result) {
                                   result->value = NAN;
                                   if (!aravis_has_feature (arv, "DeviceTemperature"))
                                     return TRUE;
                                   result->value = arv_camera_get_float (arv, "DeviceTemperature",
                                                                         &result->error);
                                   return result->error == NULL;
                                 }, &outcome, error);
      if (read && isnan (outcome.value))
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                       "%s has no temperature sensor (no feature “DeviceTemperature”)",
                       aravis_device_name (self));
          read = FALSE;
        }
      else if (read)
        *celsius = outcome.value;
    }
  return read;
}


/* ---- The feature tree ---- */

static const char *
tree_access (ArvGcFeatureNode *feature)
{
  switch (arv_gc_feature_node_get_actual_access_mode (feature))
    {
    case ARV_GC_ACCESS_MODE_RO:
      return "RO";
    case ARV_GC_ACCESS_MODE_WO:
      return "WO";
    case ARV_GC_ACCESS_MODE_RW:
      return "RW";
    default:
      return "--";
    }
}

/* The range or the choices of @node, as " (…)", or nothing. */
static void
tree_append_range (GString   *text,
                   ArvGcNode *node)
{
  g_autoptr (GError) error = NULL;

  if (ARV_IS_GC_ENUMERATION (node))
    {
      guint n = 0;
      g_autofree const char **choices =
        arv_gc_enumeration_dup_available_string_values (ARV_GC_ENUMERATION (node), &n, &error);

      if (choices != NULL && n > 0)
        {
          g_string_append (text, " (");
          for (guint i = 0; i < n; i++)
            g_string_append_printf (text, "%s%s", i > 0 ? "|" : "", choices[i]);
          g_string_append_c (text, ')');
        }
    }
  else if (ARV_IS_GC_INTEGER (node) && !ARV_IS_GC_BOOLEAN (node))
    {
      auto *integer = ARV_GC_INTEGER (node);
      const gint64 min = arv_gc_integer_get_min (integer, &error);
      const gint64 max = error == NULL ? arv_gc_integer_get_max (integer, &error) : 0;
      const gint64 inc = error == NULL ? arv_gc_integer_get_inc (integer, &error) : 1;
      const char *unit = arv_gc_integer_get_unit (integer);

      if (error != NULL)
        return;
      g_string_append_printf (text, " (%" G_GINT64_FORMAT " .. %" G_GINT64_FORMAT "%s%s", min, max,
                              unit != NULL && unit[0] != '\0' ? " " : "", unit != NULL ? unit : "");
      if (inc > 1)
        g_string_append_printf (text, ", step %" G_GINT64_FORMAT, inc);
      g_string_append_c (text, ')');
    }
  else if (ARV_IS_GC_FLOAT (node))
    {
      auto *real = ARV_GC_FLOAT (node);
      const gdouble min = arv_gc_float_get_min (real, &error);
      const gdouble max = error == NULL ? arv_gc_float_get_max (real, &error) : 0;
      const char *unit = arv_gc_float_get_unit (real);

      if (error == NULL)
        g_string_append_printf (text, " (%g .. %g%s%s)", min, max,
                                unit != NULL && unit[0] != '\0' ? " " : "", unit != NULL ? unit : "");
    }
}

/* Appends the feature @name, and a category's features beneath it, as
 * arv-tool-0.8 lays them out: the node's type, its access, its name and
 * value, then its range and, on a line of its own, its description. */
static void
tree_append (GString     *text,
             ArvGc       *genicam,
             const gchar *name,
             guint        depth,
             GHashTable  *seen)
{
  ArvGcNode *node = arv_gc_get_node (genicam, name);

  if (node == NULL || !ARV_IS_GC_FEATURE_NODE (node) || depth > 16 ||
      !g_hash_table_add (seen, (gpointer) name))
    return;
  auto *feature = ARV_GC_FEATURE_NODE (node);
  if (!arv_gc_feature_node_is_implemented (feature, NULL))
    return;

  const guint indent = depth * 4;
  g_string_append_printf (text, "%*s%-12s: ", indent, "", arv_dom_node_get_node_name (ARV_DOM_NODE (node)));
  if (ARV_IS_GC_CATEGORY (node))
    {
      g_string_append_printf (text, "'%s'\n", name);
      for (const GSList *item = arv_gc_category_get_features (ARV_GC_CATEGORY (node)); item != NULL;
           item = item->next)
        tree_append (text, genicam, (const gchar *) item->data, depth + 1, seen);
      return;
    }

  const ArvGcAccessMode access = arv_gc_feature_node_get_actual_access_mode (feature);
  g_string_append_printf (text, "[%s] '%s'", tree_access (feature), name);
  if (!arv_gc_feature_node_is_available (feature, NULL))
    g_string_append (text, " (not available now)");
  else if (!ARV_IS_GC_COMMAND (node) && access != ARV_GC_ACCESS_MODE_WO)
    {
      g_autoptr (GError) error = NULL;
      const char *value = arv_gc_feature_node_get_value_as_string (feature, &error);
      const gboolean quoted = ARV_IS_GC_ENUMERATION (node) || ARV_IS_GC_STRING (node);

      if (value == NULL)
        g_string_append_printf (text, " = (unreadable: %s)",
                                error != NULL ? error->message : "no value");
      else
        g_string_append_printf (text, quoted ? " = '%s'" : " = %s", value);
      tree_append_range (text, node);
    }
  g_string_append_c (text, '\n');

  const char *description = arv_gc_feature_node_get_description (feature);
  if (description == NULL)
    description = arv_gc_feature_node_get_tooltip (feature);
  if (description != NULL && description[0] != '\0')
    {
      g_autofree gchar *line = g_strstrip (g_strdup (description));
      g_string_append_printf (text, "%*s%s\n", indent + 14, "", line);
    }
}

gchar *
aravis_feature_tree (ArvCamera   *arv,
                     const gchar *name,
                     GError     **error)
{
  ArvGc *genicam = arv_device_get_genicam (arv_camera_get_device (arv));
  ArvGcNode *node = genicam != NULL ? arv_gc_get_node (genicam, name) : NULL;

  if (node == NULL || !ARV_IS_GC_FEATURE_NODE (node))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (zel-info aravis --features lists them)", name);
      return NULL;
    }
  GString *text = g_string_new (NULL);
  g_autoptr (GHashTable) seen = g_hash_table_new (g_str_hash, g_str_equal);
  tree_append (text, genicam, name, 0, seen);
  return g_string_free (text, FALSE);
}

/* ---- The device's bounds of the camera's properties ---- */

GVariant *
aravis_ranges (ArvCamera *arv)
{
  GVariantBuilder builder;

  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  if (arv == NULL)
    return g_variant_builder_end (&builder);

  const auto add = [&] (const char *name, gdouble min, gdouble max, GError *error) {
    if (error == NULL && min <= max)
      g_variant_builder_add (&builder, "{sv}", name, g_variant_new ("(dd)", min, max));
  };
  {
    g_autoptr (GError) error = NULL;
    gdouble min = 0, max = 0;

    if (arv_camera_is_exposure_time_available (arv, NULL))
      {
        arv_camera_get_exposure_time_bounds (arv, &min, &max, &error);
        add ("exposure-time", min / 1e6, max / 1e6, error);
      }
  }
  {
    g_autoptr (GError) error = NULL;
    gdouble min = 0, max = 0;

    if (arv_camera_is_frame_rate_available (arv, NULL))
      {
        arv_camera_get_frame_rate_bounds (arv, &min, &max, &error);
        add ("frame-rate", min, max, error);
      }
  }
  const struct
  {
    const char *property, *feature;
  } integers[] = {
    { "roi-x0", "OffsetX" },
    { "roi-y0", "OffsetY" },
    { "roi-width", "Width" },
    { "roi-height", "Height" },
    { "sensor-horizontal-binning", "BinningHorizontal" },
    { "sensor-vertical-binning", "BinningVertical" },
  };
  for (const auto &entry : integers)
    {
      g_autoptr (GError) error = NULL;
      gint64 min = 0, max = 0;

      if (!aravis_has_feature (arv, entry.feature))
        continue;
      arv_camera_get_integer_bounds (arv, entry.feature, &min, &max, &error);
      add (entry.property, (gdouble) MAX (min, 0), (gdouble) max, error);
    }
  g_auto (GStrv) formats = format_choices (arv);
  if (formats[0] != NULL)
    g_variant_builder_add (&builder, "{sv}", "pixel-format",
                           g_variant_new_strv ((const gchar *const *) formats, -1));
  return g_variant_builder_end (&builder);
}
