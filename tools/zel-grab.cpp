/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-grab: records from a camera, grabs frames and writes them to files,
 * or counts the frames that an asynchronous recording delivers. */

#include <zel.h>

#include "zel-frame-writer.h"
#include "zel-stamp.h"
#include "zel-stamp-font.h"
#include "zel-values.h"

#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#define EXIT_BAD_INPUT 1
#define EXIT_VERIFY_FAILED 2
#define EXIT_INTERRUPTED (128 + SIGINT)

/* Set by SIGINT, SIGTERM and SIGHUP (a closed terminal): the run stops,
 * and the writer removes its temporary files on the way out. */
static volatile sig_atomic_t interrupted = 0;

static void
on_interrupt (int signal_number)
{
  (void) signal_number;
  interrupted = 1;
}

static void
catch_interrupts (void)
{
  struct sigaction action = {};

  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  for (int signal_number : { SIGINT, SIGTERM, SIGHUP })
    sigaction (signal_number, &action, NULL);
}

/* Longest asynchronous recording, and most frames, that a run takes. */
#define MAX_DURATION_SECONDS 86400
#define MAX_FRAMES G_MAXINT

struct Options
{
  gint frames = 10;
  gchar *frames_text = NULL;
  gchar *output = NULL;
  gchar *file_format = NULL;
  gboolean asynchronous = FALSE;
  gdouble duration = 1.0;
  gchar *duration_text = NULL;
  gchar *frame_rate = NULL;
  gchar *region = NULL;
  gchar **settings = NULL;
  gboolean verify = FALSE;
  gboolean quiet = FALSE;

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

static const gchar *const region_names[] = { "roi-x0", "roi-y0", "roi-width", "roi-height" };

static bool
camera_has_region (ZelCamera *camera)
{
  for (const gchar *name : region_names)
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name) == NULL)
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

static void
count_frame (gpointer data,
             gpointer user_data)
{
  (void) data;
  static_cast<std::atomic<guint64> *> (user_data)->fetch_add (1);
}

static int
record_asynchronously (ZelCamera     *camera,
                       const Options &options)
{
  g_autoptr (GError) error = NULL;
  std::atomic<guint64> received { 0 };
  gfloat asked = 0;

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  if (g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate") != NULL)
    g_object_get (camera, "frame-rate", &asked, NULL);
  zel_camera_set_grab_func (camera, count_frame, &received);

  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);

  gint64 start = g_get_monotonic_time ();
  gint64 end = start + (gint64) (options.duration * G_USEC_PER_SEC);
  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");

    for (gint64 now = start; now < end && !interrupted; now = g_get_monotonic_time ())
      {
        g_usleep (MIN (end - now, (gint64) 20000));
        progress.update (received.load (), 0);
      }
  }
  zel_camera_stop_recording (camera, NULL);
  gdouble elapsed = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;
  zel_camera_set_grab_func (camera, NULL, NULL);
  if (interrupted)
    return EXIT_INTERRUPTED;

  if (!options.quiet)
    {
      printf ("received %" G_GUINT64_FORMAT " frames in %.2f s: %.1f fps", received.load (),
              elapsed, received.load () / elapsed);
      if (asked > 0)
        printf (" (asked %g fps)", (gdouble) asked);
      printf ("\n");
    }
  return 0;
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

  if (options.verify && cropped &&
      !(region.x <= ZEL_STAMP_COLUMN && region.y <= ZEL_STAMP_ROW &&
        (guint64) region.x + region.width >= ZEL_STAMP_END_COLUMN &&
        (guint64) region.y + region.height >= ZEL_STAMP_END_ROW))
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

  std::unique_ptr<FrameWriter> writer;
  if (options.output != NULL)
    {
      writer = FrameWriter::create (options.output, options.file_format, written, options.frames,
                                    &error);
      if (writer == nullptr)
        return fail (error->message);
    }

  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);

  std::vector<guint8> frame (frame_size);
  std::vector<guint8> rectangle (cropped ? (gsize) region.width * region.height *
                                             format.bytes_per_pixel : 0);
  gpointer data = frame.data ();
  ZelStampCheck check;
  zel_stamp_check_init (&check);
  gint64 start = g_get_monotonic_time ();
  bool ok = true;

  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");

    for (gint i = 0; ok && !interrupted && i < options.frames; i++)
      {
        ok = zel_camera_grab (camera, &data, &error);
        if (ok && writer != nullptr)
          {
            if (cropped)
              crop_frame (frame.data (), format.width, region, format.bytes_per_pixel,
                          rectangle.data ());
            ok = writer->write (cropped ? rectangle.data () : frame.data (), &error);
          }
        if (ok && options.verify)
          zel_stamp_check_add (&check, format.bytes_per_pixel == 1
                                         ? zel_stamp_read (frame.data (), format.width, format.height)
                                         : -1);
        progress.update (i + 1, options.frames);
      }
  }

  gdouble elapsed = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;
  zel_camera_stop_recording (camera, NULL);

  if (interrupted)
    {
      g_printerr ("zel-grab: interrupted, nothing written\n");
      return EXIT_INTERRUPTED;
    }

  if (ok && writer != nullptr)
    ok = writer->commit (&error);
  if (!ok)
    return fail (error->message);

  if (!options.quiet)
    {
      printf ("grabbed %d frames of %u × %u at %u bits in %.3f s", options.frames, format.width,
              format.height, bitdepth, elapsed);
      if (cropped && writer != nullptr)
        printf ("; region %u,%u,%u,%u", region.x, region.y, region.width, region.height);
      if (writer != nullptr)
        {
          const auto &paths = writer->paths ();

          g_autofree gchar *first = zel_text_shown (paths.front ().c_str (), 4 * ZEL_SHOWN_MAX_CHARS);
          g_autofree gchar *last = zel_text_shown (paths.back ().c_str (), 4 * ZEL_SHOWN_MAX_CHARS);

          printf ("; wrote %s", first);
          if (paths.size () > 1)
            printf (" … %s (%zu files)", last, paths.size ());
        }
      printf ("\n");
    }

  if (options.verify)
    {
      g_autofree gchar *summary = zel_stamp_check_describe (&check);
      bool clean = zel_stamp_check_clean (&check);

      if (!options.quiet || !clean)
        printf ("verify: %s: %s\n", summary, clean ? "ok" : "FRAMES LOST");
      if (!clean)
        return EXIT_VERIFY_FAILED;
    }

  return 0;
}

int
main (int argc, char **argv)
{
  Options options;

  setlocale (LC_ALL, "");
  /* Numbers are read and printed with a decimal point, whatever the locale. */
  setlocale (LC_NUMERIC, "C");
  const GOptionEntry entries[] = {
    { "frames", 'n', 0, G_OPTION_ARG_STRING, &options.frames_text,
      "Number of frames to grab (10)", "N" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &options.output,
      "Write the frames to FILE: .tif/.tiff (one multi-page TIFF, BigTIFF past 4 GB) or .pgm; "
      "%d or %04d in the name: one file per frame. A device or FIFO is written in place", "FILE" },
    { "format", 0, 0, G_OPTION_ARG_STRING, &options.file_format,
      "Write FORMAT (tiff or pgm) whatever the output's name ends in", "FORMAT" },
    { "async", 0, 0, G_OPTION_ARG_NONE, &options.asynchronous,
      "Record asynchronously and count the frames delivered", NULL },
    { "duration", 0, 0, G_OPTION_ARG_STRING, &options.duration_text,
      "Length of an asynchronous recording (1, at most 86400)", "SECONDS" },
    { "frame-rate", 0, 0, G_OPTION_ARG_STRING, &options.frame_rate,
      "Set the camera's frame rate", "R" },
    { "region", 0, 0, G_OPTION_ARG_STRING, &options.region,
      "Set the region of interest; the files then hold only its rectangle", "X,Y,W,H" },
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options.settings,
      "Set a camera property (repeatable)", "NAME=VALUE" },
    { "verify", 0, 0, G_OPTION_ARG_NONE, &options.verify,
      "Read every frame's stamp back and report lost frames (exit status 2)", NULL },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &options.quiet, "Print only errors", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("CAMERA");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_set_summary (context, "Records from CAMERA and grabs frames from it.");
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error->message);

  if (argc != 2)
    return fail ("expected one camera name (zel-info lists them)");

  /* Numbers are decimal: 010 is ten. */
  guint64 frames = 0;
  if (options.frames_text != NULL &&
      !g_ascii_string_to_unsigned (options.frames_text, 10, 1, MAX_FRAMES, &frames, NULL))
    {
      g_autofree gchar *message = g_strdup_printf (
        "--frames: expected a whole number from 1 to %d", MAX_FRAMES);
      return fail (message);
    }
  if (options.frames_text != NULL)
    options.frames = (gint) frames;

  if (options.duration_text != NULL &&
      !(zel_parse_decimal (options.duration_text, &options.duration) && options.duration > 0 &&
        options.duration <= MAX_DURATION_SECONDS))
    {
      g_autofree gchar *message = g_strdup_printf (
        "--duration: expected a number of seconds above 0 and at most %d", MAX_DURATION_SECONDS);
      return fail (message);
    }

  if (options.asynchronous && (options.output != NULL || options.verify))
    return fail ("--async delivers blank, unstamped frames: it takes neither --output nor --verify");
  if (options.file_format != NULL && options.output == NULL)
    return fail ("--format names the format of --output, which is missing");
  if (options.asynchronous && options.frames_text != NULL)
    return fail ("--async records for --duration seconds: it takes no --frames");
  if (!options.asynchronous && options.duration_text != NULL)
    return fail ("--duration is the length of an --async recording; grabs count --frames");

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
