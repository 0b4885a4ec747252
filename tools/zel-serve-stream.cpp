/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-serve --stream: the camera's frames as a zel stream, CBOR messages
 * over ZeroMQ (zel-stream-message.h), bound at the endpoint: PUSH, each
 * frame to one of a pool of consumers, or with --pub XPUB, every frame to
 * each subscriber (each gets the start message as it subscribes). With
 * --curve-secret and --curve-clients the stream is CURVE-encrypted, and a
 * ZAP handler refuses a client whose public key is not in the folder.
 */

#include "zel-serve.h"
#include "zel-stream-message.h"
#include "zel-tool.h"

#include <errno.h>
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

struct Server
{
  void *socket = nullptr;
  GCancellable *stop = nullptr;
  guint64 series = 0;
  std::atomic<guint64> sent { 0 };

  GMutex lock;
  GCond changed;
  gboolean ended = FALSE;
  GError *reason = nullptr;
};

/* Sends @message, waiting while no consumer takes it (PUSH) until a stop;
 * closes @message in any case. */
static gboolean
server_send (Server    *server,
             zmq_msg_t *message)
{
  for (;;)
    {
      if (zmq_msg_send (message, server->socket, ZMQ_DONTWAIT) >= 0)
        return TRUE;
      if (errno != EAGAIN || g_cancellable_is_cancelled (server->stop))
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
                   GByteArray *bytes)
{
  zmq_msg_t message;

  zmq_msg_init_size (&message, bytes->len);
  memcpy (zmq_msg_data (&message), bytes->data, bytes->len);
  return server_send (server, &message);
}

static void
on_frame (ZelCamera *camera,
          ZelFrame  *frame,
          gpointer   user_data)
{
  auto *server = static_cast<Server *> (user_data);
  gsize pixel_bytes = 0;
  g_autoptr (GByteArray) head = zel_stream_encode_image_head (server->series, frame, &pixel_bytes);
  zmq_msg_t message;

  (void) camera;
  if (zmq_msg_init_size (&message, head->len + pixel_bytes) != 0)
    return;
  guint8 *data = (guint8 *) zmq_msg_data (&message);
  memcpy (data, head->data, head->len);
  zel_stream_pack_pixels (frame, data + head->len);
  if (server_send (server, &message))
    server->sent++;
}

static void
on_ended (ZelCamera    *camera,
          const GError *reason,
          gpointer      user_data)
{
  auto *server = static_cast<Server *> (user_data);

  (void) camera;
  g_mutex_lock (&server->lock);
  server->ended = TRUE;
  if (reason != NULL && server->reason == NULL)
    server->reason = g_error_copy (reason);
  g_cond_signal (&server->changed);
  g_mutex_unlock (&server->lock);
}

static void
on_stop (GCancellable *stop,
         gpointer      user_data)
{
  auto *server = static_cast<Server *> (user_data);

  (void) stop;
  g_mutex_lock (&server->lock);
  g_cond_signal (&server->changed);
  g_mutex_unlock (&server->lock);
}

/* The camera's settings as the start message carries them: its readable
 * properties of plain types. */
static ZelStreamValues
camera_settings (ZelCamera *camera)
{
  ZelStreamValues settings;
  guint n = 0;
  g_autofree GParamSpec **specs = g_object_class_list_properties (G_OBJECT_GET_CLASS (camera), &n);

  for (guint i = 0; i < n; i++)
    {
      if (!(specs[i]->flags & G_PARAM_READABLE))
        continue;
      GValue value = G_VALUE_INIT;
      g_value_init (&value, specs[i]->value_type);
      g_object_get_property (G_OBJECT (camera), specs[i]->name, &value);
      settings.emplace_back (specs[i]->name, value);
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

int
serve_stream (ZelCamera          *camera,
              const ServeOptions &options,
              GCancellable       *stop)
{
  g_autoptr (GError) error = NULL;
  ZelFrameLayout layout;

  if (!zel_camera_get_region_layout (camera, &layout, &error))
    return fail (error->message);

  void *context = zmq_ctx_new ();
  ZapHandler zap;
  Server server;
  g_mutex_init (&server.lock);
  g_cond_init (&server.changed);
  server.stop = stop;
  server.series = g_random_int () | ((guint64) g_random_int () << 32);
  int status = ZEL_TOOL_EXIT_FAILED;
  gulong stop_handler = 0, ended_handler = 0;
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

  if (options.pub ? !wait_for_subscriber (&server) : !server_send_bytes (&server, start))
    {
      status = 0;   /* stopped before a consumer came */
      goto out;
    }

  g_object_set (camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], TRUE, NULL);
  if (!zel_camera_set_frame_callback (camera, on_frame, &server, NULL, &error))
    {
      status = fail (error->message);
      goto out;
    }
  ended_handler = g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), &server);
  stop_handler = g_cancellable_connect (stop, G_CALLBACK (on_stop), &server, NULL);
  if (!zel_camera_start_recording (camera, &error))
    {
      status = fail (error->message);
      goto out;
    }
  recording = TRUE;

  g_mutex_lock (&server.lock);
  while (!server.ended && !g_cancellable_is_cancelled (stop))
    g_cond_wait (&server.changed, &server.lock);
  g_mutex_unlock (&server.lock);
  zel_camera_stop_recording (camera, NULL);

  {
    /* The end goes out even after a stop, with what the camera said. */
    GCancellable *kept = server.stop;
    g_autoptr (GCancellable) flush = g_cancellable_new ();
    g_autoptr (GByteArray) end = zel_stream_encode_end (server.series, server.sent.load (),
                                                        server.reason);
    server.stop = flush;
    zmq_pollitem_t item = { server.socket, 0, ZMQ_POLLOUT, 0 };
    if (options.pub || zmq_poll (&item, 1, 1000) > 0)
      server_send_bytes (&server, end);
    server.stop = kept;
  }
  if (server.reason != NULL)
    {
      g_autofree gchar *message = g_strdup_printf ("the recording failed: %s",
                                                   server.reason->message);
      status = fail (message);
    }
  else
    status = 0;

out:
  if (stop_handler != 0)
    g_cancellable_disconnect (stop, stop_handler);
  if (recording)
    zel_camera_stop_recording (camera, NULL);
  if (ended_handler != 0)
    g_signal_handler_disconnect (camera, ended_handler);
  zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  zmq_close (server.socket);
  zap_stop (&zap);
  zmq_ctx_term (context);
  g_clear_error (&server.reason);
  g_mutex_clear (&server.lock);
  g_cond_clear (&server.changed);
  return status;
}
