/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * _zel: the native half of the Zel override. It takes frames from a
 * camera straight into numpy's memory, and runs Python frame callbacks on
 * the camera's delivery thread, with the interpreter lock released around
 * every call that may wait for that thread.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pygobject.h>

#include <zel.h>

#include "zel-values.h"

#if PY_VERSION_HEX >= 0x030D0000
#define zel_py_is_finalizing() Py_IsFinalizing ()
#else
/* The same test, public only from Python 3.13 on. */
#define zel_py_is_finalizing() _Py_IsFinalizing ()
#endif

/* A Python frame callback of one camera, kept as the camera's data. */
struct FrameCallback
{
  ZelCamera *camera;     /* not a reference: the camera owns this */
  GWeakRef   alive;      /* the camera, for the stop at exit; empty once it goes */
  PyObject  *deliver;    /* called with a bytearray copy of each frame; NULL after the exit */
};

static GQuark frame_callback_quark;
static GQuark change_lock_quark;

/* Cameras with a frame callback, for the stop at interpreter exit. */
static GMutex callbacks_lock;
static GList *callbacks;

/*
 * The way into the interpreter from threads that Python did not start. A
 * thread that takes the interpreter lock once the interpreter finalizes
 * is ended or blocked for good, inside the camera's delivery loop. So the
 * exit closes the way first, then stops the recordings and waits for the
 * calls that are inside; a call that comes later returns at once, without
 * touching the interpreter.
 */
static GMutex python_gate_lock;
static GCond python_gate_left;
static gboolean python_gate_closed;   /* protected by python_gate_lock */
static guint python_calls_inside;     /* protected by python_gate_lock */
/* Of those, the calls of this thread, which the exit does not wait for. */
static thread_local guint python_calls_inside_here;

static gboolean
python_enter (void)
{
  g_mutex_lock (&python_gate_lock);
  const gboolean open = !python_gate_closed && !zel_py_is_finalizing ();
  if (open)
    {
      python_calls_inside++;
      python_calls_inside_here++;
    }
  g_mutex_unlock (&python_gate_lock);
  return open;
}

static void
python_leave (void)
{
  g_mutex_lock (&python_gate_lock);
  python_calls_inside_here--;
  python_calls_inside--;
  g_cond_broadcast (&python_gate_left);
  g_mutex_unlock (&python_gate_lock);
}

/* The callback that runs on this thread, if any. */
static thread_local FrameCallback *current_callback;

static PyObject *numpy_empty;
static PyObject *dtype_names[3];   /* by bytes per pixel: "uint8", "uint16" */

static ZelCamera *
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

/* Width, height and bytes per pixel of a grabbed frame. */
static gboolean
frame_geometry (ZelCamera *camera,
                guint     *width,
                guint     *height,
                guint     *bytes_per_pixel)
{
  guint bitdepth = 8;

  g_object_get (camera, "sensor-width", width, "sensor-height", height, "sensor-bitdepth",
                &bitdepth, NULL);
  *bytes_per_pixel = (bitdepth + 7) / 8;
  if (*bytes_per_pixel > 2 ||
      (gsize) *width * *height * *bytes_per_pixel != zel_camera_get_frame_size (camera))
    {
      PyErr_Format (PyExc_ValueError, "frames of %u bits per pixel have no numpy form here",
                    bitdepth);
      return FALSE;
    }
  return TRUE;
}

/* grab_array(camera, out=None): the next frame in a (height, width) array
 * of uint8 or uint16, @out when given. */
static PyObject *
zel_grab_array (PyObject *module,
                PyObject *const *args,
                Py_ssize_t nargs)
{
  (void) module;
  if (nargs < 1 || nargs > 2)
    {
      PyErr_SetString (PyExc_TypeError, "grab_array(camera, out=None)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  PyObject *out = nargs == 2 ? args[1] : Py_None;
  guint width, height, bytes_per_pixel;

  if (camera == NULL || !frame_geometry (camera, &width, &height, &bytes_per_pixel))
    return NULL;

  if (out == Py_None)
    {
      PyObject *shape = Py_BuildValue ("(II)", height, width);

      out = shape != NULL ? PyObject_CallFunctionObjArgs (numpy_empty, shape,
                                                         dtype_names[bytes_per_pixel], NULL)
                          : NULL;
      Py_XDECREF (shape);
      if (out == NULL)
        return NULL;
    }
  else
    Py_INCREF (out);

  Py_buffer view;
  if (PyObject_GetBuffer (out, &view, PyBUF_RECORDS_RO) < 0)
    {
      Py_DECREF (out);
      return NULL;
    }

  const char *format = view.format != NULL ? view.format : "B";
  if (*format == '<' || *format == '=' || *format == '@')
    format++;
  const char *wanted = bytes_per_pixel == 1 ? "B" : "H";
  const char *fault = NULL;

  if (view.readonly)
    fault = "out is read-only";
  else if (view.ndim != 2 || view.shape[0] != (Py_ssize_t) height ||
           view.shape[1] != (Py_ssize_t) width)
    fault = "out has the wrong shape";
  else if (view.itemsize != (Py_ssize_t) bytes_per_pixel || strcmp (format, wanted) != 0)
    fault = "out has the wrong dtype";
  else if (!PyBuffer_IsContiguous (&view, 'C'))
    fault = "out is not C-contiguous";

  if (fault != NULL)
    {
      PyErr_Format (PyExc_ValueError, "%s: expected a writable C-contiguous %s array of shape "
                    "(%u, %u)", fault, bytes_per_pixel == 1 ? "uint8" : "uint16", height, width);
      PyBuffer_Release (&view);
      Py_DECREF (out);
      return NULL;
    }

  GError *error = NULL;
  gpointer data = view.buf;
  gboolean grabbed;

  /* The camera writes straight into the array: the one copy of a grab. */
  Py_BEGIN_ALLOW_THREADS
  grabbed = zel_camera_grab (camera, &data, &error);
  Py_END_ALLOW_THREADS
  PyBuffer_Release (&view);

  if (!grabbed)
    {
      pyg_error_check (&error);
      Py_DECREF (out);
      return NULL;
    }
  return out;
}

static void
on_frame (gpointer data,
          gpointer user_data)
{
  FrameCallback *callback = static_cast<FrameCallback *> (user_data);

  if (!python_enter ())
    return;

  const gsize size = data != NULL ? zel_camera_get_recording_frame_size (callback->camera) : 0;
  PyGILState_STATE state = PyGILState_Ensure ();
  PyObject *frame = PyByteArray_FromStringAndSize ((const char *) data, (Py_ssize_t) size);
  /* Held here: a callback that drops the camera frees @callback. */
  PyObject *deliver = Py_NewRef (callback->deliver);
  PyObject *result = NULL;

  if (frame != NULL)
    {
      FrameCallback *outer = current_callback;

      current_callback = callback;
      result = PyObject_CallOneArg (deliver, frame);
      current_callback = outer;
      Py_DECREF (frame);
    }
  if (result == NULL)
    PyErr_WriteUnraisable (deliver);
  Py_XDECREF (result);
  Py_DECREF (deliver);
  PyGILState_Release (state);
  python_leave ();
}

/* Runs where the camera goes, on any thread, with or without the
 * interpreter lock. */
static void
frame_callback_free (gpointer data)
{
  FrameCallback *callback = static_cast<FrameCallback *> (data);

  g_mutex_lock (&callbacks_lock);
  callbacks = g_list_remove (callbacks, callback);
  g_mutex_unlock (&callbacks_lock);
  g_weak_ref_clear (&callback->alive);

  /* After the exit the function is the interpreter's to drop, if still there. */
  if (callback->deliver != NULL && python_enter ())
    {
      PyGILState_STATE state = PyGILState_Ensure ();

      Py_DECREF (callback->deliver);
      PyGILState_Release (state);
      python_leave ();
    }
  g_free (callback);
}

static void
change_lock_free (gpointer data)
{
  g_mutex_clear (static_cast<GMutex *> (data));
  g_free (data);
}

/* Serialises the changes of one camera's callback from several threads,
 * each a change of the grab function and then of the data that holds the
 * callback. Made with the interpreter lock held, which orders that. */
static GMutex *
change_lock (ZelCamera *camera)
{
  GMutex *lock = static_cast<GMutex *> (g_object_get_qdata (G_OBJECT (camera), change_lock_quark));

  if (lock == NULL)
    {
      lock = g_new0 (GMutex, 1);
      g_mutex_init (lock);
      g_object_set_qdata_full (G_OBJECT (camera), change_lock_quark, lock, change_lock_free);
    }
  return lock;
}

/* set_frame_callback(camera, deliver): @deliver receives a bytearray copy
 * of every frame of an asynchronous recording; None clears it. */
static PyObject *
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
  if (zel_camera_is_recording (camera))
    {
      PyErr_SetString (PyExc_RuntimeError, "the frame callback cannot change during a recording");
      return NULL;
    }
  if (current_callback != NULL && current_callback->camera == camera)
    {
      PyErr_SetString (PyExc_RuntimeError,
                       "the frame callback cannot change from inside itself");
      return NULL;
    }

  FrameCallback *callback = NULL;
  if (deliver != Py_None)
    {
      callback = g_new0 (FrameCallback, 1);
      callback->camera = camera;
      g_weak_ref_init (&callback->alive, camera);
      callback->deliver = Py_NewRef (deliver);
    }

  const ZelCameraGrabFunc func = callback != NULL ? on_frame : NULL;
  GMutex *lock = change_lock (camera);
  gboolean changed;

  /* Waits for the delivery thread of a recording that its callback
   * stopped, which may want the interpreter lock; taken without it. */
  Py_BEGIN_ALLOW_THREADS
  g_mutex_lock (lock);
  if (!zel_camera_is_recording (camera))
    zel_camera_set_grab_func (camera, func, callback);
  /* A recording that another thread started since the test keeps the
   * old callback, which must then stay. */
  changed = camera->grab_callback == func && camera->user_data == callback;
  Py_END_ALLOW_THREADS

  if (!changed)
    {
      g_mutex_unlock (lock);
      if (callback != NULL)
        {
          g_weak_ref_clear (&callback->alive);
          Py_DECREF (callback->deliver);
          g_free (callback);
        }
      PyErr_SetString (PyExc_RuntimeError, "the frame callback cannot change during a recording");
      return NULL;
    }

  /* No thread runs the old callback now: it can go. */
  g_object_set_qdata_full (G_OBJECT (camera), frame_callback_quark, callback,
                           callback != NULL ? frame_callback_free : NULL);
  if (callback != NULL)
    {
      g_mutex_lock (&callbacks_lock);
      callbacks = g_list_prepend (callbacks, callback);
      g_mutex_unlock (&callbacks_lock);
    }
  g_mutex_unlock (lock);
  Py_RETURN_NONE;
}

/* get_frame_callback(camera): what set_frame_callback() gave, or None. */
static PyObject *
zel_get_frame_callback (PyObject *module,
                        PyObject *object)
{
  (void) module;
  ZelCamera *camera = camera_from_object (object);

  if (camera == NULL)
    return NULL;

  FrameCallback *callback =
    static_cast<FrameCallback *> (g_object_get_qdata (G_OBJECT (camera), frame_callback_quark));
  return Py_NewRef (callback != NULL && callback->deliver != NULL ? callback->deliver : Py_None);
}

/* start_recording(camera): starts a recording, never while another thread
 * changes the frame callback. Inside the camera's own callback (where the
 * camera refuses a start) the lock is not taken: a change on another
 * thread may hold it while it waits for that callback to return. */
static PyObject *
zel_start_recording (PyObject *module,
                     PyObject *object)
{
  (void) module;
  ZelCamera *camera = camera_from_object (object);
  GError *error = NULL;
  gboolean started;

  if (camera == NULL)
    return NULL;

  GMutex *lock = current_callback != NULL && current_callback->camera == camera
                   ? NULL : change_lock (camera);
  Py_BEGIN_ALLOW_THREADS
  if (lock != NULL)
    g_mutex_lock (lock);
  started = zel_camera_start_recording (camera, &error);
  if (lock != NULL)
    g_mutex_unlock (lock);
  Py_END_ALLOW_THREADS
  if (!started)
    {
      pyg_error_check (&error);
      return NULL;
    }
  Py_RETURN_TRUE;
}

/* stop_recording(camera): stops the recording with the interpreter lock
 * released, since the stop waits for a callback that may want it. */
static PyObject *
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
      pyg_error_check (&error);
      return NULL;
    }
  Py_RETURN_NONE;
}

/* stop_all(): at interpreter exit, while the interpreter still runs,
 * closes the way in for frame callbacks, stops every recording that would
 * call into Python, waits for the calls inside, and drops the callbacks'
 * functions. Later recordings deliver to no Python function. */
static PyObject *
zel_stop_all (PyObject *module,
              PyObject *unused)
{
  (void) module;
  (void) unused;
  GPtrArray *cameras = g_ptr_array_new_with_free_func (g_object_unref);

  g_mutex_lock (&python_gate_lock);
  python_gate_closed = TRUE;
  g_mutex_unlock (&python_gate_lock);

  g_mutex_lock (&callbacks_lock);
  for (GList *l = callbacks; l != NULL; l = l->next)
    {
      /* Empty for a camera that is going: its own stop runs there. */
      gpointer camera = g_weak_ref_get (&static_cast<FrameCallback *> (l->data)->alive);

      if (camera != NULL)
        g_ptr_array_add (cameras, camera);
    }
  g_mutex_unlock (&callbacks_lock);

  Py_BEGIN_ALLOW_THREADS
  for (guint i = 0; i < cameras->len; i++)
    {
      ZelCamera *camera = ZEL_CAMERA (g_ptr_array_index (cameras, i));

      if (zel_camera_is_recording (camera))
        zel_camera_stop_recording (camera, NULL);
    }
  g_mutex_lock (&python_gate_lock);
  while (python_calls_inside > python_calls_inside_here)
    g_cond_wait (&python_gate_left, &python_gate_lock);
  g_mutex_unlock (&python_gate_lock);
  Py_END_ALLOW_THREADS

  /* No callback runs Python code any more: the functions can go, here,
   * where the interpreter lock is held. */
  GPtrArray *functions = g_ptr_array_new ();
  g_mutex_lock (&callbacks_lock);
  for (GList *l = callbacks; l != NULL; l = l->next)
    {
      FrameCallback *callback = static_cast<FrameCallback *> (l->data);

      if (callback->deliver != NULL)
        g_ptr_array_add (functions, g_steal_pointer (&callback->deliver));
    }
  g_mutex_unlock (&callbacks_lock);
  for (guint i = 0; i < functions->len; i++)
    Py_DECREF (static_cast<PyObject *> (g_ptr_array_index (functions, i)));
  g_ptr_array_unref (functions);

  Py_BEGIN_ALLOW_THREADS
  g_ptr_array_unref (cameras);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

/* set_from_text(camera, name, text): sets a property as zel-grab --set
 * does; ValueError with the library's message when it does not take. */
static PyObject *
zel_set_from_text (PyObject *module,
                   PyObject *const *args,
                   Py_ssize_t nargs)
{
  (void) module;
  const char *name, *text;

  if (nargs != 3 || !PyUnicode_Check (args[1]) || !PyUnicode_Check (args[2]))
    {
      PyErr_SetString (PyExc_TypeError, "set_from_text(camera, name, text)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  if (camera == NULL || (name = PyUnicode_AsUTF8 (args[1])) == NULL ||
      (text = PyUnicode_AsUTF8 (args[2])) == NULL)
    return NULL;

  g_autoptr (GError) error = NULL;
  if (!zel_camera_set_from_text (camera, name, text, &error))
    {
      PyErr_SetString (PyExc_ValueError, error->message);
      return NULL;
    }
  Py_RETURN_NONE;
}

/* @object as a value of @pspec's type, converted as PyGObject converts
 * property values; FALSE, with no Python error, when it is none. */
static gboolean
value_from_object (GParamSpec *pspec,
                   PyObject   *object,
                   GValue     *value)
{
  /* An enum or flags value, or an object, of another type: PyGObject
   * would only warn and take its number. */
  PyObject *gtype = PyObject_GetAttrString (object, "__gtype__");
  if (gtype != NULL)
    {
      GType type = pyg_type_from_object (gtype);

      Py_DECREF (gtype);
      if (type == G_TYPE_INVALID || !g_type_is_a (type, pspec->value_type))
        {
          PyErr_Clear ();
          return FALSE;
        }
    }
  PyErr_Clear ();

  g_value_init (value, pspec->value_type);
  if (pyg_value_from_pyobject (value, object) < 0)
    {
      PyErr_Clear ();
      g_value_unset (value);
      return FALSE;
    }
  return TRUE;
}

/* A Python number that is no enum or flags value, which the text path
 * reads exactly (PyGObject would cut 1.5 down to 1 for an integer). */
static gboolean
is_plain_number (PyObject *object)
{
  if (!PyNumber_Check (object))
    return FALSE;
  const int typed = PyObject_HasAttrString (object, "__gtype__");
  PyErr_Clear ();
  return !typed;
}

/* set_value(camera, name, value): sets a property from a Python value, with
 * the checks and messages of set_from_text(): booleans and numbers as
 * their text, except numbers for an enum or flags property; enum and flags
 * values, objects and anything else PyGObject takes for the property as
 * PyGObject converts them. */
static PyObject *
zel_set_value (PyObject *module,
               PyObject *const *args,
               Py_ssize_t nargs)
{
  (void) module;
  const char *name;

  if (nargs != 3 || !PyUnicode_Check (args[1]))
    {
      PyErr_SetString (PyExc_TypeError, "set_value(camera, name, value)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  PyObject *object = args[2];
  if (camera == NULL || (name = PyUnicode_AsUTF8 (args[1])) == NULL)
    return NULL;

  g_autoptr (GError) error = NULL;
  GParamSpec *pspec = zel_camera_find_settable (camera, name, &error);
  GType fundamental = pspec != NULL ? G_TYPE_FUNDAMENTAL (pspec->value_type) : G_TYPE_INVALID;
  GValue value = G_VALUE_INIT;

  if (pspec == NULL)
    ;
  else if (PyBool_Check (object))
    zel_camera_set_from_text (camera, name, object == Py_True ? "true" : "false", &error);
  else if (is_plain_number (object) && fundamental != G_TYPE_ENUM && fundamental != G_TYPE_FLAGS)
    {
      PyObject *text = PyObject_Str (object);
      const char *utf8 = text != NULL ? PyUnicode_AsUTF8 (text) : NULL;

      if (utf8 == NULL)
        {
          Py_XDECREF (text);
          return NULL;
        }
      zel_camera_set_from_text (camera, name, utf8, &error);
      Py_DECREF (text);
    }
  else if (value_from_object (pspec, object, &value))
    {
      zel_camera_set_value (camera, pspec, &value, &error);
      g_value_unset (&value);
    }
  else
    {
      PyObject *text = PyObject_Str (object);
      const char *shown = text != NULL ? PyUnicode_AsUTF8 (text) : NULL;

      PyErr_Clear ();
      zel_value_refuse (pspec, shown != NULL ? shown : Py_TYPE (object)->tp_name, &error);
      Py_XDECREF (text);
    }

  if (error != NULL)
    {
      PyErr_SetString (PyExc_ValueError, error->message);
      return NULL;
    }
  Py_RETURN_NONE;
}

/* time_c_grab(camera, rounds, out=None): seconds that @rounds grabs take
 * from C, into @out's memory or each into a new frame that is then freed:
 * the benchmark's measure of what Python adds, with the same destination
 * as the Python grab it is compared with. */
static PyObject *
zel_time_c_grab (PyObject *module,
                 PyObject *args)
{
  (void) module;
  PyObject *object, *out = Py_None;
  unsigned int rounds;

  if (!PyArg_ParseTuple (args, "OI|O", &object, &rounds, &out))
    return NULL;
  ZelCamera *camera = camera_from_object (object);
  if (camera == NULL)
    return NULL;

  Py_buffer view = {};
  if (out != Py_None)
    {
      if (PyObject_GetBuffer (out, &view, PyBUF_WRITABLE) < 0)
        return NULL;
      if ((gsize) view.len < zel_camera_get_frame_size (camera))
        {
          PyBuffer_Release (&view);
          PyErr_SetString (PyExc_ValueError, "out is smaller than a frame");
          return NULL;
        }
    }

  gint64 start, end;
  Py_BEGIN_ALLOW_THREADS
  start = g_get_monotonic_time ();
  for (guint i = 0; i < rounds; i++)
    {
      gpointer data = view.buf;

      zel_camera_grab (camera, &data, NULL);
      if (view.buf == NULL)
        g_free (data);
    }
  end = g_get_monotonic_time ();
  Py_END_ALLOW_THREADS
  if (out != Py_None)
    PyBuffer_Release (&view);
  return PyFloat_FromDouble ((end - start) / (double) G_USEC_PER_SEC);
}

static PyMethodDef zel_methods[] = {
  { "grab_array", (PyCFunction) (void (*) (void)) zel_grab_array, METH_FASTCALL,
    "grab_array(camera, out=None): the next frame as a numpy array" },
  { "set_frame_callback", (PyCFunction) (void (*) (void)) zel_set_frame_callback, METH_FASTCALL,
    "set_frame_callback(camera, deliver): deliver(bytearray) for every frame" },
  { "get_frame_callback", zel_get_frame_callback, METH_O,
    "get_frame_callback(camera): the deliver function, or None" },
  { "start_recording", zel_start_recording, METH_O,
    "start_recording(camera): starts, never while the frame callback changes" },
  { "stop_recording", zel_stop_recording, METH_O,
    "stop_recording(camera): stops with the interpreter lock released" },
  { "stop_all", zel_stop_all, METH_NOARGS,
    "stop_all(): stops every recording with a Python callback" },
  { "set_from_text", (PyCFunction) (void (*) (void)) zel_set_from_text, METH_FASTCALL,
    "set_from_text(camera, name, text): sets a property from text, checked" },
  { "set_value", (PyCFunction) (void (*) (void)) zel_set_value, METH_FASTCALL,
    "set_value(camera, name, value): sets a property from a value of its type, checked" },
  { "time_c_grab", zel_time_c_grab, METH_VARARGS,
    "time_c_grab(camera, rounds, out=None): seconds of that many grabs from C" },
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

  PyObject *numpy = PyImport_ImportModule ("numpy");
  if (numpy == NULL)
    return NULL;
  numpy_empty = PyObject_GetAttrString (numpy, "empty");
  Py_DECREF (numpy);
  if (numpy_empty == NULL)
    return NULL;
  dtype_names[1] = PyUnicode_FromString ("uint8");
  dtype_names[2] = PyUnicode_FromString ("uint16");

  frame_callback_quark = g_quark_from_static_string ("zel-python-frame-callback");
  change_lock_quark = g_quark_from_static_string ("zel-python-change-lock");
  return PyModule_Create (&zel_module);
}
