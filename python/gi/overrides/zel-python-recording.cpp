/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The override's record of each camera it meets, kept by its own handlers
 * of "notify::is-recording" and "recording-ended", and the recordings'
 * start, stop and wait for the end.
 */

#include "zel-python-private.h"

/* ---- Cameras as the override sees them ---- */

GQuark record_quark;
/* Every record, for the stop at exit; also orders their making. */
GMutex records_lock;
GList *records;

static void
record_on_notify (ZelCamera  *camera,
                  GParamSpec *pspec,
                  gpointer    user_data)
{
  (void) pspec;
  auto *record = static_cast<CameraRecord *> (user_data);
  ZelFrameLayout layout;
  const gboolean recording = zel_camera_is_recording (camera);
  /* Read as the recording starts: what the region properties say later
   * is not what the recording shows. */
  const gboolean valid = recording && zel_camera_get_region_layout (camera, &layout, NULL);

  enter_camera (camera, RUNNING_NOTIFY);
  g_mutex_lock (&record->lock);
  record->layout_valid = valid;
  if (valid)
    record->layout = layout;
  if (!recording || record->ends_notified < record->ends)
    {
      record->idle_notifying = TRUE;
      record->ends_notified = record->ends;
    }
  g_cond_broadcast (&record->changed);
  g_mutex_unlock (&record->lock);
}

static void
record_on_ended (ZelCamera    *camera,
                 const GError *reason,
                 gpointer      user_data)
{
  (void) reason;
  auto *record = static_cast<CameraRecord *> (user_data);

  enter_camera (camera, RUNNING_ENDED);
  g_mutex_lock (&record->lock);
  record->ending++;
  g_mutex_unlock (&record->lock);
}

/* After every other handler of the emission. */
static void
record_after_notify (gpointer instance,
                     gpointer pspec,
                     gpointer user_data)
{
  (void) instance;
  (void) pspec;
  auto *record = static_cast<CameraRecord *> (user_data);

  leave_camera ();
  g_mutex_lock (&record->lock);
  if (record->idle_notifying)
    {
      record->idle_notifying = FALSE;
      g_cond_broadcast (&record->changed);
    }
  g_mutex_unlock (&record->lock);
}

static void
record_after_ended (gpointer instance,
                    gpointer reason,
                    gpointer user_data)
{
  (void) instance;
  (void) reason;
  auto *record = static_cast<CameraRecord *> (user_data);

  leave_camera ();
  g_mutex_lock (&record->lock);
  /* Not below 0 for an emission that was under way when the record was made. */
  if (record->ending > 0)
    record->ending--;
  record->ends++;
  g_cond_broadcast (&record->changed);
  g_mutex_unlock (&record->lock);
}

/* Runs where the camera goes, on any thread, with or without the
 * interpreter lock. */
static void
record_free (gpointer data)
{
  auto *record = static_cast<CameraRecord *> (data);

  g_mutex_lock (&records_lock);
  records = g_list_remove (records, record);
  g_mutex_unlock (&records_lock);
  g_weak_ref_clear (&record->alive);

  /* After the exit the function is the interpreter's to drop, if still there. */
  if (record->deliver != NULL && python_enter ())
    {
      PyGILState_STATE state = PyGILState_Ensure ();

      Py_DECREF (record->deliver);
      PyGILState_Release (state);
      python_leave ();
    }
  g_mutex_clear (&record->change_lock);
  g_mutex_clear (&record->lock);
  g_cond_clear (&record->changed);
  g_free (record);
}

CameraRecord *
camera_record (ZelCamera *camera)
{
  g_mutex_lock (&records_lock);
  auto *record = static_cast<CameraRecord *> (g_object_get_qdata (G_OBJECT (camera), record_quark));
  if (record == NULL)
    {
      record = g_new0 (CameraRecord, 1);
      record->camera = camera;
      g_weak_ref_init (&record->alive, camera);
      g_mutex_init (&record->change_lock);
      g_mutex_init (&record->lock);
      g_cond_init (&record->changed);
      g_signal_connect (camera, "notify::is-recording", G_CALLBACK (record_on_notify), record);
      g_signal_connect_after (camera, "notify::is-recording", G_CALLBACK (record_after_notify),
                              record);
      g_signal_connect (camera, "recording-ended", G_CALLBACK (record_on_ended), record);
      g_signal_connect_after (camera, "recording-ended", G_CALLBACK (record_after_ended), record);
      g_object_set_qdata_full (G_OBJECT (camera), record_quark, record, record_free);
      records = g_list_prepend (records, record);
    }
  g_mutex_unlock (&records_lock);
  return record;
}

/* watch(camera): makes the override's record of the camera, before a
 * Python handler is connected. */
PyObject *
zel_watch (PyObject *module,
           PyObject *object)
{
  (void) module;
  ZelCamera *camera = camera_from_object (object);

  if (camera == NULL)
    return NULL;
  camera_record (camera);
  Py_RETURN_NONE;
}

/* ---- Recordings ---- */

/* start_recording(camera): starts a recording, never while another thread
 * changes the frame callback. From the camera's own callback or handlers
 * (where the camera refuses a start) the lock is not taken: a change on
 * another thread may hold it while it waits for this very thread. */
PyObject *
zel_start_recording (PyObject *module,
                     PyObject *object)
{
  (void) module;
  ZelCamera *camera = camera_from_object (object);
  GError *error = NULL;
  gboolean started;

  if (camera == NULL)
    return NULL;

  CameraRecord *record = camera_record (camera);
  GMutex *lock = runs_here (camera) ? NULL : &record->change_lock;

  /* Reported once per recording, as the callback's exceptions are. */
  record->unconvertible_reported = FALSE;

  /* A start may wait for another thread's stop, which waits for a
   * callback that wants the interpreter lock. */
  Py_BEGIN_ALLOW_THREADS
  if (lock != NULL)
    g_mutex_lock (lock);
  started = zel_camera_start_recording (camera, &error);
  if (lock != NULL)
    g_mutex_unlock (lock);
  Py_END_ALLOW_THREADS
  if (!started)
    {
      raise_gerror (&error);
      return NULL;
    }
  Py_RETURN_TRUE;
}

/* stop_recording(camera): stops the recording with the interpreter lock
 * released, since the stop waits for a callback that may want it. */
PyObject *
zel_stop_recording (PyObject *module,
                    PyObject *object)
{
  (void) module;
  ZelCamera *camera = camera_from_object (object);
  GError *error = NULL;
  gboolean stopped;

  if (camera == NULL)
    return NULL;
  Py_BEGIN_ALLOW_THREADS
  stopped = zel_camera_stop_recording (camera, &error);
  Py_END_ALLOW_THREADS
  if (!stopped)
    {
      raise_gerror (&error);
      return NULL;
    }
  Py_RETURN_NONE;
}

/* Whether the camera records no more, and the handlers of the last end
 * are done, those of "recording-ended" and of its notification; under
 * @record's lock. A wait that returns lets its caller read what those
 * handlers left. Every recording, stopped or ended by itself, ends with
 * one emission of "recording-ended" while it still counts as recording,
 * then a notification of is-recording: an end whose notification has not
 * come is still under way. */
static gboolean
recording_settled (ZelCamera    *camera,
                   CameraRecord *record)
{
  return !zel_camera_is_recording (camera) && record->ending == 0 && !record->idle_notifying &&
         record->ends_notified == record->ends;
}

/* wait_recording(camera, timeout=None): True once the camera records no
 * more, False when @timeout seconds passed first. */
PyObject *
zel_wait_recording (PyObject *module,
                    PyObject *const *args,
                    Py_ssize_t nargs)
{
  (void) module;
  if (nargs < 1 || nargs > 2)
    {
      PyErr_SetString (PyExc_TypeError, "wait_recording(camera, timeout=None)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  PyObject *timeout = nargs == 2 ? args[1] : Py_None;
  gint64 deadline = G_MAXINT64;

  if (camera == NULL)
    return NULL;
  if (timeout != Py_None)
    {
      const double seconds = PyFloat_AsDouble (timeout);

      if (seconds == -1.0 && PyErr_Occurred ())
        return NULL;
      if (!(seconds >= 0))
        {
          PyErr_SetString (PyExc_ValueError, "the timeout must be a number of seconds, 0 or more");
          return NULL;
        }
      if (seconds < 1e9)
        deadline = g_get_monotonic_time () + (gint64) (seconds * G_USEC_PER_SEC);
    }
  /* The recording would wait for this very callback to return. */
  if (runs_here (camera))
    {
      PyErr_SetString (PyExc_RuntimeError, "the end of a recording cannot be awaited from inside "
                       "the camera's frame callback or its is-recording and recording-ended "
                       "handlers");
      return NULL;
    }

  CameraRecord *record = camera_record (camera);
  for (;;)
    {
      gboolean over, late;

      Py_BEGIN_ALLOW_THREADS
      g_mutex_lock (&record->lock);
      const gint64 slice_end = MIN (deadline, g_get_monotonic_time () + WAIT_SLICE_US);
      /* Every change that it looks at is broadcast under the lock, but
       * for is-recording, whose end the notification broadcasts. */
      while (!(over = recording_settled (camera, record)) && g_get_monotonic_time () < slice_end)
        g_cond_wait_until (&record->changed, &record->lock, slice_end);
      late = g_get_monotonic_time () >= deadline;
      g_mutex_unlock (&record->lock);
      Py_END_ALLOW_THREADS

      if (over)
        Py_RETURN_TRUE;
      if (late)
        Py_RETURN_FALSE;
      if (PyErr_CheckSignals () < 0)
        return NULL;
    }
}
