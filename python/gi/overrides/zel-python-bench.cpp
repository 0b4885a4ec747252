/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The benchmark's measures of what Python adds: grabs and a frame
 * callback timed from C, without the interpreter.
 */

#include "zel-python-private.h"

/* time_c_grab(camera, rounds, out=None, hold=False): seconds that @rounds
 * grabs take from C through zel_camera_grab_frame(), into @out's memory or
 * each into a new whole frame that is then freed: the benchmark's measure
 * of what Python adds, with the same destination as the Python grab it is
 * compared with. With @hold, each frame is freed after the next grab, as
 * a loop over frames() holds the frame it is at. */
PyObject *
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
      ZelFrame *frame = zel_camera_grab_frame (camera, data, size, NULL, NULL);

      if (frame == NULL)
        failed++;
      zel_frame_unref (frame);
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
count_c_frame (ZelCamera *camera,
               ZelFrame  *frame,
               gpointer   user_data)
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
PyObject *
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
