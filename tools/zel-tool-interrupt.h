/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The tools' way from a signal to a GCancellable. A signal handler may
 * not cancel (GLib takes locks there): it writes "!" down a pipe, and a
 * thread of the watch, which takes none of the signals, reads the word
 * and cancels. Each tool keeps its own handler, which may note more of
 * the signal (zel-grab's SIGTERM discards what was written).
 */

#include <gio/gio.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <thread>

class ToolInterruptWatch
{
public:
  /* Watches the handler's pipe, @pipe_fds[0] its read end (-1: no pipe,
   * and nothing cancels) and @pipe_fds[1] its write end, both set up
   * already; @signals are blocked on the watch's thread. */
  ToolInterruptWatch (const int                  pipe_fds[2],
                      std::initializer_list<int> signals)
    : read_fd (pipe_fds[0]), write_fd (pipe_fds[1])
  {
    if (read_fd < 0)
      return;
    sigset_t blocked, previous;
    sigemptyset (&blocked);
    for (int signal_number : signals)
      sigaddset (&blocked, signal_number);
    pthread_sigmask (SIG_BLOCK, &blocked, &previous);
    thread = std::thread ([this] { watch (); });
    pthread_sigmask (SIG_SETMASK, &previous, NULL);
  }

  ~ToolInterruptWatch ()
  {
    if (thread.joinable ())
      {
        /* A full pipe is being read: the word goes in once there is room. */
        while (write (write_fd, "q", 1) < 0 && (errno == EAGAIN || errno == EINTR))
          g_usleep (1000);
        thread.join ();
      }
    g_object_unref (cancellable);
  }

  ToolInterruptWatch (const ToolInterruptWatch &) = delete;
  ToolInterruptWatch &operator= (const ToolInterruptWatch &) = delete;

  GCancellable *get () const { return cancellable; }

private:
  /* "!" from the handler cancels, "q" from the destructor ends. */
  void watch ()
  {
    struct pollfd wake = { read_fd, POLLIN, 0 };

    for (;;)
      {
        if (poll (&wake, 1, -1) < 0 && errno != EINTR)
          return;
        char bytes[64];
        for (ssize_t got; (got = read (read_fd, bytes, sizeof bytes)) > 0;)
          for (ssize_t i = 0; i < got; i++)
            if (bytes[i] == '!')
              g_cancellable_cancel (cancellable);
            else if (bytes[i] == 'q')
              return;
      }
  }

  int read_fd;
  int write_fd;
  GCancellable *cancellable = g_cancellable_new ();
  std::thread thread;
};
