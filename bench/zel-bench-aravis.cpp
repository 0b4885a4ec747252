/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera "aravis" against Aravis itself, side by side on one fake
 * GigE Vision camera at its fastest, in a network namespace of this
 * process's own: an asynchronous zel recording against a plain loop over
 * Aravis's stream with as many buffers, and zelsrc against aravissrc, each
 * into a fakesink, with the same stream options (the plain socket, then
 * the packet socket) and each at its defaults. The two sides of a row run
 * back to back, the first alternating from round to round, so that the
 * drift of a shared machine falls on both alike; a row is the median of
 * the rounds' ratios. CPU time is this process's (the fake camera runs in
 * a process of its own) over each run's steady state, per frame received
 * whole. The fake camera's own rate drifts with the machine's load: the
 * frames each side received are also set against those the device sent
 * meanwhile, as its frame ids count them.
 */

#include <zel.h>

#include <arv.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include "zel-bench-report.h"
#include "zel-fake-fixture.h"
#include "zel-values.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr guint WIDTH = 256, HEIGHT = 256, BUFFERS = 8, ROUNDS = 5, PACKET_SIZE = 1400;
constexpr gdouble RATE = 1000, SECONDS = 1.0;

struct Result
{
  gdouble fps;
  gdouble cpu_us_per_frame;
  gdouble delivered;   /* of the frames the device sent meanwhile */
};

gdouble
cpu_seconds (void)
{
  struct rusage usage;

  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* The steady state of a run: from its first whole frame, so that neither
 * the start of a stream nor the wait for its first frame counts, to its
 * last. Frames are counted on the thread that receives them. */
struct Window
{
  std::atomic<bool> open { false };
  std::atomic<guint64> frames { 0 };
  guint64 sent = 0;            /* by the device, from its frame ids */
  guint64 last_id = 0;
  gdouble cpu = 0;
  gint64 time = 0;

  /* A whole frame, on the one thread that receives them. The device
   * numbers its frames in 16 bits: the ids' steps count what it sent. */
  void frame (guint64 id)
  {
    if (!open.load (std::memory_order_acquire))
      {
        cpu = cpu_seconds ();
        time = g_get_monotonic_time ();
        last_id = id;
        open.store (true, std::memory_order_release);
        return;
      }
    sent += (id - last_id) & 0xffff;
    last_id = id;
    frames.fetch_add (1, std::memory_order_relaxed);
  }

  /* Closes the window as the run ends, before its stream stops. */
  Result close ()
  {
    if (!open.load (std::memory_order_acquire))
      g_error ("zel-bench-aravis: no frame came");
    const guint64 n = MAX (frames.load (), (guint64) 1);
    const gdouble used = cpu_seconds () - cpu;
    const gdouble elapsed = (g_get_monotonic_time () - time) / (gdouble) G_USEC_PER_SEC;
    return { n / elapsed, used / n * 1e6, (gdouble) n / (gdouble) MAX (sent, (guint64) 1) };
  }
};

void
on_frame (ZelCamera *, ZelFrame *frame, gpointer data)
{
  if (frame->status == ZEL_FRAME_STATUS_COMPLETE)
    static_cast<Window *> (data)->frame (frame->camera_frame_id);
}

std::string
zel_settings (const FakeCamera &fake)
{
  g_autofree gchar *settings = g_strdup_printf (
    "device=%s,roi-width=%u,roi-height=%u,frame-rate=%g,exposure-time=0.00001,"
    "packet-resend=false,packet-size=%u,buffer-count=%u", fake.id ().c_str (), WIDTH, HEIGHT,
    RATE, PACKET_SIZE, BUFFERS);
  return settings;
}

Result
zel_recording (ZelCamera *camera)
{
  g_autoptr (GError) error = NULL;
  Window window;

  zel_camera_set_frame_callback (camera, on_frame, &window, NULL, NULL);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("zel-bench-aravis: %s", error->message);
  g_usleep ((gulong) (SECONDS * G_USEC_PER_SEC));
  const Result result = window.close ();
  zel_camera_stop_recording (camera, NULL);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  return result;
}

/* The loop an Aravis application writes, with the settings the camera
 * "aravis" uses: the plain socket, a socket buffer of four frames (at
 * least a megabyte), no resend. */
Result
plain_loop (ArvCamera *arv)
{
    g_autoptr (GError) error = NULL;
    Window window;
    ArvStream *stream = arv_camera_create_stream (arv, NULL, NULL, &error);

    if (stream == NULL)
      g_error ("zel-bench-aravis: %s", error->message);
    const guint payload = arv_camera_get_payload (arv, NULL);
    g_object_set (stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_NEVER, "socket-buffer",
                  ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size",
                  (gint) MAX (payload * 4, 1u << 20), NULL);
    for (guint i = 0; i < BUFFERS; i++)
      arv_stream_push_buffer (stream, arv_buffer_new_allocate (payload));
    arv_camera_start_acquisition (arv, NULL);
    const gint64 end = g_get_monotonic_time () + (gint64) (SECONDS * G_USEC_PER_SEC);
    while (g_get_monotonic_time () < end)
      {
        ArvBuffer *buffer = arv_stream_timeout_pop_buffer (stream, 20000);
        if (buffer == NULL)
          continue;
        if (arv_buffer_get_status (buffer) == ARV_BUFFER_STATUS_SUCCESS)
          window.frame (arv_buffer_get_frame_id (buffer));
        arv_stream_push_buffer (stream, buffer);
      }
    const Result result = window.close ();
    arv_camera_stop_acquisition (arv, NULL);
    g_object_unref (stream);
    return result;
}

/* aravissrc opens its camera as its camera-name is set, and makes the
 * stream later: the stream options of the zel camera go in between. */
void
like_zel (GstElement *element, bool packet_socket)
{
  g_autoptr (GstElement) source = gst_bin_get_by_name (GST_BIN (element), "aravis");
  g_autoptr (ArvCamera) arv = NULL;

  if (source == NULL)
    return;
  g_object_get (source, "camera", &arv, NULL);
  if (arv == NULL)
    g_error ("zel-bench-aravis: aravissrc opened no camera");
  arv_camera_gv_set_stream_options (arv, packet_socket ? ARV_GV_STREAM_OPTION_NONE
                                                       : ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
}

/* Counts the buffers that reach the sink, on the streaming thread: the
 * steady state opens after a warm-up and closes at the last counted. */
struct SinkWindow
{
  guint seen = 0;
  gdouble cpu[2] = { 0, 0 };
  gint64 time[2] = { 0, 0 };
};

constexpr guint WARM_UP = 100, COUNTED = 1000;

void
on_handoff (GstElement *, GstBuffer *, GstPad *, gpointer data)
{
  auto *window = static_cast<SinkWindow *> (data);

  if (window->seen == WARM_UP || window->seen == WARM_UP + COUNTED)
    {
      const guint end = window->seen == WARM_UP ? 0 : 1;
      window->cpu[end] = cpu_seconds ();
      window->time[end] = g_get_monotonic_time ();
    }
  window->seen++;
}

/* A pipeline's cost per frame over its steady state: this process's CPU
 * time from the buffer after a warm-up to the last counted, over the
 * frames between them, so that neither the start nor the stop counts. */
Result
pipeline (const std::string &source,
          const std::string &caps,
          bool               packet_socket)
{
  g_autofree gchar *description =
    g_strdup_printf ("%s num-buffers=%u %s ! fakesink name=sink signal-handoffs=true",
                     source.c_str (), WARM_UP + COUNTED + 10, caps.c_str ());
  g_autoptr (GError) error = NULL;
  GstElement *element = gst_parse_launch (description, &error);
  SinkWindow window;

  if (element == NULL)
    g_error ("zel-bench-aravis: %s", error->message);
  like_zel (element, packet_socket);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (element), "sink");
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), &window);

  gst_element_set_state (element, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (element);
  GstMessage *message = gst_bus_timed_pop_filtered (
    bus, 30 * GST_SECOND, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message == NULL || GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    g_error ("zel-bench-aravis: the pipeline %s failed", description);
  gst_message_unref (message);
  gst_element_set_state (element, GST_STATE_NULL);
  gst_object_unref (element);
  if (window.seen <= WARM_UP + COUNTED)
    g_error ("zel-bench-aravis: %s gave %u buffers", description, window.seen);
  const gdouble elapsed = (window.time[1] - window.time[0]) / (gdouble) G_USEC_PER_SEC;
  return { COUNTED / elapsed, (window.cpu[1] - window.cpu[0]) / COUNTED * 1e6, 1 };
}

struct Series
{
  std::vector<gdouble> fps, cpu, delivered;

  void add (const Result &result)
  {
    fps.push_back (result.fps);
    cpu.push_back (result.cpu_us_per_frame);
    delivered.push_back (result.delivered);
  }
};

}  // namespace

int
main (int argc, char **argv)
{
  /* A network of its own: nothing else meets the fake camera. */
  fake_enter_own_network ();
  gst_init (&argc, &argv);

  FakeOptions options;
  options.pattern = false;
  FakeCamera fake ("BENCH", options);
  const std::string settings = zel_settings (fake);

  g_autoptr (GError) error = NULL;
  Series zel, plain, zelsrc, aravissrc, zelsrc_packet, aravissrc_packet, zelsrc_defaults,
    aravissrc_defaults;
  for (guint round = 0; round < ROUNDS; round++)
    for (guint turn = 0; turn < 2; turn++)
    {
      if ((turn == 0) == (round % 2 == 0))
      {
        /* Each round opens the device anew, as the plain loop does. */
        g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
        g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "aravis", &error);
        if (camera == NULL)
          g_error ("zel-bench-aravis: %s (is ZEL_PLUGIN_PATH set?)", error->message);
        if (!zel_camera_apply_settings (camera, settings.c_str (), &error))
          g_error ("zel-bench-aravis: %s", error->message);
        g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
        zel.add (zel_recording (camera));
      }
      else
      {
        g_autoptr (ArvCamera) arv = arv_camera_new (fake.id ().c_str (), &error);
        if (arv == NULL)
          g_error ("zel-bench-aravis: %s", error->message);
        arv_camera_gv_set_stream_options (arv, ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
        arv_camera_set_region (arv, 0, 0, WIDTH, HEIGHT, NULL);
        arv_camera_set_float (arv, "AcquisitionFrameRate", RATE, NULL);
        arv_camera_set_exposure_time (arv, 10, NULL);
        arv_camera_gv_set_packet_size (arv, PACKET_SIZE, NULL);
        plain.add (plain_loop (arv));
      }
    }

  /* Pipelines open the device themselves: with the same stream options
   * on both sides (the plain socket, then the packet socket), and each at
   * its defaults, but for the region, rate and exposure. */
  g_autofree gchar *zelsrc_source = g_strdup_printf (
    "zelsrc camera=aravis camera-properties=\"%s,packet-socket=false\"", settings.c_str ());
  g_autofree gchar *zelsrc_packet_source = g_strdup_printf (
    "zelsrc camera=aravis camera-properties=\"%s,packet-socket=true\"", settings.c_str ());
  g_autofree gchar *aravissrc_source = g_strdup_printf (
    "aravissrc name=aravis camera-name=%s packet-resend=false packet-size=%u num-arv-buffers=%u "
    "exposure=10", fake.id ().c_str (), PACKET_SIZE, BUFFERS);
  g_autofree gchar *zelsrc_default = g_strdup_printf (
    "zelsrc camera=aravis camera-properties=\"device=%s,roi-width=%u,roi-height=%u,"
    "frame-rate=%g,exposure-time=0.00001\"", fake.id ().c_str (), WIDTH, HEIGHT, RATE);
  g_autofree gchar *aravissrc_default = g_strdup_printf (
    "aravissrc camera-name=%s exposure=10", fake.id ().c_str ());
  g_autofree gchar *caps = g_strdup_printf ("! video/x-raw,format=GRAY8,width=%u,height=%u",
                                            WIDTH, HEIGHT);
  for (guint round = 0; round < ROUNDS; round++)
    {
      const bool zel_first = round % 2 == 0;
      auto pair = [&] (Series &a, const std::function<Result ()> &ra,
                       Series &b, const std::function<Result ()> &rb) {
        if (zel_first)
          {
            a.add (ra ());
            b.add (rb ());
          }
        else
          {
            b.add (rb ());
            a.add (ra ());
          }
      };
      pair (zelsrc, [&] { return pipeline (zelsrc_source, "", false); },
            aravissrc, [&] { return pipeline (aravissrc_source, caps, false); });
      pair (zelsrc_packet, [&] { return pipeline (zelsrc_packet_source, "", true); },
            aravissrc_packet, [&] { return pipeline (aravissrc_source, caps, true); });
      pair (zelsrc_defaults, [&] { return pipeline (zelsrc_default, "", false); },
            aravissrc_defaults, [&] { return pipeline (aravissrc_default, caps, false); });
    }

  zel_bench::Report report;
  report.section (zel_bench::format (
    "One fake GigE Vision camera in a network namespace of its own, %u × %u Mono8 at %g fps "
    "asked; this process's CPU time a frame received whole (the fake camera runs in another); "
    "%u rounds, the two sides of each row back to back, in alternating order", WIDTH, HEIGHT,
    RATE, ROUNDS));
  std::vector<gdouble> delivered_ratio;
  for (gsize i = 0; i < zel.delivered.size (); i++)
    delivered_ratio.push_back (zel.delivered[i] / plain.delivered[i]);
  const gdouble delivered = zel_bench::median (delivered_ratio);
  report.row ("asynchronous recording of the camera \"aravis\" (8 buffers, 1400-byte packets, "
              "no resend, plain socket): frames received whole of those the device sent",
              "a plain loop over Aravis's stream, the same buffers and options",
              zel_bench::format ("%.3f × (%s; %.4f against %.4f; %.0f against %.0f fps)",
                                 delivered, zel_bench::range (delivered_ratio, "%.3f").c_str (),
                                 zel_bench::median (zel.delivered),
                                 zel_bench::median (plain.delivered), zel_bench::median (zel.fps),
                                 zel_bench::median (plain.fps)),
              "≥ 0.98 ×", delivered >= 0.98);
  report.ratio ("the same recording, CPU time a frame", "the plain loop", zel.cpu, plain.cpu, 1,
                "µs", 1.05);
  report.ratio ("`zelsrc camera=aravis ! fakesink` (no copy), plain socket, CPU time a frame",
                "`aravissrc ! fakesink`, the same stream options", zelsrc.cpu, aravissrc.cpu, 1,
                "µs", 0.95);
  report.ratio ("the same, both with the packet socket", "the same", zelsrc_packet.cpu,
                aravissrc_packet.cpu, 1, "µs", 0.95);
  report.ratio ("`zelsrc camera=aravis ! fakesink` at its defaults, CPU time a frame",
                "`aravissrc ! fakesink` at its defaults", zelsrc_defaults.cpu,
                aravissrc_defaults.cpu, 1, "µs", 1.0);
  report.finish ();
  return 0;
}
