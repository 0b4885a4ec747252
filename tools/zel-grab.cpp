/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-grab: records from a camera, grabs frames and writes them to files,
 * or counts the frames that an asynchronous recording delivers; either
 * checks them for losses. */

#include <zel.h>

#include "zel-fault-score.h"
#include "zel-image-writer.h"
#include "zel-pacing.h"
#include "zel-stamp.h"
#include "zel-tool.h"
#include "zel-tool-interrupt.h"
#include "zel-values.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#define EXIT_BAD_INPUT 1
#define EXIT_VERIFY_FAILED 2
#define EXIT_INTERRUPTED (128 + SIGINT)

/* Set by SIGINT, SIGTERM and SIGHUP (a closed terminal): the run stops.
 * SIGINT (Ctrl-C) keeps the frames so far, as whole files; SIGTERM and
 * SIGHUP leave nothing, the writer removing its temporary files. */
static volatile sig_atomic_t interrupted = 0;
static volatile sig_atomic_t discard = 0;

/* The handler's word to the thread that cancels a waiting grab, which
 * the handler itself cannot do: a byte down this pipe. */
static int interrupt_pipe[2] = { -1, -1 };

static const int interrupt_signals[] = { SIGINT, SIGTERM, SIGHUP };

static void
on_interrupt (int signal_number)
{
  const int saved_errno = errno;

  if (signal_number != SIGINT)
    discard = 1;
  interrupted = 1;
  if (interrupt_pipe[1] >= 0 && write (interrupt_pipe[1], "!", 1) < 0)
    {
      /* A full pipe has the word already. */
    }
  errno = saved_errno;
}

static void
catch_interrupts (void)
{
  struct sigaction action = {};

  if (pipe2 (interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    interrupt_pipe[0] = interrupt_pipe[1] = -1;
  /* No SA_RESTART: a paced wait returns at once. */
  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  for (int signal_number : interrupt_signals)
    sigaction (signal_number, &action, NULL);
}

/* Cancels the grabs' cancellable when a signal interrupts the run: a grab
 * that waits for its frame (a trigger, a device) returns at once instead
 * of waiting out the camera's timeout. Its thread takes no signal, so that
 * the signals still interrupt what the main thread waits for. */
class InterruptWatch : public ToolInterruptWatch
{
public:
  InterruptWatch ()
    : ToolInterruptWatch (interrupt_pipe, { SIGINT, SIGTERM, SIGHUP })
  {
  }
};

/* Longest recording, and most frames, that a run takes. */
#define MAX_DURATION_SECONDS 86400
#define MAX_FRAMES G_MAXINT
/* Most software triggers a second. */
#define MAX_TRIGGER_RATE 100000

struct Options
{
  guint64 frames = 10;          /* 0: no bound but --duration or an interrupt */
  gchar *frames_text = NULL;
  gchar *output = NULL;
  gchar *file_format = NULL;
  gboolean asynchronous = FALSE;
  gdouble duration = 0;         /* 0: none given */
  gchar *duration_text = NULL;
  gchar *frame_rate = NULL;
  gdouble rate = 0;             /* --frame-rate as a number, 0 without it */
  gchar *region = NULL;
  gchar *timeout = NULL;        /* --timeout as given */
  gchar *trigger = NULL;        /* --trigger as given */
  gint trigger_mode = -1;       /* its ZelCameraTriggerMode, -1 without it */
  gchar *trigger_rate_text = NULL;
  gdouble trigger_rate = 0;     /* software triggers a second, 0 without them */
  gchar **settings = NULL;
  gboolean verify = FALSE;
  gboolean quiet = FALSE;
  gboolean version = FALSE;

  ~Options ()
  {
    g_free (frames_text);
    g_free (duration_text);
    g_free (output);
    g_free (file_format);
    g_free (frame_rate);
    g_free (region);
    g_free (timeout);
    g_free (trigger);
    g_free (trigger_rate_text);
    g_strfreev (settings);
  }
};

/* A progress line on stderr, for people watching a terminal. */
class Progress
{
public:
  Progress (bool shown, const char *what) : shown (shown), what (what) {}

  void update (guint64 done, guint64 total)
  {
    gint64 now = g_get_monotonic_time ();

    if (!shown || now - last_update < G_USEC_PER_SEC / 10 || now - start < G_USEC_PER_SEC / 2)
      return;
    last_update = now;

    gdouble rate = done / ((now - start) / (gdouble) G_USEC_PER_SEC);
    if (total > 0)
      fprintf (stderr, "\r%" G_GUINT64_FORMAT "/%" G_GUINT64_FORMAT " %s, %.1f fps ", done, total,
               what, rate);
    else
      fprintf (stderr, "\r%" G_GUINT64_FORMAT " %s, %.1f fps ", done, what, rate);
    drawn = true;
  }

  ~Progress ()
  {
    if (drawn)
      fprintf (stderr, "\r\033[K");
  }

private:
  bool shown;
  const char *what;
  gint64 start = g_get_monotonic_time ();
  gint64 last_update = 0;
  bool drawn = false;
};

static int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-grab", message);
}

static const gchar *const region_names[] = { "roi-x0", "roi-y0", "roi-width", "roi-height", NULL };

/* The property that --set @setting names. */
static gchar *
setting_name (const gchar *setting)
{
  const gchar *equals = strchr (setting, '=');

  return equals != NULL ? g_strndup (setting, equals - setting) : g_strdup (setting);
}

/* Whether --set names one of the region's properties. */
static bool
setting_names_region (const gchar *setting)
{
  g_autofree gchar *name = setting_name (setting);

  return g_strv_contains (region_names, name);
}

/* The camera checks the region when the recording starts, with the same
 * message for every caller; only --region's form is the tool's. */
static bool
apply_settings (ZelCamera     *camera,
                const Options &options,
                GError       **error)
{
  ToolSettingsQuiet quiet;

  for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
    if (!zel_camera_apply_setting (camera, *setting, NULL, error))
      {
        g_prefix_error (error, "--set: ");
        return false;
      }

  if (options.frame_rate != NULL &&
      !zel_camera_set_from_text (camera, "frame-rate", options.frame_rate, error))
    return false;

  /* The mode is the camera's; the software triggers are the tool's, sent
   * once the recording runs. */
  if (options.trigger != NULL &&
      !zel_camera_set_from_text (camera, "trigger-mode", options.trigger, error))
    {
      g_prefix_error (error, "--trigger: ");
      return false;
    }

  /* How long a grab waits for a frame is the camera's to say: its
   * "timeout", in seconds, where it has one. */
  if (options.timeout != NULL)
    {
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "timeout");
      const ZelUnit unit = zel_camera_get_unit (camera, "timeout");

      if (pspec == NULL)
        {
          if (!options.quiet)
            {
              g_autofree gchar *name = zel_tool_camera_name (camera);
              g_printerr ("zel-grab: --timeout: %s has no “timeout”: its grabs wait as it "
                          "does\n", name);
            }
        }
      else if (unit != ZEL_UNIT_SECOND && unit != ZEL_UNIT_NONE)
        {
          g_autofree gchar *name = zel_tool_camera_name (camera);

          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--timeout: the “timeout” of %s is not in seconds but in %s", name,
                       zel_unit_get_symbol (unit));
          return false;
        }
      else if (!zel_camera_set_from_text (camera, "timeout", options.timeout, error))
        {
          g_prefix_error (error, "--timeout: ");
          return false;
        }
    }

  if (options.region != NULL)
    {
      g_auto (GStrv) parts = g_strsplit (options.region, ",", -1);

      bool ok = g_strv_length (parts) == 4;
      for (guint i = 0; ok && i < 4; i++)
        ok = g_ascii_string_to_unsigned (g_strstrip (parts[i]), 10, 0, G_MAXUINT, NULL, NULL);
      if (!ok)
        {
          g_autofree gchar *shown = zel_text_shown (options.region, ZEL_SHOWN_MAX_CHARS);

          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--region “%s”: expected X,Y,W,H, four decimal whole numbers", shown);
          return false;
        }

      for (guint i = 0; i < 4; i++)
        if (!zel_camera_set_from_text (camera, region_names[i], parts[i], error))
          {
            /* A camera that does not take the region over records its
             * whole sensor. */
            g_autofree gchar *name = zel_tool_camera_name (camera);
            g_autofree gchar *shown = zel_text_shown (options.region, ZEL_SHOWN_MAX_CHARS);

            g_prefix_error (error, "--region: %s did not take the region %s: ", name, shown);
            return false;
          }
    }

  return true;
}

/* Sends the camera a software trigger (zel_camera_trigger()) at the rate
 * of --trigger-rate from a thread of its own while the recording runs:
 * trigger i at i / rate seconds from the first, on deadlines that do not
 * drift. The first goes from the calling thread, so that a camera that
 * takes no trigger fails the run before anything is grabbed. A trigger
 * that fails later ends the thread and cancels @cancellable, which the
 * grab that waits for its frame then returns on. The thread takes no
 * signal: the main thread's waits see them. */
class SoftwareTrigger
{
public:
  SoftwareTrigger (ZelCamera *camera, gdouble rate, GCancellable *cancellable)
    : camera (camera), rate (rate), cancellable (cancellable)
  {
  }

  ~SoftwareTrigger ()
  {
    stop ();
    g_clear_error (&failure);
  }

  SoftwareTrigger (const SoftwareTrigger &) = delete;
  SoftwareTrigger &operator= (const SoftwareTrigger &) = delete;

  /* Sends the first trigger and starts the thread; false with the
   * camera's reason. Nothing happens without a rate. */
  bool start (GError **error)
  {
    if (rate <= 0)
      return true;
    if (!zel_camera_trigger (camera, error))
      {
        g_prefix_error (error, "--trigger software: ");
        return false;
      }
    n_sent.store (1);
    start_ns = zel_pacing_now_ns ();

    sigset_t blocked, previous;
    sigemptyset (&blocked);
    for (int signal_number : interrupt_signals)
      sigaddset (&blocked, signal_number);
    pthread_sigmask (SIG_BLOCK, &blocked, &previous);
    thread = std::thread ([this] { run (); });
    pthread_sigmask (SIG_SETMASK, &previous, NULL);
    return true;
  }

  /* Sends no trigger after this returns. */
  void stop ()
  {
    {
      std::lock_guard<std::mutex> locked (lock);
      stopping = true;
    }
    wake.notify_one ();
    if (thread.joinable ())
      thread.join ();
  }

  bool active () const { return rate > 0; }
  gdouble per_second () const { return rate; }
  guint64 sent () const { return n_sent.load (); }

  /* A copy of why a trigger failed, NULL while none did. */
  GError *copy_failure ()
  {
    std::lock_guard<std::mutex> locked (lock);
    return failure != NULL ? g_error_copy (failure) : NULL;
  }

private:
  void run ()
  {
    std::unique_lock<std::mutex> locked (lock);

    for (guint64 i = 1; !stopping; i++)
      {
        const gint64 deadline = start_ns + (gint64) llround (i * 1e9 / rate);

        for (gint64 now = zel_pacing_now_ns (); !stopping && now < deadline;
             now = zel_pacing_now_ns ())
          wake.wait_for (locked, std::chrono::nanoseconds (deadline - now));
        if (stopping)
          return;

        /* The camera's call runs without the lock: stop() waits for it
         * only at the join. */
        locked.unlock ();
        GError *error = NULL;
        const bool sent_ok = zel_camera_trigger (camera, &error);
        locked.lock ();
        if (!sent_ok)
          {
            failure = g_error_new (error->domain, error->code,
                                   "--trigger software: trigger %" G_GUINT64_FORMAT ", at %g a "
                                   "second, failed: %s", i + 1, rate, error->message);
            g_error_free (error);
            g_cancellable_cancel (cancellable);
            return;
          }
        n_sent.fetch_add (1);
      }
  }

  ZelCamera *camera;
  gdouble rate;
  GCancellable *cancellable;
  gint64 start_ns = 0;
  std::atomic<guint64> n_sent { 0 };

  /* The standard library's, over POSIX threads: ThreadSanitizer sees
   * into them. */
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  GError *failure = NULL;
  std::thread thread;
};

/* The camera's trigger mode. */
static ZelCameraTriggerMode
camera_trigger_mode (ZelCamera *camera)
{
  ZelCameraTriggerMode mode = ZEL_CAMERA_TRIGGER_MODE_AUTO;

  g_object_get (camera, "trigger-mode", &mode, NULL);
  return mode;
}

/* A grab that waited for its frame in vain: what the trigger mode says of
 * it, after the camera's own words. */
static void
explain_timeout (ZelCamera             *camera,
                 const SoftwareTrigger &trigger,
                 GError                *error)
{
  if (error == NULL || !g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT))
    return;

  g_autofree gchar *hint = NULL;
  switch (camera_trigger_mode (camera))
    {
    case ZEL_CAMERA_TRIGGER_MODE_SOFTWARE:
      hint = trigger.active ()
        ? g_strdup_printf ("the camera's trigger-mode is software, and zel-grab sent it %"
                           G_GUINT64_FORMAT " trigger%s at %g a second", trigger.sent (),
                           trigger.sent () == 1 ? "" : "s", trigger.per_second ())
        : g_strdup ("the camera's trigger-mode is software: was it triggered? (--trigger "
                    "software --trigger-rate HZ triggers it)");
      break;
    case ZEL_CAMERA_TRIGGER_MODE_EXTERNAL:
      hint = g_strdup ("the camera's trigger-mode is external: did its trigger signal come?");
      break;
    default:
      return;
    }

  gchar *message = g_strdup_printf ("%s; %s", error->message, hint);
  g_free (error->message);
  error->message = message;
}

/* A counter of the camera's stream (an integer property of one of
 * @names, the first that it has), or -1 when it has none of them. @positive
 * skips a value of 0 (a size not known). */
static gint64
camera_counter (ZelCamera                          *camera,
                std::initializer_list<const gchar *> names,
                bool                                positive = false)
{
  for (const gchar *name : names)
    {
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);
      GValue value = G_VALUE_INIT, number = G_VALUE_INIT;
      gint64 counted = -1;

      if (pspec == NULL || !(pspec->flags & G_PARAM_READABLE) ||
          !g_value_type_transformable (pspec->value_type, G_TYPE_INT64))
        continue;
      g_value_init (&value, pspec->value_type);
      g_value_init (&number, G_TYPE_INT64);
      g_object_get_property (G_OBJECT (camera), name, &value);
      if (g_value_transform (&value, &number))
        counted = g_value_get_int64 (&number);
      g_value_unset (&value);
      g_value_unset (&number);
      if (counted > 0 || (counted == 0 && !positive))
        return counted;
    }
  return -1;
}

/* The line that sums up the stream of a camera that counts its packets (a
 * GenICam one, over GigE Vision): the frames that came incomplete, the
 * packets' size, and those missing and sent again, of the recording just
 * ended, as far as the camera has them; NULL for a camera that has none. */
static gchar *
stream_summary (ZelCamera *camera,
                guint64    incomplete)
{
  const gint64 size = camera_counter (camera, { "negotiated-packet-size", "packet-size" }, true);
  const gint64 missing = camera_counter (camera, { "packets-missing" });
  const gint64 resent = camera_counter (camera, { "packets-resent" });

  if (size < 0 && missing < 0 && resent < 0)
    return NULL;

  GString *line = g_string_new (NULL);
  g_string_append_printf (line, "stream: %" G_GUINT64_FORMAT " frames incomplete; packets",
                          incomplete);
  if (size > 0)
    g_string_append_printf (line, " of %" G_GINT64_FORMAT " bytes", size);
  const char *separator = ": ";
  if (missing >= 0)
    {
      g_string_append_printf (line, "%s%" G_GINT64_FORMAT " missing", separator, missing);
      separator = ", ";
    }
  if (resent >= 0)
    g_string_append_printf (line, "%s%" G_GINT64_FORMAT " resent", separator, resent);
  return g_string_free (line, FALSE);
}

/* Whether frames laid out as @layout hold the whole stamp. */
static bool
layout_holds_stamp (const ZelFrameLayout &layout)
{
  return layout.x <= ZEL_STAMP_COLUMN && layout.y <= ZEL_STAMP_ROW &&
         (guint64) layout.x + layout.width >= ZEL_STAMP_END_COLUMN &&
         (guint64) layout.y + layout.height >= ZEL_STAMP_END_ROW;
}

static const gchar *
format_name (ZelPixelFormat format)
{
  g_autoptr (GEnumClass) formats = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
  const GEnumValue *value = g_enum_get_value (formats, format);

  /* The class stays registered: its strings outlive the reference. */
  return value != NULL ? value->value_nick : "unknown";
}

/* The camera's "frame-rate" in frames per second, 0 without one. */
static gdouble
camera_frame_rate (ZelCamera *camera)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate");
  GValue value = G_VALUE_INIT, rate = G_VALUE_INIT;
  gdouble fps = 0;

  if (pspec == NULL || !(pspec->flags & G_PARAM_READABLE) ||
      !g_value_type_transformable (pspec->value_type, G_TYPE_DOUBLE))
    return 0;
  g_value_init (&value, pspec->value_type);
  g_value_init (&rate, G_TYPE_DOUBLE);
  g_object_get_property (G_OBJECT (camera), "frame-rate", &value);
  if (g_value_transform (&value, &rate))
    fps = g_value_get_double (&rate);
  g_value_unset (&value);
  g_value_unset (&rate);
  return fps;
}

/* What the verdict of --verify says. */
static const gchar *
verify_verdict (const ZelStampCheck &check)
{
  if (zel_stamp_check_clean (&check))
    return "ok";
  if (zel_stamp_check_lost (&check))
    return "FRAMES LOST";
  if (check.incomplete > 0)
    return "INCOMPLETE FRAMES";
  return "NO FRAMES";
}

/* Prints the line of --verify; whether the frames were clean. */
static bool
report_verify (FILE                *report,
               const ZelStampCheck &check,
               bool                 quiet)
{
  g_autofree gchar *summary = zel_stamp_check_describe (&check);
  const bool clean = zel_stamp_check_clean (&check);

  if (!quiet || !clean)
    fprintf (report, "verify: %s: %s\n", summary, verify_verdict (check));
  return clean;
}

/* With --verify against a camera that records the faults it made (the
 * faults camera's "injections"), the score of what the frames showed,
 * per kind; whether every fault was caught and none reported falsely. */
static bool
report_faults (FILE                *report,
               ZelCamera           *camera,
               const ZelFaultScore *score)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "injections");
  if (pspec == NULL || pspec->value_type != G_TYPE_STRING || !(pspec->flags & G_PARAM_READABLE))
    return true;

  g_autofree gchar *injections = NULL;
  ZelFaultTally tallies[ZEL_FAULT_SCORE_N_KINDS];
  g_object_get (camera, "injections", &injections, NULL);
  if (!zel_fault_score_tally (score, injections, tallies))
    return true;
  g_autofree gchar *lines = zel_fault_score_describe (tallies);
  g_auto (GStrv) each = g_strsplit (lines, "\n", -1);
  for (gchar **line = each; *line != NULL; line++)
    fprintf (report, "faults: %s\n", *line);
  return zel_fault_score_perfect (tallies);
}

/* Frames per second between the first frame and the last. */
static gdouble
measured_rate (guint64 frames,
               gint64  first_ns,
               gint64  last_ns)
{
  return frames >= 2 && last_ns > first_ns ? (frames - 1) * 1e9 / (gdouble) (last_ns - first_ns) : 0;
}

/* Waits until @deadline_ns on the monotonic clock, or an interrupt. */
static void
wait_until (gint64 deadline_ns)
{
  struct timespec until = { (time_t) (deadline_ns / 1000000000), (long) (deadline_ns % 1000000000) };

  while (!interrupted && zel_pacing_now_ns () < deadline_ns &&
         clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR)
    ;
}

/* Stops the camera's recording on the way out, whatever the way. */
class RecordingGuard
{
public:
  explicit RecordingGuard (ZelCamera *camera) : camera (camera) {}
  ~RecordingGuard () { stop (); }

  void stop ()
  {
    if (camera != NULL)
      zel_camera_stop_recording (camera, NULL);
    camera = NULL;
  }

private:
  ZelCamera *camera;
};

/* What an asynchronous recording delivers. The frame callback and the
 * end of the recording run on the camera's delivery thread; @check is
 * that thread's until the recording is over. */
struct Delivery
{
  std::atomic<guint64> frames { 0 }, incomplete { 0 };
  std::atomic<gint64> first_ns { 0 }, last_ns { 0 };
  bool verify = false;
  ZelStampCheck check;
  ZelFaultScore *score = zel_fault_score_new ();

  /* The standard library's, over POSIX threads: ThreadSanitizer sees
   * into them. */
  std::mutex lock;
  std::condition_variable ended_cond;
  bool ended = false;          /* the camera ended the recording */
  GError *reason = NULL;       /* why it failed; NULL for a normal end */
  bool stopping = false;       /* the end from here on is this tool's own stop */

  Delivery () { zel_stamp_check_init (&check); }
  ~Delivery () { g_clear_error (&reason); zel_fault_score_free (score); }
};

static void
on_frame (ZelCamera *camera,
          ZelFrame  *frame,
          gpointer   user_data)
{
  auto *delivery = static_cast<Delivery *> (user_data);

  (void) camera;
  if (delivery->frames.load () == 0)
    delivery->first_ns.store (frame->arrival_time);
  delivery->last_ns.store (frame->arrival_time);
  if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
    delivery->incomplete.fetch_add (1);
  if (delivery->verify)
    {
      zel_stamp_check_add_frame (&delivery->check, frame);
      zel_fault_score_add_frame (delivery->score, frame);
    }
  delivery->frames.fetch_add (1);
}

static void
on_recording_ended (ZelCamera *camera,
                    GError    *reason,
                    gpointer   user_data)
{
  auto *delivery = static_cast<Delivery *> (user_data);

  (void) camera;
  std::lock_guard<std::mutex> locked (delivery->lock);
  /* Every recording ends once, the tool's own stop too. */
  if (delivery->stopping || delivery->ended)
    return;
  delivery->ended = true;
  delivery->reason = reason != NULL ? g_error_copy (reason) : NULL;
  delivery->ended_cond.notify_one ();
}

static int
record_asynchronously (ZelCamera     *camera,
                       const Options &options)
{
  g_autoptr (GError) error = NULL;
  Delivery delivery;
  gboolean streams = FALSE;

  g_object_get (camera, "has-streaming", &streams, NULL);
  if (!streams)
    {
      g_autofree gchar *name = zel_tool_camera_name (camera);
      g_autofree gchar *message = g_strdup_printf (
        "--async: %s cannot stream (“has-streaming” is false); grab its frames without --async",
        name);
      return fail (message);
    }

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  const gdouble asked = camera_frame_rate (camera);
  delivery.verify = options.verify;
  zel_camera_set_frame_callback (camera, on_frame, &delivery, NULL, NULL);
  const gulong ended_handler = g_signal_connect (camera, "recording-ended",
                                                 G_CALLBACK (on_recording_ended), &delivery);
  /* Neither may reach @delivery once this returns. */
  struct Disconnect
  {
    ZelCamera *camera;
    gulong handler;
    ~Disconnect ()
    {
      zel_camera_stop_recording (camera, NULL);
      g_signal_handler_disconnect (camera, handler);
      zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
    }
  } disconnect = { camera, ended_handler };

  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);

  const gdouble duration = options.duration > 0 ? options.duration : 1.0;
  const gint64 start = g_get_monotonic_time ();
  const gint64 end = start + (gint64) (duration * G_USEC_PER_SEC);
  /* Nothing waits for a frame here: a trigger that fails ends the run. */
  g_autoptr (GCancellable) triggers_failed = g_cancellable_new ();
  g_autoptr (GError) trigger_failure = NULL;
  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");
    SoftwareTrigger trigger (camera, options.trigger_rate, triggers_failed);

    if (!trigger.start (&error))
      return fail (error->message);
    std::unique_lock<std::mutex> locked (delivery.lock);
    for (gint64 now = start; now < end && !interrupted && !delivery.ended &&
                             !g_cancellable_is_cancelled (triggers_failed);
         now = g_get_monotonic_time ())
      {
        /* Woken by the end of the recording; signals are seen within the
         * progress line's period. */
        delivery.ended_cond.wait_for (locked, std::chrono::microseconds (MIN (end - now, 20000)));
        locked.unlock ();
        progress.update (delivery.frames.load (), 0);
        locked.lock ();
      }
    locked.unlock ();
    trigger.stop ();
    trigger_failure = trigger.copy_failure ();
  }
  /* After the stop no callback runs, and an end that it met is over. */
  const gint64 stopping = g_get_monotonic_time ();
  {
    std::lock_guard<std::mutex> locked (delivery.lock);
    delivery.stopping = true;
  }
  zel_camera_stop_recording (camera, NULL);

  bool ended_by_camera = false;
  g_autoptr (GError) ended = NULL;
  {
    std::lock_guard<std::mutex> locked (delivery.lock);
    ended_by_camera = delivery.ended;
    ended = delivery.reason != NULL ? g_error_copy (delivery.reason) : NULL;
  }
  const bool failed = ended != NULL;

  const guint64 frames = delivery.frames.load ();
  /* A recording that the camera ended took its frames until the last one
   * (a device that went away is found out later): the time reported is
   * the time the frames took, as their rate is. */
  const gint64 start_ns = start * 1000;
  const gint64 until_ns = ended_by_camera && frames > 0 ? MAX (delivery.last_ns.load (), start_ns)
                                                       : stopping * 1000;
  const gdouble elapsed = (until_ns - start_ns) / 1e9;
  const guint64 incomplete = delivery.incomplete.load ();
  if (interrupted)
    g_printerr ("zel-grab: interrupted after %" G_GUINT64_FORMAT " frames\n", frames);
  if (!options.quiet)
    {
      printf ("received %" G_GUINT64_FORMAT " frames in %.2f s: %.1f fps", frames, elapsed,
              measured_rate (frames, delivery.first_ns.load (), delivery.last_ns.load ()));
      if (asked > 0)
        printf (" (asked %g fps)", asked);
      if (incomplete > 0)
        printf ("; %" G_GUINT64_FORMAT " incomplete", incomplete);
      if (ended_by_camera && !failed)
        printf ("; the camera ended the recording: it had no further frame");
      printf ("\n");
      g_autofree gchar *stream = stream_summary (camera, incomplete);
      if (stream != NULL)
        printf ("%s\n", stream);
    }
  bool clean = !options.verify || report_verify (stdout, delivery.check, options.quiet);
  if (options.verify && !report_faults (stdout, camera, delivery.score))
    clean = false;
  fflush (stdout);

  if (interrupted)
    return EXIT_INTERRUPTED;
  if (failed)
    return fail (ended->message);
  if (trigger_failure != NULL)
    return fail (trigger_failure->message);
  return clean ? 0 : EXIT_VERIFY_FAILED;
}

/* A frame buffer that a failed allocation reports instead of throwing. */
using Buffer = std::unique_ptr<guint8, decltype (&g_free)>;

static Buffer
allocate (gsize size)
{
  return Buffer ((guint8 *) g_try_malloc (MAX (size, 1)), g_free);
}

/* Why the camera failed a synchronous recording: the host emits
 * "recording-ended" with the reason, on whatever thread the camera ended
 * it, and the grab after that says it in the host's words. A normal end
 * (and the tool's own stop) carries no reason: the grab's error is the
 * one then. */
class EndWatch
{
public:
  explicit EndWatch (ZelCamera *camera)
    : camera (camera),
      handler (g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), this))
  {
  }

  /* After the recording's stop: no end is reported any more. */
  ~EndWatch ()
  {
    g_signal_handler_disconnect (camera, handler);
    g_clear_error (&reason);
  }

  EndWatch (const EndWatch &) = delete;
  EndWatch &operator= (const EndWatch &) = delete;

  /* A copy of the reason, NULL while the camera has failed nothing. */
  GError *copy_reason ()
  {
    std::lock_guard<std::mutex> locked (lock);
    return reason != NULL ? g_error_copy (reason) : NULL;
  }

private:
  static void on_ended (ZelCamera *, GError *reason, gpointer data)
  {
    auto *self = static_cast<EndWatch *> (data);
    std::lock_guard<std::mutex> locked (self->lock);

    if (self->reason == NULL && reason != NULL)
      self->reason = g_error_copy (reason);
  }

  ZelCamera *camera;
  gulong handler;
  std::mutex lock;
  GError *reason = NULL;
};

/* The paths that @writer wrote, first and last, for a message. */
static gchar *
written_paths (const FrameWriter &writer)
{
  const auto &paths = writer.paths ();
  g_autofree gchar *first = zel_text_shown (paths.front ().c_str (), 4 * ZEL_SHOWN_MAX_CHARS);
  g_autofree gchar *last = zel_text_shown (paths.back ().c_str (), 4 * ZEL_SHOWN_MAX_CHARS);

  if (paths.size () > 1)
    return g_strdup_printf ("%s … %s (%zu files)", first, last, paths.size ());
  return g_strdup (first);
}

static int
grab_frames (ZelCamera     *camera,
             const Options &options)
{
  g_autoptr (GError) error = NULL;

  /* Outlives the recording, whose stop comes first. */
  EndWatch end_watch (camera);

  /* The camera refuses a region that does not lie inside its frame, and
   * says what a camera without frames lacks. */
  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);
  RecordingGuard recording (camera);

  ZelFrameLayout layout;
  guint sensor_width = 0, sensor_height = 0;
  if (!zel_camera_get_region_layout (camera, &layout, &error))
    return fail (error->message);
  g_object_get (camera, "sensor-width", &sensor_width, "sensor-height", &sensor_height, NULL);
  const bool cropped = layout.x != 0 || layout.y != 0 || layout.width != sensor_width ||
                       layout.height != sensor_height;

  if (options.verify && cropped && !layout_holds_stamp (layout))
    {
      g_autofree gchar *message = g_strdup_printf (
        "--verify: the region %u,%u,%u,%u does not hold the stamp (columns %u to %u, rows %u "
        "to %u)", layout.x, layout.y, layout.width, layout.height, ZEL_STAMP_COLUMN,
        ZEL_STAMP_END_COLUMN - 1, ZEL_STAMP_ROW, ZEL_STAMP_END_ROW - 1);
      return fail (message);
    }

  /* Grey samples of 8 or 16 bits (a Bayer mosaic as its raw samples), or
   * colour of three bytes a pixel. */
  FrameFormat written = {};
  if (options.output != NULL &&
      !zel_frame_format_for (layout.format, layout.width, layout.height, layout.bits, &written,
                             &error))
    {
      g_prefix_error (&error, "--output: ");
      return fail (error->message);
    }

  /* How many frames the run plans: --frames, or what --duration at
   * --frame-rate gives; 0 when neither bounds it. */
  guint64 planned = options.frames;
  if (options.duration > 0 && options.rate > 0)
    {
      const guint64 paced = (guint64) (options.duration * options.rate) + 1;
      planned = planned == 0 ? paced : MIN (planned, paced);
    }
  else if (options.duration > 0)
    planned = 0;

  /* Frames are grabbed whole and seen as the region's rectangle. */
  const gsize frame_size = zel_camera_get_frame_size (camera);
  Buffer memory = allocate (frame_size);
  if (memory == nullptr)
    {
      g_autofree gchar *message = g_strdup_printf (
        "cannot allocate a frame of %u × %u in %s (%" G_GSIZE_FORMAT " bytes)", sensor_width,
        sensor_height, format_name (layout.format), frame_size);
      return fail (message);
    }

  std::unique_ptr<FrameWriter> writer;
  if (options.output != NULL)
    {
      writer = FrameWriter::create (options.output, options.file_format, written, planned, &error);
      /* An interrupt while a FIFO waits for its reader is no bad path. */
      if (writer == nullptr && interrupted)
        {
          g_printerr ("zel-grab: interrupted, nothing written\n");
          return EXIT_INTERRUPTED;
        }
      if (writer == nullptr)
        return fail (error->message);
    }
  /* A stream on standard output leaves the reports to stderr. */
  FILE *report = writer != nullptr && writer->to_standard_output () ? stderr : stdout;

  ZelStampCheck check;
  zel_stamp_check_init (&check);
  g_autoptr (ZelFaultScore) score = zel_fault_score_new ();
  const gint64 period_ns = options.rate > 0 ? (gint64) (1e9 / options.rate) : 0;
  const gint64 start_ns = zel_pacing_now_ns ();
  const gint64 end_ns = options.duration > 0 ? start_ns + (gint64) (options.duration * 1e9) : 0;
  gint64 first_ns = 0, last_ns = 0;
  guint64 grabbed = 0, incomplete = 0;
  bool ok = true;
  /* What ended the run early, besides an interrupt: the camera's error
   * (@ended_normally: its normal end, with no count asked). */
  g_autoptr (GError) camera_error = NULL;
  bool ended_normally = false;

  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");
    InterruptWatch interrupt_watch;
    /* Stopped before the recording is. */
    SoftwareTrigger trigger (camera, options.trigger_rate, interrupt_watch.get ());

    if (!trigger.start (&error))
      return fail (error->message);
    while (ok && !interrupted && (options.frames == 0 || grabbed < options.frames))
      {
        /* Absolute deadlines from the first grab on: no drift with the time
         * a grab and its write take. */
        if (period_ns > 0 && grabbed > 0)
          {
            /* Frame i is due at i / R seconds, to the nanosecond. */
            const gint64 deadline = start_ns + (gint64) llround (grabbed * 1e9 / options.rate);

            if (end_ns > 0 && deadline >= end_ns)
              break;
            wait_until (deadline);
            if (interrupted)
              break;
          }
        else if (end_ns > 0 && grabbed > 0 && zel_pacing_now_ns () >= end_ns)
          break;

        /* A view of the region in @memory, which it borrows. */
        g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.get (), frame_size,
                                                            interrupt_watch.get (), &camera_error);
        if (frame == NULL)
          {
            /* An interrupt cut a grab short that waited for its frame. */
            if (interrupted && g_error_matches (camera_error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
              {
                g_clear_error (&camera_error);
                break;
              }
            /* So did a trigger that failed, whose reason is the one. */
            GError *trigger_failure = trigger.copy_failure ();
            if (trigger_failure != NULL)
              {
                g_clear_error (&camera_error);
                camera_error = trigger_failure;
                break;
              }
            explain_timeout (camera, trigger, camera_error);
            /* A recording that the camera ended finds no recording here:
             * the reason that the camera gave is the one to report, in
             * its own words. */
            GError *reason = end_watch.copy_reason ();
            if (reason != NULL)
              {
                g_clear_error (&camera_error);
                camera_error = reason;
              }
            /* The end of what a camera has to give ends a run that asked
             * for no number of frames, as it ends --async. */
            ended_normally = options.frames == 0 && grabbed > 0 &&
                             g_error_matches (camera_error, ZEL_CAMERA_ERROR,
                                              ZEL_CAMERA_ERROR_NO_FRAME);
            break;
          }
        if (frame->width != layout.width || frame->height != layout.height ||
            frame->format != layout.format)
          {
            g_set_error (&camera_error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                         "frame %" G_GUINT64_FORMAT " is %u × %u in %s, not the %u × %u in %s "
                         "that the recording started with", grabbed, frame->width, frame->height,
                         format_name (frame->format), layout.width, layout.height,
                         format_name (layout.format));
            break;
          }

        /* The frame's own number and time (the camera's clock where it
         * has one), its rows checked against its bytes. */
        if (writer != nullptr)
          ok = writer->write (frame, &error);
        if (ok)
          {
            if (options.verify)
              {
                zel_stamp_check_add_frame (&check, frame);
                zel_fault_score_add_frame (score, frame);
              }
            if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
              incomplete++;
            if (grabbed == 0)
              first_ns = frame->arrival_time;
            last_ns = frame->arrival_time;
            grabbed++;
          }
        progress.update (grabbed, options.frames);
      }
  }

  /* A camera that failed stopped sending at its last frame: the run's time
   * is the time the frames took, as their rate is. */
  const gint64 until_ns = camera_error != NULL && grabbed > 0 ? last_ns : zel_pacing_now_ns ();
  const gdouble elapsed = (until_ns - start_ns) / 1e9;
  recording.stop ();

  /* A write that failed leaves no file: what it wrote is not whole. */
  if (!ok)
    return fail (error->message);
  const bool camera_failed = camera_error != NULL && !ended_normally;
  if (camera_failed && grabbed == 0)
    return fail (camera_error->message);
  if (interrupted && discard && writer != nullptr && writer->written_in_place () &&
      writer->frames_written () > 0)
    {
      /* Frames written in place are out already; nothing removes them. */
      g_autofree gchar *paths = written_paths (*writer);

      g_printerr ("zel-grab: interrupted after %" G_GUINT64_FORMAT " frames, written to %s as "
                  "they came\n", writer->frames_written (), paths);
      return EXIT_INTERRUPTED;
    }
  if (interrupted && (discard || grabbed == 0))
    {
      g_printerr ("zel-grab: interrupted, nothing written\n");
      return EXIT_INTERRUPTED;
    }
  /* The frames before a failure are kept, as an interrupt keeps them. */
  if (writer != nullptr && !writer->commit (&error))
    {
      if (camera_failed)
        {
          g_autofree gchar *message = g_strdup_printf (
            "%s; the %" G_GUINT64_FORMAT " frames grabbed before could not be kept: %s",
            camera_error->message, grabbed, error->message);
          return fail (message);
        }
      return fail (error->message);
    }

  if (!options.quiet || interrupted)
    {
      fprintf (report, "grabbed %" G_GUINT64_FORMAT " frames of %u × %u at %u bits in %.3f s",
               grabbed, layout.width, layout.height, layout.bits, elapsed);
      if (period_ns > 0 && grabbed >= 2)
        fprintf (report, ": %.1f fps (asked %g fps)", measured_rate (grabbed, first_ns, last_ns),
                 options.rate);
      if (incomplete > 0)
        fprintf (report, "; %" G_GUINT64_FORMAT " incomplete", incomplete);
      if (cropped)
        fprintf (report, "; region %u,%u,%u,%u", layout.x, layout.y, layout.width, layout.height);
      if (writer != nullptr)
        {
          g_autofree gchar *paths = written_paths (*writer);

          fprintf (report, "; wrote %s", paths);
        }
      if (ended_normally)
        {
          g_autofree gchar *shown = zel_text_shown (camera_error->message, 4 * ZEL_SHOWN_MAX_CHARS);
          fprintf (report, "; the camera ended the recording: %s", shown);
        }
      fprintf (report, "\n");
      /* The stream's own numbers, of the recording just stopped. */
      g_autofree gchar *stream = stream_summary (camera, incomplete);
      if (stream != NULL)
        fprintf (report, "%s\n", stream);
    }

  bool clean = !options.verify || report_verify (report, check, options.quiet);
  if (options.verify && !report_faults (report, camera, score))
    clean = false;
  fflush (report);

  if (camera_failed)
    {
      g_autofree gchar *message = writer != nullptr
        ? g_strdup_printf ("%s (kept the %" G_GUINT64_FORMAT " frames grabbed before)",
                           camera_error->message, grabbed)
        : g_strdup_printf ("%s (after %" G_GUINT64_FORMAT " frames)", camera_error->message,
                           grabbed);
      return fail (message);
    }
  if (interrupted)
    {
      if (writer != nullptr)
        g_printerr ("zel-grab: interrupted: kept the %" G_GUINT64_FORMAT " frames grabbed\n",
                    grabbed);
      else
        g_printerr ("zel-grab: interrupted after %" G_GUINT64_FORMAT " frames\n", grabbed);
      return EXIT_INTERRUPTED;
    }
  return clean ? 0 : EXIT_VERIFY_FAILED;
}

/* Checks the options against each other; false with the reason. */
static bool
check_options (Options &options,
               GError **error)
{
  const auto refuse = [&] (const gchar *message) {
    g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, message);
    return false;
  };

  /* Numbers are decimal: 010 is ten. */
  if (options.frames_text != NULL &&
      !g_ascii_string_to_unsigned (options.frames_text, 10, 0, MAX_FRAMES, &options.frames, NULL))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "--frames: expected a whole number from 0 (no bound) to %d", MAX_FRAMES);
      return false;
    }

  if (options.duration_text != NULL &&
      !(zel_parse_decimal (options.duration_text, &options.duration) && options.duration > 0 &&
        options.duration <= MAX_DURATION_SECONDS))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "--duration: expected a number of seconds above 0 and at most %d",
                   MAX_DURATION_SECONDS);
      return false;
    }
  /* --duration alone bounds the grabs by time only. */
  if (options.duration_text != NULL && options.frames_text == NULL)
    options.frames = 0;
  /* A single PNG holds one frame: without -n or --duration, one is grabbed. */
  if (options.output != NULL && options.frames_text == NULL && options.duration_text == NULL &&
      FrameWriter::holds_one_frame (options.output, options.file_format))
    options.frames = 1;

  /* The camera checks the value against its own range. */
  gdouble timeout = 0;
  if (options.timeout != NULL &&
      !(zel_parse_decimal (options.timeout, &timeout) && timeout > 0 &&
        timeout <= MAX_DURATION_SECONDS))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "--timeout: expected a number of seconds above 0 and at most %d",
                   MAX_DURATION_SECONDS);
      return false;
    }

  if (options.trigger != NULL)
    {
      g_autoptr (GEnumClass) modes = (GEnumClass *) g_type_class_ref (zel_camera_trigger_mode_get_type ());
      const GEnumValue *mode = g_enum_get_value_by_nick (modes, options.trigger);

      if (mode == NULL)
        {
          g_autofree gchar *shown = zel_text_shown (options.trigger, ZEL_SHOWN_MAX_CHARS);

          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--trigger “%s”: expected auto, software or external", shown);
          return false;
        }
      options.trigger_mode = mode->value;
      for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
        {
          g_autofree gchar *name = setting_name (*setting);

          if (g_str_equal (name, "trigger-mode"))
            return refuse ("--trigger and --set trigger-mode both set the trigger mode: use one");
        }
    }
  if (options.trigger_rate_text != NULL &&
      !(zel_parse_decimal (options.trigger_rate_text, &options.trigger_rate) &&
        options.trigger_rate > 0 && options.trigger_rate <= MAX_TRIGGER_RATE))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "--trigger-rate: expected a number of triggers a second above 0 and at most %d",
                   MAX_TRIGGER_RATE);
      return false;
    }
  const bool software = options.trigger_mode == ZEL_CAMERA_TRIGGER_MODE_SOFTWARE;
  if (software && options.trigger_rate_text == NULL)
    return refuse ("--trigger software sends triggers at --trigger-rate HZ, which is missing");
  if (!software && options.trigger_rate_text != NULL)
    return refuse ("--trigger-rate paces the triggers of --trigger software, which is missing");

  /* The camera checks the value; this only reads it for pacing. */
  if (options.frame_rate != NULL && zel_parse_decimal (options.frame_rate, &options.rate) &&
      !(options.rate > 0))
    options.rate = 0;

  if (options.region != NULL)
    for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
      if (setting_names_region (*setting))
        return refuse ("--region and --set of a roi-… property both set the region: use one");

  if (options.asynchronous && options.output != NULL)
    return refuse ("--async counts the frames delivered and writes none: it takes no --output");
  if (options.file_format != NULL && options.output == NULL)
    return refuse ("--format names the format of --output, which is missing");
  if (options.asynchronous && options.frames_text != NULL)
    return refuse ("--async records for --duration seconds: it takes no --frames");
  return true;
}

static int
run (int    argc,
     char **argv)
{
  Options options;

  setlocale (LC_ALL, "");
  /* Numbers are read and printed with a decimal point, whatever the locale. */
  setlocale (LC_NUMERIC, "C");
  const GOptionEntry entries[] = {
    { "frames", 'n', 0, G_OPTION_ARG_STRING, &options.frames_text,
      "Number of frames to grab (10, 1 into a single PNG; 0: until interrupted, or for --duration)",
      "N" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &options.output,
      "Write the frames to FILE: .tif/.tiff (one multi-page TIFF, BigTIFF past 4 GB), .pgm, or "
      ".png (one frame); %d or %04d in the name: one file per frame; - for standard output. A "
      "device or FIFO is written in place", "FILE" },
    { "format", 0, 0, G_OPTION_ARG_STRING, &options.file_format,
      "Write FORMAT (tiff, pgm or png) whatever the output's name ends in", "FORMAT" },
    { "async", 0, 0, G_OPTION_ARG_NONE, &options.asynchronous,
      "Record asynchronously and count the frames delivered, until --duration or the camera's end",
      NULL },
    { "duration", 0, 0, G_OPTION_ARG_STRING, &options.duration_text,
      "Stop grabbing after SECONDS (at most 86400); the length of an --async recording (1)",
      "SECONDS" },
    { "frame-rate", 0, 0, G_OPTION_ARG_STRING, &options.frame_rate,
      "Set the camera's frame rate, and grab at that pace", "R" },
    { "region", 0, 0, G_OPTION_ARG_STRING, &options.region,
      "Set the region of interest; the frames are then its rectangle", "X,Y,W,H" },
    { "timeout", 0, 0, G_OPTION_ARG_STRING, &options.timeout,
      "Let a grab wait up to SECONDS for a frame: the camera's “timeout”, where it has one",
      "SECONDS" },
    { "trigger", 0, 0, G_OPTION_ARG_STRING, &options.trigger,
      "Set the camera's trigger mode: auto, software (zel-grab triggers it at --trigger-rate) "
      "or external", "MODE" },
    { "trigger-rate", 0, 0, G_OPTION_ARG_STRING, &options.trigger_rate_text,
      "Send HZ software triggers a second while recording, with --trigger software", "HZ" },
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options.settings,
      "Set a camera property (repeatable)", "NAME=VALUE" },
    { "verify", 0, 0, G_OPTION_ARG_NONE, &options.verify,
      "Check every frame's stamp, or else its sequence number, and report lost or incomplete "
      "frames (exit status 2)", NULL },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &options.quiet, "Print only errors", NULL },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "Print the version and leave", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("CAMERA");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_set_summary (context, "Records from CAMERA and grabs frames from it.");
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error->message);

  if (options.version)
    {
      printf ("zel-grab %s\n", ZEL_VERSION);
      return 0;
    }
  if (argc != 2)
    return fail ("expected one camera name (zel-info lists them)");
  if (!check_options (options, &error))
    return fail (error->message);

  catch_interrupts ();

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, argv[1], &error);
  if (camera == NULL)
    return fail (error->message);

  if (!apply_settings (camera, options, &error))
    return fail (error->message);

  return options.asynchronous ? record_asynchronously (camera, options)
                              : grab_frames (camera, options);
}

int
main (int argc, char **argv)
{
  /* Nothing thrown leaves: a failed allocation is one line and status 1. */
  try
    {
      return run (argc, argv);
    }
  catch (const std::bad_alloc &)
    {
      return fail ("out of memory");
    }
  catch (const std::exception &caught)
    {
      return fail (caught.what ());
    }
}
