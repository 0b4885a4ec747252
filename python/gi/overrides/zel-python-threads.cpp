/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Python on threads that Python did not start, the cameras' delivery
 * threads: the way into the interpreter and its closing at exit, the
 * thread states kept for those threads, and the cameras whose callback or
 * handlers run on this thread.
 */

#include "zel-python-private.h"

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

gboolean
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

void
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

/* Takes the interpreter lock on a thread that may not be Python's, inside
 * python_enter (). */
PythonLock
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

void
python_unlock (PythonLock lock)
{
  if (lock.own != NULL)
    PyEval_SaveThread ();
  else
    PyGILState_Release (lock.state);
}

/* The cameras running on this thread, as RunningKind tells. */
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

gboolean
runs_here (ZelCamera *camera)
{
  return runs_here_as (camera, RUNNING_CALLBACK, TRUE);
}

void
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

void
leave_camera (void)
{
  if (running_here.depth > 0)
    running_here.depth--;
}

/* stop_all(): at interpreter exit, while the interpreter still runs,
 * closes the way in for frame callbacks, stops every recording of a
 * camera that the override met, waits for the calls inside, and drops
 * the callbacks' functions. Later recordings deliver to no Python
 * function. */
PyObject *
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

/* thread_states(): the number of the main interpreter's thread states,
 * for the tests of the delivery threads' own. */
PyObject *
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
