/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-serve --gige against Aravis's own fake GigE Vision camera serving
 * its own pattern, side by side in a network of the bench's own: the same
 * size, rate asked and packet size, received by the camera "aravis" in an
 * asynchronous recording, rounds alternating. The served camera is a
 * replay of one frame of that size at the rate asked. Frames a second
 * received whole and this process's CPU time per frame (the devices run
 * in processes of their own); each figure is the median of its rounds.
 */

#include <zel.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "zel-bench-report.h"
#include "zel-fake-fixture.h"
#include "zel-values.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#ifndef ZEL_SERVE
#error "ZEL_SERVE names the tool"
#endif

namespace
{

// At 65536 bytes a frame and 1400 bytes a packet, a frame takes at least 47 packets. ROUNDS is
// odd, so that a middle value exists for the median below.
constexpr guint WIDTH = 256, HEIGHT = 256, BUFFERS = 8, ROUNDS = 7, PACKET_SIZE = 1400;
constexpr gdouble RATE = 1000, SECONDS = 2.0;

// User and system time of every thread of this process, so work done off the main thread counts
// too. RUSAGE_SELF leaves out child processes, and with them the server.
gdouble
cpu_seconds (void)
{
  struct rusage usage;

  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Result
{
  gdouble fps;
  gdouble cpu_us_per_frame;
};

/* From the first whole frame to the end of the run. */
struct Window
{
  // Guards cpu and time, which are plain fields: they are written before the release store that
  // sets this, and may be read only after a load has seen it true.
  std::atomic<bool> open { false };
  // Whole frames after the one that opened the window; that one is not counted.
  std::atomic<guint64> frames { 0 };
  gdouble cpu = 0;
  gint64 time = 0;
};

// Expects its calls one at a time: the test of open and the store that follows are separate steps,
// and two first frames at once would both write cpu and time.
void
on_frame (ZelCamera *, ZelFrame *frame, gpointer data)
{
  auto *window = static_cast<Window *> (data);

  // An incomplete frame neither opens the window nor counts, but the CPU time spent on it stays in
  // the window and raises the figure per frame.
  if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
    return;
  if (!window->open.load (std::memory_order_acquire))
    {
      window->cpu = cpu_seconds ();
      window->time = g_get_monotonic_time ();
      window->open.store (true, std::memory_order_release);
      // The opening frame marks time zero, so counting it would give one frame too many: 1900
      // frames in the 1.9 s after it make 1000 fps.
      return;
    }
  window->frames.fetch_add (1, std::memory_order_relaxed);
}

Result
receive (const std::string &device)
{
  // Manager and camera are made anew for each call, so that no round inherits a connection or
  // setting from the one before.
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "aravis", &error);
  if (camera == NULL)
    g_error ("zel-bench-serve: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  // Both devices get this same string, so only the sender differs. Resending is off: a lost packet
  // costs a frame instead of being hidden by a repeat.
  g_autofree gchar *settings = g_strdup_printf (
    "device=%s,roi-width=%u,roi-height=%u,frame-rate=%g,packet-resend=false,packet-size=%u,"
    "buffer-count=%u", device.c_str (), WIDTH, HEIGHT, RATE, PACKET_SIZE, BUFFERS);
  if (!zel_camera_apply_settings (camera, settings, &error))
    g_error ("zel-bench-serve: %s", error->message);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);

  Window window;
  zel_camera_set_frame_callback (camera, on_frame, &window, NULL, NULL);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench-serve: %s", error->message);
  // The sleep includes the wait for the first frame, so the window is shorter than SECONDS; the
  // rate is taken over the measured time instead.
  g_usleep ((gulong) (SECONDS * G_USEC_PER_SEC));
  // This load also makes window.cpu and window.time readable here, as it pairs with the release
  // store in on_frame.
  if (!window.open.load ())
    g_error ("zel-bench-serve: no frame came from %s", device.c_str ());
  // At least 1, so that a run with only its opening frame does not divide by zero below.
  const guint64 n = MAX (window.frames.load (), (guint64) 1);
  // CPU and clock are read before the recording stops, to keep the cost of stopping out of the
  // figures.
  const gdouble used = cpu_seconds () - window.cpu;
  const gdouble elapsed = (g_get_monotonic_time () - window.time) / (gdouble) G_USEC_PER_SEC;
  zel_camera_stop_recording (camera, NULL);
  // The callback holds a pointer to window, which lives on this stack, so it is taken off before
  // the return.
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  // Seconds become microseconds a frame: 0.19 s over 1900 frames is 100.
  return { n / elapsed, used / n * 1e6 };
}

/* zel-serve replay of one frame, looping at the rate asked, once it
 * said it serves. */
GSubprocess *
start_server (const gchar *source)
{
  g_autofree gchar *source_setting = g_strdup_printf ("source=%s", source);
  g_autofree gchar *rate_setting = g_strdup_printf ("frame-rate=%g", RATE);
  const gchar *argv[] = { ZEL_SERVE, "replay", "--set", source_setting, "--set", rate_setting,
                          "--gige", "127.0.0.1", "--serial", "SERVED", NULL };
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_autoptr (GError) error = NULL;

  // Runs in the child before it executes the tool: the kernel then kills the server when its
  // parent dies, so a g_error here, which aborts, leaves none running.
  g_subprocess_launcher_set_child_setup (launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); },
                                         NULL, NULL);
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, argv, &error);
  if (process == NULL)
    g_error ("zel-bench-serve: %s", error->message);
  g_autoptr (GDataInputStream) output =
    g_data_input_stream_new (g_subprocess_get_stdout_pipe (process));
  // Blocks until the server prints its first line, whatever it says; end of output without one
  // means it has not started. The caller owns the process returned.
  g_autofree gchar *line = g_data_input_stream_read_line (output, NULL, NULL, &error);
  if (line == NULL)
    g_error ("zel-bench-serve: zel-serve did not start");
  return process;
}

// Needs at least one value. Sorts its own copy, so the callers' rounds keep their order; of seven
// values it takes index 3.
gdouble
median (std::vector<gdouble> values)
{
  std::sort (values.begin (), values.end ());
  return values[values.size () / 2];
}

} // namespace

int
main (void)
{
  // Comes before the fake camera and the server are made, since a child process starts in the
  // network its parent is in.
  fake_enter_own_network ();

  g_autofree gchar *dir = g_dir_make_tmp ("zel-bench-serve-XXXXXX", NULL);
  g_autofree gchar *source = g_build_filename (dir, "frame.pgm", NULL);
  {
    std::string pgm = "P5\n" + std::to_string (WIDTH) + " " + std::to_string (HEIGHT) + "\n255\n";
    // Keeps the low byte of i * 7: pixel 37 gives 259, stored as 3. As 256 * 7 is a multiple of
    // 256, every row starts at 0 and is alike.
    for (guint i = 0; i < WIDTH * HEIGHT; i++)
      pgm.push_back ((char) (i * 7));
    g_file_set_contents (source, pgm.data (), (gssize) pgm.size (), NULL);
  }

  FakeOptions options;
  options.pattern = false;   /* Aravis's own pattern */
  FakeCamera fake ("BENCH", options);
  GSubprocess *server = start_server (source);

  std::vector<gdouble> fps_ratios, cpu_ratios, served_fps, fake_fps;
  for (guint round = 0; round < ROUNDS; round++)
    {
      Result served, own;
      // The served camera goes first in rounds 0, 2, 4 and 6, the fake one in the other three.
      if (round % 2 == 0)
        {
          served = receive ("Aravis-Fake-SERVED");
          own = receive (fake.id ());
        }
      else
        {
          own = receive (fake.id ());
          served = receive ("Aravis-Fake-SERVED");
        }
      served_fps.push_back (served.fps);
      fake_fps.push_back (own.fps);
      // Divided within the round, so that a slow spell that hits both sides cancels out; the
      // median is then taken of these ratios.
      fps_ratios.push_back (served.fps / own.fps);
      cpu_ratios.push_back (served.cpu_us_per_frame / own.cpu_us_per_frame);
    }
  g_subprocess_send_signal (server, SIGINT);
  // The server replays from source, so it must have ended before the file goes, and the file
  // before its directory, which rmdir removes only when empty.
  g_subprocess_wait (server, NULL, NULL);
  g_object_unref (server);
  g_unlink (source);
  g_rmdir (dir);

  const gdouble fps_ratio = median (fps_ratios), cpu_ratio = median (cpu_ratios);
  zel_bench::Report report;
  report.section (zel_bench::format ("zel-serve --gige against Aravis's fake camera, %u × %u "
                                     "Mono8 at %g fps asked, packets of %u bytes, %u rounds of "
                                     "%g s", WIDTH, HEIGHT, RATE, PACKET_SIZE, ROUNDS, SECONDS));
  // More is better here, so the row is built by hand: Report::ratio only knows targets of at most.
  report.row ("served over GigE Vision, frames a second", "Aravis's fake camera, its pattern",
              zel_bench::format ("%.3f × (%s of %u rounds; %.1f fps against %.1f fps)", fps_ratio,
                                 zel_bench::range (fps_ratios, "%.3f").c_str (), ROUNDS,
                                 median (served_fps), median (fake_fps)),
              "≥ 0.95 ×", fps_ratio >= 0.95);
  report.row ("served over GigE Vision, the client's CPU a frame", "Aravis's fake camera",
              zel_bench::format ("%.3f × (%s of %u rounds)", cpu_ratio,
                                 zel_bench::range (cpu_ratios, "%.3f").c_str (), ROUNDS),
              "≤ 1.05 ×", cpu_ratio <= 1.05);
  // The verdict is only printed: the exit status is 0 with a missed target too.
  report.finish ();
  return 0;
}
