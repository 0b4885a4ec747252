/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * What the files of _zel, the native half of the Zel override, share; not
 * installed. One job a file:
 *
 *   zel-python-module.cpp     the module's functions and its import; the
 *                             camera argument, and GLib.Error for a GError
 *   zel-python-threads.cpp    Python on the cameras' delivery threads: the
 *                             way in and its closing at exit, their thread
 *                             states, which camera runs on this thread
 *   zel-python-frames.cpp     frame arrays, views of the frames they hold, and
 *                             the stamp read from arrays
 *   zel-python-recording.cpp  the override's record of each camera; the
 *                             start, stop and end of its recordings
 *   zel-python-callbacks.cpp  Python frame callbacks
 *   zel-python-interrupt.cpp  grabs that Ctrl-C interrupts
 *   zel-python-grabs.cpp      grabs into frame arrays and as Zel.Frame
 *   zel-python-settings.cpp   properties set from text and from values
 *   zel-python-bench.cpp      grabs and a frame callback timed from C
 *
 * What one file alone uses stays static there. Everything here is of the
 * extension only: its symbols are hidden (meson.build), and PyInit__zel ()
 * is its entry.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* numpy's and PyGObject's tables of functions, one for the extension:
 * defined, and filled at import, by zel-python-module.cpp, which defines
 * ZEL_PYTHON_MODULE first. */
#define PY_ARRAY_UNIQUE_SYMBOL zel_python_numpy_api
#ifndef ZEL_PYTHON_MODULE
#define NO_IMPORT_ARRAY
#define NO_IMPORT_PYGOBJECT
#endif

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <pygobject.h>

#include <zel.h>

#include <string.h>

/* ---- zel-python-module.cpp ---- */

ZelCamera *camera_from_object (PyObject *object);
gboolean   gerror_init        (void);
void       raise_gerror       (GError **error);

/* ---- zel-python-threads.cpp ---- */

gboolean python_enter (void);
void     python_leave (void);

/* How this thread holds the interpreter lock between python_lock () and
 * python_unlock (). */
struct PythonLock
{
  PyThreadState *own;       /* the state kept for this thread, or NULL */
  PyGILState_STATE state;   /* otherwise */
};

PythonLock python_lock   (void);
void       python_unlock (PythonLock lock);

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

gboolean runs_here    (ZelCamera  *camera);
void     enter_camera (ZelCamera  *camera,
                       RunningKind kind);
void     leave_camera (void);

PyObject *zel_stop_all      (PyObject *module,
                             PyObject *unused);
PyObject *zel_thread_states (PyObject *module,
                             PyObject *unused);

/* ---- zel-python-frames.cpp ---- */

/* What a frame array knows of its frame. */
struct FrameMeta;

extern PyTypeObject frame_array_type;

gboolean       frame_array_type_init (void);
FrameMeta     *frame_meta            (PyObject        *array);
gboolean       is_frame_array        (PyObject        *object);
gboolean       frame_meta_from       (FrameMeta       *meta,
                                      const ZelFrame  *frame);
guint          frame_samples         (ZelPixelFormat   format);
guint          frame_sample_bits     (ZelPixelFormat   format);
PyArray_Descr *frame_descr           (ZelPixelFormat   format);
PyObject      *frame_array_of        (ZelFrame        *kept);

PyObject *zel_read_stamp (PyObject *module,
                          PyObject *object);

/* ---- zel-python-recording.cpp ---- */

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
  ZelFrameLayout layout;
  /* The ends of recordings, as the waits count them (see
   * recording_settled ()): every recording ends with one emission of
   * "recording-ended", then a notification of is-recording. */
  guint ending;            /* emissions of "recording-ended" under way */
  guint64 ends;            /* emissions of "recording-ended" done */
  guint64 ends_notified;   /* of those, the ones whose notification came */
  gboolean idle_notifying; /* that notification's handlers run */
};

/* The key of a camera's record in its data. */
extern GQuark record_quark;
/* Every record, for the stop at exit; also orders their making. */
extern GMutex records_lock;
extern GList *records;

CameraRecord *camera_record (ZelCamera *camera);

/* How long a wait sleeps before it looks for a signal (Ctrl-C) to raise. */
#define WAIT_SLICE_US (50 * 1000)

PyObject *zel_watch           (PyObject         *module,
                               PyObject         *object);
PyObject *zel_start_recording (PyObject         *module,
                               PyObject         *object);
PyObject *zel_stop_recording  (PyObject         *module,
                               PyObject         *object);
PyObject *zel_wait_recording  (PyObject         *module,
                               PyObject *const  *args,
                               Py_ssize_t        nargs);

/* ---- zel-python-callbacks.cpp ---- */

PyObject *zel_set_frame_callback (PyObject         *module,
                                  PyObject *const  *args,
                                  Py_ssize_t        nargs);
PyObject *zel_get_frame_callback (PyObject         *module,
                                  PyObject         *object);

/* ---- zel-python-interrupt.cpp ---- */

gboolean  signal_watch_init (void);
ZelFrame *grab_for_python   (ZelCamera    *camera,
                             gpointer      data,
                             gsize         size,
                             GCancellable *cancellable);

/* ---- zel-python-grabs.cpp ---- */

PyObject *zel_grab_frame (PyObject         *module,
                          PyObject *const  *args,
                          Py_ssize_t        nargs);
PyObject *zel_grab_array (PyObject         *module,
                          PyObject *const  *args,
                          Py_ssize_t        nargs);

/* ---- zel-python-settings.cpp ---- */

PyObject *zel_set_from_text (PyObject         *module,
                             PyObject *const  *args,
                             Py_ssize_t        nargs);
PyObject *zel_set_value     (PyObject         *module,
                             PyObject *const  *args,
                             Py_ssize_t        nargs);

/* ---- zel-python-bench.cpp ---- */

PyObject *zel_time_c_grab     (PyObject *module,
                               PyObject *args);
PyObject *zel_time_c_callback (PyObject *module,
                               PyObject *args);
