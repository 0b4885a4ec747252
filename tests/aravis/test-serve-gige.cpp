/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-serve --gige: cameras served as GigE Vision devices on 127.0.0.1,
 * in a network of the test's own, and received by the camera "aravis":
 * every frame's bytes, number and time as the served camera made them; a
 * recording that ends ends the server; what the device cannot describe is
 * refused at start with one line; an interrupt ends it cleanly. The same
 * device to GStreamer's aravissrc (Aravis's own client) and to zel-grab
 * --verify.
 */

#include <zel.h>

#include "zel-fake-fixture.h"

#include <glib/gstdio.h>
#ifdef ZEL_TEST_GST_SYSTEM_PLUGINS
#include <gst/app/gstappsink.h>
#include "zel-test-gst.h"
#endif
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#ifndef ZEL_SERVE
#error "ZEL_SERVE names the tool"
#endif

/* A running zel-serve, once it said it serves. */
class Server
{
public:
  Server (const std::string &serial, const std::vector<std::string> &camera_args)
    : id ("Aravis-Fake-" + serial)
  {
    std::vector<std::string> args = { ZEL_SERVE };
    args.insert (args.end (), camera_args.begin (), camera_args.end ());
    args.insert (args.end (), { "--gige", "127.0.0.1", "--serial", serial });
    std::vector<const gchar *> argv;
    for (const auto &arg : args)
      argv.push_back (arg.c_str ());
    argv.push_back (NULL);

    g_autoptr (GError) error = NULL;
    g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    /* A test that fails leaves no server behind. */
    g_subprocess_launcher_set_child_setup (launcher, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); },
                                           NULL, NULL);
    process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
    g_assert_no_error (error);
    g_autoptr (GDataInputStream) output =
      g_data_input_stream_new (g_subprocess_get_stdout_pipe (process));
    g_autofree gchar *line = g_data_input_stream_read_line (output, NULL, NULL, &error);
    g_assert_no_error (error);
    g_assert_nonnull (line);
    g_test_message ("%s", line);
    g_assert_true (strstr (line, id.c_str ()) != NULL);
  }

  ~Server ()
  {
    if (!waited)
      {
        g_subprocess_force_exit (process);
        g_subprocess_wait (process, NULL, NULL);
      }
    g_object_unref (process);
  }

  Server (const Server &) = delete;
  Server &operator= (const Server &) = delete;

  void interrupt () { g_subprocess_send_signal (process, SIGINT); }

  /* The exit status, within a bound that only a hung server misses. */
  int wait ()
  {
    g_autoptr (GMainContext) context = g_main_context_new ();
    g_autoptr (GCancellable) late = g_cancellable_new ();
    bool done = false;

    g_main_context_push_thread_default (context);
    g_subprocess_wait_async (process, late, [] (GObject *, GAsyncResult *, gpointer data) {
      *static_cast<bool *> (data) = true;
    }, &done);
    const gint64 until = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
    while (!done)
      {
        if (g_get_monotonic_time () > until && !g_cancellable_is_cancelled (late))
          g_cancellable_cancel (late);
        g_main_context_iteration (context, FALSE);
        g_usleep (1000);
      }
    g_main_context_pop_thread_default (context);
    g_assert_false (g_cancellable_is_cancelled (late));
    waited = true;
    g_assert_true (g_subprocess_get_if_exited (process));
    return g_subprocess_get_exit_status (process);
  }

  const std::string id;

private:
  GSubprocess *process = NULL;
  bool waited = false;
};

static ZelCamera *
open_client (const Server &server)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, "aravis", &error);

  g_assert_no_error (error);
  zel_camera_set_from_text (camera, "device", server.id.c_str (), &error);
  g_assert_no_error (error);
  return camera;
}

/* The served frames' bytes, row after row, as the camera made them. */
static std::string
packed (const ZelFrame *frame)
{
  const gsize row = zel_pixel_format_get_row_size (frame->format, frame->width);
  std::string bytes;

  for (guint y = 0; y < frame->height; y++)
    bytes.append ((const char *) frame->data + y * frame->stride, row);
  return bytes;
}

/* testcam's frame @n: (x + 3 y + n) mod 256, in colour + 64 c. */
static std::string
testcam_frame (guint64 n, ZelPixelFormat format)
{
  const guint width = 64, height = 48;
  const bool colour = format == ZEL_PIXEL_FORMAT_RGB8;
  std::string bytes;

  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++)
      for (guint c = 0; c < (colour ? 3u : 1u); c++)
        bytes.push_back ((char) (guint8) (x + 3 * y + n + 64 * c));
  return bytes;
}

/* The mock camera's frames, made here: zeros and the stamp. */
static std::vector<std::string>
mock_frames (guint count)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) mock = zel_plugin_manager_get_camera (manager, "mock", &error);
  std::vector<std::string> frames;

  g_assert_no_error (error);
  g_assert_true (zel_camera_start_recording (mock, &error));
  for (guint i = 0; i < count; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (mock, NULL, &error);
      g_assert_no_error (error);
      g_assert_cmpint (zel_frame_read_stamp (frame), ==, i);
      frames.push_back (packed (frame));
    }
  zel_camera_stop_recording (mock, NULL);
  return frames;
}

struct ServedCase
{
  const char *what;
  std::vector<std::string> args;
  ZelPixelFormat format;
  guint bits;
};

/* Frames of the served camera, one by one: bytes, format, the camera's
 * number (the device's block id, one past the served frame's sequence)
 * and time. Then SIGINT ends the server with 0. */
static void
test_served_frames (void)
{
  const ServedCase cases[] = {
    { "testcam mono8", { "testcam" }, ZEL_PIXEL_FORMAT_MONO8, 8 },
    { "testcam rgb8", { "testcam", "--set", "pixel-format=rgb8" }, ZEL_PIXEL_FORMAT_RGB8, 8 },
    { "testcam bayer", { "testcam", "--set", "bayer=true" }, ZEL_PIXEL_FORMAT_BAYER_RG8, 8 },
    { "mock", { "mock", "--set", "frame-rate=100" }, ZEL_PIXEL_FORMAT_MONO8, 8 },
  };
  const guint frames = 12;
  const std::vector<std::string> mock = mock_frames (frames + 16);

  for (const auto &entry : cases)
    {
      g_test_message ("%s", entry.what);
      Server server (fake_serial ("G"), entry.args);
      g_autoptr (ZelCamera) client = open_client (server);
      g_autoptr (GError) error = NULL;
      const bool is_mock = entry.args[0] == "mock";

      g_assert_true (zel_camera_start_recording (client, &error));
      g_assert_no_error (error);
      gint64 last = -1;
      guint complete = 0;
      for (guint i = 0; i < frames; i++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (client, NULL, &error);
          g_assert_no_error (error);
          g_assert_cmpint (frame->format, ==, entry.format);
          g_assert_cmpuint (frame->bits, ==, entry.bits);
          g_assert_cmpuint (frame->camera_frame_id, !=, ZEL_FRAME_ID_NONE);
          const gint64 n = (gint64) frame->camera_frame_id - 1;
          /* In order; a frame that the network lost is a gap. */
          g_assert_cmpint (n, >, last);
          last = n;
          if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
            continue;
          complete++;
          if (is_mock)
            {
              g_assert_cmpint (zel_frame_read_stamp (frame), ==, n);
              g_assert_cmpuint (n, <, mock.size ());
              g_assert_true (packed (frame) == mock[n]);
            }
          else
            {
              g_assert_true (packed (frame) == testcam_frame (n, entry.format));
              /* GigE Vision's time 0 is no time. */
              g_assert_cmpint (frame->timestamp, ==, n > 0 ? n * 1000 : ZEL_FRAME_TIME_NONE);
            }
        }
      g_assert_cmpuint (complete, >, 0);
      zel_camera_stop_recording (client, NULL);

      server.interrupt ();
      g_assert_cmpint (server.wait (), ==, 0);
    }
}

/* A replay served to its end: its frames in order, then the server ends
 * by itself with 0. */
static void
test_replay_to_its_end (void)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zel-serve-XXXXXX", NULL);
  g_autofree gchar *file = g_build_filename (dir, "five.tif", NULL);
  const guint count = 5;

  {
    g_autofree gchar *n = g_strdup_printf ("%u", count);
    const gchar *argv[] = { ZEL_GRAB, "testcam", "-n", n, "-q", "-o", file, NULL };
    gint status = 0;
    g_autoptr (GError) error = NULL;

    g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL, &status,
                  &error);
    g_assert_no_error (error);
    g_assert_true (g_spawn_check_wait_status (status, NULL));
  }

  const std::string source = std::string ("source=") + file;
  Server server (fake_serial ("R"), { "replay", "--set", source, "--set", "loop=false" });
  g_autoptr (ZelCamera) client = open_client (server);
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_start_recording (client, &error));
  guint64 first = 0;
  for (guint i = 0; i < count; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (client, NULL, &error);
      g_assert_no_error (error);
      if (i == 0)
        first = frame->camera_frame_id;
      g_assert_cmpuint (frame->camera_frame_id, ==, first + i);
      g_assert_cmpint (frame->status, ==, ZEL_FRAME_STATUS_COMPLETE);
      g_assert_true (packed (frame) == testcam_frame (i, ZEL_PIXEL_FORMAT_MONO8));
    }
  g_assert_cmpint (server.wait (), ==, 0);
  zel_camera_stop_recording (client, NULL);

  g_unlink (file);
  g_rmdir (dir);
}

/* A camera whose recording fails ends the server with its reason. */
static void
test_camera_fails (void)
{
  Server server (fake_serial ("F"), { "testcam", "--set", "fail-after=3" });
  g_autoptr (ZelCamera) client = open_client (server);
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_camera_start_recording (client, &error));
  for (guint i = 0; i < 3; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (client, NULL, &error);
      g_assert_no_error (error);
    }
  g_assert_cmpint (server.wait (), ==, 1);
  zel_camera_stop_recording (client, NULL);
}

/* Refused at start: one line, status 1, and no device. */
static void
test_refused (void)
{
  const struct
  {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
    { { "testcam" }, "expected one of --gige ADDRESS and --stream ENDPOINT" },
    { { "testcam", "--gige", "127.0.0.1", "--stream", "tcp://*:5555" },
      "expected one of --gige ADDRESS and --stream ENDPOINT" },
    { { "testcam", "--stream", "tcp://*:5555", "--serial", "S" },
      "--serial names the GigE Vision device of --gige, which is missing" },
    { { "testcam", "--gige", "127.0.0.1", "--set", "pixel-format=bgr8" },
      "are bgr8, which a GigE Vision device served through Aravis's fake camera cannot describe" },
    { { "testcam", "--gige", "127.0.0.1", "--serial", "a-serial-too-long-for-gige" },
      "a-serial-too-long-for-gige" },
    { { "testcam", "--gige", "192.0.2.77" }, "cannot serve a GigE Vision device on " },
    { { "testcam", "--gige", "127.0.0.1", "--set", "no-such=1" }, "--set: " },
    { { "nosuchcamera", "--gige", "127.0.0.1" }, "nosuchcamera" },
  };

  for (const auto &entry : cases)
    {
      std::vector<const gchar *> argv = { ZEL_SERVE };
      for (const auto &arg : entry.args)
        argv.push_back (arg.c_str ());
      argv.push_back (NULL);
      g_autofree gchar *out = NULL, *err = NULL;
      gint status = 0;
      g_autoptr (GError) error = NULL;

      g_spawn_sync (NULL, (gchar **) argv.data (), NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, &err,
                    &status, &error);
      g_assert_no_error (error);
      g_test_message ("%s", err);
      g_assert_true (WIFEXITED (status));
      g_assert_cmpint (WEXITSTATUS (status), ==, 1);
      g_assert_cmpstr (out, ==, "");
      g_assert_true (g_str_has_prefix (err, "zel-serve: "));
      /* Messages quote in the locale's characters: the lines match
       * on what lies between the quotes. */
      g_assert_true (strstr (err, entry.line) != NULL);
      /* One line. */
      g_assert_true (strchr (err, '\n') == err + strlen (err) - 1);
    }
}

/* zel-grab aravis --verify on a served mock: the stamps of every frame in
 * order, nothing dropped or repeated. A run whose only fault is a frame
 * that UDP lost packets of on a loaded machine ("INCOMPLETE FRAMES", with
 * the packets missing) runs once more; anything else fails at once. */
static void
test_zel_grab_verifies (void)
{
  /* A region whose frame fits in a socket's default receive buffer, and
   * no packet resend: the device sends the first frame at once after the
   * client starts, maybe before the client's stream reads (a whole
   * 640 × 480 frame then loses its packets past the buffer's 85), and a
   * client that asks the fake camera, which answers no resend request,
   * for lost packets loses frames in runs while it waits. */
  Server server (fake_serial ("V"), { "mock", "--set", "frame-rate=100", "--set", "roi-width=320",
                                      "--set", "roi-height=240" });
  const std::string device = "device=" + server.id;
  const gchar *argv[] = { ZEL_GRAB, "aravis", "--set", device.c_str (), "--set",
                          "packet-resend=false", "-n", "30", "--verify", NULL };

  for (guint attempt = 0;; attempt++)
    {
      g_autofree gchar *out = NULL, *err = NULL;
      gint status = 0;
      g_autoptr (GError) error = NULL;

      g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, &err,
                    &status, &error);
      g_assert_no_error (error);
      g_test_message ("%s%s", out, err);
      fflush (stdout);
      if (g_spawn_check_wait_status (status, NULL))
        {
          g_assert_cmpstr (err, ==, "");
          g_assert_true (strstr (out, " 0 dropped, 0 repeated, 0 unreadable: ok") != NULL);
          break;
        }
      g_assert_cmpuint (attempt, ==, 0);
      g_assert_true (strstr (out, " 0 dropped, 0 repeated, 0 unreadable, 1 incomplete: "
                                  "INCOMPLETE FRAMES") != NULL);
    }
  server.interrupt ();
  g_assert_cmpint (server.wait (), ==, 0);
}

#ifdef ZEL_TEST_GST_SYSTEM_PLUGINS
/* aravissrc, Aravis's own GStreamer client, streams the served camera's
 * exact bytes: the test camera's frames in order (their first pixel is
 * the frame's number, modulo 256), each whole. The caps name the served
 * format and size: the fake device's register map lists more formats than
 * zel-serve serves, and aravissrc would pick another. */
static void
test_aravissrc (void)
{
  const guint count = 10;
  Server server (fake_serial ("S"), { "testcam", "--set", "frame-rate=100" });
  g_autofree gchar *description = g_strdup_printf (
    "aravissrc camera-name=%s num-buffers=%u ! video/x-raw,format=GRAY8,width=64,height=48 ! "
    "appsink name=sink sync=false", server.id.c_str (),
    count);
  g_autoptr (GError) error = NULL;
  g_autoptr (GstElement) pipeline = gst_parse_launch (description, &error);

  g_assert_no_error (error);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_PLAYING), !=,
                   GST_STATE_CHANGE_FAILURE);
  gint last = -1;
  guint received = 0;
  for (;;)
    {
      g_autoptr (GstSample) sample =
        gst_app_sink_try_pull_sample (GST_APP_SINK (sink), 20 * GST_SECOND);
      if (sample == NULL)
        break;
      GstCaps *caps = gst_sample_get_caps (sample);
      const GstStructure *structure = gst_caps_get_structure (caps, 0);
      gint width = 0, height = 0;
      g_assert_cmpstr (gst_structure_get_string (structure, "format"), ==, "GRAY8");
      g_assert_true (gst_structure_get_int (structure, "width", &width));
      g_assert_true (gst_structure_get_int (structure, "height", &height));
      g_assert_cmpint (width, ==, 64);
      g_assert_cmpint (height, ==, 48);

      GstMapInfo map;
      g_assert_true (gst_buffer_map (gst_sample_get_buffer (sample), &map, GST_MAP_READ));
      g_assert_cmpuint (map.size, ==, 64 * 48);
      const std::string bytes ((const char *) map.data, map.size);
      gst_buffer_unmap (gst_sample_get_buffer (sample), &map);
      const gint n = (guint8) bytes[0];
      /* In order; the first may be any (frames grabbed before the client
       * took them are dropped), a lost one is a gap. */
      if (last >= 0)
        g_assert_cmpint ((n - last + 256) % 256, >=, 1);
      last = n;
      g_assert_true (bytes == testcam_frame ((guint) n, ZEL_PIXEL_FORMAT_MONO8));
      received++;
    }
  g_assert_cmpuint (received, ==, count);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) failure = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  g_assert_null (failure);
  gst_element_set_state (pipeline, GST_STATE_NULL);

  server.interrupt ();
  g_assert_cmpint (server.wait (), ==, 0);
}
#endif

int
main (int argc, char **argv)
{
  const bool own_network = fake_enter_own_network ();
  g_test_init (&argc, &argv, NULL);
#ifdef ZEL_TEST_GST_SYSTEM_PLUGINS
  zel_test_gst_init (&argc, &argv);
#endif
  if (!own_network)
    {
      g_test_skip ("the tests serve on 127.0.0.1 in a network of their own");
      return g_test_run ();
    }
  g_test_add_func ("/serve-gige/served-frames", test_served_frames);
  g_test_add_func ("/serve-gige/replay-to-its-end", test_replay_to_its_end);
  g_test_add_func ("/serve-gige/camera-fails", test_camera_fails);
  g_test_add_func ("/serve-gige/refused", test_refused);
  g_test_add_func ("/serve-gige/zel-grab-verifies", test_zel_grab_verifies);
#ifdef ZEL_TEST_GST_SYSTEM_PLUGINS
  g_test_add_func ("/serve-gige/aravissrc", test_aravissrc);
#endif
  return g_test_run ();
}
