/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * A small pool of threads that make the rows of one frame at a time: the
 * caller's thread takes part, and run() returns when every row is made.
 * Rows go out in chunks from one counter, so any thread may make any
 * row: the model's rows do not depend on who makes them.
 */

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ZelSimPool
{
public:
  /* @workers threads besides the caller's. */
  explicit ZelSimPool (guint workers)
  {
    for (guint i = 0; i < workers; i++)
      threads.emplace_back ([this] { work (); });
  }

  ~ZelSimPool ()
  {
    {
      std::lock_guard<std::mutex> hold (lock);
      quit = true;
    }
    wake.notify_all ();
    for (std::thread &t : threads)
      t.join ();
  }

  guint workers () const { return (guint) threads.size (); }

  /* Calls @fn (begin, end) over [0, @rows) in chunks, on the pool's
   * threads and the caller's; one run at a time. */
  void run (guint rows, const std::function<void (guint, guint)> &fn)
  {
    const guint chunk = MAX (1u, MIN (16u, rows / (4 * (workers () + 1)) + 1));
    {
      std::lock_guard<std::mutex> hold (lock);
      job = &fn;
      total = rows;
      step = chunk;
      next.store (0);
      busy = (guint) threads.size ();
      generation++;
    }
    wake.notify_all ();
    take (fn, rows, chunk);
    std::unique_lock<std::mutex> hold (lock);
    done.wait (hold, [this] { return busy == 0; });
    job = nullptr;
  }

private:
  void take (const std::function<void (guint, guint)> &fn, guint rows, guint chunk)
  {
    for (;;)
      {
        const guint begin = next.fetch_add (chunk);
        if (begin >= rows)
          break;
        fn (begin, MIN (rows, begin + chunk));
      }
  }

  void work ()
  {
    guint64 seen = 0;
    std::unique_lock<std::mutex> hold (lock);
    for (;;)
      {
        wake.wait (hold, [&] { return quit || generation != seen; });
        if (quit)
          return;
        seen = generation;
        const auto *fn = job;
        const guint rows = total, chunk = step;
        hold.unlock ();
        take (*fn, rows, chunk);
        hold.lock ();
        if (--busy == 0)
          done.notify_all ();
      }
  }

  std::vector<std::thread> threads;
  std::mutex lock;
  std::condition_variable wake, done;
  const std::function<void (guint, guint)> *job = nullptr;
  guint total = 0, step = 1, busy = 0;
  guint64 generation = 0;
  bool quit = false;
  std::atomic<guint> next { 0 };
};
