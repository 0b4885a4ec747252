/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The faults camera: another camera ("camera", set up with
 * "camera-properties"), whose calls it passes through, with faults on
 * the way as its settings ask for them: frames dropped, duplicated,
 * reordered, delayed, cut short or corrupted, timestamps that jitter,
 * drift or wrap, frame ids that wrap, grabs that time out, starts and
 * settings that fail or come late, a device that goes away and comes
 * back. Every decision is drawn from "seed", the inner camera's frame
 * number and the kind of fault alone, so that the same settings give the
 * same faults on the same frames however fast the consumer is; every
 * fault made is a record in "injections" (JSON lines), and in the file
 * "injections-log" names.
 *
 * The frame number n counts the frames that the inner camera handed
 * over in the recording, from 0; the frames that the faults camera hands
 * on carry it as their camera frame id (wrapped at "sequence-wrap"
 * bits), so that a drop shows as a gap in #ZelFrame.sequence.
 */

#include "zel-faults-camera.h"
#include "zel-faults-draw.h"

#include "zel-stamp.h"
#include "zel-values.h"

#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <json-glib/json-glib.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <algorithm>
#include <vector>

/* The kinds of fault, as the records name them. */
enum FaultKind
{
  // These values do two jobs. The first six index FaultPlan.frame, file_frames and the rate and
  // frame-list properties, and the number itself goes into faults_draw as the kind. Moving or
  // inserting an entry changes which frames a given seed hits, and kind_names and the property ids
  // have to move with it.
  KIND_DROP,
  KIND_DUPLICATE,
  KIND_REORDER,
  KIND_DELAY,
  KIND_INCOMPLETE,
  KIND_CORRUPT,
  // The count of the kinds above, 6, is also the value of KIND_JITTER, so the numbering has no
  // hole and kind_names needs no slot for the count.
  N_FRAME_KINDS,
  KIND_JITTER = N_FRAME_KINDS,
  KIND_DRIFT,
  KIND_SEQUENCE_WRAP,
  KIND_TIMESTAMP_WRAP,
  KIND_TIMEOUT,
  KIND_FAIL_START,
  KIND_FAIL_SETTING,
  KIND_SETTING_DELAY,
  KIND_DISCONNECT,
  KIND_RECONNECT,
  // This kind and the next one only number separate series of draws. No record is made with them,
  // which is why their entries in kind_names are NULL.
  KIND_JITTER_2,     /* the second draw of a jitter's normal deviate */
  KIND_PARAMETER,    /* the draws of a fault's parameters */
  N_KINDS
};

// Indexed by FaultKind, so the order must match the enum. The first six names are also what
// faults_read_injections accepts as "kind" in an injections file.
static const gchar *const kind_names[N_KINDS] = {
  "drop", "duplicate", "reorder", "delay", "incomplete", "corrupt", "jitter", "drift",
  "sequence-wrap", "timestamp-wrap", "timeout", "fail-start", "fail-setting", "setting-delay",
  "disconnect", "reconnect", NULL, NULL,
};

// The faults camera's own ids start where the base class's end, so one comparison with
// ZEL_CAMERA_N_BASE_PROPERTIES in the property functions tells the inner camera's settings from
// our own.
enum
{
  PROP_CAMERA = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_CAMERA_PROPERTIES,
  PROP_SEED,
  // From here to PROP_CORRUPT_FRAMES the ids come in pairs, a rate and then a frame list, in the
  // order of the frame kinds. The property functions rely on it: PROP_DELAY_FRAMES lies 6 after
  // PROP_DROP_FRAMES, and 6 / 2 = 3 is KIND_DELAY. A new id inside this run would shift the kinds
  // after it.
  PROP_DROP_RATE,
  PROP_DROP_FRAMES,
  PROP_DUPLICATE_RATE,
  PROP_DUPLICATE_FRAMES,
  PROP_REORDER_RATE,
  PROP_REORDER_FRAMES,
  PROP_DELAY_RATE,
  PROP_DELAY_FRAMES,
  PROP_INCOMPLETE_RATE,
  PROP_INCOMPLETE_FRAMES,
  PROP_CORRUPT_RATE,
  PROP_CORRUPT_FRAMES,
  PROP_DELAY,
  PROP_JITTER,
  PROP_DRIFT,
  PROP_SEQUENCE_WRAP,
  PROP_TIMESTAMP_WRAP,
  PROP_TIMEOUT_RATE,
  PROP_FAIL_START_RATE,
  PROP_FAIL_SETTING_RATE,
  PROP_SETTING_DELAY,
  PROP_DISCONNECT_AT,
  PROP_RECONNECT_AFTER,
  PROP_INJECTIONS_FILE,
  PROP_INJECTIONS,
  PROP_INJECTIONS_LOG,
  N_PROPERTIES
};

/* The base properties that are the inner camera's. The faults camera
 * keeps "transfer-asynchronously" (the host reads its own) and hands it
 * to the inner camera as a recording starts. */
static constexpr guint faults_forwarded[] = {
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
  ZEL_CAMERA_PROP_DELAY_TIME,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_ROI_WIDTH_MULTIPLIER,
  ZEL_CAMERA_PROP_ROI_HEIGHT_MULTIPLIER,
  ZEL_CAMERA_PROP_HAS_STREAMING,
  ZEL_CAMERA_PROP_HAS_INTERNAL_MEMORY,
};

// Indexed by property id. The slots below PROP_CAMERA stay NULL, because the base properties are
// overridden by name and not installed from here.
static GParamSpec *faults_properties[N_PROPERTIES];

#define DEFAULT_DELAY 0.1
#define DEFAULT_CAMERA "mock"
// The code tests for a negative number and not for this exact value, since frame 0 is a valid
// frame to disconnect at. NEVER_RECONNECT is tested by its sign in the same way, where 0 means
// back at once.
#define NO_DISCONNECT (-1)
#define NEVER_RECONNECT (-1.0)

/* A frame fault: a rate and the frames named. */
struct FaultSet
{
  // The rate and the frame list add up: a frame is hit when its draw falls below the rate or when
  // its number is in the set, as faults_hits decides.
  gdouble rate = 0.0;
  // Owned by the FaultPlan in "settings" alone. Copying a FaultSet copies this pointer and not the
  // string, so the copy in "plan" has it set to NULL as a recording starts.
  gchar *text = NULL;             /* the frame list as given */
  std::set<guint64> frames;       /* from the list and the injections file */
};

/* What a recording injects, fixed as it starts. */
struct FaultPlan
{
  // The same struct serves as the live settings, which the properties write, and as the copy a
  // recording works from. A property changed while a recording runs therefore shows up in the
  // frames of the next recording.
  guint64 seed = 0;
  FaultSet frame[N_FRAME_KINDS];
  gdouble delay = DEFAULT_DELAY;
  gdouble jitter = 0.0;
  gdouble drift = 0.0;
  guint sequence_wrap = 0;
  guint timestamp_wrap = 0;
  gdouble timeout_rate = 0.0;
  gint64 disconnect_at = NO_DISCONNECT;
  // This flag and any_timing are worked out for the recording's copy when it starts. In the live
  // settings they stay FALSE, so copying the settings also resets them.
  gboolean any_frame_fault = FALSE;
  gboolean any_timing = FALSE;
};

/* A setting that the inner camera takes at @due (monotonic µs). */
struct LateSetting
{
  // Due times are compared with g_get_monotonic_time, so a change of the wall clock neither
  // hurries nor holds up a setting.
  gint64 due;
  std::string name;
  // Allocated on the heap and owned by the entry, but freed by hand: the struct has no destructor,
  // so whoever takes an entry out of the queue must unset and free the value.
  GValue *value;
};

// GObject hands out zeroed memory and runs no C++ constructors for the fields, so the C++ members
// are pointers, created in zel_faults_camera_init and deleted in zel_faults_camera_finalize.
struct _ZelFaultsCamera
{
  ZelCamera parent_instance;

  /* Guards every field but those of the running recording below. */
  std::mutex *lock;
  // Signalled after "interrupted" is set, to cut short a delay that faults_stall is waiting out.
  std::condition_variable *wake;

  gchar *camera_name;
  gchar *camera_properties;
  // Set even when the opening fails, so that faults_inner does not try the default camera again on
  // each property read. Setting "camera" still opens one afterwards.
  gboolean opened_once;           /* a camera was opened, or tried */
  ZelCamera *inner;
  // Id of the "recording-ended" connection on "inner", 0 when there is none. It belongs to the
  // inner camera held now and goes away together with it.
  gulong ended_handler;

  FaultPlan *settings;            /* as the properties say now */
  // An array of N_FRAME_KINDS sets, kept apart from the frame lists in "settings" so that a new
  // list does not wipe what the file named, nor the other way round. The two are merged as a
  // recording starts.
  std::set<guint64> *file_frames; /* per frame kind, from "injections-file" */
  gchar *injections_file;
  // These four rates and times are not part of FaultPlan. They are read at the moment they are
  // needed, so a change to the setting faults or to the reconnect time takes effect during a
  // recording too.
  gdouble fail_start_rate;
  gdouble fail_setting_rate;
  gdouble setting_delay;
  gdouble reconnect_after;

  /* The truth. */
  std::vector<std::string> *records;
  gchar *log_path;
  FILE *log;
  guint recording_index;          /* of the last start, from 0 */
  // The number of the start call, and not a frame number, is what the failed-start fault is drawn
  // from. With the same seed and rate, the third start meets the same fate in each run.
  guint64 starts;                 /* start calls, failed ones too */
  guint64 settings_made;          /* forwarded settings */

  /* The device. */
  gboolean disconnected;
  // Outlives the recording: after a reconnect, a later recording passes the same frame number
  // without losing the device again. Setting "disconnect-at" clears it.
  gboolean disconnected_once;
  gint64 reconnect_time;          /* monotonic µs, G_MAXINT64 for never */

  /* Settings on their way, late. */
  std::vector<LateSetting> *late_settings;

  /* The running recording: written as it starts, read by the one thread
   * that takes its frames (the inner camera's delivery thread, or the
   * grabs, which the host takes one at a time). */
  FaultPlan *plan;
  gboolean asynchronous;
  gboolean running;               /* under the lock */
  gboolean interrupted;           /* under the lock: a stop, an unlock */
  gboolean inner_ending;          /* under the lock: our own stop of the inner camera */
  guint64 received;               /* frames the inner camera handed over */
  // The zero point of the drift, so that the first stamped frame keeps its time and later ones
  // move in proportion to their distance from it.
  gint64 first_timestamp;
  gint64 last_wrapped_timestamp;
  // There is one slot, so one frame at most waits here. It is a frame already made, with its own
  // reference, and not the inner camera's.
  ZelFrame *held;                 /* a reordered frame, handed on after the next */
  // Grabs take one frame per call while one inner frame can yield two, as with a duplicate, so the
  // surplus waits here for the next grab.
  std::deque<ZelFrame *> *ready;  /* grabs: frames made, not yet taken */
  GCancellable *grab_cancel;
};

G_DEFINE_FINAL_TYPE (ZelFaultsCamera, zel_faults_camera, ZEL_TYPE_CAMERA)

/* ---- Decisions ---- */

static inline gboolean
faults_hits (const FaultPlan *plan,
             const FaultSet  &set,
             guint64          n,
             guint            kind)
{
  // A rate of 0 makes no draw at all. The draw depends on the seed, the frame number and the kind,
  // with no generator state carried from frame to frame, so asking twice about one frame gives the
  // same answer.
  if (set.rate > 0.0 && faults_draw (plan->seed, n, kind) < set.rate)
    return TRUE;
  return !set.frames.empty () && set.frames.count (n) > 0;
}

/* ---- Records ---- */

/* Adds a record, {"frame":N,"kind":"K","recording":R,...}: @frame is -1
 * for a fault of no frame (a start, a setting); @extra the parameters,
 * ",NAME:VALUE..." or "". */
static void
faults_record (ZelFaultsCamera *self,
               gint64           frame,
               guint            kind,
               const gchar     *extra)
{
  // Frame 12 dropped in the first recording gives {"frame":12,"kind":"drop","recording":0}. The
  // extra text is pasted in without escaping, so callers must pass valid JSON that begins with a
  // comma. Callers must not hold the lock either, because it is taken below and a std::mutex
  // cannot be locked twice by one thread.
  g_autofree gchar *line =
    g_strdup_printf ("{\"frame\":%" G_GINT64_FORMAT ",\"kind\":\"%s\",\"recording\":%u%s}", frame,
                     kind_names[kind], self->recording_index, extra != NULL ? extra : "");
  std::lock_guard<std::mutex> hold (*self->lock);

  // The list in memory and the file are written under one lock, so they hold the same lines in the
  // same order. The list grows for as long as the camera lives.
  self->records->emplace_back (line);
  if (self->log != NULL)
    {
      fputs (line, self->log);
      fputc ('\n', self->log);
      // Flushed line by line, so that someone following the file sees a fault as soon as it is
      // made, and the lines survive if the process dies.
      fflush (self->log);
    }
}

/* ---- The inner camera ---- */

static void
faults_release_inner_locked (ZelFaultsCamera *self)
{
  // The caller holds the lock. The signal handler is disconnected before the reference is dropped,
  // since others may still hold the inner camera and its signal would otherwise reach a faults
  // camera that has moved on or been freed.
  if (self->inner == NULL)
    return;
  if (self->ended_handler != 0)
    g_signal_handler_disconnect (self->inner, self->ended_handler);
  self->ended_handler = 0;
  g_clear_object (&self->inner);
}

static gboolean faults_open (ZelFaultsCamera *self,
                             const gchar     *name,
                             const gchar     *settings,
                             GError         **error);

/* The inner camera; the default one, "mock", opens when first needed. */
static ZelCamera *
faults_inner (ZelFaultsCamera *self)
{
  // Returns a new reference, or NULL, so the caller can use the camera after the lock is released.
  // The settings are copied out first because faults_open takes the lock itself. While one thread
  // opens the default camera, another that asks finds opened_once set and gets NULL.
  g_autofree gchar *settings = NULL;
  {
    std::lock_guard<std::mutex> hold (*self->lock);

    if (self->inner != NULL || self->opened_once)
      return self->inner != NULL ? (ZelCamera *) g_object_ref (self->inner) : NULL;
    self->opened_once = TRUE;
    settings = g_strdup (self->camera_properties);
  }
  g_autoptr (GError) error = NULL;
  if (!faults_open (self, DEFAULT_CAMERA, settings, &error))
    g_message ("The faults camera could not open the camera “%s”: %s", DEFAULT_CAMERA,
               error->message);
  std::lock_guard<std::mutex> hold (*self->lock);
  return self->inner != NULL ? (ZelCamera *) g_object_ref (self->inner) : NULL;
}

/* Settings as zelsrc's camera-properties take them; ';' separates them
 * too, for a value that is itself one of a list of settings. */
static gboolean
faults_apply_inner_settings (ZelCamera   *inner,
                             const gchar *settings,
                             GError     **error)
{
  if (settings == NULL || *settings == '\0')
    return TRUE;
  // "a=1;b=2" becomes "a=1 b=2". The work is done on a copy because g_strdelimit changes the
  // string in place. NULL and an empty string count as success with nothing to set.
  g_autofree gchar *spaced = g_strdup (settings);
  g_strdelimit (spaced, ";", ' ');
  return zel_camera_apply_settings (inner, spaced, error);
}

static void faults_take_late_settings (ZelFaultsCamera *self);

static void faults_on_inner_ended (ZelCamera    *inner,
                                   const GError *reason,
                                   gpointer      user_data);

static void
faults_notify_base (ZelFaultsCamera *self)
{
  // Wrapping another camera can change the value of each forwarded property, so all of them are
  // announced. It must run without the lock, because a handler that reads a property comes back
  // into code that takes it.
  for (guint id : faults_forwarded)
    g_object_notify (G_OBJECT (self), zel_camera_props[id]);
}

/* Opens @name with @settings and takes it as the inner camera, unless a
 * recording runs. */
static gboolean
faults_open (ZelFaultsCamera *self,
             const gchar     *name,
             const gchar     *settings,
             GError         **error)
{
  // The new camera is found and its settings are applied before the old one is let go, so a wrong
  // name or a refused setting leaves the camera in use untouched.
  if (name == NULL || *name == '\0')
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The faults camera needs the name of a camera to wrap");
      return FALSE;
    }
  if (zel_camera_is_recording (ZEL_CAMERA (self)))
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The faults camera cannot change its camera during a recording");
      return FALSE;
    }

  {
    std::lock_guard<std::mutex> hold (*self->lock);
    self->opened_once = TRUE;
  }
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) inner = zel_plugin_manager_get_camera (manager, name, error);
  if (inner == NULL)
    return FALSE;
  if (!faults_apply_inner_settings (inner, settings, error))
    return FALSE;

  {
    std::lock_guard<std::mutex> hold (*self->lock);

    faults_release_inner_locked (self);
    self->opened_once = TRUE;
    // The reference moves from the local variable into the field, which leaves the local NULL and
    // keeps its automatic cleanup from releasing the camera.
    self->inner = (ZelCamera *) g_steal_pointer (&inner);
    self->ended_handler = g_signal_connect (self->inner, "recording-ended",
                                            G_CALLBACK (faults_on_inner_ended), self);
    g_free (self->camera_name);
    self->camera_name = g_strdup (name);
  }
  faults_notify_base (self);
  return TRUE;
}

/* The error of a device that went away, as the GenICam camera's. */
static void
faults_set_lost (ZelFaultsCamera *self,
                 GError         **error,
                 const gchar     *when)
{
  // The name is copied under the lock, so the caller must not hold it. The text in "when" follows
  // "went away" directly, so it is either empty or starts with a space.
  g_autofree gchar *name = NULL;
  {
    std::lock_guard<std::mutex> hold (*self->lock);
    name = g_strdup (self->camera_name != NULL ? self->camera_name : "");
  }
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
               "The camera “%s” went away%s (the faults camera's disconnect)", name, when);
}

/* Whether the device is away now; a reconnect that is due comes first. */
static gboolean
faults_away (ZelFaultsCamera *self,
             GError         **error)
{
  gboolean back = FALSE, away;
  {
    std::lock_guard<std::mutex> hold (*self->lock);

    // No timer brings the device back: the first call that asks after the reconnect time finds it
    // returned, and the record is made then. With G_MAXINT64 as the time, this test does not come
    // true.
    if (self->disconnected && g_get_monotonic_time () >= self->reconnect_time)
      {
        self->disconnected = FALSE;
        back = TRUE;
      }
    away = self->disconnected;
  }
  // Recorded after the block above has released the lock, because faults_record takes it again.
  if (back)
    faults_record (self, -1, KIND_RECONNECT, NULL);
  if (away)
    faults_set_lost (self, error, "");
  return away;
}

/* ---- Frames ---- */

/* Interruptible wait of @seconds; FALSE when a stop or an unlock cut it
 * short. */
static gboolean
faults_stall (ZelFaultsCamera *self,
              gdouble          seconds)
{
  // Waiting releases the lock, so records can be made and a stop can get in while the stream
  // stands still. On the push path this blocks the delivery thread, which holds up the frames
  // behind the delayed one too.
  std::unique_lock<std::mutex> hold (*self->lock);
  // The end is a fixed point in time, so a wake-up without cause goes round the loop without
  // making the wait longer. A delay of 0.1 is 100000 µs.
  const auto until = std::chrono::steady_clock::now () +
                     std::chrono::microseconds ((gint64) (seconds * 1e6));

  while (!self->interrupted)
    if (self->wake->wait_until (hold, until) == std::cv_status::timeout)
      break;
  return !self->interrupted;
}

static void
faults_copy_meta (ZelFrame       *to,
                  const ZelFrame *from)
{
  // The names come back as a NULL-terminated array that g_auto frees. A frame without metadata may
  // give NULL, which means there is nothing to copy.
  g_auto (GStrv) names = zel_frame_get_meta_names (from);

  if (names == NULL)
    return;
  for (gchar **name = names; *name != NULL; name++)
    zel_frame_set_meta (to, *name, zel_frame_get_meta (from, *name));
}

/* The camera frame id of frame @n, and the timestamp of @inner's, with
 * the timing faults; records their wraps. */
static void
faults_describe (ZelFaultsCamera *self,
                 ZelFrame        *out,
                 const ZelFrame  *inner,
                 guint64          n)
{
  const FaultPlan *plan = self->plan;

  // Status and missing count are carried over first. faults_make overwrites them afterwards for an
  // incomplete frame, so this must run before the incomplete fault is applied.
  out->status = inner->status;
  out->missing = inner->missing;
  out->camera_frame_id = n;
  out->timestamp = inner->timestamp;
  faults_copy_meta (out, inner);
  if (!plan->any_timing)
    return;

  if (plan->sequence_wrap > 0 && plan->sequence_wrap < 64)
    {
      // With 8 bits the mask is 255: frame 255 keeps its number, frame 256 becomes 0 and is
      // recorded as a wrap, frame 300 becomes 44. Widths of 64 are kept out above because shifting
      // a 64-bit value by 64 is undefined, and that many bits would change nothing.
      out->camera_frame_id = n & ((G_GUINT64_CONSTANT (1) << plan->sequence_wrap) - 1);
      if (n > 0 && out->camera_frame_id == 0)
        faults_record (self, (gint64) n, KIND_SEQUENCE_WRAP, NULL);
    }
  // Without a timestamp there is nothing to drift, jitter or wrap. The frame keeps
  // ZEL_FRAME_TIME_NONE, and the zero point of the drift waits for the first frame that has one.
  if (inner->timestamp == ZEL_FRAME_TIME_NONE)
    return;

  // The three timing faults build on each other in this order: drift, then jitter, then the wrap.
  // The wrap comes last so that the number handed on fits its bits.
  gint64 t = inner->timestamp;
  if (self->first_timestamp == ZEL_FRAME_TIME_NONE)
    {
      self->first_timestamp = t;
      // A drift is one record for the whole recording, made with its first stamped frame, and not
      // one per frame.
      if (plan->drift != 0.0)
        {
          g_autofree gchar *extra = g_strdup_printf (",\"ppm\":%.17g", plan->drift);
          faults_record (self, (gint64) n, KIND_DRIFT, extra);
        }
    }
  if (plan->drift != 0.0)
    t = self->first_timestamp + (gint64) llround ((gdouble) (t - self->first_timestamp) *
                                                   (1.0 + plan->drift * 1e-6));
  if (plan->jitter > 0.0)
    {
      /* A normal deviate of the jitter's spread, from two draws. */
      const gdouble u1 = 1.0 - faults_draw (plan->seed, n, KIND_JITTER);
      // The Box-Muller transform: two independent uniform draws, hence two kinds, give one normal
      // deviate. Taking 1 minus the first draw turns a draw of 0 into 1, which keeps 0 out of the
      // logarithm.
      const gdouble u2 = faults_draw (plan->seed, n, KIND_JITTER_2);
      const gint64 offset = (gint64) llround (plan->jitter * 1e9 * sqrt (-2.0 * log (u1)) *
                                              cos (2.0 * G_PI * u2));
      g_autofree gchar *extra = g_strdup_printf (",\"offset\":%" G_GINT64_FORMAT, offset);

      // The jitter is added to this frame's time and not to a running sum, so errors do not build
      // up. Each stamped frame gets a record while the jitter is on, with its offset in
      // nanoseconds.
      t += offset;
      faults_record (self, (gint64) n, KIND_JITTER, extra);
    }
  if (plan->timestamp_wrap > 0 && plan->timestamp_wrap < 64)
    {
      // The mask works on the unsigned value. With 32 bits the time starts again at 0 after
      // 4294967296 ns, about 4.3 seconds, and a value smaller than the previous one is what marks
      // the wrap for the record.
      t = (gint64) ((guint64) t & ((G_GUINT64_CONSTANT (1) << plan->timestamp_wrap) - 1));
      if (self->last_wrapped_timestamp != ZEL_FRAME_TIME_NONE && t < self->last_wrapped_timestamp)
        faults_record (self, (gint64) n, KIND_TIMESTAMP_WRAP, NULL);
      self->last_wrapped_timestamp = t;
    }
  out->timestamp = t;
}

/* A frame of the faults camera for @inner's, frame @n: a copy that the
 * faults change (incomplete, corrupt), or @inner's bytes, over memory
 * that the inner camera lends for the call (@transient) or that a
 * reference keeps. */
static ZelFrame *
faults_make (ZelFaultsCamera *self,
             ZelFrame        *inner,
             guint64          n,
             gboolean         transient)
{
  // Both decisions are made before memory is chosen, because a frame that will be changed needs a
  // copy of its own while an unchanged one can share the inner camera's bytes.
  const FaultPlan *plan = self->plan;
  const gboolean incomplete = plan->any_frame_fault &&
                              faults_hits (plan, plan->frame[KIND_INCOMPLETE], n, KIND_INCOMPLETE);
  const gboolean corrupt = plan->any_frame_fault &&
                           faults_hits (plan, plan->frame[KIND_CORRUPT], n, KIND_CORRUPT);
  ZelFrameLayout layout;
  ZelFrame *out;

  zel_frame_get_layout (inner, &layout);
  if (incomplete || corrupt)
    {
      /* Never in the inner camera's memory: a copy, rows packed. */
      ZelFrame *copy = zel_frame_copy (inner);
      zel_frame_get_layout (copy, &layout);
      // The wrapper takes over the reference to the copy and releases it when the wrapper's memory
      // is freed, so the copy must not be released here as well. The kept frame below is passed on
      // in the same way.
      out = zel_frame_new_wrapped (&layout, copy->data, copy->size,
                                   (GDestroyNotify) zel_frame_unref, copy);
    }
  else if (transient)
    out = zel_frame_new_transient (&layout, inner->data, inner->size);
  else
    {
      ZelFrame *kept = zel_frame_keep (inner);
      out = zel_frame_new_wrapped (&layout, kept->data, kept->size,
                                   (GDestroyNotify) zel_frame_unref, kept);
    }
  if (out == NULL)
    return NULL;
  faults_describe (self, out, inner, n);

  guint8 *bytes = out->data;
  if (corrupt && out->size > 0)
    {
      /* Bits flipped below the stamp's rows, where there are any: a
       * link's silent corruption, which the frame's status does not
       * show. */
      const gsize row = zel_frame_get_row_size (out);
      // The start is the first byte below the stamp's rows, so a reader of the stamp can still
      // tell which frame it was. When the frame is no taller than those rows, the flips may land
      // anywhere in it.
      const gsize start = out->height > ZEL_STAMP_END_ROW && row > 0
        ? (gsize) ZEL_STAMP_END_ROW * out->stride : 0;
      const gsize span = out->size - start;
      // A draw of 0.5 gives 1 + 8 = 9 flips. Draws from 0 up to but not including 1 give between 1
      // and 16.
      const guint flips = 1 + (guint) (faults_draw (plan->seed, n, KIND_PARAMETER) * 16);
      GString *offsets = g_string_new (NULL);

      for (guint i = 0; i < flips; i++)
        {
          // Multiplying by 64 leaves room for the flips of one frame, so that neighbours do not
          // share draws: flip 2 of frame 3 draws as number 194, and frame 4 begins at 256. Adding
          // N_KINDS keeps these draws apart from the ones that decide whether a fault happens.
          const gdouble d = faults_draw (plan->seed, n * 64 + i, KIND_CORRUPT + N_KINDS);
          // The clamp to span - 1 keeps the offset inside the frame even if rounding pushes the
          // product up to the whole span. The bit number is limited to 7 in the same spirit.
          const gsize at = start + MIN ((gsize) (d * span), span - 1);
          const guint bit = (guint) (faults_draw (plan->seed, n * 64 + i, KIND_PARAMETER + N_KINDS) * 8);

          bytes[at] ^= (guint8) (1u << MIN (bit, 7u));
          g_string_append_printf (offsets, "%s%" G_GSIZE_FORMAT, i == 0 ? "" : ",", at);
        }
      g_autofree gchar *extra = g_strdup_printf (",\"bits\":%u,\"offsets\":[%s]", flips,
                                                 offsets->str);
      g_string_free (offsets, TRUE);
      faults_record (self, (gint64) n, KIND_CORRUPT, extra);
    }
  if (incomplete && out->size > 0)
    {
      /* The tail missing: from one row to half the frame. */
      const gsize row = MAX (zel_frame_get_row_size (out), (gsize) 1);
      // For a height of 480 a draw of 0.5 gives 0.5 * 480 / 2 = 120 rows. Very small draws round
      // down to no rows and are raised to one, so an incomplete frame loses something.
      const gsize rows = MAX ((gsize) 1, (gsize) (faults_draw (plan->seed, n, KIND_INCOMPLETE +
                                                               N_KINDS) * out->height / 2));
      // The rows of the copy are packed, so rows times row size counts real bytes back from the
      // end. The limit keeps the memset below within the buffer.
      const gsize missing = MIN (rows * row, out->size);

      // The missing tail is zeroed in the copy, and status and missing count then say so, unlike a
      // corrupt frame, whose status stays as it was.
      memset (bytes + out->size - missing, 0, missing);
      out->status = ZEL_FRAME_STATUS_INCOMPLETE;
      out->missing = missing;
      g_autofree gchar *extra = g_strdup_printf (",\"missing\":%" G_GSIZE_FORMAT, missing);
      faults_record (self, (gint64) n, KIND_INCOMPLETE, extra);
    }
  return out;
}

/* What becomes of the inner camera's frame @inner: the frames to hand
 * on, in order, into @out (none, one, two). FALSE with @error when the
 * device went away or the grab timed out. */
static gboolean
faults_process (ZelFaultsCamera          *self,
                ZelFrame                 *inner,
                gboolean                  transient,
                std::vector<ZelFrame *>  &out,
                GError                  **error)
{
  const FaultPlan *plan = self->plan;
  // Counted before any fault is decided, so dropped and timed-out frames use up a number as well,
  // and their absence shows as a gap in the ids handed on. It also keeps later decisions tied to
  // the same inner frames whatever happened to earlier ones.
  const guint64 n = self->received++;

  if (plan->disconnect_at >= 0 && n >= (guint64) plan->disconnect_at)
    {
      gboolean now = FALSE;
      gdouble after;
      {
        std::lock_guard<std::mutex> hold (*self->lock);

        after = self->reconnect_after;
        // Tested and set under one lock, so the device goes away once. The recording that loses it
        // ends here, and later frame numbers beyond this one pass as usual after a reconnect.
        if (!self->disconnected_once)
          {
            now = TRUE;
            self->disconnected_once = TRUE;
            self->disconnected = TRUE;
            // Reconnecting after 2.5 seconds is 2500000 µs from now, and a negative value means
            // never. faults_away compares against this time.
            self->reconnect_time = after < 0 ? G_MAXINT64
                                             : g_get_monotonic_time () + (gint64) (after * 1e6);
          }
      }
      if (now)
        {
          g_autofree gchar *extra = g_strdup_printf (",\"reconnect-after\":%.17g", after);

          faults_record (self, (gint64) n, KIND_DISCONNECT, extra);
          faults_set_lost (self, error, " during the recording");
          return FALSE;
        }
    }

  // Only grabs can time out, since pushed frames have no caller waiting. The inner frame has been
  // taken already and is lost: if frame 7 times out, the next grab gets frame 8.
  if (!self->asynchronous && plan->timeout_rate > 0.0 &&
      faults_draw (plan->seed, n, KIND_TIMEOUT) < plan->timeout_rate)
    {
      faults_record (self, (gint64) n, KIND_TIMEOUT, NULL);
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT,
                   "No frame came from the camera in time (the faults camera's timeout, frame %"
                   G_GUINT64_FORMAT ")", n);
      return FALSE;
    }

  if (!plan->any_frame_fault)
    {
      ZelFrame *frame = faults_make (self, inner, n, transient);
      if (frame != NULL)
        out.push_back (frame);
      return TRUE;
    }

  // The drop is decided first, so a dropped frame gets no other frame fault and no record of one.
  // TRUE with nothing in "out" tells the caller to carry on with the next frame.
  if (faults_hits (plan, plan->frame[KIND_DROP], n, KIND_DROP))
    {
      faults_record (self, (gint64) n, KIND_DROP, NULL);
      return TRUE;
    }
  // While one frame is held, another that is picked for reordering goes the normal way without a
  // record, because there is a single slot. If frame 4 is held and 5 is picked too, the order is
  // 5, 4.
  if (self->held == NULL && faults_hits (plan, plan->frame[KIND_REORDER], n, KIND_REORDER))
    {
      /* Handed on after the next frame. */
      faults_record (self, (gint64) n, KIND_REORDER, NULL);
      // Made with lasting memory whatever the caller passed, since a frame lent for the length of
      // a callback would be gone by the time the next one comes.
      self->held = faults_make (self, inner, n, FALSE);
      return TRUE;
    }
  if (faults_hits (plan, plan->frame[KIND_DELAY], n, KIND_DELAY))
    {
      g_autofree gchar *extra = g_strdup_printf (",\"delay\":%.17g", plan->delay);

      faults_record (self, (gint64) n, KIND_DELAY, extra);
      // The result is not used: when a stop cuts the wait short, the frame still goes through the
      // rest of the steps.
      faults_stall (self, plan->delay);
    }

  const gboolean duplicate = faults_hits (plan, plan->frame[KIND_DUPLICATE], n, KIND_DUPLICATE);
  // A frame that is to be duplicated must not sit on memory lent for the call, because the second
  // frame refers to the first one's bytes through a reference that may last longer.
  ZelFrame *frame = faults_make (self, inner, n, transient && !duplicate);
  if (frame == NULL)
    return TRUE;
  out.push_back (frame);
  if (duplicate)
    {
      ZelFrameLayout layout;

      faults_record (self, (gint64) n, KIND_DUPLICATE, NULL);
      zel_frame_get_layout (frame, &layout);
      // The second frame shares the first one's bytes and holds a reference to it, so no pixels
      // are copied. Its id and timestamp are the same too, which is how a consumer can recognise
      // the duplicate.
      ZelFrame *again = zel_frame_new_wrapped (&layout, frame->data, frame->size,
                                               (GDestroyNotify) zel_frame_unref,
                                               zel_frame_ref (frame));
      if (again != NULL)
        {
          again->status = frame->status;
          again->missing = frame->missing;
          again->camera_frame_id = frame->camera_frame_id;
          again->timestamp = frame->timestamp;
          faults_copy_meta (again, frame);
          out.push_back (again);
        }
    }
  // The held frame goes last, behind a duplicate as well: 4 held and 5 duplicated give 5, 5, 4. If
  // 5 is dropped, this point is not reached and 4 waits for 6, which gives 6, 4.
  if (self->held != NULL)
    out.push_back ((ZelFrame *) g_steal_pointer (&self->held));
  return TRUE;
}

/* Ends the recording for a device that went away: the inner camera
 * stops, the faults camera's recording ends with @reason. */
static void
faults_lose_device (ZelFaultsCamera *self,
                    ZelCamera       *inner,
                    const GError    *reason)
{
  {
    std::lock_guard<std::mutex> hold (*self->lock);
    // Set before the stop, so that the "recording-ended" signal the stop may bring is ignored in
    // faults_on_inner_ended, and the recording ends with the reason given here and not with the
    // inner camera's.
    self->inner_ending = TRUE;
  }
  zel_camera_stop_recording (inner, NULL);
  zel_camera_end_recording (ZEL_CAMERA (self), reason);
}

/* The inner camera's frame callback, on its delivery thread. */
static void
faults_on_inner_frame (ZelCamera *inner,
                       ZelFrame  *frame,
                       gpointer   user_data)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (user_data);
  const FaultPlan *plan = self->plan;

  /* No fault: the inner camera's bytes, handed on as they came. */
  if (!plan->any_frame_fault && !plan->any_timing && plan->disconnect_at < 0)
    {
      ZelFrameLayout layout;

      zel_frame_get_layout (frame, &layout);
      ZelFrame *out = zel_frame_new_transient (&layout, frame->data, frame->size);
      if (out != NULL)
        {
          faults_describe (self, out, frame, self->received++);
          zel_camera_deliver_frame (ZEL_CAMERA (self), out);
          zel_frame_unref (out);
        }
      return;
    }

  std::vector<ZelFrame *> out;
  g_autoptr (GError) error = NULL;

  if (!faults_process (self, frame, TRUE, out, &error))
    {
      // When faults_process fails it has put nothing into "out", so there are no frames to release
      // here.
      faults_lose_device (self, inner, error);
      return;
    }
  for (ZelFrame *made : out)
    {
      zel_camera_deliver_frame (ZEL_CAMERA (self), made);
      // Delivering leaves our reference in place, so it is released here for each frame made,
      // while the inner camera keeps ownership of the frame it passed in.
      zel_frame_unref (made);
    }
}

/* The inner camera's recording ended by itself: so does ours, for the
 * same reason. Not for a stop of ours. */
static void
faults_on_inner_ended (ZelCamera    *inner G_GNUC_UNUSED,
                       const GError *reason,
                       gpointer      user_data)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (user_data);
  {
    // The lock is released before the recording is ended, because ending it leads to code that
    // takes the lock again.
    std::lock_guard<std::mutex> hold (*self->lock);

    if (!self->running || self->inner_ending)
      return;
  }
  zel_camera_end_recording (ZEL_CAMERA (self), reason);
}

/* ---- The camera's operations ---- */

static gboolean
faults_transfers_asynchronously (ZelCamera *camera)
{
  gboolean asynchronous = FALSE;

  // Reads the faults camera's own value: the property is not among the forwarded ones, so the base
  // class keeps it.
  g_object_get (camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], &asynchronous,
                NULL);
  return asynchronous;
}

static void
faults_clear_recording (ZelFaultsCamera *self)
{
  // Must not run while the inner camera can still deliver, since the held frame and the queue are
  // used without the lock. Both callers see to that: the start before the inner camera starts, the
  // stop after it has stopped.
  if (self->held != NULL)
    zel_frame_unref ((ZelFrame *) g_steal_pointer (&self->held));
  for (ZelFrame *frame : *self->ready)
    zel_frame_unref (frame);
  self->ready->clear ();
}

static void
zel_faults_camera_start_recording (ZelCamera  *camera,
                                   GError    **error)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);
  g_autoptr (ZelCamera) inner = faults_inner (self);

  if (inner == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The faults camera wraps no camera: set “camera” to the name of one");
      return;
    }
  if (faults_away (self, error))
    return;
  // Settings whose delay has passed go to the inner camera before it starts, so the recording runs
  // with them. Those not yet due stay in the queue.
  faults_take_late_settings (self);

  guint64 start;
  gdouble fail_rate;
  {
    std::lock_guard<std::mutex> hold (*self->lock);

    // Counted from here on, so starts refused because the device is away or no camera is wrapped
    // do not use up a number, while those that the fault below refuses do.
    start = self->starts++;
    fail_rate = self->fail_start_rate;
    *self->plan = *self->settings;
    for (guint kind = 0; kind < N_FRAME_KINDS; kind++)
      {
        FaultSet &set = self->plan->frame[kind];

        // The plan was copied member by member, so this pointer still belongs to the settings.
        // Clearing it keeps the plan from pointing at a string that a later property change frees.
        set.text = NULL;
        set.frames.insert (self->file_frames[kind].begin (), self->file_frames[kind].end ());
        if (set.rate > 0.0 || !set.frames.empty ())
          self->plan->any_frame_fault = TRUE;
      }
    self->plan->any_timing = self->plan->jitter > 0.0 || self->plan->drift != 0.0 ||
                             self->plan->sequence_wrap > 0 || self->plan->timestamp_wrap > 0;
    // The first start is recording 0. A start that fails through fail-start-rate counts as well,
    // so its record carries an index of its own.
    if (self->starts > 1)
      self->recording_index++;
    self->running = FALSE;
    // A stop leaves this set. Without the reset, the delays of the new recording would return at
    // once.
    self->interrupted = FALSE;
    self->inner_ending = FALSE;
  }
  if (fail_rate > 0.0 && faults_draw (self->settings->seed, start, KIND_FAIL_START) < fail_rate)
    {
      g_autofree gchar *extra = g_strdup_printf (",\"call\":%" G_GUINT64_FORMAT, start);

      faults_record (self, -1, KIND_FAIL_START, extra);
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The camera did not start (the faults camera's fail-start-rate, start %"
                   G_GUINT64_FORMAT ")", start);
      return;
    }

  // This state is used without the lock by the thread that takes the frames, so it has to be in
  // place before the inner camera starts.
  self->received = 0;
  self->first_timestamp = ZEL_FRAME_TIME_NONE;
  self->last_wrapped_timestamp = ZEL_FRAME_TIME_NONE;
  faults_clear_recording (self);
  self->asynchronous = faults_transfers_asynchronously (camera);
  // A cancel left from an earlier unlock would otherwise make the first grab of this recording
  // fail.
  g_cancellable_reset (self->grab_cancel);

  g_object_set (inner, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY],
                self->asynchronous, NULL);
  // The callback is set before the start, as frames may come the moment the inner camera runs. For
  // grabs it is not set, and capture_frame pulls the frames instead.
  if (self->asynchronous &&
      !zel_camera_set_frame_callback (inner, faults_on_inner_frame, self, NULL, error))
    return;
  {
    // Set before the inner camera starts, because faults_on_inner_ended ignores an end that
    // arrives while this is FALSE, and the inner camera might end right away. A failed start takes
    // it back.
    std::lock_guard<std::mutex> hold (*self->lock);
    self->running = TRUE;
  }
  if (!zel_camera_start_recording (inner, error))
    {
      std::lock_guard<std::mutex> hold (*self->lock);
      self->running = FALSE;
    }
}

static void
zel_faults_camera_stop_recording (ZelCamera *camera)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);
  g_autoptr (ZelCamera) inner = faults_inner (self);

  {
    std::lock_guard<std::mutex> hold (*self->lock);

    // Woken first, so that a delivery thread waiting out a delay, possibly for up to an hour, lets
    // go before the inner camera is asked to stop.
    self->interrupted = TRUE;
    self->inner_ending = TRUE;
    self->wake->notify_all ();
  }
  if (inner != NULL)
    {
      // The inner camera may have ended by itself or been stopped in faults_lose_device, in which
      // case only the callback is left to remove.
      if (zel_camera_is_recording (inner))
        zel_camera_stop_recording (inner, NULL);
      /* No frames of the inner camera come here after the stop. */
      zel_camera_set_frame_callback (inner, NULL, NULL, NULL, NULL);
    }
  {
    std::lock_guard<std::mutex> hold (*self->lock);
    self->running = FALSE;
  }
  // A frame still held for reordering is released here and not handed on, as there is no next
  // frame for it to follow.
  faults_clear_recording (self);
}

/* A grab: the next frame of the inner camera, with the faults. */
static gboolean
zel_faults_camera_capture_frame (ZelCamera  *camera,
                                 ZelFrame   *frame,
                                 GError    **error)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);

  /* No fault: the inner camera's frame as it is, its memory lent on. */
  if (!self->plan->any_frame_fault && !self->plan->any_timing && self->plan->disconnect_at < 0 &&
      self->plan->timeout_rate <= 0.0 && self->ready->empty ())
    {
      // A failed grab, whether a timeout or a cancel, passes the inner camera's own error on and
      // uses up no frame number.
      ZelFrame *taken = zel_camera_grab_new_frame (self->inner, self->grab_cancel, error);
      ZelFrameLayout layout;

      if (taken == NULL)
        return FALSE;
      zel_frame_get_layout (taken, &layout);
      // The reference to the taken frame goes to the caller's frame, which releases it once its
      // memory is replaced or freed. That lends the pixels without a copy and is why nothing is
      // released here.
      zel_frame_set_memory (frame, taken->data, taken->size, (GDestroyNotify) zel_frame_unref,
                            taken);
      zel_frame_set_layout (frame, &layout);
      faults_describe (self, frame, taken, self->received++);
      return TRUE;
    }

  // One inner frame may yield nothing, when it is dropped or held back, so the loop grabs on until
  // something is ready. With frames 3 and 4 dropped, the grab after frame 2 takes three inner
  // frames and returns frame 5.
  while (self->ready->empty ())
    {
      ZelCamera *inner = self->inner;     /* held while the recording runs */
      g_autoptr (ZelFrame) taken = zel_camera_grab_new_frame (inner, self->grab_cancel, error);
      std::vector<ZelFrame *> out;
      g_autoptr (GError) lost = NULL;

      if (taken == NULL)
        return FALSE;
      if (!faults_process (self, taken, FALSE, out, &lost))
        {
          if (lost->code == ZEL_CAMERA_ERROR_TIMEOUT)
            {
              g_propagate_error (error, (GError *) g_steal_pointer (&lost));
              return FALSE;
            }
          // The caller gets a copy because the original is still needed as the reason with which
          // the recording ends. The timeout above needs no copy: the recording goes on and the
          // error is simply passed up.
          g_propagate_error (error, g_error_copy (lost));
          faults_lose_device (self, inner, lost);
          return FALSE;
        }
      for (ZelFrame *made : out)
        self->ready->push_back (made);
    }

  ZelFrame *made = self->ready->front ();
  ZelFrameLayout layout;

  self->ready->pop_front ();
  zel_frame_get_layout (made, &layout);
  // The queue's reference moves into the caller's frame. Setting memory and layout does not bring
  // status, id, timestamp or metadata along, so they are copied one by one below.
  zel_frame_set_memory (frame, made->data, made->size, (GDestroyNotify) zel_frame_unref, made);
  zel_frame_set_layout (frame, &layout);
  frame->status = made->status;
  frame->missing = made->missing;
  frame->camera_frame_id = made->camera_frame_id;
  frame->timestamp = made->timestamp;
  faults_copy_meta (frame, made);
  return TRUE;
}

static void
zel_faults_camera_unlock (ZelCamera *camera)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);

  {
    std::lock_guard<std::mutex> hold (*self->lock);
    // Frees a thread waiting in faults_stall, while the cancel below frees one waiting in the
    // inner camera's grab. Both stay in force until unlock_stop resets them.
    self->interrupted = TRUE;
    self->wake->notify_all ();
  }
  g_cancellable_cancel (self->grab_cancel);
}

static void
zel_faults_camera_unlock_stop (ZelCamera *camera)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);

  {
    std::lock_guard<std::mutex> hold (*self->lock);
    self->interrupted = FALSE;
  }
  g_cancellable_reset (self->grab_cancel);
}

static void
zel_faults_camera_trigger (ZelCamera  *camera,
                           GError    **error)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);
  g_autoptr (ZelCamera) inner = faults_inner (self);

  // The device being away is reported first, so a trigger during the outage fails like one on a
  // real camera that has gone, and a reconnect that is due takes place here.
  if (faults_away (self, error))
    return;
  if (inner == NULL)
    g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                 "The faults camera wraps no camera");
  else
    zel_camera_trigger (inner, error);
}

static void
zel_faults_camera_flush (ZelCamera *camera)
{
  g_autoptr (ZelCamera) inner = faults_inner (ZEL_FAULTS_CAMERA (camera));

  if (inner != NULL)
    zel_camera_flush (inner);
}

static gboolean
zel_faults_camera_get_temperature (ZelCamera *camera,
                                   gdouble   *celsius,
                                   GError   **error)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);
  g_autoptr (ZelCamera) inner = faults_inner (self);

  if (faults_away (self, error))
    return FALSE;
  if (inner == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                   "The faults camera wraps no camera");
      return FALSE;
    }
  return zel_camera_get_temperature (inner, celsius, error);
}

static void
zel_faults_camera_get_sensor_layout (ZelCamera      *camera,
                                     ZelFrameLayout *layout)
{
  g_autoptr (ZelCamera) inner = faults_inner (ZEL_FAULTS_CAMERA (camera));

  // With no camera or a failed query the layout becomes an empty 0 by 0 frame, so the caller's
  // struct is filled in either way.
  if (inner == NULL || !zel_camera_get_sensor_layout (inner, layout, NULL))
    zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
}

/* ---- Settings ---- */

static gboolean
faults_is_forwarded (GParamSpec *pspec)
{
  // Compared by name and not by pointer, because overriding a property gives this class a
  // GParamSpec of its own for the same name.
  for (guint id : faults_forwarded)
    if (g_str_equal (pspec->name, zel_camera_props[id]))
      return TRUE;
  return FALSE;
}

/* The late settings that are due, taken by the inner camera now, in the
 * order they were made. */
static void
faults_take_late_settings (ZelFaultsCamera *self)
{
  std::vector<LateSetting> due;
  ZelCamera *inner;
  {
    std::lock_guard<std::mutex> hold (*self->lock);
    if (self->late_settings->empty () || self->inner == NULL)
      return;
    const gint64 now = g_get_monotonic_time ();
    auto &late = *self->late_settings;
    // Settings that are not due yet move to the front and those due to the back, with the order
    // kept in both halves. At time 100, due times 50, 200, 80 leave 200 in the queue and take 50
    // and then 80.
    auto split = std::stable_partition (late.begin (), late.end (),
                                        [now] (const LateSetting &l) { return l.due > now; });
    due.assign (split, late.end ());
    late.erase (split, late.end ());
    inner = (ZelCamera *) g_object_ref (self->inner);
  }
  // The inner camera is called without the lock, so a slow setting does not block the recording or
  // its records. The values belong to this function now that they have left the queue, and are
  // freed whether the setting worked or not.
  for (LateSetting &setting : due)
    {
      g_autoptr (GError) error = NULL;

      // The caller that made the setting was told it succeeded, so a refusal now has nobody to go
      // to and is logged.
      if (!zel_camera_set_value (inner, setting.name.c_str (), setting.value, &error))
        g_message ("The faults camera's late setting of %s failed: %s", setting.name.c_str (),
                   error->message);
      g_value_unset (setting.value);
      g_free (setting.value);
    }
  g_object_unref (inner);
}

/* A setting of the inner camera, with the faults of settings: refused
 * (fail-setting-rate), or taken "setting-delay" seconds later. */
static gboolean
faults_forward_setting (ZelFaultsCamera *self,
                        const gchar     *name,
                        const GValue    *value,
                        GError         **error)
{
  g_autoptr (ZelCamera) inner = faults_inner (self);

  if (inner == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The faults camera wraps no camera yet: set “camera” first");
      return FALSE;
    }
  if (faults_away (self, error))
    return FALSE;
  // Older settings that are due go first, so a setting made now is not overwritten by one that was
  // made before it.
  faults_take_late_settings (self);

  guint64 call;
  gdouble fail_rate, delay;
  guint64 seed;
  {
    std::lock_guard<std::mutex> hold (*self->lock);
    // Each setting that gets this far uses up a number, refused or not. The refusal is drawn from
    // that number and not from a frame, so the same series of settings meets the same refusals.
    call = self->settings_made++;
    fail_rate = self->fail_setting_rate;
    delay = self->setting_delay;
    seed = self->settings->seed;
  }
  if (fail_rate > 0.0 && faults_draw (seed, call, KIND_FAIL_SETTING) < fail_rate)
    {
      g_autofree gchar *extra = g_strdup_printf (",\"call\":%" G_GUINT64_FORMAT
                                                 ",\"property\":\"%s\"", call, name);

      faults_record (self, -1, KIND_FAIL_SETTING, extra);
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The camera refused the setting (the faults camera's fail-setting-rate, "
                   "setting %" G_GUINT64_FORMAT ")", call);
      return FALSE;
    }
  if (delay > 0.0)
    {
      /* Taken later: by the first call of the faults camera, on the
       * caller's thread, once the delay has passed (a camera's settings
       * are not for any thread at any time). */
      g_autofree gchar *extra = g_strdup_printf (",\"call\":%" G_GUINT64_FORMAT
                                                 ",\"property\":\"%s\",\"delay\":%.17g", call,
                                                 name, delay);
      faults_record (self, -1, KIND_SETTING_DELAY, extra);

      // The caller's value may be gone by the time it is used, so it is copied. g_value_copy needs
      // a target already set up with the type.
      GValue *copy = g_new0 (GValue, 1);
      g_value_init (copy, G_VALUE_TYPE (value));
      g_value_copy (value, copy);
      std::lock_guard<std::mutex> hold (*self->lock);
      self->late_settings->push_back ({ g_get_monotonic_time () + (gint64) (delay * 1e6), name,
                                        copy });
      // Reported as done although the inner camera has not seen it yet, so until the delay has
      // passed and another call comes, reading the property gives the old value.
      return TRUE;
    }
  return zel_camera_set_value (inner, name, value, error);
}

static gboolean
faults_parse_frames (const gchar        *text,
                     std::set<guint64>  &frames,
                     GError            **error)
{
  frames.clear ();
  if (text == NULL)
    return TRUE;
  // "3, 7;12" gives the frames 3, 7 and 12. Separators at the start or end leave empty words,
  // which are skipped, and a number given twice counts once.
  g_auto (GStrv) words = g_regex_split_simple ("[\\s,;]+", text, G_REGEX_DEFAULT,
                                               G_REGEX_MATCH_DEFAULT);
  for (gchar **word = words; *word != NULL; word++)
    {
      guint64 n;

      if (**word == '\0')
        continue;
      // Plain decimal numbers: a sign, a fraction or a value beyond 64 bits fails the whole list.
      if (!g_ascii_string_to_unsigned (*word, 10, 0, G_MAXUINT64, &n, NULL))
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "“%s” is not a frame number: frame lists are numbers from 0, separated "
                       "by spaces", *word);
          frames.clear ();
          return FALSE;
        }
      frames.insert (n);
    }
  return TRUE;
}

/* Reads an injections file: JSON lines, one fault an object with at
 * least "frame" and "kind", of the frame kinds. */
static gboolean
faults_read_injections (const gchar        *path,
                        std::set<guint64>  *frames,
                        GError            **error)
{
  // Cleared first, so no path, which is a success, leaves no frames from a file. After a failure
  // the sets can hold the lines read so far, so callers must not use them then.
  for (guint kind = 0; kind < N_FRAME_KINDS; kind++)
    frames[kind].clear ();
  if (path == NULL || *path == '\0')
    return TRUE;

  g_autofree gchar *contents = NULL;
  if (!g_file_get_contents (path, &contents, NULL, error))
    return FALSE;

  g_auto (GStrv) lines = g_strsplit (contents, "\n", -1);
  guint number = 0;
  for (gchar **line = lines; *line != NULL; line++)
    {
      number++;
      // Takes off a carriage return too, so files with Windows line ends are read. Blank lines are
      // skipped but still counted, which keeps the line number in the messages right.
      g_strstrip (*line);
      if (**line == '\0')
        continue;

      g_autoptr (JsonParser) parser = json_parser_new ();
      g_autoptr (GError) parse_error = NULL;
      JsonNode *root;
      JsonObject *object;

      // The order of the tests matters: "object" gets its value in the third one, once the root is
      // known to be an object, and the members are looked at only after they are known to exist.
      if (!json_parser_load_from_data (parser, *line, -1, &parse_error) ||
          (root = json_parser_get_root (parser)) == NULL || !JSON_NODE_HOLDS_OBJECT (root) ||
          !json_object_has_member (object = json_node_get_object (root), "frame") ||
          !json_object_has_member (object, "kind") ||
          json_node_get_value_type (json_object_get_member (object, "frame")) != G_TYPE_INT64 ||
          json_node_get_value_type (json_object_get_member (object, "kind")) != G_TYPE_STRING)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "%s:%u: expected an object with a \"frame\" number and a \"kind\"%s%s",
                       path, number, parse_error != NULL ? ": " : "",
                       parse_error != NULL ? parse_error->message : "");
          return FALSE;
        }
      // Further members are ignored, so a record like {"frame":12,"kind":"drop","recording":0} can
      // be fed back in. Its recording number is not looked at, and the fault applies to frame 12
      // of each recording.
      const gint64 frame = json_object_get_int_member (object, "frame");
      const gchar *kind = json_object_get_string_member (object, "kind");
      guint k = 0;
      // Only the frame kinds are searched. A jitter or disconnect record therefore ends at
      // N_FRAME_KINDS and is refused as no fault.
      while (k < N_FRAME_KINDS && !g_str_equal (kind, kind_names[k]))
        k++;
      if (k == N_FRAME_KINDS || frame < 0)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "%s:%u: %s \"%s\" at frame %" G_GINT64_FORMAT ": the kinds are drop, "
                       "duplicate, reorder, delay, incomplete and corrupt, at frames from 0",
                       path, number, k == N_FRAME_KINDS ? "no fault" : "a fault", kind, frame);
          return FALSE;
        }
      frames[k].insert ((guint64) frame);
    }
  return TRUE;
}

static gboolean
faults_set_log (ZelFaultsCamera *self,
                const gchar     *path,
                GError         **error)
{
  FILE *log = NULL;

  // The new file is opened before the old one is closed, so a path that fails leaves the current
  // log running. Mode "w" empties a file that exists. NULL or an empty path closes the log and
  // opens none.
  if (path != NULL && *path != '\0' && (log = fopen (path, "w")) == NULL)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The injections log “%s” does not open: %s", path, g_strerror (errno));
      return FALSE;
    }
  // Held while the earlier records are written out, so a fault made at the same moment ends up in
  // the new file once, after the older ones.
  std::lock_guard<std::mutex> hold (*self->lock);
  if (self->log != NULL)
    fclose (self->log);
  self->log = log;
  g_free (self->log_path);
  self->log_path = g_strdup (path);
  /* What happened before goes in too. */
  if (log != NULL)
    {
      for (const std::string &line : *self->records)
        fprintf (log, "%s\n", line.c_str ());
      fflush (log);
    }
  return TRUE;
}

/* The settings of the faults camera's own that can be refused. */
static gboolean
faults_set_own (ZelFaultsCamera *self,
                guint            property_id,
                const GValue    *value,
                GError         **error)
{
  switch (property_id)
    {
    case PROP_CAMERA:
      {
        // Copied out under the lock and passed on, because faults_open locks by itself and another
        // thread may replace the string.
        g_autofree gchar *settings = NULL;
        {
          std::lock_guard<std::mutex> hold (*self->lock);
          settings = g_strdup (self->camera_properties);
        }
        return faults_open (self, g_value_get_string (value), settings, error);
      }
    case PROP_CAMERA_PROPERTIES:
      {
        /* For the camera open now; one that opens later takes them then. */
        g_autoptr (ZelCamera) inner = NULL;
        {
          std::lock_guard<std::mutex> hold (*self->lock);
          if (self->inner != NULL)
            inner = (ZelCamera *) g_object_ref (self->inner);
        }

        // Applied first and stored afterwards, so text that the inner camera refuses is not kept
        // for the next camera that opens. With no camera open, it is stored unchecked.
        if (inner != NULL && !faults_apply_inner_settings (inner, g_value_get_string (value), error))
          return FALSE;
        std::lock_guard<std::mutex> hold (*self->lock);
        g_free (self->camera_properties);
        self->camera_properties = g_value_dup_string (value);
        return TRUE;
      }
    case PROP_DROP_FRAMES:
    case PROP_DUPLICATE_FRAMES:
    case PROP_REORDER_FRAMES:
    case PROP_DELAY_FRAMES:
    case PROP_INCOMPLETE_FRAMES:
    case PROP_CORRUPT_FRAMES:
      {
        const guint kind = (property_id - PROP_DROP_FRAMES) / 2;
        // Parsed into a local set, so a bad list leaves the frames and the text in force as they
        // were. The injections file below is read the same way.
        std::set<guint64> frames;

        if (!faults_parse_frames (g_value_get_string (value), frames, error))
          return FALSE;
        std::lock_guard<std::mutex> hold (*self->lock);
        FaultSet &set = self->settings->frame[kind];
        // Set and text are replaced together under the lock, so the property reads back the very
        // text the frames came from. The running recording has its own copy and does not change.
        set.frames = std::move (frames);
        g_free (set.text);
        set.text = g_value_dup_string (value);
        return TRUE;
      }
    case PROP_INJECTIONS_FILE:
      {
        std::set<guint64> frames[N_FRAME_KINDS];

        if (!faults_read_injections (g_value_get_string (value), frames, error))
          return FALSE;
        std::lock_guard<std::mutex> hold (*self->lock);
        for (guint kind = 0; kind < N_FRAME_KINDS; kind++)
          self->file_frames[kind] = std::move (frames[kind]);
        g_free (self->injections_file);
        self->injections_file = g_value_dup_string (value);
        return TRUE;
      }
    case PROP_INJECTIONS_LOG:
      return faults_set_log (self, g_value_get_string (value), error);
    default:
      return TRUE;
    }
}

static gboolean
faults_set_value (ZelCamera    *camera,
                  GParamSpec   *pspec,
                  const GValue *value,
                  GError      **error)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (camera);

  if (faults_is_forwarded (pspec))
    {
      if (!faults_forward_setting (self, pspec->name, value, error))
        return FALSE;
      // This path does not go through g_object_set_property, which would announce the change
      // itself, so it has to be done here. It serves callers that want the error, whereas
      // set_property can only log it.
      g_object_notify_by_pspec (G_OBJECT (camera), pspec);
      return TRUE;
    }
  // A param_id has meaning only within the type that installed it, so the owner is checked before
  // the number is compared with our ids.
  if (pspec->owner_type == ZEL_TYPE_FAULTS_CAMERA)
    switch (pspec->param_id)
      {
      case PROP_CAMERA:
      case PROP_CAMERA_PROPERTIES:
      case PROP_DROP_FRAMES:
      case PROP_DUPLICATE_FRAMES:
      case PROP_REORDER_FRAMES:
      case PROP_DELAY_FRAMES:
      case PROP_INCOMPLETE_FRAMES:
      case PROP_CORRUPT_FRAMES:
      case PROP_INJECTIONS_FILE:
      case PROP_INJECTIONS_LOG:
        if (!faults_set_own (self, pspec->param_id, value, error))
          return FALSE;
        g_object_notify_by_pspec (G_OBJECT (camera), pspec);
        return TRUE;
      default:
        break;
      }
  // Our remaining properties, such as the rates and times, cannot be refused beyond their ranges
  // and take the base class's way, as do base properties that are not forwarded.
  return ZEL_CAMERA_CLASS (zel_faults_camera_parent_class)->set_value (camera, pspec, value, error);
}

static gchar *
faults_injections_text (ZelFaultsCamera *self)
{
  std::lock_guard<std::mutex> hold (*self->lock);
  GString *text = g_string_new (NULL);

  for (const std::string &line : *self->records)
    {
      g_string_append (text, line.c_str ());
      g_string_append_c (text, '\n');
    }
  return g_string_free (text, FALSE);
}

static void
zel_faults_camera_get_property (GObject    *object,
                                guint       property_id,
                                GValue     *value,
                                GParamSpec *pspec)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (object);

  if (property_id < ZEL_CAMERA_N_BASE_PROPERTIES)
    {
      // A first read can open the default camera, because faults_inner does so when none has been
      // tried.
      g_autoptr (ZelCamera) inner = faults_inner (self);

      /* Not while a recording runs: the host reads properties from its
       * own threads then. */
      if (inner != NULL && !zel_camera_is_recording (ZEL_CAMERA (self)))
        faults_take_late_settings (self);
      // With nothing wrapped, the read still gives a usable value: a fixed name, or the default
      // from the property's own description.
      if (inner == NULL)
        {
          if (property_id == ZEL_CAMERA_PROP_NAME)
            g_value_set_string (value, "faults camera");
          else
            g_param_value_set_default (pspec, value);
          return;
        }
      if (property_id == ZEL_CAMERA_PROP_NAME)
        {
          g_autofree gchar *name = NULL;

          g_object_get (inner, "name", &name, NULL);
          g_value_take_string (value, g_strdup_printf ("faults camera on %s", name));
          return;
        }
      g_object_get_property (G_OBJECT (inner), pspec->name, value);
      return;
    }

  // Handled before the lock below, since faults_injections_text takes it itself and a second lock
  // by the same thread would hang.
  if (property_id == PROP_INJECTIONS)
    {
      g_value_take_string (value, faults_injections_text (self));
      return;
    }

  std::lock_guard<std::mutex> hold (*self->lock);
  // Reads the live settings and not the plan, so during a recording a property shows what was set
  // last, even if the frames still follow the older values.
  const FaultPlan *settings = self->settings;
  switch (property_id)
    {
    case PROP_CAMERA:
      g_value_set_string (value, self->camera_name);
      break;
    case PROP_CAMERA_PROPERTIES:
      g_value_set_string (value, self->camera_properties);
      break;
    case PROP_SEED:
      g_value_set_uint64 (value, settings->seed);
      break;
    case PROP_DROP_RATE:
    case PROP_DUPLICATE_RATE:
    case PROP_REORDER_RATE:
    case PROP_DELAY_RATE:
    case PROP_INCOMPLETE_RATE:
    case PROP_CORRUPT_RATE:
      // The rate ids are two apart, so PROP_REORDER_RATE, 4 after PROP_DROP_RATE, gives index 2,
      // KIND_REORDER.
      g_value_set_double (value, settings->frame[(property_id - PROP_DROP_RATE) / 2].rate);
      break;
    case PROP_DROP_FRAMES:
    case PROP_DUPLICATE_FRAMES:
    case PROP_REORDER_FRAMES:
    case PROP_DELAY_FRAMES:
    case PROP_INCOMPLETE_FRAMES:
    case PROP_CORRUPT_FRAMES:
      g_value_set_string (value, settings->frame[(property_id - PROP_DROP_FRAMES) / 2].text);
      break;
    case PROP_DELAY:
      g_value_set_double (value, settings->delay);
      break;
    case PROP_JITTER:
      g_value_set_double (value, settings->jitter);
      break;
    case PROP_DRIFT:
      g_value_set_double (value, settings->drift);
      break;
    case PROP_SEQUENCE_WRAP:
      g_value_set_uint (value, settings->sequence_wrap);
      break;
    case PROP_TIMESTAMP_WRAP:
      g_value_set_uint (value, settings->timestamp_wrap);
      break;
    case PROP_TIMEOUT_RATE:
      g_value_set_double (value, settings->timeout_rate);
      break;
    case PROP_FAIL_START_RATE:
      g_value_set_double (value, self->fail_start_rate);
      break;
    case PROP_FAIL_SETTING_RATE:
      g_value_set_double (value, self->fail_setting_rate);
      break;
    case PROP_SETTING_DELAY:
      g_value_set_double (value, self->setting_delay);
      break;
    case PROP_DISCONNECT_AT:
      g_value_set_int64 (value, settings->disconnect_at);
      break;
    case PROP_RECONNECT_AFTER:
      g_value_set_double (value, self->reconnect_after);
      break;
    case PROP_INJECTIONS_FILE:
      g_value_set_string (value, self->injections_file);
      break;
    case PROP_INJECTIONS_LOG:
      g_value_set_string (value, self->log_path);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_faults_camera_set_property (GObject      *object,
                                guint         property_id,
                                const GValue *value,
                                GParamSpec   *pspec)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (object);
  g_autoptr (GError) error = NULL;

  if (property_id < ZEL_CAMERA_N_BASE_PROPERTIES)
    {
      // A GObject property setter cannot return an error, so a refused setting, including one
      // refused on purpose by fail-setting-rate, ends as a warning here.
      if (!faults_forward_setting (self, pspec->name, value, &error))
        g_warning ("%s", error->message);
      return;
    }
  switch (property_id)
    {
    case PROP_CAMERA:
    case PROP_CAMERA_PROPERTIES:
    case PROP_DROP_FRAMES:
    case PROP_DUPLICATE_FRAMES:
    case PROP_REORDER_FRAMES:
    case PROP_DELAY_FRAMES:
    case PROP_INCOMPLETE_FRAMES:
    case PROP_CORRUPT_FRAMES:
    case PROP_INJECTIONS_FILE:
    case PROP_INJECTIONS_LOG:
      // These setters take the lock themselves, so they are dealt with before it is taken further
      // down.
      if (!faults_set_own (self, property_id, value, &error))
        g_warning ("%s", error->message);
      return;
    default:
      break;
    }

  std::lock_guard<std::mutex> hold (*self->lock);
  // Values arrive here already held to the ranges given in class_init, so they are stored as they
  // come.
  FaultPlan *settings = self->settings;
  switch (property_id)
    {
    case PROP_SEED:
      settings->seed = g_value_get_uint64 (value);
      break;
    case PROP_DROP_RATE:
    case PROP_DUPLICATE_RATE:
    case PROP_REORDER_RATE:
    case PROP_DELAY_RATE:
    case PROP_INCOMPLETE_RATE:
    case PROP_CORRUPT_RATE:
      settings->frame[(property_id - PROP_DROP_RATE) / 2].rate = g_value_get_double (value);
      break;
    case PROP_DELAY:
      settings->delay = g_value_get_double (value);
      break;
    case PROP_JITTER:
      settings->jitter = g_value_get_double (value);
      break;
    case PROP_DRIFT:
      settings->drift = g_value_get_double (value);
      break;
    case PROP_SEQUENCE_WRAP:
      settings->sequence_wrap = g_value_get_uint (value);
      break;
    case PROP_TIMESTAMP_WRAP:
      settings->timestamp_wrap = g_value_get_uint (value);
      break;
    case PROP_TIMEOUT_RATE:
      settings->timeout_rate = g_value_get_double (value);
      break;
    case PROP_FAIL_START_RATE:
      self->fail_start_rate = g_value_get_double (value);
      break;
    case PROP_FAIL_SETTING_RATE:
      self->fail_setting_rate = g_value_get_double (value);
      break;
    case PROP_SETTING_DELAY:
      self->setting_delay = g_value_get_double (value);
      break;
    case PROP_DISCONNECT_AT:
      settings->disconnect_at = g_value_get_int64 (value);
      /* A new disconnect may come. */
      self->disconnected_once = FALSE;
      break;
    case PROP_RECONNECT_AFTER:
      self->reconnect_after = g_value_get_double (value);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_faults_camera_dispose (GObject *object)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (object);

  // The parent goes first because stopping the recording still needs the inner camera, which is
  // released below.
  G_OBJECT_CLASS (zel_faults_camera_parent_class)->dispose (object);

  /* The recording stopped in the base class's dispose; late settings
   * that were not due yet are dropped. */
  {
    std::lock_guard<std::mutex> hold (*self->lock);
    for (LateSetting &setting : *self->late_settings)
      {
        g_value_unset (setting.value);
        g_free (setting.value);
      }
    // Dispose can run more than once. The emptied queue and the inner camera set to NULL make a
    // second run do nothing.
    self->late_settings->clear ();
  }
  // Possible only because the block above has ended and given the lock back. The two steps must
  // not be nested.
  std::lock_guard<std::mutex> hold (*self->lock);
  faults_release_inner_locked (self);
}

static void
zel_faults_camera_finalize (GObject *object)
{
  ZelFaultsCamera *self = ZEL_FAULTS_CAMERA (object);

  faults_clear_recording (self);
  // Only the texts of the settings are freed. Those in the plan were set to NULL as the recording
  // started, or have been NULL from the beginning.
  for (FaultSet &set : self->settings->frame)
    g_free (set.text);
  delete self->settings;
  delete self->plan;
  delete[] self->file_frames;
  delete self->records;
  delete self->ready;
  delete self->late_settings;
  if (self->log != NULL)
    fclose (self->log);
  g_free (self->log_path);
  g_free (self->injections_file);
  g_free (self->camera_name);
  g_free (self->camera_properties);
  g_object_unref (self->grab_cancel);
  // The condition variable and the mutex go last among our members, and nothing after them may
  // take the lock.
  delete self->wake;
  delete self->lock;

  G_OBJECT_CLASS (zel_faults_camera_parent_class)->finalize (object);
}

static GParamSpec *
faults_rate (const gchar *name,
             const gchar *nick,
             const gchar *blurb)
{
  // The range from 0 to 1 is enforced by GObject's own check of the value, so the code that draws
  // does not check it again.
  return g_param_spec_double (name, nick, blurb, 0.0, 1.0, 0.0,
                              (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

static GParamSpec *
faults_frames (const gchar *name,
               const gchar *nick,
               const gchar *blurb)
{
  return g_param_spec_string (name, nick, blurb, NULL,
                              (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

static void
zel_faults_camera_class_init (ZelFaultsCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  object_class->set_property = zel_faults_camera_set_property;
  object_class->get_property = zel_faults_camera_get_property;
  object_class->dispose = zel_faults_camera_dispose;
  object_class->finalize = zel_faults_camera_finalize;

  camera_class->start_recording = zel_faults_camera_start_recording;
  camera_class->stop_recording = zel_faults_camera_stop_recording;
  camera_class->capture_frame = zel_faults_camera_capture_frame;
  camera_class->unlock = zel_faults_camera_unlock;
  camera_class->unlock_stop = zel_faults_camera_unlock_stop;
  camera_class->trigger = zel_faults_camera_trigger;
  camera_class->flush = zel_faults_camera_flush;
  camera_class->get_temperature = zel_faults_camera_get_temperature;
  camera_class->get_sensor_layout = zel_faults_camera_get_sensor_layout;
  camera_class->set_value = faults_set_value;

  // Overriding keeps the base class's ids, which brings reads and writes of these properties to
  // our functions, where ids below PROP_CAMERA go to the inner camera.
  for (guint id : faults_forwarded)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  GParamSpec **p = faults_properties;
  p[PROP_CAMERA] = g_param_spec_string ("camera", "Camera", "The name of the camera to wrap",
                                        DEFAULT_CAMERA, rw);
  p[PROP_CAMERA_PROPERTIES] =
    g_param_spec_string ("camera-properties", "Camera properties",
                         "Settings of the wrapped camera: NAME=VALUE pairs separated by spaces, "
                         "commas or semicolons, as zelsrc's camera-properties", NULL, rw);
  p[PROP_SEED] = g_param_spec_uint64 ("seed", "Seed", "What every fault is drawn from", 0,
                                      G_MAXUINT64, 0, rw);
  p[PROP_DROP_RATE] = faults_rate ("drop-rate", "Drop rate", "Share of frames dropped");
  p[PROP_DROP_FRAMES] = faults_frames ("drop-frames", "Drop frames",
                                       "Frames dropped, numbers from 0 separated by spaces");
  p[PROP_DUPLICATE_RATE] = faults_rate ("duplicate-rate", "Duplicate rate",
                                        "Share of frames handed on twice");
  p[PROP_DUPLICATE_FRAMES] = faults_frames ("duplicate-frames", "Duplicate frames",
                                            "Frames handed on twice");
  p[PROP_REORDER_RATE] = faults_rate ("reorder-rate", "Reorder rate",
                                      "Share of frames handed on after the next one");
  p[PROP_REORDER_FRAMES] = faults_frames ("reorder-frames", "Reorder frames",
                                          "Frames handed on after the next one");
  p[PROP_DELAY_RATE] = faults_rate ("delay-rate", "Delay rate",
                                    "Share of frames that stall the stream for “delay”");
  p[PROP_DELAY_FRAMES] = faults_frames ("delay-frames", "Delay frames",
                                        "Frames that stall the stream for “delay”");
  p[PROP_INCOMPLETE_RATE] = faults_rate ("incomplete-rate", "Incomplete rate",
                                         "Share of frames whose tail is missing");
  p[PROP_INCOMPLETE_FRAMES] = faults_frames ("incomplete-frames", "Incomplete frames",
                                             "Frames whose tail is missing");
  p[PROP_CORRUPT_RATE] = faults_rate ("corrupt-rate", "Corrupt rate",
                                      "Share of frames with bits flipped, status unchanged");
  p[PROP_CORRUPT_FRAMES] = faults_frames ("corrupt-frames", "Corrupt frames",
                                          "Frames with bits flipped, status unchanged");
  p[PROP_DELAY] = g_param_spec_double ("delay", "Delay", "Seconds that a delayed frame stalls",
                                       0.0, 3600.0, DEFAULT_DELAY, rw);
  p[PROP_JITTER] = g_param_spec_double ("jitter", "Jitter",
                                        "Standard deviation of the timestamps' jitter, in seconds",
                                        0.0, 3600.0, 0.0, rw);
  p[PROP_DRIFT] = g_param_spec_double ("drift", "Drift",
                                       "Parts per million that the camera's clock runs fast",
                                       -1e6, 1e6, 0.0, rw);
  p[PROP_SEQUENCE_WRAP] = g_param_spec_uint ("sequence-wrap", "Sequence wrap",
                                             "Bits of the camera frame id, 0 for no wrap", 0, 64,
                                             0, rw);
  p[PROP_TIMESTAMP_WRAP] = g_param_spec_uint ("timestamp-wrap", "Timestamp wrap",
                                              "Bits of the camera's timestamp in nanoseconds, 0 "
                                              "for no wrap", 0, 64, 0, rw);
  p[PROP_TIMEOUT_RATE] = faults_rate ("timeout-rate", "Timeout rate",
                                      "Share of grabs that time out, their frame lost");
  p[PROP_FAIL_START_RATE] = faults_rate ("fail-start-rate", "Fail start rate",
                                         "Share of starts that fail");
  p[PROP_FAIL_SETTING_RATE] = faults_rate ("fail-setting-rate", "Fail setting rate",
                                           "Share of the wrapped camera's settings refused");
  p[PROP_SETTING_DELAY] = g_param_spec_double ("setting-delay", "Setting delay",
                                               "Seconds after which the wrapped camera takes a "
                                               "setting", 0.0, 3600.0, 0.0, rw);
  p[PROP_DISCONNECT_AT] = g_param_spec_int64 ("disconnect-at", "Disconnect at",
                                              "Frame at which the camera goes away, once; -1 "
                                              "for never", -1, G_MAXINT64, NO_DISCONNECT, rw);
  p[PROP_RECONNECT_AFTER] = g_param_spec_double ("reconnect-after", "Reconnect after",
                                                 "Seconds after a disconnect until the camera "
                                                 "is back; -1 for never", -1.0, 1e6,
                                                 NEVER_RECONNECT, rw);
  p[PROP_INJECTIONS_FILE] = g_param_spec_string ("injections-file", "Injections file",
                                                 "JSON lines of frame faults to make, each "
                                                 "with a \"frame\" and a \"kind\"", NULL, rw);
  p[PROP_INJECTIONS] = g_param_spec_string ("injections", "Injections",
                                            "The faults made, JSON lines", NULL, ro);
  p[PROP_INJECTIONS_LOG] = g_param_spec_string ("injections-log", "Injections log",
                                                "File that the faults made are written to, as "
                                                "JSON lines", NULL, rw);
  // Installs the whole run of own ids, so an id added to the enum needs its entry above, or a NULL
  // would be installed here.
  for (guint id = PROP_CAMERA; id < N_PROPERTIES; id++)
    g_object_class_install_property (object_class, id, p[id]);

  for (guint id : { PROP_DELAY, PROP_JITTER, PROP_SETTING_DELAY, PROP_RECONNECT_AFTER })
    zel_param_spec_set_unit (p[id], ZEL_UNIT_SECOND);
  zel_param_spec_set_unit (p[PROP_DISCONNECT_AT], ZEL_UNIT_COUNT);
}

static void
zel_faults_camera_init (ZelFaultsCamera *self)
{
  // Fields not mentioned here start as zero or NULL from GObject, which suits the counters, the
  // flags and the rates.
  self->lock = new std::mutex ();
  self->wake = new std::condition_variable ();
  self->settings = new FaultPlan ();
  self->plan = new FaultPlan ();
  self->file_frames = new std::set<guint64>[N_FRAME_KINDS];
  self->records = new std::vector<std::string> ();
  self->ready = new std::deque<ZelFrame *> ();
  self->late_settings = new std::vector<LateSetting> ();
  // Must be set by hand: the zero that GObject leaves would mean that the device is back at once.
  self->reconnect_after = NEVER_RECONNECT;
  self->grab_cancel = g_cancellable_new ();
  // Names the default camera without opening it, so "camera" reads as "mock" from the start while
  // the opening waits for the first use.
  self->camera_name = g_strdup (DEFAULT_CAMERA);
}

ZEL_PLUGIN_DEFINE ("faults", "Wraps another camera and injects faults, seeded, with their record",
                   "LGPL-2.1-or-later");

// The caller owns the new camera. Creating it opens no inner camera.
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_FAULTS_CAMERA, NULL));
}
