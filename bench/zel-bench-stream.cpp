/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream against a raw PUSH/PULL of the same bytes, on loopback, side
 * by side in rounds whose order alternates: a sender thread that makes
 * each frame's message as zel-serve --stream does (the CBOR head and the
 * packed rows) and the stream camera that grabs them through the host,
 * against a sender thread that pushes messages of the frame's bytes alone
 * and a PULL socket that receives them. Throughput in bytes of pixels a
 * second; then the latency from the sender's frame to the receiver's
 * frame, median and 99th percentile, at a steady 100 frames a second.
 */

#include "zel-bench-report.h"
#include "zel-stream-message.h"

#include <zel.h>
#include <zmq.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr guint WIDTH = 2048, HEIGHT = 2048;   /* 4 MiB of mono8 */
constexpr guint FRAMES = 200, ROUNDS = 7, LATENCY_FRAMES = 200;
// Ten milliseconds, so a paced run of 200 frames lasts about two seconds.
constexpr gint64 LATENCY_PERIOD_NS = 10 * 1000 * 1000;

// Stamps taken in the sender thread are subtracted from stamps taken in the receiver, which works
// because both read this one monotonic clock.
gint64
now_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_MONOTONIC, &now);
  return (gint64) now.tv_sec * 1000000000 + now.tv_nsec;
}

void
sleep_until (gint64 deadline)
{
  struct timespec until = { (time_t) (deadline / 1000000000), (long) (deadline % 1000000000) };

  // The deadline is absolute, so a sleep cut short by a signal is simply repeated with the same
  // value, and one already past returns at once.
  while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0)
    ;
}

std::string
free_endpoint (void *context)
{
  /* Bound to an ephemeral port by ZeroMQ itself, then freed. */
  void *probe = zmq_socket (context, ZMQ_PUSH);
  char endpoint[256];
  size_t size = sizeof endpoint;

  zmq_bind (probe, "tcp://127.0.0.1:*");
  // The bind asked for a wildcard port, and this option gives back the address with the real port,
  // as a terminated string that converts directly on return.
  zmq_getsockopt (probe, ZMQ_LAST_ENDPOINT, endpoint, &size);
  zmq_close (probe);
  return endpoint;
}

// Returns a bound socket that the caller must close. Sends on it block until a receiver is
// connected, so the sender thread may start first.
void *
bound_push (void *context, const std::string &endpoint)
{
  void *socket = zmq_socket (context, ZMQ_PUSH);
  // With about 16 messages of 4 MiB queued the next send blocks, which ties the sender's pace to
  // the receiver's and bounds the memory. The linger lets closed sockets deliver what is still
  // queued for up to 2000 ms. Both options are set before the bind, as the high-water mark applies
  // to later binds.
  const int high_water = 16, linger = 2000;

  zmq_setsockopt (socket, ZMQ_SNDHWM, &high_water, sizeof high_water);
  zmq_setsockopt (socket, ZMQ_LINGER, &linger, sizeof linger);
  // ZeroMQ closes a socket in the background, so the port that free_endpoint gave up can stay
  // taken for a moment; hence the retry every 10 ms.
  while (zmq_bind (socket, endpoint.c_str ()) != 0)
    g_usleep (10000);
  return socket;
}

/* zel-serve --stream's sending: a start, then each frame as one message
 * of the CBOR head and the packed rows, its arrival time the send's; a
 * period of 0 sends as fast as the receiver takes. */
void
send_stream (void *context, const std::string &endpoint, guint count, gint64 period_ns)
{
  ZelFrameLayout layout;
  zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT);
  ZelFrame *frame = zel_frame_new (&layout);
  memset (frame->data, 0x5a, frame->size);
  void *socket = bound_push (context, endpoint);
  const guint64 series = 7;

  g_autoptr (GByteArray) start = zel_stream_encode_start (series, &layout, ZelStreamValues ());
  zmq_send (socket, start->data, start->len, 0);
  // Taken after the start message, whose send waits for a connected receiver, so the schedule of a
  // paced run does not begin during the connection.
  gint64 next = now_ns ();
  for (guint i = 0; i < count; i++)
    {
      if (period_ns > 0)
        {
          sleep_until (next);
          // Adding the period to the schedule and not to the current time keeps lateness from
          // building up: frames are due at T, T + 10 ms, T + 20 ms, even if one of them left late.
          next += period_ns;
        }
      frame->sequence = i;
      // Stamped before the head is encoded and the rows are packed, so the latency includes that
      // work.
      frame->arrival_time = now_ns ();
      gsize pixel_bytes = 0;
      g_autoptr (GByteArray) head = zel_stream_encode_image_head (series, frame, &pixel_bytes);
      zmq_msg_t message;
      zmq_msg_init_size (&message, head->len + pixel_bytes);
      auto *data = (guint8 *) zmq_msg_data (&message);
      memcpy (data, head->data, head->len);
      zel_stream_pack_pixels (frame, data + head->len);
      // A successful send takes over the message's content, so there is no close after it.
      zmq_msg_send (&message, socket, 0);
    }
  g_autoptr (GByteArray) end = zel_stream_encode_end (series, count, NULL);
  zmq_send (socket, end->data, end->len, 0);
  zmq_close (socket);
  zel_frame_unref (frame);
}

/* The same bytes raw: the send time, then the frame's bytes. */
void
send_raw (void *context, const std::string &endpoint, guint count, gint64 period_ns)
{
  std::vector<guint8> pixels ((gsize) WIDTH * HEIGHT, 0x5a);
  void *socket = bound_push (context, endpoint);
  gint64 next = now_ns ();

  for (guint i = 0; i < count; i++)
    {
      if (period_ns > 0)
        {
          sleep_until (next);
          next += period_ns;
        }
      zmq_msg_t message;
      // Eight bytes of send time and 4194304 of pixels, 4194312 in all.
      zmq_msg_init_size (&message, sizeof (gint64) + pixels.size ());
      auto *data = (guint8 *) zmq_msg_data (&message);
      const gint64 sent = now_ns ();
      memcpy (data, &sent, sizeof sent);
      memcpy (data + sizeof sent, pixels.data (), pixels.size ());
      zmq_msg_send (&message, socket, 0);
    }
  zmq_close (socket);
}

// The result of one run; the latencies are in nanoseconds, one per frame, the first frame
// included.
struct Run
{
  gdouble bytes_per_second = 0;
  std::vector<gint64> latencies;
};

/* The stream camera grabs @count frames: from its first to its last. */
Run
receive_stream (ZelPluginManager *manager, const std::string &endpoint, guint count,
                gint64 period_ns)
{
  void *context = zmq_ctx_new ();
  // The thread keeps its own copy of the endpoint string, and binds while this thread sets up the
  // camera.
  std::thread sender (send_stream, context, endpoint, count, period_ns);
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "stream", &error);
  Run run;

  g_assert_no_error (error);
  g_object_set (camera, "endpoint", endpoint.c_str (), "timeout", 30.0, NULL);
  zel_camera_start_recording (camera, &error);
  g_assert_no_error (error);
  gint64 first = 0, last = 0;
  gsize bytes = 0;
  for (guint i = 0; i < count; i++)
    {
      ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
      g_assert_no_error (error);
      last = now_ns ();
      const GValue *sent = zel_frame_get_meta (frame, "sender-arrival-time");
      run.latencies.push_back (last - g_value_get_int64 (sent));
      // The first frame only starts the clock, and its bytes are left out: 200 frames give 199
      // intervals and 199 frames of bytes, 834666496, which over 0.5 s would be 1.67 GB/s.
      if (i == 0)
        first = last;
      else
        bytes += frame->size;
      zel_frame_unref (frame);
    }
  zel_camera_stop_recording (camera, NULL);
  // The join comes before the context is terminated, since the sender closes its socket in its own
  // thread and zmq_ctx_term waits for open sockets.
  sender.join ();
  zmq_ctx_term (context);
  run.bytes_per_second = bytes / ((last - first) / 1e9);
  return run;
}

// Mirrors receive_stream with the same clock points, so the two results can be divided. The
// connect may come before the sender's bind, as ZeroMQ keeps trying in the background.
Run
receive_raw (const std::string &endpoint, guint count, gint64 period_ns)
{
  void *context = zmq_ctx_new ();
  std::thread sender (send_raw, context, endpoint, count, period_ns);
  void *socket = zmq_socket (context, ZMQ_PULL);
  Run run;

  zmq_connect (socket, endpoint.c_str ());
  gint64 first = 0, last = 0;
  gsize bytes = 0;
  for (guint i = 0; i < count; i++)
    {
      zmq_msg_t message;
      zmq_msg_init (&message);
      zmq_msg_recv (&message, socket, 0);
      last = now_ns ();
      gint64 sent;
      memcpy (&sent, zmq_msg_data (&message), sizeof sent);
      run.latencies.push_back (last - sent);
      if (i == 0)
        first = last;
      else
        bytes += zmq_msg_size (&message) - sizeof sent;
      zmq_msg_close (&message);
    }
  zmq_close (socket);
  sender.join ();
  zmq_ctx_term (context);
  run.bytes_per_second = bytes / ((last - first) / 1e9);
  return run;
}

// Sorts its own copy, so the caller keeps the order of the rounds. Needs at least one value; of 7
// it takes the one at index 3.
gdouble
median (std::vector<gdouble> values)
{
  std::sort (values.begin (), values.end ());
  return values[values.size () / 2];
}

gdouble
percentile_ms (std::vector<gint64> values, gdouble fraction)
{
  std::sort (values.begin (), values.end ());
  // Of 200 latencies, 0.5 picks index 100 and 0.99 index 198; the clamp keeps a fraction of 1 on
  // the last element. Nanoseconds become milliseconds.
  return values[std::min (values.size () - 1, (gsize) (fraction * values.size ()))] / 1e6;
}

} // namespace

int
main (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  void *context = zmq_ctx_new ();
  std::vector<gdouble> ratios, stream_rates, raw_rates;

  for (guint round = 0; round < ROUNDS; round++)
    {
      Run stream, raw;
      if (round % 2 == 0)
        {
          stream = receive_stream (manager, free_endpoint (context), FRAMES, 0);
          raw = receive_raw (free_endpoint (context), FRAMES, 0);
        }
      else
        {
          raw = receive_raw (free_endpoint (context), FRAMES, 0);
          stream = receive_stream (manager, free_endpoint (context), FRAMES, 0);
        }
      stream_rates.push_back (stream.bytes_per_second);
      raw_rates.push_back (raw.bytes_per_second);
      // Divided within the round, so that a slow spell of the machine weighs on both sides; the
      // median of these need not equal the quotient of the two median rates.
      ratios.push_back (stream.bytes_per_second / raw.bytes_per_second);
    }
  const Run stream_paced = receive_stream (manager, free_endpoint (context), LATENCY_FRAMES,
                                           LATENCY_PERIOD_NS);
  const Run raw_paced = receive_raw (free_endpoint (context), LATENCY_FRAMES, LATENCY_PERIOD_NS);
  zmq_ctx_term (context);

  const gdouble ratio = median (ratios);
  const gdouble stream_gb = median (stream_rates) / 1e9;
  zel_bench::Report report;
  report.section (zel_bench::format ("The stream on loopback, %u × %u mono8 (%.1f MB a frame), "
                                     "%u frames a round, %u rounds", WIDTH, HEIGHT,
                                     WIDTH * HEIGHT / 1e6, FRAMES, ROUNDS));
  report.row ("stream camera throughput", "raw PUSH/PULL of the same bytes",
              zel_bench::format ("%.3f × (%s of %u rounds; %.2f GB/s against %.2f GB/s)", ratio,
                                 zel_bench::range (ratios, "%.3f").c_str (), ROUNDS, stream_gb,
                                 median (raw_rates) / 1e9),
              "≥ 0.9 ×", ratio >= 0.9);
  report.row ("stream camera throughput, 4 MB frames", "1 GB/s",
              zel_bench::format ("%.2f GB/s", stream_gb), "≥ 1 GB/s", stream_gb >= 1.0);
  report.note ("stream latency, sender's frame to the grab, at 100 fps",
               zel_bench::format ("raw PUSH/PULL: median %.2f ms, p99 %.2f ms",
                                  percentile_ms (raw_paced.latencies, 0.5),
                                  percentile_ms (raw_paced.latencies, 0.99)),
               zel_bench::format ("median %.2f ms, p99 %.2f ms",
                                  percentile_ms (stream_paced.latencies, 0.5),
                                  percentile_ms (stream_paced.latencies, 0.99)));
  report.finish ();
  return 0;
}
