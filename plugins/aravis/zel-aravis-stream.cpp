/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The stream of the camera "aravis": Aravis's buffers, filled by its
 * stream thread; a grab takes the next within a timeout, and an unlock
 * from another thread ends its wait at once; an asynchronous recording
 * runs a delivery thread of its own that hands them to the host without
 * a copy.
 *
 * A frame's camera_frame_id is the device's number, counted on past the
 * 65535 after which a GigE Vision 1.x device numbers from 1 again: it
 * grows over a recording, grabbed and delivered alike, so that a frame
 * lost in this host is a gap in it. A frame that lost packets lacks the
 * bytes that they held, counted to the byte.
 */

#include "zel-aravis-private.h"

#include <zel-camera-plugin.h>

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

/* What the delivery thread uses; it and the camera each hold a reference,
 * so that a callback may stop the recording or drop the camera. */
struct AravisDelivery
{
  std::atomic<bool> running;
  ZelCamera *camera;
  ArvStream *stream;
  AravisShared *shared;
  gchar *device_name;
  ZelFrame expected;
  AravisBlocks blocks;
};

static void
delivery_clear (gpointer data)
{
  auto *delivery = static_cast<AravisDelivery *> (data);

  aravis_let_go (g_steal_pointer (&delivery->stream), delivery->shared->lost.load ());
  shared_unref (delivery->shared);
  g_free (delivery->device_name);
}

static void
delivery_release (AravisDelivery *delivery)
{
  g_atomic_rc_box_release_full (delivery, delivery_clear);
}

/* ---- Recording ---- */

/* Describes the buffer's image in @frame, pointing into the buffer. A
 * buffer that failed says nothing of its image: it is described as the
 * recording's @expected frame, and lacks the bytes that no packet filled.
 * FALSE for a buffer that holds no frame (cleared or aborted at a stop). */
static gboolean
aravis_describe_buffer (ArvBuffer          *buffer,
                        const ZelFrame     *expected,
                        const AravisBlocks *blocks,
                        ZelFrame           *frame)
{
  const ArvBufferStatus status = arv_buffer_get_status (buffer);

  if (status == ARV_BUFFER_STATUS_CLEARED || status == ARV_BUFFER_STATUS_ABORTED ||
      status == ARV_BUFFER_STATUS_FILLING || status == ARV_BUFFER_STATUS_UNKNOWN)
    return FALSE;

  size_t received = 0;
  if (status != ARV_BUFFER_STATUS_SUCCESS)
    {
      /* Aravis fills the buffer's bytes at their places. */
      *frame = *expected;
      frame->data = (guint8 *) arv_buffer_get_data (buffer, &received);
      if (frame->data == NULL)
        return FALSE;
      frame->missing = aravis_count_missing (frame->data, frame->size, blocks);
      /* Lost packets that held no image (the leader, the trailer) leave
       * the frame whole. A frame that Aravis took for another size lacks
       * a byte at least. */
      if (frame->missing > 0 || (status != ARV_BUFFER_STATUS_MISSING_PACKETS &&
                                 status != ARV_BUFFER_STATUS_TIMEOUT))
        {
          frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
          frame->missing = MAX (frame->missing, 1);
        }
      g_debug ("Frame %" G_GUINT64_FORMAT " of the stream lacks %" G_GSIZE_FORMAT
               " bytes (Aravis's status %d)", arv_buffer_get_frame_id (buffer), frame->missing,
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
      if (data == NULL || width <= 0 || height <= 0)
        return FALSE;

      zel_frame_init (frame, format, (guint) width, (guint) height);
      frame->bits = bits;
      frame->data = (guint8 *) data;
      frame->stride += (gsize) MAX (x_padding, 0);
      frame->size = (gsize) (height - 1) * frame->stride + zel_frame_get_row_size (frame);
      if (received < frame->size)
        {
          frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
          frame->missing = frame->size - received;
        }
    }
  frame->camera_frame_id = arv_buffer_get_frame_id (buffer);
  const guint64 timestamp = arv_buffer_get_timestamp (buffer);
  frame->timestamp = timestamp != 0 ? (gint64) timestamp : ZEL_FRAME_TIME_NONE;
  return TRUE;
}

/* Describes the buffer's frame in @frame, numbered as the recording
 * counts; FALSE for a buffer that holds no frame to pass on. Grabs and
 * the delivery thread alike come here. */
static gboolean
aravis_take_buffer (AravisShared       *shared,
                    ArvBuffer          *buffer,
                    const ZelFrame     *expected,
                    const AravisBlocks *blocks,
                    ZelFrame           *frame)
{
  if (!aravis_describe_buffer (buffer, expected, blocks, frame))
    return FALSE;
  const guint64 raw = frame->camera_frame_id;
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
    later = aravis_widen_id (shared, raw, &frame->camera_frame_id);
  }
  if (!later)
    {
      g_debug ("Frame %" G_GUINT64_FORMAT " of the stream came after a later one: dropped", raw);
      return FALSE;
    }
  if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
    shared->frames_incomplete.fetch_add (1);
  return TRUE;
}

static gpointer
aravis_delivery_thread (gpointer data)
{
  auto *delivery = static_cast<AravisDelivery *> (data);
  AravisShared *shared = delivery->shared;

  for (;;)
    {
      ArvBuffer *buffer = NULL;

      /* A frame, the end of the delivery and a lost device wake it. */
      {
        std::unique_lock<std::mutex> hold (shared->lock);
        while (delivery->running.load () && !shared->lost.load () &&
               (buffer = arv_stream_try_pop_buffer (delivery->stream)) == NULL)
          shared->changed.wait (hold);
      }

      if (!delivery->running.load ())
        {
          if (buffer != NULL)
            aravis_push (delivery->stream, buffer, &delivery->blocks);
          break;
        }
      if (buffer == NULL)
        {
          g_autoptr (GError) error = g_error_new (ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                                                  "The GenICam device “%s” went away "
                                                  "during the recording",
                                                  delivery->device_name);
          zel_camera_end_recording (delivery->camera, error);
          break;
        }

      ZelFrame frame;
      if (aravis_take_buffer (shared, buffer, &delivery->expected, &delivery->blocks, &frame))
        zel_camera_deliver_frame (delivery->camera, &frame);
      /* The stream is the delivery's own: it lives on past a stop or a
       * drop from the callback. */
      aravis_push (delivery->stream, buffer, &delivery->blocks);
    }

  delivery_release (delivery);
  return NULL;
}

/* Ends the delivery thread and joins it. Its own thread cannot: a stop
 * from the callback leaves the join to the next start or stop, and a drop
 * from the callback (@dropping) lets the thread go. */
void
aravis_end_thread (ZelAravisCamera *self,
                   gboolean         dropping)
{
  if (self->delivery != NULL)
    {
      self->delivery->running.store (false);
      shared_wake (self->shared);
      delivery_release (self->delivery);
      self->delivery = NULL;
    }
  if (self->thread == NULL)
    return;
  if (self->thread != g_thread_self ())
    g_thread_join (self->thread);
  else if (dropping)
    g_thread_unref (self->thread);
  else
    return;
  self->thread = NULL;
}

/* Ends acquisition and drops the stream, waiting at most @wait_us for the
 * device; under @lock. */
void
aravis_end_stream (ZelAravisCamera *self,
                   gboolean         close_device,
                   gint64           wait_us)
{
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

/* Starts the recording, under @lock; a start that fails once the stream
 * runs sets @stream_left: its delivery thread and its stream are to end. */
static gboolean
aravis_begin (ZelAravisCamera *self,
              gboolean         asynchronous,
              gboolean        *stream_left,
              GError         **error)
{
  ZelCamera *camera = ZEL_CAMERA (self);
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
  zel_frame_init (&self->expected, self->whole.format, (guint) MAX (width, 0),
                  (guint) MAX (height, 0));
  self->expected.bits = self->whole.bits;

  if (arv_camera_is_gv_device (arv))
    {
      /* Aravis's packet socket needs root, and sees nothing of a device on
       * the loopback interface: the plain socket works for everyone, the
       * packet socket is asked for. */
      arv_camera_gv_set_stream_options (arv, self->packet_socket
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

  /* Each frame wakes the grab or the delivery thread that waits for it. */
  g_signal_connect_data (stream, "new-buffer", G_CALLBACK (aravis_on_new_buffer),
                         shared_ref (self->shared),
                         (GClosureNotify) (void (*) (void)) shared_unref, G_CONNECT_DEFAULT);
  arv_stream_set_emit_signals (stream, TRUE);
  for (guint i = 0; i < self->buffer_count; i++)
    aravis_push (stream, arv_buffer_new_allocate (payload), &self->blocks);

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
  self->stream = stream;
  if (asynchronous)
    {
      AravisDelivery *delivery = g_atomic_rc_box_new0 (AravisDelivery);

      delivery->camera = camera;
      delivery->stream = (ArvStream *) g_object_ref (stream);
      delivery->shared = shared_ref (self->shared);
      delivery->device_name = g_strdup (aravis_device_name (self));
      delivery->expected = self->expected;
      delivery->blocks = self->blocks;
      delivery->running.store (true);
      g_atomic_rc_box_acquire (delivery);
      self->thread = g_thread_try_new ("zel-aravis", aravis_delivery_thread, delivery, &local);
      if (self->thread == NULL)
        {
          delivery_release (delivery);
          delivery_release (delivery);
          aravis_end_stream (self, FALSE, aravis_answer_us (self));
          g_propagate_error (error, local);
          return FALSE;
        }
      self->delivery = delivery;
    }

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
  aravis_end_thread (self, FALSE);
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
  if (aravis_begin (self, asynchronous, &stream_left, error) || !stream_left)
    return;

  /* The delivery thread ends without the lock, which its callback may
   * take. */
  aravis_end_thread (self, FALSE);
  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  aravis_end_stream (self, FALSE, aravis_answer_us (self));
}

void
aravis_stop_recording (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  aravis_end_thread (self, FALSE);
  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  aravis_end_stream (self, FALSE, self->dropping ? MIN (aravis_answer_us (self), aravis_drop_wait_us)
                                                 : aravis_answer_us (self));
  self->recording = FALSE;
}

/* A grab that got no frame: the device went away, or no frame came in
 * time. The device's answer takes at most the timeout, and half a
 * second. */
static gboolean
aravis_no_frame (ZelAravisCamera *self,
                 GError         **error)
{
  g_autoptr (GError) reason = NULL;

  g_autofree gchar *name = NULL;
  gboolean answers = FALSE;
  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    name = g_strdup (aravis_device_name (self));
    answers = aravis_answers (self, MIN (aravis_answer_us (self), G_USEC_PER_SEC / 2), &reason);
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

  const gint64 deadline = g_get_monotonic_time () + self->grab_timeout_us;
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
      if (buffer == NULL)
        return aravis_no_frame (self, error);

      ZelFrame taken;
      if (!aravis_take_buffer (shared, buffer, &self->expected, &self->blocks, &taken))
        {
          aravis_push (stream, buffer, &self->blocks);
          continue;
        }
      if (taken.size > frame->size)
        {
          aravis_push (stream, buffer, &self->blocks);
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                       "A frame of the GenICam camera takes %" G_GSIZE_FORMAT
                       " bytes; the memory given holds %" G_GSIZE_FORMAT, taken.size,
                       frame->size);
          return FALSE;
        }
      guint8 *data = frame->data;
      *frame = taken;
      frame->data = data;
      memcpy (data, taken.data, taken.size);
      aravis_push (stream, buffer, &self->blocks);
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

  ArvStream *stream = NULL;
  AravisBlocks blocks;
  {
    g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);

    stream = self->stream != NULL ? (ArvStream *) g_object_ref (self->stream) : NULL;
    blocks = self->blocks;
  }
  if (stream == NULL)
    return;

  /* Filled buffers go back to be filled anew; at most as many as the
   * stream holds, so that a fast device does not keep this going. */
  gint n_input = 0, n_output = 0;
  arv_stream_get_n_buffers (stream, &n_input, &n_output);
  for (gint i = 0; i < n_output; i++)
    {
      ArvBuffer *buffer = arv_stream_try_pop_buffer (stream);
      if (buffer == NULL)
        break;
      aravis_push (stream, buffer, &blocks);
    }
  g_object_unref (stream);
}
