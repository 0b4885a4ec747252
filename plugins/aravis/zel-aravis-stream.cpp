/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream of the camera "aravis": Aravis's buffers, filled by its
 * stream thread; a capture takes the next within a timeout, and an unlock
 * from another thread ends its wait at once. The capture lends the
 * buffer's memory to the frame without a copy, and the buffer goes back
 * to the stream when the frame's last reference goes. An asynchronous
 * recording runs on the host's delivery thread, back to back: each
 * capture waits for the device's next frame, as long as it takes.
 *
 * A frame's camera_frame_id is the device's number, counted on past the
 * 65535 after which a GigE Vision 1.x device numbers from 1 again: it
 * grows over a recording, grabbed and delivered alike, so that a frame
 * lost in this host is a gap in it. A frame that lost packets lacks the
 * bytes that they held, counted to the byte.
 */

#include "zel-aravis-private.h"

#include <zel-camera-plugin.h>

#include <cmath>
#include <set>
#include <string>
#include <string.h>

AravisShared *
shared_new (void)
{
  AravisShared *shared = g_atomic_rc_box_new0 (AravisShared);

  new (&shared->lock) std::mutex ();
  new (&shared->changed) std::condition_variable_any ();
  return shared;
}

AravisShared *
shared_ref (AravisShared *shared)
{
  return (AravisShared *) g_atomic_rc_box_acquire (shared);
}

static void
shared_clear (gpointer data)
{
  auto *shared = static_cast<AravisShared *> (data);

  shared->lock.~mutex ();
  shared->changed.~condition_variable_any ();
}

void
shared_unref (gpointer shared)
{
  g_atomic_rc_box_release_full (shared, shared_clear);
}

/* Wakes whatever waits on @shared to look again. */
void
shared_wake (AravisShared *shared)
{
  std::lock_guard<std::mutex> hold (shared->lock);
  shared->changed.notify_all ();
}

/* On the stream's thread, once it put a filled buffer out. */
static void
aravis_on_new_buffer (ArvStream *stream,
                      gpointer   data)
{
  (void) stream;
  shared_wake (static_cast<AravisShared *> (data));
}

/* GigE Vision 1.x numbers its frames (blocks) 1 to 65535, and 1 follows
 * 65535: 0 is no frame's number. */
static constexpr guint64 aravis_block_ids = 65535;

/* Frames that come this many numbers or fewer behind the last are late
 * remnants; farther behind, the device numbers anew. */
static constexpr guint64 aravis_late_ids = 1024;

/* The id of a frame whose device number is @raw, counted on past the
 * 65535 of GigE Vision 1.x so that it grows over the whole recording: a
 * jump in it is frames that the device sent and nobody received. FALSE
 * for a frame that comes after a later one (the remnant of an incomplete
 * frame that Aravis closed already): it is not passed on. The first frame
 * keeps the device's number; a device that numbers anew (far behind, or
 * farther ahead than half the numbers) goes on from the last id. Under
 * @shared's lock. */
static gboolean
aravis_widen_id (AravisShared *shared,
                 guint64       raw,
                 guint64      *id)
{
  if (!shared->have_id)
    {
      shared->have_id = TRUE;
      shared->extended_ids = raw > aravis_block_ids;
      shared->last_raw_id = shared->last_id = *id = raw;
      return TRUE;
    }
  if (raw > aravis_block_ids)
    shared->extended_ids = TRUE;

  /* How far ahead of the last the frame is, and how far behind. */
  guint64 ahead = 0, behind = 0;
  if (shared->extended_ids)
    {
      if (raw > shared->last_raw_id)
        ahead = raw - shared->last_raw_id;
      else
        behind = shared->last_raw_id - raw;
    }
  else
    {
      /* Positions 0 to 65534 on the circle of block ids. */
      const guint64 position = (raw + aravis_block_ids - 1) % aravis_block_ids;
      const guint64 last = (shared->last_raw_id + aravis_block_ids - 1) % aravis_block_ids;
      const guint64 forward = (position + aravis_block_ids - last) % aravis_block_ids;
      if (forward > 0 && forward <= aravis_block_ids / 2)
        ahead = forward;
      else
        behind = (aravis_block_ids - forward) % aravis_block_ids;
    }
  if (ahead == 0 && behind <= aravis_late_ids)
    return FALSE;
  const gboolean numbered_anew = ahead == 0;
  shared->last_raw_id = raw;
  shared->last_id += numbered_anew ? 1 : ahead;
  *id = shared->last_id;
  return TRUE;
}

/* Hands @buffer to the stream to be filled, marked. */
static void
aravis_push (ArvStream          *stream,
             ArvBuffer          *buffer,
             const AravisBlocks *blocks)
{
  if (blocks->block > 0)
    {
      auto *data = (guint8 *) arv_buffer_get_data (buffer, NULL);

      for (gsize at = 0; data != NULL && at < blocks->payload; at += blocks->block)
        memcpy (data + at, &blocks->marker, MIN (sizeof blocks->marker, blocks->payload - at));
    }
  /* A frame whose leader was lost says nothing of when it was taken. */
  arv_buffer_set_timestamp (buffer, 0);
  arv_stream_push_buffer (stream, buffer);
}

/* The bytes of the first @size of @data that no packet filled. */
static gsize
aravis_count_missing (const guint8       *data,
                      gsize               size,
                      const AravisBlocks *blocks)
{
  gsize missing = 0;

  if (blocks->block == 0)
    return size;
  for (gsize at = 0; at < size; at += blocks->block)
    {
      const gsize length = MIN (blocks->block, size - at);

      if (memcmp (data + at, &blocks->marker, MIN (sizeof blocks->marker, length)) == 0)
        missing += length;
    }
  return missing;
}

/* ---- Buffers lent to frames ---- */

static AravisLender *
lender_new (ArvStream          *stream,
            const AravisBlocks *blocks)
{
  AravisLender *lender = g_atomic_rc_box_new0 (AravisLender);

  new (&lender->lock) std::mutex ();
  lender->stream = stream;
  lender->blocks = *blocks;
  return lender;
}

static gpointer
lender_ref (AravisLender *lender)
{
  return g_atomic_rc_box_acquire (lender);
}

static void
lender_clear (gpointer data)
{
  static_cast<AravisLender *> (data)->lock.~mutex ();
}

static void
lender_unref (gpointer lender)
{
  g_atomic_rc_box_release_full (lender, lender_clear);
}

/* A buffer of @payload bytes for the stream of @lender, which it holds. */
static ArvBuffer *
lender_new_buffer (AravisLender *lender,
                   gsize         payload)
{
  return arv_buffer_new_full (payload, NULL, lender_ref (lender), lender_unref);
}

/* Ends the lending of the stream that goes now: buffers that frames give
 * back later are let go. */
static void
lender_end (AravisLender *lender)
{
  {
    std::lock_guard<std::mutex> hold (lender->lock);
    lender->stream = NULL;
  }
  lender_unref (lender);
}

/* A frame's release, from whatever thread drops its last reference: the
 * buffer goes back to be filled while its recording runs, and is let go
 * after. */
static void
aravis_lent_release (gpointer data)
{
  auto *buffer = static_cast<ArvBuffer *> (data);
  auto *lender = (AravisLender *) arv_buffer_get_user_data (buffer);

  {
    std::lock_guard<std::mutex> hold (lender->lock);
    if (lender->stream != NULL)
      {
        aravis_push (lender->stream, buffer, &lender->blocks);
        return;
      }
  }
  /* Its last reference may take the lender with it: not under its lock. */
  g_object_unref (buffer);
}

/* ---- Recording ---- */

/* What a buffer holds, as the capture hands it on. */
struct AravisImage
{
  guint8 *data;                /* the first byte of the top row */
  gsize available;             /* bytes of the buffer from @data on */
  ZelFrameLayout layout;
  ZelFrameStatus status;
  gsize missing;
  guint64 frame_id;
  gint64 timestamp;
};

/* Describes the buffer's image in @image, pointing into the buffer. A
 * buffer that failed says nothing of its image: it is described as the
 * recording's @expected frame, and lacks the bytes that no packet filled.
 * FALSE for a buffer that holds no frame (cleared or aborted at a stop). */
static gboolean
aravis_describe_buffer (ArvBuffer            *buffer,
                        const ZelFrameLayout *expected,
                        const AravisBlocks   *blocks,
                        AravisImage          *image)
{
  const ArvBufferStatus status = arv_buffer_get_status (buffer);

  if (status == ARV_BUFFER_STATUS_CLEARED || status == ARV_BUFFER_STATUS_ABORTED ||
      status == ARV_BUFFER_STATUS_FILLING || status == ARV_BUFFER_STATUS_UNKNOWN)
    return FALSE;

  *image = AravisImage {};
  image->status = ZEL_FRAME_STATUS_COMPLETE;
  size_t received = 0;
  const auto *start = (const guint8 *) arv_buffer_get_data (buffer, &received);
  if (start == NULL)
    return FALSE;
  if (status != ARV_BUFFER_STATUS_SUCCESS)
    {
      /* Aravis fills the buffer's bytes at their places. */
      image->layout = *expected;
      image->data = (guint8 *) start;
      image->missing = aravis_count_missing (image->data, image->layout.size, blocks);
      /* Lost packets that held no image (the leader, the trailer) leave
       * the frame whole. A frame that Aravis took for another size lacks
       * a byte at least. */
      if (image->missing > 0 || (status != ARV_BUFFER_STATUS_MISSING_PACKETS &&
                                 status != ARV_BUFFER_STATUS_TIMEOUT))
        {
          image->status = ZEL_FRAME_STATUS_INCOMPLETE;
          image->missing = MAX (image->missing, 1);
        }
      g_debug ("Frame %" G_GUINT64_FORMAT " of the stream lacks %" G_GSIZE_FORMAT
               " bytes (Aravis's status %d)", arv_buffer_get_frame_id (buffer), image->missing,
               (int) status);
    }
  else
    {
      if (arv_buffer_get_payload_type (buffer) != ARV_BUFFER_PAYLOAD_TYPE_IMAGE ||
          arv_buffer_get_n_parts (buffer) < 1)
        return FALSE;
      ZelPixelFormat format;
      guint bits;
      if (!format_from_genicam (arv_buffer_get_image_pixel_format (buffer), &format, &bits))
        return FALSE;

      const guint8 *data = (const guint8 *) arv_buffer_get_image_data (buffer, &received);
      const gint width = arv_buffer_get_image_width (buffer);
      const gint height = arv_buffer_get_image_height (buffer);
      gint x_padding = 0, y_padding = 0;
      arv_buffer_get_image_padding (buffer, &x_padding, &y_padding);
      if (data == NULL || width <= 0 || height <= 0 ||
          !zel_frame_layout_init (&image->layout, format, (guint) width, (guint) height))
        return FALSE;

      ZelFrameLayout &layout = image->layout;
      layout.bits = bits;
      layout.stride += (gsize) MAX (x_padding, 0);
      layout.size = (gsize) (height - 1) * layout.stride + zel_frame_layout_get_row_size (&layout);
      image->data = (guint8 *) data;
      if (received < layout.size)
        {
          image->status = ZEL_FRAME_STATUS_INCOMPLETE;
          image->missing = layout.size - received;
        }
    }
  /* The frame's rows lie inside the buffer, whatever the device says. */
  if (image->data < start || (gsize) (image->data - start) > blocks->payload)
    return FALSE;
  image->available = blocks->payload - (gsize) (image->data - start);
  if (image->layout.size > image->available)
    return FALSE;
  image->frame_id = arv_buffer_get_frame_id (buffer);
  const guint64 timestamp = arv_buffer_get_timestamp (buffer);
  image->timestamp = timestamp != 0 ? (gint64) timestamp : ZEL_FRAME_TIME_NONE;
  return TRUE;
}

/* Describes the buffer's frame in @image, numbered as the recording
 * counts; FALSE for a buffer that holds no frame to pass on. Grabs and
 * the host's delivery alike come here. */
static gboolean
aravis_take_buffer (AravisShared         *shared,
                    ArvBuffer            *buffer,
                    const ZelFrameLayout *expected,
                    const AravisBlocks   *blocks,
                    AravisImage          *image)
{
  if (!aravis_describe_buffer (buffer, expected, blocks, image))
    return FALSE;
  const guint64 raw = image->frame_id;
  /* GigE Vision numbers no frame 0: Aravis gives it to packets it could
   * not place. */
  if (blocks->gigevision && raw == 0)
    {
      g_debug ("A frame of the stream has no number: dropped");
      return FALSE;
    }
  gboolean later = FALSE;
  {
    std::lock_guard<std::mutex> hold (shared->lock);
    later = aravis_widen_id (shared, raw, &image->frame_id);
  }
  if (!later)
    {
      g_debug ("Frame %" G_GUINT64_FORMAT " of the stream came after a later one: dropped", raw);
      return FALSE;
    }
  if (image->status != ZEL_FRAME_STATUS_COMPLETE)
    shared->frames_incomplete.fetch_add (1);
  return TRUE;
}

/* The chunk features that a frame may carry, as GenICam's standard
 * features name them. */
static const AravisChunk aravis_chunks[] = {
  { "ChunkExposureTime", TRUE },
  { "ChunkGain", TRUE },
  { "ChunkBlackLevel", TRUE },
  { "ChunkTimestamp", FALSE },
  { "ChunkFrameID", FALSE },
  { "ChunkLineStatusAll", FALSE },
};

/* Which chunk features the device sends with its frames, and what frames
 * without chunks say of their exposure and gain; under @lock, at the
 * start. */
static void
aravis_settle_values (ZelAravisCamera *self,
                      ArvCamera       *arv)
{
  g_clear_object (&self->chunk_parser);
  self->n_chunks = 0;
  static_assert (G_N_ELEMENTS (aravis_chunks) <= G_N_ELEMENTS (self->chunks), "room for chunks");
  if (arv_camera_are_chunks_available (arv, NULL) && arv_camera_get_chunk_mode (arv, NULL))
    for (const AravisChunk &chunk : aravis_chunks)
      if (aravis_has_feature (arv, chunk.name))
        self->chunks[self->n_chunks++] = &chunk;
  if (self->n_chunks > 0)
    self->chunk_parser = arv_camera_create_chunk_parser (arv);

  self->exposure_time.store (arv_camera_is_exposure_time_available (arv, NULL)
                             ? arv_camera_get_exposure_time (arv, NULL) / 1e6 : NAN);
  self->gain.store (arv_camera_is_gain_available (arv, NULL)
                    ? arv_camera_get_gain (arv, NULL) : NAN);
}

/* Sets the frame's values: the chunk data that came with it, or the
 * exposure and gain in use. No call reaches the device. */
static void
aravis_set_values (ZelAravisCamera *self,
                   ArvBuffer       *buffer,
                   ZelFrame        *frame)
{
  if (self->chunk_parser != NULL && arv_buffer_has_chunks (buffer))
    {
      for (guint i = 0; i < self->n_chunks; i++)
        {
          const AravisChunk *chunk = self->chunks[i];
          g_autoptr (GError) error = NULL;

          if (chunk->is_float)
            {
              const gdouble value = arv_chunk_parser_get_float_value (self->chunk_parser, buffer,
                                                                      chunk->name, &error);
              if (error == NULL)
                zel_frame_set_meta_double (frame, chunk->name, value);
            }
          else
            {
              const gint64 value = arv_chunk_parser_get_integer_value (self->chunk_parser, buffer,
                                                                       chunk->name, &error);
              if (error == NULL)
                zel_frame_set_meta_int64 (frame, chunk->name, value);
            }
        }
      return;
    }
  const gdouble exposure = self->exposure_time.load (), gain = self->gain.load ();
  if (!std::isnan (exposure))
    zel_frame_set_meta_double (frame, "exposure-time", exposure);
  if (!std::isnan (gain))
    zel_frame_set_meta_double (frame, "gain", gain);
}

/* Ends acquisition and drops the stream, waiting at most @wait_us for the
 * device; under @lock. Frames that still hold buffers of the stream let
 * them go when they go. */
void
aravis_end_stream (ZelAravisCamera *self,
                   gboolean         close_device,
                   gint64           wait_us)
{
  if (self->lender != NULL)
    lender_end (g_steal_pointer (&self->lender));
  if (self->stream != NULL && ARV_IS_GV_STREAM (self->stream))
    arv_gv_stream_get_statistics (ARV_GV_STREAM (self->stream), &self->packets_resent,
                                  &self->packets_missing);
  aravis_release (self, TRUE, close_device, wait_us);
}

static void
aravis_configure_stream (ZelAravisCamera *self,
                         ArvStream       *stream,
                         guint            payload)
{
  if (!ARV_IS_GV_STREAM (stream))
    return;
  g_object_set (stream, "packet-resend",
                self->packet_resend ? ARV_GV_STREAM_PACKET_RESEND_ALWAYS
                                    : ARV_GV_STREAM_PACKET_RESEND_NEVER, NULL);
  /* Aravis's own automatic size is one frame, which drops packets of
   * small frames that come fast: room for a few frames instead, and at
   * least a megabyte. The kernel caps it at net.core.rmem_max. */
  guint64 size = self->socket_buffer_size;
  if (size == 0)
    size = CLAMP ((guint64) payload * 4, (guint64) 1 << 20, (guint64) 64 << 20);
  g_object_set (stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED,
                "socket-buffer-size", (gint) MIN (size, (guint64) G_MAXINT), NULL);
}

/* The GenICam devices, by address, whose frames Aravis's packet socket
 * did not see (the host's own loopback hides them from it): their
 * recordings use the plain socket from then on. */
static std::mutex blind_lock;
static std::set<std::string> blind_addresses;   /* blind_lock */

static std::string
aravis_device_address (ArvCamera *arv)
{
  ArvDevice *device = arv_camera_get_device (arv);
  GSocketAddress *address = ARV_IS_GV_DEVICE (device)
                            ? arv_gv_device_get_device_address (ARV_GV_DEVICE (device)) : NULL;
  GInetAddress *inet = address != NULL && G_IS_INET_SOCKET_ADDRESS (address)
                       ? g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (address)) : NULL;
  g_autofree gchar *text = inet != NULL ? g_inet_address_to_string (inet) : NULL;

  return text != NULL ? text : "";
}

/* Whether the stream is to use the packet socket: asked for, and not
 * known to see nothing of this device. Aravis itself uses the plain
 * socket where it cannot make a packet socket (without CAP_NET_RAW). */
static gboolean
aravis_packet_socket_wanted (ZelAravisCamera *self,
                             ArvCamera       *arv)
{
  if (!self->packet_socket || !arv_camera_is_gv_device (arv))
    return FALSE;
  std::lock_guard<std::mutex> hold (blind_lock);
  return blind_addresses.count (aravis_device_address (arv)) == 0;
}

/* Opens the recording's stream, its buffers queued, through the packet
 * socket or not; under @lock. */
static gboolean
aravis_open_stream (ZelAravisCamera *self,
                    ArvCamera       *arv,
                    gboolean         packet_socket,
                    GError         **error)
{
  GError *local = NULL;

  if (arv_camera_is_gv_device (arv))
    {
      /* Aravis's default, the packet socket, where it works: it takes
       * less processor time a frame. */
      arv_camera_gv_set_stream_options (arv, packet_socket
                                             ? ARV_GV_STREAM_OPTION_NONE
                                             : ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
      if (self->packet_size > 0)
        arv_camera_gv_set_packet_size (arv, (gint) self->packet_size, &local);
      else
        arv_camera_gv_auto_packet_size (arv, &local);
      if (local != NULL)
        {
          g_debug ("Packet size of %s: %s", aravis_device_name (self), local->message);
          g_clear_error (&local);
        }
    }
  arv_camera_set_acquisition_mode (arv, ARV_ACQUISITION_MODE_CONTINUOUS, &local);
  g_clear_error (&local);

  const guint payload = arv_camera_get_payload (arv, &local);
  ArvStream *stream = local == NULL ? arv_camera_create_stream (arv, NULL, NULL, &local) : NULL;
  if (stream == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot open a stream from %s: %s", aravis_device_name (self),
                   local != NULL ? local->message : "no reason given");
      g_clear_error (&local);
      return FALSE;
    }
  aravis_configure_stream (self, stream, payload);

  /* A GigE Vision packet carries its IP, UDP and stream headers, 36
   * bytes, before the image's. */
  const guint packet_size = arv_camera_is_gv_device (arv)
                            ? arv_camera_gv_get_packet_size (arv, NULL) : 0;
  self->negotiated_packet_size = packet_size;
  self->blocks.block = ARV_IS_GV_STREAM (stream) && packet_size > 36 + 8 ? packet_size - 36 : 0;
  self->blocks.payload = payload;
  self->blocks.marker = ((guint64) g_random_int () << 32 | g_random_int ()) | 1;
  self->blocks.gigevision = ARV_IS_GV_STREAM (stream);

  /* Each frame wakes the capture that waits for it. */
  g_signal_connect_data (stream, "new-buffer", G_CALLBACK (aravis_on_new_buffer),
                         shared_ref (self->shared),
                         (GClosureNotify) (void (*) (void)) shared_unref, G_CONNECT_DEFAULT);
  arv_stream_set_emit_signals (stream, TRUE);
  self->lender = lender_new (stream, &self->blocks);
  for (guint i = 0; i < self->buffer_count; i++)
    aravis_push (stream, lender_new_buffer (self->lender, payload), &self->blocks);

  self->stream = stream;
  self->packet_socket_used = packet_socket;
  self->frame_came = FALSE;
  self->stream_opened = g_get_monotonic_time ();
  return TRUE;
}

/* How long the packet socket may see nothing of a running stream before
 * the plain socket takes over: longer than a device's first frame takes
 * (a grab with a shorter "timeout" reports its timeout as ever). */
constexpr gint64 ARAVIS_PACKET_SOCKET_PROBE_US = G_USEC_PER_SEC;

/* The packet socket saw no frame of the recording within a grab's wait:
 * the device is marked as one that it does not see, and the stream opens
 * again on the plain socket, its acquisition started. Under @lock. */
static gboolean
aravis_reopen_plain (ZelAravisCamera *self)
{
  ArvCamera *arv = self->arv;

  if (arv == NULL || self->stream == NULL)
    return FALSE;
  {
    std::lock_guard<std::mutex> hold (blind_lock);
    blind_addresses.insert (aravis_device_address (arv));
  }
  g_debug ("Aravis's packet socket saw no frame of %s: the plain socket takes over",
           aravis_device_name (self));
  aravis_end_stream (self, FALSE, aravis_answer_us (self));

  g_autoptr (GError) error = NULL;
  if (!aravis_open_stream (self, arv, FALSE, &error))
    {
      g_debug ("%s", error->message);
      return FALSE;
    }
  {
    std::lock_guard<std::mutex> hold (self->shared->lock);
    self->shared->have_id = FALSE;
  }
  arv_camera_start_acquisition (arv, &error);
  if (error != NULL)
    g_debug ("%s did not start its acquisition again: %s", aravis_device_name (self),
             error->message);
  return error == NULL;
}

/* Starts the recording, under @lock; a start that fails once the stream
 * runs sets @stream_left: its stream is to end. */
static gboolean
aravis_begin (ZelAravisCamera *self,
              gboolean         asynchronous,
              gboolean        *stream_left,
              GError         **error)
{
  GError *local = NULL;
  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

  aravis_end_stream (self, FALSE, aravis_answer_us (self));
  if (!aravis_ready (self, error))
    return FALSE;
  ArvCamera *arv = self->arv;

  aravis_describe_device (arv, &self->whole);
  if (self->whole.width == 0)
    {
      g_autoptr (GError) format_error = NULL;
      const char *name = arv_camera_get_pixel_format_as_string (arv, &format_error);
      g_auto (GStrv) choices = format_choices (arv);
      g_autofree gchar *listed = g_strjoinv ("|", choices);

      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s sends %s, a pixel format that zel does not describe; set "
                   "“pixel-format” to one of %s",
                   aravis_device_name (self), name != NULL ? name : "an unknown pixel format",
                   listed[0] != '\0' ? listed : "the formats that zel describes");
      return FALSE;
    }
  gint x = 0, y = 0, width = 0, height = 0;
  arv_camera_get_sensor_size (arv, &width, &height, NULL);
  self->sensor_width = (guint) MAX (width, 0);
  self->sensor_height = (guint) MAX (height, 0);
  arv_camera_get_region (arv, &x, &y, &width, &height, NULL);
  if (!zel_frame_layout_init (&self->expected, self->whole.format, (guint) MAX (width, 0),
                              (guint) MAX (height, 0)))
    zel_frame_layout_init (&self->expected, self->whole.format, 0, 0);
  self->expected.bits = self->whole.bits;

  GError *opened = NULL;
  if (!aravis_open_stream (self, arv, aravis_packet_socket_wanted (self, arv), &opened))
    {
      g_propagate_error (error, opened);
      return FALSE;
    }

  /* A grab waits a few frame periods and the exposure, and at least a
   * second, since the first frame after a start takes its time; unless
   * told otherwise. */
  if (self->timeout > 0)
    self->grab_timeout_us = (gint64) (self->timeout * G_USEC_PER_SEC);
  else
    {
      gdouble period = 1.0;
      if (arv_camera_is_frame_rate_available (arv, NULL))
        {
          const gdouble rate = arv_camera_get_frame_rate (arv, NULL);
          if (rate > 0)
            period = 1.0 / rate;
        }
      gdouble exposure = 0;
      if (arv_camera_is_exposure_time_available (arv, NULL))
        exposure = arv_camera_get_exposure_time (arv, NULL) / 1e6;
      self->grab_timeout_us = (gint64) (MAX (1.0, 4 * period + exposure) * G_USEC_PER_SEC);
      self->automatic_us = self->grab_timeout_us;
    }

  self->shared->frames_incomplete.store (0);
  self->packets_missing = self->packets_resent = 0;
  {
    std::lock_guard<std::mutex> hold (self->shared->lock);
    self->shared->have_id = FALSE;
  }
  aravis_settle_values (self, arv);
  self->asynchronous = asynchronous;
  /* The device sets the pace: the host's delivery takes each frame as it
   * comes. */
  if (asynchronous)
    zel_camera_run_delivery (ZEL_CAMERA (self), ZEL_DELIVERY_BACK_TO_BACK);

  arv_camera_start_acquisition (arv, &local);
  if (local != NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "%s did not start its acquisition: %s", aravis_device_name (self),
                   local->message);
      g_clear_error (&local);
      *stream_left = TRUE;
      return FALSE;
    }
  self->recording = TRUE;
  return TRUE;
}

void
aravis_start_recording (ZelCamera *camera,
                        GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  gboolean asynchronous = FALSE;
  gboolean stream_left = FALSE;

  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The GenICam camera is recording already");
      return;
    }
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
  if (aravis_begin (self, asynchronous, &stream_left, error) || !stream_left)
    return;

  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  aravis_end_stream (self, FALSE, aravis_answer_us (self));
}

void
aravis_stop_recording (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  /* The host's delivery thread has ended: no capture runs. */
  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  aravis_end_stream (self, FALSE, self->dropping ? MIN (aravis_answer_us (self), aravis_drop_wait_us)
                                                 : aravis_answer_us (self));
  self->recording = FALSE;
}

/* A capture that got no frame: the device went away, or no frame came in
 * time. The device's answer takes at most the timeout, and half a
 * second. An asynchronous recording ends through the host's delivery,
 * which the failed capture tells, or waits on when no frame came in
 * time; a synchronous one ends here. */
static gboolean
aravis_no_frame (ZelAravisCamera *self,
                 GError         **error)
{
  g_autoptr (GError) reason = NULL;

  g_autofree gchar *name = NULL;
  gboolean answers = FALSE;
  const gboolean lost = self->shared->lost.load ();
  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    name = g_strdup (aravis_device_name (self));
    if (!lost || !self->asynchronous)
      answers = aravis_answers (self, MIN (aravis_answer_us (self), G_USEC_PER_SEC / 2),
                                &reason);
  }
  if (!answers && self->asynchronous)
    {
      if (reason != NULL)
        g_debug ("The GenICam device “%s” does not answer: %s", name, reason->message);
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” went away during the recording", name);
      return FALSE;
    }
  if (!answers)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” went away during the recording: %s", name,
                   reason->message);
      zel_camera_end_recording (ZEL_CAMERA (self), *error);
      return FALSE;
    }
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT,
               "No frame came from “%s” within %.3g s (a trigger that did not come, or "
               "a frame that did not reach this host: see “timeout”)", name,
               (gdouble) self->grab_timeout_us / G_USEC_PER_SEC);
  return FALSE;
}

gboolean
aravis_capture_frame (ZelCamera *camera,
                      ZelFrame  *frame,
                      GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  ArvStream *stream = self->stream;
  AravisShared *shared = self->shared;

  if (stream == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                   "The GenICam camera is not recording");
      return FALSE;
    }

  gint64 deadline = g_get_monotonic_time () + self->grab_timeout_us;
  for (;;)
    {
      ArvBuffer *buffer = NULL;
      gboolean interrupted = FALSE;

      /* A frame, an unlock and a lost device wake it. */
      {
        std::unique_lock<std::mutex> hold (shared->lock);
        for (;;)
          {
            interrupted = shared->flushing;
            if (interrupted || (buffer = arv_stream_try_pop_buffer (stream)) != NULL ||
                shared->lost.load ())
              break;
            if (shared->changed.wait_until (hold, aravis_time_point (deadline)) ==
                std::cv_status::timeout)
              {
                buffer = arv_stream_try_pop_buffer (stream);
                break;
              }
          }
      }

      if (interrupted)
        {
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                       "The GenICam camera's wait for a frame was interrupted");
          return FALSE;
        }
      if (buffer == NULL && self->packet_socket_used && !self->frame_came &&
          g_get_monotonic_time () - self->stream_opened >= ARAVIS_PACKET_SOCKET_PROBE_US &&
          !shared->lost.load ())
        {
          g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

          if (self->stream == stream && aravis_reopen_plain (self))
            {
              stream = self->stream;
              deadline = g_get_monotonic_time () + self->grab_timeout_us;
              continue;
            }
        }
      if (buffer == NULL)
        return aravis_no_frame (self, error);

      AravisImage image;
      if (!aravis_take_buffer (shared, buffer, &self->expected, &self->blocks, &image))
        {
          aravis_push (stream, buffer, &self->blocks);
          continue;
        }
      self->frame_came = TRUE;
      /* The frame holds the buffer until its last reference goes; a grab
       * into the caller's memory gets a copy from the host, and the
       * buffer back at once. */
      zel_frame_set_memory (frame, image.data, image.available, aravis_lent_release, buffer);
      zel_frame_set_layout (frame, &image.layout);
      frame->status = image.status;
      frame->missing = image.missing;
      frame->camera_frame_id = image.frame_id;
      frame->timestamp = image.timestamp;
      aravis_set_values (self, buffer, frame);
      return TRUE;
    }
}

/* Makes a capture that waits, and every one after until
 * aravis_unlock_stop(), return at once. */
void
aravis_unlock (ZelCamera *camera)
{
  AravisShared *shared = ((ZelAravisCamera *) camera)->shared;

  std::lock_guard<std::mutex> hold (shared->lock);
  shared->flushing = TRUE;
  shared->changed.notify_all ();
}

void
aravis_unlock_stop (ZelCamera *camera)
{
  AravisShared *shared = ((ZelAravisCamera *) camera)->shared;

  std::lock_guard<std::mutex> hold (shared->lock);
  shared->flushing = FALSE;
}

void
aravis_flush (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  AravisLender *lender = NULL;
  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    if (self->lender != NULL)
      lender = (AravisLender *) lender_ref (self->lender);
  }
  if (lender == NULL)
    return;

  /* Filled buffers go back to be filled anew; at most as many as the
   * stream holds, so that a fast device does not keep this going. A stop
   * that ends the stream meanwhile leaves them to it. */
  {
    std::lock_guard<std::mutex> hold (lender->lock);
    ArvStream *stream = lender->stream;
    gint n_input = 0, n_output = 0;

    if (stream != NULL)
      arv_stream_get_n_buffers (stream, &n_input, &n_output);
    for (gint i = 0; i < n_output; i++)
      {
        ArvBuffer *buffer = arv_stream_try_pop_buffer (stream);
        if (buffer == NULL)
          break;
        aravis_push (stream, buffer, &lender->blocks);
      }
  }
  lender_unref (lender);
}
