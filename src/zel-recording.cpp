/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Recordings of the base camera: start, stop and grab, one plugin call at
 * a time per camera; the frames they present, numbered and cut to the
 * region; the delivery thread that the host runs for cameras that make
 * frames on demand; and the end of a recording that the camera reports.
 */

#include "zel-camera.h"
#include "zel-camera-plugin.h"
#include "zel-camera-private.h"
#include "zel-macros.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

enum
{
  SIGNAL_RECORDING_ENDED,
  N_SIGNALS
};

static guint camera_signals[N_SIGNALS];

static gint64
camera_now_ns (void)
{
  struct timespec now;

  clock_gettime (CLOCK_MONOTONIC, &now);
  return (gint64) now.tv_sec * G_GINT64_CONSTANT (1000000000) + now.tv_nsec;
}

/*
 * The callbacks of cameras that run on this thread, innermost first. A
 * camera stopped, dropped or given other consumers from inside one of its
 * callbacks must not wait for the thread that runs it; data freed from
 * inside is freed once the call has returned.
 */
struct CallbackScope
{
  ZelCamera *camera;
  GDestroyNotify destroy[2];
  gpointer data[2];
  CallbackScope *outer;
};

static GPrivate current_scope = G_PRIVATE_INIT (NULL);

static CallbackScope *
camera_scope (ZelCamera *camera)
{
  for (auto *scope = (CallbackScope *) g_private_get (&current_scope); scope != NULL;
       scope = scope->outer)
    if (scope->camera == camera)
      return scope;
  return NULL;
}

static gboolean
camera_in_callback (ZelCamera *camera)
{
  return camera_scope (camera) != NULL;
}

static void
scope_enter (CallbackScope *scope,
             ZelCamera     *camera)
{
  *scope = CallbackScope {};
  scope->camera = camera;
  scope->outer = (CallbackScope *) g_private_get (&current_scope);
  g_private_set (&current_scope, scope);
}

/* The camera may be gone now: only the scope's own state is touched. */
static void
scope_leave (CallbackScope *scope)
{
  g_private_set (&current_scope, scope->outer);
  for (guint i = 0; i < G_N_ELEMENTS (scope->destroy); i++)
    if (scope->destroy[i] != NULL)
      scope->destroy[i] (scope->data[i]);
}

/* Frees @data now, or when the callback of @camera that runs on this
 * thread returns. */
static void
camera_destroy_later (ZelCamera     *camera,
                      GDestroyNotify destroy,
                      gpointer       data)
{
  CallbackScope *scope = camera_scope (camera);

  if (destroy == NULL)
    return;
  for (guint i = 0; scope != NULL && i < G_N_ELEMENTS (scope->destroy); i++)
    if (scope->destroy[i] == NULL)
      {
        scope->destroy[i] = destroy;
        scope->data[i] = data;
        return;
      }
  destroy (data);
}

/* ---- One plugin call at a time ---- */

static void
camera_lock (ZelCameraPrivate *priv)
{
  pthread_mutex_lock (&priv->lock);
}

static void
camera_unlock (ZelCameraPrivate *priv)
{
  pthread_mutex_unlock (&priv->lock);
}

static void
camera_wait (ZelCameraPrivate *priv)
{
  priv->waiters++;
  pthread_cond_wait (&priv->cond, &priv->lock);
  priv->waiters--;
}

/* Waits until @deadline_ns of the monotonic clock at the latest. */
static void
camera_wait_until (ZelCameraPrivate *priv,
                   gint64            deadline_ns)
{
  const struct timespec until = { (time_t) (deadline_ns / 1000000000),
                                  (long) (deadline_ns % 1000000000) };

  priv->waiters++;
  pthread_cond_timedwait (&priv->cond, &priv->lock, &until);
  priv->waiters--;
}

/* Wakes the waiters; under @lock. A broadcast is a system call: none when
 * nobody waits. */
static void
camera_wake (ZelCameraPrivate *priv)
{
  if (priv->waiters > 0)
    pthread_cond_broadcast (&priv->cond);
}

static CameraState
camera_state (ZelCameraPrivate *priv)
{
  return (CameraState) g_atomic_int_get (&priv->state);
}

static void
camera_set_state (ZelCameraPrivate *priv,
                  CameraState       state)
{
  g_atomic_int_set (&priv->state, state);
  camera_wake (priv);
}

/* Ends the plugin call that the caller ran with @busy set; under @lock. */
static void
camera_done (ZelCameraPrivate *priv)
{
  priv->busy = FALSE;
  camera_wake (priv);
}

/* ---- Captures that can be interrupted ---- */

/* Makes the capture that runs, or is about to, return at once; under
 * @lock. A capture that the class cannot interrupt runs to its end. */
static void
camera_interrupt_locked (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;
  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);

  if (!priv->capturing || priv->unlocked || klass->unlock == NULL)
    return;
  priv->unlocked = TRUE;
  klass->unlock (camera);
}

/* Marks the start of a capture, with @busy set, for the grab @owner
 * (NULL for the delivery thread); under @lock. */
static void
camera_begin_capture_locked (ZelCameraPrivate *priv,
                             gpointer          owner)
{
  priv->capturing = TRUE;
  priv->capture_owner = owner;
}

/* Marks its end: the next capture waits again; under @lock. */
static void
camera_end_capture_locked (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  priv->capturing = FALSE;
  priv->capture_owner = NULL;
  if (priv->unlocked)
    {
      priv->unlocked = FALSE;
      ZEL_CAMERA_GET_CLASS (camera)->unlock_stop (camera);
    }
}

/*
 * A grab's #GCancellable, connected for the length of the grab: its
 * cancel wakes the grab where it waits for another thread's, and
 * interrupts its capture, but not another grab's.
 */
struct GrabCancel
{
  /* Published to the handler's thread through GLib's own lock, which
   * ThreadSanitizer cannot see into; an atomic says so. */
  std::atomic<ZelCamera *> camera;
  GCancellable *cancellable;
  gulong handler;
};

static void
grab_on_cancelled (GCancellable *cancellable,
                   gpointer      data)
{
  auto *grab = static_cast<GrabCancel *> (data);
  ZelCamera *camera = grab->camera.load (std::memory_order_acquire);
  ZelCameraPrivate *priv = camera->priv;

  (void) cancellable;
  camera_lock (priv);
  if (priv->capture_owner == grab)
    camera_interrupt_locked (camera);
  camera_wake (priv);
  camera_unlock (priv);
}

/* Not under @lock: a cancel that came already runs the handler here. */
static void
grab_cancel_connect (GrabCancel   *grab,
                     ZelCamera    *camera,
                     GCancellable *cancellable)
{
  grab->camera.store (camera, std::memory_order_release);
  grab->cancellable = cancellable;
  grab->handler = cancellable != NULL
    ? g_cancellable_connect (cancellable, G_CALLBACK (grab_on_cancelled), grab, NULL) : 0;
}

/* Not under @lock: waits for a handler that runs on another thread. The
 * handler's last step is to let go of @lock; taking it once more shows
 * ThreadSanitizer the order that GLib's own wait makes. */
static void
grab_cancel_disconnect (GrabCancel *grab)
{
  if (grab->handler == 0)
    return;
  g_cancellable_disconnect (grab->cancellable, grab->handler);
  grab->handler = 0;
  ZelCameraPrivate *priv = grab->camera.load (std::memory_order_relaxed)->priv;
  camera_lock (priv);
  camera_unlock (priv);
}

/* ---- Sequence numbers ---- */

/* The sequence number of a frame that reaches its consumer now. Frames
 * that carry the camera's own number follow it: a jump in the number is
 * a gap, frames that the camera made and nobody received; a number that
 * goes back (a device that restarted, a replay that loops) starts the
 * count anew from the host's. */
static guint64
camera_take_sequence (ZelCameraPrivate *priv,
                      guint64           camera_id)
{
  pthread_mutex_lock (&priv->sequence_lock);
  guint64 sequence = priv->sequence;
  if (camera_id != ZEL_FRAME_ID_NONE)
    {
      if (priv->have_camera_id && camera_id > priv->last_camera_id)
        {
          const guint64 skipped = camera_id - priv->last_camera_id - 1;

          if (skipped < G_MAXUINT64 - sequence)
            {
              sequence += skipped;
              priv->dropped += skipped;
            }
        }
      priv->have_camera_id = TRUE;
      priv->last_camera_id = camera_id;
    }
  priv->sequence = sequence + 1;
  pthread_mutex_unlock (&priv->sequence_lock);
  return sequence;
}

/* A new recording: the camera's numbers of the last one say nothing of
 * the frames between the two. */
static void
camera_restart_sequence (ZelCameraPrivate *priv)
{
  pthread_mutex_lock (&priv->sequence_lock);
  priv->have_camera_id = FALSE;
  pthread_mutex_unlock (&priv->sequence_lock);
}

/* ---- Memory for frames ---- */

/*
 * Buffers of one size for the frames of a recording. A frame that a
 * consumer keeps holds its buffer, and the pool, until its last reference
 * goes, on whatever thread that is: possibly after the recording and the
 * camera have gone. A few buffers wait for the next frames; more are
 * freed.
 */
struct FramePool
{
  pthread_mutex_t lock;
  gsize size;
  guint n_free;
  gpointer free[4];
};

/* The header of a pool's buffer; the frame's bytes follow it. */
struct alignas (16) PoolBuffer
{
  FramePool *pool;
};

static void
pool_clear (gpointer data)
{
  auto *pool = static_cast<FramePool *> (data);

  /* The last reference may go on another thread than the last put: the
   * lock shows ThreadSanitizer the order that GLib's atomics make. */
  pthread_mutex_lock (&pool->lock);
  for (guint i = 0; i < pool->n_free; i++)
    g_free (pool->free[i]);
  pool->n_free = 0;
  pthread_mutex_unlock (&pool->lock);
  pthread_mutex_destroy (&pool->lock);
}

static FramePool *
pool_new (gsize size)
{
  FramePool *pool = g_atomic_rc_box_new0 (FramePool);

  pthread_mutex_init (&pool->lock, NULL);
  pool->size = size;
  return pool;
}

static void
pool_release (FramePool *pool)
{
  if (pool != NULL)
    g_atomic_rc_box_release_full (pool, pool_clear);
}

/* A frame's release: the buffer goes back to its pool. */
static void
pool_put (gpointer data)
{
  auto *buffer = static_cast<PoolBuffer *> (data);
  FramePool *pool = buffer->pool;

  pthread_mutex_lock (&pool->lock);
  if (pool->n_free < G_N_ELEMENTS (pool->free))
    {
      pool->free[pool->n_free++] = buffer;
      buffer = NULL;
    }
  pthread_mutex_unlock (&pool->lock);
  g_free (buffer);
  pool_release (pool);
}

/* A frame of @layout over a buffer of @pool: the host alone holds it, and
 * a capture may fill it or lend it memory of the camera's own. NULL with
 * @error set when memory for it cannot be had. */
static ZelFrame *
pool_new_frame (FramePool            *pool,
                const ZelFrameLayout *layout,
                GError              **error)
{
  PoolBuffer *buffer = NULL;

  pthread_mutex_lock (&pool->lock);
  if (pool->n_free > 0)
    buffer = (PoolBuffer *) pool->free[--pool->n_free];
  pthread_mutex_unlock (&pool->lock);
  if (buffer == NULL &&
      (pool->size > G_MAXSIZE - sizeof (PoolBuffer) ||
       (buffer = (PoolBuffer *) g_try_malloc (sizeof (PoolBuffer) + pool->size)) == NULL))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot allocate a frame of %" G_GSIZE_FORMAT " bytes", pool->size);
      return NULL;
    }
  buffer->pool = (FramePool *) g_atomic_rc_box_acquire (pool);

  /* A layout that does not fit the pool's buffers describes no pixels
   * until the capture describes them. */
  ZelFrameLayout fitting = *layout;
  if (fitting.size > pool->size)
    zel_frame_layout_init (&fitting, layout->format, 0, 0);
  return zel_frame_new_wrapped (&fitting, buffer + 1, pool->size, pool_put, buffer);
}

/* ---- The host's delivery thread ---- */

/*
 * What the delivery thread that the host runs for a camera with
 * capture_frame uses. The camera and the thread each hold a reference: a
 * callback may stop the recording or drop the camera, and the thread then
 * leaves as soon as the callback returns, without touching the camera.
 */
struct HostDelivery
{
  std::atomic<bool> running;
  ZelCamera *camera;
  FramePool *pool;
  ZelFrameLayout whole;
  gint64 period_ns;
  GThread *thread;
};

static void
delivery_clear (gpointer data)
{
  auto *delivery = static_cast<HostDelivery *> (data);

  pool_release (delivery->pool);
  if (delivery->thread != NULL)
    g_thread_unref (delivery->thread);
}

static void
delivery_release (HostDelivery *delivery)
{
  g_atomic_rc_box_release_full (delivery, delivery_clear);
}

static void camera_present (ZelCamera *camera,
                            ZelFrame  *frame);
static void camera_report_end (ZelCamera    *camera,
                               const GError *reason);

/* Waits until @deadline on the monotonic clock, or until the recording
 * stops; under @lock. The wait sleeps on an absolute deadline, without
 * spinning: with the thread's timer slack at its least, a wake-up comes
 * some tens of microseconds late, and the next deadline does not move. */
static void
delivery_wait_until (HostDelivery     *delivery,
                     ZelCameraPrivate *priv,
                     gint64            deadline)
{
  while (delivery->running.load () && camera_now_ns () < deadline)
    camera_wait_until (priv, deadline);
}

static gpointer
delivery_thread (gpointer data)
{
  auto *delivery = static_cast<HostDelivery *> (data);
  ZelCamera *camera = delivery->camera;
  ZelCameraPrivate *priv = camera->priv;
  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);

  /* The default timer slack of 50 µs would stretch every wait. */
  prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  gint64 start = camera_now_ns ();
  for (guint64 n = 0;; n++)
    {
      g_autoptr (GError) error = NULL;

      /* A grab of another thread finishes first. */
      camera_lock (priv);
      while (delivery->running.load () && priv->busy)
        camera_wait (priv);
      if (!delivery->running.load ())
        {
          camera_unlock (priv);
          break;
        }
      priv->busy = TRUE;
      camera_begin_capture_locked (priv, NULL);
      camera_unlock (priv);

      g_autoptr (ZelFrame) frame = pool_new_frame (delivery->pool, &delivery->whole, &error);
      const gboolean captured = frame != NULL && klass->capture_frame (camera, frame, &error);

      camera_lock (priv);
      camera_end_capture_locked (camera);
      camera_done (priv);
      camera_unlock (priv);

      /* A stop interrupted the capture, or came after it. */
      if (!delivery->running.load ())
        break;
      if (!captured)
        {
          /* Back to back, the recording waits for the device as long as
           * it takes: a capture that timed out is taken again. */
          if (delivery->period_ns == 0 &&
              g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT))
            continue;
          if (error == NULL)
            g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                         "%s could not take a frame", G_OBJECT_TYPE_NAME (camera));
          camera_report_end (camera, error);
          break;
        }

      camera_present (camera, frame);
      g_clear_pointer (&frame, zel_frame_unref);

      /* Stopped or dropped from inside the callback: the camera may be
       * gone already. */
      if (!delivery->running.load ())
        break;
      /* Back to back: the next capture begins at once. */
      if (delivery->period_ns == 0)
        continue;

      /* Deadlines are absolute, so that the pace does not drift with the
       * time the callback takes; far behind, the pace starts anew rather
       * than rush to catch up. */
      gint64 deadline = start + (gint64) (n + 1) * delivery->period_ns;
      const gint64 now = camera_now_ns ();
      if (now - deadline > delivery->period_ns)
        {
          start = now - (gint64) (n + 1) * delivery->period_ns;
          deadline = now;
        }
      camera_lock (priv);
      delivery_wait_until (delivery, priv, deadline);
      camera_unlock (priv);
    }

  delivery_release (delivery);
  return NULL;
}

static gboolean
camera_start_delivery (ZelCamera *camera,
                       GError   **error)
{
  ZelCameraPrivate *priv = camera->priv;

  if (priv->pool->size == 0)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "%s describes frames of no bytes to deliver", G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }
  HostDelivery *delivery = g_atomic_rc_box_new0 (HostDelivery);

  delivery->camera = camera;
  delivery->pool = (FramePool *) g_atomic_rc_box_acquire (priv->pool);
  delivery->whole = priv->layout.whole;
  delivery->period_ns = priv->delivery_rate == ZEL_DELIVERY_BACK_TO_BACK
                        ? 0 : (gint64) (1e9 / priv->delivery_rate);
  delivery->running.store (true);

  g_atomic_rc_box_acquire (delivery);   /* the thread's */
  delivery->thread = g_thread_try_new ("zel-delivery", delivery_thread, delivery, error);
  if (delivery->thread == NULL)
    {
      delivery_release (delivery);
      delivery_release (delivery);
      return FALSE;
    }
  priv->delivery = delivery;
  return TRUE;
}

/* Tells the host's delivery thread to end; under @lock. */
static void
camera_signal_delivery (ZelCameraPrivate *priv)
{
  if (priv->delivery != NULL)
    {
      priv->delivery->running.store (false);
      pthread_cond_broadcast (&priv->cond);
    }
}

/* Joins the host's delivery thread, which has been told to end. Its own
 * thread cannot: a recording stopped from its callback leaves the thread
 * to the next start, stop or drop, and a camera dropped from its callback
 * (@dropping) lets the thread go. */
static void
camera_end_delivery (ZelCameraPrivate *priv,
                     gboolean          dropping)
{
  HostDelivery *delivery = priv->delivery;

  if (delivery == NULL || (delivery->thread == g_thread_self () && !dropping))
    return;
  priv->delivery = NULL;
  if (delivery->thread != g_thread_self ())
    {
      g_thread_join (delivery->thread);
      delivery->thread = NULL;
    }
  delivery_release (delivery);
}

/* ---- Frames as the consumer sees them ---- */

/* Cuts a whole frame to the recording's region, as a view with the whole
 * frame's stride; a frame that the camera already cut keeps its size and
 * learns where it lies. */
static void
camera_apply_region (const RecordingLayout *layout,
                     ZelFrame              *frame)
{
  const CameraRegion &region = layout->region;

  if (frame->width == layout->whole.width && frame->height == layout->whole.height)
    {
      if (region.x == 0 && region.y == 0 && region.width == frame->width &&
          region.height == frame->height)
        return;
      /* Packed 12-bit regions start on an even column, a whole byte. */
      const guint bits_per_pixel = zel_pixel_format_get_bits_per_pixel (frame->format);
      frame->data += (gsize) region.y * frame->stride + (gsize) region.x * bits_per_pixel / 8;
      frame->width = region.width;
      frame->height = region.height;
      frame->size = (gsize) (region.height - 1) * frame->stride +
                    zel_pixel_format_get_row_size (frame->format, region.width);
    }
  frame->x = region.x;
  frame->y = region.y;
}

/* Hands @frame, already cut, to the recording's consumer. @raw is the
 * frame's memory as the camera handed it, for a raw callback. */
static void
camera_call_consumer (ZelCamera *camera,
                      ZelFrame  *frame,
                      gpointer   raw)
{
  ZelCameraPrivate *priv = camera->priv;
  CallbackScope scope;

  frame->sequence = camera_take_sequence (priv, frame->camera_frame_id);
  frame->arrival_time = camera_now_ns ();

  scope_enter (&scope, camera);
  if (priv->frame_func != NULL)
    priv->frame_func (camera, frame, priv->frame_data);
  else if (priv->raw_func != NULL)
    priv->raw_func (raw, priv->raw_data);
  scope_leave (&scope);
}

/* A frame that the camera made during a recording, which its maker alone
 * holds: cut to the region in place and handed on; dropped once a stop
 * has begun, so that no callback starts after it. */
static void
camera_present (ZelCamera *camera,
                ZelFrame  *frame)
{
  ZelCameraPrivate *priv = camera->priv;
  const CameraState state = camera_state (priv);

  if (state != CAMERA_RECORDING && state != CAMERA_STARTING)
    return;

  gpointer raw = frame->data;
  camera_apply_region (&priv->layout, frame);
  camera_call_consumer (camera, frame, raw);
}

/* The grab_callback that the host installs for a recording: the class's
 * own delivery thread calls it with its buffer, which it needs back when
 * the call returns. */
static void
camera_on_raw_frame (gpointer data,
                     gpointer user_data)
{
  ZelCamera *camera = (ZelCamera *) user_data;
  ZelFrameLayout layout = camera->priv->layout.raw_delivery;

  if (data == NULL)
    zel_frame_layout_init (&layout, layout.format, 0, 0);
  g_autoptr (ZelFrame) frame = zel_frame_new_transient (&layout, data, layout.size);
  if (frame != NULL)
    camera_present (camera, frame);
}

/* ---- The layout of a recording ---- */

static gboolean
camera_describe_recording (ZelCamera       *camera,
                           RecordingLayout *layout,
                           gsize            raw_size,
                           GError         **error)
{
  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);
  ZelFrameLayout &whole = layout->whole;

  zel_frame_layout_init (&whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  klass->get_sensor_layout (camera, &whole);

  CameraRegion &region = layout->region;
  const gboolean takes_region = camera_get_region (camera, &region);
  if (!takes_region)
    region = { 0, 0, whole.width, whole.height };

  if (whole.width == 0 || whole.height == 0)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s describes no frame to record (a sensor of %u × %u at %u bits)",
                   G_OBJECT_TYPE_NAME (camera), whole.width, whole.height, whole.bits);
      return FALSE;
    }
  if (region.width == 0 || region.height == 0 ||
      (guint64) region.x + region.width > whole.width ||
      (guint64) region.y + region.height > whole.height)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_REGION,
                   "The region %u,%u,%u,%u (x, y, width, height) does not lie inside the "
                   "%u × %u frame of %s", region.x, region.y, region.width, region.height,
                   whole.width, whole.height, G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }

  /* The class's own thread hands over the region's rectangle, rows one
   * after the other, unless its frames are whole. */
  layout->raw_delivery = whole;
  ZelFrameLayout &raw = layout->raw_delivery;
  if (raw_size != whole.size)
    {
      zel_frame_layout_init (&raw, whole.format, region.width, region.height);
      raw.bits = whole.bits;
      if (raw.size != raw_size)
        {
          /* Not the region as rows without a gap: nothing of what it is. */
          zel_frame_layout_init (&raw, whole.format, 0, 0);
          raw.bits = whole.bits;
        }
    }
  return TRUE;
}

/* ---- Start, stop, grab ---- */

/* Releases what a recording that ended without the controlling thread
 * left behind; under @lock, with nothing busy, never from the camera's own
 * callbacks. */
static void
camera_release_locked (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  if (!priv->release_pending)
    return;
  priv->busy = TRUE;
  camera_signal_delivery (priv);
  camera_unlock (priv);

  camera_end_delivery (priv, FALSE);
  ZEL_CAMERA_GET_CLASS (camera)->stop_recording (camera);

  camera_lock (priv);
  priv->release_pending = FALSE;
  camera_done (priv);
}

/* Waits until no plugin call runs, and no stop or end of a recording is
 * under way; under @lock. From inside one of the camera's callbacks (and
 * the handlers of its end) it does not wait for the release of a
 * finished recording, which waits for that very callback, nor for a stop
 * or an end, which may be the caller's own. */
static void
camera_wait_until_free (ZelCamera *camera,
                        gboolean   in_callback)
{
  ZelCameraPrivate *priv = camera->priv;

  for (;;)
    {
      const CameraState state = camera_state (priv);

      if (in_callback && (state == CAMERA_IDLE || state == CAMERA_STOPPING ||
                          state == CAMERA_ENDING))
        return;
      if (!priv->busy && state != CAMERA_STOPPING && state != CAMERA_ENDING)
        return;
      camera_wait (priv);
    }
}

/* The reason that "recording-ended" carries: NULL for a stop or a normal
 * end. */
static const GError *
camera_signal_reason (const GError *reason)
{
  if (reason == NULL || g_error_matches (reason, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME))
    return NULL;
  return reason;
}

/* What a grab after the end of a recording fails with. */
static GError *
camera_grab_reason (ZelCamera    *camera,
                    const GError *reason)
{
  if (reason != NULL)
    return g_error_copy (reason);
  return g_error_new (ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME, "%s has no further frame",
                      G_OBJECT_TYPE_NAME (camera));
}

/* Announces the end of a recording that the caller claimed (STOPPING or
 * ENDING, so that nothing else claims it), and lets it go: the handlers
 * of "recording-ended" run as the camera's callbacks do (a stop from
 * there returns at once, a start is refused), then the camera is idle and
 * #GObject::notify for #ZelCamera:is-recording follows, inside the scope
 * when @notify_inside (the camera's own thread, which must not start a
 * recording), outside it otherwise. Not under @lock; the caller holds a
 * reference. */
static void
camera_announce_end (ZelCamera    *camera,
                     const GError *reason,
                     gboolean      notify_inside)
{
  ZelCameraPrivate *priv = camera->priv;
  CallbackScope scope;

  scope_enter (&scope, camera);
  g_signal_emit (camera, camera_signals[SIGNAL_RECORDING_ENDED], 0, camera_signal_reason (reason));
  camera_lock (priv);
  camera_set_state (priv, CAMERA_IDLE);
  camera_unlock (priv);
  if (notify_inside)
    camera_notify_is_recording (camera);
  scope_leave (&scope);
  if (!notify_inside)
    camera_notify_is_recording (camera);
}

static gsize
camera_raw_frame_size (ZelCamera *camera)
{
  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);
  ZelFrameLayout whole;
  CameraRegion region;

  if (klass->get_recording_frame_size != NULL)
    return klass->get_recording_frame_size (camera);
  if (klass->capture_frame != NULL)
    return zel_camera_get_frame_size (camera);
  zel_frame_layout_init (&whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  klass->get_sensor_layout (camera, &whole);
  if (!camera_get_region (camera, &region))
    return whole.size;
  return (gsize) region.height * zel_pixel_format_get_row_size (whole.format, region.width);
}

/* Latches the consumers for a recording and routes the class's own
 * delivery through the host. */
static void
camera_install_consumers (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  priv->raw_func = camera->grab_callback;
  priv->raw_data = camera->user_data;
  if (priv->frame_func != NULL || priv->raw_func != NULL)
    {
      camera->grab_callback = camera_on_raw_frame;
      camera->user_data = camera;
    }
}

static void
camera_restore_consumers (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  camera->grab_callback = priv->raw_func;
  camera->user_data = priv->raw_data;
}

/**
 * zel_camera_start_recording:
 * @camera: a camera
 * @error: return location for a #GError
 *
 * Starts a recording. With #ZelCamera:transfer-asynchronously set, the
 * camera then delivers frames to its frame callback (or grab callback)
 * until the recording stops or ends by itself (#ZelCamera::recording-ended).
 * A camera records at most once at a time. The region of interest must
 * lie inside the camera's frame: an empty region, or one that reaches
 * past the frame, fails with %ZEL_CAMERA_ERROR_INVALID_REGION.
 *
 * A start that meets a stop of another thread waits for it; a start from
 * inside one of the camera's callbacks is refused. The first callback may
 * run before the start returns; the camera counts as recording there
 * already. #GObject::notify for #ZelCamera:is-recording is emitted on the
 * calling thread. A recording that the camera ends inside its start has
 * started, and ended: #ZelCamera::recording-ended, then the notification
 * of its end follow on the calling thread before the start returns.
 * Safe from any thread but the camera's own callbacks; it waits for the
 * plugin's start (a device that opens its stream), which nothing cuts
 * short.
 *
 * Returns: %TRUE if the recording started; %FALSE with
 *   %ZEL_CAMERA_ERROR_ALREADY_RECORDING during a recording,
 *   %ZEL_CAMERA_ERROR_FAILED from inside one of the camera's callbacks,
 *   %ZEL_CAMERA_ERROR_NOT_SUPPORTED for a camera that cannot record,
 *   %ZEL_CAMERA_ERROR_INVALID_REGION for a region outside the frame, or
 *   with the camera's own error, the camera then left as it was before
 */
gboolean
zel_camera_start_recording (ZelCamera  *camera,
                            GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  ZelCameraPrivate *priv = camera->priv;
  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);
  GError *start_error = NULL;

  if (klass->start_recording == NULL || klass->stop_recording == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s cannot record", G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }

  /* The callback's thread would have to join itself at the next stop. */
  if (camera_in_callback (camera))
    {
      if (zel_camera_is_recording (camera))
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                     "%s is recording already", G_OBJECT_TYPE_NAME (camera));
      else
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "A recording of %s cannot start from its own frame callback",
                     G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }

  /* A callback may drop the last reference while the plugin is still
   * starting: the camera then goes when the start is done with it. */
  g_autoptr (ZelCamera) hold = (ZelCamera *) g_object_ref (camera);

  /* A stop of another thread holds the camera busy: the start waits for
   * it. */
  camera_lock (priv);
  camera_wait_until_free (camera, FALSE);
  if (camera_state (priv) != CAMERA_IDLE)
    {
      camera_unlock (priv);
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "%s is recording already", G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }
  camera_release_locked (camera);
  priv->busy = TRUE;
  g_clear_error (&priv->end_reason);
  camera_set_state (priv, CAMERA_STARTING);
  camera_unlock (priv);
  camera_restart_sequence (priv);

  /* A camera that describes no frame yet (a replay camera without a
   * source) says why in its own start; its layout is settled after. */
  priv->async_frame_size = camera_raw_frame_size (camera);
  GError *layout_error = NULL;
  gboolean described = camera_describe_recording (camera, &priv->layout,
                                                  priv->async_frame_size.load (), &layout_error);
  if (!described && !g_error_matches (layout_error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED))
    {
      g_propagate_error (&start_error, layout_error);
      layout_error = NULL;
    }

  if (start_error == NULL)
    {
      camera_install_consumers (camera);
      priv->delivery_rate = -1;
      klass->start_recording (camera, &start_error);

      /* Ours to undo from here: a camera that says it records already was
       * started through its class directly, and that is not ours to stop. */
      gboolean started = start_error == NULL;
      if (started && !described)
        {
          g_clear_error (&layout_error);
          camera_describe_recording (camera, &priv->layout, priv->async_frame_size.load (),
                                     &start_error);
        }
      if (start_error == NULL)
        {
          priv->grab_size = zel_camera_get_frame_size (camera);
          pool_release (priv->pool);
          priv->pool = pool_new (MAX (priv->grab_size.load (), priv->layout.whole.size));
        }
      /* A recording that ended inside its own start needs no thread: one
       * would wait for the release that joins it. */
      camera_lock (priv);
      const gboolean ended_in_start = priv->ended_during_start;
      camera_unlock (priv);
      if (start_error == NULL && !ended_in_start && priv->transfer_asynchronously.load () &&
          klass->capture_frame != NULL && priv->delivery_rate >= 0)
        camera_start_delivery (camera, &start_error);

      if (start_error != NULL && (started || !g_error_matches (start_error, ZEL_CAMERA_ERROR,
                                                               ZEL_CAMERA_ERROR_ALREADY_RECORDING)))
        {
          /* Callbacks that the failed start let through must not wait for
           * the stop that joins their thread. */
          camera_lock (priv);
          camera_set_state (priv, CAMERA_STOPPING);
          camera_unlock (priv);
          klass->stop_recording (camera);
        }
      if (start_error != NULL)
        camera_restore_consumers (camera);
    }
  g_clear_error (&layout_error);

  /* A recording that ended inside its start is this start's to announce:
   * it counts as recording until its end has been. */
  gboolean ended = FALSE;
  g_autoptr (GError) end_reason = NULL;
  camera_lock (priv);
  if (start_error == NULL)
    {
      ended = priv->ended_during_start;
      end_reason = g_steal_pointer (&priv->end_during_start);
      priv->ended_during_start = FALSE;
      if (ended)
        priv->end_reason = camera_grab_reason (camera, end_reason);
      camera_set_state (priv, ended ? CAMERA_ENDING : CAMERA_RECORDING);
      priv->release_pending = ended;
    }
  else
    {
      priv->ended_during_start = FALSE;
      g_clear_error (&priv->end_during_start);
      camera_set_state (priv, CAMERA_IDLE);
    }
  camera_done (priv);
  camera_unlock (priv);

  if (start_error != NULL)
    {
      g_propagate_error (error, start_error);
      return FALSE;
    }

  if (!ended)
    {
      camera_notify_is_recording (camera);
      return TRUE;
    }
  /* The start's own notification, then the end's: the handlers of both
   * run as the end's do. */
  CallbackScope scope;
  scope_enter (&scope, camera);
  camera_notify_is_recording (camera);
  scope_leave (&scope);
  camera_announce_end (camera, end_reason, FALSE);
  return TRUE;
}

/* The stop of zel_camera_stop_recording(), also for dispose. */
static gboolean
camera_stop (ZelCamera *camera,
             GError   **error)
{
  ZelCameraPrivate *priv = camera->priv;
  const gboolean in_callback = camera_in_callback (camera);
  gboolean claimed = FALSE;

  camera_lock (priv);
  for (;;)
    {
      if (!claimed && camera_state (priv) == CAMERA_RECORDING)
        {
          /* The stop is this one's from here: no grab begins, no frame is
           * delivered, the delivery thread ends and a capture that waits
           * for a frame is cut short. */
          claimed = TRUE;
          camera_set_state (priv, CAMERA_STOPPING);
          camera_signal_delivery (priv);
          camera_interrupt_locked (camera);
        }
      if (!claimed && (camera_state (priv) == CAMERA_STOPPING ||
                       camera_state (priv) == CAMERA_ENDING))
        {
          /* Another thread stops, or the camera ended the recording and
           * its handlers run: wait for it, unless it waits for us. */
          if (in_callback)
            break;
          camera_wait (priv);
          continue;
        }
      if (priv->busy && !(in_callback && camera_state (priv) == CAMERA_IDLE))
        {
          camera_wait (priv);
          continue;
        }
      break;
    }

  if (!claimed)
    {
      /* After this stop, no callback of this camera runs (unless the
       * caller is one). */
      if (!in_callback)
        camera_release_locked (camera);
      camera_unlock (priv);
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                   "%s is not recording", G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }

  priv->busy = TRUE;
  camera_unlock (priv);

  camera_end_delivery (priv, FALSE);
  ZEL_CAMERA_GET_CLASS (camera)->stop_recording (camera);
  camera_restore_consumers (camera);

  camera_lock (priv);
  /* From inside a callback the plugin could not join its thread: that is
   * left to the next start, stop or drop. */
  priv->release_pending = in_callback;
  camera_done (priv);
  camera_unlock (priv);

  /* Still STOPPING: a start or stop of another thread waits for the end's
   * handlers, and one from there does not wait. */
  camera_announce_end (camera, NULL, FALSE);
  return TRUE;
}

/**
 * zel_camera_stop_recording:
 * @camera: a camera
 * @error: return location for a #GError
 *
 * Stops the running recording. When it returns, no callback of the
 * camera runs, and none follows.
 *
 * The frame callback may stop its own recording: the stop then returns at
 * once, no further callback starts, and the camera's delivery thread ends
 * when the callback returns. The next start, stop, change of callback or
 * drop of the camera waits for that thread; so does a stop that finds no
 * recording, which reports %ZEL_CAMERA_ERROR_NOT_RECORDING. A stop that
 * meets the stop of another thread waits for it to finish, and then
 * reports %ZEL_CAMERA_ERROR_NOT_RECORDING; inside a callback it does not
 * wait; nor does a stop from inside a handler of
 * #ZelCamera::recording-ended, where the recording is ending already.
 * #ZelCamera::recording-ended (with a %NULL reason), then #GObject::notify
 * for #ZelCamera:is-recording are emitted on the calling thread once the
 * plugin has stopped.
 *
 * Safe from any thread. Outside the callback it waits for a running
 * callback to return and for the camera's delivery thread to end; a grab
 * that waits for a frame is cut short (it fails with
 * %ZEL_CAMERA_ERROR_NOT_RECORDING), so that a stop does not wait for the
 * camera's timeout.
 *
 * Returns: %TRUE if a recording was stopped; %FALSE with
 *   %ZEL_CAMERA_ERROR_NOT_RECORDING when none ran, or another stop or an
 *   end of the camera's came first
 */
gboolean
zel_camera_stop_recording (ZelCamera  *camera,
                           GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  /* Held for the same reason as in the start. A callback takes none: the
   * camera lives while it runs, and a reference of its own would leave
   * the last one, and the camera's end, to the delivery thread. */
  g_autoptr (ZelCamera) hold =
    camera_in_callback (camera) ? NULL : (ZelCamera *) g_object_ref (camera);

  return camera_stop (camera, error);
}

/**
 * zel_camera_is_recording:
 * @camera: a camera
 *
 * A recording that is being stopped, from another thread or from its own
 * callback, counts until its stop is done: once this returns %FALSE, a
 * new start succeeds. A recording that ends, by a stop or by itself,
 * counts until the handlers of its #ZelCamera::recording-ended are done.
 * Safe from any thread.
 *
 * Returns: %TRUE between a successful zel_camera_start_recording() and
 *   the end of the matching zel_camera_stop_recording()
 */
gboolean
zel_camera_is_recording (ZelCamera *camera)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);

  return camera_state (camera->priv) != CAMERA_IDLE;
}

/**
 * zel_camera_get_recording_frame_size:
 * @camera: a camera
 *
 * The size of the frames that a raw grab callback (#ZelCameraGrabFunc)
 * receives in the running recording: the region's width × height × bytes
 * per pixel as the recording started, unless the camera delivers whole
 * frames (its class says so). It can differ from
 * zel_camera_get_frame_size(), the size of a grabbed frame; for an empty
 * region it is 0 and the callback receives %NULL. Safe from any thread,
 * the callback's too. It cannot fail.
 *
 * Returns: the number of bytes of each frame of the running recording,
 *   or 0 when the camera is not recording (nor stopping)
 */
gsize
zel_camera_get_recording_frame_size (ZelCamera *camera)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), 0);

  /* Also while a stop waits for the last callback, which may ask. */
  return zel_camera_is_recording (camera) ? camera->priv->async_frame_size.load () : 0;
}

static gboolean
camera_set_cancelled (ZelCamera *camera,
                      GError   **error)
{
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The grab from %s was cancelled",
               G_OBJECT_TYPE_NAME (camera));
  return FALSE;
}

/**
 * zel_camera_get_dropped_frames:
 * @camera: a camera
 *
 * Counts the frames that the camera made during its recordings and that
 * reached nobody: the frames that gaps in #ZelFrame.sequence skipped. A
 * camera that numbers its frames itself (a GenICam device's block ids)
 * shows there every frame lost between the device and the consumer: on
 * the link, for want of a free buffer, or while nobody grabbed. A camera
 * that does not number them shows none. Safe from any thread.
 *
 * Returns: the number of frames dropped since the camera was made
 */
guint64
zel_camera_get_dropped_frames (ZelCamera *camera)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), 0);

  ZelCameraPrivate *priv = camera->priv;

  pthread_mutex_lock (&priv->sequence_lock);
  const guint64 dropped = priv->dropped;
  pthread_mutex_unlock (&priv->sequence_lock);
  return dropped;
}

/* Begins a grab: waits for another thread's grab, and for a start that
 * is under way; refuses outside a recording, and once @cancellable is
 * cancelled. Returns with @busy set. */
static gboolean
camera_begin_grab (ZelCamera    *camera,
                   GrabCancel   *grab,
                   GError      **error)
{
  GCancellable *cancellable = grab->cancellable;
  ZelCameraPrivate *priv = camera->priv;

  camera_lock (priv);
  for (;;)
    {
      const CameraState state = camera_state (priv);

      if (state != CAMERA_RECORDING && state != CAMERA_STARTING)
        {
          /* A recording that ended by itself says why. */
          if ((state == CAMERA_IDLE || state == CAMERA_ENDING) && priv->end_reason != NULL)
            g_set_error (error, priv->end_reason->domain, priv->end_reason->code,
                         "The recording of %s ended: %s", G_OBJECT_TYPE_NAME (camera),
                         priv->end_reason->message);
          else
            g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                         "%s is not recording: start a recording before grabbing",
                         G_OBJECT_TYPE_NAME (camera));
          camera_unlock (priv);
          return FALSE;
        }
      if (g_cancellable_is_cancelled (cancellable))
        {
          camera_unlock (priv);
          return camera_set_cancelled (camera, error);
        }
      if (!priv->busy)
        break;
      camera_wait (priv);
    }
  priv->busy = TRUE;
  camera_unlock (priv);
  return TRUE;
}

static void
camera_end_grab (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  camera_lock (priv);
  camera_done (priv);
  camera_unlock (priv);
}

/* Takes a frame through capture_frame into @frame, which the grab alone
 * holds; a cancel or a stop interrupts a capture that waits for a frame,
 * and is the error then. */
static gboolean
camera_capture (ZelCamera    *camera,
                ZelFrame     *frame,
                GrabCancel   *grab,
                GError      **error)
{
  ZelCameraPrivate *priv = camera->priv;
  GCancellable *cancellable = grab->cancellable;
  GError *capture_error = NULL;

  camera_lock (priv);
  camera_begin_capture_locked (priv, grab);
  /* A cancel that came before the capture began. */
  if (g_cancellable_is_cancelled (cancellable))
    camera_interrupt_locked (camera);
  camera_unlock (priv);

  const gboolean captured = ZEL_CAMERA_GET_CLASS (camera)->capture_frame (camera, frame,
                                                                            &capture_error);

  camera_lock (priv);
  const gboolean interrupted = priv->unlocked;
  camera_end_capture_locked (camera);
  const CameraState state = camera_state (priv);
  GError *ended = (state == CAMERA_IDLE || state == CAMERA_ENDING) && priv->end_reason != NULL
    ? g_error_copy (priv->end_reason) : NULL;
  camera_unlock (priv);

  if (captured || g_cancellable_is_cancelled (cancellable) || interrupted)
    g_clear_error (&capture_error);
  if (captured)
    {
      g_clear_error (&ended);
      return TRUE;
    }
  if (g_cancellable_is_cancelled (cancellable))
    {
      g_clear_error (&ended);
      return camera_set_cancelled (camera, error);
    }
  if (interrupted)
    {
      /* Besides a cancel, a stop or the recording's own end interrupts. */
      if (ended != NULL)
        g_set_error (error, ended->domain, ended->code, "The recording of %s ended: %s",
                     G_OBJECT_TYPE_NAME (camera), ended->message);
      else
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                     "%s stopped recording during the grab", G_OBJECT_TYPE_NAME (camera));
      g_clear_error (&ended);
      return FALSE;
    }
  g_clear_error (&ended);
  if (capture_error == NULL)
    g_set_error (&capture_error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                 "%s could not take a frame", G_OBJECT_TYPE_NAME (camera));
  g_propagate_error (error, capture_error);
  return FALSE;
}

/* A frame for a grab into the caller's @data, @size bytes, described as a
 * whole frame of the recording until the capture describes it. */
static ZelFrame *
camera_new_grab_frame (ZelCamera *camera,
                       gpointer   data,
                       gsize      size)
{
  ZelFrameLayout whole = camera->priv->layout.whole;

  if (whole.size > size)
    zel_frame_layout_init (&whole, whole.format, 0, 0);
  return zel_frame_new_wrapped (&whole, data, size, NULL, NULL);
}

/* A grab into the caller's memory whose capture lent the frame memory of
 * the camera's own: the bytes move to the caller's, and the camera gets
 * its own back. */
static gboolean
camera_take_lent (ZelCamera *camera,
                  ZelFrame  *frame,
                  gpointer   data,
                  gsize      size,
                  GError   **error)
{
  if (frame->data == data)
    return TRUE;
  if (frame->size > size)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                   "A frame of %s takes %" G_GSIZE_FORMAT " bytes; the memory given holds %"
                   G_GSIZE_FORMAT, G_OBJECT_TYPE_NAME (camera), frame->size, size);
      return FALSE;
    }
  memcpy (data, frame->data, frame->size);
  zel_frame_set_memory (frame, data, size, NULL, NULL);
  return TRUE;
}

/**
 * zel_camera_grab: (skip)
 * @camera: a camera
 * @buffer: (inout): the frame buffer; when `*buffer` is %NULL the camera
 *   allocates a frame of zel_camera_get_frame_size() bytes, which the
 *   caller frees with g_free()
 * @error: return location for a #GError
 *
 * Takes one whole frame of the running recording into @buffer, which must
 * hold at least zel_camera_get_frame_size() bytes: the raw form, without
 * the region applied. zel_camera_grab_frame() gives the region's
 * rectangle and says what the frame is.
 *
 * Grabs from several threads are taken one after the other; a grab that
 * meets a stop fails with %ZEL_CAMERA_ERROR_NOT_RECORDING. The grab
 * blocks until the camera has a frame, up to the camera's own timeout; it
 * takes no #GCancellable: only a stop from another thread cuts it short
 * (zel_camera_grab_frame() can be cancelled).
 *
 * Returns: %TRUE if a frame was taken; %FALSE with
 *   %ZEL_CAMERA_ERROR_NOT_RECORDING outside a recording or when a stop
 *   came, %ZEL_CAMERA_ERROR_NOT_SUPPORTED for a camera that cannot grab,
 *   %ZEL_CAMERA_ERROR_FAILED when a frame's memory cannot be had, or the
 *   camera's error (as zel_camera_grab_frame()'s); `*buffer` is then left
 *   as it was
 */
gboolean
zel_camera_grab (ZelCamera  *camera,
                 gpointer   *buffer,
                 GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (buffer != NULL, FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);

  if (klass->capture_frame == NULL && klass->grab == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s cannot grab frames", G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }
  GrabCancel grab {};

  grab_cancel_connect (&grab, camera, NULL);
  if (!camera_begin_grab (camera, &grab, error))
    return FALSE;

  gboolean grabbed = TRUE;
  guint64 camera_id = ZEL_FRAME_ID_NONE;
  if (klass->capture_frame != NULL)
    {
      const gsize size = camera->priv->grab_size.load ();
      guint8 *data = (guint8 *) *buffer;
      g_autoptr (ZelFrame) frame = NULL;

      if (data == NULL && (data = (guint8 *) g_try_malloc (MAX (size, 1))) == NULL)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "Cannot allocate a frame of %" G_GSIZE_FORMAT " bytes", size);
          grabbed = FALSE;
        }
      else if ((frame = camera_new_grab_frame (camera, data, size)) == NULL ||
               !(grabbed = camera_capture (camera, frame, &grab, error)) ||
               !(grabbed = camera_take_lent (camera, frame, data, size, error)))
        {
          grabbed = FALSE;
          if (*buffer == NULL)
            g_free (data);
        }
      else
        {
          *buffer = data;
          camera_id = frame->camera_frame_id;
        }
    }
  else
    klass->grab (camera, buffer);

  if (grabbed)
    camera_take_sequence (camera->priv, camera_id);
  camera_end_grab (camera);
  return grabbed;
}

/**
 * zel_camera_get_region_layout:
 * @camera: a camera
 * @layout: (out caller-allocates): receives the frames' description
 * @error: return location for a #GError
 *
 * Describes the frames of a recording that would start now, as
 * zel_camera_grab_frame() and the frame callback deliver them: the
 * region's rectangle, its format and bits. @layout's stride is that of
 * packed rows and its size that of the rectangle's packed rows; a grabbed
 * frame is a view into a whole frame, with the whole frame's stride. zel_camera_get_sensor_layout() describes the whole
 * frame. Safe from any thread.
 *
 * Returns: %TRUE if the camera can record such frames; %FALSE with
 *   %ZEL_CAMERA_ERROR_INVALID_REGION when the region does not lie inside
 *   the camera's frame, or %ZEL_CAMERA_ERROR_NOT_SUPPORTED when the camera
 *   describes no frame (a replay camera without a source)
 */
gboolean
zel_camera_get_region_layout (ZelCamera      *camera,
                              ZelFrameLayout *layout,
                              GError        **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (layout != NULL, FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  RecordingLayout recording;

  /* How the camera's own thread would hand frames over plays no part. */
  if (!camera_describe_recording (camera, &recording, 0, error))
    return FALSE;
  zel_frame_layout_init (layout, recording.whole.format, recording.region.width,
                  recording.region.height);
  layout->bits = recording.whole.bits;
  layout->x = recording.region.x;
  layout->y = recording.region.y;
  return TRUE;
}

/* The grab of zel_camera_grab_frame() and zel_camera_grab_new_frame():
 * into @data, @size bytes of the caller's, or, with @data NULL, into
 * memory of the frame's own or lent by the camera. */
static ZelFrame *
camera_grab_frame (ZelCamera    *camera,
                   gpointer      data,
                   gsize         size,
                   GCancellable *cancellable,
                   GError      **error)
{
  ZelCameraPrivate *priv = camera->priv;
  ZelCameraClass *klass = ZEL_CAMERA_GET_CLASS (camera);

  if (klass->capture_frame == NULL && klass->grab == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s cannot grab frames", G_OBJECT_TYPE_NAME (camera));
      return NULL;
    }

  /* No reference of its own: a drop on another thread stops the
   * recording, which ends the grab, and the camera goes once the grab
   * has let it go, also when the grab comes from a callback. */
  GrabCancel grab {};

  grab_cancel_connect (&grab, camera, cancellable);
  if (!camera_begin_grab (camera, &grab, error))
    {
      grab_cancel_disconnect (&grab);
      return NULL;
    }

  /* The layout is the running recording's: it does not change under a
   * grab, which holds the camera busy. The size is read as the start
   * settled it, not from the properties: their read takes a reference,
   * and when the controlling thread drops its own meanwhile, the read's
   * would be the last, and the camera's dispose would run inside this
   * grab, waiting for it. */
  const gsize needed = klass->capture_frame != NULL ? priv->grab_size.load ()
                                                    : priv->layout.whole.size;
  g_autoptr (ZelFrame) frame = NULL;
  gboolean grabbed = FALSE;

  if (data != NULL && size < needed)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                 "A frame of %s takes %" G_GSIZE_FORMAT " bytes; the memory given holds %"
                 G_GSIZE_FORMAT, G_OBJECT_TYPE_NAME (camera), needed, size);
  else if (data != NULL)
    frame = camera_new_grab_frame (camera, data, size);
  else
    frame = pool_new_frame (priv->pool, &priv->layout.whole, error);

  if (frame == NULL)
    ;
  else if (klass->capture_frame != NULL)
    grabbed = camera_capture (camera, frame, &grab, error) &&
              (data == NULL || camera_take_lent (camera, frame, data, size, error));
  else
    {
      gpointer memory = frame->data;

      klass->grab (camera, &memory);
      grabbed = TRUE;
    }

  if (grabbed)
    {
      camera_apply_region (&priv->layout, frame);
      frame->sequence = camera_take_sequence (priv, frame->camera_frame_id);
      frame->arrival_time = camera_now_ns ();
    }
  /* While the grab holds the camera: no handler runs once it lets go. */
  grab_cancel_disconnect (&grab);
  camera_end_grab (camera);
  return grabbed ? (ZelFrame *) g_steal_pointer (&frame) : NULL;
}

/**
 * zel_camera_grab_frame: (skip)
 * @camera: a camera
 * @data: memory for the frame
 * @size: the number of bytes at @data, at least zel_camera_get_frame_size()
 * @cancellable: (nullable): a #GCancellable that cuts the grab short
 * @error: return location for a #GError
 *
 * Takes the next frame of the running recording into @data: the region's
 * rectangle of the whole frame (a view into @data with the whole frame's
 * stride, without a copy), with its format, sequence number, times and
 * the camera's values of zel_frame_get_meta(). The frame borrows @data:
 * keep the memory as it is while the frame lives.
 *
 * The grab blocks until the camera has a frame: on a camera that waits
 * for a trigger or a device, up to the camera's own timeout. Cancelling
 * @cancellable from another thread (or a signal's handler through
 * g_cancellable_cancel() on a GLib main loop) ends it at once with
 * %G_IO_ERROR_CANCELLED; a stop of the recording from another thread ends
 * it with %ZEL_CAMERA_ERROR_NOT_RECORDING. Either leaves the camera ready
 * to record and grab again.
 *
 * Grabs from several threads are taken one after the other, also with the
 * camera's delivery thread. The caller holds a reference to @camera; a
 * drop of another reference that stops the recording ends the grab as a
 * stop does.
 *
 * Returns: (transfer full) (nullable): the frame, released with
 *   zel_frame_unref(); %NULL with %ZEL_CAMERA_ERROR_TOO_SMALL when @size
 *   cannot hold a whole frame, with %ZEL_CAMERA_ERROR_NOT_RECORDING
 *   outside a recording or when a stop came, %G_IO_ERROR_CANCELLED when
 *   @cancellable was cancelled, or with the camera's error,
 *   %ZEL_CAMERA_ERROR_NO_FRAME at the end of what a camera plays back and
 *   %ZEL_CAMERA_ERROR_TIMEOUT when no frame came in the camera's time
 */
ZelFrame *
zel_camera_grab_frame (ZelCamera    *camera,
                       gpointer      data,
                       gsize         size,
                       GCancellable *cancellable,
                       GError      **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), NULL);
  zel_return_val_if_fail (data != NULL, NULL);
  zel_return_val_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable), NULL);
  zel_return_val_if_fail (error == NULL || *error == NULL, NULL);

  return camera_grab_frame (camera, data, size, cancellable, error);
}

/**
 * zel_camera_grab_new_frame: (rename-to zel_camera_grab_frame)
 * @camera: a camera
 * @cancellable: (nullable): a #GCancellable that cuts the grab short
 * @error: return location for a #GError
 *
 * Takes the next frame of the running recording into memory of the
 * frame's own, or memory that the camera lends it without a copy (a
 * GenICam camera's stream buffer, which goes back to the camera when the
 * frame's last reference goes); see zel_camera_grab_frame(), whose
 * errors, threads and interruption it shares. A camera that lends its buffers has
 * a limited number of them: frames held for long leave it fewer to fill.
 *
 * Returns: (transfer full) (nullable): the frame, released with
 *   zel_frame_unref(); %NULL with @error set
 */
ZelFrame *
zel_camera_grab_new_frame (ZelCamera    *camera,
                           GCancellable *cancellable,
                           GError      **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), NULL);
  zel_return_val_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable), NULL);
  zel_return_val_if_fail (error == NULL || *error == NULL, NULL);

  return camera_grab_frame (camera, NULL, 0, cancellable, error);
}

/* ---- Consumers ---- */

/* What a change of consumers replaced, to free once the lock is let go. */
struct OldConsumers
{
  GDestroyNotify destroy;
  gpointer data;
};

/* Checks that consumers may change: not during a recording, and not while
 * another thread starts one. Waits for a finished recording's thread,
 * unless called from its callback. Returns with @lock held on success,
 * and in @old what the consumers' data needs to be freed; a refusal comes
 * as the critical of @function when @error is NULL. */
static gboolean
camera_lock_consumers (ZelCamera    *camera,
                       const char   *function,
                       OldConsumers *old,
                       GError      **error)
{
  ZelCameraPrivate *priv = camera->priv;
  const gboolean in_callback = camera_in_callback (camera);

  camera_lock (priv);
  camera_wait_until_free (camera, in_callback);
  if (camera_state (priv) != CAMERA_IDLE)
    {
      camera_unlock (priv);
      if (error == NULL)
        g_return_if_fail_warning (G_LOG_DOMAIN, function, "!zel_camera_is_recording (camera)");
      else
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                     "The frame callback of %s cannot change during a recording",
                     G_OBJECT_TYPE_NAME (camera));
      return FALSE;
    }
  if (!in_callback)
    camera_release_locked (camera);

  *old = { priv->frame_destroy, priv->frame_data };
  return TRUE;
}

/* Lets go of @lock and frees what the change replaced, once no callback
 * uses it. */
static void
camera_unlock_consumers (ZelCamera          *camera,
                         const OldConsumers &old)
{
  camera_unlock (camera->priv);
  camera_destroy_later (camera, old.destroy, old.data);
}

/* The consumer that a change of callback sets: one of the two kinds. */
struct Consumer
{
  ZelCameraGrabFunc raw;
  ZelFrameFunc frame;
  gpointer data;
  GDestroyNotify destroy;
};

/* Replaces every consumer by @consumer, as @function of the API. A
 * consumer without a function has its data freed at once; a refused one
 * leaves its data to the caller. */
static gboolean
camera_set_consumer (ZelCamera      *camera,
                     const char     *function,
                     const Consumer &consumer,
                     GError        **error)
{
  ZelCameraPrivate *priv = camera->priv;
  const gboolean has_func = consumer.raw != NULL || consumer.frame != NULL;
  OldConsumers old;

  if (!camera_lock_consumers (camera, function, &old, error))
    return FALSE;
  camera->grab_callback = consumer.raw;
  camera->user_data = consumer.raw != NULL ? consumer.data : NULL;
  priv->frame_func = consumer.frame;
  priv->frame_data = consumer.frame != NULL ? consumer.data : NULL;
  priv->frame_destroy = consumer.frame != NULL ? consumer.destroy : NULL;
  camera_unlock_consumers (camera, old);
  if (!has_func && consumer.destroy != NULL)
    consumer.destroy (consumer.data);
  return TRUE;
}

/**
 * zel_camera_set_grab_func: (skip)
 * @camera: a camera that is not recording
 * @func: (nullable): receives the frames of asynchronous recordings
 * @user_data: handed to @func with every frame
 *
 * Sets the camera's raw grab callback, which receives each frame's bytes
 * as the camera's delivery thread hands them over; it replaces a frame
 * callback. It may change only between recordings; a change that meets a
 * recording that its own callback stopped waits for that callback to
 * return. @user_data stays the caller's: the camera frees nothing. Safe
 * from any thread; a change during a recording is a programmer error,
 * which logs a critical and leaves the callback as it was.
 */
void
zel_camera_set_grab_func (ZelCamera         *camera,
                          ZelCameraGrabFunc  func,
                          gpointer           user_data)
{
  zel_return_if_fail (ZEL_IS_CAMERA (camera));
  zel_return_if_fail (!zel_camera_is_recording (camera));

  /* The raw callback's data was never the camera's to free. */
  camera_set_consumer (camera, __func__, { func, NULL, user_data, NULL }, NULL);
}

/**
 * zel_camera_set_frame_callback:
 * @camera: a camera that is not recording
 * @func: (nullable) (scope notified) (closure user_data) (destroy destroy):
 *   receives each frame of asynchronous recordings
 * @user_data: handed to @func with every frame
 * @destroy: (nullable): frees @user_data when the function is replaced or
 *   the camera is destroyed
 * @error: return location for a #GError
 *
 * Sets the function that receives every frame of an asynchronous
 * recording as a #ZelFrame: the region's rectangle, numbered and
 * timestamped, valid during the call. It runs on the camera's delivery
 * thread, one frame at a time. It replaces a grab callback, and may
 * change only between recordings; a change that meets a recording that
 * its own callback stopped waits for that callback to return, unless it
 * comes from inside that callback. @destroy runs once no callback uses
 * @user_data any more: after the call that replaced it returned, when it
 * was replaced from inside the callback. Safe from any thread.
 *
 * Returns: %TRUE if @func is the frame callback now; %FALSE with
 *   %ZEL_CAMERA_ERROR_ALREADY_RECORDING during a recording, when @user_data
 *   stays the caller's and @destroy is not called
 */
gboolean
zel_camera_set_frame_callback (ZelCamera     *camera,
                               ZelFrameFunc   func,
                               gpointer       user_data,
                               GDestroyNotify destroy,
                               GError       **error)
{
  zel_return_val_if_fail (ZEL_IS_CAMERA (camera), FALSE);
  zel_return_val_if_fail (error == NULL || *error == NULL, FALSE);

  GError *local = NULL;
  if (camera_set_consumer (camera, __func__, { NULL, func, user_data, destroy }, &local))
    return TRUE;
  g_propagate_error (error, local);
  return FALSE;
}

/* ---- For camera plugins ---- */

/**
 * zel_camera_run_delivery:
 * @camera: a camera whose class sets capture_frame
 * @frames_per_second: the pace of delivery, above 0, or
 *   %ZEL_DELIVERY_BACK_TO_BACK
 *
 * For a camera plugin, from its start_recording of an asynchronous
 * recording: asks the host to run the recording's delivery thread. Once
 * the start has returned, the host takes a frame through the class's
 * capture_frame every 1 / @frames_per_second seconds, on absolute
 * deadlines, numbers and timestamps it and hands it to the frame
 * callback. A stop ends the thread at once, whatever the pace; a capture
 * that fails ends the recording with its error (see
 * #ZelCamera::recording-ended).
 *
 * With %ZEL_DELIVERY_BACK_TO_BACK the host keeps no pace: the next
 * capture begins as soon as the frame callback has returned, and the
 * class's capture_frame blocks until the device has a frame. The host
 * calls the class's unlock on a stop, which must make that wait return at
 * once. A capture that fails with %ZEL_CAMERA_ERROR_TIMEOUT is taken
 * again, so that the recording waits for its frames as long as they take
 * (a trigger that comes late); any other error ends the recording.
 *
 * Only from the class's start_recording, on the starting thread. A call
 * from anywhere else, for a class without capture_frame, or with a pace
 * that is neither above 0 (up to 1e9) nor %ZEL_DELIVERY_BACK_TO_BACK is a
 * programmer error: it logs a critical and runs no thread.
 */
void
zel_camera_run_delivery (ZelCamera *camera,
                         gdouble    frames_per_second)
{
  zel_return_if_fail (ZEL_IS_CAMERA (camera));
  zel_return_if_fail (ZEL_CAMERA_GET_CLASS (camera)->capture_frame != NULL);
  zel_return_if_fail ((frames_per_second > 0 && frames_per_second <= 1e9) ||
                     frames_per_second == ZEL_DELIVERY_BACK_TO_BACK);
  zel_return_if_fail (camera_state (camera->priv) == CAMERA_STARTING);

  camera->priv->delivery_rate = frames_per_second;
}

/**
 * zel_camera_deliver_frame:
 * @camera: a recording camera
 * @frame: (transfer none): a whole frame, or one that the camera cut to
 *   the region, which the plugin alone holds
 *
 * For a camera plugin with a delivery thread of its own: cuts @frame to
 * the region in place, numbers and timestamps it, hands it to the
 * recording's frame callback and returns when the callback has returned;
 * the plugin then lets go of its reference. The plugin makes @frame with
 * zel_frame_new_wrapped() over memory that it gets back once the last
 * reference goes, or zel_frame_new_transient() over memory that it
 * needs back when this returns, and fills in the timestamp, camera frame
 * id, status and zel_frame_set_meta() where it knows them. A frame that comes once
 * a stop has begun is not delivered. The callback may stop the recording
 * or drop the camera: after this returns, the plugin's thread touches the
 * camera only if its own run flag says the recording still runs.
 *
 * From the plugin's own delivery thread, one frame at a time; it blocks
 * while the callback runs, as long as the callback takes. It cannot fail;
 * a %NULL @frame logs a critical.
 */
void
zel_camera_deliver_frame (ZelCamera *camera,
                          ZelFrame  *frame)
{
  zel_return_if_fail (ZEL_IS_CAMERA (camera));
  zel_return_if_fail (frame != NULL);

  camera_present (camera, frame);
}

static void
camera_report_end (ZelCamera    *camera,
                   const GError *reason)
{
  ZelCameraPrivate *priv = camera->priv;

  camera_lock (priv);
  if (camera_state (priv) == CAMERA_STARTING)
    {
      /* The start announces it. */
      if (!priv->ended_during_start)
        {
          priv->ended_during_start = TRUE;
          priv->end_during_start = reason != NULL ? g_error_copy (reason) : NULL;
        }
      camera_unlock (priv);
      return;
    }
  if (camera_state (priv) != CAMERA_RECORDING)
    {
      /* A stop is under way, or done, or another end: the first wins. */
      camera_unlock (priv);
      return;
    }
  priv->release_pending = TRUE;
  g_clear_error (&priv->end_reason);
  priv->end_reason = camera_grab_reason (camera, reason);
  camera_signal_delivery (priv);
  camera_set_state (priv, CAMERA_ENDING);
  camera_interrupt_locked (camera);
  camera_unlock (priv);

  /* Handlers run as the camera's callbacks do: a stop or a change of
   * consumers from there does not wait for this thread; the camera's own
   * thread starts nothing. */
  g_autoptr (ZelCamera) hold = (ZelCamera *) g_object_ref (camera);

  camera_announce_end (camera, reason, TRUE);
}

/**
 * zel_camera_end_recording:
 * @camera: a camera
 * @reason: (nullable): why the recording ended: %NULL (or an error
 *   %ZEL_CAMERA_ERROR_NO_FRAME, which says the same) when it ended
 *   normally, the camera having no further frame; another error when it
 *   failed (a device that went away)
 *
 * For a camera plugin: says that the running recording ended by itself.
 * No further frame is delivered, #ZelCamera::recording-ended is emitted
 * on the calling thread (with %NULL for a normal end, @reason for a
 * failure), and then the camera stops counting as recording. Grabs after
 * it fail with @reason, or with %ZEL_CAMERA_ERROR_NO_FRAME after a normal
 * end. The plugin's stop_recording runs later, at the next start, stop,
 * change of callback or drop, on the controlling thread: the plugin's
 * threads may call this and keep running until then. An end that meets a
 * stop, or another end, is dropped: the first wins. An end during the
 * plugin's start_recording is announced when the start is done, on the
 * starting thread.
 *
 * Safe from any of the plugin's threads, with none of the plugin's locks
 * held that its unlock takes (the host calls the class's unlock from
 * here). @reason stays the caller's: the host keeps a copy. It cannot
 * fail.
 */
void
zel_camera_end_recording (ZelCamera    *camera,
                          const GError *reason)
{
  zel_return_if_fail (ZEL_IS_CAMERA (camera));

  camera_report_end (camera, reason);
}

/* ---- The type's own operations ---- */

void
camera_recording_class_init (ZelCameraClass *klass)
{
  /**
   * ZelCamera::recording-ended:
   * @camera: the camera
   * @reason: (nullable) (transfer none): %NULL when the recording was
   *   stopped or ended normally (the camera had no further frame: the end
   *   of what a replay camera plays back); the camera's error when it
   *   failed (a file that cannot be read, a device that went away), valid
   *   during the emission: a handler that keeps it takes a g_error_copy()
   *
   * Emitted exactly once for every recording that started, however it
   * ends: a stop (zel_camera_stop_recording()), a drop of the camera's
   * last reference while it records, an end of the camera's own
   * (zel_camera_end_recording()), also one inside the start. It comes
   * before #GObject::notify for #ZelCamera:is-recording of that end, while
   * the recording still counts (zel_camera_is_recording() returns %TRUE
   * in the handlers, and %FALSE once they are done).
   *
   * It runs on the thread that stopped the recording for a stop, also
   * from inside the frame callback; on the thread that dropped the camera
   * for a drop; on the camera's thread (its delivery thread, or the
   * thread of a grab) for an end of the camera's; on the starting thread
   * for an end inside the start. A handler runs as the frame callback
   * does: it may stop the recording (the stop then returns %FALSE with
   * %ZEL_CAMERA_ERROR_NOT_RECORDING at once, and no second end follows)
   * and read the camera; a start from there is refused, but it may start
   * a new recording on another thread, whose start waits for the
   * handlers to be done. It must not wait for another thread that uses
   * the camera, nor for the camera's delivery thread. A stop or start of
   * another thread meanwhile waits for the handlers.
   */
  camera_signals[SIGNAL_RECORDING_ENDED] =
    g_signal_new ("recording-ended", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                  G_STRUCT_OFFSET (ZelCameraClass, recording_ended), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, G_TYPE_ERROR);
}

void
camera_recording_init (ZelCamera *camera)
{
  pthread_condattr_t attributes;

  pthread_mutex_init (&camera->priv->lock, NULL);
  pthread_mutex_init (&camera->priv->sequence_lock, NULL);
  pthread_condattr_init (&attributes);
  pthread_condattr_setclock (&attributes, CLOCK_MONOTONIC);
  pthread_cond_init (&camera->priv->cond, &attributes);
  pthread_condattr_destroy (&attributes);
}

void
camera_recording_dispose (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  /* Pairs with the start's publication: the last reference may go on the
   * delivery thread. */
  if (zel_camera_is_recording (camera))
    camera_stop (camera, NULL);

  if (!camera_in_callback (camera))
    {
      camera_lock (priv);
      camera_wait_until_free (camera, FALSE);
      camera_release_locked (camera);
      camera_unlock (priv);
    }
}

void
camera_recording_finalize (ZelCamera *camera)
{
  ZelCameraPrivate *priv = camera->priv;

  /* Dropped from inside its own callback: the thread is let go. */
  camera_end_delivery (priv, TRUE);
  camera_destroy_later (camera, priv->frame_destroy, priv->frame_data);
  g_clear_pointer (&priv->pool, pool_release);
  g_clear_error (&priv->end_during_start);
  g_clear_error (&priv->end_reason);
  pthread_mutex_destroy (&priv->lock);
  pthread_mutex_destroy (&priv->sequence_lock);
  pthread_cond_destroy (&priv->cond);
}
