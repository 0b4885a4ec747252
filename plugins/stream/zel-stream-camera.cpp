/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream camera: a zel stream (zel-serve --stream, or any sender of
 * the same CBOR messages over ZeroMQ) as a camera. Its "endpoint" names
 * the sender; the frames' geometry and format are the sender's, learnt
 * from the first message when a recording starts. Each frame lends the
 * received message's bytes (no copy), which go back to ZeroMQ when the
 * frame's last reference goes. The sender's sequence is the camera's
 * frame id, so that a frame that the sender sent elsewhere or dropped
 * shows as a gap; the sender's end message ends the recording with its
 * reason, and a sender silent for longer than "timeout" ends it as a
 * device that went away.
 */

#include "zel-stream-message.h"

#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <mutex>

// Own property ids start where the base class's end, so one id space serves both: get_property and
// set_property tell them apart in a single switch. The base's slots of stream_properties stay
// NULL.
enum
{
  PROP_ENDPOINT = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_SUBSCRIBE,
  PROP_TIMEOUT,
  PROP_CURVE_SERVER_KEY,
  PROP_CURVE_SECRET,
  N_PROPERTIES
};

#define DEFAULT_TIMEOUT 5.0

// Base properties that this camera answers itself. Each id here needs a case in get_property,
// since the override sends the reads there.
static constexpr guint stream_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

static GParamSpec *stream_properties[N_PROPERTIES];

#define ZEL_TYPE_STREAM_CAMERA (zel_stream_camera_get_type ())
G_BEGIN_DECLS
G_MODULE_EXPORT G_DECLARE_FINAL_TYPE (ZelStreamCamera, zel_stream_camera, ZEL, STREAM_CAMERA,
                                      ZelCamera)
G_END_DECLS

struct _ZelStreamCamera
{
  ZelCamera parent_instance;

  /* Guards the fields below; never held across a call into the host. */
  std::mutex *lock;

  gchar *endpoint;
  gboolean subscribe;
  // In seconds. It becomes microseconds for the monotonic clock: 5.0 gives a deadline 5,000,000 µs
  // after the starting point. Unlike the connection's settings it may change during a recording.
  gdouble timeout;
  gchar *curve_server_key;
  gchar *curve_secret;

  /* The stream's frames, as its first message of the last start said. */
  ZelFrameLayout layout;
  // Stays TRUE after a stop, so the sensor's size and depth remain those of the last stream
  // learnt. Until the first start succeeds the size reads as 0 × 0.
  gboolean have_layout;

  /* The running recording: the socket is used by the start, the capture
   * (one at a time) and the stop, never at once. */
  void *context;
  // NULL while closed; stream_close relies on that to be callable at any time, also twice.
  void *socket;
  // Handed from the start to the first capture, which takes ownership and clears it. If no capture
  // comes, stream_close releases it.
  zmq_msg_t *pending;          /* a first message that is a frame */
  // The silence of the sender is measured from here, across captures, not from the moment a
  // capture begins.
  gint64 last_message;         /* g_get_monotonic_time () */
  gboolean recording;

  /* Wakes a capture that waits; unlock sets it, unlock_stop clears it. */
  int wake_fd;
  // Kept beside wake_fd because the two cover different moments: the flag stops a wait before it
  // polls, the descriptor ends a poll that has begun.
  gboolean unlocked;
};

G_DEFINE_FINAL_TYPE (ZelStreamCamera, zel_stream_camera, ZEL_TYPE_CAMERA)

static void
message_release (gpointer data)
{
  // @data is a heap block from g_new0 that went through zmq_msg_init; one that never received
  // anything may be passed too. The close gives up the message's bytes, the free the struct around
  // them. The signature is that of a destroy callback, so that a frame can own a message.
  auto *message = static_cast<zmq_msg_t *> (data);

  zmq_msg_close (message);
  g_free (message);
}

/* A CURVE key of 40 Z85 characters: @value itself, or the first word of
 * the file that it names. */
static gboolean
stream_read_key (const gchar *value,
                 const gchar *property,
                 gchar        key[41],
                 GError     **error)
{
  g_autofree gchar *contents = NULL;
  guint8 binary[32];
  const gchar *text = value;

  // Z85 writes 4 bytes as 5 characters, so a key of 32 bytes is 40 characters and fills @binary
  // exactly. The length is tested first, as the decoder would write past @binary for a longer
  // text. A value that fails either test is taken as a file's name.
  if (!(strlen (value) == 40 && zmq_z85_decode (binary, value) != NULL))
    {
      g_autoptr (GError) read_error = NULL;
      if (!g_file_get_contents (value, &contents, NULL, &read_error))
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "The stream camera cannot read the key of “%s”: %s", property,
                       read_error->message);
          return FALSE;
        }
      // Strips in place and returns a pointer into @contents, which therefore has to live until
      // the copy at the end. Only white space at the two ends goes, such as the last newline;
      // other text beside the key makes the length test fail.
      text = g_strstrip (contents);
    }
  if (strlen (text) != 40 || zmq_z85_decode (binary, text) == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The key of “%s” is not 40 characters of Z85 (as zmq_curve_keypair() makes "
                   "them)", property);
      return FALSE;
    }
  // 40 characters and the terminating NUL.
  memcpy (key, text, 41);
  return TRUE;
}

// Takes no lock itself: the start and the stop call it with the lock held, the finalizer when
// nobody else has the object. Both pointers are cleared, so a second call does nothing.
static void
stream_close (ZelStreamCamera *self)
{
  if (self->pending != NULL)
    {
      message_release (self->pending);
      self->pending = NULL;
    }
  if (self->socket != NULL)
    {
      zmq_close (self->socket);
      self->socket = NULL;
    }
}

/* Waits for the next message until the sender's time is up: 1 with
 * @message received, 0 when the time is up, -1 when unlocked. */
static int
stream_receive (ZelStreamCamera *self,
                zmq_msg_t       *message,
                gint64           deadline)
{
  for (;;)
    {
      {
        // Held for the test of the flag only. Were it held during the poll, unlock could not take
        // it to wake this very wait.
        std::lock_guard<std::mutex> hold (*self->lock);
        if (self->unlocked)
          return -1;
      }
      // Tried before the clock is looked at, so a message that is already queued is delivered even
      // when the deadline has passed, as it may have when the host was slow to ask for the next
      // frame.
      if (zmq_msg_recv (message, self->socket, ZMQ_DONTWAIT) >= 0)
        return 1;
      const gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        return 0;
      // The second item has no socket, which makes zmq_poll watch the plain descriptor. Whichever
      // becomes ready, the loop goes round and finds out by the flag and the receive.
      zmq_pollitem_t items[2] = {
        { self->socket, 0, ZMQ_POLLIN, 0 },
        { NULL, self->wake_fd, ZMQ_POLLIN, 0 },
      };
      // zmq_poll counts in milliseconds: 2,500 µs left wait for 2 ms and the loop then sees to the
      // rest. The last 500 µs would round to 0 and spin, hence at least 1 ms.
      zmq_poll (items, 2, (long) MAX (left / 1000, 1));
    }
}

// Runs with the lock held. On failure it may leave a socket behind in self->socket; the caller
// closes it with stream_close.
static gboolean
stream_open_socket (ZelStreamCamera *self,
                    GError         **error)
{
  const gchar *endpoint = self->endpoint;

  // SUB receives what a sender publishes to all its subscribers, PULL gets a share of what a
  // sender deals out to a pool.
  self->socket = zmq_socket (self->context, self->subscribe ? ZMQ_SUB : ZMQ_PULL);
  if (self->socket == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The stream camera cannot make a socket: %s", zmq_strerror (errno));
      return FALSE;
    }
  // With no linger a close discards what is unsent at once, so that ending the context does not
  // wait for a peer that is gone.
  const int linger = 0;
  zmq_setsockopt (self->socket, ZMQ_LINGER, &linger, sizeof linger);
  // A SUB socket passes nothing on until it has a filter; one of length 0 matches every message.
  if (self->subscribe)
    zmq_setsockopt (self->socket, ZMQ_SUBSCRIBE, "", 0);

  // The server key switches CURVE on. Without it the connection is a plain one and “curve-secret”
  // is not looked at. The options have to be set before the connect, as they apply to connections
  // made afterwards.
  if (self->curve_server_key != NULL && *self->curve_server_key != '\0')
    {
      gchar server[41], secret[41], key[41];

      if (self->curve_secret == NULL || *self->curve_secret == '\0')
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "The stream camera needs “curve-secret”, the file of its own secret key, "
                       "beside “curve-server-key”");
          return FALSE;
        }
      if (!stream_read_key (self->curve_server_key, "curve-server-key", server, error) ||
          !stream_read_key (self->curve_secret, "curve-secret", secret, error))
        return FALSE;
      // The public half follows from the secret one, so the user has only the secret key to name.
      zmq_curve_public (key, secret);
      zmq_setsockopt (self->socket, ZMQ_CURVE_SERVERKEY, server, 40);
      zmq_setsockopt (self->socket, ZMQ_CURVE_PUBLICKEY, key, 40);
      zmq_setsockopt (self->socket, ZMQ_CURVE_SECRETKEY, secret, 40);
    }

  // Succeeds without a sender at the other end, because ZeroMQ connects in the background. A
  // failure here means an endpoint it cannot use; an absent sender shows later, as the timeout of
  // the first message.
  if (zmq_connect (self->socket, endpoint) != 0)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The stream camera cannot connect to “%s”: %s", endpoint,
                   zmq_strerror (errno));
      return FALSE;
    }
  return TRUE;
}

static void
stream_went_away (ZelStreamCamera *self,
                  GError         **error)
{
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
               "The sender at “%s” went away: no message for %g s", self->endpoint,
               self->timeout);
}

/* The reason of an end message as the camera reports it: the sender's own
 * error when it is the camera's domain, a failure with its message
 * otherwise. */
static GError *
stream_end_reason (const GError *sent)
{
  // No error sent means an orderly end, which the capture reports as ZEL_CAMERA_ERROR_NO_FRAME.
  if (sent == NULL)
    return NULL;
  if (sent->domain == ZEL_CAMERA_ERROR)
    return g_error_copy (sent);
  return g_error_new (ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "The sender's recording failed: %s",
                      sent->message);
}

// Opens the socket, waits without the lock for a message that tells the layout, and only then
// counts as recording. The failures after the socket is opened close it again and leave the
// recording flag FALSE, so a later start begins afresh.
static void
zel_stream_camera_start_recording (ZelCamera  *camera,
                                   GError    **error)
{
  zel_return_if_fail (ZEL_IS_STREAM_CAMERA (camera));

  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);
  g_autofree gchar *endpoint = NULL;
  gint64 deadline;

  {
    std::lock_guard<std::mutex> hold (*self->lock);
    if (self->recording)
      {
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                     "The stream camera is recording already");
        return;
      }
    if (self->endpoint == NULL || *self->endpoint == '\0')
      {
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "The stream camera has no sender: set “endpoint” (tcp://HOST:PORT)");
        return;
      }
    // A copy, because the recording flag is still FALSE during the wait below and the property may
    // be changed and freed meanwhile.
    endpoint = g_strdup (self->endpoint);
    if (!stream_open_socket (self, error))
      {
        stream_close (self);
        return;
      }
    // Set once for the whole wait: with a timeout of 5 s, an old end message that arrives after 3
    // s leaves 2 s for the next one.
    deadline = g_get_monotonic_time () + (gint64) (self->timeout * G_USEC_PER_SEC);
  }

  /* The first message says what the frames are: a start, or a frame of a
   * stream whose start went to another worker of a pool. */
  ZelStreamMessage decoded;
  gboolean learnt = FALSE;
  while (!learnt)
    {
      auto *message = g_new0 (zmq_msg_t, 1);
      zmq_msg_init (message);
      const int received = stream_receive (self, message, deadline);
      if (received <= 0)
        {
          message_release (message);
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "No sender at “%s” sent a frame within %g s", endpoint, self->timeout);
          break;
        }
      g_autoptr (GError) refusal = NULL;
      if (!zel_stream_message_decode ((const guint8 *) zmq_msg_data (message),
                                      zmq_msg_size (message), &decoded, &refusal))
        {
          message_release (message);
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "The stream camera refused a message from “%s”: %s", endpoint,
                       refusal->message);
          break;
        }
      if (decoded.type == ZEL_STREAM_MESSAGE_END)
        {
          /* The end of an earlier recording of the sender's. */
          message_release (message);
          continue;
        }

      std::lock_guard<std::mutex> hold (*self->lock);
      self->layout = decoded.layout;
      // The frames as sent are this camera's whole sensor, so an offset is dropped: 640 × 480 at
      // (100, 50) becomes a sensor of 640 × 480 at (0, 0). stream_describe_frame does the same for
      // each frame.
      self->layout.x = self->layout.y = 0;
      self->have_layout = TRUE;
      self->last_message = g_get_monotonic_time ();
      // An image is kept for the first capture, or the recording would lose its first frame. A
      // start has told all it has to tell.
      if (decoded.type == ZEL_STREAM_MESSAGE_IMAGE)
        self->pending = message;
      else
        message_release (message);
      learnt = TRUE;
    }
  if (!learnt)
    {
      std::lock_guard<std::mutex> hold (*self->lock);
      stream_close (self);
      return;
    }

  {
    std::lock_guard<std::mutex> hold (*self->lock);
    // Set in a scope of its own that ends before the notifications: their handlers may read
    // properties, which takes the same lock, and a std::mutex cannot be taken twice by one thread.
    self->recording = TRUE;
  }
  for (guint id : { ZEL_CAMERA_PROP_SENSOR_WIDTH, ZEL_CAMERA_PROP_SENSOR_HEIGHT,
                    ZEL_CAMERA_PROP_SENSOR_BITDEPTH })
    g_object_notify (G_OBJECT (self), zel_camera_props[id]);

  // Comes last, since a capture on the delivery thread is refused until the recording flag is
  // TRUE.
  gboolean asynchronous = FALSE;
  g_object_get (camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], &asynchronous,
                NULL);
  /* The host's delivery thread receives: each capture waits for the
   * sender's next message. */
  if (asynchronous)
    zel_camera_run_delivery (camera, ZEL_DELIVERY_BACK_TO_BACK);
}

// Messages still queued in the socket are dropped with it. Frames already handed out keep their
// bytes, as each owns its message. The layout stays for the properties to report.
static void
zel_stream_camera_stop_recording (ZelCamera *camera)
{
  zel_return_if_fail (ZEL_IS_STREAM_CAMERA (camera));

  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);
  std::lock_guard<std::mutex> hold (*self->lock);

  stream_close (self);
  self->recording = FALSE;
}

/* Describes @frame as the image of @decoded, whose bytes lie in @message,
 * which the frame then holds. */
static void
stream_describe_frame (ZelFrame         *frame,
                       ZelStreamMessage &decoded,
                       zmq_msg_t        *message)
{
  ZelFrameLayout layout = decoded.layout;

  layout.x = layout.y = 0;
  // Ownership of @message passes to the frame here, with message_release to end it; the caller
  // must not release it afterwards. The pixels are used where they lie in the message.
  zel_frame_set_memory (frame, (gpointer) decoded.pixels, layout.size, message_release, message);
  zel_frame_set_layout (frame, &layout);
  frame->timestamp = decoded.timestamp;
  frame->camera_frame_id = decoded.sequence;
  frame->status = decoded.status;
  frame->missing = decoded.missing;
  for (const auto &item : decoded.values)
    zel_frame_set_meta (frame, item.first.c_str (), &item.second);
  // Kept as a value of the frame, apart from frame->timestamp.
  zel_frame_set_meta_int64 (frame, "sender-arrival-time", decoded.arrival_time);
}

// Takes messages until one is an image, which fills @frame, or until something ends the wait.
// Silence and an end message also end the recording; an interruption or a refused message fails
// this capture only, and the next one goes on with the following message.
static gboolean
zel_stream_camera_capture_frame (ZelCamera  *camera,
                                 ZelFrame   *frame,
                                 GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_STREAM_CAMERA (camera), FALSE);
  zel_return_val_if_fail (frame != NULL, FALSE);

  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);
  ZelFrameLayout layout;
  zmq_msg_t *message = NULL;
  gint64 deadline;
  const gchar *endpoint;

  {
    std::lock_guard<std::mutex> hold (*self->lock);
    if (!self->recording || self->socket == NULL)
      {
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                     "The stream camera is not recording");
        return FALSE;
      }
    // Copied so that the comparison below needs no lock.
    layout = self->layout;
    message = self->pending;
    self->pending = NULL;
    // Counts from the last message: with a timeout of 5 s and a message 4 s ago, this capture
    // waits 1 s more.
    deadline = self->last_message + (gint64) (self->timeout * G_USEC_PER_SEC);
    /* Not changed during a recording. */
    endpoint = self->endpoint;
  }

  for (;;)
    {
      // False on the first turn when the start left a frame pending, which then goes through the
      // same checks as a received one.
      if (message == NULL)
        {
          message = g_new0 (zmq_msg_t, 1);
          zmq_msg_init (message);
          const int received = stream_receive (self, message, deadline);
          // The recording is left running, so captures can go on after unlock_stop.
          if (received < 0)
            {
              message_release (message);
              g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                           "The stream camera's wait was interrupted");
              return FALSE;
            }
          if (received == 0)
            {
              message_release (message);
              stream_went_away (self, error);
              // Called without the lock, as it enters the host.
              zel_camera_end_recording (camera, *error);
              return FALSE;
            }
        }

      ZelStreamMessage decoded;
      g_autoptr (GError) refusal = NULL;
      const gint64 now = g_get_monotonic_time ();
      {
        // Stamped before the message is decoded: even one that is refused shows that the sender is
        // still there.
        std::lock_guard<std::mutex> hold (*self->lock);
        self->last_message = now;
      }
      deadline = now + (gint64) (self->timeout * G_USEC_PER_SEC);
      if (!zel_stream_message_decode ((const guint8 *) zmq_msg_data (message),
                                      zmq_msg_size (message), &decoded, &refusal))
        {
          message_release (message);
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "The stream camera refused a message from “%s”: %s", endpoint,
                       refusal->message);
          return FALSE;
        }
      // An end message has no frames to compare. Width, height and format must stay those that the
      // start learnt; the rest of the layout is taken from each message.
      if (decoded.type != ZEL_STREAM_MESSAGE_END &&
          (decoded.layout.width != layout.width || decoded.layout.height != layout.height ||
           decoded.layout.format != layout.format))
        {
          message_release (message);
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "The stream camera refused a message from “%s”: its frames of %u × %u "
                       "are not the recording's %u × %u of the same format", endpoint,
                       decoded.layout.width, decoded.layout.height, layout.width, layout.height);
          return FALSE;
        }
      if (decoded.type == ZEL_STREAM_MESSAGE_START)
        {
          /* A start again (a subscriber's welcome): nothing changes. */
          message_release (message);
          message = NULL;
          continue;
        }
      if (decoded.type == ZEL_STREAM_MESSAGE_END)
        {
          g_autoptr (GError) reason = stream_end_reason (decoded.reason);

          message_release (message);
          // Stealing the pointer hands the error to the caller and keeps g_autoptr from freeing it
          // at the end of the block.
          if (reason != NULL)
            g_propagate_error (error, (GError *) g_steal_pointer (&reason));
          else
            g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                         "The sender at “%s” ended its recording after %" G_GUINT64_FORMAT
                         " frames", endpoint, decoded.frames);
          // After a failure the host gets the same error as the caller. After an orderly end it
          // gets NULL, while the capture still returns FALSE because there is no frame.
          zel_camera_end_recording (camera, decoded.reason != NULL ? *error : NULL);
          return FALSE;
        }

      stream_describe_frame (frame, decoded, message);
      return TRUE;
    }
}

// Meant to be called while another thread waits in a capture. If the flag is set just after
// stream_receive tested it, the counter is already above zero when the poll begins, so the poll
// returns at once and the next turn sees the flag. Later captures fail too, until unlock_stop.
static void
zel_stream_camera_unlock (ZelCamera *camera)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);
  std::lock_guard<std::mutex> hold (*self->lock);
  const guint64 one = 1;

  self->unlocked = TRUE;
  if (write (self->wake_fd, &one, sizeof one) < 0)
    {
      /* The counter is full: a wake is pending anyway. */
    }
}

static void
zel_stream_camera_unlock_stop (ZelCamera *camera)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);
  std::lock_guard<std::mutex> hold (*self->lock);
  guint64 count;

  self->unlocked = FALSE;
  // One read sets the counter to zero; the next fails because the descriptor does not block, and
  // that ends the loop. A count left over would make later polls return at once.
  while (read (self->wake_fd, &count, sizeof count) > 0)
    ;
}

static void
zel_stream_camera_get_sensor_layout (ZelCamera      *camera,
                                     ZelFrameLayout *layout)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);
  std::lock_guard<std::mutex> hold (*self->lock);

  // Before the first successful start there is nothing to tell, so the caller gets an empty layout
  // of 0 × 0.
  if (self->have_layout)
    *layout = self->layout;
  else
    zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
}

/* Changes of the connection wait for the next recording; during one they
 * are refused. */
static gboolean
stream_set_value (ZelCamera    *camera,
                  GParamSpec   *pspec,
                  const GValue *value,
                  GError      **error)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (camera);

  // Only this class's own properties are held back, and of these not the timeout; the base class's
  // go straight to the parent.
  if (pspec->owner_type == ZEL_TYPE_STREAM_CAMERA && pspec != stream_properties[PROP_TIMEOUT])
    {
      std::lock_guard<std::mutex> hold (*self->lock);
      if (self->recording)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "The stream camera cannot change “%s” during a recording", pspec->name);
          return FALSE;
        }
    }
  // The lock is released by now: should the parent set the property on this thread, set_property
  // takes it again.
  return ZEL_CAMERA_CLASS (zel_stream_camera_parent_class)->set_value (camera, pspec, value, error);
}

static void
zel_stream_camera_get_property (GObject    *object,
                                guint       property_id,
                                GValue     *value,
                                GParamSpec *pspec)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (object);
  // Held until the value is filled. g_value_set_string copies, so no pointer to a field leaves the
  // lock.
  std::lock_guard<std::mutex> hold (*self->lock);

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      g_value_set_string (value, "stream camera");
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
      g_value_set_uint (value, self->have_layout ? self->layout.width : 0);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      g_value_set_uint (value, self->have_layout ? self->layout.height : 0);
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      // 8 bits before a stream is known, in keeping with the MONO8 of the empty layout.
      g_value_set_uint (value, self->have_layout ? self->layout.bits : 8);
      break;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      break;
    case PROP_ENDPOINT:
      g_value_set_string (value, self->endpoint);
      break;
    case PROP_SUBSCRIBE:
      g_value_set_boolean (value, self->subscribe);
      break;
    case PROP_TIMEOUT:
      g_value_set_double (value, self->timeout);
      break;
    case PROP_CURVE_SERVER_KEY:
      g_value_set_string (value, self->curve_server_key);
      break;
    case PROP_CURVE_SECRET:
      g_value_set_string (value, self->curve_secret);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_stream_camera_set_property (GObject      *object,
                                guint         property_id,
                                const GValue *value,
                                GParamSpec   *pspec)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (object);
  std::lock_guard<std::mutex> hold (*self->lock);

  // The same rule as in stream_set_value, for a plain g_object_set, which has no way to return an
  // error: it warns and keeps the old value.
  if (self->recording && property_id != PROP_TIMEOUT)
    {
      g_warning ("The stream camera cannot change “%s” during a recording", pspec->name);
      return;
    }
  switch (property_id)
    {
    case PROP_ENDPOINT:
      // g_free and g_value_dup_string both accept NULL, so a string property can be unset; the
      // start then treats it like an empty one.
      g_free (self->endpoint);
      self->endpoint = g_value_dup_string (value);
      break;
    case PROP_SUBSCRIBE:
      self->subscribe = g_value_get_boolean (value);
      break;
    case PROP_TIMEOUT:
      // A capture already waiting keeps its deadline; the new value counts from the next deadline
      // that is worked out.
      self->timeout = g_value_get_double (value);
      break;
    case PROP_CURVE_SERVER_KEY:
      g_free (self->curve_server_key);
      self->curve_server_key = g_value_dup_string (value);
      break;
    case PROP_CURVE_SECRET:
      g_free (self->curve_secret);
      self->curve_secret = g_value_dup_string (value);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_stream_camera_finalize (GObject *object)
{
  ZelStreamCamera *self = ZEL_STREAM_CAMERA (object);

  // Has to come before zmq_ctx_term, which waits until the context's sockets are closed.
  stream_close (self);
  zmq_ctx_term (self->context);
  close (self->wake_fd);
  g_free (self->endpoint);
  g_free (self->curve_server_key);
  g_free (self->curve_secret);
  // After stream_close, which needs no lock; nothing below uses it.
  delete self->lock;

  G_OBJECT_CLASS (zel_stream_camera_parent_class)->finalize (object);
}

static void
zel_stream_camera_class_init (ZelStreamCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  object_class->set_property = zel_stream_camera_set_property;
  object_class->get_property = zel_stream_camera_get_property;
  object_class->finalize = zel_stream_camera_finalize;

  camera_class->start_recording = zel_stream_camera_start_recording;
  camera_class->stop_recording = zel_stream_camera_stop_recording;
  camera_class->capture_frame = zel_stream_camera_capture_frame;
  camera_class->get_sensor_layout = zel_stream_camera_get_sensor_layout;
  camera_class->unlock = zel_stream_camera_unlock;
  camera_class->unlock_stop = zel_stream_camera_unlock_stop;
  camera_class->set_value = stream_set_value;

  // The base class's own specs are overridden, so their ranges and defaults hold here as well.
  for (guint id : stream_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  stream_properties[PROP_ENDPOINT] =
    g_param_spec_string ("endpoint", "Endpoint",
                         "The sender's ZeroMQ endpoint, tcp://HOST:PORT (zel-serve --stream)",
                         NULL, rw);
  stream_properties[PROP_SUBSCRIBE] =
    g_param_spec_boolean ("subscribe", "Subscribe",
                          "Whether the sender publishes (zel-serve --pub: every frame to each "
                          "subscriber) rather than pushes (each frame to one of a pool)",
                          FALSE, rw);
  // The lower bound of 0.001 s is 1,000 µs, so a timeout never comes to zero. The default must
  // agree with the one that init puts in the field.
  stream_properties[PROP_TIMEOUT] =
    g_param_spec_double ("timeout", "Timeout",
                         "Seconds without a message after which the sender counts as gone",
                         0.001, 3600.0, DEFAULT_TIMEOUT, rw);
  stream_properties[PROP_CURVE_SERVER_KEY] =
    g_param_spec_string ("curve-server-key", "CURVE server key",
                         "The sender's public CURVE key (40 characters of Z85, or a file that "
                         "holds them), for an authenticated and encrypted stream", NULL, rw);
  stream_properties[PROP_CURVE_SECRET] =
    g_param_spec_string ("curve-secret", "CURVE secret",
                         "The file of the camera's own secret CURVE key (40 characters of Z85), "
                         "whose public key the sender knows", NULL, rw);
  // Starts at the first own id: the slots before it are NULL and cannot be installed.
  for (guint id = PROP_ENDPOINT; id < N_PROPERTIES; id++)
    g_object_class_install_property (object_class, id, stream_properties[id]);
  zel_param_spec_set_unit (stream_properties[PROP_TIMEOUT], ZEL_UNIT_SECOND);
}

// GObject hands over zeroed memory, so the strings, the socket and the flags start as NULL and
// FALSE, which are also the defaults of their properties. The context lasts as long as the camera,
// while a socket is made for each recording.
static void
zel_stream_camera_init (ZelStreamCamera *self)
{
  self->lock = new std::mutex ();
  self->timeout = DEFAULT_TIMEOUT;
  self->context = zmq_ctx_new ();
  // EFD_NONBLOCK is needed by unlock_stop: its last read finds the counter at zero and would
  // otherwise block with the lock held.
  self->wake_fd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ZEL_PLUGIN_DEFINE ("stream", "Opens a zel stream (CBOR over ZeroMQ) of another machine as a camera",
                   "LGPL-2.1-or-later");

// Returns a new camera that the caller owns. It has no endpoint yet, so a start fails until one is
// set.
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_STREAM_CAMERA, NULL));
}
