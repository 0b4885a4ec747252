/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-grab: records from a camera, grabs frames and writes them to files,
 * or counts the frames that an asynchronous recording delivers. */

#include <zel.h>

#include "zel-image-writer.h"
#include "zel-pacing.h"
#include "zel-stamp.h"
#include "zel-stamp-font.h"
#include "zel-values.h"

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#define EXIT_BAD_INPUT 1
#define EXIT_VERIFY_FAILED 2
#define EXIT_INTERRUPTED (128 + SIGINT)

/* Set by SIGINT, SIGTERM and SIGHUP (a closed terminal): the run stops.
 * SIGINT (Ctrl-C) keeps the frames so far, as whole files; SIGTERM and
 * SIGHUP leave nothing, the writer removing its temporary files. */
static volatile sig_atomic_t interrupted = 0;
static volatile sig_atomic_t discard = 0;

static void
on_interrupt (int signal_number)
{
  if (signal_number != SIGINT)
    discard = 1;
  interrupted = 1;
}

static void
catch_interrupts (void)
{
  struct sigaction action = {};

  /* No SA_RESTART: a paced wait returns at once. */
  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  for (int signal_number : { SIGINT, SIGTERM, SIGHUP })
    sigaction (signal_number, &action, NULL);
}

/* Longest recording, and most frames, that a run takes. */
#define MAX_DURATION_SECONDS 86400
#define MAX_FRAMES G_MAXINT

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
  /* One line, whatever a message quotes. */
  g_autofree gchar *shown = zel_text_shown (message, G_MAXSIZE);

  g_printerr ("zel-grab: %s\n", shown);
  return EXIT_BAD_INPUT;
}

/* The region of interest as the camera holds it. */
struct Region
{
  guint x = 0, y = 0, width = 0, height = 0;
};

static const gchar *const region_names[] = { "roi-x0", "roi-y0", "roi-width", "roi-height", NULL };

static bool
camera_has_region (ZelCamera *camera)
{
  for (const gchar *const *name = region_names; *name != NULL; name++)
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (camera), *name) == NULL)
      return false;
  return true;
}

static Region
camera_region (ZelCamera *camera)
{
  Region region;

  g_object_get (camera, region_names[0], &region.x, region_names[1], &region.y,
                region_names[2], &region.width, region_names[3], &region.height, NULL);
  return region;
}

static void
sensor_size (ZelCamera *camera,
             guint     *width,
             guint     *height)
{
  g_object_get (camera, "sensor-width", width, "sensor-height", height, NULL);
}

static bool
region_fits (const Region &region,
             guint         sensor_width,
             guint         sensor_height)
{
  return region.width > 0 && region.height > 0 &&
         (guint64) region.x + region.width <= sensor_width &&
         (guint64) region.y + region.height <= sensor_height;
}

/* Whether --set names one of the region's properties. */
static bool
setting_names_region (const gchar *setting)
{
  const gchar *equals = strchr (setting, '=');
  g_autofree gchar *name = equals != NULL ? g_strndup (setting, equals - setting) : g_strdup (setting);

  return g_strv_contains (region_names, name);
}

static bool
apply_settings (ZelCamera     *camera,
                const Options &options,
                GError       **error)
{
  bool region_set = false;

  for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
    {
      g_autofree gchar *name = NULL;

      if (!zel_camera_apply_setting (camera, *setting, &name, error))
        {
          g_prefix_error (error, "--set: ");
          return false;
        }
      region_set = region_set || g_strv_contains (region_names, name);
    }

  if (options.frame_rate != NULL &&
      !zel_camera_set_from_text (camera, "frame-rate", options.frame_rate, error))
    return false;

  guint sensor_width = 0, sensor_height = 0;
  sensor_size (camera, &sensor_width, &sensor_height);

  if (options.region != NULL)
    {
      g_auto (GStrv) parts = g_strsplit (options.region, ",", -1);
      guint64 numbers[4];

      bool ok = g_strv_length (parts) == 4 && camera_has_region (camera);
      for (guint i = 0; ok && i < 4; i++)
        ok = g_ascii_string_to_unsigned (g_strstrip (parts[i]), 10, 0, G_MAXUINT, &numbers[i], NULL);

      if (!ok || !region_fits ({ (guint) numbers[0], (guint) numbers[1], (guint) numbers[2],
                                 (guint) numbers[3] }, sensor_width, sensor_height))
        {
          g_autofree gchar *shown = zel_text_shown (options.region, ZEL_SHOWN_MAX_CHARS);

          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--region “%s”: expected X,Y,W,H with W and H above 0 inside the "
                       "%u × %u sensor", shown, sensor_width, sensor_height);
          return false;
        }

      for (guint i = 0; i < 4; i++)
        if (!zel_camera_set_from_text (camera, region_names[i], parts[i], error))
          return false;
    }
  else if (region_set)
    {
      /* The same rule as for --region, on the region that --set left. */
      Region region = camera_region (camera);

      if (!region_fits (region, sensor_width, sensor_height))
        {
          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--set: the region %u,%u,%u,%u is not inside the %u × %u sensor "
                       "(X,Y,W,H with W and H above 0)", region.x, region.y, region.width,
                       region.height, sensor_width, sensor_height);
          return false;
        }
    }

  return true;
}

/* Copies the region's rectangle out of a sensor-sized frame. */
static void
crop_frame (const guint8 *frame,
            guint         frame_width,
            const Region &region,
            guint         bytes_per_pixel,
            guint8       *cropped)
{
  const gsize row_bytes = (gsize) region.width * bytes_per_pixel;

  for (guint y = 0; y < region.height; y++)
    memcpy (cropped + y * row_bytes,
            frame + ((gsize) (region.y + y) * frame_width + region.x) * bytes_per_pixel, row_bytes);
}

/* Whether the region's rectangle holds the whole stamp. */
static bool
region_holds_stamp (const Region &region)
{
  return region.x <= ZEL_STAMP_COLUMN && region.y <= ZEL_STAMP_ROW &&
         (guint64) region.x + region.width >= ZEL_STAMP_END_COLUMN &&
         (guint64) region.y + region.height >= ZEL_STAMP_END_ROW;
}

/* Adds a sensor-sized frame's stamp to @check; deeper frames have none
 * that the reader knows. */
static void
verify_frame (ZelStampCheck *check,
              const guint8  *frame,
              guint          width,
              guint          height,
              guint          bytes_per_pixel)
{
  zel_stamp_check_add (check, bytes_per_pixel == 1 ? zel_stamp_read (frame, width, height) : -1);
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

struct Delivered
{
  std::atomic<guint64> frames { 0 };
  std::atomic<gint64> first_ns { 0 }, last_ns { 0 };
};

static void
count_frame (gpointer data,
             gpointer user_data)
{
  auto *delivered = static_cast<Delivered *> (user_data);
  const gint64 now = zel_pacing_now_ns ();

  (void) data;
  if (delivered->frames.fetch_add (1) == 0)
    delivered->first_ns.store (now);
  delivered->last_ns.store (now);
}

/* Why a recording ended by itself, on the thread where it ended. */
struct Ended
{
  std::mutex lock;
  GError *reason = NULL;
  std::atomic<bool> ended { false };

  ~Ended () { g_clear_error (&reason); }

  static void on_ended (ZelCamera *, GError *reason, gpointer data)
  {
    auto *self = static_cast<Ended *> (data);
    std::lock_guard<std::mutex> hold (self->lock);

    if (self->reason == NULL)
      self->reason = g_error_copy (reason);
    self->ended.store (true);
  }
};

static int
record_asynchronously (ZelCamera     *camera,
                       const Options &options)
{
  g_autoptr (GError) error = NULL;
  Delivered delivered;
  Ended ended;
  gfloat asked = 0;
  gboolean streams = FALSE;

  g_object_get (camera, "has-streaming", &streams, NULL);
  if (!streams)
    {
      g_autofree gchar *name = NULL;
      g_object_get (camera, "name", &name, NULL);
      g_autofree gchar *message = g_strdup_printf (
        "--async: %s cannot stream (“has-streaming” is false); grab its frames without --async",
        name != NULL ? name : G_OBJECT_TYPE_NAME (camera));
      return fail (message);
    }

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  if (g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate") != NULL)
    g_object_get (camera, "frame-rate", &asked, NULL);
  zel_camera_set_grab_func (camera, count_frame, &delivered);
  const gulong ended_handler = g_signal_connect (camera, "recording-ended",
                                                 G_CALLBACK (Ended::on_ended), &ended);

  if (!zel_camera_start_recording (camera, &error))
    {
      g_signal_handler_disconnect (camera, ended_handler);
      return fail (error->message);
    }

  const gdouble duration = options.duration > 0 ? options.duration : 1.0;
  gint64 start = g_get_monotonic_time ();
  gint64 end = start + (gint64) (duration * G_USEC_PER_SEC);
  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");

    for (gint64 now = start; now < end && !interrupted && !ended.ended.load ();
         now = g_get_monotonic_time ())
      {
        g_usleep (MIN (end - now, (gint64) 20000));
        progress.update (delivered.frames.load (), 0);
      }
  }
  zel_camera_stop_recording (camera, NULL);
  gdouble elapsed = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;
  zel_camera_set_grab_func (camera, NULL, NULL);
  g_signal_handler_disconnect (camera, ended_handler);

  /* A camera that failed (a device that went away) fails the run; one
   * that had no further frame ends it early. */
  if (ended.ended.load () && ended.reason != NULL &&
      !g_error_matches (ended.reason, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME))
    {
      g_autofree gchar *message = g_strdup_printf (
        "the recording ended after %" G_GUINT64_FORMAT " frames: %s", delivered.frames.load (),
        ended.reason->message);
      return fail (message);
    }

  const guint64 frames = delivered.frames.load ();
  if (interrupted)
    g_printerr ("zel-grab: interrupted after %" G_GUINT64_FORMAT " frames\n", frames);
  if (!options.quiet)
    {
      printf ("received %" G_GUINT64_FORMAT " frames in %.2f s: %.1f fps", frames, elapsed,
              measured_rate (frames, delivered.first_ns.load (), delivered.last_ns.load ()));
      if (asked > 0)
        printf (" (asked %g fps)", (gdouble) asked);
      printf ("\n");
    }
  return interrupted ? EXIT_INTERRUPTED : 0;
}

/* A frame buffer that a failed allocation reports instead of throwing. */
using Buffer = std::unique_ptr<guint8, decltype (&g_free)>;

static Buffer
allocate (gsize size)
{
  return Buffer ((guint8 *) g_try_malloc (MAX (size, 1)), g_free);
}

static int
grab_frames (ZelCamera     *camera,
             const Options &options)
{
  g_autoptr (GError) error = NULL;
  FrameFormat format {};
  guint bitdepth = 8;

  g_object_get (camera, "sensor-width", &format.width, "sensor-height", &format.height,
                "sensor-bitdepth", &bitdepth, NULL);
  format.bytes_per_pixel = (bitdepth + 7) / 8;
  const gsize frame_size = zel_camera_get_frame_size (camera);

  /* Frames come sensor-sized: what is written is the region's rectangle. */
  Region region = { 0, 0, format.width, format.height };
  if (camera_has_region (camera) &&
      frame_size == (gsize) format.width * format.height * format.bytes_per_pixel)
    region = camera_region (camera);
  const bool cropped = region.x != 0 || region.y != 0 || region.width != format.width ||
                       region.height != format.height;

  if (options.verify && cropped && !region_holds_stamp (region))
    {
      g_autofree gchar *message = g_strdup_printf (
        "--verify: the region %u,%u,%u,%u does not hold the stamp (columns %u to %u, rows %u "
        "to %u)", region.x, region.y, region.width, region.height, ZEL_STAMP_COLUMN,
        ZEL_STAMP_END_COLUMN - 1, ZEL_STAMP_ROW, ZEL_STAMP_END_ROW - 1);
      return fail (message);
    }

  FrameFormat written = format;
  written.width = region.width;
  written.height = region.height;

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

  Buffer frame = allocate (frame_size);
  Buffer rectangle = allocate (cropped ? (gsize) region.width * region.height *
                                           format.bytes_per_pixel : 0);
  if (frame == nullptr || rectangle == nullptr)
    {
      g_autofree gchar *message = g_strdup_printf (
        "cannot allocate a frame of %u × %u at %u bits (%" G_GSIZE_FORMAT " bytes)", format.width,
        format.height, bitdepth, frame_size);
      return fail (message);
    }

  std::unique_ptr<FrameWriter> writer;
  if (options.output != NULL)
    {
      writer = FrameWriter::create (options.output, options.file_format, written, planned, &error);
      if (writer == nullptr)
        return fail (error->message);
    }
  /* A stream on standard output leaves the reports to stderr. */
  FILE *report = writer != nullptr && writer->to_standard_output () ? stderr : stdout;

  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);

  gpointer data = frame.get ();
  ZelStampCheck check;
  zel_stamp_check_init (&check);
  const gint64 period_ns = options.rate > 0 ? (gint64) (1e9 / options.rate) : 0;
  const gint64 start_ns = zel_pacing_now_ns ();
  const gint64 end_ns = options.duration > 0 ? start_ns + (gint64) (options.duration * 1e9) : 0;
  gint64 first_ns = 0, last_ns = 0;
  guint64 grabbed = 0;
  bool ok = true;

  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");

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

        ok = zel_camera_grab (camera, &data, &error);
        const FrameInfo info = { grabbed, zel_pacing_now_ns () };

        if (ok && writer != nullptr)
          {
            if (cropped)
              crop_frame (frame.get (), format.width, region, format.bytes_per_pixel,
                          rectangle.get ());
            ok = writer->write (cropped ? rectangle.get () : frame.get (), info, &error);
          }
        if (ok && options.verify)
          verify_frame (&check, frame.get (), format.width, format.height, format.bytes_per_pixel);
        if (ok)
          {
            if (grabbed == 0)
              first_ns = info.timestamp_ns;
            last_ns = info.timestamp_ns;
            grabbed++;
          }
        progress.update (grabbed, options.frames);
      }
  }

  const gdouble elapsed = (zel_pacing_now_ns () - start_ns) / 1e9;
  zel_camera_stop_recording (camera, NULL);

  if (!ok)
    return fail (error->message);
  if (interrupted && (discard || grabbed == 0))
    {
      g_printerr ("zel-grab: interrupted, nothing written\n");
      return EXIT_INTERRUPTED;
    }
  if (writer != nullptr && !writer->commit (&error))
    return fail (error->message);

  if (!options.quiet || interrupted)
    {
      fprintf (report, "grabbed %" G_GUINT64_FORMAT " frames of %u × %u at %u bits in %.3f s",
               grabbed, format.width, format.height, bitdepth, elapsed);
      if (period_ns > 0 && grabbed >= 2)
        fprintf (report, ": %.1f fps (asked %g fps)", measured_rate (grabbed, first_ns, last_ns),
                 options.rate);
      if (cropped && writer != nullptr)
        fprintf (report, "; region %u,%u,%u,%u", region.x, region.y, region.width, region.height);
      if (writer != nullptr)
        {
          const auto &paths = writer->paths ();

          g_autofree gchar *first = zel_text_shown (paths.front ().c_str (), 4 * ZEL_SHOWN_MAX_CHARS);
          g_autofree gchar *last = zel_text_shown (paths.back ().c_str (), 4 * ZEL_SHOWN_MAX_CHARS);

          fprintf (report, "; wrote %s", first);
          if (paths.size () > 1)
            fprintf (report, " … %s (%zu files)", last, paths.size ());
        }
      fprintf (report, "\n");
    }

  bool clean = true;
  if (options.verify)
    {
      g_autofree gchar *summary = zel_stamp_check_describe (&check);
      clean = zel_stamp_check_clean (&check);

      if (!options.quiet || !clean)
        fprintf (report, "verify: %s: %s\n", summary, clean ? "ok" : "FRAMES LOST");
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

  /* The camera checks the value; this only reads it for pacing. */
  if (options.frame_rate != NULL && zel_parse_decimal (options.frame_rate, &options.rate) &&
      !(options.rate > 0))
    options.rate = 0;

  if (options.region != NULL)
    for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
      if (setting_names_region (*setting))
        return refuse ("--region and --set of a roi-… property both set the region: use one");

  if (options.asynchronous && (options.output != NULL || options.verify))
    return refuse ("--async delivers blank, unstamped frames: it takes neither --output nor --verify");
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
      "Number of frames to grab (10; 0: until interrupted, or for --duration)", "N" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &options.output,
      "Write the frames to FILE: .tif/.tiff (one multi-page TIFF, BigTIFF past 4 GB) or .pgm; "
      "%d or %04d in the name: one file per frame; - for standard output. A device or FIFO is "
      "written in place", "FILE" },
    { "format", 0, 0, G_OPTION_ARG_STRING, &options.file_format,
      "Write FORMAT (tiff or pgm) whatever the output's name ends in", "FORMAT" },
    { "async", 0, 0, G_OPTION_ARG_NONE, &options.asynchronous,
      "Record asynchronously and count the frames delivered", NULL },
    { "duration", 0, 0, G_OPTION_ARG_STRING, &options.duration_text,
      "Stop grabbing after SECONDS (at most 86400); the length of an --async recording (1)",
      "SECONDS" },
    { "frame-rate", 0, 0, G_OPTION_ARG_STRING, &options.frame_rate,
      "Set the camera's frame rate, and grab at that pace", "R" },
    { "region", 0, 0, G_OPTION_ARG_STRING, &options.region,
      "Set the region of interest; the files then hold only its rectangle", "X,Y,W,H" },
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options.settings,
      "Set a camera property (repeatable)", "NAME=VALUE" },
    { "verify", 0, 0, G_OPTION_ARG_NONE, &options.verify,
      "Read every frame's stamp back and report lost frames (exit status 2)", NULL },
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
