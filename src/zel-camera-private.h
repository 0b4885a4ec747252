/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The base camera's state, shared by the files of the host library; not
 * installed.
 */

#include "zel-camera.h"

#include <pthread.h>

#include <atomic>
#include <type_traits>

/* Where a camera is in its recording. A callback on a delivery thread may
 * stop the recording while the controlling thread is still in its start.
 * A recording that the camera ended is ENDING while "recording-ended" is
 * emitted; it counts as recording until then, as a stopping one does. */
enum CameraState
{
  CAMERA_IDLE,
  CAMERA_STARTING,
  CAMERA_RECORDING,
  CAMERA_STOPPING,
  CAMERA_ENDING,
};

/* The region of interest that a recording presents, on the whole frame. */
struct CameraRegion
{
  guint x, y, width, height;
};

/* How the frames of a recording look, settled at its start. */
struct RecordingLayout
{
  ZelFrameLayout whole;         /* a whole frame of the camera */
  CameraRegion region;
  ZelFrameLayout raw_delivery;  /* what the class's own delivery thread hands over */
};

struct HostDelivery;
struct FramePool;

struct _ZelCameraPrivate
{
  /*
   * One plugin call at a time: start, stop, grab and the release of a
   * finished recording run with @lock released but @busy set, so that
   * nothing waits on the lock while a plugin joins its thread. @state and
   * @busy change under @lock; waiters sleep on @cond. @state is also read
   * atomically without the lock, by is_recording() and the delivery path.
   * POSIX rather than GLib's own: ThreadSanitizer sees into these. The
   * condition waits on the monotonic clock.
   */
  pthread_mutex_t lock;
  pthread_cond_t cond;
  gint state;                  /* a CameraState */
  gboolean busy;
  /* The busy call is a capture (a grab's, or the delivery thread's), and
   * the class's unlock has interrupted it, until its unlock_stop. */
  gboolean capturing;
  gpointer capture_owner;      /* the grab whose capture it is */
  gboolean unlocked;
  guint waiters;               /* threads in g_cond_wait on @cond */
  /* The plugin has something to release from a recording that ended
   * without the controlling thread: stopped from its own callback, or
   * ended by the camera. */
  gboolean release_pending;
  /* An end that the camera reported while its start was still running,
   * and its reason (NULL for a normal end). */
  gboolean ended_during_start;
  GError *end_during_start;
  /* Why the last recording ended by itself, for the grabs after it:
   * %ZEL_CAMERA_ERROR_NO_FRAME for a normal end. */
  GError *end_reason;

  /* Consumers, set between recordings under @lock. */
  ZelFrameFunc frame_func;
  gpointer frame_data;
  GDestroyNotify frame_destroy;

  /* Settled at the start of a recording, read by its delivery. */
  ZelCameraGrabFunc raw_func;  /* what grab_callback held at the start */
  gpointer raw_data;
  RecordingLayout layout;
  /* Bytes of each frame a raw callback receives; asked for from any
   * thread while the start settles it. */
  std::atomic<gsize> async_frame_size;
  /* Bytes of a grabbed frame (zel_camera_get_frame_size()), settled once
   * the plugin has started: a grab, which a callback may make, reads no
   * property, whose read takes a reference (were it the last, the camera
   * would go inside the grab). */
  std::atomic<gsize> grab_size;
  gdouble delivery_rate;       /* asked for by zel_camera_run_delivery(); -1: not */

  /* The host's delivery thread of the running recording, if it runs one. */
  HostDelivery *delivery;
  /* Memory for the frames of the running recording's captures and grabs,
   * settled at its start; frames that outlive it hold the pool. */
  FramePool *pool;

  /* Frames counted across all recordings: the next frame's sequence.
   * Frames that carry the camera's own number follow it, so that a frame
   * the camera made and nobody received is a gap; under @sequence_lock. */
  pthread_mutex_t sequence_lock;
  guint64 sequence;
  gboolean have_camera_id;     /* of this recording */
  guint64 last_camera_id;
  guint64 dropped;             /* frames that the gaps skipped */

  /* Base properties; any thread may write them while a start reads. */
  std::atomic<gint> trigger_mode;              /* a ZelCameraTriggerMode */
  std::atomic<gdouble> delay_time;
  std::atomic<gboolean> transfer_asynchronously;
  /* The units that zel_camera_register_unit() gave this camera: pspec ->
   * ZelUnit, NULL until the first; under zel-camera.cpp's units_lock. */
  GHashTable *units;
};

/* The type system zero-fills the record and runs no constructors. */
static_assert (std::is_trivially_default_constructible_v<std::atomic<guint64>> &&
               std::atomic<guint64>::is_always_lock_free &&
               std::atomic<gdouble>::is_always_lock_free && std::atomic<gint>::is_always_lock_free,
               "atomics of the private record must be plain memory");

/* zel-settings.cpp */
gboolean camera_real_set_value (ZelCamera    *camera,
                                GParamSpec   *pspec,
                                const GValue *value,
                                GError      **error);

/* zel-camera.cpp */
gboolean camera_get_region          (ZelCamera    *camera,
                                     CameraRegion *region);
void     camera_notify_is_recording (ZelCamera    *camera);

/* zel-recording.cpp, for the type's own operations. */
void camera_recording_init     (ZelCamera *camera);
void camera_recording_dispose  (ZelCamera *camera);
void camera_recording_finalize (ZelCamera *camera);
void camera_recording_class_init (ZelCameraClass *klass);
