/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream camera against zel-serve --stream on loopback, in this
 * process (so that the ASan and valgrind runs check it): the mock's
 * frames with their stamps, each number once and in order; a pool of four
 * stream cameras that get every frame of a replay once and all end
 * normally with the sender's end; a sender killed ends the recording as a
 * sender that went away, within the camera's timeout.
 */

#include <zel.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#ifndef ZEL_SERVE
#error "ZEL_SERVE names the tool"
#endif

/* Generous: only a hung sender or camera misses it, under valgrind too. */
static const gint64 BOUND_US = 120 * G_USEC_PER_SEC;

static guint
free_port (void)
{
  const int probe = socket (AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  socklen_t length = sizeof address;

  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  g_assert_cmpint (bind (probe, (struct sockaddr *) &address, sizeof address), ==, 0);
  g_assert_cmpint (getsockname (probe, (struct sockaddr *) &address, &length), ==, 0);
  close (probe);
  return ntohs (address.sin_port);
}

/* zel-serve CAMERA … --stream on PORT of every interface, killed when the
 * test ends. */
class Sender
{
public:
  Sender (guint port, const std::vector<std::string> &camera_args)
    : endpoint (g_strdup_printf ("tcp://127.0.0.1:%u", port))
  {
    g_autofree gchar *bound = g_strdup_printf ("tcp://*:%u", port);
    std::vector<const gchar *> argv = { ZEL_SERVE };
    for (const auto &arg : camera_args)
      argv.push_back (arg.c_str ());
    argv.insert (argv.end (), { "--stream", bound, NULL });
    g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_autoptr (GError) error = NULL;

    g_subprocess_launcher_set_child_setup (launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); },
                                           NULL, NULL);
    process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
    g_assert_no_error (error);
  }

  ~Sender ()
  {
    g_subprocess_force_exit (process);
    g_subprocess_wait (process, NULL, NULL);
    g_object_unref (process);
    g_free (endpoint);
  }

  Sender (const Sender &) = delete;
  Sender &operator= (const Sender &) = delete;

  void kill () { g_subprocess_force_exit (process); }

  /* The exit status, once it ended by itself. */
  int wait ()
  {
    g_autoptr (GError) error = NULL;
    g_assert_true (g_subprocess_wait (process, NULL, &error));
    g_assert_no_error (error);
    g_assert_true (g_subprocess_get_if_exited (process));
    return g_subprocess_get_exit_status (process);
  }

  gchar *endpoint;

private:
  GSubprocess *process = NULL;
};

static ZelCamera *
open_stream (const gchar *endpoint,
             gdouble      timeout)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, "stream", &error);

  g_assert_no_error (error);
  g_object_set (camera, "endpoint", endpoint, "timeout", timeout, NULL);
  return camera;
}

/* The mock's frames: their stamps are the sender's numbers, from 0 on, and
 * every other byte outside the stamp is 0. */
static void
test_mock_frames (void)
{
  Sender sender (free_port (), { "mock", "--set", "frame-rate=100" });
  g_autoptr (ZelCamera) camera = open_stream (sender.endpoint, 60);
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
  for (guint64 n = 0; n < 10; n++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
      g_assert_no_error (error);
      g_assert_cmpuint (frame->width, ==, 640);
      g_assert_cmpuint (frame->height, ==, 480);
      g_assert_cmpint (frame->format, ==, ZEL_PIXEL_FORMAT_MONO8);
      g_assert_cmpuint (frame->camera_frame_id, ==, n);
      g_assert_cmpint (zel_frame_read_stamp (frame), ==, (gint64) n);
      /* Below the stamp's rows, nothing. */
      for (gsize i = 20 * frame->stride; i < frame->size; i++)
        g_assert_cmpuint (frame->data[i], ==, 0);
    }
  zel_camera_stop_recording (camera, NULL);
}

struct Worker
{
  ZelCamera *camera = NULL;
  std::mutex lock;
  std::vector<guint64> ids;
  guint ends = 0;
  GError *reason = NULL;
};

static void
on_worker_frame (ZelCamera *, ZelFrame *frame, gpointer data)
{
  auto *worker = static_cast<Worker *> (data);
  std::lock_guard<std::mutex> hold (worker->lock);

  worker->ids.push_back (frame->camera_frame_id);
}

static void
on_worker_ended (ZelCamera *, const GError *reason, gpointer data)
{
  auto *worker = static_cast<Worker *> (data);
  std::lock_guard<std::mutex> hold (worker->lock);

  worker->ends++;
  if (reason != NULL && worker->reason == NULL)
    worker->reason = g_error_copy (reason);
}

/* Waits until @camera records no more, within the bound. */
static void
wait_until_ended (ZelCamera *camera)
{
  const gint64 until = g_get_monotonic_time () + BOUND_US;

  while (zel_camera_is_recording (camera) && g_get_monotonic_time () < until)
    g_usleep (10000);
  g_assert_false (zel_camera_is_recording (camera));
}

static gchar *
write_replay_source (const gchar *dir, guint count)
{
  gchar *file = g_build_filename (dir, "frames.tif", NULL);
  g_autofree gchar *n = g_strdup_printf ("%u", count);
  const gchar *argv[] = { ZEL_GRAB, "testcam", "-n", n, "-q", "-o", file, NULL };
  gint status = 0;
  g_autoptr (GError) error = NULL;

  g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL, &status,
                &error);
  g_assert_no_error (error);
  g_assert_true (g_spawn_check_wait_status (status, NULL));
  return file;
}

/* Four stream cameras of one PUSH sender, connected before it binds, with
 * a timeout longer than the test takes: the frames of a replay each reach one of
 * them, and every one's recording ends once, normally, by the sender's
 * end (a camera that did not get it would end only by its timeout, as a
 * sender that went away). */
static void
test_pool_ends_normally (void)
{
  const guint count = 40;
  g_autofree gchar *dir = g_dir_make_tmp ("zel-stream-XXXXXX", NULL);
  g_autofree gchar *file = write_replay_source (dir, count);
  const guint port = free_port ();
  g_autofree gchar *endpoint = g_strdup_printf ("tcp://127.0.0.1:%u", port);
  Worker workers[4];
  std::vector<GThread *> starts;

  for (Worker &worker : workers)
    {
      worker.camera = open_stream (endpoint, 30);
      g_object_set (worker.camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], TRUE,
                    NULL);
      g_autoptr (GError) error = NULL;
      g_assert_true (zel_camera_set_frame_callback (worker.camera, on_worker_frame, &worker, NULL,
                                                    &error));
      g_signal_connect (worker.camera, "recording-ended", G_CALLBACK (on_worker_ended), &worker);
      /* A start waits for the sender's first message. */
      starts.push_back (g_thread_new ("start", [] (gpointer data) -> gpointer {
        g_autoptr (GError) error = NULL;
        zel_camera_start_recording (static_cast<Worker *> (data)->camera, &error);
        g_assert_no_error (error);
        return NULL;
      }, &worker));
    }
  /* The cameras connect while nothing listens, and take the sender at
   * once when it binds. */
  g_usleep (300 * 1000);
  const std::string source = std::string ("source=") + file;
  Sender sender (port, { "replay", "--set", source, "--set", "loop=false", "--set",
                         "frame-rate=50" });
  for (GThread *start : starts)
    g_thread_join (start);

  std::vector<guint64> all;
  for (Worker &worker : workers)
    {
      wait_until_ended (worker.camera);
      std::lock_guard<std::mutex> hold (worker.lock);
      g_assert_cmpuint (worker.ends, ==, 1);
      g_assert_no_error (worker.reason);
      all.insert (all.end (), worker.ids.begin (), worker.ids.end ());
    }
  g_assert_cmpint (sender.wait (), ==, 0);
  std::sort (all.begin (), all.end ());
  g_assert_cmpuint (all.size (), ==, count);
  for (guint i = 0; i < count; i++)
    g_assert_cmpuint (all[i], ==, i);

  for (Worker &worker : workers)
    {
      zel_camera_set_frame_callback (worker.camera, NULL, NULL, NULL, NULL);
      g_object_unref (worker.camera);
    }
  g_unlink (file);
  g_rmdir (dir);
}

/* The sender killed: the grab that waits fails with the device-lost error
 * once the timeout passed, and an asynchronous recording ends with it. */
static void
test_killed_sender (void)
{
  for (const gboolean asynchronous : { (gboolean) FALSE, (gboolean) TRUE })
    {
      const gdouble timeout = 1.0;
      Sender sender (free_port (), { "mock", "--set", "frame-rate=50" });
      g_autoptr (ZelCamera) camera = open_stream (sender.endpoint, timeout);
      g_autoptr (GError) error = NULL;
      Worker worker;

      worker.camera = camera;
      g_object_set (camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY],
                    asynchronous, NULL);
      if (asynchronous)
        g_assert_true (zel_camera_set_frame_callback (camera, on_worker_frame, &worker, NULL,
                                                      &error));
      g_signal_connect (camera, "recording-ended", G_CALLBACK (on_worker_ended), &worker);
      g_assert_true (zel_camera_start_recording (camera, &error));
      g_assert_no_error (error);
      if (!asynchronous)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
          g_assert_no_error (error);
        }
      else
        {
          const gint64 until = g_get_monotonic_time () + BOUND_US;
          for (;;)
            {
              {
                std::lock_guard<std::mutex> hold (worker.lock);
                if (!worker.ids.empty ())
                  break;
              }
              g_assert_cmpint (g_get_monotonic_time (), <, until);
              g_usleep (10000);
            }
        }

      sender.kill ();
      const gint64 killed = g_get_monotonic_time ();
      GError *lost = NULL;
      if (!asynchronous)
        {
          /* The frames on their way may still come. */
          for (;;)
            {
              g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
              if (frame == NULL)
                break;
            }
          lost = error;
        }
      else
        {
          wait_until_ended (camera);
          std::lock_guard<std::mutex> hold (worker.lock);
          g_assert_cmpuint (worker.ends, ==, 1);
          lost = worker.reason;
        }
      const gdouble waited = (gdouble) (g_get_monotonic_time () - killed) / G_USEC_PER_SEC;
      g_assert_error (lost, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
      g_assert_true (strstr (lost->message, "went away") != NULL);
      g_assert_true (strstr (lost->message, sender.endpoint) != NULL);
      g_assert_cmpfloat (waited, >=, timeout * 0.9);
      g_assert_cmpfloat (waited, <, BOUND_US / G_USEC_PER_SEC);
      zel_camera_stop_recording (camera, NULL);
      zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
      g_clear_error (&worker.reason);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/stream/camera/mock-frames", test_mock_frames);
  g_test_add_func ("/stream/camera/pool-ends-normally", test_pool_ends_normally);
  g_test_add_func ("/stream/camera/killed-sender", test_killed_sender);
  return g_test_run ();
}
