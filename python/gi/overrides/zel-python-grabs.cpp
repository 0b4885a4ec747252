/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Grabs from Python: the next frame into a new frame array, into an array
 * of the caller's, or as a Zel.Frame.
 */

#include "zel-python-private.h"

/* ---- Grabs ---- */

/* grab_array(camera): the next frame, as zel_camera_grab_new_frame()
 * takes it (in memory of the frame's own, or lent by the camera), viewed
 * by a frame array that keeps it. */
static PyObject *
grab_new_array (ZelCamera *camera)
{
  ZelFrame *frame = grab_for_python (camera, NULL, 0, NULL);

  return frame != NULL ? frame_array_of (frame) : NULL;
}

/* grab_frame(camera, cancellable=None): the next frame as a Zel.Frame, as
 * zel_camera_grab_new_frame() takes it. */
PyObject *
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

  ZelFrame *frame = grab_for_python (camera, NULL, 0, cancellable);
  if (frame == NULL)
    return NULL;
  /* The wrapper takes the grab's reference. */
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
  ZelFrameLayout expected;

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

  /* The frame borrows @memory: it goes before the memory does. */
  ZelFrame *frame = grab_for_python (camera, memory, whole ? (gsize) view.len : frame_size, NULL);
  gboolean done = frame != NULL;

  if (frame != NULL)
    {
      fault = !has_array_form (frame->format) ? "no array form"
                                               : out_fault (&view, frame->width, frame->height,
                                                            frame->format);
      if (fault == NULL && whole &&
          (frame->data != memory || frame->stride != (gsize) view.strides[0]))
        fault = "out has the wrong shape";
      if (fault != NULL)
        /* The recording's frames are not what its start said. */
        set_out_fault (fault, frame->width, frame->height, frame->format);
      else if (!whole)
        {
          guint8 *rows = (guint8 *) view.buf;
          const gsize row = zel_frame_get_row_size (frame);

          Py_BEGIN_ALLOW_THREADS
          for (guint y = 0; y < frame->height; y++)
            memcpy (rows + y * row, frame->data + y * frame->stride, row);
          Py_END_ALLOW_THREADS
        }
      done = fault == NULL && (!is_frame_array (out) || frame_meta_from (frame_meta (out), frame));
      zel_frame_unref (frame);
    }

  if (!whole)
    g_free (memory);
  PyBuffer_Release (&view);
  if (!done)
    return NULL;
  return Py_NewRef (out);
}

/* grab_array(camera, out=None): the next frame as a frame array of the
 * frame's shape, or into @out. */
PyObject *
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
