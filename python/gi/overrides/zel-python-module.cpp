/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * _zel: the native half of the Zel override. It takes frames from a
 * camera straight into numpy's memory as frame arrays (numpy arrays that
 * say which frame they hold), runs Python frame callbacks on the camera's
 * delivery thread, and releases the interpreter lock around every call
 * that may wait for that thread.
 */

/* Here numpy's and PyGObject's tables of functions are filled. */
#define ZEL_PYTHON_MODULE
#include "zel-python-private.h"

ZelCamera *
camera_from_object (PyObject *object)
{
  if (!PyObject_TypeCheck (object, &PyGObject_Type) ||
      !ZEL_IS_CAMERA (pygobject_get (object)))
    {
      PyErr_SetString (PyExc_TypeError, "expected a Zel.Camera");
      return NULL;
    }
  return ZEL_CAMERA (pygobject_get (object));
}

/* GLib.Error, the class of PyGObject's exceptions for a GError. */
static PyObject *glib_error;

/* glib_error, at import. */
gboolean
gerror_init (void)
{
  PyObject *glib = PyImport_ImportModule ("gi.repository.GLib");

  glib_error = glib != NULL ? PyObject_GetAttrString (glib, "Error") : NULL;
  Py_XDECREF (glib);
  return glib_error != NULL;
}

/*
 * Raises @error as GLib.Error and frees it. A signal that came meanwhile
 * (Ctrl-C) raises its handler's exception instead: the handler would
 * otherwise run inside GLib.Error's constructor, whose failure PyGObject
 * reports as "Converting the GError failed". A handler that raises while
 * the error is made, too, has its exception stand. Under the interpreter
 * lock.
 */
void
raise_gerror (GError **error)
{
  g_autoptr (GError) owned = g_steal_pointer (error);

  if (PyErr_CheckSignals () < 0)
    return;
  PyObject *exception = PyObject_CallFunction (glib_error, "ssi", owned->message,
                                               g_quark_to_string (owned->domain), owned->code);
  if (exception != NULL)
    {
      PyErr_SetObject ((PyObject *) Py_TYPE (exception), exception);
      Py_DECREF (exception);
    }
}

static PyMethodDef zel_methods[] = {
  { "grab_array", (PyCFunction) (void (*) (void)) zel_grab_array, METH_FASTCALL,
    "grab_array(camera, out=None): the next frame as a frame array, or into out" },
  { "grab_frame", (PyCFunction) (void (*) (void)) zel_grab_frame, METH_FASTCALL,
    "grab_frame(camera, cancellable=None): the next frame as a Zel.Frame" },
  { "read_stamp", zel_read_stamp, METH_O,
    "read_stamp(array) -> int\n\n"
    "The running number that the mock camera stamps on every grabbed frame (and a replay\n"
    "camera with \"stamp\"), read at sensor row 10, column 10: the way to check the order of\n"
    "its frames. array is a 2-D uint8 or uint16 array: a frame array, which lies where its x\n"
    "and y say, or any other, taken as the sensor from its corner. -1 when the array holds\n"
    "no readable stamp, as zel_frame_read_stamp() says." },
  { "set_frame_callback", (PyCFunction) (void (*) (void)) zel_set_frame_callback, METH_FASTCALL,
    "set_frame_callback(camera, deliver): deliver(frame array) for every frame" },
  { "get_frame_callback", zel_get_frame_callback, METH_O,
    "get_frame_callback(camera): the deliver function, or None" },
  { "start_recording", zel_start_recording, METH_O,
    "start_recording(camera): starts, never while the frame callback changes" },
  { "stop_recording", zel_stop_recording, METH_O,
    "stop_recording(camera): stops with the interpreter lock released" },
  { "wait_recording", (PyCFunction) (void (*) (void)) zel_wait_recording, METH_FASTCALL,
    "wait_recording(camera, timeout=None): True once the camera records no more" },
  { "watch", zel_watch, METH_O,
    "watch(camera): the override's record of the camera, before Python handlers" },
  { "stop_all", zel_stop_all, METH_NOARGS,
    "stop_all(): stops every recording of a camera the override met" },
  { "set_from_text", (PyCFunction) (void (*) (void)) zel_set_from_text, METH_FASTCALL,
    "set_from_text(camera, name, text): sets a property from text, checked" },
  { "set_value", (PyCFunction) (void (*) (void)) zel_set_value, METH_FASTCALL,
    "set_value(camera, name, value): sets a property from a value of its type, checked" },
  { "time_c_callback", zel_time_c_callback, METH_VARARGS,
    "time_c_callback(camera, frames): (CPU seconds, frames) of a recording with a C callback" },
  { "thread_states", zel_thread_states, METH_NOARGS,
    "thread_states(): the number of the main interpreter's thread states" },
  { "time_c_grab", zel_time_c_grab, METH_VARARGS,
    "time_c_grab(camera, rounds, out=None, hold=False): seconds of that many grabs from C" },
  { NULL, NULL, 0, NULL },
};

static struct PyModuleDef zel_module = {
  PyModuleDef_HEAD_INIT, "_zel", "Native helpers of the Zel override", -1, zel_methods,
  NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__zel (void)
{
  PyObject *gobject = pygobject_init (3, 0, 0);
  if (gobject == NULL)
    return NULL;
  Py_DECREF (gobject);

  import_array ();
  if (!frame_array_type_init ())
    return NULL;

  record_quark = g_quark_from_static_string ("zel-python-camera");

  if (!gerror_init () || !signal_watch_init ())
    return NULL;

  PyObject *module = PyModule_Create (&zel_module);
  if (module == NULL || PyModule_AddObjectRef (module, "FrameArray",
                                               (PyObject *) &frame_array_type) < 0)
    {
      Py_XDECREF (module);
      return NULL;
    }
  return module;
}
