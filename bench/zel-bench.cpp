/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The host and its cameras against their limits, side by side in one
 * process: the grab against the copy of its bytes, a frame callback
 * against the raw callback through real recordings, the pace and the stop
 * against what the mock camera's fixed loop allows (a callback, then its
 * pause), the idle cost of a paced recording, and many cameras at once.
 * Each row is the median over interleaved rounds of both its sides, with
 * their spread (see zel-bench-report.h). */

#include <zel.h>

#include "zel-mock-camera-private.h"

#include "zel-bench-report.h"

#include <glib/gstdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zel_bench;

constexpr guint WIDTH = 640, HEIGHT = 480;
// 307200 bytes, one per pixel. Raw callbacks are given no size, so raw_consumer relies on this
// constant matching the frames of both cameras.
constexpr gsize FRAME_SIZE = (gsize) WIDTH * HEIGHT;

static Report report;
// Path of the image that main writes; it has to be set before the first open_replay.
static std::string replay_source;

// Hands the caller a reference to release. A camera that cannot be opened ends the program through
// g_error, so callers need not check for NULL.
static ZelCamera *
open_camera (const gchar *name)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    g_error ("zel-bench: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  return camera;
}

/* A replay camera on a single 640 × 480 frame, looping, delivering on the
 * host's thread at @frame_rate. */
static ZelCamera *
open_replay (gfloat frame_rate)
{
  ZelCamera *camera = open_camera ("replay");

  g_object_set (camera, "source", replay_source.c_str (), "loop", TRUE, "frame-rate", frame_rate,
                "transfer-asynchronously", TRUE, NULL);
  return camera;
}

// Ends the program if the recording does not start, which spares the loops that wait for a first
// frame from waiting forever.
static void
start (ZelCamera *camera)
{
  g_autoptr (GError) error = NULL;

  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench: %s", error->message);
}

/* ---- grabs against the cost of a copy ---- */

/* One recording camera serves the grabs, and its internal buffer is the
 * source of the limits, which write into the grabs' destination: the copy
 * and its limit move the same bytes between the same places, since where
 * two buffers lie relative to each other moves a copy this size by a fifth. */
static ZelCamera *recording_camera;
// Allocated by main just before grab_rows and freed after it, so it is valid only for that
// section.
static guint8 *shared_destination;

// The cast is unchecked and reads the mock's private data, so recording_camera must be a mock
// camera. main starts its recording before the buffer is asked for.
static const guint8 *
camera_frame_buffer (void)
{
  return ((ZelMockCamera *) recording_camera)->priv->frame_buffer;
}

/* Nanoseconds per call of @body, over a round of 16 calls. */
template <typename Body>
static std::function<gdouble ()>
per_call (Body body)
{
  // Sixteen calls share one pair of clock reads, which keeps the clock's own cost small in the
  // result: 160000 ns for the round gives 10000 ns a call. The closure copies the body, but the
  // bodies in grab_rows capture locals by reference, so it must not outlive them.
  return [body] {
    const gint64 start = now_ns ();
    for (guint i = 0; i < 16; i++)
      body ();
    return (now_ns () - start) / 16.0;
  };
}

static void
grab_rows (void)
{
  constexpr guint ROUNDS = 1500;
  gpointer data = shared_destination;
  const guint8 *source = camera_frame_buffer ();
  std::vector<gdouble> grab, copy, allocating, malloc_copy, frame_grab, raw_grab;

  // The clobber after each copy tells the compiler that the memory may be read, so it cannot drop
  // stores whose result is otherwise unused.
  interleave (ROUNDS, per_call ([&] {
      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::ClobberMemory ();
    }), per_call ([&] {
      memmove (shared_destination, source, FRAME_SIZE);
      benchmark::ClobberMemory ();
    }), &grab, &copy);
  interleave (ROUNDS, per_call ([&] {
      // Reset to NULL in each call so that the grab has to provide a new buffer; with the old
      // pointer it would be the reuse case above. The free is inside the measured body on both
      // sides, so the allocator's work cancels out.
      gpointer fresh = NULL;
      zel_camera_grab (recording_camera, &fresh, NULL);
      benchmark::DoNotOptimize (fresh);
      benchmark::ClobberMemory ();
      g_free (fresh);
    }), per_call ([&] {
      gpointer destination = g_malloc (FRAME_SIZE);
      memmove (destination, source, FRAME_SIZE);
      benchmark::DoNotOptimize (destination);
      benchmark::ClobberMemory ();
      g_free (destination);
    }), &allocating, &malloc_copy);
  // The limit here is the raw grab and not memmove: both sides fill the same memory, which leaves
  // the cost of making and releasing the frame object as the difference.
  interleave (ROUNDS, per_call ([&] {
      ZelFrame *frame = zel_camera_grab_frame (recording_camera, shared_destination, FRAME_SIZE,
                                               NULL, NULL);
      benchmark::DoNotOptimize (frame->sequence);
      benchmark::ClobberMemory ();
      zel_frame_unref (frame);
    }), per_call ([&] {
      zel_camera_grab (recording_camera, &data, NULL);
      benchmark::ClobberMemory ();
    }), &frame_grab, &raw_grab);

  report.section ("Grabs of the mock camera, 640 × 480 bytes (1500 interleaved rounds of 16 calls)");
  // The samples are nanoseconds a call, and the factor 1e-3 turns them into the microseconds of
  // the label.
  report.ratio ("grab into a reused buffer", "`memmove` of the same bytes into it", grab, copy,
                1e-3, "µs", 1.05);
  report.ratio ("grab into a new frame, then `g_free`", "`g_malloc` + `memmove` + `g_free`",
                allocating, malloc_copy, 1e-3, "µs", 1.10);
  report.ratio ("frame grab (`zel_camera_grab_frame`), then unref", "the raw grab "
                "(`zel_camera_grab`) into the same memory", frame_grab, raw_grab, 1e-3, "µs",
                1.02);
}

/* ---- callbacks through a real recording ---- */

enum class Consumer { RAW, FRAME, KEPT };

/* What the callbacks count and when: the delivery thread's CPU time and
 * the clock from the first frame after a warm-up to the last counted. */
struct Delivery
{
  guint warm_up = 200, frames = 0;
  // Counts delivered frames, the warm-up included. It has a single writer, the delivery thread, so
  // a relaxed load and store are enough in place of an atomic increment.
  std::atomic<guint> seen { 0 };
  std::atomic<bool> done { false };
  gint64 cpu_start = 0, cpu_end = 0, wall_start = 0, wall_end = 0;
  guint64 checksum = 0;

  /* Reads a byte of every page, as a consumer that looks at the frame. */
  void touch (const guint8 *data, gsize size)
  {
    // One read per 4096 bytes makes 75 reads for a frame of 307200 bytes. The sum is kept so that
    // the reads cannot be optimised away.
    for (gsize i = 0; i < size; i += 4096)
      checksum += data[i];
  }

  // Must run on the delivery thread, whose CPU clock it reads, and after the consumer's other
  // work. With a warm-up of 200 and 8000 frames, the call that finds 200 starts the clocks and the
  // one that finds 8200 stops them, which spans the work of exactly 8000 frames. Later frames
  // match neither test and leave the results alone.
  void count ()
  {
    const guint n = seen.load (std::memory_order_relaxed);

    if (n == warm_up)
      {
        cpu_start = thread_cpu_ns ();
        wall_start = now_ns ();
      }
    else if (n == warm_up + frames)
      {
        cpu_end = thread_cpu_ns ();
        wall_end = now_ns ();
        // The release pairs with the acquire in delivery_cpu_ns, so the end times written just
        // above are visible once done is seen.
        done.store (true, std::memory_order_release);
      }
    seen.store (n + 1, std::memory_order_relaxed);
  }
};

static void
raw_consumer (gpointer data,
              gpointer user_data)
{
  auto *delivery = static_cast<Delivery *> (user_data);

  delivery->touch (static_cast<const guint8 *> (data), FRAME_SIZE);
  delivery->count ();
}

static void
frame_consumer (ZelCamera *,
                ZelFrame  *frame,
                gpointer   user_data)
{
  auto *delivery = static_cast<Delivery *> (user_data);

  delivery->touch (frame->data, frame->size);
  delivery->count ();
}

// Keeps and releases the frame before counting it, so the price of both, and of a copy if the keep
// makes one, falls inside the measured span.
static void
kept_frame_consumer (ZelCamera *,
                     ZelFrame  *frame,
                     gpointer   user_data)
{
  auto *delivery = static_cast<Delivery *> (user_data);
  ZelFrame *kept = zel_frame_keep (frame);

  delivery->touch (kept->data, kept->size);
  zel_frame_unref (kept);
  delivery->count ();
}

/* The delivery thread's CPU nanoseconds per frame of a recording of
 * @camera whose frames go to @consumer. */
static gdouble
delivery_cpu_ns (ZelCamera *camera,
                 Consumer   consumer,
                 guint      frames)
{
  // Lives on this stack frame while the camera holds its address, so the recording is stopped and
  // the callback removed before the function returns.
  Delivery delivery;

  delivery.frames = frames;
  if (consumer == Consumer::RAW)
    zel_camera_set_grab_func (camera, raw_consumer, &delivery);
  else
    zel_camera_set_frame_callback (camera, consumer == Consumer::FRAME ? frame_consumer
                                                                       : kept_frame_consumer,
                                   &delivery, NULL, NULL);
  start (camera);
  // Waiting here costs the result nothing, since the CPU time is taken from the delivery thread
  // and not from this one.
  while (!delivery.done.load (std::memory_order_acquire))
    g_usleep (1000);
  zel_camera_stop_recording (camera, NULL);
  if (consumer == Consumer::RAW)
    zel_camera_set_grab_func (camera, NULL, NULL);
  else
    zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  benchmark::DoNotOptimize (delivery.checksum);
  // The total is spread over the counted frames: 16000000 ns over 8000 frames would be 2000 ns
  // each. The warm-up is not in it.
  return (gdouble) (delivery.cpu_end - delivery.cpu_start) / frames;
}

static void
callback_rows (void)
{
  constexpr guint ROUNDS = 15, FRAMES = 8000;
  g_autoptr (ZelCamera) mock = open_camera ("mock");
  g_autoptr (ZelCamera) replay = open_replay (100000.0f);
  // Raw deliveries are measured anew for the kept frames (the vectors ending in 2), so that each
  // comparison has a baseline from its own interleaved rounds.
  std::vector<gdouble> mock_raw, mock_frame, mock_raw2, mock_kept, replay_raw, replay_frame,
    replay_raw2, replay_kept;

  /* The mock camera at its starting 100000 fps; its own thread. */
  g_object_set (mock, "transfer-asynchronously", TRUE, NULL);
  interleave (ROUNDS, [&] { return delivery_cpu_ns (mock, Consumer::FRAME, FRAMES); },
              [&] { return delivery_cpu_ns (mock, Consumer::RAW, FRAMES); }, &mock_frame,
              &mock_raw);
  interleave (ROUNDS, [&] { return delivery_cpu_ns (mock, Consumer::KEPT, FRAMES); },
              [&] { return delivery_cpu_ns (mock, Consumer::RAW, FRAMES); }, &mock_kept,
              &mock_raw2);
  /* The replay camera at up to 100000 fps, on the host's thread. */
  interleave (ROUNDS, [&] { return delivery_cpu_ns (replay, Consumer::FRAME, FRAMES); },
              [&] { return delivery_cpu_ns (replay, Consumer::RAW, FRAMES); }, &replay_frame,
              &replay_raw);
  interleave (ROUNDS, [&] { return delivery_cpu_ns (replay, Consumer::KEPT, FRAMES); },
              [&] { return delivery_cpu_ns (replay, Consumer::RAW, FRAMES); }, &replay_kept,
              &replay_raw2);

  report.section (format ("Callbacks through real recordings, 640 × 480 frames read a byte a "
                          "page on the delivery thread: its CPU time a frame (%u interleaved "
                          "rounds of %u frames)", ROUNDS, FRAMES));
  report.difference ("mock camera (its own thread, 100000 fps): frame callback",
                     "the raw grab callback", mock_frame, mock_raw, 1e-3, "µs", 0.5);
  report.difference ("replay camera (the host's thread, up to 100000 fps): frame callback",
                     "the raw grab callback", replay_frame, replay_raw, 1e-3, "µs", 0.5);
  report.difference ("replay camera: a kept frame (`zel_frame_keep` + unref) in the frame "
                     "callback", "the raw grab callback", replay_kept, replay_raw2, 1e-3, "µs",
                     0.5);
  std::vector<gdouble> kept_copy;
  // Subtracts round by round, which pairs each kept sample with the raw one of the same round, and
  // turns nanoseconds into microseconds. The spread is then that of the differences.
  for (gsize i = 0; i < mock_kept.size (); i++)
    kept_copy.push_back ((mock_kept[i] - mock_raw2[i]) / 1000);
  report.note ("mock camera: a kept frame in the frame callback", "the raw grab callback",
               format ("%+.3g µs (%s): the mock's frames are transient, a keep copies them",
                       median (kept_copy), range (kept_copy, "%+.3g").c_str ()));
}

/* ---- the mock camera's pace: a callback, then the pause ---- */

struct PaceRecord
{
  // Both vectors get their full size before the recording starts, so the callback never allocates
  // or moves them while it is being timed.
  std::vector<gint64> entered, left;
  std::atomic<gsize> count { 0 };
};

static void
record_callback (gpointer data,
                 gpointer user_data)
{
  auto *record = static_cast<PaceRecord *> (user_data);
  gsize i = record->count.load (std::memory_order_relaxed);

  // Frames past the capacity are not recorded, which keeps the writes in bounds whatever the
  // camera's pace.
  if (i < record->entered.size ())
    {
      record->entered[i] = now_ns ();
      // The volatile read forces a real load of the frame, so the time between the two stamps
      // contains a minimal use of the data.
      benchmark::DoNotOptimize (*static_cast<const volatile guint8 *> (data));
      record->left[i] = now_ns ();
      // Published after both stamps are stored, so a reader that sees the count i + 1 also sees
      // the entry i complete.
      record->count.store (i + 1, std::memory_order_release);
    }
}

/* One run: the median period and the median of pause + callback, in µs. */
static std::pair<gdouble, gdouble>
measure_pace (gfloat  frame_rate,
              gdouble seconds)
{
  g_autoptr (ZelCamera) camera = open_camera ("mock");
  PaceRecord record;
  // Room for the frames expected plus 16 spare: 100 fps for 1 s gives 116 entries, 100000 fps for
  // 0.3 s gives 30016. The cap at 200000 bounds the allocation for higher rates.
  const gsize capacity = (gsize) (seconds * std::min (frame_rate, 200000.0f)) + 16;

  record.entered.resize (capacity);
  record.left.resize (capacity);
  /* 100000 is the starting rate, above the range that writes accept. */
  if (frame_rate <= 100.0f)
    g_object_set (camera, "frame-rate", frame_rate, NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (camera, record_callback, &record);
  start (camera);
  g_usleep ((gulong) (seconds * G_USEC_PER_SEC));
  zel_camera_stop_recording (camera, NULL);

  const gsize n = record.count.load (std::memory_order_acquire);
  std::vector<gdouble> periods, callbacks;
  // Starts at the second frame, since a period needs two entries; n frames give n - 1 periods, and
  // fewer than two frames end the program below.
  for (gsize i = 1; i < n; i++)
    periods.push_back ((record.entered[i] - record.entered[i - 1]) / 1000.0);
  for (gsize i = 0; i < n; i++)
    callbacks.push_back ((record.left[i] - record.entered[i]) / 1000.0);
  if (periods.empty ())
    g_error ("zel-bench: no frames delivered at %g fps", (gdouble) frame_rate);
  // Cut to whole microseconds: 10000 at 100 fps, 100000 at 10 fps and 10 at 100000 fps. The label
  // in pace_rows makes the same cut, so the pause it prints is the one used here.
  const gulong pause = (gulong) (1000000.0 / frame_rate);
  return { median (periods), pause + median (callbacks) };
}

static void
pace_rows (void)
{
  report.section ("The mock camera's pace: the period between callbacks against its fixed "
                  "loop, the pause plus the callback's measured time (medians of each run; "
                  "3 runs)");
  // The slower the rate, the longer the run, as 10 fps yields only about 15 frames in 1.5 s. The
  // last number is the limit passed to the report, looser at 100000 fps, where the pause is just
  // 10 µs and small delays weigh more.
  const struct { gfloat rate; gdouble seconds; gdouble most; } paces[] = {
    { 100.0f, 1.0, 1.01 }, { 10.0f, 1.5, 1.01 }, { 100000.0f, 0.3, 1.05 },
  };
  for (const auto &pace : paces)
    {
      std::vector<gdouble> periods, asked;

      for (guint run = 0; run < 3; run++)
        {
          auto [period, bound] = measure_pace (pace.rate, pace.seconds);
          periods.push_back (period);
          asked.push_back (bound);
        }
      report.ratio (format ("period at %g fps (a %g µs pause)", (gdouble) pace.rate,
                            (gdouble) (gulong) (1000000.0 / pace.rate)),
                    "pause + callback", periods, asked, 1, "µs", pace.most);
    }
}

/* ---- stops ---- */

struct StopRecord
{
  std::atomic<guint> frames { 0 };
  // End of the latest callback, from which stop_rows works out when the current pause is over.
  std::atomic<gint64> left { 0 };
};

static void
stop_callback (gpointer data,
               gpointer user_data)
{
  auto *record = static_cast<StopRecord *> (user_data);

  benchmark::DoNotOptimize (*static_cast<const volatile guint8 *> (data));
  record->frames.fetch_add (1);
  record->left.store (now_ns ());
}

/* Stops at 100 fps, each issued at a random point of a pause: how much
 * each took beyond what the mock camera's loop must take, the rest of its
 * pause (it ends a pause before it looks again) and a callback. */
static void
stop_rows (void)
{
  constexpr guint TRIALS = 40;
  g_autoptr (ZelCamera) camera = open_camera ("mock");
  // A fixed seed, so that each execution draws the same sequence of delays.
  std::mt19937 random (12345);
  StopRecord record;
  const gdouble pause_ns = 1e9 / 100;
  std::vector<gdouble> beyond;

  g_object_set (camera, "frame-rate", 100.0f, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (camera, stop_callback, &record);
  for (guint trial = 0; trial < TRIALS; trial++)
    {
      // Cleared before the start, so that the wait below ends on a frame of this trial and not on
      // the count of the last one.
      record.frames = 0;
      start (camera);
      while (record.frames.load () == 0)
        g_usleep (50);
      // Up to 10000 µs, the whole pause at 100 fps, so that stops fall early and late in it alike.
      g_usleep (std::uniform_int_distribution<gulong> (0, 10000) (random));

      const gint64 before = now_ns ();
      zel_camera_stop_recording (camera, NULL);
      const gint64 took = now_ns () - before;
      /* The last callback's end, once the thread is gone: one may have
       * begun just before the stop. */
      const gint64 left = record.left.load ();
      /* A callback here takes well under a microsecond. */
      const gdouble rest = MAX (0.0, left + pause_ns - before);
      beyond.push_back ((took - rest) / 1000.0);
    }

  /* The replay camera at 0.05 fps: a 20 s pause on the host's thread,
   * which a stop ends. */
  g_autoptr (ZelCamera) replay = open_replay (0.05f);
  std::atomic<guint> frames { 0 };
  std::vector<gdouble> replay_stops;
  // The lambda captures nothing, so it converts to the plain function pointer that the camera
  // takes; the counter travels as user data.
  zel_camera_set_grab_func (replay, [] (gpointer, gpointer user_data) {
      static_cast<std::atomic<guint> *> (user_data)->fetch_add (1);
    }, &frames);
  for (guint trial = 0; trial < 10; trial++)
    {
      frames = 0;
      start (replay);
      while (frames.load () == 0)
        g_usleep (50);
      // At most 100 ms into a pause of 20 s, so a stop that waited for the pause to end would show
      // up as nearly 20 s.
      g_usleep (std::uniform_int_distribution<gulong> (0, 100000) (random));
      const gint64 before = now_ns ();
      zel_camera_stop_recording (replay, NULL);
      replay_stops.push_back ((now_ns () - before) / 1000.0);
    }

  report.section ("Stops, each at a random point of a pause");
  // The limit is applied to the worst of the 40 stops, not the median, so a single slow one fails
  // the row.
  const gdouble worst = *std::max_element (beyond.begin (), beyond.end ());
  report.row ("mock camera at 100 fps: a stop's time beyond the rest of its pause and the "
              "callback", "the mock's loop, which ends a pause before it looks again",
              format ("worst %+.0f µs, median %+.0f µs of %u stops", worst, median (beyond),
                      TRIALS),
              "≤ +1000 µs", worst <= 1000);
  const gdouble replay_worst = *std::max_element (replay_stops.begin (), replay_stops.end ());
  report.row ("replay camera at 0.05 fps (a 20 s pause on the host's thread): a stop", "",
              format ("worst %.0f µs, median %.0f µs of 10 stops", replay_worst,
                      median (replay_stops)),
              "≤ 10000 µs", replay_worst <= 10000);
}

/* ---- idle cost of a paced recording ---- */

static void
idle_rows (void)
{
  constexpr guint RUNS = 3;
  constexpr gdouble SECONDS = 1.5;
  std::vector<gdouble> replay_share, mock_share;
  // Shared by both cameras, and serves to give the callback some work; its value is not read.
  std::atomic<guint> frames { 0 };
  auto counter = [] (gpointer data, gpointer user_data) {
    benchmark::DoNotOptimize (*static_cast<const volatile guint8 *> (data));
    static_cast<std::atomic<guint> *> (user_data)->fetch_add (1);
  };
  g_autoptr (ZelCamera) replay = open_replay (10.0f);
  g_autoptr (ZelCamera) mock = open_camera ("mock");
  g_object_set (mock, "frame-rate", 10.0f, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (replay, counter, &frames);
  zel_camera_set_grab_func (mock, counter, &frames);

  // Returns the fraction of one core in use during the recording: 0.015 s of CPU over 1.5 s gives
  // 0.01. The figure covers the whole process, so the two cameras must be recorded one at a time,
  // as interleave is given them here.
  auto share = [&] (ZelCamera *camera) {
    start (camera);
    // Leaves the cost of starting the recording and of the first frames out of the measured
    // window.
    g_usleep (150000);
    const gdouble cpu = process_cpu_seconds ();
    const gint64 wall = now_ns ();
    g_usleep ((gulong) (SECONDS * G_USEC_PER_SEC));
    const gdouble used = (process_cpu_seconds () - cpu) / ((now_ns () - wall) / 1e9);
    zel_camera_stop_recording (camera, NULL);
    return used;
  };
  interleave (RUNS, [&] { return share (replay); }, [&] { return share (mock); }, &replay_share,
              &mock_share);

  report.section (format ("Idle cost of a paced recording at 10 fps, 640 × 480: this "
                          "process's CPU time (getrusage) over %g s, %u runs", SECONDS, RUNS));
  // Turns the replay shares into percent in place, so that median and range agree in unit. The
  // mock shares stay fractions and are multiplied where they are printed.
  for (gdouble &value : replay_share)
    value *= 100;
  const gdouble replay_median = median (replay_share);
  report.row ("replay camera on the host's delivery thread", "one core",
              format ("%.3f %% (%s %%)", replay_median, range (replay_share, "%.3f").c_str ()),
              "≤ 1 %", replay_median <= 1);
  report.note ("the mock camera, on its own thread", "one core",
               format ("%.3f %%", median (mock_share) * 100));
}

/* ---- many cameras at once ---- */

struct Counted
{
  // Each camera's callback gets a counter of its own, so the cameras do not contend for one shared
  // variable.
  std::atomic<guint64> frames { 0 };
};

static void
count_frame (gpointer data,
             gpointer user_data)
{
  benchmark::DoNotOptimize (*static_cast<const volatile guint8 *> (data));
  static_cast<Counted *> (user_data)->frames.fetch_add (1, std::memory_order_relaxed);
}

struct Many
{
  gdouble cpu_per_frame;   /* seconds */
  gdouble frames_per_second;
};

/* @n cameras of @name recording at once at their fastest: this process's
 * CPU time a frame and all cameras' frames per second. */
static Many
many_cameras (const gchar *name,
              guint        n)
{
  // Both in microseconds: 0.1 s to settle and 0.4 s measured, the 0.5 s that the section's title
  // states.
  constexpr gulong WARM_UP = 100000, RUN = 400000;
  std::vector<ZelCamera *> cameras;
  std::vector<std::unique_ptr<Counted>> counts;

  for (guint i = 0; i < n; i++)
    {
      ZelCamera *camera = g_str_equal (name, "replay") ? open_replay (100000.0f)
                                                       : open_camera (name);
      if (!g_str_equal (name, "replay"))
        g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
      // Held through a pointer because the camera keeps the counter's address, which must stay the
      // same while the vector grows; an atomic could not be moved anyway.
      counts.push_back (std::make_unique<Counted> ());
      zel_camera_set_grab_func (camera, count_frame, counts.back ().get ());
      cameras.push_back (camera);
    }
  // Recordings start after the last camera is set up, so that opening the later ones does not
  // overlap with deliveries of the earlier.
  for (ZelCamera *camera : cameras)
    start (camera);
  g_usleep (WARM_UP);

  // Adds up counters that are still running, so the sum is not an exact snapshot; over the
  // measured window the error is small.
  auto total = [&] {
    guint64 sum = 0;
    for (auto &count : counts)
      sum += count->frames.load (std::memory_order_relaxed);
    return sum;
  };
  const guint64 frames = total ();
  const gdouble cpu = process_cpu_seconds ();
  const gint64 wall = now_ns ();
  g_usleep (RUN);
  // At least 1, so that a window without frames does not divide by zero in the result.
  const guint64 counted = MAX (total () - frames, (guint64) 1);
  const gdouble used = process_cpu_seconds () - cpu;
  const gdouble elapsed = (now_ns () - wall) / 1e9;

  for (ZelCamera *camera : cameras)
    {
      // Stopped before the function returns, because the counters that the callbacks write are
      // destroyed then.
      zel_camera_stop_recording (camera, NULL);
      g_object_unref (camera);
    }
  // For example 0.8 s of CPU for 400000 frames is 2 µs a frame; the rate is the sum over the
  // cameras, not per camera.
  return { used / counted, counted / elapsed };
}

static void
many_rows (void)
{
  constexpr guint ROUNDS = 3;
  const guint cores = g_get_num_processors ();
  std::vector<guint> sizes;

  // Powers of two below the number of cores, then that number itself: 12 cores give 2, 4, 8, 12
  // and 8 cores give 2, 4, 8. With one core the list stays empty and no rows are made.
  for (guint n = 2; n < cores; n *= 2)
    sizes.push_back (n);
  if (cores > 1)
    sizes.push_back (cores);

  report.section (format ("Cameras at once, 1 … %u (this machine's cores), each at its fastest "
                          "with a callback that reads a byte: this process's CPU time a frame "
                          "against one camera's (%u interleaved rounds of %.1f s)", cores,
                          ROUNDS, 0.5));
  for (const gchar *name : { "mock", "replay" })
    for (guint n : sizes)
      {
        std::vector<Many> at_n, at_one;
        std::vector<gdouble> cost_n, cost_one, scaling;

        for (guint round = 0; round < ROUNDS; round++)
          for (guint turn = 0; turn < 2; turn++)
            {
              // Even rounds run the n cameras first and odd rounds the single one, so that neither
              // side gains from its place. Both vectors still grow by one a round, which lets the
              // loop below pair them by index.
              if ((turn == 0) == (round % 2 == 0))
                at_n.push_back (many_cameras (name, n));
              else
                at_one.push_back (many_cameras (name, 1));
            }
        for (guint i = 0; i < ROUNDS; i++)
          {
            cost_n.push_back (at_n[i].cpu_per_frame);
            cost_one.push_back (at_one[i].cpu_per_frame);
            // The share of perfect scaling that was reached: 4 cameras at 40000 frames a second
            // against one at 12500 give 40000 / (4 × 12500) = 0.8.
            scaling.push_back (at_n[i].frames_per_second / (n * at_one[i].frames_per_second));
          }
        // The costs are in seconds, hence the factor 1e6 for microseconds, where the rows above
        // start from nanoseconds.
        report.ratio (format ("%s: %u cameras, CPU time a frame", name, n),
                      format ("one %s camera", name), cost_n, cost_one, 1e6, "µs", 1.5);
        report.note (format ("%s: %u cameras, frames per second", name, n),
                     format ("%u × one camera's", n),
                     format ("%.3f × (%s)", median (scaling), range (scaling, "%.3f").c_str ()));
      }
}

int
main (int argc, char **argv)
{
  (void) argc;
  (void) argv;

  g_autofree gchar *dir = g_dir_make_tmp ("zel-bench-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "frame.pgm", NULL);
  std::string pgm = format ("P5\n%u %u\n255\n", WIDTH, HEIGHT);
  // A repeating ramp, of which the cast keeps the low byte: pixel 37 is 259, stored as 3.
  for (gsize i = 0; i < FRAME_SIZE; i++)
    pgm.push_back ((char) (i * 7));
  // The length is passed explicitly because the pixels contain zero bytes, the first one included,
  // and would otherwise end the data early.
  if (!g_file_set_contents (path, pgm.data (), (gssize) pgm.size (), NULL))
    g_error ("zel-bench: cannot write %s", path);
  replay_source = path;

  printf ("zel-bench: %u cores\n", g_get_num_processors ());
  recording_camera = open_camera ("mock");
  // Has to precede grab_rows, which grabs from the running recording and takes the address of its
  // internal buffer.
  start (recording_camera);
  shared_destination = (guint8 *) g_malloc0 (FRAME_SIZE);
  grab_rows ();
  zel_camera_stop_recording (recording_camera, NULL);
  // The camera is stopped and released before the next sections, so that nothing of it runs while
  // they measure CPU time and pace.
  g_clear_object (&recording_camera);
  g_free (shared_destination);

  callback_rows ();
  pace_rows ();
  stop_rows ();
  idle_rows ();
  many_rows ();

  // Only after the last replay camera is done with the image, and before the directory, which must
  // be empty to be removed.
  g_unlink (path);
  g_rmdir (dir);
  report.finish ();
  return 0;
}
