/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Python frame callbacks: every frame of an asynchronous recording, as a
 * frame array that keeps the frame, to a Python function on the camera's
 * delivery thread.
 */

#include "zel-python-private.h"

/* ---- Frame callbacks ---- */

static void
on_frame (ZelCamera *camera,
          ZelFrame  *frame,
          gpointer   user_data)
{
  auto *record = static_cast<CameraRecord *> (user_data);

  if (!python_enter ())
    return;

  /* Without the interpreter lock: a reference where the frame's bytes
   * stay, the one copy where the camera needs them back after the call. */
  ZelFrame *kept = zel_frame_keep (frame);
  const PythonLock lock = python_lock ();
  /* Held here: a callback that drops the camera frees @record. */
  PyObject *deliver = Py_XNewRef (record->deliver);

  if (deliver == NULL)
    zel_frame_unref (kept);
  else
    {
      PyObject *array = kept != NULL ? frame_array_of (kept) : PyErr_NoMemory ();

      if (array == NULL)
        {
          if (!record->unconvertible_reported)
            {
              record->unconvertible_reported = TRUE;
              PyErr_WriteUnraisable (deliver);
            }
          PyErr_Clear ();
        }
      else
        {
          enter_camera (camera, RUNNING_CALLBACK);
          PyObject *result = PyObject_CallOneArg (deliver, array);
          leave_camera ();
          if (result == NULL)
            PyErr_WriteUnraisable (deliver);
          Py_XDECREF (result);
          Py_DECREF (array);
        }
      Py_DECREF (deliver);
    }
  python_unlock (lock);
  python_leave ();
}

/* set_frame_callback(camera, deliver): @deliver receives a frame array
 * of every frame of an asynchronous recording; None clears it. */
PyObject *
zel_set_frame_callback (PyObject *module,
                        PyObject *const *args,
                        Py_ssize_t nargs)
{
  (void) module;
  if (nargs != 2)
    {
      PyErr_SetString (PyExc_TypeError, "set_frame_callback(camera, deliver)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  PyObject *deliver = args[1];

  if (camera == NULL)
    return NULL;
  if (deliver != Py_None && !PyCallable_Check (deliver))
    {
      PyErr_SetString (PyExc_TypeError, "the frame callback must be callable or None");
      return NULL;
    }
  if (runs_here (camera))
    {
      PyErr_SetString (PyExc_RuntimeError, "the frame callback cannot change from inside the "
                       "camera's frame callback or its is-recording and recording-ended handlers");
      return NULL;
    }
  if (zel_camera_is_recording (camera))
    {
      PyErr_SetString (PyExc_RuntimeError, "the frame callback cannot change during a recording");
      return NULL;
    }

  CameraRecord *record = camera_record (camera);
  const gboolean clear = deliver == Py_None;
  gboolean changed = FALSE;

  /* Waits for the delivery thread of a recording that its callback
   * stopped, which may want the interpreter lock; taken without it. */
  Py_BEGIN_ALLOW_THREADS
  g_mutex_lock (&record->change_lock);
  /* The setter refuses during a recording, which another thread may
   * have started from C since the test. */
  if (!zel_camera_is_recording (camera))
    changed = zel_camera_set_frame_callback (camera, clear ? NULL : on_frame,
                                             clear ? NULL : record, NULL, NULL);
  Py_END_ALLOW_THREADS

  PyObject *old = NULL;
  if (changed)
    {
      /* No thread runs the old function now, and the next start waits. */
      old = record->deliver;
      record->deliver = clear ? NULL : Py_NewRef (deliver);
      record->unconvertible_reported = FALSE;
    }
  g_mutex_unlock (&record->change_lock);
  /* Its end may run Python code that reaches the camera. */
  Py_XDECREF (old);

  if (!changed)
    {
      PyErr_SetString (PyExc_RuntimeError, "the frame callback cannot change during a recording");
      return NULL;
    }
  Py_RETURN_NONE;
}

/* get_frame_callback(camera): what set_frame_callback() gave, or None. */
PyObject *
zel_get_frame_callback (PyObject *module,
                        PyObject *object)
{
  (void) module;
  ZelCamera *camera = camera_from_object (object);

  if (camera == NULL)
    return NULL;

  auto *record = static_cast<CameraRecord *> (g_object_get_qdata (G_OBJECT (camera), record_quark));
  return Py_NewRef (record != NULL && record->deliver != NULL ? record->deliver : Py_None);
}
