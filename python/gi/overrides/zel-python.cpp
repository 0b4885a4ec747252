/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * _zel: the native half of the Zel override. It takes frames from a
 * camera straight into numpy's memory as frame arrays (numpy arrays that
 * say which frame they hold), runs Python frame callbacks on the camera's
 * delivery thread, and releases the interpreter lock around every call
 * that may wait for that thread.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <pygobject.h>

#include <zel.h>

#include "zel-values.h"

#include <atomic>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#if PY_VERSION_HEX >= 0x030D0000
#define zel_py_is_finalizing() Py_IsFinalizing ()
#else
/* The same test, public only from Python 3.13 on. */
#define zel_py_is_finalizing() _Py_IsFinalizing ()
#endif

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
  /* Only the exit waits, once it closed the way. */
  if (python_gate_closed)
    g_cond_broadcast (&python_gate_left);
  g_mutex_unlock (&python_gate_lock);
}

/*
 * The Python thread state of a thread that Python did not start, a
 * camera's delivery thread, kept for the thread's life: made at its first
 * frame callback, its interpreter lock taken and given back frame by
 * frame, and dropped as the thread ends (the host and the plugins start a
 * delivery thread per recording). Making a state and dropping it for
 * every frame, as PyGILState_Ensure () and PyGILState_Release () do on
 * such a thread, costs an allocation of the interpreter's frame stack and
 * its release a frame, and forgets what the callback kept in the thread
 * (threading.local, context variables). A thread that Python knows uses
 * its own state. After the exit closed the way in, the state is left to
 * the interpreter, which frees every state as it finalizes.
 */
struct ThreadStateHere
{
  PyThreadState *state = NULL;

  ~ThreadStateHere ()
  {
    PyThreadState *own = state;

    state = NULL;
    if (own == NULL || !python_enter ())
      return;
    PyEval_RestoreThread (own);
    PyThreadState_Clear (own);
    PyThreadState_DeleteCurrent ();
    python_leave ();
  }
};

static thread_local ThreadStateHere thread_state_here;

/* How this thread holds the interpreter lock between python_lock () and
 * python_unlock (). */
struct PythonLock
{
  PyThreadState *own;       /* the state kept for this thread, or NULL */
  PyGILState_STATE state;   /* otherwise */
};

/* Takes the interpreter lock on a thread that may not be Python's, inside
 * python_enter (). */
static PythonLock
python_lock (void)
{
  PythonLock lock = { thread_state_here.state, PyGILState_UNLOCKED };

  if (lock.own == NULL && PyGILState_GetThisThreadState () == NULL)
    lock.own = thread_state_here.state = PyThreadState_New (PyInterpreterState_Main ());
  if (lock.own != NULL)
    PyEval_RestoreThread (lock.own);
  else
    lock.state = PyGILState_Ensure ();
  return lock;
}

static void
python_unlock (PythonLock lock)
{
  if (lock.own != NULL)
    PyEval_SaveThread ();
  else
    PyGILState_Release (lock.state);
}

/*
 * The cameras whose frame callback, or whose handlers of
 * "notify::is-recording" and "recording-ended", run on this thread,
 * innermost last. They run on the camera's delivery thread while another
 * thread may be waiting for that very thread inside a start or a change
 * of callback: from there a start must not wait for a change, and a
 * change is refused. Deeper nesting than the array holds is counted, not
 * recorded.
 */
enum RunningKind
{
  RUNNING_CALLBACK,
  RUNNING_NOTIFY,
  RUNNING_ENDED,
};

struct RunningHere
{
  struct
  {
    ZelCamera *camera;
    RunningKind kind;
  } entries[16];
  guint depth;
};

static thread_local RunningHere running_here;

static gboolean
runs_here_as (ZelCamera  *camera,
              RunningKind kind,
              gboolean    any_kind)
{
  for (guint i = 0; i < MIN (running_here.depth, G_N_ELEMENTS (running_here.entries)); i++)
    if (running_here.entries[i].camera == camera &&
        (any_kind || running_here.entries[i].kind == kind))
      return TRUE;
  return FALSE;
}

static gboolean
runs_here (ZelCamera *camera)
{
  return runs_here_as (camera, RUNNING_CALLBACK, TRUE);
}

static void
enter_camera (ZelCamera  *camera,
              RunningKind kind)
{
  /* "notify" does not recurse: an emission of another thread for the same
   * camera restarts the one under way here instead, which runs this
   * handler again before the handlers after it, which leave once. */
  if (kind == RUNNING_NOTIFY && runs_here_as (camera, kind, FALSE))
    return;
  if (running_here.depth < G_N_ELEMENTS (running_here.entries))
    running_here.entries[running_here.depth] = { camera, kind };
  running_here.depth++;
}

static void
leave_camera (void)
{
  if (running_here.depth > 0)
    running_here.depth--;
}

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

/* GLib.Error, the class of PyGObject's exceptions for a GError. */
static PyObject *glib_error;

/*
 * Raises @error as GLib.Error and frees it. A signal that came meanwhile
 * (Ctrl-C) raises its handler's exception instead: the handler would
 * otherwise run inside GLib.Error's constructor, whose failure PyGObject
 * reports as "Converting the GError failed". A handler that raises while
 * the error is made, too, has its exception stand. Under the interpreter
 * lock.
 */
static void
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

/* ---- Frame arrays ---- */

/* What a frame array knows of its frame; all zero for an array that holds
 * no frame. */
struct FrameMeta
{
  guint64 sequence;
  gint64 timestamp;
  gint64 arrival_time;
  guint64 camera_frame_id;
  guint64 missing;
  gint status;
  gint format;
  guint bits;
  guint x, y;
  gboolean known;    /* a frame's pixels, or computed from them in its shape */
  gboolean placed;   /* element [0, 0] lies at sensor column x, row y */
};

/* A subtype of numpy's ndarray whose instances carry a FrameMeta after
 * numpy's own fields; its size is settled at import, from numpy's. */
static PyTypeObject frame_array_type;
static Py_ssize_t frame_meta_offset;
static PyObject *ndarray_reduce, *ndarray_setstate, *ndarray_wrap;

static FrameMeta *
frame_meta (PyObject *array)
{
  return reinterpret_cast<FrameMeta *> (reinterpret_cast<char *> (array) + frame_meta_offset);
}

static gboolean
is_frame_array (PyObject *object)
{
  return PyObject_TypeCheck (object, &frame_array_type);
}

static void
frame_meta_from (FrameMeta       *meta,
                 const ZelFrame  *frame)
{
  *meta = FrameMeta {};
  meta->sequence = frame->sequence;
  meta->timestamp = frame->timestamp;
  meta->arrival_time = frame->arrival_time;
  meta->camera_frame_id = frame->camera_frame_id;
  meta->missing = frame->missing;
  meta->status = frame->status;
  meta->format = frame->format;
  meta->bits = frame->bits;
  meta->x = frame->x;
  meta->y = frame->y;
  meta->known = TRUE;
  meta->placed = TRUE;
}

static const gchar *
enum_nick (GType type,
           gint  value)
{
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (type));
  const GEnumValue *found = g_enum_get_value (klass, value);
  const gchar *nick = found != NULL ? found->value_nick : NULL;

  g_type_class_unref (klass);
  return nick;
}

/* The samples of a pixel of @format: three of a colour one (its last
 * axis in an array), one otherwise. */
static guint
frame_samples (ZelPixelFormat format)
{
  return format == ZEL_PIXEL_FORMAT_RGB8 || format == ZEL_PIXEL_FORMAT_BGR8 ? 3 : 1;
}

/* The bits of a sample of @format; 12 for two pixels in three bytes. */
static guint
frame_sample_bits (ZelPixelFormat format)
{
  return zel_pixel_format_get_bits_per_pixel (format) / frame_samples (format);
}

/* The dtype of frames in @format: uint8 or little-endian uint16, the
 * order of the camera's bytes; NULL with ValueError for packed pixels. */
static PyArray_Descr *
frame_descr (ZelPixelFormat format)
{
  switch (frame_sample_bits (format))
    {
    case 8:
      return PyArray_DescrFromType (NPY_UINT8);
    case 16:
      {
        PyArray_Descr *descr = PyArray_DescrFromType (NPY_UINT16);
#if G_BYTE_ORDER == G_BIG_ENDIAN
        PyArray_Descr *little = PyArray_DescrNewByteorder (descr, NPY_LITTLE);

        Py_DECREF (descr);
        descr = little;
#endif
        return descr;
      }
    default:
      {
        const gchar *nick = enum_nick (zel_pixel_format_get_type (), format);
        /* PyErr_Format() takes a format of ASCII alone. */
        g_autofree gchar *message =
          g_strdup_printf ("frames of pixel format “%s” have no numpy array form",
                           nick != NULL ? nick : "?");

        PyErr_SetString (PyExc_ValueError, message);
        return NULL;
      }
    }
}

/* A frame array that views @frame's rows, whose memory @owner holds;
 * steals @owner. */
static PyObject *
frame_array_view (const ZelFrame *frame,
                  PyObject       *owner)
{
  PyArray_Descr *descr = frame_descr (frame->format);
  if (descr == NULL)
    {
      Py_DECREF (owner);
      return NULL;
    }

  /* Rows, pixels, and a colour pixel's samples. */
  const npy_intp samples = (npy_intp) frame_samples (frame->format);
  const npy_intp dims[3] = { (npy_intp) frame->height, (npy_intp) frame->width, samples };
  const npy_intp strides[3] = { (npy_intp) frame->stride, samples * descr->elsize,
                                (npy_intp) descr->elsize };
  PyObject *array = PyArray_NewFromDescr (&frame_array_type, descr, samples > 1 ? 3 : 2, dims,
                                          strides, frame->data, NPY_ARRAY_WRITEABLE, NULL);
  if (array == NULL || PyArray_SetBaseObject ((PyArrayObject *) array, owner) < 0)
    {
      if (array == NULL)
        Py_DECREF (owner);
      Py_XDECREF (array);
      return NULL;
    }
  PyArray_UpdateFlags ((PyArrayObject *) array, NPY_ARRAY_UPDATE_ALL);
  frame_meta_from (frame_meta (array), frame);
  return array;
}

/* Frames of so many bytes and more are copied without the interpreter lock. */
#define UNLOCKED_COPY_BYTES (64 * 1024)

/* A frame array of its own holding a copy of @frame's rows, packed. */
static PyObject *
frame_array_copy (const ZelFrame *frame)
{
  PyArray_Descr *descr = frame_descr (frame->format);
  if (descr == NULL)
    return NULL;

  const npy_intp samples = (npy_intp) frame_samples (frame->format);
  const npy_intp dims[3] = { (npy_intp) frame->height, (npy_intp) frame->width, samples };
  PyObject *array = PyArray_NewFromDescr (&frame_array_type, descr, samples > 1 ? 3 : 2, dims,
                                          NULL, NULL, 0, NULL);
  if (array == NULL)
    return NULL;

  guint8 *rows = (guint8 *) PyArray_DATA ((PyArrayObject *) array);
  const gsize row = (gsize) frame->width * (gsize) samples *
                    PyArray_ITEMSIZE ((PyArrayObject *) array);
  auto copy = [&] {
    for (guint y = 0; y < frame->height; y++)
      memcpy (rows + y * row, frame->data + y * frame->stride, row);
  };

  /* Nobody else sees the array yet. */
  if (row * frame->height >= UNLOCKED_COPY_BYTES)
    {
      Py_BEGIN_ALLOW_THREADS
      copy ();
      Py_END_ALLOW_THREADS
    }
  else
    copy ();
  frame_meta_from (frame_meta (array), frame);
  return array;
}

/* The addresses that @array's elements span, [*low, *high); empty for an
 * array without elements. */
static void
array_span (PyArrayObject *array,
            const char   **low,
            const char   **high)
{
  const char *data = (const char *) PyArray_DATA (array);
  const npy_intp *dims = PyArray_DIMS (array);
  const npy_intp *strides = PyArray_STRIDES (array);

  *low = *high = data;
  for (int i = 0; i < PyArray_NDIM (array); i++)
    {
      if (dims[i] == 0)
        {
          *high = *low = data;
          return;
        }
      if (strides[i] < 0)
        *low += (dims[i] - 1) * strides[i];
      else
        *high += (dims[i] - 1) * strides[i];
    }
  *high += PyArray_ITEMSIZE (array);
}

/* Where @view, a view into @source, has its element [0, 0] relative to
 * @source's: FALSE unless both are of one item size, @source a frame's
 * rows of pixels (2-D, or 3-D with a colour pixel's samples one item
 * apart on its last axis, the pixels one pixel apart), and @view a
 * rectangle of them inside @source with the same strides: all of a colour
 * pixel's samples or a run of them (3-D), or one of them (2-D, a colour
 * plane). */
static gboolean
view_corner (PyArrayObject *view,
             PyArrayObject *source,
             guint         *column,
             guint         *row)
{
  const int ndim = PyArray_NDIM (source);
  if ((ndim != 2 && ndim != 3) || PyArray_NDIM (view) < 2 || PyArray_NDIM (view) > ndim ||
      PyArray_ITEMSIZE (view) != PyArray_ITEMSIZE (source))
    return FALSE;

  const npy_intp *strides = PyArray_STRIDES (source);
  const npy_intp *dims = PyArray_DIMS (source);
  const npy_intp item = PyArray_ITEMSIZE (source);
  const npy_intp samples = ndim == 3 ? dims[2] : 1;
  if ((ndim == 3 && strides[2] != item) || strides[1] != samples * item || strides[0] <= 0)
    return FALSE;
  for (int i = 0; i < PyArray_NDIM (view); i++)
    if (PyArray_STRIDES (view)[i] != strides[i])
      return FALSE;

  const npy_intp offset = (const char *) PyArray_DATA (view) - (const char *) PyArray_DATA (source);
  if (offset < 0 || offset % strides[0] % item != 0)
    return FALSE;
  const npy_intp y = offset / strides[0], x = offset % strides[0] / strides[1];
  const npy_intp sample = offset % strides[0] % strides[1] / item;
  const npy_intp view_samples = PyArray_NDIM (view) == 3 ? PyArray_DIMS (view)[2] : 1;
  if (y + PyArray_DIMS (view)[0] > dims[0] || x + PyArray_DIMS (view)[1] > dims[1] ||
      sample + view_samples > samples)
    return FALSE;
  *column = (guint) x;
  *row = (guint) y;
  return TRUE;
}

/* __array_finalize__(obj): what a new array keeps of the frame array it
 * comes from. A view into its pixels keeps which frame it is, and where it
 * lies on the sensor when it is a rectangle of them; an array of the same
 * shape in memory of its own (a copy, a result of arithmetic) keeps all;
 * anything else is no frame. */
static PyObject *
frame_array_finalize (PyObject *self,
                      PyObject *obj)
{
  FrameMeta *meta = frame_meta (self);

  *meta = FrameMeta {};
  if (!is_frame_array (obj) || !frame_meta (obj)->known)
    Py_RETURN_NONE;

  PyArrayObject *array = (PyArrayObject *) self, *source = (PyArrayObject *) obj;
  const char *low, *high;
  const char *data = (const char *) PyArray_DATA (array);
  guint column, row;

  array_span (source, &low, &high);
  if (data >= low && data < high)
    {
      *meta = *frame_meta (obj);
      meta->placed = meta->placed && view_corner (array, source, &column, &row);
      if (meta->placed)
        {
          meta->x += column;
          meta->y += row;
        }
    }
  else if (PyArray_NDIM (array) == PyArray_NDIM (source) &&
           memcmp (PyArray_DIMS (array), PyArray_DIMS (source),
                   sizeof (npy_intp) * PyArray_NDIM (array)) == 0)
    *meta = *frame_meta (obj);
  Py_RETURN_NONE;
}

/* __array_wrap__(arr, context=None, return_scalar=False): a result of no
 * dimensions (a sum, a maximum) is a plain numpy scalar. */
static PyObject *
frame_array_wrap (PyObject *self,
                  PyObject *args)
{
  PyObject *array, *context = Py_None, *return_scalar = Py_False;

  if (!PyArg_ParseTuple (args, "O|OO:__array_wrap__", &array, &context, &return_scalar))
    return NULL;
  if (PyArray_Check (array) &&
      (PyArray_NDIM ((PyArrayObject *) array) == 0 || PyObject_IsTrue (return_scalar) == 1))
    return PyArray_Return ((PyArrayObject *) Py_NewRef (array));
  return PyObject_CallFunctionObjArgs (ndarray_wrap, self, array, context, NULL);
}

/* The state that pickles a frame array: numpy's, then the frame's. */
#define META_STATE_FORMAT "iiKLLKKiiIII"

static PyObject *
frame_array_reduce (PyObject *self,
                    PyObject *unused)
{
  (void) unused;
  PyObject *reduced = PyObject_CallOneArg (ndarray_reduce, self);

  if (reduced == NULL)
    return NULL;
  if (!PyTuple_Check (reduced) || PyTuple_GET_SIZE (reduced) != 3)
    {
      Py_DECREF (reduced);
      PyErr_SetString (PyExc_TypeError, "ndarray.__reduce__ gave no (function, arguments, state)");
      return NULL;
    }

  const FrameMeta *m = frame_meta (self);
  PyObject *result = Py_BuildValue ("(OO(O(" META_STATE_FORMAT ")))", PyTuple_GET_ITEM (reduced, 0),
                                    PyTuple_GET_ITEM (reduced, 1), PyTuple_GET_ITEM (reduced, 2),
                                    m->known, m->placed, (unsigned long long) m->sequence,
                                    (long long) m->timestamp, (long long) m->arrival_time,
                                    (unsigned long long) m->camera_frame_id,
                                    (unsigned long long) m->missing, m->status, m->format, m->bits,
                                    m->x, m->y);
  Py_DECREF (reduced);
  return result;
}

static PyObject *
frame_array_setstate (PyObject *self,
                      PyObject *state)
{
  if (!PyTuple_Check (state) || PyTuple_GET_SIZE (state) != 2 ||
      !PyTuple_Check (PyTuple_GET_ITEM (state, 1)))
    /* A plain array's state. */
    return PyObject_CallFunctionObjArgs (ndarray_setstate, self, state, NULL);

  int known, placed, status, format;
  unsigned long long sequence, camera_frame_id, missing;
  long long timestamp, arrival_time;
  unsigned int bits, x, y;

  if (!PyArg_ParseTuple (PyTuple_GET_ITEM (state, 1), META_STATE_FORMAT ";not a frame array's state",
                         &known, &placed, &sequence, &timestamp, &arrival_time, &camera_frame_id,
                         &missing, &status, &format, &bits, &x, &y))
    return NULL;
  if (known && (enum_nick (zel_frame_status_get_type (), status) == NULL ||
                enum_nick (zel_pixel_format_get_type (), format) == NULL))
    {
      PyErr_SetString (PyExc_ValueError, "not a frame array's state: no such status or format");
      return NULL;
    }

  PyObject *done = PyObject_CallFunctionObjArgs (ndarray_setstate, self, PyTuple_GET_ITEM (state, 0),
                                                 NULL);
  if (done == NULL)
    return NULL;
  Py_DECREF (done);

  FrameMeta *meta = frame_meta (self);
  *meta = FrameMeta {};
  if (known)
    {
      meta->known = TRUE;
      meta->placed = placed != 0;
      meta->sequence = sequence;
      meta->timestamp = timestamp;
      meta->arrival_time = arrival_time;
      meta->camera_frame_id = camera_frame_id;
      meta->missing = missing;
      meta->status = status;
      meta->format = format;
      meta->bits = bits;
      meta->x = x;
      meta->y = y;
    }
  Py_RETURN_NONE;
}

enum MetaField
{
  FIELD_SEQUENCE,
  FIELD_TIMESTAMP,
  FIELD_ARRIVAL_TIME,
  FIELD_CAMERA_FRAME_ID,
  FIELD_STATUS,
  FIELD_MISSING,
  FIELD_X,
  FIELD_Y,
  FIELD_FORMAT,
  FIELD_BITS,
};

static PyObject *
frame_array_get (PyObject *self,
                 void     *closure)
{
  const FrameMeta *meta = frame_meta (self);
  const auto field = (MetaField) GPOINTER_TO_INT (closure);

  if (!meta->known || ((field == FIELD_X || field == FIELD_Y) && !meta->placed))
    Py_RETURN_NONE;
  switch (field)
    {
    case FIELD_SEQUENCE:
      return PyLong_FromUnsignedLongLong (meta->sequence);
    case FIELD_TIMESTAMP:
      if (meta->timestamp == ZEL_FRAME_TIME_NONE)
        Py_RETURN_NONE;
      return PyLong_FromLongLong (meta->timestamp);
    case FIELD_ARRIVAL_TIME:
      return PyLong_FromLongLong (meta->arrival_time);
    case FIELD_CAMERA_FRAME_ID:
      if (meta->camera_frame_id == ZEL_FRAME_ID_NONE)
        Py_RETURN_NONE;
      return PyLong_FromUnsignedLongLong (meta->camera_frame_id);
    case FIELD_STATUS:
      return pyg_enum_from_gtype (zel_frame_status_get_type (), meta->status);
    case FIELD_MISSING:
      return PyLong_FromUnsignedLongLong (meta->missing);
    case FIELD_X:
      return PyLong_FromUnsignedLong (meta->x);
    case FIELD_Y:
      return PyLong_FromUnsignedLong (meta->y);
    case FIELD_FORMAT:
      return pyg_enum_from_gtype (zel_pixel_format_get_type (), meta->format);
    case FIELD_BITS:
      return PyLong_FromUnsignedLong (meta->bits);
    }
  Py_RETURN_NONE;
}

#define FRAME_FIELD(name, field, doc) \
  { name, frame_array_get, NULL, (char *) doc, GINT_TO_POINTER (field) }

static PyGetSetDef frame_array_getset[] = {
  FRAME_FIELD ("sequence", FIELD_SEQUENCE,
               "The frame's number, counted by the host for each camera from 0 across its "
               "recordings, grabs and callbacks alike: a gap is a frame nobody received."),
  FRAME_FIELD ("timestamp", FIELD_TIMESTAMP,
               "When the camera took the frame, in nanoseconds of the camera's own clock, or None "
               "when the camera does not say."),
  FRAME_FIELD ("arrival_time", FIELD_ARRIVAL_TIME,
               "When the frame reached the host, in nanoseconds of CLOCK_MONOTONIC, the clock of "
               "time.monotonic_ns()."),
  FRAME_FIELD ("camera_frame_id", FIELD_CAMERA_FRAME_ID,
               "The camera's own number of the frame, or None when it does not number them."),
  FRAME_FIELD ("status", FIELD_STATUS, "Whether the frame is whole: a Zel.FrameStatus."),
  FRAME_FIELD ("missing", FIELD_MISSING,
               "The number of bytes of an incomplete frame that did not arrive; 0 for a whole one."),
  FRAME_FIELD ("x", FIELD_X,
               "The sensor column of the array's element [0, 0], or None when the array is no "
               "rectangle of the sensor."),
  FRAME_FIELD ("y", FIELD_Y, "The sensor row of the array's element [0, 0], or None."),
  FRAME_FIELD ("format", FIELD_FORMAT, "How the camera stored the pixels: a Zel.PixelFormat."),
  FRAME_FIELD ("bits", FIELD_BITS, "The number of significant bits of a pixel."),
  { NULL, NULL, NULL, NULL, NULL },
};

static PyMethodDef frame_array_methods[] = {
  { "__array_finalize__", frame_array_finalize, METH_O,
    "What an array made from a frame array keeps of its frame." },
  { "__array_wrap__", frame_array_wrap, METH_VARARGS,
    "Results of numpy functions; those of no dimensions as plain scalars." },
  { "__reduce__", frame_array_reduce, METH_NOARGS, "Pickles the pixels and the frame's metadata." },
  { "__setstate__", frame_array_setstate, METH_O, "Unpickles what __reduce__ gave." },
  { NULL, NULL, 0, NULL },
};

static const char frame_array_doc[] =
  "A numpy array of a camera's frame, of shape (height, width), or (height, width, 3) for "
  "colour (the samples in the pixel format's order: RGB8 red first, BGR8 blue first), that "
  "says which frame it holds.\n\n"
  "Attributes: sequence, timestamp, arrival_time, camera_frame_id, status, missing, x, y, "
  "format and bits, as ZelFrame has them; None where the camera does not say, and all None "
  "for an array that holds no frame.\n\n"
  "A view into the frame's pixels (a slice, a transposition, a row) keeps which frame it "
  "is; x and y follow a slice of step 1 to its own corner (with all of a colour pixel's "
  "samples, some, or one: a colour plane), and are None for other views. "
  "An array of the same shape computed from it (a copy, arithmetic, astype) keeps "
  "everything. Other results (a reduction, a stack) are no frame; those of no dimensions "
  "are plain scalars. Frame arrays pickle with their metadata, and np.asarray() gives a "
  "plain ndarray of the same memory.";

static gboolean
frame_array_type_init (void)
{
  ndarray_reduce = PyObject_GetAttrString ((PyObject *) &PyArray_Type, "__reduce__");
  ndarray_setstate = PyObject_GetAttrString ((PyObject *) &PyArray_Type, "__setstate__");
  ndarray_wrap = PyObject_GetAttrString ((PyObject *) &PyArray_Type, "__array_wrap__");
  if (ndarray_reduce == NULL || ndarray_setstate == NULL || ndarray_wrap == NULL)
    return FALSE;

  const Py_ssize_t align = alignof (FrameMeta);
  frame_meta_offset = (PyArray_Type.tp_basicsize + align - 1) / align * align;

  /* As PyVarObject_HEAD_INIT sets a static type's header. */
  Py_SET_REFCNT ((PyObject *) &frame_array_type, 1);
  frame_array_type.tp_name = "gi.repository.Zel.FrameArray";
  frame_array_type.tp_basicsize = frame_meta_offset + (Py_ssize_t) sizeof (FrameMeta);
  frame_array_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  frame_array_type.tp_doc = frame_array_doc;
  frame_array_type.tp_methods = frame_array_methods;
  frame_array_type.tp_getset = frame_array_getset;
  frame_array_type.tp_base = &PyArray_Type;
  return PyType_Ready (&frame_array_type) == 0;
}

/* ---- Cameras as the override sees them ---- */

/*
 * What the override keeps of each camera it meets, as the camera's data:
 * the Python frame callback, the lock that orders its changes with the
 * starts, the layout of the running recording, and the condition that
 * waits for the end of a recording sleep on. Made before the first Python
 * handler is connected, so that its own handlers run first.
 */
struct CameraRecord
{
  ZelCamera *camera;       /* not a reference: the camera owns this */
  GWeakRef alive;          /* the camera, for the stop at exit; empty once it goes */
  GMutex change_lock;      /* held by a change of callback and a start */
  /* Under the interpreter lock: */
  PyObject *deliver;       /* called with a frame array; NULL for none, or after the exit */
  gboolean unconvertible_reported;   /* a frame that has no array form, this recording */

  GMutex lock;             /* for the rest */
  GCond changed;           /* is-recording changed, or an end's handlers are done */
  gboolean layout_valid;   /* @layout describes the running recording's frames */
  ZelFrame layout;
  /* Ends and stops as the waits tell them apart (see recording_settled ()). */
  guint ending;            /* emissions of "recording-ended" under way */
  guint64 ends;            /* emissions of "recording-ended" done */
  gboolean idle_seen;      /* is-recording turned FALSE since the record was made */
  gboolean idle_notifying; /* ... and its handlers run */
  gboolean idle_by_stop;   /* ... last by a stop of the override */
  guint64 ends_at_idle;    /* @ends then */
  gint64 idle_at;          /* when its handlers were done */
};

static GQuark record_quark;
/* Every record, for the stop at exit; also orders their making. */
static GMutex records_lock;
static GList *records;

/* The camera that the override stops on this thread, if any. */
static thread_local ZelCamera *stopping_here;

static void
record_on_notify (ZelCamera  *camera,
                  GParamSpec *pspec,
                  gpointer    user_data)
{
  (void) pspec;
  auto *record = static_cast<CameraRecord *> (user_data);
  ZelFrame layout;
  const gboolean recording = zel_camera_is_recording (camera);
  /* Read as the recording starts: what the region properties say later
   * is not what the recording shows. */
  const gboolean valid = recording && zel_camera_get_region_layout (camera, &layout, NULL);

  enter_camera (camera, RUNNING_NOTIFY);
  g_mutex_lock (&record->lock);
  record->layout_valid = valid;
  if (valid)
    record->layout = layout;
  if (!recording)
    {
      record->idle_seen = TRUE;
      record->idle_notifying = TRUE;
      record->idle_by_stop = stopping_here == camera;
      record->ends_at_idle = record->ends;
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
      record->idle_at = g_get_monotonic_time ();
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

static CameraRecord *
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
static PyObject *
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

/* ---- Frame callbacks ---- */

static void
on_frame (ZelCamera      *camera,
          const ZelFrame *frame,
          gpointer        user_data)
{
  auto *record = static_cast<CameraRecord *> (user_data);

  if (!python_enter ())
    return;

  const PythonLock lock = python_lock ();
  /* Held here: a callback that drops the camera frees @record. */
  PyObject *deliver = Py_XNewRef (record->deliver);

  if (deliver != NULL)
    {
      /* The camera reuses its buffer after the call: the array is a copy. */
      PyObject *array = frame_array_copy (frame);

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
 * with a copy of every frame of an asynchronous recording; None clears it. */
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
static PyObject *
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

/* ---- Recordings ---- */

/* start_recording(camera): starts a recording, never while another thread
 * changes the frame callback. From the camera's own callback or handlers
 * (where the camera refuses a start) the lock is not taken: a change on
 * another thread may hold it while it waits for this very thread. */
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

/* A stop that its is-recording notification can tell from an end. */
static gboolean
stop_marked (ZelCamera *camera,
             GError   **error)
{
  ZelCamera *outer = stopping_here;

  stopping_here = camera;
  const gboolean stopped = zel_camera_stop_recording (camera, error);
  stopping_here = outer;
  return stopped;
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
  stopped = stop_marked (camera, &error);
  Py_END_ALLOW_THREADS
  if (!stopped)
    {
      raise_gerror (&error);
      return NULL;
    }
  Py_RETURN_NONE;
}

/* How long a wait sleeps before it looks for a signal (Ctrl-C) to raise. */
#define WAIT_SLICE_US (50 * 1000)
/* How long after is-recording turned FALSE, other than by the override's
 * stop, a wait looks out for "recording-ended": the camera's thread emits
 * it right after the notification's handlers. */
#define END_GRACE_US (100 * 1000)

/* Whether the camera records no more and the handlers of a recording that
 * ended by itself are done; under @record's lock. A wait that returns
 * lets its caller read what those handlers left. The notification of an
 * end comes before "recording-ended", and tells nothing of which it is;
 * only a stop of the override says so. */
static gboolean
recording_settled (ZelCamera    *camera,
                   CameraRecord *record,
                   gint64        now,
                   gint64       *wake)
{
  if (zel_camera_is_recording (camera) || record->ending > 0 || record->idle_notifying)
    return FALSE;
  if (!record->idle_seen || record->idle_by_stop || record->ends != record->ends_at_idle)
    return TRUE;
  if (now >= record->idle_at + END_GRACE_US)
    return TRUE;
  *wake = MIN (*wake, record->idle_at + END_GRACE_US);
  return FALSE;
}

/* wait_recording(camera, timeout=None): True once the camera records no
 * more, False when @timeout seconds passed first. */
static PyObject *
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
      for (;;)
        {
          const gint64 now = g_get_monotonic_time ();
          gint64 wake = slice_end;

          /* Every change that it looks at is broadcast under the lock. */
          if ((over = recording_settled (camera, record, now, &wake)) || now >= slice_end)
            break;
          g_cond_wait_until (&record->changed, &record->lock, wake);
        }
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

/* stop_all(): at interpreter exit, while the interpreter still runs,
 * closes the way in for frame callbacks, stops every recording of a
 * camera that the override met, waits for the calls inside, and drops
 * the callbacks' functions. Later recordings deliver to no Python
 * function. */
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

  g_mutex_lock (&records_lock);
  for (GList *l = records; l != NULL; l = l->next)
    {
      /* Empty for a camera that is going: its own stop runs there. */
      gpointer camera = g_weak_ref_get (&static_cast<CameraRecord *> (l->data)->alive);

      if (camera != NULL)
        g_ptr_array_add (cameras, camera);
    }
  g_mutex_unlock (&records_lock);

  Py_BEGIN_ALLOW_THREADS
  for (guint i = 0; i < cameras->len; i++)
    {
      ZelCamera *camera = ZEL_CAMERA (g_ptr_array_index (cameras, i));

      if (zel_camera_is_recording (camera))
        stop_marked (camera, NULL);
    }
  g_mutex_lock (&python_gate_lock);
  while (python_calls_inside > python_calls_inside_here)
    g_cond_wait (&python_gate_left, &python_gate_lock);
  g_mutex_unlock (&python_gate_lock);
  Py_END_ALLOW_THREADS

  /* No callback runs Python code any more: the functions can go, here,
   * where the interpreter lock is held. */
  GPtrArray *functions = g_ptr_array_new ();
  g_mutex_lock (&records_lock);
  for (GList *l = records; l != NULL; l = l->next)
    {
      auto *record = static_cast<CameraRecord *> (l->data);

      if (record->deliver != NULL)
        g_ptr_array_add (functions, g_steal_pointer (&record->deliver));
    }
  g_mutex_unlock (&records_lock);
  for (guint i = 0; i < functions->len; i++)
    Py_DECREF (static_cast<PyObject *> (g_ptr_array_index (functions, i)));
  g_ptr_array_unref (functions);

  Py_BEGIN_ALLOW_THREADS
  g_ptr_array_unref (cameras);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

/* ---- Grabs that Ctrl-C interrupts ---- */

/*
 * Python runs the handlers of signals on the main thread only, between
 * its own steps: a grab there that waits for a frame (a camera that waits
 * for a trigger) would raise Ctrl-C's KeyboardInterrupt only after the
 * camera's own timeout. So a grab on the main thread listens for SIGINT.
 * The override's hook takes the place of the interpreter's own C handler
 * of SIGINT, which it calls first, and then writes the signal's number to
 * a pipe; a thread of the override reads it and cancels the grab. The
 * grab then runs Python's handlers: one that raises ends the grab with
 * its exception. Otherwise the grab takes up again on a thread of its
 * own, so that no further signal cancels it: the main thread waits for
 * it and runs the handlers of the signals that come meanwhile, those of
 * SIGINT at once and the others within WAIT_SLICE_US.
 *
 * The hook is set by the first grab that listens, and again by a grab
 * that finds that signal.signal() set the interpreter's handler back; it
 * takes the place of no other handler (SIG_DFL, SIG_IGN, another
 * library's). A grab that no signal meets costs one sigaction() call and
 * a cancellable.
 */
struct GrabJob
{
  ZelCamera *camera;
  ZelFrame *frame;
  gpointer data;
  gsize size;
  GCancellable *cancellable;
  GError *error;
  gboolean grabbed;
  /* Under signal_watch.lock: */
  gboolean done;
  gboolean signalled;   /* SIGINT came since the main thread looked */
  GCond changed;
};

static struct
{
  GMutex lock;
  gboolean started;     /* the pipe and its reader, in this process */
  int pipe[2];          /* [0] read by the reader, [1] written by the hook */
  /* Under @lock: */
  GCancellable *grab;   /* cancelled by SIGINT: the main thread's grab */
  GrabJob *job;         /* woken by SIGINT: a grab on a thread of its own */
} signal_watch = { {}, FALSE, { -1, -1 }, NULL, NULL };

/* The interpreter's own handler of SIGINT, which the hook calls; set
 * before the hook takes its place, by the main thread. */
static struct sigaction python_sigint;

/* Where the hook writes: signal_watch.pipe[1] once started. */
static std::atomic<int> hook_fd { -1 };

/* The main thread's cancellable, reused grab after grab, and whether the
 * main thread listens now (a grab from a handler that a wait runs does
 * not): both under the interpreter lock. */
static GCancellable *main_cancellable;
static gboolean main_listening;

/* The thread that runs signal handlers, as Python has it. */
static unsigned long main_thread_ident;

static gboolean
runs_signal_handlers (void)
{
  return PyThread_get_thread_ident () == main_thread_ident &&
         PyThreadState_GetInterpreter (PyThreadState_Get ()) == PyInterpreterState_Main ();
}

static void
sigint_hook (int        signum,
             siginfo_t *info,
             void      *context)
{
  const int saved = errno;
  const char number = (char) signum;

  if (python_sigint.sa_flags & SA_SIGINFO)
    python_sigint.sa_sigaction (signum, info, context);
  else
    python_sigint.sa_handler (signum);
  const int fd = hook_fd.load ();
  if (fd >= 0 && write (fd, &number, 1) < 0)
    {
      /* A full pipe has a wake-up in it already. */
    }
  errno = saved;
}

static gboolean
is_hook (const struct sigaction *action)
{
  return (action->sa_flags & SA_SIGINFO) && action->sa_sigaction == sigint_hook;
}

/* Whether @action's handler is the interpreter's own: code of the file
 * that holds the interpreter. */
static gboolean
is_python_handler (const struct sigaction *action)
{
  const void *handler = action->sa_flags & SA_SIGINFO ? (const void *) action->sa_sigaction
                                                      : (const void *) action->sa_handler;
  Dl_info found, python;

  if (!(action->sa_flags & SA_SIGINFO) &&
      (action->sa_handler == SIG_DFL || action->sa_handler == SIG_IGN))
    return FALSE;
  return dladdr (handler, &found) != 0 &&
         dladdr ((const void *) &PyErr_CheckSignals, &python) != 0 &&
         found.dli_fbase == python.dli_fbase;
}

/* Whether the hook handles SIGINT now, set in the place of the
 * interpreter's handler if need be; on the main thread. */
static gboolean
sigint_hooked (void)
{
  struct sigaction current;

  if (sigaction (SIGINT, NULL, &current) < 0)
    return FALSE;
  if (is_hook (&current))
    return TRUE;
  if (!is_python_handler (&current))
    return FALSE;

  struct sigaction hook = current;
  hook.sa_sigaction = sigint_hook;
  hook.sa_flags = current.sa_flags | SA_SIGINFO;
  python_sigint = current;
  return sigaction (SIGINT, &hook, NULL) == 0;
}

static gpointer
signal_reader (gpointer data)
{
  const int fd = GPOINTER_TO_INT (data);
  char numbers[64];

  for (;;)
    {
      const ssize_t n = read (fd, numbers, sizeof numbers);

      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return NULL;
      g_mutex_lock (&signal_watch.lock);
      if (signal_watch.grab != NULL)
        g_cancellable_cancel (signal_watch.grab);
      if (signal_watch.job != NULL)
        {
          signal_watch.job->signalled = TRUE;
          g_cond_broadcast (&signal_watch.job->changed);
        }
      g_mutex_unlock (&signal_watch.lock);
    }
}

/* A child of fork () has no reader, and must not wake its parent's: the
 * interpreter's handler takes the hook's place again, and the child makes
 * a pipe and a reader of its own at its first grab that listens. Its main
 * thread is the one that forked. */
static void
signal_watch_after_fork (void)
{
  struct sigaction current;

  if (sigaction (SIGINT, NULL, &current) == 0 && is_hook (&current))
    sigaction (SIGINT, &python_sigint, NULL);
  hook_fd.store (-1);
  if (signal_watch.started)
    {
      close (signal_watch.pipe[0]);
      close (signal_watch.pipe[1]);
    }
  g_mutex_init (&signal_watch.lock);
  signal_watch.started = FALSE;
  signal_watch.pipe[0] = signal_watch.pipe[1] = -1;
  signal_watch.grab = NULL;
  signal_watch.job = NULL;
  main_thread_ident = PyThread_get_thread_ident ();
}

/* The pipe and its reader, made once; on the main thread. */
static gboolean
signal_watch_start (void)
{
  if (signal_watch.started)
    return TRUE;

  int ends[2];
  if (pipe2 (ends, O_CLOEXEC) < 0)
    return FALSE;
  /* The hook never waits. */
  GThread *reader = fcntl (ends[1], F_SETFL, O_NONBLOCK) < 0 ? NULL
    : g_thread_try_new ("zel-python-signals", signal_reader, GINT_TO_POINTER (ends[0]), NULL);
  if (reader == NULL)
    {
      close (ends[0]);
      close (ends[1]);
      return FALSE;
    }
  g_thread_unref (reader);
  signal_watch.pipe[0] = ends[0];
  signal_watch.pipe[1] = ends[1];
  signal_watch.started = TRUE;
  hook_fd.store (ends[1]);
  return TRUE;
}

/* What the grabs that listen need, at import. */
static gboolean
signal_watch_init (void)
{
  PyObject *glib = PyImport_ImportModule ("gi.repository.GLib");
  PyObject *threading = PyImport_ImportModule ("threading");
  PyObject *main_thread = threading != NULL ? PyObject_CallMethod (threading, "main_thread", NULL)
                                            : NULL;
  PyObject *ident = main_thread != NULL ? PyObject_GetAttrString (main_thread, "ident") : NULL;

  glib_error = glib != NULL ? PyObject_GetAttrString (glib, "Error") : NULL;
  if (ident != NULL)
    main_thread_ident = PyLong_AsUnsignedLong (ident);
  Py_XDECREF (glib);
  Py_XDECREF (threading);
  Py_XDECREF (main_thread);
  Py_XDECREF (ident);
  if (glib_error == NULL || ident == NULL || PyErr_Occurred ())
    return FALSE;

  main_cancellable = g_cancellable_new ();
  pthread_atfork (NULL, NULL, signal_watch_after_fork);
  return TRUE;
}

/* Whether this grab listens for SIGINT: on the main thread, unless a grab
 * there listens already or Python handles no SIGINT. */
static gboolean
listen_begin (void)
{
  if (main_listening || !runs_signal_handlers () || !signal_watch_start () || !sigint_hooked ())
    return FALSE;
  main_listening = TRUE;
  return TRUE;
}

static gboolean
is_cancel (const GError *error)
{
  return g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

static void
cancel_main_grab (GCancellable *cancellable,
                  gpointer      data)
{
  (void) cancellable;
  g_cancellable_cancel (G_CANCELLABLE (data));
}

static gpointer
grab_job_run (gpointer data)
{
  auto *job = static_cast<GrabJob *> (data);

  job->grabbed = zel_camera_grab_frame (job->camera, job->frame, job->data, job->size,
                                        job->cancellable, &job->error);
  g_mutex_lock (&signal_watch.lock);
  job->done = TRUE;
  g_cond_broadcast (&job->changed);
  g_mutex_unlock (&signal_watch.lock);
  return NULL;
}

/* The rest of a grab that a signal's handler did not end: on a thread of
 * its own, while this one runs the handlers of the signals that come. A
 * handler that raises cancels the grab, which this waits for. FALSE with
 * a Python error set, or with @error. */
static gboolean
grab_beside (GrabJob  *job,
             GError  **error)
{
  g_cond_init (&job->changed);
  g_mutex_lock (&signal_watch.lock);
  signal_watch.job = job;
  g_mutex_unlock (&signal_watch.lock);

  GThread *thread = g_thread_try_new ("zel-python-grab", grab_job_run, job, error);
  gboolean raised = FALSE;

  while (thread != NULL)
    {
      /* Signals that came before signal_watch.job was set, too. */
      if (!raised && PyErr_CheckSignals () < 0)
        {
          raised = TRUE;
          g_cancellable_cancel (job->cancellable);
        }

      gboolean done;
      Py_BEGIN_ALLOW_THREADS
      g_mutex_lock (&signal_watch.lock);
      if (raised)
        while (!job->done)
          g_cond_wait (&job->changed, &signal_watch.lock);
      else
        {
          const gint64 slice_end = g_get_monotonic_time () + WAIT_SLICE_US;

          while (!job->done && !job->signalled &&
                 g_cond_wait_until (&job->changed, &signal_watch.lock, slice_end))
            ;
        }
      done = job->done;
      job->signalled = FALSE;
      g_mutex_unlock (&signal_watch.lock);
      if (done)
        g_thread_join (thread);
      Py_END_ALLOW_THREADS
      if (done)
        break;
    }

  g_mutex_lock (&signal_watch.lock);
  signal_watch.job = NULL;
  g_mutex_unlock (&signal_watch.lock);
  g_cond_clear (&job->changed);

  if (thread == NULL)
    return FALSE;
  if (raised)
    {
      /* A frame that came as the handler raised goes with the grab. */
      g_clear_error (&job->error);
      return FALSE;
    }
  if (!job->grabbed)
    g_propagate_error (error, g_steal_pointer (&job->error));
  return job->grabbed;
}

/*
 * Takes the next frame into @data, @size bytes, as zel_camera_grab_frame()
 * does, with the interpreter lock released: TRUE then, and FALSE with a
 * Python error set, GLib.Error for the grab's own. @cancellable, if not
 * NULL, is the caller's. On the main thread, Ctrl-C ends the grab at once
 * with the exception of Python's handler (KeyboardInterrupt).
 */
static gboolean
grab_for_python (ZelCamera    *camera,
                 ZelFrame     *frame,
                 gpointer      data,
                 gsize         size,
                 GCancellable *cancellable)
{
  GError *error = NULL;
  gboolean grabbed;

  if (!listen_begin ())
    {
      Py_BEGIN_ALLOW_THREADS
      grabbed = zel_camera_grab_frame (camera, frame, data, size, cancellable, &error);
      Py_END_ALLOW_THREADS
      if (!grabbed)
        raise_gerror (&error);
      return grabbed;
    }

  GCancellable *ours = main_cancellable;
  g_cancellable_reset (ours);
  const gulong chained = cancellable != NULL
    ? g_cancellable_connect (cancellable, G_CALLBACK (cancel_main_grab), ours, NULL) : 0;

  g_mutex_lock (&signal_watch.lock);
  signal_watch.grab = ours;
  g_mutex_unlock (&signal_watch.lock);

  /* A signal that came before the grab listened. */
  if (PyErr_CheckSignals () < 0)
    grabbed = FALSE;
  else
    {
      Py_BEGIN_ALLOW_THREADS
      grabbed = zel_camera_grab_frame (camera, frame, data, size, ours, &error);
      Py_END_ALLOW_THREADS
    }

  g_mutex_lock (&signal_watch.lock);
  signal_watch.grab = NULL;
  g_mutex_unlock (&signal_watch.lock);

  /* Cancelled by a signal rather than by the caller. */
  if (!grabbed && error != NULL && is_cancel (error) &&
      (cancellable == NULL || !g_cancellable_is_cancelled (cancellable)))
    {
      g_clear_error (&error);
      if (PyErr_CheckSignals () == 0)
        {
          g_cancellable_reset (ours);
          if (cancellable != NULL && g_cancellable_is_cancelled (cancellable))
            g_cancellable_cancel (ours);
          GrabJob job = {};
          job.camera = camera;
          job.frame = frame;
          job.data = data;
          job.size = size;
          job.cancellable = ours;
          grabbed = grab_beside (&job, &error);
        }
    }

  if (chained != 0)
    {
      Py_BEGIN_ALLOW_THREADS
      g_cancellable_disconnect (cancellable, chained);
      Py_END_ALLOW_THREADS
    }
  if (!grabbed && error != NULL)
    raise_gerror (&error);
  main_listening = FALSE;
  return grabbed;
}

/* ---- Grabs ---- */

/* grab_array(camera): the next frame, viewed in a new whole frame's
 * memory: the one copy of a grab. */
static PyObject *
grab_new_array (ZelCamera *camera)
{
  npy_intp size = (npy_intp) zel_camera_get_frame_size (camera);
  PyObject *owner = PyArray_SimpleNew (1, &size, NPY_UINT8);

  if (owner == NULL)
    return NULL;

  ZelFrame frame;
  gpointer data = PyArray_DATA ((PyArrayObject *) owner);

  if (!grab_for_python (camera, &frame, data, (gsize) size, NULL))
    {
      Py_DECREF (owner);
      return NULL;
    }
  return frame_array_view (&frame, owner);
}

/* grab_frame(camera, cancellable=None): the next frame as a Zel.Frame in
 * memory of its own, as zel_camera_grab_new_frame() takes it. */
static PyObject *
zel_grab_frame (PyObject *module,
                PyObject *const *args,
                Py_ssize_t nargs)
{
  (void) module;
  if (nargs < 1 || nargs > 2)
    {
      PyErr_SetString (PyExc_TypeError, "grab_frame(camera, cancellable=None)");
      return NULL;
    }

  ZelCamera *camera = camera_from_object (args[0]);
  GCancellable *cancellable = NULL;

  if (camera == NULL)
    return NULL;
  if (nargs == 2 && args[1] != Py_None)
    {
      if (!PyObject_TypeCheck (args[1], &PyGObject_Type) ||
          !G_IS_CANCELLABLE (pygobject_get (args[1])))
        {
          PyErr_SetString (PyExc_TypeError, "expected a Gio.Cancellable or None");
          return NULL;
        }
      cancellable = G_CANCELLABLE (pygobject_get (args[1]));
    }

  const gsize size = zel_camera_get_frame_size (camera);
  guint8 *data = (guint8 *) g_try_malloc (MAX (size, 1));
  if (data == NULL)
    return PyErr_NoMemory ();

  ZelFrame *frame = g_new (ZelFrame, 1);
  if (!grab_for_python (camera, frame, data, size, cancellable))
    {
      g_free (frame);
      g_free (data);
      return NULL;
    }
  frame->owned = data;
  return pyg_boxed_new (zel_frame_get_type (), frame, FALSE, TRUE);
}

/* Frames of samples of 8 and 16 bits, one a pixel or three of a colour
 * pixel; not packed ones. */
static gboolean
has_array_form (ZelPixelFormat format)
{
  const guint bits = frame_sample_bits (format);

  return bits == 8 || bits == 16;
}

/* Why @view cannot take a frame of @width × @height in @format, which has
 * an array form, or NULL. */
static const char *
out_fault (const Py_buffer *view,
           guint            width,
           guint            height,
           ZelPixelFormat   format)
{
  const Py_ssize_t bytes = frame_sample_bits (format) / 8;
  const Py_ssize_t samples = frame_samples (format);
  const char *given = view->format != NULL ? view->format : "B";

  /* The frame's samples are little-endian. */
  if (*given == '<' || (G_BYTE_ORDER == G_LITTLE_ENDIAN && (*given == '=' || *given == '@')))
    given++;
  if (view->readonly)
    return "out is read-only";
  if (view->ndim != (samples > 1 ? 3 : 2) || view->shape[0] != (Py_ssize_t) height ||
      view->shape[1] != (Py_ssize_t) width || (samples > 1 && view->shape[2] != samples))
    return "out has the wrong shape";
  if (view->itemsize != bytes || strcmp (given, bytes == 1 ? "B" : "H") != 0)
    return "out has the wrong dtype";
  if (!PyBuffer_IsContiguous (view, 'C'))
    return "out is not C-contiguous";
  return NULL;
}

/* Sets the ValueError of @fault, or of frames without an array form. */
static void
set_out_fault (const char    *fault,
               guint          width,
               guint          height,
               ZelPixelFormat format)
{
  PyArray_Descr *descr = frame_descr (format);

  if (descr == NULL)
    return;
  const gboolean one_byte = descr->elsize == 1;
  Py_DECREF (descr);
  PyErr_Format (PyExc_ValueError, "%s: expected a writable C-contiguous %s array of shape "
                "(%u, %u%s)", fault, one_byte ? "uint8" : "uint16", height, width,
                frame_samples (format) > 1 ? ", 3" : "");
}

/* grab_array(camera, out): the next frame into @out, checked before the
 * grab against the frames of the running recording (or of one that would
 * start now). Straight into @out's memory when those are whole frames,
 * otherwise through a whole frame of scratch memory and a copy of the
 * region's rows. A frame array @out learns which frame it holds. */
static PyObject *
grab_into (ZelCamera *camera,
           PyObject  *out)
{
  CameraRecord *record = camera_record (camera);
  ZelFrame expected;

  g_mutex_lock (&record->lock);
  const gboolean certain = record->layout_valid;
  if (certain)
    expected = record->layout;
  g_mutex_unlock (&record->lock);

  const gboolean known = certain || zel_camera_get_region_layout (camera, &expected, NULL);
  const gsize frame_size = zel_camera_get_frame_size (camera);
  Py_buffer view;

  if (PyObject_GetBuffer (out, &view, PyBUF_RECORDS_RO) < 0)
    return NULL;

  const char *fault = !known ? NULL
                      : !has_array_form (expected.format) ? "no array form"
                      : out_fault (&view, expected.width, expected.height, expected.format);
  if (fault != NULL)
    {
      set_out_fault (fault, expected.width, expected.height, expected.format);
      PyBuffer_Release (&view);
      return NULL;
    }

  const gboolean whole = certain && expected.x == 0 && expected.y == 0 &&
                         zel_pixel_format_get_row_size (expected.format, expected.width) *
                           expected.height == frame_size &&
                         (gsize) view.len >= frame_size;
  guint8 *memory = whole ? (guint8 *) view.buf : (guint8 *) g_try_malloc (MAX (frame_size, 1));
  if (memory == NULL)
    {
      PyBuffer_Release (&view);
      return PyErr_NoMemory ();
    }

  ZelFrame frame;
  const gboolean grabbed = grab_for_python (camera, &frame, memory,
                                            whole ? (gsize) view.len : frame_size, NULL);

  if (grabbed)
    {
      fault = !has_array_form (frame.format) ? "no array form"
                                              : out_fault (&view, frame.width, frame.height,
                                                           frame.format);
      if (fault == NULL && whole && (frame.data != memory || frame.stride != (gsize) view.strides[0]))
        fault = "out has the wrong shape";
      if (fault != NULL)
        /* The recording's frames are not what its start said. */
        set_out_fault (fault, frame.width, frame.height, frame.format);
      else if (!whole)
        {
          guint8 *rows = (guint8 *) view.buf;
          const gsize row = zel_frame_get_row_size (&frame);

          Py_BEGIN_ALLOW_THREADS
          for (guint y = 0; y < frame.height; y++)
            memcpy (rows + y * row, frame.data + y * frame.stride, row);
          Py_END_ALLOW_THREADS
        }
      if (fault == NULL && is_frame_array (out))
        frame_meta_from (frame_meta (out), &frame);
    }

  if (!whole)
    g_free (memory);
  PyBuffer_Release (&view);
  if (!grabbed || fault != NULL)
    return NULL;
  return Py_NewRef (out);
}

/* grab_array(camera, out=None): the next frame as a frame array of the
 * frame's shape, or into @out. */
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

  if (camera == NULL)
    return NULL;
  return out == Py_None ? grab_new_array (camera) : grab_into (camera, out);
}

/* read_stamp(array): the mock camera's stamp, through zel_frame_read_stamp(). */
static PyObject *
zel_read_stamp (PyObject *module,
                PyObject *object)
{
  (void) module;
  PyArrayObject *array = (PyArrayObject *) PyArray_FROM_O (object);

  if (array == NULL)
    return NULL;

  const int type = PyArray_TYPE (array);
  if (PyArray_NDIM (array) != 2 || (type != NPY_UINT8 && type != NPY_UINT16))
    {
      PyErr_Format (PyExc_ValueError, "a stamp is read from a 2-D array of uint8 or uint16, not "
                    "from one of %d dimensions of %S", PyArray_NDIM (array),
                    (PyObject *) PyArray_DESCR (array));
      Py_DECREF (array);
      return NULL;
    }

  /* Where the array lies on the sensor: a frame array's place, or the
   * sensor's corner. */
  const FrameMeta *meta = is_frame_array (object) ? frame_meta (object) : NULL;
  const gboolean placed = meta != NULL && meta->known && meta->placed;
  const npy_intp height = PyArray_DIMS (array)[0], width = PyArray_DIMS (array)[1];
  const npy_intp item = PyArray_ITEMSIZE (array);

  /* No frame is that large, nor holds a stamp then. */
  if (height == 0 || width == 0 || height > G_MAXUINT || width > G_MAXUINT)
    {
      Py_DECREF (array);
      return PyLong_FromLong (-1);
    }
  /* The reader takes rows of adjacent pixels, one after the other. */
  if (PyArray_STRIDES (array)[1] != item || PyArray_STRIDES (array)[0] < width * item)
    {
      PyArrayObject *packed = (PyArrayObject *) PyArray_NewCopy (array, NPY_CORDER);

      Py_DECREF (array);
      if (packed == NULL)
        return NULL;
      array = packed;
    }

  ZelFrame frame;
  zel_frame_init (&frame, type == NPY_UINT8 ? ZEL_PIXEL_FORMAT_MONO8 : ZEL_PIXEL_FORMAT_MONO16,
                  (guint) width, (guint) height);
  frame.data = (guint8 *) PyArray_DATA (array);
  frame.stride = (gsize) PyArray_STRIDES (array)[0];
  frame.size = (gsize) (height - 1) * frame.stride + (gsize) (width * item);
  frame.x = placed ? meta->x : 0;
  frame.y = placed ? meta->y : 0;

  const gint64 number = zel_frame_read_stamp (&frame);
  Py_DECREF (array);
  return PyLong_FromLongLong (number);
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
  GParamSpec *pspec = zel_find_settable_property (G_OBJECT (camera), name, &error);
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
      zel_camera_set_value (camera, name, &value, &error);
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

/* time_c_grab(camera, rounds, out=None, hold=False): seconds that @rounds
 * grabs take from C through zel_camera_grab_frame(), into @out's memory or
 * each into a new whole frame that is then freed: the benchmark's measure
 * of what Python adds, with the same destination as the Python grab it is
 * compared with. With @hold, each frame is freed after the next grab, as
 * a loop over frames() holds the frame it is at. */
static PyObject *
zel_time_c_grab (PyObject *module,
                 PyObject *args)
{
  (void) module;
  PyObject *object, *out = Py_None;
  unsigned int rounds;
  int hold = 0;

  if (!PyArg_ParseTuple (args, "OI|Op", &object, &rounds, &out, &hold))
    return NULL;
  ZelCamera *camera = camera_from_object (object);
  if (camera == NULL)
    return NULL;

  const gsize size = zel_camera_get_frame_size (camera);
  Py_buffer view = {};
  if (out != Py_None)
    {
      if (PyObject_GetBuffer (out, &view, PyBUF_WRITABLE) < 0)
        return NULL;
      if ((gsize) view.len < size)
        {
          PyBuffer_Release (&view);
          PyErr_SetString (PyExc_ValueError, "out is smaller than a frame");
          return NULL;
        }
    }

  gint64 start, end;
  guint failed = 0;
  Py_BEGIN_ALLOW_THREADS
  gpointer held = NULL;
  start = g_get_monotonic_time ();
  for (guint i = 0; i < rounds; i++)
    {
      gpointer data = view.buf != NULL ? view.buf : g_malloc (MAX (size, 1));
      ZelFrame frame;

      if (!zel_camera_grab_frame (camera, &frame, data, size, NULL, NULL))
        failed++;
      if (view.buf == NULL)
        {
          g_free (hold ? held : data);
          held = hold ? data : NULL;
        }
    }
  g_free (held);
  end = g_get_monotonic_time ();
  Py_END_ALLOW_THREADS
  if (out != Py_None)
    PyBuffer_Release (&view);
  if (failed > 0)
    {
      PyErr_Format (PyExc_RuntimeError, "%u of %u grabs failed", failed, rounds);
      return NULL;
    }
  return PyFloat_FromDouble ((end - start) / (double) G_USEC_PER_SEC);
}

/* What time_c_callback () counts, and wakes its caller with. */
struct CallbackCount
{
  GMutex lock;
  GCond reached;
  guint64 frames;
  guint64 wanted;
};

static void
count_c_frame (ZelCamera      *camera,
               const ZelFrame *frame,
               gpointer        user_data)
{
  (void) camera;
  (void) frame;
  auto *count = static_cast<CallbackCount *> (user_data);

  g_mutex_lock (&count->lock);
  if (++count->frames == count->wanted)
    g_cond_signal (&count->reached);
  g_mutex_unlock (&count->lock);
}

/* time_c_callback(camera, frames): (CPU seconds, frames) of a recording
 * whose C frame callback only counts, from before its start to after its
 * stop, once @frames frames came: the benchmark's measure of what a
 * Python callback adds. Leaves the camera without a frame callback. */
static PyObject *
zel_time_c_callback (PyObject *module,
                     PyObject *args)
{
  (void) module;
  PyObject *object;
  unsigned long long wanted;

  if (!PyArg_ParseTuple (args, "OK", &object, &wanted))
    return NULL;
  ZelCamera *camera = camera_from_object (object);
  if (camera == NULL)
    return NULL;
  if (zel_camera_is_recording (camera))
    {
      PyErr_SetString (PyExc_RuntimeError, "the camera records already");
      return NULL;
    }

  CallbackCount count = {};
  GError *error = NULL;
  struct timespec start, end;
  gboolean done;

  g_mutex_init (&count.lock);
  g_cond_init (&count.reached);
  count.wanted = MAX (wanted, 1);
  Py_BEGIN_ALLOW_THREADS
  zel_camera_set_frame_callback (camera, count_c_frame, &count, NULL, NULL);
  clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &start);
  done = zel_camera_start_recording (camera, &error);
  if (done)
    {
      g_mutex_lock (&count.lock);
      while (count.frames < count.wanted)
        g_cond_wait (&count.reached, &count.lock);
      g_mutex_unlock (&count.lock);
      done = zel_camera_stop_recording (camera, &error);
    }
  clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &end);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  Py_END_ALLOW_THREADS
  g_mutex_clear (&count.lock);
  g_cond_clear (&count.reached);
  if (!done)
    {
      raise_gerror (&error);
      return NULL;
    }
  return Py_BuildValue ("dK", (double) (end.tv_sec - start.tv_sec) +
                              (end.tv_nsec - start.tv_nsec) / 1e9,
                        (unsigned long long) count.frames);
}

/* thread_states(): the number of the main interpreter's thread states,
 * for the tests of the delivery threads' own. */
static PyObject *
zel_thread_states (PyObject *module,
                   PyObject *unused)
{
  (void) module;
  (void) unused;
  long n = 0;

  for (PyThreadState *state = PyInterpreterState_ThreadHead (PyInterpreterState_Main ());
       state != NULL; state = PyThreadState_Next (state))
    n++;
  return PyLong_FromLong (n);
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

  if (!signal_watch_init ())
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
