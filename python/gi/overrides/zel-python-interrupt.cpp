/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Grabs that Ctrl-C interrupts: on the main thread, a grab that waits for
 * a frame ends at once with the exception of Python's handler of SIGINT.
 */

#include "zel-python-private.h"

#include <atomic>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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
  gpointer data;        /* NULL for memory of the frame's own */
  gsize size;
  GCancellable *cancellable;
  GError *error;
  ZelFrame *grabbed;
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
gboolean
signal_watch_init (void)
{
  PyObject *threading = PyImport_ImportModule ("threading");
  PyObject *main_thread = threading != NULL ? PyObject_CallMethod (threading, "main_thread", NULL)
                                            : NULL;
  PyObject *ident = main_thread != NULL ? PyObject_GetAttrString (main_thread, "ident") : NULL;

  if (ident != NULL)
    main_thread_ident = PyLong_AsUnsignedLong (ident);
  Py_XDECREF (threading);
  Py_XDECREF (main_thread);
  Py_XDECREF (ident);
  if (ident == NULL || PyErr_Occurred ())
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

/* zel_camera_grab_frame() into @data, @size bytes, or with @data NULL
 * zel_camera_grab_new_frame(). */
static ZelFrame *
grab_either (ZelCamera    *camera,
             gpointer      data,
             gsize         size,
             GCancellable *cancellable,
             GError      **error)
{
  if (data == NULL)
    return zel_camera_grab_new_frame (camera, cancellable, error);
  return zel_camera_grab_frame (camera, data, size, cancellable, error);
}

static gpointer
grab_job_run (gpointer data)
{
  auto *job = static_cast<GrabJob *> (data);

  job->grabbed = grab_either (job->camera, job->data, job->size, job->cancellable, &job->error);
  g_mutex_lock (&signal_watch.lock);
  job->done = TRUE;
  g_cond_broadcast (&job->changed);
  g_mutex_unlock (&signal_watch.lock);
  return NULL;
}

/* The rest of a grab that a signal's handler did not end: on a thread of
 * its own, while this one runs the handlers of the signals that come. A
 * handler that raises cancels the grab, which this waits for. The frame;
 * NULL with a Python error set, or with @error. */
static ZelFrame *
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
    return NULL;
  if (raised)
    {
      /* A frame that came as the handler raised goes with the grab. */
      g_clear_error (&job->error);
      g_clear_pointer (&job->grabbed, zel_frame_unref);
      return NULL;
    }
  if (job->grabbed == NULL)
    g_propagate_error (error, g_steal_pointer (&job->error));
  return job->grabbed;
}

/*
 * Takes the next frame into @data, @size bytes, as zel_camera_grab_frame()
 * does, or with @data NULL as zel_camera_grab_new_frame() does, with the
 * interpreter lock released: the frame then, and NULL with a Python error
 * set, GLib.Error for the grab's own. @cancellable, if not NULL, is the
 * caller's. On the main thread, Ctrl-C ends the grab at once with the
 * exception of Python's handler (KeyboardInterrupt).
 */
ZelFrame *
grab_for_python (ZelCamera    *camera,
                 gpointer      data,
                 gsize         size,
                 GCancellable *cancellable)
{
  GError *error = NULL;
  ZelFrame *grabbed;

  if (!listen_begin ())
    {
      Py_BEGIN_ALLOW_THREADS
      grabbed = grab_either (camera, data, size, cancellable, &error);
      Py_END_ALLOW_THREADS
      if (grabbed == NULL)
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
    grabbed = NULL;
  else
    {
      Py_BEGIN_ALLOW_THREADS
      grabbed = grab_either (camera, data, size, ours, &error);
      Py_END_ALLOW_THREADS
    }

  g_mutex_lock (&signal_watch.lock);
  signal_watch.grab = NULL;
  g_mutex_unlock (&signal_watch.lock);

  /* Cancelled by a signal rather than by the caller. */
  if (grabbed == NULL && error != NULL && is_cancel (error) &&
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
  if (grabbed == NULL && error != NULL)
    raise_gerror (&error);
  main_listening = FALSE;
  return grabbed;
}
