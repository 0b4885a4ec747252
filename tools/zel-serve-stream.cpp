/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-serve --stream: the camera's frames as a zel stream, CBOR messages
 * over ZeroMQ (zel-stream-message.h), bound at the endpoint: PUSH, each
 * frame to one of a pool of consumers and the end to each of them, or
 * with --pub XPUB, every frame to each subscriber (each gets the start
 * message as it subscribes). The frames are grabbed, at most at the
 * camera's "frame-rate". With
 * --curve-secret and --curve-clients the stream is CURVE-encrypted, and a
 * ZAP handler refuses a client whose public key is not in the folder.
 */

#include "zel-serve.h"
#include "zel-stream-message.h"
#include "zel-tool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zmq.h>

#include <atomic>
#include <set>
#include <string>

#define ZAP_ENDPOINT "inproc://zeromq.zap.01"

static int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-serve", message);
}

/* ---- CURVE keys and ZAP ---- */

static gboolean
read_key_file (const gchar *path,
               gchar        key[41],
               GError     **error)
{
  g_autofree gchar *contents = NULL;
  guint8 binary[32];

  if (!g_file_get_contents (path, &contents, NULL, error))
    return FALSE;
  const gchar *text = g_strstrip (contents);
  if (strlen (text) != 40 || zmq_z85_decode (binary, text) == NULL)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "“%s” does not hold a CURVE key (40 characters of Z85)", path);
      return FALSE;
    }
  memcpy (key, text, 41);
  return TRUE;
}

struct ZapHandler
{
  void *socket = nullptr;
  std::set<std::string> clients;   /* 32-byte public keys */
  std::atomic<bool> running { true };
  GThread *thread = nullptr;
};

static void
zap_send (void *socket, const std::string &text, int more)
{
  zmq_send (socket, text.data (), text.size (), more ? ZMQ_SNDMORE : 0);
}

static gpointer
zap_run (gpointer data)
{
  auto *zap = static_cast<ZapHandler *> (data);

  while (zap->running.load ())
    {
      zmq_pollitem_t item = { zap->socket, 0, ZMQ_POLLIN, 0 };
      if (zmq_poll (&item, 1, 100) <= 0)
        continue;
      /* version, request id, domain, address, identity, mechanism,
       * credentials… */
      std::string parts[8];
      int n = 0, more = 1;
      while (more)
        {
          zmq_msg_t part;
          zmq_msg_init (&part);
          if (zmq_msg_recv (&part, zap->socket, 0) < 0)
            {
              zmq_msg_close (&part);
              break;
            }
          if (n < 8)
            parts[n] = std::string ((const char *) zmq_msg_data (&part), zmq_msg_size (&part));
          n++;
          more = zmq_msg_more (&part);
          zmq_msg_close (&part);
        }
      const gboolean known = n >= 7 && parts[5] == "CURVE" && zap->clients.count (parts[6]) > 0;
      zap_send (zap->socket, "1.0", 1);
      zap_send (zap->socket, n >= 2 ? parts[1] : std::string (), 1);
      zap_send (zap->socket, known ? "200" : "400", 1);
      zap_send (zap->socket, known ? "OK" : "unknown client key", 1);
      zap_send (zap->socket, "", 1);
      zap_send (zap->socket, "", 0);
    }
  return NULL;
}

static gboolean
zap_start (ZapHandler  *zap,
           void        *context,
           const gchar *folder,
           GError     **error)
{
  g_autoptr (GDir) dir = g_dir_open (folder, 0, error);
  if (dir == NULL)
    return FALSE;
  const gchar *name;
  while ((name = g_dir_read_name (dir)) != NULL)
    {
      g_autofree gchar *path = g_build_filename (folder, name, NULL);
      gchar key[41];
      guint8 binary[32];

      if (!g_file_test (path, G_FILE_TEST_IS_REGULAR))
        continue;
      if (!read_key_file (path, key, error))
        return FALSE;
      zmq_z85_decode (binary, key);
      zap->clients.insert (std::string ((const char *) binary, 32));
    }
  zap->socket = zmq_socket (context, ZMQ_REP);
  if (zmq_bind (zap->socket, ZAP_ENDPOINT) != 0)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot start the ZAP handler: %s",
                   zmq_strerror (errno));
      return FALSE;
    }
  zap->thread = g_thread_new ("zel-serve-zap", zap_run, zap);
  return TRUE;
}

static void
zap_stop (ZapHandler *zap)
{
  zap->running.store (false);
  if (zap->thread != NULL)
    g_thread_join (zap->thread);
  if (zap->socket != NULL)
    zmq_close (zap->socket);
}

/* ---- Serving ---- */

/* The peers of the socket, as its monitor reports them: the connections
 * accepted and not yet gone, by their file descriptors. A PUSH socket's
 * end message goes once to each (its round-robin reaches each in turn). */
struct PeerWatch
{
  void *monitor = nullptr;
  std::set<int> peers;

  gboolean start (void *context, void *socket)
  {
    g_autofree gchar *address = g_strdup_printf ("inproc://zel-serve-peers-%p", socket);

    if (zmq_socket_monitor (socket, address, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
      return FALSE;
    monitor = zmq_socket (context, ZMQ_PAIR);
    const int linger = 0;
    zmq_setsockopt (monitor, ZMQ_LINGER, &linger, sizeof linger);
    return zmq_connect (monitor, address) == 0;
  }

  /* Reads the events that came so far. */
  void update ()
  {
    if (monitor == nullptr)
      return;
    for (;;)
      {
        zmq_msg_t event, where;
        zmq_msg_init (&event);
        if (zmq_msg_recv (&event, monitor, ZMQ_DONTWAIT) < 0)
          {
            zmq_msg_close (&event);
            return;
          }
        /* A 16-bit event and a 32-bit value (the descriptor), then the
         * endpoint. */
        if (zmq_msg_size (&event) >= 6)
          {
            const guint8 *bytes = (const guint8 *) zmq_msg_data (&event);
            guint16 kind;
            gint32 fd;
            memcpy (&kind, bytes, sizeof kind);
            memcpy (&fd, bytes + 2, sizeof fd);
            if (kind == ZMQ_EVENT_ACCEPTED)
              peers.insert (fd);
            else if (kind == ZMQ_EVENT_DISCONNECTED)
              peers.erase (fd);
          }
        const int more = zmq_msg_more (&event);
        zmq_msg_close (&event);
        if (more)
          {
            zmq_msg_init (&where);
            zmq_msg_recv (&where, monitor, 0);
            zmq_msg_close (&where);
          }
      }
  }

  void stop (void *socket)
  {
    if (monitor == nullptr)
      return;
    zmq_socket_monitor (socket, NULL, 0);
    zmq_close (monitor);
    monitor = nullptr;
  }
};

struct Server
{
  void *socket = nullptr;
  GCancellable *stop = nullptr;
  gboolean pub = FALSE;
  guint64 series = 0;
  guint64 sent = 0;
  PeerWatch peers;
};

/* What an XPUB socket hears from its subscribers, which nothing here
 * needs once the first came: read so that it does not pile up. */
static void
server_drain (Server *server)
{
  if (!server->pub)
    return;
  for (;;)
    {
      zmq_msg_t message;
      zmq_msg_init (&message);
      const int got = zmq_msg_recv (&message, server->socket, ZMQ_DONTWAIT);
      zmq_msg_close (&message);
      if (got < 0)
        return;
    }
}

/* Sends @message, waiting while no consumer takes it (PUSH) until a stop
 * or, when @deadline is not 0, until then (g_get_monotonic_time ());
 * closes @message in any case. */
static gboolean
server_send (Server    *server,
             zmq_msg_t *message,
             gint64     deadline = 0)
{
  for (;;)
    {
      server->peers.update ();
      server_drain (server);
      if (zmq_msg_send (message, server->socket, ZMQ_DONTWAIT) >= 0)
        return TRUE;
      if (errno != EAGAIN || g_cancellable_is_cancelled (server->stop) ||
          (deadline != 0 && g_get_monotonic_time () >= deadline))
        {
          zmq_msg_close (message);
          return FALSE;
        }
      zmq_pollitem_t item = { server->socket, 0, ZMQ_POLLOUT, 0 };
      zmq_poll (&item, 1, 100);
    }
}

static gboolean
server_send_bytes (Server     *server,
                   GByteArray *bytes,
                   gint64      deadline = 0)
{
  zmq_msg_t message;

  zmq_msg_init_size (&message, bytes->len);
  memcpy (zmq_msg_data (&message), bytes->data, bytes->len);
  return server_send (server, &message, deadline);
}

static gboolean
server_send_frame (Server   *server,
                   ZelFrame *frame)
{
  gsize pixel_bytes = 0;
  g_autoptr (GByteArray) head = zel_stream_encode_image_head (server->series, frame, &pixel_bytes);
  zmq_msg_t message;

  if (zmq_msg_init_size (&message, head->len + pixel_bytes) != 0)
    return FALSE;
  guint8 *data = (guint8 *) zmq_msg_data (&message);
  memcpy (data, head->data, head->len);
  zel_stream_pack_pixels (frame, data + head->len);
  if (!server_send (server, &message))
    return FALSE;
  server->sent++;
  return TRUE;
}

/* The end, with what the camera said: once to the subscribers, or once to
 * each connected PUSH consumer, so that every worker of a pool ends as the
 * sender did. Within a bound: a consumer that takes nothing does not hold
 * the sender. */
static void
server_send_end (Server       *server,
                 const GError *reason)
{
  GCancellable *kept = server->stop;
  g_autoptr (GCancellable) flush = g_cancellable_new ();
  g_autoptr (GByteArray) end = zel_stream_encode_end (server->series, server->sent, reason);
  const gint64 deadline = g_get_monotonic_time () + 2 * G_USEC_PER_SEC;

  /* The end goes out even after a stop. */
  server->stop = flush;
  server->peers.update ();
  const gsize copies = server->pub ? 1 : MAX (server->peers.peers.size (), (gsize) 1);
  for (gsize i = 0; i < copies; i++)
    if (!server_send_bytes (server, end, deadline))
      break;
  server->stop = kept;
}

/* The camera's settings as the start message carries them: its readable
 * properties of plain types. */
static ZelStreamValues
camera_settings (ZelCamera *camera)
{
  ZelStreamValues settings;
  guint n = 0;
  g_autofree GParamSpec **pspecs = g_object_class_list_properties (G_OBJECT_GET_CLASS (camera), &n);

  for (guint i = 0; i < n; i++)
    {
      if (!(pspecs[i]->flags & G_PARAM_READABLE))
        continue;
      GValue value = G_VALUE_INIT;
      g_value_init (&value, pspecs[i]->value_type);
      g_object_get_property (G_OBJECT (camera), pspecs[i]->name, &value);
      settings.emplace_back (pspecs[i]->name, value);
    }
  return settings;
}

/* Waits for a first subscriber of the XPUB socket, until a stop. */
static gboolean
wait_for_subscriber (Server *server)
{
  while (!g_cancellable_is_cancelled (server->stop))
    {
      zmq_pollitem_t item = { server->socket, 0, ZMQ_POLLIN, 0 };
      if (zmq_poll (&item, 1, 100) <= 0)
        continue;
      zmq_msg_t message;
      zmq_msg_init (&message);
      const int size = zmq_msg_recv (&message, server->socket, 0);
      const gboolean subscribed = size > 0 && ((const guint8 *) zmq_msg_data (&message))[0] == 1;
      zmq_msg_close (&message);
      if (subscribed)
        return TRUE;
    }
  return FALSE;
}

/* The period of the camera's "frame-rate" in microseconds, where it has
 * one: the pace of the grabs, which a camera that plays back as fast as it
 * is asked (the replay camera) does not keep by itself. 0 for none. */
static gint64
frame_period_us (ZelCamera *camera)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate");
  gdouble rate = 0;

  if (pspec != NULL && (pspec->flags & G_PARAM_READABLE) &&
      g_value_type_transformable (pspec->value_type, G_TYPE_DOUBLE))
    {
      GValue value = G_VALUE_INIT, rate_value = G_VALUE_INIT;

      g_value_init (&value, pspec->value_type);
      g_object_get_property (G_OBJECT (camera), "frame-rate", &value);
      g_value_init (&rate_value, G_TYPE_DOUBLE);
      if (g_value_transform (&value, &rate_value))
        rate = g_value_get_double (&rate_value);
      g_value_unset (&rate_value);
      g_value_unset (&value);
    }
  return rate > 0 && rate < 1e6 ? (gint64) (1e6 / rate) : 0;
}

/* Waits until @deadline (g_get_monotonic_time ()) or a stop. */
static void
wait_until (GCancellable *stop,
            gint64        deadline)
{
  for (gint64 now = g_get_monotonic_time ();
       now < deadline && !g_cancellable_is_cancelled (stop);
       now = g_get_monotonic_time ())
    g_usleep (MIN (deadline - now, (gint64) 20000));
}

/* Grabs and sends until a stop or the end of the camera's recording, at
 * most at its "frame-rate": NULL for a stop or a normal end (the end of a
 * replay), the camera's error otherwise. Grabbed frames are the camera's own (the mock camera's show
 * their stamp, which its asynchronous delivery does not draw). */
static GError *
serve_frames (ZelCamera *camera,
              Server    *server)
{
  const gint64 period = frame_period_us (camera);
  gint64 next = g_get_monotonic_time ();

  while (!g_cancellable_is_cancelled (server->stop))
    {
      if (period > 0)
        {
          wait_until (server->stop, next);
          /* A late grab does not make the next ones come at once. */
          next = MAX (next + period, g_get_monotonic_time ());
        }
      g_autoptr (GError) error = NULL;
      ZelFrame *frame = zel_camera_grab_new_frame (camera, server->stop, &error);
      if (frame == NULL)
        {
          if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
              g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME))
            return NULL;
          /* A camera that waits for a trigger waits on. */
          if (g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT))
            continue;
          return (GError *) g_steal_pointer (&error);
        }
      const gboolean sent = server_send_frame (server, frame);
      zel_frame_unref (frame);
      if (!sent && !g_cancellable_is_cancelled (server->stop))
        return g_error_new (G_IO_ERROR, G_IO_ERROR_FAILED, "cannot send a frame: %s",
                            zmq_strerror (errno));
    }
  return NULL;
}

int
serve_stream (ZelCamera          *camera,
              const ServeOptions &options,
              GCancellable       *stop)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GError) reason = NULL;
  ZelFrameLayout layout;

  if (!zel_camera_get_region_layout (camera, &layout, &error))
    return fail (error->message);

  void *context = zmq_ctx_new ();
  ZapHandler zap;
  Server server;
  server.stop = stop;
  server.pub = options.pub;
  server.series = g_random_int () | ((guint64) g_random_int () << 32);
  int status = ZEL_TOOL_EXIT_FAILED;
  gboolean recording = FALSE;

  ZelStreamValues settings = camera_settings (camera);
  g_autoptr (GByteArray) start = zel_stream_encode_start (server.series, &layout, settings);
  for (auto &item : settings)
    g_value_unset (&item.second);
  server.socket = zmq_socket (context, options.pub ? ZMQ_XPUB : ZMQ_PUSH);
  const int high_water = 16, linger = 2000, one = 1;
  zmq_setsockopt (server.socket, ZMQ_SNDHWM, &high_water, sizeof high_water);
  zmq_setsockopt (server.socket, ZMQ_LINGER, &linger, sizeof linger);
  if (options.pub)
    {
      /* Each subscriber gets the start as it subscribes. */
      zmq_setsockopt (server.socket, ZMQ_XPUB_WELCOME_MSG, start->data, start->len);
      zmq_setsockopt (server.socket, ZMQ_XPUB_VERBOSE, &one, sizeof one);
    }
  else if (!server.peers.start (context, server.socket))
    {
      g_autofree gchar *message = g_strdup_printf ("cannot watch the stream's consumers: %s",
                                                   zmq_strerror (errno));
      status = fail (message);
      goto out;
    }

  if (options.curve_secret != NULL)
    {
      gchar secret[41];
      if (!read_key_file (options.curve_secret, secret, &error) ||
          !zap_start (&zap, context, options.curve_clients, &error))
        {
          status = fail (error->message);
          goto out;
        }
      zmq_setsockopt (server.socket, ZMQ_CURVE_SERVER, &one, sizeof one);
      zmq_setsockopt (server.socket, ZMQ_CURVE_SECRETKEY, secret, 40);
    }

  if (zmq_bind (server.socket, options.stream_endpoint) != 0)
    {
      g_autofree gchar *message = g_strdup_printf ("cannot bind the stream to “%s”: %s",
                                                   options.stream_endpoint, zmq_strerror (errno));
      status = fail (message);
      goto out;
    }

  {
    g_autofree gchar *name = zel_tool_camera_name (camera);
    g_autoptr (GEnumClass) formats = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
    const GEnumValue *format = g_enum_get_value (formats, layout.format);

    printf ("zel-serve: serving %s as a stream at %s, %s%s: %u × %u in %s\n", name,
            options.stream_endpoint,
            options.pub ? "every frame to each subscriber" : "each frame to one consumer",
            options.curve_secret != NULL ? ", CURVE" : "", layout.width, layout.height,
            format != NULL ? format->value_nick : "an unknown format");
    fflush (stdout);
  }

  if (options.pub ? !wait_for_subscriber (&server) : !server_send_bytes (&server, start))
    {
      status = 0;   /* stopped before a consumer came */
      goto out;
    }

  if (!zel_camera_start_recording (camera, &error))
    {
      status = fail (error->message);
      goto out;
    }
  recording = TRUE;
  reason = serve_frames (camera, &server);
  zel_camera_stop_recording (camera, NULL);
  recording = FALSE;

  /* A failure of the camera goes out as the end's reason; one of the
   * sending, too, as far as it goes. */
  server_send_end (&server, reason);
  if (reason != NULL)
    {
      g_autofree gchar *message = g_strdup_printf ("the recording failed: %s", reason->message);
      status = fail (message);
    }
  else
    status = 0;

out:
  if (recording)
    zel_camera_stop_recording (camera, NULL);
  server.peers.stop (server.socket);
  zmq_close (server.socket);
  zap_stop (&zap);
  zmq_ctx_term (context);
  return status;
}
