/* zel-grab: records from a camera, grabs frames and writes them to files,
 * or counts the frames that an asynchronous recording delivers. */

#include <zel.h>

#include "zel-frame-writer.h"
#include "zel-stamp.h"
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

/* Set by SIGINT and SIGTERM: the run stops, and the writer removes its
 * temporary files on the way out. */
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
  sigaction (SIGINT, &action, NULL);
  sigaction (SIGTERM, &action, NULL);
}

struct Options
{
  gint frames = 10;
  gchar *output = NULL;
  gboolean asynchronous = FALSE;
  gdouble duration = 1.0;
  gchar *frame_rate = NULL;
  gchar *region = NULL;
  gchar **settings = NULL;
  gboolean verify = FALSE;
  gboolean quiet = FALSE;

  ~Options ()
  {
    g_free (output);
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
  g_printerr ("zel-grab: %s\n", message);
  return EXIT_BAD_INPUT;
}

static bool
set_property_from_text (ZelCamera   *camera,
                        const gchar *name,
                        const gchar *text,
                        GError     **error)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);
  GValue value = G_VALUE_INIT;

  if (pspec == NULL)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s has no property “%s” (zel-info lists them)", G_OBJECT_TYPE_NAME (camera), name);
      return false;
    }

  if (!(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "property “%s” is read-only", name);
      return false;
    }

  if (!zel_value_from_text (pspec, text, &value, error))
    return false;

  g_object_set_property (G_OBJECT (camera), name, &value);
  g_value_unset (&value);
  return true;
}

static bool
apply_settings (ZelCamera     *camera,
                const Options &options,
                GError       **error)
{
  for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
    {
      const gchar *equals = strchr (*setting, '=');

      if (equals == NULL || equals == *setting)
        {
          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--set “%s”: expected NAME=VALUE", *setting);
          return false;
        }

      g_autofree gchar *name = g_strndup (*setting, equals - *setting);
      if (!set_property_from_text (camera, name, equals + 1, error))
        return false;
    }

  if (options.frame_rate != NULL &&
      !set_property_from_text (camera, "frame-rate", options.frame_rate, error))
    return false;

  if (options.region != NULL)
    {
      static const gchar *const names[] = { "roi-x0", "roi-y0", "roi-width", "roi-height" };
      g_auto (GStrv) parts = g_strsplit (options.region, ",", -1);
      guint64 numbers[4];
      guint sensor_width = 0, sensor_height = 0;

      bool ok = g_strv_length (parts) == 4;
      for (guint i = 0; ok && i < 4; i++)
        ok = g_ascii_string_to_unsigned (g_strstrip (parts[i]), 10, 0, G_MAXUINT, &numbers[i], NULL);

      g_object_get (camera, "sensor-width", &sensor_width, "sensor-height", &sensor_height, NULL);
      if (!ok || numbers[2] == 0 || numbers[3] == 0 || numbers[0] + numbers[2] > sensor_width ||
          numbers[1] + numbers[3] > sensor_height)
        {
          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "--region “%s”: expected X,Y,W,H with W and H above 0 inside the "
                       "%u × %u sensor", options.region, sensor_width, sensor_height);
          return false;
        }

      for (guint i = 0; i < 4; i++)
        if (!set_property_from_text (camera, names[i], parts[i], error))
          return false;
    }

  return true;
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

  std::unique_ptr<FrameWriter> writer;
  if (options.output != NULL)
    {
      writer = FrameWriter::create (options.output, format, options.frames, &error);
      if (writer == nullptr)
        return fail (error->message);
    }

  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);

  std::vector<guint8> frame (frame_size);
  gpointer data = frame.data ();
  ZelStampCheck check;
  zel_stamp_check_init (&check);
  gint64 start = g_get_monotonic_time ();
  bool ok = true;

  {
    Progress progress (!options.quiet && isatty (STDERR_FILENO), "frames");

    for (gint i = 0; ok && !interrupted && i < options.frames; i++)
      {
        ok = zel_camera_grab (camera, &data, &error) &&
             (writer == nullptr || writer->write (frame.data (), &error));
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
      if (writer != nullptr)
        {
          const auto &paths = writer->paths ();

          printf ("; wrote %s", paths.front ().c_str ());
          if (paths.size () > 1)
            printf (" … %s (%zu files)", paths.back ().c_str (), paths.size ());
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
    { "frames", 'n', 0, G_OPTION_ARG_INT, &options.frames, "Number of frames to grab (10)", "N" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &options.output,
      "Write the frames to FILE: .tif/.tiff (one multi-page TIFF) or .pgm (%d in the name: "
      "one file per frame)", "FILE" },
    { "async", 0, 0, G_OPTION_ARG_NONE, &options.asynchronous,
      "Record asynchronously and count the frames delivered", NULL },
    { "duration", 0, 0, G_OPTION_ARG_DOUBLE, &options.duration,
      "Length of an asynchronous recording (1)", "SECONDS" },
    { "frame-rate", 0, 0, G_OPTION_ARG_STRING, &options.frame_rate,
      "Set the camera's frame rate", "R" },
    { "region", 0, 0, G_OPTION_ARG_STRING, &options.region, "Set the region of interest",
      "X,Y,W,H" },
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
  if (options.frames < 1)
    return fail ("--frames: expected a number of at least 1");
  if (!(options.duration > 0 && options.duration <= 86400))
    return fail ("--duration: expected a number of seconds above 0");
  if (options.asynchronous && (options.output != NULL || options.verify))
    return fail ("--async delivers blank, unstamped frames: it takes neither --output nor --verify");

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
