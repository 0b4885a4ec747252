/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Frame arrays: numpy arrays of a camera's frames that say which frame
 * they hold, read-only views of the bytes of a frame that they keep, and
 * the mock camera's stamp read from any array.
 */

#include "zel-python-private.h"

/* ---- Frame arrays ---- */

/* What a frame array of a camera's frame views, its base: the frame,
 * kept, and its values of zel_frame_get_meta() as a dict once asked for.
 * Under the interpreter lock. */
struct FrameOwner
{
  PyObject_HEAD
  ZelFrame *frame;    /* a reference, or a copy of a frame that was valid for a call */
  PyObject *values;   /* NULL until frame.meta is read */
};

static PyTypeObject frame_owner_type;

static void
frame_owner_dealloc (PyObject *self)
{
  auto *owner = reinterpret_cast<FrameOwner *> (self);

  Py_CLEAR (owner->values);
  /* Memory that the camera lent goes back to it here. */
  zel_frame_unref (owner->frame);
  Py_TYPE (self)->tp_free (self);
}

/* The frame's bytes, read-only, from the first of its top row to the end
 * of its last row: memoryview(frame.base). */
static int
frame_owner_getbuffer (PyObject  *self,
                       Py_buffer *view,
                       int        flags)
{
  const ZelFrame *frame = reinterpret_cast<FrameOwner *> (self)->frame;

  return PyBuffer_FillInfo (view, self, frame->data, (Py_ssize_t) frame->size, 1, flags);
}

static PyBufferProcs frame_owner_buffer = { frame_owner_getbuffer, NULL };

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
  /* The frame's values: a reference to the FrameOwner of the frame whose
   * memory the array views, or a dict of them, or NULL for none yet. */
  PyObject *values;
};

/* A subtype of numpy's ndarray whose instances carry a FrameMeta after
 * numpy's own fields; its size is settled at import, from numpy's. */
PyTypeObject frame_array_type;
static Py_ssize_t frame_meta_offset;
static PyObject *ndarray_reduce, *ndarray_setstate, *ndarray_wrap;

FrameMeta *
frame_meta (PyObject *array)
{
  return reinterpret_cast<FrameMeta *> (reinterpret_cast<char *> (array) + frame_meta_offset);
}

gboolean
is_frame_array (PyObject *object)
{
  return PyObject_TypeCheck (object, &frame_array_type);
}

/* Forgets @meta's frame. */
static void
frame_meta_clear (FrameMeta *meta)
{
  Py_CLEAR (meta->values);
  *meta = FrameMeta {};
}

/* @source's frame into @meta, which shares its values. */
static void
frame_meta_assign (FrameMeta       *meta,
                   const FrameMeta *source)
{
  PyObject *old = meta->values;

  *meta = *source;
  Py_XINCREF (meta->values);
  Py_XDECREF (old);
}

/* A dict of @frame's values, in the order that the camera set them; NULL
 * with an exception. */
static PyObject *
frame_values (const ZelFrame *frame)
{
  g_auto (GStrv) names = zel_frame_get_meta_names (frame);
  PyObject *values = PyDict_New ();

  for (guint i = 0; values != NULL && names[i] != NULL; i++)
    {
      PyObject *value = pyg_value_as_pyobject (zel_frame_get_meta (frame, names[i]), TRUE);

      if (value == NULL || PyDict_SetItemString (values, names[i], value) < 0)
        Py_CLEAR (values);
      Py_XDECREF (value);
    }
  return values;
}

/* The dict of the values of @meta's frame, made on first use; borrowed,
 * or NULL with an exception. Arrays of the frame's own memory share the
 * dict that its owner keeps. */
static PyObject *
frame_meta_values (FrameMeta *meta)
{
  if (meta->values == NULL)
    meta->values = PyDict_New ();
  if (meta->values == NULL || !Py_IS_TYPE (meta->values, &frame_owner_type))
    return meta->values;

  auto *owner = reinterpret_cast<FrameOwner *> (meta->values);
  if (owner->values == NULL)
    owner->values = frame_values (owner->frame);
  return owner->values;
}

/* @frame's fields into @meta; its values left out. */
static void
frame_meta_fields (FrameMeta      *meta,
                   const ZelFrame *frame)
{
  frame_meta_clear (meta);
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

/* @frame into @meta, its values too, at once: for an array that does not
 * keep the frame. FALSE with an exception. */
gboolean
frame_meta_from (FrameMeta      *meta,
                 const ZelFrame *frame)
{
  g_auto (GStrv) names = zel_frame_get_meta_names (frame);
  /* No dict for a frame without values, until one is asked for. */
  PyObject *values = names[0] != NULL ? frame_values (frame) : NULL;

  if (names[0] != NULL && values == NULL)
    return FALSE;
  frame_meta_fields (meta, frame);
  meta->values = values;
  return TRUE;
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
guint
frame_samples (ZelPixelFormat format)
{
  return format == ZEL_PIXEL_FORMAT_RGB8 || format == ZEL_PIXEL_FORMAT_BGR8 ? 3 : 1;
}

/* The bits of a sample of @format; 12 for two pixels in three bytes. */
guint
frame_sample_bits (ZelPixelFormat format)
{
  return zel_pixel_format_get_bits_per_pixel (format) / frame_samples (format);
}

/* The dtype of frames in @format: uint8 or little-endian uint16, the
 * order of the camera's bytes; NULL with ValueError for packed pixels. */
PyArray_Descr *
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

/*
 * A frame array that views @kept's rows, with @kept's stride: a frame of a
 * grab, or of zel_frame_keep(), which the array's base holds. Read-only:
 * the camera's bytes stay as they are for every holder of the frame.
 * Steals @kept; NULL with an exception.
 */
PyObject *
frame_array_of (ZelFrame *kept)
{
  PyArray_Descr *descr = frame_descr (kept->format);
  auto *owner = descr != NULL ? PyObject_New (FrameOwner, &frame_owner_type) : NULL;

  if (owner == NULL)
    {
      Py_XDECREF (descr);
      zel_frame_unref (kept);
      return NULL;
    }
  owner->frame = kept;
  owner->values = NULL;

  /* Rows, pixels, and a colour pixel's samples. */
  const npy_intp samples = (npy_intp) frame_samples (kept->format);
  const npy_intp dims[3] = { (npy_intp) kept->height, (npy_intp) kept->width, samples };
  const npy_intp strides[3] = { (npy_intp) kept->stride, samples * descr->elsize,
                                (npy_intp) descr->elsize };
  PyObject *array = PyArray_NewFromDescr (&frame_array_type, descr, samples > 1 ? 3 : 2, dims,
                                          strides, kept->data, 0, NULL);
  if (array == NULL || PyArray_SetBaseObject ((PyArrayObject *) array, (PyObject *) owner) < 0)
    {
      if (array == NULL)
        Py_DECREF (owner);
      Py_XDECREF (array);
      return NULL;
    }
  PyArray_UpdateFlags ((PyArrayObject *) array, NPY_ARRAY_UPDATE_ALL);

  FrameMeta *meta = frame_meta (array);
  frame_meta_fields (meta, kept);
  meta->values = Py_NewRef ((PyObject *) owner);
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
 * lies on the sensor when it is a rectangle of them, and shares its
 * values; an array of the same shape in memory of its own (a copy, a
 * result of arithmetic) keeps all, with a dict of the values of its own,
 * and does not keep the frame and its memory; anything else is no frame. */
static PyObject *
frame_array_finalize (PyObject *self,
                      PyObject *obj)
{
  FrameMeta *meta = frame_meta (self);

  frame_meta_clear (meta);
  if (!is_frame_array (obj) || !frame_meta (obj)->known)
    Py_RETURN_NONE;

  PyArrayObject *array = (PyArrayObject *) self, *source = (PyArrayObject *) obj;
  const char *low, *high;
  const char *data = (const char *) PyArray_DATA (array);
  guint column, row;

  array_span (source, &low, &high);
  if (data >= low && data < high)
    {
      frame_meta_assign (meta, frame_meta (obj));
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
    {
      PyObject *values = frame_meta_values (frame_meta (obj));
      PyObject *own = values != NULL ? PyDict_Copy (values) : NULL;

      if (own == NULL)
        return NULL;
      frame_meta_assign (meta, frame_meta (obj));
      Py_SETREF (meta->values, own);
    }
  Py_RETURN_NONE;
}

/* Lets go of the frame array's values, then as numpy's arrays go. */
static void
frame_array_dealloc (PyObject *self)
{
  Py_CLEAR (frame_meta (self)->values);
  PyArray_Type.tp_dealloc (self);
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

/* The state that pickles a frame array: numpy's, then the frame's, and
 * the dict of its values (None for no frame); states of pickles made
 * before the values were kept end before it. */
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

  FrameMeta *m = frame_meta (self);
  PyObject *values = m->known ? frame_meta_values (m) : Py_None;
  if (values == NULL)
    {
      Py_DECREF (reduced);
      return NULL;
    }
  PyObject *result = Py_BuildValue ("(OO(O(" META_STATE_FORMAT "O)))", PyTuple_GET_ITEM (reduced, 0),
                                    PyTuple_GET_ITEM (reduced, 1), PyTuple_GET_ITEM (reduced, 2),
                                    m->known, m->placed, (unsigned long long) m->sequence,
                                    (long long) m->timestamp, (long long) m->arrival_time,
                                    (unsigned long long) m->camera_frame_id,
                                    (unsigned long long) m->missing, m->status, m->format, m->bits,
                                    m->x, m->y, values);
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
  PyObject *values = Py_None;

  if (!PyArg_ParseTuple (PyTuple_GET_ITEM (state, 1),
                         META_STATE_FORMAT "|O;not a frame array's state", &known, &placed,
                         &sequence, &timestamp, &arrival_time, &camera_frame_id, &missing,
                         &status, &format, &bits, &x, &y, &values))
    return NULL;
  if (values != Py_None && !PyDict_Check (values))
    {
      PyErr_SetString (PyExc_TypeError, "not a frame array's state: its values are no dict");
      return NULL;
    }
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
  frame_meta_clear (meta);
  if (known)
    {
      meta->values = values != Py_None ? PyDict_Copy (values) : NULL;
      if (values != Py_None && meta->values == NULL)
        return NULL;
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

/* frame.meta: the dict of the frame's values, made on first read. */
static PyObject *
frame_array_get_meta (PyObject *self,
                      void     *closure)
{
  (void) closure;
  FrameMeta *meta = frame_meta (self);

  if (!meta->known)
    Py_RETURN_NONE;
  return Py_XNewRef (frame_meta_values (meta));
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
  { "meta", frame_array_get_meta, NULL,
    (char *) "A dict of what the camera knows of the frame besides its pixels, by name "
    "(\"exposure-time\", a GenICam device's chunk data; each camera's documentation lists its "
    "names), as zel_frame_get_meta() has it: {} when the camera adds none, None for an array "
    "that holds no frame. Made on first read; views of the frame share it, an array of memory "
    "of its own has a copy.", NULL },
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
  "A grabbed or delivered frame's array is a read-only view of the frame's own bytes, rows "
  "the frame's stride apart, and keeps the frame (its base holds it): memory that the camera "
  "lends it stays the camera's until the last array of it goes, and no other holder of the "
  "frame sees its bytes change. frame.copy() is an array of its own to write to.\n\n"
  "Attributes: sequence, timestamp, arrival_time, camera_frame_id, status, missing, x, y, "
  "format and bits, as ZelFrame has them; None where the camera does not say, and all None "
  "for an array that holds no frame; meta, a dict of the camera's values of the frame.\n\n"
  "A view into the frame's pixels (a slice, a transposition, a row) keeps which frame it "
  "is; x and y follow a slice of step 1 to its own corner (with all of a colour pixel's "
  "samples, some, or one: a colour plane), and are None for other views. "
  "An array of the same shape computed from it (a copy, arithmetic, astype) keeps "
  "everything. Other results (a reduction, a stack) are no frame; those of no dimensions "
  "are plain scalars. Frame arrays pickle with their metadata, and np.asarray() gives a "
  "plain ndarray of the same memory.";

gboolean
frame_array_type_init (void)
{
  ndarray_reduce = PyObject_GetAttrString ((PyObject *) &PyArray_Type, "__reduce__");
  ndarray_setstate = PyObject_GetAttrString ((PyObject *) &PyArray_Type, "__setstate__");
  ndarray_wrap = PyObject_GetAttrString ((PyObject *) &PyArray_Type, "__array_wrap__");
  if (ndarray_reduce == NULL || ndarray_setstate == NULL || ndarray_wrap == NULL)
    return FALSE;

  Py_SET_REFCNT ((PyObject *) &frame_owner_type, 1);
  frame_owner_type.tp_name = "gi.repository.Zel.FrameOwner";
  frame_owner_type.tp_basicsize = sizeof (FrameOwner);
  frame_owner_type.tp_flags = Py_TPFLAGS_DEFAULT;
  frame_owner_type.tp_doc =
    "The frame that frame arrays of a camera's frame view, kept: the base of such an array. "
    "Its buffer is the frame's bytes, read-only, from the top row's first to the last row's end.";
  frame_owner_type.tp_dealloc = frame_owner_dealloc;
  frame_owner_type.tp_as_buffer = &frame_owner_buffer;
  if (PyType_Ready (&frame_owner_type) < 0)
    return FALSE;

  const Py_ssize_t align = alignof (FrameMeta);
  frame_meta_offset = (PyArray_Type.tp_basicsize + align - 1) / align * align;

  /* As PyVarObject_HEAD_INIT sets a static type's header. */
  Py_SET_REFCNT ((PyObject *) &frame_array_type, 1);
  frame_array_type.tp_name = "gi.repository.Zel.FrameArray";
  frame_array_type.tp_basicsize = frame_meta_offset + (Py_ssize_t) sizeof (FrameMeta);
  frame_array_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  frame_array_type.tp_dealloc = frame_array_dealloc;
  frame_array_type.tp_doc = frame_array_doc;
  frame_array_type.tp_methods = frame_array_methods;
  frame_array_type.tp_getset = frame_array_getset;
  frame_array_type.tp_base = &PyArray_Type;
  return PyType_Ready (&frame_array_type) == 0;
}

/* read_stamp(array): the mock camera's stamp, through zel_frame_read_stamp(). */
PyObject *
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

  /* A frame that borrows the array's rows for the read. */
  ZelFrameLayout layout;
  gint64 number = -1;
  if (zel_frame_layout_init (&layout,
                             type == NPY_UINT8 ? ZEL_PIXEL_FORMAT_MONO8 : ZEL_PIXEL_FORMAT_MONO16,
                             (guint) width, (guint) height))
    {
      layout.stride = (gsize) PyArray_STRIDES (array)[0];
      layout.size = (gsize) (height - 1) * layout.stride + (gsize) (width * item);
      layout.x = placed ? meta->x : 0;
      layout.y = placed ? meta->y : 0;

      ZelFrame *frame = zel_frame_new_wrapped (&layout, PyArray_DATA (array), layout.size, NULL,
                                               NULL);
      if (frame != NULL)
        number = zel_frame_read_stamp (frame);
      zel_frame_unref (frame);
    }
  Py_DECREF (array);
  return PyLong_FromLongLong (number);
}
