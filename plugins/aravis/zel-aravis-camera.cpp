/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera "aravis": a GenICam device (GigE Vision, USB3 Vision) driven
 * through Aravis. The base properties map onto the device's standard
 * features; any other feature is reached by its GenICam name through the
 * "feature" property. An asynchronous recording runs a delivery thread of
 * its own that takes filled buffers off Aravis's stream and hands them to
 * the host without a copy; a grab takes the next buffer within a timeout,
 * and an unlock from another thread ends its wait at once.
 *
 * A frame's camera_frame_id is the device's number, counted on past the
 * 65535 after which a GigE Vision 1.x device numbers from 1 again: it
 * grows over a recording, grabbed and delivered alike, so that a frame
 * lost in this host is a gap in it. A call that talks to the device waits
 * for it no longer than the timeout: one that does not answer counts as
 * gone.
 */

#include "zel-aravis-camera.h"

#include <arv.h>
#include <zel.h>
#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <atomic>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

enum
{
  PROP_DEVICE = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_DEVICES,
  PROP_PIXEL_FORMAT,
  PROP_FRAME_RATE,
  PROP_FRAME_RATE_MIN,
  PROP_FEATURE,
  PROP_FEATURE_VALUE,
  PROP_TIMEOUT,
  PROP_BUFFER_COUNT,
  PROP_PACKET_SIZE,
  PROP_PACKET_RESEND,
  PROP_PACKET_SOCKET,
  PROP_SOCKET_BUFFER_SIZE,
  PROP_FRAMES_INCOMPLETE,
  PROP_PACKETS_MISSING,
  N_PROPERTIES
};

/* The time of the steady clock at @deadline of g_get_monotonic_time().
 * The plugin's own locks and conditions are the C++ library's, whose
 * threads ThreadSanitizer sees; GLib's wait on futexes it does not. */
static std::chrono::steady_clock::time_point
aravis_time_point (gint64 deadline)
{
  return std::chrono::steady_clock::now () +
         std::chrono::microseconds (deadline - g_get_monotonic_time ());
}

/*
 * What the camera shares with threads that may outlive it: Aravis's
 * heartbeat thread, which reports a lost device, the stream's thread,
 * which says that a frame came, and the camera's delivery thread.
 * Reference-counted; each holder releases its own.
 */
struct AravisShared
{
  std::atomic<bool> lost;
  std::atomic<guint64> frames_incomplete;

  /* What a capture and the delivery thread wait on: a frame in the
   * stream, a lost device, an unlock, the end of the delivery. */
  std::mutex lock;
  std::condition_variable_any changed;
  gboolean flushing;            /* under @lock: captures return at once */

  /* The running recording's frame ids, under @lock. */
  gboolean have_id;
  gboolean extended_ids;        /* the device numbers past 65535 */
  guint64 last_raw_id;          /* as the device sent it last */
  guint64 last_id;              /* widened */
};

static AravisShared *
shared_new (void)
{
  AravisShared *shared = g_atomic_rc_box_new0 (AravisShared);

  new (&shared->lock) std::mutex ();
  new (&shared->changed) std::condition_variable_any ();
  return shared;
}

static AravisShared *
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

static void
shared_unref (gpointer shared)
{
  g_atomic_rc_box_release_full (shared, shared_clear);
}

/* Wakes whatever waits on @shared to look again. */
static void
shared_wake (AravisShared *shared)
{
  shared->lock.lock ();
  shared->changed.notify_all ();
  shared->lock.unlock ();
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

/*
 * How the stream fills a buffer: Aravis copies each GigE Vision packet's
 * bytes to their place and leaves the places of lost packets as they
 * were, and says only that some are missing. Before each fill the start
 * of every packet's place gets the recording's marker, a random number:
 * a place that still begins with it after the fill got no packet.
 */
struct AravisBlocks
{
  gsize block;                 /* bytes of image in a packet; 0: not GigE Vision */
  gsize payload;               /* bytes of a buffer */
  guint64 marker;
  gboolean gigevision;         /* frames are numbered from 1 */
};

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

static gpointer
aravis_unref_thread (gpointer object)
{
  g_object_unref (object);
  return NULL;
}

/* Drops a reference to an Aravis object: the device or its stream. Aravis
 * tells a device as it lets it go, and waits out its timeouts (some
 * seconds) when the device has gone: a thread of its own does that then,
 * so that neither a stop nor a drop waits for it. */
static void
aravis_let_go (gpointer object,
               gboolean device_lost)
{
  if (object == NULL)
    return;
  GThread *thread = device_lost ? g_thread_try_new ("zel-aravis-close", aravis_unref_thread,
                                                    object, NULL) : NULL;
  if (thread != NULL)
    g_thread_unref (thread);
  else
    g_object_unref (object);
}

/* ---- Calls that a device may never answer ---- */

/*
 * Aravis waits 2.5 s for each request to a device that does not answer
 * (it sends it five times, 0.5 s apart), and a call makes several. A call
 * that may meet such a device runs on a thread of its own, and the caller
 * waits for it as long as the camera's timeout: past that it goes on, and
 * the call ends by itself later. What the call uses it owns: references
 * taken before, dropped at its end.
 */
struct AravisCall
{
  std::function<void ()> work;
  std::mutex lock;
  std::condition_variable_any ended_cond;
  gboolean ended;
  std::atomic<int> refs;
};

static void
call_unref (AravisCall *call)
{
  if (call->refs.fetch_sub (1) != 1)
    return;
  delete call;
}

static gpointer
aravis_call_thread (gpointer data)
{
  auto *call = static_cast<AravisCall *> (data);

  call->work ();
  call->work = nullptr;
  call->lock.lock ();
  call->ended = TRUE;
  call->ended_cond.notify_all ();
  call->lock.unlock ();
  call_unref (call);
  return NULL;
}

/* Runs @work and waits for it at most @wait_us; TRUE if it ended in that
 * time. Without a thread to spare it runs here, to its end. */
static gboolean
aravis_call (gint64                 wait_us,
             std::function<void ()> work)
{
  auto *call = new AravisCall;

  call->work = std::move (work);
  call->ended = FALSE;
  call->refs.store (2);
  GThread *thread = g_thread_try_new ("zel-aravis-call", aravis_call_thread, call, NULL);
  if (thread == NULL)
    {
      aravis_call_thread (call);
      call_unref (call);
      return TRUE;
    }
  g_thread_unref (thread);

  const gint64 deadline = g_get_monotonic_time () + MAX (wait_us, 0);
  call->lock.lock ();
  while (!call->ended && call->ended_cond.wait_until (call->lock, aravis_time_point (deadline)) ==
                         std::cv_status::no_timeout)
    ;
  const gboolean ended = call->ended;
  call->lock.unlock ();
  call_unref (call);
  return ended;
}

/*
 * The devices that the cameras of this program hold, and those they are
 * letting go: a GigE Vision device obeys one controller, so a camera
 * that opens a device another one holds is refused at once, and one that
 * opens a device being let go waits until it is.
 */
static std::mutex aravis_devices_lock;
static std::condition_variable_any aravis_devices_changed;
static GHashTable *aravis_devices_held;      /* id -> number of holders */
static GHashTable *aravis_devices_releasing; /* id -> number of releases */

static guint
devices_count (GHashTable *table,
               const char *id)
{
  return table != NULL ? GPOINTER_TO_UINT (g_hash_table_lookup (table, id)) : 0;
}

static void
devices_add (GHashTable **table,
             const char  *id,
             gint         change)
{
  std::lock_guard<std::mutex> hold (aravis_devices_lock);
  if (*table == NULL)
    *table = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  const guint count = devices_count (*table, id) + (guint) change;
  if (count == 0)
    g_hash_table_remove (*table, id);
  else
    g_hash_table_insert (*table, g_strdup (id), GUINT_TO_POINTER (count));
  aravis_devices_changed.notify_all ();
}

/* Waits until no camera of this program lets @id go any more, until
 * @deadline; FALSE if one still does then. */
static gboolean
devices_wait_released (const char *id,
                       gint64      deadline)
{
  std::unique_lock<std::mutex> hold (aravis_devices_lock);

  while (devices_count (aravis_devices_releasing, id) > 0)
    if (aravis_devices_changed.wait_until (hold, aravis_time_point (deadline)) ==
        std::cv_status::timeout)
      return devices_count (aravis_devices_releasing, id) == 0;
  return TRUE;
}

static gboolean
devices_is_held (const char *id)
{
  std::lock_guard<std::mutex> hold (aravis_devices_lock);

  return devices_count (aravis_devices_held, id) > 0;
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

struct _ZelAravisCamera
{
  ZelCamera parent_instance;

  /* Guards the device and every call into it: triggers, flushes and
   * temperatures come from any thread. Recursive, since property helpers
   * nest. */
  GRecMutex lock;
  gchar *device_id;            /* as asked for; NULL or "" for the first found */
  ArvCamera *arv;
  gchar *opened_id;            /* the id of the device that @arv drives */
  gulong lost_handler;
  gboolean open_tried;         /* since the last change of device */
  gchar *silent_reason;        /* why a read found the device silent */
  gint64 silent_until;         /* until when that holds for an open */
  AravisShared *shared;
  gchar *feature;              /* the feature that "feature-value" reads */
  gchar *command_text;         /* what executed it, when it is a command */

  /* Stream settings, applied at each start. */
  gdouble timeout;             /* of a grab, in seconds; 0: automatic */
  guint buffer_count;
  guint packet_size;           /* 0: negotiated with the device */
  gboolean packet_resend;
  gboolean packet_socket;
  guint socket_buffer_size;    /* 0: grown as frames need */

  /* The running recording; changed by start and stop only. */
  ArvStream *stream;
  gboolean recording;
  gint64 grab_timeout_us;
  gint64 automatic_us;         /* the last automatic grab timeout; 1 s before any */
  ZelFrame whole;              /* the recording's whole frame */
  ZelFrame expected;           /* its region, as the device sends it */
  guint sensor_width, sensor_height;
  AravisBlocks blocks;
  guint64 packets_missing;     /* of the last stream */
  AravisDelivery *delivery;
  GThread *thread;
  gboolean dropping;           /* from the start of its dispose */
};

struct _ZelAravisCameraClass
{
  ZelCameraClass parent_class;
};

G_DEFINE_TYPE (ZelAravisCamera, zel_aravis_camera, ZEL_TYPE_CAMERA)

static const guint aravis_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE,
  ZEL_CAMERA_PROP_TRIGGER_MODE,
  ZEL_CAMERA_PROP_EXPOSURE_TIME,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER,
  ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

/* ---- Pixel formats ---- */

struct FormatEntry
{
  ArvPixelFormat genicam;
  ZelPixelFormat zel;
  guint bits;
};

/* The first entry of a zel format is the one written for it. */
static constexpr std::array<FormatEntry, 29> format_table = { {
  { ARV_PIXEL_FORMAT_MONO_8, ZEL_PIXEL_FORMAT_MONO8, 8 },
  { ARV_PIXEL_FORMAT_MONO_16, ZEL_PIXEL_FORMAT_MONO16, 16 },
  { ARV_PIXEL_FORMAT_MONO_14, ZEL_PIXEL_FORMAT_MONO16, 14 },
  { ARV_PIXEL_FORMAT_MONO_12, ZEL_PIXEL_FORMAT_MONO16, 12 },
  { ARV_PIXEL_FORMAT_MONO_10, ZEL_PIXEL_FORMAT_MONO16, 10 },
  { ARV_PIXEL_FORMAT_MONO_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GR_8, ZEL_PIXEL_FORMAT_BAYER_GR8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_RG_8, ZEL_PIXEL_FORMAT_BAYER_RG8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GB_8, ZEL_PIXEL_FORMAT_BAYER_GB8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_BG_8, ZEL_PIXEL_FORMAT_BAYER_BG8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GR_16, ZEL_PIXEL_FORMAT_BAYER_GR16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_RG_16, ZEL_PIXEL_FORMAT_BAYER_RG16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_GB_16, ZEL_PIXEL_FORMAT_BAYER_GB16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_BG_16, ZEL_PIXEL_FORMAT_BAYER_BG16, 16 },
  { ARV_PIXEL_FORMAT_BAYER_GR_12, ZEL_PIXEL_FORMAT_BAYER_GR16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_RG_12, ZEL_PIXEL_FORMAT_BAYER_RG16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GB_12, ZEL_PIXEL_FORMAT_BAYER_GB16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_BG_12, ZEL_PIXEL_FORMAT_BAYER_BG16, 12 },
  { ARV_PIXEL_FORMAT_BAYER_GR_10, ZEL_PIXEL_FORMAT_BAYER_GR16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_RG_10, ZEL_PIXEL_FORMAT_BAYER_RG16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_GB_10, ZEL_PIXEL_FORMAT_BAYER_GB16, 10 },
  { ARV_PIXEL_FORMAT_BAYER_BG_10, ZEL_PIXEL_FORMAT_BAYER_BG16, 10 },
  { ARV_PIXEL_FORMAT_MONO_8_SIGNED, ZEL_PIXEL_FORMAT_MONO8, 8 },
  { ARV_PIXEL_FORMAT_BAYER_GR_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_GB_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_BAYER_BG_12_PACKED, ZEL_PIXEL_FORMAT_MONO12_PACKED, 0 },
  { ARV_PIXEL_FORMAT_RGB_8_PACKED, ZEL_PIXEL_FORMAT_RGB8, 8 },
  { ARV_PIXEL_FORMAT_BGR_8_PACKED, ZEL_PIXEL_FORMAT_BGR8, 8 },
} };

/* The zel format of a GenICam one; FALSE for one that zel cannot
 * describe (colour, packed Bayer, signed). */
static gboolean
format_from_genicam (ArvPixelFormat genicam,
                     ZelPixelFormat *format,
                     guint          *bits)
{
  for (const FormatEntry &entry : format_table)
    if (entry.genicam == genicam && entry.bits != 0 && genicam != ARV_PIXEL_FORMAT_MONO_8_SIGNED)
      {
        *format = entry.zel;
        *bits = entry.bits;
        return TRUE;
      }
  return FALSE;
}

static ArvPixelFormat
format_to_genicam (ZelPixelFormat format)
{
  for (const FormatEntry &entry : format_table)
    if (entry.zel == format)
      return entry.genicam;
  return ARV_PIXEL_FORMAT_MONO_8;
}

/* ---- The device ---- */

/* Aravis keeps one list of devices for the process, which a search
 * rewrites: searches and opens of all cameras take turns. */
static GMutex aravis_system_lock;

static void
aravis_on_control_lost (ArvDevice *device,
                        gpointer   data)
{
  auto *shared = static_cast<AravisShared *> (data);

  (void) device;
  /* On Aravis's heartbeat thread: only the shared block is touched. */
  shared->lost.store (true);
  shared_wake (shared);
}

/* The device's name for messages; under @lock. */
static const gchar *
aravis_device_name (ZelAravisCamera *self)
{
  if (self->opened_id != NULL)
    return self->opened_id;
  if (self->device_id != NULL && self->device_id[0] != '\0')
    return self->device_id;
  return "the first GenICam device";
}

/* How long a call waits for the device to answer: the timeout, or the
 * last automatic one; under @lock. */
static gint64
aravis_answer_us (ZelAravisCamera *self)
{
  return self->timeout > 0 ? (gint64) (self->timeout * G_USEC_PER_SEC) : self->automatic_us;
}

/* From now on the device counts as gone: no call waits for it. */
static void
aravis_mark_lost (ZelAravisCamera *self)
{
  self->shared->lost.store (true);
  shared_wake (self->shared);
}

/* What a call into Aravis on another thread found. */
struct AravisOutcome
{
  gboolean done = FALSE;
  gdouble value = 0;
  GError *error = NULL;

  ~AravisOutcome () { g_clear_error (&error); }
};

/* Runs @work on the open device, which it is handed a reference to, as
 * an aravis_call() that waits @wait_us. A device that does not answer in
 * that time counts as gone; @error says why after @what and a colon, if
 * given. Under @lock. */
static gboolean
aravis_call_device (ZelAravisCamera *self,
                    gint64           wait_us,
                    const gchar     *what,
                    std::function<gboolean (ArvCamera *, AravisOutcome *)> work,
                    AravisOutcome   *outcome,
                    GError         **error)
{
  auto result = std::make_shared<AravisOutcome> ();
  auto *arv = (ArvCamera *) g_object_ref (self->arv);
  g_autofree gchar *reason = NULL;

  if (!aravis_call (wait_us, [arv, result, work] () {
        result->done = work (arv, result.get ());
        g_object_unref (arv);
      }))
    {
      aravis_mark_lost (self);
      reason = g_strdup_printf ("no answer within %.3g s", (gdouble) wait_us / G_USEC_PER_SEC);
    }
  else if (result->done)
    {
      if (outcome != NULL)
        outcome->value = result->value;
      return TRUE;
    }
  else
    {
      /* Aravis's own wait for an answer ran out: the device is silent. */
      if (g_error_matches (result->error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT))
        aravis_mark_lost (self);
      reason = g_strdup (result->error != NULL ? result->error->message : "no reason given");
    }
  if (what != NULL)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "%s: %s", what, reason);
  else
    g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, reason);
  return FALSE;
}

/* Whether the open device answers a read in @wait_us; when it does not,
 * it counts as gone, and @error says why. Under @lock. */
static gboolean
aravis_answers (ZelAravisCamera *self,
                gint64           wait_us,
                GError         **error)
{
  if (self->arv == NULL || self->shared->lost.load ())
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "control of it was lost");
      return FALSE;
    }
  return aravis_call_device (self, wait_us, NULL, [] (ArvCamera *arv, AravisOutcome *outcome) {
      guint32 value = 0;

      /* The GigE Vision and USB3 Vision bootstrap registers begin at 0. */
      return arv_device_read_register (arv_camera_get_device (arv), 0, &value, &outcome->error);
    }, NULL, error);
}

/* Lets go of the stream with @end_stream, and of the device with
 * @close_device, on a thread of their own: the acquisition ends first,
 * unless the device is gone. Waits for that at most @wait_us; FALSE if it
 * goes on after (the device then counts as gone). Another camera's open
 * of the device waits for it to end. Under @lock. */
static gboolean
aravis_release (ZelAravisCamera *self,
                gboolean         end_stream,
                gboolean         close_device,
                gint64           wait_us)
{
  ArvStream *stream = end_stream ? (ArvStream *) g_steal_pointer (&self->stream) : NULL;
  ArvCamera *arv = NULL;
  std::string id;
  const gboolean answering = !self->shared->lost.load ();

  if (close_device && self->arv != NULL)
    {
      if (self->lost_handler != 0)
        g_signal_handler_disconnect (arv_camera_get_device (self->arv), self->lost_handler);
      self->lost_handler = 0;
      arv = (ArvCamera *) g_steal_pointer (&self->arv);
      id = self->opened_id;
      g_clear_pointer (&self->opened_id, g_free);
      devices_add (&aravis_devices_held, id.c_str (), -1);
    }
  else if (stream != NULL && self->arv != NULL)
    arv = (ArvCamera *) g_object_ref (self->arv);
  if (stream == NULL && arv == NULL)
    return TRUE;

  /* Aravis warns of a stream let go that still signals its frames. */
  if (stream != NULL)
    arv_stream_set_emit_signals (stream, FALSE);
  const gboolean tracked = answering && close_device;
  const gboolean stop = answering && stream != NULL && arv != NULL;
  if (tracked)
    devices_add (&aravis_devices_releasing, id.c_str (), 1);
  const gboolean ended = aravis_call (answering ? wait_us : 0, [stream, arv, stop, tracked, id] () {
      if (stop)
        {
          g_autoptr (GError) error = NULL;

          arv_camera_stop_acquisition (arv, &error);
          if (error != NULL)
            g_debug ("Stopping the acquisition of %s: %s", id.empty () ? "the device" : id.c_str (),
                     error->message);
        }
      if (stream != NULL)
        g_object_unref (stream);
      if (arv != NULL)
        g_object_unref (arv);
      if (tracked)
        devices_add (&aravis_devices_releasing, id.c_str (), -1);
    });
  if (!ended && answering)
    aravis_mark_lost (self);
  return ended;
}

static void
aravis_close (ZelAravisCamera *self)
{
  aravis_release (self, FALSE, TRUE, aravis_answer_us (self));
}

/* Opens the device that "device" names, or the first found, unless it
 * is open and answering; under @lock. A device that went away is opened
 * anew, so that it is taken up again once it is back. */
static gboolean
aravis_open (ZelAravisCamera *self,
             GError         **error)
{
  if (self->arv != NULL && !self->shared->lost.load ())
    return TRUE;

  aravis_close (self);
  self->open_tried = TRUE;
  self->shared->lost.store (false);

  /* A read that found the device silent a moment ago: the call that
   * follows it (a start reads properties first) does not wait once more
   * for Aravis's search, which takes a second. */
  if (self->silent_reason != NULL)
    {
      const gboolean recent = g_get_monotonic_time () < self->silent_until;
      g_autofree gchar *reason = g_steal_pointer (&self->silent_reason);

      if (recent)
        {
          g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, reason);
          return FALSE;
        }
    }

  const gchar *id = self->device_id != NULL && self->device_id[0] != '\0' ? self->device_id : NULL;
  if (id != NULL && devices_is_held (id))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” is controlled by another camera of this program", id);
      return FALSE;
    }
  if (id != NULL && !devices_wait_released (id, g_get_monotonic_time () + aravis_answer_us (self)))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” does not answer: another camera of this program "
                   "is still letting it go", id);
      return FALSE;
    }

  g_autoptr (GError) local = NULL;
  g_mutex_lock (&aravis_system_lock);
  ArvCamera *arv = arv_camera_new (id, &local);
  /* Aravis opened the first device of its list: its id is the list's. */
  g_autofree gchar *first = id == NULL && arv != NULL && arv_get_n_devices () > 0
                            ? g_strdup (arv_get_device_id (0)) : NULL;
  g_mutex_unlock (&aravis_system_lock);
  if (id == NULL)
    id = first;
  if (arv == NULL)
    {
      if (id != NULL)
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "Cannot open the GenICam device “%s”: %s", id,
                     local != NULL ? local->message : "not found");
      else
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                     "No GenICam device found%s%s", local != NULL ? ": " : "",
                     local != NULL ? local->message : "");
      return FALSE;
    }

  /* A GigE Vision device obeys one controller: without control, writes
   * would time out one by one. Letting go of it asks it once more, and
   * waits as long for no answer: that goes on in the background. */
  ArvDevice *device = arv_camera_get_device (arv);
  if (ARV_IS_GV_DEVICE (device) && !arv_gv_device_is_controller (ARV_GV_DEVICE (device)))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The GenICam device “%s” is controlled by another program or camera",
                   id != NULL ? id : "");
      aravis_let_go (arv, TRUE);
      return FALSE;
    }

  /* Out-of-range values are refused with the feature's bounds, rather
   * than written and left to the device. */
  arv_camera_set_range_check_policy (arv, ARV_RANGE_CHECK_POLICY_ENABLE);

  self->opened_id = g_strdup (id != NULL ? id : "the first GenICam device");
  devices_add (&aravis_devices_held, self->opened_id, 1);
  self->arv = arv;
  self->lost_handler = g_signal_connect_data (arv_camera_get_device (arv), "control-lost",
                                              G_CALLBACK (aravis_on_control_lost),
                                              shared_ref (self->shared),
                                              (GClosureNotify) (void (*) (void)) shared_unref,
                                              G_CONNECT_DEFAULT);
  return TRUE;
}

/* The device, open and answering, for a call that is about to use it; a
 * device that does not answer is let go. Under @lock. */
static gboolean
aravis_ready (ZelAravisCamera *self,
              GError         **error)
{
  g_autoptr (GError) reason = NULL;

  if (self->arv == NULL || self->shared->lost.load ())
    return aravis_open (self, error);
  if (aravis_answers (self, aravis_answer_us (self), &reason))
    return TRUE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
               "The GenICam device “%s” does not answer: %s", aravis_device_name (self),
               reason->message);
  aravis_close (self);
  return FALSE;
}

/* The device for a property read: opened once per choice of device, so
 * that reads of a camera without a device do not search each time. */
static ArvCamera *
aravis_for_reading (ZelAravisCamera *self)
{
  /* A device that went away, or does not answer, would make every read
   * wait out its timeouts: it is let go, and looked for again by the next
   * start or write. */
  if (self->arv != NULL && self->shared->lost.load ())
    aravis_close (self);
  else if (self->arv != NULL)
    {
      g_autoptr (GError) error = NULL;

      if (!aravis_answers (self, aravis_answer_us (self), &error))
        {
          g_free (self->silent_reason);
          self->silent_reason = g_strdup_printf ("The GenICam device “%s” does not answer: %s",
                                                 aravis_device_name (self), error->message);
          aravis_close (self);
          self->silent_until = g_get_monotonic_time () + MAX (aravis_answer_us (self),
                                                              G_USEC_PER_SEC);
        }
    }
  if (self->arv == NULL && !self->open_tried)
    aravis_open (self, NULL);
  return self->arv;
}

/* The device for a write, or NULL with @error saying why. */
static ArvCamera *
aravis_for_writing (ZelAravisCamera *self,
                    const gchar     *property,
                    GError         **error)
{
  g_autoptr (GError) open_error = NULL;

  if (aravis_ready (self, &open_error))
    return self->arv;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE, "%s; “%s” is not written",
               open_error->message, property);
  return NULL;
}

/* Turns the device's own words in @device_error, if set, into @error;
 * TRUE when there are none. */
static gboolean
aravis_check_write (ZelAravisCamera *self,
                    const gchar     *property,
                    GError          *device_error,
                    GError         **error)
{
  if (device_error == NULL)
    return TRUE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
               "%s refused the value for “%s”: %s", aravis_device_name (self), property,
               device_error->message);
  g_error_free (device_error);
  return FALSE;
}

/* Reads a feature as text, as arv-tool shows it. */
static gchar *
aravis_feature_text (ArvCamera   *arv,
                     const gchar *name,
                     GError     **error)
{
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), name);

  if (node == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (arv-tool-0.8 features lists them)", name);
      return NULL;
    }
  if (ARV_IS_GC_COMMAND (node))
    return g_strdup ("");
  if (!ARV_IS_GC_FEATURE_NODE (node))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "“%s” is not a feature that holds a value", name);
      return NULL;
    }
  const char *text = arv_gc_feature_node_get_value_as_string (ARV_GC_FEATURE_NODE (node), error);
  return text != NULL ? g_strdup (text) : NULL;
}

/* Writes a feature from text, or executes a command. */
static gboolean
aravis_set_feature_text (ArvCamera   *arv,
                         const gchar *name,
                         const gchar *value,
                         GError     **error)
{
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), name);

  if (node == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "the device has no feature “%s” (arv-tool-0.8 features lists them)", name);
      return FALSE;
    }
  if (ARV_IS_GC_COMMAND (node))
    {
      arv_gc_command_execute (ARV_GC_COMMAND (node), error);
      return error == NULL || *error == NULL;
    }
  if (!ARV_IS_GC_FEATURE_NODE (node))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "“%s” is not a feature that holds a value", name);
      return FALSE;
    }
  GError *local = NULL;
  arv_gc_feature_node_set_value_from_string (ARV_GC_FEATURE_NODE (node), value, &local);
  if (local != NULL)
    {
      g_propagate_error (error, local);
      return FALSE;
    }
  return TRUE;
}

static gboolean
aravis_has_feature (ArvCamera   *arv,
                    const gchar *name)
{
  g_autoptr (GError) error = NULL;

  return arv_camera_is_feature_available (arv, name, &error);
}

/* The whole frame in which the region lies: the sensor, binned. */
static void
aravis_whole_size (ArvCamera *arv,
                   guint     *width,
                   guint     *height)
{
  g_autoptr (GError) error = NULL;
  gint sensor_width = 0, sensor_height = 0, dx = 1, dy = 1;

  if (aravis_has_feature (arv, "WidthMax") && aravis_has_feature (arv, "HeightMax"))
    {
      *width = (guint) MAX (arv_camera_get_integer (arv, "WidthMax", &error), 0);
      *height = (guint) MAX (arv_camera_get_integer (arv, "HeightMax", NULL), 0);
      if (error == NULL)
        return;
      g_clear_error (&error);
    }
  arv_camera_get_sensor_size (arv, &sensor_width, &sensor_height, &error);
  if (arv_camera_is_binning_available (arv, NULL))
    arv_camera_get_binning (arv, &dx, &dy, NULL);
  *width = (guint) MAX (sensor_width, 0) / (guint) MAX (dx, 1);
  *height = (guint) MAX (sensor_height, 0) / (guint) MAX (dy, 1);
}

/* The frame that a recording of @arv starting now takes, whole. Empty
 * with a format zel cannot describe. */
static void
aravis_describe_device (ArvCamera *arv,
                        ZelFrame  *whole)
{
  ZelPixelFormat format;
  guint bits = 0, width = 0, height = 0;

  zel_frame_init (whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  if (!format_from_genicam (arv_camera_get_pixel_format (arv, NULL), &format, &bits))
    return;
  aravis_whole_size (arv, &width, &height);
  zel_frame_init (whole, format, width, height);
  whole->bits = bits;
}

/* The frame that a recording starting now takes, whole; under @lock.
 * Empty without a device. */
static void
aravis_describe_whole (ZelAravisCamera *self,
                       ZelFrame        *whole)
{
  ArvCamera *arv = aravis_for_reading (self);

  zel_frame_init (whole, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  if (arv != NULL)
    aravis_describe_device (arv, whole);
}

/* The frame-start trigger as the host names its modes. */
static ZelCameraTriggerMode
aravis_get_trigger_mode (ArvCamera *arv)
{
  g_autoptr (GError) error = NULL;

  if (!aravis_has_feature (arv, "TriggerMode"))
    return ZEL_CAMERA_TRIGGER_MODE_AUTO;
  if (aravis_has_feature (arv, "TriggerSelector"))
    arv_camera_set_string (arv, "TriggerSelector", "FrameStart", &error);
  g_clear_error (&error);
  const char *mode = arv_camera_get_string (arv, "TriggerMode", &error);
  if (mode == NULL || g_strcmp0 (mode, "On") != 0)
    return ZEL_CAMERA_TRIGGER_MODE_AUTO;
  const char *source = arv_camera_get_trigger_source (arv, NULL);
  return g_strcmp0 (source, "Software") == 0 ? ZEL_CAMERA_TRIGGER_MODE_SOFTWARE
                                             : ZEL_CAMERA_TRIGGER_MODE_EXTERNAL;
}

static void
aravis_set_trigger_mode (ArvCamera           *arv,
                         ZelCameraTriggerMode mode,
                         GError             **error)
{
  if (mode == ZEL_CAMERA_TRIGGER_MODE_AUTO)
    {
      if (aravis_has_feature (arv, "TriggerMode"))
        arv_camera_clear_triggers (arv, error);
      return;
    }
  if (mode == ZEL_CAMERA_TRIGGER_MODE_SOFTWARE)
    {
      if (!arv_camera_is_software_trigger_supported (arv, NULL))
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                     "the device has no software trigger");
      else
        arv_camera_set_trigger (arv, "Software", error);
      return;
    }

  /* An external trigger: the device's first line. */
  guint n_sources = 0;
  g_autofree const char **sources = arv_camera_dup_available_trigger_sources (arv, &n_sources, NULL);
  const char *line = NULL;
  for (guint i = 0; i < n_sources && line == NULL; i++)
    if (g_str_has_prefix (sources[i], "Line"))
      line = sources[i];
  for (guint i = 0; i < n_sources && line == NULL; i++)
    if (g_strcmp0 (sources[i], "Software") != 0)
      line = sources[i];
  if (line == NULL)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                 "the device has no external trigger source");
  else
    arv_camera_set_trigger (arv, line, error);
}

/* The frame rate feature, without arv_camera_set_frame_rate(), which
 * also switches the trigger off. */
static void
aravis_set_frame_rate (ArvCamera *arv,
                       gdouble    rate,
                       GError   **error)
{
  if (aravis_has_feature (arv, "AcquisitionFrameRateEnable"))
    {
      arv_camera_set_boolean (arv, "AcquisitionFrameRateEnable", TRUE, error);
      if (error != NULL && *error != NULL)
        return;
    }
  if (aravis_has_feature (arv, "AcquisitionFrameRate"))
    arv_camera_set_float (arv, "AcquisitionFrameRate", rate, error);
  else if (aravis_has_feature (arv, "AcquisitionFrameRateAbs"))
    arv_camera_set_float (arv, "AcquisitionFrameRateAbs", rate, error);
  else
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                 "the device has no frame rate feature");
}

static GValueArray *
aravis_binnings (ArvCamera *arv,
                 gboolean   horizontal)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *list = g_value_array_new (0);
  GValue element = G_VALUE_INIT;
  gint min = 1, max = 1, step = 1;
  g_autoptr (GError) error = NULL;

  g_value_init (&element, G_TYPE_UINT);
  if (arv != NULL && arv_camera_is_binning_available (arv, NULL))
    {
      if (horizontal)
        {
          arv_camera_get_x_binning_bounds (arv, &min, &max, &error);
          step = arv_camera_get_x_binning_increment (arv, NULL);
        }
      else
        {
          arv_camera_get_y_binning_bounds (arv, &min, &max, &error);
          step = arv_camera_get_y_binning_increment (arv, NULL);
        }
      if (error != NULL)
        min = max = 1;
    }
  min = MAX (min, 1);
  step = MAX (step, 1);
  /* A device's bounds are its own: at most a screenful of them. */
  for (gint binning = min; binning <= max && list->n_values < 64; binning += step)
    {
      g_value_set_uint (&element, (guint) binning);
      g_value_array_append (list, &element);
    }
  g_value_unset (&element);
  return list;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

static gchar **
aravis_list_devices (void)
{
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&aravis_system_lock);

  arv_update_device_list ();
  const guint n = arv_get_n_devices ();
  gchar **ids = g_new0 (gchar *, n + 1);

  for (guint i = 0; i < n; i++)
    ids[i] = g_strdup (arv_get_device_id (i));
  return ids;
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
  shared->lock.lock ();
  const gboolean later = aravis_widen_id (shared, raw, &frame->camera_frame_id);
  shared->lock.unlock ();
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
      shared->lock.lock ();
      while (delivery->running.load () && !shared->lost.load () &&
             (buffer = arv_stream_try_pop_buffer (delivery->stream)) == NULL)
        shared->changed.wait (shared->lock);
      shared->lock.unlock ();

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
static void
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
static void
aravis_end_stream (ZelAravisCamera *self,
                   gboolean         close_device,
                   gint64           wait_us)
{
  if (self->stream != NULL && ARV_IS_GV_STREAM (self->stream))
    {
      guint64 resent = 0, missing = 0;

      arv_gv_stream_get_statistics (ARV_GV_STREAM (self->stream), &resent, &missing);
      self->packets_missing = missing;
    }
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

static void
aravis_start_recording (ZelCamera *camera,
                        GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  GError *local = NULL;
  gboolean asynchronous = FALSE;

  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The GenICam camera is recording already");
      return;
    }
  aravis_end_thread (self, FALSE);
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);

  g_rec_mutex_lock (&self->lock);
  aravis_end_stream (self, FALSE, aravis_answer_us (self));
  if (!aravis_ready (self, error))
    {
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  ArvCamera *arv = self->arv;

  aravis_describe_device (arv, &self->whole);
  if (self->whole.width == 0)
    {
      g_autoptr (GError) format_error = NULL;
      const char *name = arv_camera_get_pixel_format_as_string (arv, &format_error);

      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "%s sends %s, a pixel format that zel does not describe; set "
                   "“pixel-format” to mono8, mono16 or a Bayer format",
                   aravis_device_name (self), name != NULL ? name : "an unknown pixel format");
      g_rec_mutex_unlock (&self->lock);
      return;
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
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  aravis_configure_stream (self, stream, payload);

  /* A GigE Vision packet carries its IP, UDP and stream headers, 36
   * bytes, before the image's. */
  const guint packet_size = arv_camera_is_gv_device (arv)
                            ? arv_camera_gv_get_packet_size (arv, NULL) : 0;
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
  self->shared->lock.lock ();
  self->shared->have_id = FALSE;
  self->shared->lock.unlock ();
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
          g_rec_mutex_unlock (&self->lock);
          return;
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
      g_rec_mutex_unlock (&self->lock);
      aravis_end_thread (self, FALSE);
      g_rec_mutex_lock (&self->lock);
      aravis_end_stream (self, FALSE, aravis_answer_us (self));
      g_rec_mutex_unlock (&self->lock);
      return;
    }
  self->recording = TRUE;
  g_rec_mutex_unlock (&self->lock);
}

/* How long a drop waits for the device as it lets it go; the rest goes on
 * in the background. */
static constexpr gint64 aravis_drop_wait_us = 50 * 1000;

static void
aravis_stop_recording (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  aravis_end_thread (self, FALSE);
  g_rec_mutex_lock (&self->lock);
  aravis_end_stream (self, FALSE, self->dropping ? MIN (aravis_answer_us (self), aravis_drop_wait_us)
                                                 : aravis_answer_us (self));
  self->recording = FALSE;
  g_rec_mutex_unlock (&self->lock);
}

/* A grab that got no frame: the device went away, or no frame came in
 * time. The device's answer takes at most the timeout, and half a
 * second. */
static gboolean
aravis_no_frame (ZelAravisCamera *self,
                 GError         **error)
{
  g_autoptr (GError) reason = NULL;

  g_rec_mutex_lock (&self->lock);
  g_autofree gchar *name = g_strdup (aravis_device_name (self));
  const gboolean answers = aravis_answers (self, MIN (aravis_answer_us (self), G_USEC_PER_SEC / 2),
                                           &reason);
  g_rec_mutex_unlock (&self->lock);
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

static gboolean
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
      shared->lock.lock ();
      for (;;)
        {
          interrupted = shared->flushing;
          if (interrupted || (buffer = arv_stream_try_pop_buffer (stream)) != NULL ||
              shared->lost.load ())
            break;
          if (shared->changed.wait_until (shared->lock, aravis_time_point (deadline)) ==
              std::cv_status::timeout)
            {
              buffer = arv_stream_try_pop_buffer (stream);
              break;
            }
        }
      shared->lock.unlock ();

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
static void
aravis_unlock (ZelCamera *camera)
{
  AravisShared *shared = ((ZelAravisCamera *) camera)->shared;

  shared->lock.lock ();
  shared->flushing = TRUE;
  shared->changed.notify_all ();
  shared->lock.unlock ();
}

static void
aravis_unlock_stop (ZelCamera *camera)
{
  AravisShared *shared = ((ZelAravisCamera *) camera)->shared;

  shared->lock.lock ();
  shared->flushing = FALSE;
  shared->lock.unlock ();
}

static void
aravis_trigger (ZelCamera *camera,
                GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;

  g_rec_mutex_lock (&self->lock);
  if (aravis_open (self, error))
    {
      g_autofree gchar *what = g_strdup_printf ("%s did not take the software trigger",
                                                aravis_device_name (self));

      aravis_call_device (self, aravis_answer_us (self), what,
                          [] (ArvCamera *arv, AravisOutcome *outcome) {
                            arv_camera_software_trigger (arv, &outcome->error);
                            return outcome->error == NULL;
                          }, NULL, error);
    }
  g_rec_mutex_unlock (&self->lock);
}

static void
aravis_flush (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;

  g_rec_mutex_lock (&self->lock);
  ArvStream *stream = self->stream != NULL ? (ArvStream *) g_object_ref (self->stream) : NULL;
  const AravisBlocks blocks = self->blocks;
  g_rec_mutex_unlock (&self->lock);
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

static gboolean
aravis_get_temperature (ZelCamera *camera,
                        gdouble   *celsius,
                        GError   **error)
{
  auto *self = (ZelAravisCamera *) camera;
  gboolean read = FALSE;

  g_rec_mutex_lock (&self->lock);
  if (aravis_open (self, error))
    {
      g_autofree gchar *what = g_strdup_printf ("%s did not give its temperature",
                                                aravis_device_name (self));
      AravisOutcome outcome;

      /* NAN without a sensor. */
      read = aravis_call_device (self, aravis_answer_us (self), what,
                                 [] (ArvCamera *arv, AravisOutcome *result) {
                                   result->value = NAN;
                                   if (!aravis_has_feature (arv, "DeviceTemperature"))
                                     return TRUE;
                                   result->value = arv_camera_get_float (arv, "DeviceTemperature",
                                                                         &result->error);
                                   return result->error == NULL;
                                 }, &outcome, error);
      if (read && isnan (outcome.value))
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                       "%s has no temperature sensor (no feature “DeviceTemperature”)",
                       aravis_device_name (self));
          read = FALSE;
        }
      else if (read)
        *celsius = outcome.value;
    }
  g_rec_mutex_unlock (&self->lock);
  return read;
}

static void
aravis_get_sensor_layout (ZelCamera *camera,
                         ZelFrame  *layout)
{
  auto *self = (ZelAravisCamera *) camera;

  g_rec_mutex_lock (&self->lock);
  if (self->recording)
    *layout = self->whole;
  else
    aravis_describe_whole (self, layout);
  g_rec_mutex_unlock (&self->lock);
}

static gsize
aravis_get_recording_frame_size (ZelCamera *camera)
{
  auto *self = (ZelAravisCamera *) camera;
  ZelFrame whole;
  gint x = 0, y = 0, width = 0, height = 0;

  g_rec_mutex_lock (&self->lock);
  aravis_describe_whole (self, &whole);
  if (self->arv != NULL)
    arv_camera_get_region (self->arv, &x, &y, &width, &height, NULL);
  g_rec_mutex_unlock (&self->lock);
  if (whole.width == 0 || width <= 0 || height <= 0)
    return 0;
  return (gsize) height * zel_pixel_format_get_row_size (whole.format, (guint) width);
}

/* ---- Properties ---- */

static gint64
aravis_get_integer (ArvCamera   *arv,
                    const gchar *name)
{
  g_autoptr (GError) error = NULL;

  if (arv == NULL || !aravis_has_feature (arv, name))
    return 0;
  const gint64 value = arv_camera_get_integer (arv, name, &error);
  return error == NULL ? value : 0;
}

static void
aravis_get_property (GObject    *object,
                     guint       property_id,
                     GValue     *value,
                     GParamSpec *pspec)
{
  auto *self = (ZelAravisCamera *) object;

  g_rec_mutex_lock (&self->lock);
  /* Properties that need no device first. */
  switch (property_id)
    {
    case PROP_DEVICE:
      g_value_set_string (value, self->device_id != NULL ? self->device_id : "");
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_DEVICES:
      g_value_take_boxed (value, aravis_list_devices ());
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_TIMEOUT:
      g_value_set_double (value, self->timeout);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_BUFFER_COUNT:
      g_value_set_uint (value, self->buffer_count);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKET_SIZE:
      g_value_set_uint (value, self->packet_size);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKET_RESEND:
      g_value_set_boolean (value, self->packet_resend);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKET_SOCKET:
      g_value_set_boolean (value, self->packet_socket);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_SOCKET_BUFFER_SIZE:
      g_value_set_uint (value, self->socket_buffer_size);
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_FRAMES_INCOMPLETE:
      g_value_set_uint64 (value, self->shared->frames_incomplete.load ());
      g_rec_mutex_unlock (&self->lock);
      return;
    case PROP_PACKETS_MISSING:
      if (self->stream != NULL && ARV_IS_GV_STREAM (self->stream))
        {
          guint64 resent = 0;
          arv_gv_stream_get_statistics (ARV_GV_STREAM (self->stream), &resent,
                                        &self->packets_missing);
        }
      g_value_set_uint64 (value, self->packets_missing);
      g_rec_mutex_unlock (&self->lock);
      return;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      g_rec_mutex_unlock (&self->lock);
      return;
    default:
      break;
    }

  /* A recording's frame stays as it started: the host reads its size for
   * every grab, and the device is not asked each time. */
  if (self->recording)
    switch (property_id)
      {
      case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
        g_value_set_uint (value, self->whole.bits);
        g_rec_mutex_unlock (&self->lock);
        return;
      case ZEL_CAMERA_PROP_SENSOR_WIDTH:
        g_value_set_uint (value, self->sensor_width);
        g_rec_mutex_unlock (&self->lock);
        return;
      case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
        g_value_set_uint (value, self->sensor_height);
        g_rec_mutex_unlock (&self->lock);
        return;
      default:
        break;
      }

  ArvCamera *arv = aravis_for_reading (self);
  g_autoptr (GError) error = NULL;

  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      if (arv == NULL)
        g_value_set_string (value, "no GenICam device");
      else
        {
          g_autofree gchar *vendor = g_strdup (arv_camera_get_vendor_name (arv, NULL));
          g_autofree gchar *model = g_strdup (arv_camera_get_model_name (arv, NULL));
          g_autofree gchar *serial = g_strdup (arv_camera_get_device_serial_number (arv, NULL));

          g_value_take_string (value, g_strdup_printf ("%s %s (%s)", vendor != NULL ? vendor : "",
                                                       model != NULL ? model : "",
                                                       serial != NULL ? serial : ""));
        }
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
      {
        gint width = 0, height = 0;

        if (arv != NULL)
          arv_camera_get_sensor_size (arv, &width, &height, &error);
        g_value_set_uint (value, (guint) MAX (property_id == ZEL_CAMERA_PROP_SENSOR_WIDTH
                                              ? width : height, 0));
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
    case PROP_PIXEL_FORMAT:
      {
        ZelPixelFormat format = ZEL_PIXEL_FORMAT_MONO8;
        guint bits = 0;

        if (arv != NULL)
          format_from_genicam (arv_camera_get_pixel_format (arv, NULL), &format, &bits);
        if (property_id == PROP_PIXEL_FORMAT)
          g_value_set_enum (value, format);
        else
          g_value_set_uint (value, bits);
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
      {
        gint dx = 1, dy = 1;

        if (arv != NULL && arv_camera_is_binning_available (arv, NULL))
          arv_camera_get_binning (arv, &dx, &dy, &error);
        g_value_set_uint (value, (guint) MAX (property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING
                                              ? dx : dy, 1));
      }
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS:
      g_value_take_boxed (value, aravis_binnings (arv, property_id ==
                                                  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS));
      break;
    case ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE:
    case PROP_FRAME_RATE_MIN:
    case PROP_FRAME_RATE:
      {
        gdouble min = 0, max = 0, rate = 0;

        if (arv != NULL && arv_camera_is_frame_rate_available (arv, NULL))
          {
            arv_camera_get_frame_rate_bounds (arv, &min, &max, NULL);
            rate = arv_camera_get_frame_rate (arv, NULL);
          }
        g_value_set_float (value, (gfloat) (property_id == PROP_FRAME_RATE ? rate
                                            : property_id == PROP_FRAME_RATE_MIN ? min : max));
      }
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      g_value_set_enum (value, arv != NULL ? aravis_get_trigger_mode (arv)
                                           : ZEL_CAMERA_TRIGGER_MODE_AUTO);
      break;
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
      g_value_set_double (value, arv != NULL && arv_camera_is_exposure_time_available (arv, NULL)
                                 ? arv_camera_get_exposure_time (arv, NULL) / 1e6 : 0.0);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "OffsetX"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "OffsetY"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "Width"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      g_value_set_uint (value, (guint) CLAMP (aravis_get_integer (arv, "Height"), 0, 65535));
      break;
    case ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER:
      g_value_set_uint (value, arv != NULL
                        ? (guint) CLAMP (arv_camera_get_width_increment (arv, NULL), 1, 65535) : 1);
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER:
      g_value_set_uint (value, arv != NULL
                        ? (guint) CLAMP (arv_camera_get_height_increment (arv, NULL), 1, 65535) : 1);
      break;
    case PROP_FEATURE:
      g_value_set_string (value, self->feature != NULL ? self->feature : "");
      break;
    case PROP_FEATURE_VALUE:
      if (arv == NULL || self->feature == NULL)
        g_value_set_string (value, "");
      else if (self->command_text != NULL)
        g_value_set_string (value, self->command_text);
      else
        {
          g_autofree gchar *text = aravis_feature_text (arv, self->feature, &error);

          g_value_set_string (value, text != NULL ? text : "");
        }
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
  g_rec_mutex_unlock (&self->lock);
}

/* Opens the device that @id names, keeping the one open when it cannot. */
static gboolean
aravis_set_device (ZelAravisCamera *self,
                   const gchar     *id,
                   GError         **error)
{
  if (self->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The GenICam camera cannot change its device during a recording; it stays "
                   "“%s”", self->device_id != NULL ? self->device_id : "");
      return FALSE;
    }
  if (g_strcmp0 (id != NULL ? id : "", self->device_id != NULL ? self->device_id : "") == 0 &&
      self->arv != NULL)
    return TRUE;

  /* The device may be the one open already, under another spelling of
   * its id: it is let go first, and taken up again on failure. */
  g_autofree gchar *previous = g_strdup (self->device_id);
  g_autoptr (GError) open_error = NULL;

  aravis_close (self);
  g_clear_pointer (&self->silent_reason, g_free);
  g_free (self->device_id);
  self->device_id = g_strdup (id);
  if (aravis_open (self, &open_error))
    return TRUE;

  g_free (self->device_id);
  self->device_id = g_steal_pointer (&previous);
  self->open_tried = FALSE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
               "%s; the camera keeps its device “%s”", open_error->message,
               self->device_id != NULL ? self->device_id : "");
  return FALSE;
}

/* Chooses the feature that "feature-value" reads and writes; a name
 * that the device does not know is refused, and the choice stays. */
static gboolean
aravis_choose_feature (ZelAravisCamera *self,
                       const gchar     *name,
                       GError         **error)
{
  if (name == NULL || name[0] == '\0')
    {
      g_clear_pointer (&self->feature, g_free);
      g_clear_pointer (&self->command_text, g_free);
      return TRUE;
    }
  ArvCamera *arv = aravis_for_writing (self, "feature", error);
  if (arv == NULL)
    return FALSE;
  if (arv_device_get_feature (arv_camera_get_device (arv), name) == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "%s has no feature “%s” (arv-tool-0.8 features lists them); “feature” stays "
                   "“%s”", aravis_device_name (self), name,
                   self->feature != NULL ? self->feature : "");
      return FALSE;
    }
  g_free (self->feature);
  self->feature = g_strdup (name);
  g_clear_pointer (&self->command_text, g_free);
  return TRUE;
}

/*
 * Features that a recording holds as it started, by their names in the
 * standard feature naming convention of GenICam: those that shape the
 * frames the stream's buffers were made for (size, format, place on the
 * sensor, binning, decimation, chunks, packets), and those of the
 * acquisition that the recording runs. A feature whose value any of them
 * follows from (the device's description names it in their value,
 * formula or invalidators) is held too.
 */
static const char *const aravis_frame_features[] = {
  "Width", "Height", "OffsetX", "OffsetY", "PixelFormat", "PixelSize", "PixelCoding",
  "BinningHorizontal", "BinningVertical", "DecimationHorizontal", "DecimationVertical",
  "LinePitch", "RegionMode", "RegionDestination", "ComponentEnable", "ImageComponentEnable",
  "ChunkModeActive", "ChunkEnable", "PayloadSize", "GevSCPSPacketSize",
  "DeviceStreamChannelPacketSize",
};
static const char *const aravis_acquisition_features[] = {
  "AcquisitionStart", "AcquisitionStop", "AcquisitionAbort", "AcquisitionMode", "TLParamsLocked",
};

/* Whether @node's value follows from @target: @target is @node, or a node
 * that @node's value, variables or invalidators name, at any depth. */
static gboolean
aravis_node_follows (ArvGcNode  *node,
                     ArvGcNode  *target,
                     GHashTable *seen)
{
  if (node == target)
    return TRUE;
  if (!g_hash_table_add (seen, node))
    return FALSE;
  for (ArvDomNode *child = arv_dom_node_get_first_child (ARV_DOM_NODE (node)); child != NULL;
       child = arv_dom_node_get_next_sibling (child))
    {
      if (!ARV_IS_GC_PROPERTY_NODE (child))
        continue;
      switch (arv_gc_property_node_get_node_type (ARV_GC_PROPERTY_NODE (child)))
        {
        case ARV_GC_PROPERTY_NODE_TYPE_P_VALUE:
        case ARV_GC_PROPERTY_NODE_TYPE_P_VARIABLE:
        case ARV_GC_PROPERTY_NODE_TYPE_P_INVALIDATOR:
          {
            ArvGcNode *linked = arv_gc_property_node_get_linked_node (ARV_GC_PROPERTY_NODE (child));

            if (linked != NULL && aravis_node_follows (linked, target, seen))
              return TRUE;
          }
          break;
        default:
          break;
        }
    }
  return FALSE;
}

/* Why the feature @name does not change during a recording, or NULL if
 * it may. */
static const gchar *
aravis_held_by_recording (ArvCamera   *arv,
                          const gchar *name)
{
  ArvDevice *device = arv_camera_get_device (arv);
  ArvGcNode *target = arv_device_get_feature (device, name);
  g_autoptr (GHashTable) seen = g_hash_table_new (NULL, NULL);

  if (target == NULL)
    return NULL;
  for (const char *feature : aravis_frame_features)
    {
      ArvGcNode *node = arv_device_get_feature (device, feature);

      if (node != NULL && aravis_node_follows (node, target, seen))
        return "it changes the frames that the stream was made for (their size, format or "
               "region)";
      g_hash_table_remove_all (seen);
    }
  for (const char *feature : aravis_acquisition_features)
    if (g_strcmp0 (name, feature) == 0)
      return "the recording runs the acquisition";
  return NULL;
}

static gboolean
aravis_set_feature_value (ZelAravisCamera *self,
                          const gchar     *text,
                          GError         **error)
{
  if (self->feature == NULL)
    {
      g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                           "Set “feature” to the GenICam feature's name before “feature-value”");
      return FALSE;
    }
  ArvCamera *arv = aravis_for_writing (self, "feature-value", error);
  if (arv == NULL)
    return FALSE;
  const gchar *held = self->recording ? aravis_held_by_recording (arv, self->feature) : NULL;
  if (held != NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The GenICam camera cannot write “%s” during a recording: %s; stop the "
                   "recording first", self->feature, held);
      return FALSE;
    }
  GError *device_error = NULL;
  ArvGcNode *node = arv_device_get_feature (arv_camera_get_device (arv), self->feature);
  aravis_set_feature_text (arv, self->feature, text != NULL ? text : "", &device_error);
  if (!aravis_check_write (self, self->feature, device_error, error))
    return FALSE;
  /* A command has no value: it reads back what executed it. */
  if (ARV_IS_GC_COMMAND (node))
    {
      g_free (self->command_text);
      self->command_text = g_strdup (text);
    }
  return TRUE;
}

/* Writes one of the camera's properties; a refusal says why in @error. */
static gboolean
aravis_write (ZelAravisCamera *self,
              guint            property_id,
              const GValue    *value,
              GParamSpec      *pspec,
              GError         **failure)
{
  GError *error = NULL;
  gboolean written = TRUE;

  g_autoptr (GRecMutexLocker) locker = g_rec_mutex_locker_new (&self->lock);
  switch (property_id)
    {
    case PROP_DEVICE:
      written = aravis_set_device (self, g_value_get_string (value), failure);
      break;
    case PROP_TIMEOUT:
      self->timeout = g_value_get_double (value);
      break;
    case PROP_BUFFER_COUNT:
      self->buffer_count = g_value_get_uint (value);
      break;
    case PROP_PACKET_SIZE:
      self->packet_size = g_value_get_uint (value);
      break;
    case PROP_PACKET_RESEND:
      self->packet_resend = g_value_get_boolean (value);
      break;
    case PROP_PACKET_SOCKET:
      self->packet_socket = g_value_get_boolean (value);
      break;
    case PROP_SOCKET_BUFFER_SIZE:
      self->socket_buffer_size = g_value_get_uint (value);
      break;
    case PROP_FEATURE:
      written = aravis_choose_feature (self, g_value_get_string (value), failure);
      break;
    case PROP_FEATURE_VALUE:
      written = aravis_set_feature_value (self, g_value_get_string (value), failure);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
    case ZEL_CAMERA_PROP_ROI_X:
    case ZEL_CAMERA_PROP_ROI_Y:
    case ZEL_CAMERA_PROP_ROI_WIDTH:
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
    case PROP_PIXEL_FORMAT:
      {
        /* The stream's buffers hold frames of the size it started with. */
        if (self->recording)
          {
            g_set_error (failure, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                         "The GenICam camera cannot change “%s” during a recording", pspec->name);
            written = FALSE;
            break;
          }
        ArvCamera *arv = aravis_for_writing (self, pspec->name, failure);
        if (arv == NULL)
          {
            written = FALSE;
            break;
          }
        if (property_id == PROP_PIXEL_FORMAT)
          arv_camera_set_pixel_format (arv, format_to_genicam ((ZelPixelFormat)
                                                               g_value_get_enum (value)), &error);
        else if (property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING ||
                 property_id == ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING)
          {
            if (!arv_camera_is_binning_available (arv, NULL))
              g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                           "the device cannot bin");
            else
              arv_camera_set_integer (arv, property_id == ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING
                                      ? "BinningHorizontal" : "BinningVertical",
                                      g_value_get_uint (value), &error);
          }
        else
          {
            const gchar *feature = property_id == ZEL_CAMERA_PROP_ROI_X ? "OffsetX"
                                   : property_id == ZEL_CAMERA_PROP_ROI_Y ? "OffsetY"
                                   : property_id == ZEL_CAMERA_PROP_ROI_WIDTH ? "Width" : "Height";
            if (!aravis_has_feature (arv, feature))
              g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                           "the device has no feature “%s”", feature);
            else
              arv_camera_set_integer (arv, feature, g_value_get_uint (value), &error);
          }
        written = aravis_check_write (self, pspec->name, error, failure);
      }
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
    case PROP_FRAME_RATE:
      {
        ArvCamera *arv = aravis_for_writing (self, pspec->name, failure);
        if (arv == NULL)
          {
            written = FALSE;
            break;
          }
        if (property_id == ZEL_CAMERA_PROP_TRIGGER_MODE)
          aravis_set_trigger_mode (arv, (ZelCameraTriggerMode) g_value_get_enum (value), &error);
        else if (property_id == PROP_FRAME_RATE)
          aravis_set_frame_rate (arv, g_value_get_float (value), &error);
        else if (!arv_camera_is_exposure_time_available (arv, NULL))
          g_set_error (&error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                       "the device has no exposure time");
        else
          arv_camera_set_exposure_time (arv, g_value_get_double (value) * 1e6, &error);
        written = aravis_check_write (self, pspec->name, error, failure);
      }
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (self, property_id, pspec);
      break;
    }
  return written;
}

/* A plain property write warns with the reason of a refusal. */
static void
aravis_set_property (GObject      *object,
                     guint         property_id,
                     const GValue *value,
                     GParamSpec   *pspec)
{
  g_autoptr (GError) error = NULL;

  if (!aravis_write ((ZelAravisCamera *) object, property_id, value, pspec, &error) &&
      error != NULL)
    g_warning ("%s", error->message);
}

/* The settings call hears the reason of a refusal as its error. */
static gboolean
aravis_set_value (ZelCamera    *camera,
                  GParamSpec   *pspec,
                  const GValue *value,
                  GError      **error)
{
  /* A base property that the camera takes over comes as the base's. */
  const bool own = pspec->owner_type == ZEL_TYPE_ARAVIS_CAMERA ||
                   std::find (std::begin (aravis_overrideables), std::end (aravis_overrideables),
                              pspec->param_id) != std::end (aravis_overrideables);
  if (!own)
    return ZEL_CAMERA_CLASS (zel_aravis_camera_parent_class)->set_value (camera, pspec, value,
                                                                       error);
  if (!aravis_write ((ZelAravisCamera *) camera, pspec->param_id, value, pspec, error))
    return FALSE;
  g_object_notify_by_pspec (G_OBJECT (camera), pspec);
  return TRUE;
}

/* The host stops a recording as the camera is dropped: that stop, too,
 * does not wait for the device. */
static void
aravis_dispose (GObject *object)
{
  auto *self = (ZelAravisCamera *) object;

  g_rec_mutex_lock (&self->lock);
  self->dropping = TRUE;
  g_rec_mutex_unlock (&self->lock);
  G_OBJECT_CLASS (zel_aravis_camera_parent_class)->dispose (object);
}

static void
aravis_finalize (GObject *object)
{
  auto *self = (ZelAravisCamera *) object;

  /* Dropped from inside its own callback: the thread is let go. */
  aravis_end_thread (self, TRUE);
  /* A drop does not wait for the device: what it says to it as it lets
   * go goes on in the background, past a short wait. */
  g_rec_mutex_lock (&self->lock);
  aravis_end_stream (self, TRUE, MIN (aravis_answer_us (self), aravis_drop_wait_us));
  g_rec_mutex_unlock (&self->lock);
  shared_unref (self->shared);
  g_free (self->silent_reason);
  g_free (self->device_id);
  g_free (self->feature);
  g_free (self->command_text);
  g_rec_mutex_clear (&self->lock);
  G_OBJECT_CLASS (zel_aravis_camera_parent_class)->finalize (object);
}

static void
zel_aravis_camera_class_init (ZelAravisCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  object_class->get_property = aravis_get_property;
  object_class->set_property = aravis_set_property;
  object_class->dispose = aravis_dispose;
  object_class->finalize = aravis_finalize;
  camera_class->start_recording = aravis_start_recording;
  camera_class->stop_recording = aravis_stop_recording;
  camera_class->capture_frame = aravis_capture_frame;
  camera_class->trigger = aravis_trigger;
  camera_class->flush = aravis_flush;
  camera_class->get_temperature = aravis_get_temperature;
  camera_class->get_sensor_layout = aravis_get_sensor_layout;
  camera_class->set_value = aravis_set_value;
  camera_class->get_recording_frame_size = aravis_get_recording_frame_size;
  camera_class->unlock = aravis_unlock;
  camera_class->unlock_stop = aravis_unlock_stop;

  for (guint id : aravis_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  g_object_class_install_property (object_class, PROP_DEVICE,
    g_param_spec_string ("device", "Device",
                         "Aravis's id of the GenICam device to drive (as arv-tool-0.8 lists it); "
                         "empty for the first found", "", rw));
  g_object_class_install_property (object_class, PROP_DEVICES,
    g_param_spec_boxed ("devices", "Devices", "Ids of the GenICam devices that Aravis finds now",
                        G_TYPE_STRV, ro));
  g_object_class_install_property (object_class, PROP_PIXEL_FORMAT,
    g_param_spec_enum ("pixel-format", "Pixel format", "How the device sends its pixels",
                       zel_pixel_format_get_type (), ZEL_PIXEL_FORMAT_MONO8, rw));
  g_object_class_install_property (object_class, PROP_FRAME_RATE,
    g_param_spec_float ("frame-rate", "Frame rate",
                        "Number of frames per second that the device takes without a trigger",
                        0.0f, G_MAXFLOAT, 0.0f, rw));
  g_object_class_install_property (object_class, PROP_FRAME_RATE_MIN,
    g_param_spec_float ("frame-rate-min", "Least frame rate",
                        "Least number of frames per second the device takes", 0.0f, G_MAXFLOAT,
                        0.0f, ro));
  g_object_class_install_property (object_class, PROP_FEATURE,
    g_param_spec_string ("feature", "GenICam feature",
                         "Name of the device's GenICam feature that “feature-value” reads and "
                         "writes, as arv-tool-0.8 names it", "", rw));
  g_object_class_install_property (object_class, PROP_FEATURE_VALUE,
    g_param_spec_string ("feature-value", "GenICam feature value",
                         "The value of the feature that “feature” names, as text; a write to "
                         "a command executes it", "", rw));
  g_object_class_install_property (object_class, PROP_TIMEOUT,
    g_param_spec_double ("timeout", "Grab timeout",
                         "Seconds a grab waits for a frame, and a call for the device's "
                         "answer; 0: four frame periods and the exposure, at least 1",
                         0.0, 3600.0, 0.0, rw));
  g_object_class_install_property (object_class, PROP_BUFFER_COUNT,
    g_param_spec_uint ("buffer-count", "Buffer count",
                       "Frames the stream holds for the consumer, read at the start", 2, 1024, 8,
                       rw));
  g_object_class_install_property (object_class, PROP_PACKET_SIZE,
    g_param_spec_uint ("packet-size", "Packet size",
                       "Bytes of a GigE Vision stream packet; 0: the largest the link carries, "
                       "negotiated at the start", 0, 65535, 0, rw));
  g_object_class_install_property (object_class, PROP_PACKET_RESEND,
    g_param_spec_boolean ("packet-resend", "Packet resend",
                          "Whether lost GigE Vision packets are asked for again", TRUE, rw));
  g_object_class_install_property (object_class, PROP_PACKET_SOCKET,
    g_param_spec_boolean ("packet-socket", "Packet socket",
                          "Whether GigE Vision frames are received through Aravis's packet "
                          "socket, which takes less processor time but needs root and sees "
                          "nothing of a device on the loopback interface; read at the start",
                          FALSE, rw));
  g_object_class_install_property (object_class, PROP_SOCKET_BUFFER_SIZE,
    g_param_spec_uint ("socket-buffer-size", "Socket buffer size",
                       "Bytes of the stream socket's receive buffer; 0: four frames, at least 1 MiB "
                       "(the kernel caps it at net.core.rmem_max)",
                       0, G_MAXINT, 0, rw));
  g_object_class_install_property (object_class, PROP_FRAMES_INCOMPLETE,
    g_param_spec_uint64 ("frames-incomplete", "Incomplete frames",
                         "Frames of the last recording that lacked data", 0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_PACKETS_MISSING,
    g_param_spec_uint64 ("packets-missing", "Missing packets",
                         "GigE Vision packets of the last recording that never came", 0,
                         G_MAXUINT64, 0, ro));
}

static void
zel_aravis_camera_init (ZelAravisCamera *self)
{
  g_rec_mutex_init (&self->lock);
  self->shared = shared_new ();
  self->automatic_us = G_USEC_PER_SEC;
  self->buffer_count = 8;
  self->packet_resend = TRUE;

  ZelCamera *camera = ZEL_CAMERA (self);
  zel_camera_register_unit (camera, "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND);
  zel_camera_register_unit (camera, "frame-rate-min", ZEL_UNIT_FRAMES_PER_SECOND);
  zel_camera_register_unit (camera, "timeout", ZEL_UNIT_SECOND);
  zel_camera_register_unit (camera, "buffer-count", ZEL_UNIT_COUNT);
  zel_camera_register_unit (camera, "frames-incomplete", ZEL_UNIT_COUNT);
  zel_camera_register_unit (camera, "packets-missing", ZEL_UNIT_COUNT);
}

ZEL_PLUGIN_DEFINE ("aravis", "GenICam cameras (GigE Vision, USB3 Vision) through Aravis",
                   "LGPL-2.1-or-later");

ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_ARAVIS_CAMERA, NULL));
}
