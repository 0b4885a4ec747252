/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The command-line tools, run as a user runs them. */

#include "zel-stamp.h"
#include "zel-test-tools.h"

#include <zel.h>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <tiffio.h>

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

static Run
run_tool (const gchar                      *tool,
          std::initializer_list<const char *> args)
{
  return run_tool_in (NULL, {}, tool, args);
}

/* Runs @tool with @args with its standard output on a terminal of
 * @columns columns, as a user's shell runs it. */
static Run
run_on_terminal (guint                            columns,
                 const std::vector<const char *> &args)
{
  struct winsize size = {};
  int master = -1, slave = -1;
  std::vector<const gchar *> argv = { ZEL_INFO };
  g_autoptr (GError) error = NULL;
  Run run;

  size.ws_col = (unsigned short) columns;
  size.ws_row = 50;
  g_assert_cmpint (openpty (&master, &slave, NULL, NULL, &size), ==, 0);
  argv.insert (argv.end (), args.begin (), args.end ());
  argv.push_back (NULL);
  /* Spawned without GLib's worker threads, as the other tools' runs. */
  GPid pid = 0;
  gint err_fd = -1;
  g_assert_true (g_spawn_async_with_pipes_and_fds (NULL, argv.data (), NULL,
                                                   G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, -1,
                                                   slave, -1, NULL, NULL, 0, &pid, NULL, NULL,
                                                   &err_fd, &error));
  g_assert_no_error (error);
  /* The tool's end closes the terminal's last other end. */
  close (slave);

  char buffer[4096];
  for (ssize_t n; (n = read (master, buffer, sizeof buffer)) > 0; )
    run.out.append (buffer, n);
  close (master);
  for (ssize_t n; (n = read (err_fd, buffer, sizeof buffer)) > 0; )
    run.err.append (buffer, n);
  close (err_fd);
  gint status = 0;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  g_spawn_close_pid (pid);
  run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  /* The terminal ends its lines with a carriage return too. */
  run.out.erase (std::remove (run.out.begin (), run.out.end (), '\r'), run.out.end ());
  return run;
}

/* The widest line of @text, in characters. */
static glong
widest_line (const std::string &text)
{
  g_auto (GStrv) lines = g_strsplit (text.c_str (), "\n", -1);
  glong widest = 0;

  for (gchar **line = lines; *line != NULL; line++)
    widest = MAX (widest, g_utf8_strlen (*line, -1));
  return widest;
}

static gchar *
scratch_dir (void)
{
  gchar *dir = g_dir_make_tmp ("zel-tools-XXXXXX", NULL);

  g_assert_nonnull (dir);
  return dir;
}

static guint
count_files (const gchar *dir_path)
{
  g_autoptr (GDir) dir = g_dir_open (dir_path, 0, NULL);
  guint n = 0;

  while (g_dir_read_name (dir) != NULL)
    n++;
  return n;
}

static void
remove_dir (const gchar *dir_path)
{
  g_autoptr (GDir) dir = g_dir_open (dir_path, 0, NULL);
  const gchar *name;

  while ((name = g_dir_read_name (dir)) != NULL)
    {
      g_autofree gchar *path = g_build_filename (dir_path, name, NULL);
      g_unlink (path);
    }
  g_rmdir (dir_path);
}

/* With zel installed at this build's own prefix (a package build on a
 * machine that has the packages), the tools find the installed plugins
 * whatever the test does to the search path. */
static gboolean
installed_plugins_found (void)
{
  if (!g_file_test (ZEL_INSTALLED_PLUGIN_DIR "/libzelmock.so", G_FILE_TEST_EXISTS))
    return FALSE;
  g_test_message ("plugins installed in %s hide the search path's effect", ZEL_INSTALLED_PLUGIN_DIR);
  return TRUE;
}

/* The 8-bit images of a PGM (one or several, one after the other) or of
 * a TIFF stack. */
struct Images
{
  guint width = 0, height = 0;
  std::vector<std::vector<guint8>> frames;
};

static Images
read_images (const gchar *path)
{
  Images images;

  if (g_str_has_suffix (path, ".tif"))
    {
      TIFF *tiff = TIFFOpen (path, "r");

      g_assert_nonnull (tiff);
      do
        {
          guint32 width = 0, height = 0;
          guint16 bits = 0;

          TIFFGetField (tiff, TIFFTAG_IMAGEWIDTH, &width);
          TIFFGetField (tiff, TIFFTAG_IMAGELENGTH, &height);
          TIFFGetField (tiff, TIFFTAG_BITSPERSAMPLE, &bits);
          g_assert_cmpuint (bits, ==, 8);
          images.width = width;
          images.height = height;
          std::vector<guint8> frame ((gsize) width * height);
          for (guint32 y = 0; y < height; y++)
            g_assert_cmpint (TIFFReadScanline (tiff, frame.data () + (gsize) y * width, y, 0), ==, 1);
          images.frames.push_back (std::move (frame));
        }
      while (TIFFReadDirectory (tiff));
      TIFFClose (tiff);
      return images;
    }

  g_autofree gchar *contents = NULL;
  gsize length = 0;
  g_assert_true (g_file_get_contents (path, &contents, &length, NULL));
  for (gsize at = 0; at < length;)
    {
      guint width = 0, height = 0;

      /* The header exactly as zel-grab writes it; pixels may look like
       * white space. */
      g_assert_cmpint (sscanf (contents + at, "P5\n%u %u", &width, &height), ==, 2);
      g_autofree gchar *header = g_strdup_printf ("P5\n%u %u\n255\n", width, height);
      g_assert_cmpmem (contents + at, strlen (header), header, strlen (header));
      at += strlen (header);
      g_assert_cmpuint (length - at, >=, (gsize) width * height);
      images.width = width;
      images.height = height;
      images.frames.emplace_back (contents + at, contents + at + (gsize) width * height);
      at += (gsize) width * height;
    }
  return images;
}

/* The first @n frames of a new mock camera, whole and stamped 0, 1, …, as
 * the camera itself gives them. */
static std::vector<std::vector<guint8>>
mock_frames (guint n)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  std::vector<std::vector<guint8>> frames;

  g_assert_no_error (error);
  g_assert_true (zel_camera_start_recording (camera, &error));
  for (guint i = 0; i < n; i++)
    {
      std::vector<guint8> frame (zel_camera_get_frame_size (camera));
      gpointer data = frame.data ();

      g_assert_true (zel_camera_grab (camera, &data, &error));
      g_assert_cmpint (zel_stamp_read (frame.data (), 640, 480), ==, i);
      frames.push_back (std::move (frame));
    }
  g_assert_true (zel_camera_stop_recording (camera, &error));
  return frames;
}

/* What a mock camera with the region @region ("X,Y,W,H") says when a
 * recording starts: the message every caller of the host gets. */
static std::string
mock_region_refusal (const gchar *region)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  guint x = 0, y = 0, width = 0, height = 0;

  g_assert_no_error (error);
  g_assert_cmpint (sscanf (region, "%u,%u,%u,%u", &x, &y, &width, &height), ==, 4);
  g_object_set (camera, "roi-x0", x, "roi-y0", y, "roi-width", width, "roi-height", height, NULL);
  g_assert_false (zel_camera_start_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_REGION);
  return error->message;
}

/* Whose frames a file holds, for its bytes to be checked. */
enum class Camera
{
  NONE,
  MOCK,      /* black, the stamp of the frame's number at row 10, column 10 */
  FLAT,      /* every pixel the level */
  TESTCAM,   /* pixel (x, y) of frame n is (x + 3 y + n) % 256 */
};

/* A file of @frames frames, each the rectangle @x, @y, @width × @height
 * of the frames that @camera makes. */
struct Pixels
{
  Camera camera = Camera::NONE;
  const gchar *file = NULL;
  guint x = 0, y = 0, width = 0, height = 0, frames = 0;
  guint level = 0;           /* the flat camera's */
};

static void
assert_pixels (const gchar  *dir,
               const Pixels &expected)
{
  g_autofree gchar *path = g_build_filename (dir, expected.file, NULL);
  const Images images = read_images (path);
  const auto mock = expected.camera == Camera::MOCK ? mock_frames (expected.frames)
                                                    : std::vector<std::vector<guint8>> {};
  guint lit = 0;

  g_assert_cmpuint (images.width, ==, expected.width);
  g_assert_cmpuint (images.height, ==, expected.height);
  g_assert_cmpuint (images.frames.size (), ==, expected.frames);
  for (guint n = 0; n < expected.frames; n++)
    for (guint y = 0; y < expected.height; y++)
      for (guint x = 0; x < expected.width; x++)
        {
          const guint sx = expected.x + x, sy = expected.y + y;
          guint8 pixel = 0;

          switch (expected.camera)
            {
            case Camera::MOCK:
              pixel = mock[n][(gsize) sy * 640 + sx];
              break;
            case Camera::FLAT:
              pixel = (guint8) expected.level;
              break;
            case Camera::TESTCAM:
              pixel = (guint8) (sx + 3 * sy + n);
              break;
            case Camera::NONE:
              g_assert_not_reached ();
            }
          lit += pixel != 0;
          if (images.frames[n][(gsize) y * expected.width + x] != pixel)
            {
              g_test_message ("frame %u, pixel %u, %u", n, x, y);
              g_assert_cmpuint (images.frames[n][(gsize) y * expected.width + x], ==, pixel);
            }
        }
  g_test_message ("%s: %u frames of %u × %u, %u pixels lit", expected.file, expected.frames,
                  expected.width, expected.height, lit);
}

static void
test_info_lists_cameras (void)
{
  Run run = run_tool (ZEL_INFO, {});

  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpstr (run.out.c_str (), ==, "mock\nreplay\n");
}

/* Only cameras whose plugins load are listed; each plugin that does not is
 * named on stderr, and an empty search path says where it looked. */
static void
test_info_broken_plugins (void)
{
  g_autofree gchar *path = g_strconcat (FAKE_PLUGIN_DIR, ":", g_getenv ("ZEL_PLUGIN_PATH"), NULL);
  Run run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", path } }, ZEL_INFO, {});

  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpstr (run.out.c_str (), ==, "mock\nreplay\n");
  for (const char *plugin : { "libzelnofactory.so", "libzelnotacamera.so", "libzelnullcamera.so",
                              "libzelotherversion.so" })
    g_assert_nonnull (strstr (run.err.c_str (), plugin));
  g_assert_cmpuint (std::count (run.err.begin (), run.err.end (), '\n'), ==, 4);

  if (installed_plugins_found ())
    return;

  g_autofree gchar *empty = scratch_dir ();
  run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", empty } }, ZEL_INFO, {});
  g_assert_cmpint (run.status, ==, 1);
  g_assert_cmpstr (run.out.c_str (), ==, "");
  g_assert_nonnull (strstr (run.err.c_str (), empty));
  g_assert_nonnull (strstr (run.err.c_str (), "set ZEL_PLUGIN_PATH"));
  g_rmdir (empty);
}

/* zel-grab, told of a camera when no camera is found at all, says where
 * it looked as zel-info's list does; so does zel-info, told of one. */
static void
test_grab_no_camera_found (void)
{
  if (installed_plugins_found ())
    {
      g_test_skip ("zel is installed at this build's prefix");
      return;
    }

  g_autofree gchar *empty = scratch_dir ();
  Run list = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", empty } }, ZEL_INFO, {});
  const std::string info_prefix = "zel-info: no camera found in ";

  g_assert_cmpint (list.status, ==, 1);
  g_assert_true (g_str_has_prefix (list.err.c_str (), info_prefix.c_str ()));
  g_assert_true (list.err.compare (info_prefix.size (), strlen (empty), empty) == 0);
  /* Where it looked, and what to do. */
  const std::string looked = list.err.substr (strlen ("zel-info: "));
  const std::string grab_says = "zel-grab: No camera named “nosuch”; " + looked;
  const std::string info_says = "zel-info: No camera named “nosuch”; " + looked;

  Run grab = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", empty } }, ZEL_GRAB, { "nosuch", "-n", "1" });
  g_assert_cmpint (grab.status, ==, 1);
  g_assert_cmpstr (grab.out.c_str (), ==, "");
  g_assert_cmpstr (grab.err.c_str (), ==, grab_says.c_str ());

  Run info = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", empty } }, ZEL_INFO, { "nosuch" });
  g_assert_cmpint (info.status, ==, 1);
  g_assert_cmpstr (info.err.c_str (), ==, info_says.c_str ());
  g_rmdir (empty);
}

/* A mistyped camera, property or value: the tool's one line ends with the
 * names meant; a far-off one gets none. */
static void
test_tools_near_misses (void)
{
  const struct
  {
    const gchar *tool;
    std::vector<const char *> args;
    const gchar *err;
  } cases[] = {
    { ZEL_GRAB, { "Mock", "-n", "1" },
      "zel-grab: Invalid camera name “Mock”: a name has 1 to 64 characters of a-z, 0-9, “_” and "
      "“-”; did you mean “mock”?\n" },
    { ZEL_GRAB, { "replya", "-n", "1" },
      "zel-grab: No camera named “replya”; available: mock, replay; did you mean “replay”?\n" },
    { ZEL_GRAB, { "nosuch", "-n", "1" }, "zel-grab: No camera named “nosuch”; available: mock, replay\n" },
    { ZEL_GRAB, { "mock", "-n", "1", "--set", "exposure_tme=0.01" },
      "zel-grab: --set: ZelMockCamera has no property “exposure_tme” (zel-info lists them); "
      "did you mean “exposure-time”?\n" },
    { ZEL_GRAB, { "mock", "-n", "1", "--set", "trigger-mode=sofware" },
      "zel-grab: --set: “sofware” is not a valid ZelCameraTriggerMode for property “trigger-mode” "
      "(auto|software|external); did you mean “software”?\n" },
    { ZEL_GRAB, { "mock", "-n", "1", "--set", "trigger-mode=sometimes" },
      "zel-grab: --set: “sometimes” is not a valid ZelCameraTriggerMode for property “trigger-mode” "
      "(auto|software|external)\n" },
    { ZEL_INFO, { "mokc" }, "zel-info: No camera named “mokc”; available: mock, replay; did you mean “mock”?\n" },
    { ZEL_INFO, { "mock", "--set", "Trigger-Mode=auto" },
      "zel-info: --set: ZelMockCamera has no property “Trigger-Mode” (zel-info lists them); "
      "did you mean “trigger-mode”?\n" },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *dir = scratch_dir ();
      Run run = run_tool_in (dir, {}, c.tool, c.args);

      g_test_message ("%s %s", c.tool, c.args[0]);
      g_assert_cmpint (run.status, ==, 1);
      g_assert_cmpstr (run.out.c_str (), ==, "");
      g_assert_cmpstr (run.err.c_str (), ==, c.err);
      g_assert_cmpuint (count_files (dir), ==, 0);
      g_rmdir (dir);
    }
}

/* A setting that the camera refuses: each tool prints the camera's reason
 * as its one line and fails, before it records or writes anything; no
 * warning of the camera's shows (the mock camera's invalid-property
 * warning included), and what a camera that refuses with a reason says
 * reaches the line whole. */
static void
test_tools_refused_settings (void)
{
  const struct
  {
    const char *camera, *setting, *reason;
  } refusals[] = {
    { "replay", "source=/nonexistent",
      "the camera did not take /nonexistent for property “source”: Cannot replay “/nonexistent”: "
      "No such file or directory" },
    { "mock", "sensor-horizontal-binning=2",
      "the camera did not take 2 for property “sensor-horizontal-binning”: it kept 1" },
  };
  const struct
  {
    const gchar *tool, *name;
    std::vector<const char *> after;
  } tools[] = {
    { ZEL_GRAB, "zel-grab", { "-n", "1", "-o", "out.pgm" } },
    { ZEL_INFO, "zel-info", {} },
  };

  for (const auto &tool : tools)
    for (const auto &c : refusals)
      {
        g_autofree gchar *dir = scratch_dir ();
        std::vector<const char *> args = { c.camera, "--set", c.setting };
        args.insert (args.end (), tool.after.begin (), tool.after.end ());
        const std::string expected = std::string (tool.name) + ": --set: " + c.reason + "\n";

        g_test_message ("%s %s --set %s", tool.name, c.camera, c.setting);
        Run run = run_tool_in (dir, {}, tool.tool, args);
        g_assert_cmpint (run.status, ==, 1);
        g_assert_cmpstr (run.out.c_str (), ==, "");
        g_assert_cmpstr (run.err.c_str (), ==, expected.c_str ());
        g_assert_cmpuint (count_files (dir), ==, 0);
        g_rmdir (dir);
      }
}

static void
copy_file (const gchar *from,
           const gchar *to)
{
  g_autofree gchar *contents = NULL;
  gsize length = 0;

  g_assert_true (g_file_get_contents (from, &contents, &length, NULL));
  g_assert_true (g_file_set_contents_full (to, contents, length, G_FILE_SET_CONTENTS_NONE, 0755, NULL));
}

/* A tree unpacked away from its prefix (as from a package) finds the
 * plugins beside its own library, with no ZEL_PLUGIN_PATH. */
static void
test_info_moved_tree (void)
{
  g_autofree gchar *root = scratch_dir ();
  g_autofree gchar *plugins = g_build_filename (root, "zel-1.0", "plugins", NULL);
  g_autofree gchar *library = g_build_filename (root, "libzel.so.1", NULL);
  g_autofree gchar *plugin = g_build_filename (plugins, "libzelmock.so", NULL);

  if (installed_plugins_found ())
    {
      g_test_skip ("zel is installed at this build's prefix");
      g_rmdir (root);
      return;
    }
  g_assert_cmpint (g_mkdir_with_parents (plugins, 0755), ==, 0);
  copy_file (ZEL_LIBRARY, library);
  copy_file (MOCK_PLUGIN, plugin);

  Run run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", NULL }, { "LD_LIBRARY_PATH", root } }, ZEL_INFO, {});

  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpstr (run.out.c_str (), ==, "mock\n");

  g_autofree gchar *zel_dir = g_path_get_dirname (plugins);
  remove_dir (plugins);
  g_rmdir (zel_dir);
  remove_dir (root);
}

static void
test_info_table (void)
{
  /* On a terminal wide enough each property takes a line. */
  Run run = run_on_terminal (400, { "mock" });
  g_auto (GStrv) lines = g_strsplit (run.out.c_str (), "\n", -1);
  const gchar *frame_rate = NULL;
  const gchar *name = NULL;

  g_assert_cmpint (run.status, ==, 0);
  for (gchar **line = lines; *line != NULL; line++)
    {
      if (g_str_has_prefix (*line, "frame-rate "))
        frame_rate = *line;
      if (g_str_has_prefix (*line, "name "))
        name = *line;
    }

  g_assert_nonnull (name);
  g_assert_nonnull (strstr (name, "mock camera"));
  g_assert_nonnull (frame_rate);
  /* DEFAULT is what a new mock camera starts with, not the pspec's. */
  g_autoptr (GRegex) row = g_regex_new (
    "^frame-rate +100000 +gfloat +read-write +1 \\.\\. 100 +100000 +fps +Number of frames per "
    "second that are taken$", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
  g_assert_true (g_regex_match (row, frame_rate, G_REGEX_MATCH_DEFAULT, NULL));

  /* Aligned: every row's value starts in the heading's VALUE column. */
  const gchar *heading = strstr (run.out.c_str (), "PROPERTY");
  g_assert_nonnull (heading);
  gsize value_column = strstr (heading, "VALUE") - heading;
  g_assert_cmpint (name[value_column - 1], ==, ' ');
  g_assert_cmpint (name[value_column], ==, 'm');
  g_assert_cmpint (frame_rate[value_column], ==, '1');

  g_assert_nonnull (strstr (run.out.c_str (), "sensor-horizontal-binnings  [1]"));
  g_assert_cmpint (widest_line (run.out), >, 100);
  g_assert_cmpint (widest_line (run.out), <=, 400);

  /* A narrower one, and no terminal (80 columns), take the type, the range
   * and the description beneath each property, wrapped to the width. */
  const char *range_below = "^frame-rate +100000 +read-write +100000 +fps\n    gfloat \\(1 \\.\\. "
                           "100\\): Number of frames per\\s+second that are taken$";
  const struct
  {
    guint columns;
    gboolean terminal;
    const char *row, *heading;
  } widths[] = {
    { 80, FALSE, range_below, "    TYPE (RANGE): DESCRIPTION" },
    { 72, TRUE, range_below, "    TYPE (RANGE): DESCRIPTION" },
    { 100, TRUE, "^frame-rate +100000 +read-write +1 \\.\\. 100 +100000 +fps\n    gfloat: Number of "
                 "frames per second that are taken$", "    TYPE: DESCRIPTION" },
  };
  for (const auto &w : widths)
    {
      Run narrow = w.terminal ? run_on_terminal (w.columns, { "mock" }) : run_tool (ZEL_INFO, { "mock" });

      g_test_message ("%u columns:\n%s", w.columns, narrow.out.c_str ());
      g_assert_cmpint (narrow.status, ==, 0);
      g_assert_cmpint (widest_line (narrow.out), <=, w.columns);
      g_autoptr (GRegex) narrow_row = g_regex_new (w.row, G_REGEX_MULTILINE, G_REGEX_MATCH_DEFAULT, NULL);
      g_assert_true (g_regex_match (narrow_row, narrow.out.c_str (), G_REGEX_MATCH_DEFAULT, NULL));
      g_assert_nonnull (strstr (narrow.out.c_str (), (std::string ("\n") + w.heading + "\n").c_str ()));
    }
}

/* zel-info --json: an array of objects that Python's json module reads,
 * one a property, with its typed value and default, its range or
 * choices, its unit and description. */
static void
test_info_json (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path = g_build_filename (dir, "mock.json", NULL);
  Run run = run_tool (ZEL_INFO, { "mock", "--json", "--set", "exposure-time=0.01" });

  g_assert_cmpint (run.status, ==, 0);
  g_assert_true (g_file_set_contents (path, run.out.c_str (), -1, NULL));
  const char *script =
    "import json, sys\n"
    "rows = json.load(open(sys.argv[1]))\n"
    "assert isinstance(rows, list) and len(rows) > 20, rows\n"
    "keys = {'name', 'type', 'access', 'value', 'default', 'range', 'choices', 'unit', 'description'}\n"
    "assert all(set(row) == keys for row in rows), rows[0]\n"
    "by = {row['name']: row for row in rows}\n"
    "e = by['exposure-time']\n"
    "assert (e['value'], e['default'], e['unit'], e['type']) == (0.01, 0.05, 's', 'gdouble'), e\n"
    "assert e['range']['min'] == 0 and e['choices'] is None, e\n"
    "f = by['frame-rate']\n"
    "assert f['range'] == {'min': 1, 'max': 100} and f['value'] == 100000, f\n"
    "t = by['trigger-mode']\n"
    "assert t['choices'] == ['auto', 'software', 'external'] and t['value'] == 'auto', t\n"
    "assert by['sensor-horizontal-binnings']['value'] == [1], by['sensor-horizontal-binnings']\n"
    "n = by['name']\n"
    "assert (n['value'], n['default'], n['access']) == ('mock camera', None, 'read-only'), n\n"
    "assert by['transfer-asynchronously']['value'] is False\n";
  Run checked = run_tool ("/usr/bin/python3", { "-c", script, path });
  g_test_message ("%s", checked.err.c_str ());
  g_assert_cmpint (checked.status, ==, 0);

  /* One property's object alone. */
  Run one = run_tool (ZEL_INFO, { "mock", "exposure-time", "--json" });
  g_assert_cmpint (one.status, ==, 0);
  g_assert_true (g_file_set_contents (path, one.out.c_str (), -1, NULL));
  Run read = run_tool ("/usr/bin/python3",
                       { "-c", "import json, sys; o = json.load(open(sys.argv[1])); "
                               "assert o['name'] == 'exposure-time' and o['value'] == 0.05, o", path });
  g_assert_cmpint (read.status, ==, 0);

  /* The units of a camera that gives them to its properties' pspecs,
   * and of the base properties, which carry theirs. */
  Run replay = run_tool (ZEL_INFO, { "replay", "--json" });
  g_assert_cmpint (replay.status, ==, 0);
  g_assert_true (g_file_set_contents (path, replay.out.c_str (), -1, NULL));
  Run units = run_tool ("/usr/bin/python3",
                        { "-c", "import json, sys\n"
                                "units = {o['name']: o['unit'] for o in json.load(open(sys.argv[1]))}\n"
                                "want = {'frame-rate': 'fps', 'frame-count': 'count', 'loop': None,\n"
                                "        'exposure-time': 's', 'roi-width': 'px', 'trigger-mode': None}\n"
                                "assert {n: units[n] for n in want} == want, units\n", path });
  g_test_message ("%s", units.err.c_str ());
  g_assert_cmpint (units.status, ==, 0);
  remove_dir (dir);
}

static void
test_grab_tiff_stack (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path = g_build_filename (dir, "frames.tif", NULL);
  Run run = run_tool (ZEL_GRAB, { "mock", "-n", "3", "-o", path, "-q" });

  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpstr (run.out.c_str (), ==, "");

  TIFF *tiff = TIFFOpen (path, "r");
  g_assert_nonnull (tiff);
  std::vector<guint8> frame (640 * 480);
  guint pages = 0;

  do
    {
      guint32 width = 0, height = 0;
      guint16 bits = 0, samples = 0;

      TIFFGetField (tiff, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField (tiff, TIFFTAG_IMAGELENGTH, &height);
      TIFFGetField (tiff, TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetField (tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
      g_assert_cmpuint (width, ==, 640);
      g_assert_cmpuint (height, ==, 480);
      g_assert_cmpuint (bits, ==, 8);
      g_assert_cmpuint (samples, ==, 1);
      for (guint32 y = 0; y < height; y++)
        g_assert_cmpint (TIFFReadScanline (tiff, frame.data () + y * width, y, 0), ==, 1);
      g_assert_cmpint (zel_stamp_read (frame.data (), width, height), ==, pages);
      pages++;
    }
  while (TIFFReadDirectory (tiff));
  TIFFClose (tiff);

  g_assert_cmpuint (pages, ==, 3);
  g_assert_cmpuint (count_files (dir), ==, 1);
  remove_dir (dir);
}

static void
test_grab_pgm_files (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *pattern = g_build_filename (dir, "frame-%04d.pgm", NULL);
  g_autofree gchar *single = g_build_filename (dir, "all.pgm", NULL);

  Run run = run_tool (ZEL_GRAB, { "mock", "-n", "2", "-o", pattern, "--verify" });
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpuint (count_files (dir), ==, 2);

  for (guint i = 0; i < 2; i++)
    {
      g_autofree gchar *name = g_strdup_printf ("frame-%04u.pgm", i);
      g_autofree gchar *path = g_build_filename (dir, name, NULL);
      g_autofree gchar *contents = NULL;
      gsize length = 0;

      g_assert_true (g_file_get_contents (path, &contents, &length, NULL));
      g_assert_true (g_str_has_prefix (contents, "P5\n640 480\n255\n"));
      g_assert_cmpuint (length, ==, 15 + 640 * 480);
      g_assert_cmpint (zel_stamp_read ((const guint8 *) contents + 15, 640, 480), ==, i);
    }

  /* Without a pattern the frames follow each other in one file. */
  run = run_tool (ZEL_GRAB, { "mock", "-n", "2", "-o", single, "-q" });
  g_assert_cmpint (run.status, ==, 0);
  g_autofree gchar *contents = NULL;
  gsize length = 0;
  g_assert_true (g_file_get_contents (single, &contents, &length, NULL));
  g_assert_cmpuint (length, ==, 2 * (15 + 640 * 480));
  g_assert_cmpint (zel_stamp_read ((const guint8 *) contents + 2 * 15 + 640 * 480, 640, 480), ==, 1);

  remove_dir (dir);
}

static void
test_grab_verify_clean (void)
{
  Run run = run_tool (ZEL_GRAB, { "mock", "-n", "25", "--verify" });

  g_assert_cmpint (run.status, ==, 0);
  g_assert_nonnull (strstr (run.out.c_str (),
                            "verify: 25 frames, first 00000000, last 00000024: 0 dropped, "
                            "0 repeated, 0 unreadable: ok"));
}

/* The checker behind --verify, fed the sequences a lossy pipeline gives. */
static void
test_stamp_check_sequences (void)
{
  const struct
  {
    std::vector<gint64> numbers;
    guint64 dropped, repeated, unreadable;
  } cases[] = {
    { { 0, 1, 2, 3 }, 0, 0, 0 },
    { { 5, 6, 9, 10 }, 2, 0, 0 },
    { { 0, 1, 1, 2 }, 0, 1, 0 },
    { { 0, -1, 2 }, 1, 0, 1 },
    { { 99999998, 99999999, 0, 1 }, 0, 0, 0 },
    { { 99999999, 1 }, 1, 0, 0 },
    { { 10, 4 }, 0, 1, 0 },
  };

  for (const auto &c : cases)
    {
      ZelStampCheck check;

      zel_stamp_check_init (&check);
      for (gint64 number : c.numbers)
        zel_stamp_check_add (&check, number);
      g_assert_cmpuint (check.frames, ==, c.numbers.size ());
      g_assert_cmpuint (check.dropped, ==, c.dropped);
      g_assert_cmpuint (check.repeated, ==, c.repeated);
      g_assert_cmpuint (check.unreadable, ==, c.unreadable);
      g_assert_true (zel_stamp_check_clean (&check) == (c.dropped + c.repeated + c.unreadable == 0));
    }

  /* A frame without a stamp is unreadable, not a number. */
  std::vector<guint8> blank (640 * 480, 0);
  g_assert_cmpint (zel_stamp_read (blank.data (), 640, 480), ==, -1);
  g_assert_cmpint (zel_stamp_read (blank.data (), 20, 20), ==, -1);
}

/* The checker fed frames: the mock camera's stamps, read through the
 * host's reader (also from a region's view), or the sequence numbers of
 * frames without one; a source that starts over (its camera frame id goes
 * back to its first stamp) is no loss, and incomplete frames fail. */
static void
test_stamp_check_frames (void)
{
  constexpr guint64 NONE = ZEL_FRAME_ID_NONE;
  const auto stamped = mock_frames (4);
  const std::vector<guint8> blank (640 * 480, 0);
  struct Step
  {
    gint stamp;             /* the mock camera's frame with this stamp; -1: a blank frame */
    guint64 sequence;
    guint64 id = NONE;
    bool incomplete = false;
    bool view = false;      /* the region 5,5,60,20 of it */
  };
  const struct
  {
    std::vector<Step> steps;
    const gchar *summary;
    bool lost, clean;
  } cases[] = {
    { { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 2, 2 }, { 3, 3, 3 } },
      "4 frames, first 00000000, last 00000003: 0 dropped, 0 repeated, 0 unreadable", false, true },
    { { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 2, 2 }, { 0, 3, 0 }, { 1, 4, 1 }, { 2, 5, 2 } },
      "6 frames, first 00000000, last 00000002, started over 1 time: 0 dropped, 0 repeated, "
      "0 unreadable", false, true },
    /* A drop in what loops is still one, at every lap. */
    { { { 0, 0, 0 }, { 1, 1, 1 }, { 3, 2, 2 }, { 0, 3, 0 }, { 1, 4, 1 }, { 3, 5, 2 } },
      "6 frames, first 00000000, last 00000003, started over 1 time: 2 dropped, 0 repeated, "
      "0 unreadable", true, false },
    /* The first stamp again, but the camera's count goes on: a repeat. */
    { { { 0, 0, 0 }, { 1, 1, 1 }, { 0, 2, 2 } },
      "3 frames, first 00000000, last 00000001: 0 dropped, 1 repeated, 0 unreadable", true, false },
    { { { 0, 0 }, { 1, 1 }, { 0, 2 } },
      "3 frames, first 00000000, last 00000001: 0 dropped, 1 repeated, 0 unreadable", true, false },
    /* Stamps that go on over the source's wrap (a replay with "stamp"). */
    { { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 2, 0 }, { 3, 3, 1 } },
      "4 frames, first 00000000, last 00000003: 0 dropped, 0 repeated, 0 unreadable", false, true },
    { { { 0, 0, NONE, false, true }, { 1, 1, NONE, false, true }, { 3, 2, NONE, false, true } },
      "3 frames, first 00000000, last 00000003: 1 dropped, 0 repeated, 0 unreadable", true, false },
    /* No stamp on the first frame: sequence numbers. */
    { { { -1, 0 }, { -1, 1 }, { -1, 3 }, { -1, 4 } },
      "4 frames by sequence number, first 0, last 4: 1 dropped, 0 repeated", true, false },
    { { { -1, 7 }, { -1, 8 }, { -1, 8 }, { 2, 9 } },
      "4 frames by sequence number, first 7, last 9: 0 dropped, 1 repeated", true, false },
    { { { 0, 0 }, { 1, 1, NONE, true }, { 2, 2 } },
      "3 frames, first 00000000, last 00000002: 0 dropped, 0 repeated, 0 unreadable, 1 incomplete",
      false, false },
    { { { -1, 0, NONE, true } }, "1 frames by sequence number, first 0, last 0: 0 dropped, "
      "0 repeated, 1 incomplete", false, false },
    { {}, "0 frames, no readable stamp", false, false },
  };

  for (const auto &c : cases)
    {
      ZelStampCheck check;

      zel_stamp_check_init (&check);
      for (const Step &step : c.steps)
        {
          const guint8 *data = step.stamp >= 0 ? stamped[step.stamp].data () : blank.data ();
          ZelFrameLayout layout;

          g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 640, 480));
          if (step.view)
            {
              data += 5 * 640 + 5;
              layout.x = layout.y = 5;
              layout.width = 60;
              layout.height = 20;
              layout.size = 19 * 640 + 60;
            }
          g_autoptr (ZelFrame) frame = zel_frame_new_wrapped (&layout, (gpointer) data,
                                                              layout.size, NULL, NULL);
          g_assert_nonnull (frame);
          /* What the host adds, on a frame that the test alone holds. */
          frame->sequence = step.sequence;
          frame->camera_frame_id = step.id;
          if (step.incomplete)
            {
              frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
              frame->missing = 64;
            }
          zel_stamp_check_add_frame (&check, frame);
        }

      g_autofree gchar *summary = zel_stamp_check_describe (&check);
      g_assert_cmpstr (summary, ==, c.summary);
      g_assert_true (zel_stamp_check_lost (&check) == c.lost);
      g_assert_true (zel_stamp_check_clean (&check) == c.clean);
    }
}

static void
test_grab_async (void)
{
  Run run = run_tool (ZEL_GRAB, { "mock", "--async", "--duration", "0.5", "--frame-rate", "20" });

  g_assert_cmpint (run.status, ==, 0);
  g_autoptr (GRegex) report = g_regex_new ("^received ([0-9]+) frames in ([0-9.]+) s: [0-9.]+ fps "
                                           "\\(asked 20 fps\\)\n$", G_REGEX_DEFAULT,
                                           G_REGEX_MATCH_DEFAULT, NULL);
  g_autoptr (GMatchInfo) match = NULL;
  g_assert_true (g_regex_match (report, run.out.c_str (), G_REGEX_MATCH_DEFAULT, &match));
  g_autofree gchar *frames = g_match_info_fetch (match, 1);
  g_autofree gchar *seconds = g_match_info_fetch (match, 2);
  /* Half a second at least (a busy machine may stop later); each frame a
   * pause of 50 ms after the last, so never more than that time allows. */
  g_assert_cmpfloat (g_ascii_strtod (seconds, NULL), >=, 0.5);
  g_assert_cmpint (atoi (frames), >=, 1);
  g_assert_cmpfloat (atoi (frames), <=, 1 + 20 * g_ascii_strtod (seconds, NULL));
}

/* Each bad input: exit status 1, one line on stderr naming the fault, and
 * no file left behind. */
static void
test_grab_bad_input (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *tif = g_build_filename (dir, "out.tif", NULL);
  g_autofree gchar *pgm = g_build_filename (dir, "out-%d-%d.pgm", NULL);
  g_autofree gchar *unwritable = g_build_filename (dir, "missing", "out.tif", NULL);
  const struct
  {
    std::vector<const char *> args;
    const gchar *message;
  } cases[] = {
    { { "nosuchcamera", "-o", tif }, "No camera named “nosuchcamera”; available: mock, replay" },
    { { "../mock", "-o", tif }, "Invalid camera name" },
    { { "mock", "-o", tif, "--set", "no-such=1" }, "no property “no-such”" },
    { { "mock", "-o", tif, "--set", "sensor-width=320" }, "property “sensor-width” is read-only" },
    { { "mock", "-o", tif, "--set", "roi-width=wide" }, "“wide” is not a valid guint for property “roi-width”" },
    { { "mock", "-o", tif, "--set", "exposure-time" }, "expected NAME=VALUE" },
    { { "mock", "-o", tif, "--frame-rate", "150" }, "150 is out of range for property “frame-rate” (1 .. 100)" },
    { { "mock", "-o", tif, "--set", "roi-width=70000" }, "out of range for property “roi-width”" },
    { { "mock", "-o", tif, "--region", "0,0,641,480" },
      "The region 0,0,641,480 (x, y, width, height) does not lie inside the 640 × 480 frame" },
    { { "mock", "-o", tif, "--region", "1,2,3" }, "--region “1,2,3”: expected X,Y,W,H" },
    { { "mock", "-o", tif, "--region", "1,2,3,0x4" }, "--region “1,2,3,0x4”: expected X,Y,W,H" },
    { { "mock", "-o", tif, "--region", "0,0,0,10" }, "The region 0,0,0,10 (x, y, width, height)" },
    { { "mock", "-o", tif, "--region", "0,0,70000,10" },
      "--region: mock camera did not take the region 0,0,70000,10: 70000 is out of range" },
    { { "mock", "-o", unwritable }, "cannot write" },
    { { "mock", "-o", pgm }, "only one %d" },
    { { "mock", "-o", "frames.bmp" }, "unknown format" },
    { { "mock", "-n", "-1" }, "--frames" },
    { { "mock", "-o", tif, "--region", "0,0,64,64", "--set", "roi-width=10" },
      "--region and --set of a roi-… property both set the region" },
    { { "mock", "--async", "--duration", "-1" }, "--duration" },
    { { "mock", "--async", "-o", tif }, "--async" },
    { {}, "expected one camera name" },
  };

  for (const auto &c : cases)
    {
      std::vector<const gchar *> argv = { ZEL_GRAB };
      g_autofree gchar *out = NULL;
      g_autofree gchar *err = NULL;
      gint status = 0;

      argv.insert (argv.end (), c.args.begin (), c.args.end ());
      argv.push_back (NULL);
      g_test_message ("expecting “%s”", c.message);
      g_assert_true (g_spawn_sync (dir, (gchar **) argv.data (), NULL, G_SPAWN_DEFAULT, NULL, NULL,
                                   &out, &err, &status, NULL));
      g_assert_true (WIFEXITED (status));
      g_assert_cmpint (WEXITSTATUS (status), ==, 1);
      g_assert_true (g_str_has_prefix (err, "zel-grab: "));
      g_assert_nonnull (strstr (err, c.message));
      g_assert_cmpint (strchr (err, '\n') - err, ==, strlen (err) - 1);
      g_assert_cmpuint (count_files (dir), ==, 0);
    }

  remove_dir (dir);
}

/* The edges of zel-grab, each run in an empty folder: the exit status, a
 * piece of what stderr says (nothing for a success), and the files it
 * leaves, with their sizes. */
static void
test_grab_edges (void)
{
  constexpr gsize PGM_HEADER = 15;   /* "P5\n640 480\n255\n", or 320 240 */
  constexpr gsize FRAME = 640 * 480;
  const std::string long_name (250, 'y');
  const std::string long_pgm = long_name + ".pgm";
  const std::string huge_camera (300, 'a');
  /* The shipped cameras, the test camera and the plugin guide's flat one. */
  g_autofree gchar *all = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"), TESTCAM_PLUGIN_DIR,
                                     EXAMPLE_PLUGIN_DIR, NULL);
  const struct
  {
    std::vector<const char *> args;
    gint status;
    const gchar *message;
    std::vector<std::pair<std::string, gsize>> files;
    const gchar *plugin_path = NULL;   /* instead of the test's */
    Pixels pixels = {};                /* the bytes of a file */
    std::vector<const char *> out = {};   /* pieces of stdout */
    std::vector<const char *> before = {};   /* a zel-grab run that makes a source first */
    const gchar *refused_region = NULL;   /* the message: the host's for this region */
  } cases[] = {
    /* Numbers are decimal. */
    { { "mock", "-n", "010", "-o", "ten.pgm" }, 0, NULL, { { "ten.pgm", 10 * (PGM_HEADER + FRAME) } } },
    { { "mock", "-n", "0x10" }, 1, "--frames: expected a whole number from 0 (no bound) to 2147483647", {} },
    { { "mock", "--set", "exposure-time=0x1p3" }, 1, "“0x1p3” is not a valid gdouble", {} },
    { { "mock", "--async", "--duration", "100000" }, 1, "at most 86400", {} },
    /* A region: the files hold its rectangle of the camera's frames. */
    { { "mock", "-n", "2", "--region", "0,0,320,240", "-o", "r.pgm", "--verify" }, 0, NULL,
      { { "r.pgm", 2 * (PGM_HEADER + 320 * 240) } }, NULL, { Camera::MOCK, "r.pgm", 0, 0, 320, 240, 2 },
      { "verify: 2 frames, first 00000000, last 00000001: 0 dropped, 0 repeated, 0 unreadable: ok" } },
    { { "mock", "-n", "1", "--set", "roi-width=320", "--set", "roi-height=240", "-o", "s.pgm" }, 0,
      NULL, { { "s.pgm", PGM_HEADER + 320 * 240 } } },
    /* The whole sensor, a rectangle inside that holds the stamp (in a
     * TIFF, rows of a narrower frame), one that touches the edges. */
    { { "mock", "-n", "2", "--region", "0,0,640,480", "-o", "whole.pgm" }, 0, NULL,
      { { "whole.pgm", 2 * (PGM_HEADER + FRAME) } }, NULL, { Camera::MOCK, "whole.pgm", 0, 0, 640, 480, 2 },
      { "grabbed 2 frames of 640 × 480 at 8 bits" } },
    { { "mock", "-n", "3", "--region", "7,9,45,11", "-o", "inside.tif", "--verify" }, 0, NULL,
      { { "inside.tif", 0 } }, NULL, { Camera::MOCK, "inside.tif", 7, 9, 45, 11, 3 },
      { "; region 7,9,45,11; wrote inside.tif", "verify: 3 frames, first 00000000, last 00000002: " } },
    { { "mock", "-n", "2", "--region", "600,400,40,80", "-o", "edge.pgm" }, 0, NULL,
      { { "edge.pgm", 2 * (13 + 40 * 80) } }, NULL, { Camera::MOCK, "edge.pgm", 600, 400, 40, 80, 2 } },
    /* Outside the sensor: the host's refusal, word for word. */
    { { "mock", "--region", "600,400,41,80", "-o", "out.pgm" }, 1, NULL, {}, NULL, {}, {}, {},
      "600,400,41,80" },
    { { "mock", "--region", "640,0,1,1" }, 1, NULL, {}, NULL, {}, {}, {}, "640,0,1,1" },
    { { "mock", "--set", "roi-width=700" }, 1, NULL, {}, NULL, {}, {}, {}, "0,0,700,480" },
    { { "mock", "--region", "100,100,50,50", "--verify" }, 1,
      "--verify: the region 100,100,50,50 does not hold the stamp", {} },
    /* Cameras that do not take the region over: their 0 × 0 default is
     * the whole frame, and a region is refused. */
    { { "flat", "-n", "2", "--set", "level=7", "-o", "flat.pgm" }, 0, NULL,
      { { "flat.pgm", 2 * (13 + 64 * 48) } }, all, { Camera::FLAT, "flat.pgm", 0, 0, 64, 48, 2, 7 } },
    { { "testcam", "-n", "3", "-o", "pattern.tif", "--verify" }, 0, NULL, { { "pattern.tif", 0 } }, all,
      { Camera::TESTCAM, "pattern.tif", 0, 0, 64, 48, 3 },
      { "verify: 3 frames by sequence number, first 0, last 2: 0 dropped, 0 repeated: ok" } },
    { { "flat", "--region", "0,0,64,48" }, 1,
      "--region: flat camera did not take the region 0,0,64,48: ", {}, all },
    /* A camera that does: the replay camera, on the test camera's
     * pattern, inside and at the edges. */
    { { "replay", "--set", "source=pattern.tif", "--region", "40,30,24,18", "-n", "3", "-o", "c.pgm" },
      0, NULL, { { "pattern.tif", 0 }, { "c.pgm", 3 * (13 + 24 * 18) } }, all,
      { Camera::TESTCAM, "c.pgm", 40, 30, 24, 18, 3 }, {}, { "testcam", "-n", "3", "-o", "pattern.tif", "-q" } },
    { { "replay", "--set", "source=pattern.tif", "--region", "5,6,7,8", "-n", "2", "-o", "c.tif" },
      0, NULL, { { "pattern.tif", 0 }, { "c.tif", 0 } }, all,
      { Camera::TESTCAM, "c.tif", 5, 6, 7, 8, 2 }, {}, { "testcam", "-n", "3", "-o", "pattern.tif", "-q" } },
    /* --verify under --async: by sequence number for frames without a
     * stamp. */
    { { "mock", "--async", "--duration", "0.3", "--verify" }, 0, NULL, {}, NULL, {},
      { " frames by sequence number, first 0, last ", ": 0 dropped, 0 repeated: ok\n" } },
    { { "testcam", "--async", "--duration", "0.3", "--verify" }, 0, NULL, {}, all, {},
      { " frames by sequence number, first 0, last ", ": 0 dropped, 0 repeated: ok\n" } },
    /* Incomplete frames are counted, and fail --verify. */
    { { "testcam", "--set", "incomplete-every=2", "-n", "6", "--verify" }, 2, NULL, {}, all, {},
      { "grabbed 6 frames of 64 × 48 at 8 bits in ", "; 3 incomplete\n",
        "verify: 6 frames by sequence number, first 0, last 5: 0 dropped, 0 repeated, 3 incomplete: "
        "INCOMPLETE FRAMES\n" } },
    { { "testcam", "--set", "incomplete-every=3", "--set", "frames=9", "--async", "--duration", "60",
        "--verify" }, 2, NULL, {}, all, {},
      { "received 9 frames in ", "; 3 incomplete; the camera ended the recording: ",
        "verify: 9 frames by sequence number, first 0, last 8: 0 dropped, 0 repeated, 3 incomplete: "
        "INCOMPLETE FRAMES\n" } },
    { { "testcam", "--set", "incomplete-every=2", "-n", "2", "-q" }, 0, NULL, {}, all },
    /* A recording that the camera ends: normally (its end carries no
     * reason), or failing with its reason. */
    { { "testcam", "--set", "frames=4", "--async", "--duration", "60", "--verify" }, 0, NULL, {}, all, {},
      { "received 4 frames in ", "; the camera ended the recording: it had no further frame\n",
        "verify: 4 frames by sequence number, first 0, last 3: 0 dropped, 0 repeated: ok\n" } },
    { { "testcam", "--set", "fail-after=3", "--async", "--duration", "60" }, 1,
      "zel-grab: The test camera failed after 3 frames\n", {}, all, {}, { "received 3 frames in " } },
    { { "testcam", "--set", "fail-after=3", "--async", "--duration", "60", "-q", "--verify" }, 1,
      "zel-grab: The test camera failed after 3 frames\n", {}, all },
    /* A looping replay starts over: no loss; the end of a non-looping
     * one ends an --async run and a grab of -n 0, and fails a grab past it
     * that asked for more, which keeps the frames before, as an
     * interrupt does. */
    { { "replay", "--set", "source=five.tif", "-n", "12", "--verify" }, 0, NULL, { { "five.tif", 0 } },
      NULL, {}, { "verify: 12 frames, first 00000000, last 00000001, started over 2 times: 0 dropped, "
                  "0 repeated, 0 unreadable: ok\n" }, { "mock", "-n", "5", "-o", "five.tif", "-q" } },
    { { "replay", "--set", "source=five.tif", "--async", "--frame-rate", "100", "--duration", "0.3",
        "--verify" }, 0, NULL, { { "five.tif", 0 } }, NULL, {},
      { ", started over ", ": 0 dropped, 0 repeated, 0 unreadable: ok\n" },
      { "mock", "-n", "5", "-o", "five.tif", "-q" } },
    { { "replay", "--set", "source=five.tif", "--set", "loop=false", "--async", "--frame-rate", "100",
        "--duration", "60", "--verify" }, 0, NULL, { { "five.tif", 0 } }, NULL, {},
      { "received 5 frames in ", "; the camera ended the recording: it had no further frame\n", "verify: 5 frames, first 00000000, last 00000004: 0 "
        "dropped, 0 repeated, 0 unreadable: ok\n" }, { "mock", "-n", "5", "-o", "five.tif", "-q" } },
    { { "replay", "--set", "source=five.tif", "--set", "loop=false", "-n", "6", "-o", "six.pgm" }, 1,
      "zel-grab: “five.tif” has no frame after its last, number 4 (\"loop\" is off) (kept the 5 "
      "frames grabbed before)\n", { { "five.tif", 0 }, { "six.pgm", 5 * (PGM_HEADER + FRAME) } },
      NULL, { Camera::MOCK, "six.pgm", 0, 0, 640, 480, 5 },
      { "grabbed 5 frames of 640 × 480 at 8 bits in " },
      { "mock", "-n", "5", "-o", "five.tif", "-q" } },
    { { "replay", "--set", "source=five.tif", "--set", "loop=false", "-n", "0", "-o", "all.pgm" }, 0,
      NULL, { { "five.tif", 0 }, { "all.pgm", 5 * (PGM_HEADER + FRAME) } }, NULL,
      { Camera::MOCK, "all.pgm", 0, 0, 640, 480, 5 },
      { "grabbed 5 frames of 640 × 480 at 8 bits in ", "; wrote all.pgm; the camera ended the "
        "recording: “five.tif” has no frame after its last, number 4 (\"loop\" is off)\n" },
      { "mock", "-n", "5", "-o", "five.tif", "-q" } },
    /* A synchronous recording that the camera ends by itself between two
     * grabs: the camera's reason in its own words, the frames before
     * kept; its normal end ends a run of -n 0, as the grab after it says. */
    { { "testcam", "--set", "fail-after=3", "-n", "0", "-o", "failed.tif" }, 1,
      "zel-grab: The test camera failed after 3 frames (kept the 3 frames grabbed before)\n",
      { { "failed.tif", 0 } }, all, { Camera::TESTCAM, "failed.tif", 0, 0, 64, 48, 3 },
      { "grabbed 3 frames of 64 × 48 at 8 bits in ", "; wrote failed.tif\n" } },
    { { "testcam", "--set", "fail-after=3", "-n", "5", "-q" }, 1,
      "zel-grab: The test camera failed after 3 frames (after 3 frames)\n", {}, all },
    { { "testcam", "--set", "frames=4", "-n", "0", "-o", "made.tif", "--verify" }, 0, NULL,
      { { "made.tif", 0 } }, all, { Camera::TESTCAM, "made.tif", 0, 0, 64, 48, 4 },
      { "; wrote made.tif; the camera ended the recording: The recording of ZelTestcam ended: The test "
        "camera made its 4 frames\n",
        "verify: 4 frames by sequence number, first 0, last 3: 0 dropped, 0 repeated: ok\n" } },
    { { "testcam", "--set", "frames=4", "-n", "6" }, 1,
      "zel-grab: The recording of ZelTestcam ended: The test camera made its 4 frames (after 4 "
      "frames)\n", {}, all },
    { { "testcam", "--set", "end-at-start=true", "-n", "0", "-o", "none.tif" }, 1,
      "zel-grab: The recording of ZelTestcam ended: The test camera ended its recording at its "
      "start\n", {}, all },
    /* --timeout sets the camera's own, where it has one, in seconds. */
    { { "mock", "-n", "1", "--timeout", "2" }, 0,
      "zel-grab: --timeout: mock camera has no “timeout”: its grabs wait as it does\n", {} },
    { { "mock", "-n", "1", "--timeout", "2", "-q" }, 0, NULL, {} },
    { { "mock", "--timeout", "0" }, 1,
      "--timeout: expected a number of seconds above 0 and at most 86400", {} },
    { { "mock", "--timeout", "0x10" }, 1,
      "--timeout: expected a number of seconds above 0 and at most 86400", {} },
    /* A write that the camera does not take. */
    { { "mock", "--set", "sensor-horizontal-binning=2" }, 1,
      "the camera did not take 2 for property “sensor-horizontal-binning”: it kept 1", {} },
    /* Options of the other mode. */
    { { "mock", "--async", "-n", "5" }, 1, "--async records for --duration seconds", {} },
    /* A camera that cannot stream has no --async. */
    { { "testcam", "--set", "streams=false", "--async" }, 1,
      "--async: test camera cannot stream (“has-streaming” is false)", {}, TESTCAM_PLUGIN_DIR },
    { { "--version" }, 0, NULL, {} },
    /* -n 0 with --duration: the time alone bounds the grabs. */
    { { "mock", "-n", "0", "--duration", "0.2", "--frame-rate", "10", "-o", "d.pgm" }, 0, NULL,
      { { "d.pgm", 2 * (PGM_HEADER + FRAME) } } },
    /* One TIFF per frame with a number in the name. */
    { { "mock", "-n", "3", "-o", "t%d.tif", "-q" }, 0, NULL,
      { { "t0.tif", 0 }, { "t1.tif", 0 }, { "t2.tif", 0 } } },
    /* Devices are written in place, with the system's reason for a failure. */
    { { "mock", "-o", "/dev/full", "--format", "tiff" }, 1,
      "cannot write “/dev/full”: No space left on device", {} },
    { { "mock", "-n", "2", "-o", "/dev/full", "--format", "pgm" }, 1,
      "cannot write “/dev/full”: No space left on device", {} },
    { { "mock", "-n", "2", "-o", "/dev/null", "--format", "pgm" }, 0, NULL, {} },
    { { "mock", "-o", "x.png", "--format", "bmp" }, 1, "--format “bmp”: expected tiff, pgm or png", {} },
    /* A name as long as the file system allows still gets its temporary. */
    { { "mock", "-n", "1", "-o", long_pgm.c_str (), "-q" }, 0, NULL, { { long_pgm, PGM_HEADER + FRAME } } },
    /* Names are escaped and cut in messages. */
    { { "bad\033[31mname" }, 1, "Invalid camera name “bad\\x1b[31mname”", {} },
    { { huge_camera.c_str () }, 1, "…”", {} },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *dir = scratch_dir ();
      std::string command;

      for (const char *arg : c.args)
        command += std::string (" ") + arg;
      g_test_message ("zel-grab%.120s", command.c_str ());
      const gchar *plugin_path = c.plugin_path != NULL ? c.plugin_path : g_getenv ("ZEL_PLUGIN_PATH");
      if (!c.before.empty ())
        g_assert_cmpint (run_tool_in (dir, { { "ZEL_PLUGIN_PATH", plugin_path } }, ZEL_GRAB,
                                      c.before).status, ==, 0);
      Run run = run_tool_in (dir, { { "ZEL_PLUGIN_PATH", plugin_path } }, ZEL_GRAB, c.args);

      g_assert_cmpint (run.status, ==, c.status);
      for (const char *piece : c.out)
        if (strstr (run.out.c_str (), piece) == NULL)
          g_assert_cmpstr (run.out.c_str (), ==, piece);
      if (c.refused_region != NULL)
        {
          const std::string refusal = "zel-grab: " + mock_region_refusal (c.refused_region) + "\n";
          g_assert_cmpstr (run.err.c_str (), ==, refusal.c_str ());
        }
      else if (c.message == NULL)
        g_assert_cmpstr (run.err.c_str (), ==, "");
      else
        {
          g_assert_true (g_str_has_prefix (run.err.c_str (), "zel-grab: "));
          g_assert_nonnull (strstr (run.err.c_str (), c.message));
          g_assert_cmpuint (std::count (run.err.begin (), run.err.end (), '\n'), ==, 1);
          g_assert_cmpuint (run.err.size (), <, 300);
          g_assert_null (strchr (run.err.c_str (), '\033'));
        }

      g_assert_cmpuint (count_files (dir), ==, c.files.size ());
      for (const auto &[name, size] : c.files)
        {
          g_autofree gchar *path = g_build_filename (dir, name.c_str (), NULL);
          GStatBuf status;

          g_assert_cmpint (g_stat (path, &status), ==, 0);
          if (size > 0)
            g_assert_cmpuint (status.st_size, ==, size);
        }
      if (c.pixels.camera != Camera::NONE)
        assert_pixels (dir, c.pixels);
      remove_dir (dir);
    }
}

/* The plugin guide's flat camera, as the guide uses it: two 64 × 48
 * images of its level, 128 unless set. */
static void
test_grab_example_plugin (void)
{
  for (const gchar *level : { "128", "7" })
    {
      g_autofree gchar *dir = scratch_dir ();
      g_autofree gchar *setting = g_strconcat ("level=", level, NULL);
      Run run = run_tool_in (dir, { { "ZEL_PLUGIN_PATH", EXAMPLE_PLUGIN_DIR } }, ZEL_GRAB,
                             { "flat", "-n", "2", "--set", setting, "-o", "flat.pgm" });

      g_assert_cmpstr (run.err.c_str (), ==, "");
      g_assert_cmpint (run.status, ==, 0);
      g_assert_true (g_regex_match_simple ("^grabbed 2 frames of 64 × 48 at 8 bits in [0-9.]+ s; "
                                           "wrote flat.pgm\n$", run.out.c_str (), G_REGEX_DEFAULT,
                                           G_REGEX_MATCH_DEFAULT));
      assert_pixels (dir, { Camera::FLAT, "flat.pgm", 0, 0, 64, 48, 2, (guint) atoi (level) });
      remove_dir (dir);
    }
}

/* A symbolic link stays a link, and the file it names gets the frames; a
 * FIFO is written in place. */
static void
test_grab_link_and_fifo (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *target = g_build_filename (dir, "target.pgm", NULL);
  g_autofree gchar *link = g_build_filename (dir, "link.pgm", NULL);
  g_autofree gchar *fifo = g_build_filename (dir, "fifo.pgm", NULL);

  g_assert_cmpint (symlink ("target.pgm", link), ==, 0);
  Run run = run_tool (ZEL_GRAB, { "mock", "-n", "2", "-o", link, "-q" });
  g_assert_cmpint (run.status, ==, 0);
  g_assert_true (g_file_test (link, G_FILE_TEST_IS_SYMLINK));
  g_autofree gchar *contents = NULL;
  gsize length = 0;
  g_assert_true (g_file_get_contents (target, &contents, &length, NULL));
  g_assert_cmpuint (length, ==, 2 * (15 + 640 * 480));
  g_assert_cmpint (zel_stamp_read ((const guint8 *) contents + 2 * 15 + 640 * 480, 640, 480), ==, 1);

  g_assert_cmpint (mkfifo (fifo, 0600), ==, 0);
  const gchar *argv[] = { ZEL_GRAB, "mock", "-n", "3", "-o", fifo, "-q", NULL };
  GPid pid;
  g_assert_true (g_spawn_async (NULL, (gchar **) argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL,
                                &pid, NULL));
  g_autofree gchar *streamed = NULL;
  g_assert_true (g_file_get_contents (fifo, &streamed, &length, NULL));
  gint status = 0;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  g_spawn_close_pid (pid);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  g_assert_cmpuint (length, ==, 3 * (15 + 640 * 480));
  GStatBuf fifo_status;
  g_assert_cmpint (g_stat (fifo, &fifo_status), ==, 0);
  g_assert_true (S_ISFIFO (fifo_status.st_mode));

  /* Ctrl-C while the FIFO waits for a reader is an interrupt: nothing
   * written, status 130. The tool is seen waiting for the FIFO's other
   * end, in the kernel's words. */
  gint err_fd = -1;
  g_assert_true (g_spawn_async_with_pipes (NULL, (gchar **) argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD,
                                           NULL, NULL, &pid, NULL, NULL, &err_fd, NULL));
  g_autofree gchar *wchan = g_strdup_printf ("/proc/%d/wchan", pid);
  for (gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;;)
    {
      g_autofree gchar *waiting = NULL;

      if (g_file_get_contents (wchan, &waiting, NULL, NULL) && strstr (waiting, "wait_for_partner"))
        break;
      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      g_usleep (1000);
    }
  kill (pid, SIGINT);
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  g_spawn_close_pid (pid);
  gchar said[256] = { 0 };
  g_assert_cmpint (read (err_fd, said, sizeof said - 1), >, 0);
  close (err_fd);
  g_assert_true (WIFEXITED (status));
  g_assert_cmpint (WEXITSTATUS (status), ==, 130);
  g_assert_cmpstr (said, ==, "zel-grab: interrupted, nothing written\n");

  remove_dir (dir);
}

/* A stack that will pass the classic format's 4 GB is a BigTIFF from its
 * first bytes; a hang-up mid-run removes the temporary file. */
static void
test_grab_bigtiff_hangup (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path = g_build_filename (dir, "big.tif", NULL);
  const gchar *argv[] = { ZEL_GRAB, "mock", "-n", "14500", "-o", path, NULL };
  GPid pid;

  g_assert_true (g_spawn_async (NULL, (gchar **) argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL,
                                &pid, NULL));

  /* The header is written as the file opens. */
  gchar header[4] = { 0 };
  for (gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;;)
    {
      g_autoptr (GDir) listing = g_dir_open (dir, 0, NULL);
      const gchar *name = g_dir_read_name (listing);
      g_autofree gchar *temporary = name != NULL ? g_build_filename (dir, name, NULL) : NULL;
      g_autofree gchar *contents = NULL;
      gsize length = 0;

      if (temporary != NULL && g_file_get_contents (temporary, &contents, &length, NULL) &&
          length >= 4)
        {
          memcpy (header, contents, 4);
          break;
        }
      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      g_usleep (1000);
    }
  kill (pid, SIGHUP);

  gint status = 0;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  g_spawn_close_pid (pid);
  g_assert_true (WIFEXITED (status));
  g_assert_cmpint (WEXITSTATUS (status), ==, 130);
  g_assert_cmpmem (header, 4, "II+\0", 4);   /* little-endian BigTIFF */
  g_assert_cmpuint (count_files (dir), ==, 0);
  remove_dir (dir);
}

/* On a terminal a long run shows a progress line on stderr; -q hides it.
 * script(1) gives the tool a terminal. */
static void
test_grab_progress_on_terminal (void)
{
  for (bool quiet : { false, true })
    {
      g_autofree gchar *command = g_strdup_printf (
        "%s mock --async --duration 1.2 --frame-rate 100%s", ZEL_GRAB, quiet ? " -q" : "");
      Run run = run_tool ("/usr/bin/script", { "-qec", command, "/dev/null" });

      g_assert_cmpint (run.status, ==, 0);
      g_assert_true ((strstr (run.out.c_str (), "\r") != NULL) == !quiet);
      g_assert_true ((strstr (run.out.c_str (), " frames, ") != NULL) == !quiet);
      g_assert_true ((strstr (run.out.c_str (), "received ") != NULL) == !quiet);
    }
}

/* The size of the file in @dir whose name starts with @prefix (a
 * temporary one among them), 0 without one. */
static guint64
file_size_in (const gchar *dir_path,
              const gchar *prefix)
{
  g_autoptr (GDir) dir = g_dir_open (dir_path, 0, NULL);
  const gchar *name;

  while ((name = g_dir_read_name (dir)) != NULL)
    if (g_str_has_prefix (name, prefix))
      {
        g_autofree gchar *path = g_build_filename (dir_path, name, NULL);
        GStatBuf status;

        if (g_stat (path, &status) == 0)
          return status.st_size;
      }
  return 0;
}

/* The number of frames the replay camera finds in @source, by zel-info. */
static guint
replay_frame_count (const gchar *source)
{
  g_autofree gchar *setting = g_strconcat ("source=", source, NULL);
  Run run = run_tool (ZEL_INFO, { "replay", "frame-count", "--set", setting });

  g_assert_cmpint (run.status, ==, 0);
  return (guint) g_ascii_strtoull (run.out.c_str (), NULL, 10);
}

/* The replay camera plays @frames frames of @source back with their
 * stamps in order. */
static void
assert_replays_clean (const gchar *source,
                      guint        frames)
{
  g_autofree gchar *setting = g_strconcat ("source=", source, NULL);
  g_autofree gchar *count = g_strdup_printf ("%u", frames);
  Run run = run_tool (ZEL_GRAB, { "replay", "--set", setting, "--set", "loop=false", "-n", count,
                                  "--verify" });

  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_autofree gchar *expected = g_strdup_printf ("verify: %u frames, first 00000000, last %08u: "
                                                "0 dropped, 0 repeated, 0 unreadable: ok", frames,
                                                frames - 1);
  g_assert_nonnull (strstr (run.out.c_str (), expected));
}

/* A recording interrupted mid-run: Ctrl-C (SIGINT) ends it and keeps
 * whole files of the frames so far, which the replay camera plays back
 * clean; SIGTERM leaves nothing, not even the temporary file. Both exit
 * with status 130. -n 0 runs until the signal. */
static void
test_grab_signals (void)
{
  constexpr guint64 FRAME = 640 * 480;
  const struct
  {
    int signal_number;
    const gchar *output;      /* NULL: no file, only --verify */
    const gchar *message;
    bool kept;
  } cases[] = {
    { SIGINT, "keep.tif", "zel-grab: interrupted: kept the ", true },
    { SIGINT, "keep-%04d.pgm", "zel-grab: interrupted: kept the ", true },
    { SIGINT, NULL, "zel-grab: interrupted after ", false },
    { SIGTERM, "gone.tif", "zel-grab: interrupted, nothing written\n", false },
    { SIGTERM, "gone-%d.pgm", "zel-grab: interrupted, nothing written\n", false },
    /* Frames on standard output are out as they come: the message counts
     * them instead of saying that nothing was written. */
    { SIGTERM, "-", "zel-grab: interrupted after ", false },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *dir = scratch_dir ();
      g_autofree gchar *path = c.output != NULL ? g_build_filename (dir, c.output, NULL) : NULL;
      std::vector<const gchar *> argv = { ZEL_GRAB, "mock", "-n", "0", "--frame-rate", "100" };
      g_autoptr (GError) error = NULL;
      GPid pid;
      gint out_fd, err_fd;

      g_test_message ("signal %d, output %s", c.signal_number, c.output);
      const bool stream = c.output != NULL && g_str_equal (c.output, "-");
      if (stream)
        argv.insert (argv.end (), { "-o", "-" });
      else if (path != NULL)
        argv.insert (argv.end (), { "-o", path });
      else
        argv.push_back ("--verify");
      argv.push_back (NULL);
      g_assert_true (g_spawn_async_with_pipes (NULL, (gchar **) argv.data (), NULL,
                                               G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, NULL,
                                               &out_fd, &err_fd, &error));
      g_assert_no_error (error);

      /* Interrupt once a few frames are on their way to the files. */
      gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
      std::string streamed;
      const auto read_stream = [&] (gsize at_least) {
        gchar chunk[65536];
        gssize got;

        while (streamed.size () < at_least && (got = read (out_fd, chunk, sizeof chunk)) > 0)
          streamed.append (chunk, (gsize) got);
      };
      if (stream)
        read_stream (4 * (FRAME + 15));
      else if (c.output == NULL)
        g_usleep (G_USEC_PER_SEC / 5);
      else if (strchr (c.output, '%') != NULL)
        while (count_files (dir) < 4)
          {
            g_assert_cmpint (g_get_monotonic_time (), <, deadline);
            g_usleep (1000);
          }
      else
        while (file_size_in (dir, ".") < 4 * FRAME)
          {
            g_assert_cmpint (g_get_monotonic_time (), <, deadline);
            g_usleep (1000);
          }
      kill (pid, c.signal_number);
      if (stream)
        read_stream (G_MAXSIZE);

      gint status = 0;
      g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
      g_spawn_close_pid (pid);
      g_assert_true (WIFEXITED (status));
      g_assert_cmpint (WEXITSTATUS (status), ==, 130);

      gchar message[512] = { 0 };
      g_assert_cmpint (read (err_fd, message, sizeof message - 1), >, 0);
      close (err_fd);
      close (out_fd);
      g_assert_true (g_str_has_prefix (message, c.message));
      g_assert_cmpuint (std::count (message, message + strlen (message), '\n'), ==, 1);

      if (stream)
        {
          /* Whole frames, as many as the message says. */
          g_assert_cmpuint (streamed.size () % (FRAME + 15), ==, 0);
          const guint64 frames = streamed.size () / (FRAME + 15);
          g_assert_cmpuint (frames, >=, 4);
          g_autofree gchar *said = g_strdup_printf (
            "zel-grab: interrupted after %" G_GUINT64_FORMAT " frames, written to standard "
            "output as they came\n", frames);
          g_assert_cmpstr (message, ==, said);
        }
      if (!c.kept)
        g_assert_cmpuint (count_files (dir), ==, 0);
      else if (strchr (c.output, '%') == NULL)
        {
          /* One whole stack, no temporary beside it. */
          g_assert_cmpuint (count_files (dir), ==, 1);
          const guint frames = replay_frame_count (path);
          g_assert_cmpuint (frames, >=, 4);
          g_autofree gchar *kept = g_strdup_printf ("kept the %u frames", frames);
          g_assert_nonnull (strstr (message, kept));
          assert_replays_clean (path, frames);
        }
      else
        {
          const guint files = count_files (dir);
          g_assert_cmpuint (files, >=, 4);
          g_assert_cmpuint (replay_frame_count (path), ==, files);
          assert_replays_clean (path, files);
        }
      remove_dir (dir);
    }
}

/* An interrupt cuts short a grab that waits for its frame (here a trigger
 * that never comes, for a minute): the run ends at once with status 130
 * and its usual handling, instead of waiting out the camera's timeout. */
static void
test_grab_interrupts_waiting_grab (void)
{
  for (int signal_number : { SIGINT, SIGTERM })
    {
      g_autofree gchar *dir = scratch_dir ();
      g_autofree gchar *path = g_build_filename (dir, "waited.tif", NULL);
      const gchar *argv[] = { ZEL_GRAB, "testcam", "--set", "wait-for-trigger=true", "-n", "0",
                              "-o", path, NULL };
      g_auto (GStrv) envp = g_environ_setenv (g_get_environ (), "ZEL_PLUGIN_PATH",
                                              TESTCAM_PLUGIN_DIR, TRUE);
      g_autoptr (GError) error = NULL;
      GPid pid;
      gint err_fd;

      g_test_message ("signal %d", signal_number);
      g_assert_true (g_spawn_async_with_pipes (NULL, (gchar **) argv, envp,
                                               G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, NULL,
                                               NULL, &err_fd, &error));
      g_assert_no_error (error);
      /* The first grab waits for its trigger by then, or begins soon. */
      g_usleep (G_USEC_PER_SEC / 4);
      kill (pid, signal_number);

      gint status = 0;
      const gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
      while (waitpid (pid, &status, WNOHANG) == 0)
        {
          if (g_get_monotonic_time () > deadline)
            {
              kill (pid, SIGKILL);
              waitpid (pid, &status, 0);
              g_error ("zel-grab still waited for its grab 10 s after signal %d", signal_number);
            }
          g_usleep (1000);
        }
      g_spawn_close_pid (pid);
      g_assert_true (WIFEXITED (status));
      g_assert_cmpint (WEXITSTATUS (status), ==, 130);

      gchar message[512] = { 0 };
      g_assert_cmpint (read (err_fd, message, sizeof message - 1), >, 0);
      close (err_fd);
      g_assert_cmpstr (message, ==, "zel-grab: interrupted, nothing written\n");
      g_assert_cmpuint (count_files (dir), ==, 0);
      remove_dir (dir);
    }
}

/* Colour frames of the test camera, RGB8 and BGR8: a TIFF of RGB pages
 * (three samples a pixel, red first whatever the camera's order) that
 * holds them byte for byte; a PGM, which holds greyscale, is refused in
 * one line and leaves nothing; the replay camera says that it plays
 * greyscale back. */
static void
test_grab_colour (void)
{
  g_autofree gchar *plugin_path = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"), TESTCAM_PLUGIN_DIR,
                                             NULL);

  for (const gchar *format : { "rgb8", "bgr8" })
    {
      g_autofree gchar *dir = scratch_dir ();
      g_autofree gchar *setting = g_strconcat ("pixel-format=", format, NULL);
      const std::initializer_list<EnvChange> env = { { "ZEL_PLUGIN_PATH", plugin_path } };

      g_test_message ("%s", format);
      Run run = run_tool_in (dir, env, ZEL_GRAB, { "testcam", "--set", setting, "-n", "3", "-o",
                                                   "colour.tif" });
      g_assert_cmpstr (run.err.c_str (), ==, "");
      g_assert_cmpint (run.status, ==, 0);
      g_assert_true (g_regex_match_simple ("^grabbed 3 frames of 64 × 48 at 8 bits in [0-9.]+ s; "
                                           "wrote colour.tif\n", run.out.c_str (), G_REGEX_DEFAULT,
                                           G_REGEX_MATCH_DEFAULT));

      g_autofree gchar *path = g_build_filename (dir, "colour.tif", NULL);
      TIFFSetWarningHandler (NULL);
      TIFF *tiff = TIFFOpen (path, "r");
      guint pages = 0;
      g_assert_nonnull (tiff);
      do
        {
          guint32 width = 0, height = 0;
          guint16 bits = 0, samples = 0, photometric = 0, planar = 0;
          std::vector<guint8> row (64 * 3);

          TIFFGetField (tiff, TIFFTAG_IMAGEWIDTH, &width);
          TIFFGetField (tiff, TIFFTAG_IMAGELENGTH, &height);
          TIFFGetField (tiff, TIFFTAG_BITSPERSAMPLE, &bits);
          TIFFGetField (tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
          TIFFGetField (tiff, TIFFTAG_PHOTOMETRIC, &photometric);
          TIFFGetFieldDefaulted (tiff, TIFFTAG_PLANARCONFIG, &planar);
          g_assert_cmpuint (width, ==, 64);
          g_assert_cmpuint (height, ==, 48);
          g_assert_cmpuint (bits, ==, 8);
          g_assert_cmpuint (samples, ==, 3);
          g_assert_cmpuint (photometric, ==, PHOTOMETRIC_RGB);
          g_assert_cmpuint (planar, ==, PLANARCONFIG_CONTIG);
          for (guint32 y = 0; y < height; y++)
            {
              g_assert_cmpint (TIFFReadScanline (tiff, row.data (), y, 0), ==, 1);
              for (guint x = 0; x < width; x++)
                for (guint c = 0; c < 3; c++)
                  if (row[3 * x + c] != (guint8) (x + 3 * y + pages + 64 * c))
                    g_error ("page %u, pixel %u, %u, colour %u: %u", pages, x, y, c, row[3 * x + c]);
            }
          pages++;
        }
      while (TIFFReadDirectory (tiff));
      TIFFClose (tiff);
      g_assert_cmpuint (pages, ==, 3);

      run = run_tool_in (dir, env, ZEL_GRAB, { "replay", "--set", "source=colour.tif", "-n", "1" });
      g_assert_cmpint (run.status, ==, 1);
      g_assert_true (g_str_has_suffix (run.err.c_str (), "“colour.tif”: page 0 is colour (3 samples "
                                                         "per pixel); greyscale is replayed\n"));

      const gchar *order = g_str_equal (format, "rgb8") ? "RGB" : "BGR";
      for (const gchar *pgm : { "colour.pgm", "-" })
        {
          run = run_tool_in (dir, env, ZEL_GRAB, { "testcam", "--set", setting, "-n", "2", "-o", pgm });
          g_autofree gchar *refusal = g_strdup_printf (
            "zel-grab: cannot write “%s”: a PGM holds greyscale, and the frames are colour (%s): "
            "write .tif or .png\n", g_str_equal (pgm, "-") ? "standard output" : pgm, order);
          g_assert_cmpint (run.status, ==, 1);
          g_assert_cmpstr (run.err.c_str (), ==, refusal);
          g_assert_cmpstr (run.out.c_str (), ==, "");
        }
      g_assert_cmpuint (count_files (dir), ==, 1);
      remove_dir (dir);
    }
}

/* Triggers from the command line: --trigger sets the camera's mode, and
 * with software zel-grab triggers it at --trigger-rate from a thread of
 * its own, grabbing or counting an asynchronous recording's frames; a
 * grab that waits in vain says so with the mode that is set. The test
 * camera's captures wait for a trigger in any mode but auto (its
 * "wait-for-trigger" is software). */
static void
test_grab_triggers (void)
{
  const struct
  {
    std::vector<const char *> args;
    gint status;
    const gchar *err;          /* all of stderr; NULL: a piece of it in @piece */
    const gchar *out;          /* the start of stdout */
    const gchar *piece = NULL;
  } cases[] = {
    { { "testcam", "--set", "wait-for-trigger=true", "--trigger", "software", "--trigger-rate", "50",
        "-n", "5" }, 0, "", "grabbed 5 frames of 64 × 48 at 8 bits in " },
    { { "testcam", "--trigger", "software", "--trigger-rate", "50", "-n", "3", "-q" }, 0, "", "" },
    { { "testcam", "--set", "wait-for-trigger=true", "-n", "5", "--timeout", "0.2" }, 1,
      "zel-grab: No trigger came for the test camera within 0.2 s; the camera's trigger-mode is "
      "software: was it triggered? (--trigger software --trigger-rate HZ triggers it)\n", "" },
    { { "testcam", "--trigger", "external", "-n", "1", "--timeout", "0.2" }, 1,
      "zel-grab: No trigger came for the test camera within 0.2 s; the camera's trigger-mode is "
      "external: did its trigger signal come?\n", "" },
    /* The first trigger goes at once, the next in ten seconds. */
    { { "testcam", "--trigger", "software", "--trigger-rate", "0.1", "-n", "3", "--timeout", "0.2" },
      1, "zel-grab: No trigger came for the test camera within 0.2 s; the camera's trigger-mode is "
      "software, and zel-grab sent it 1 trigger at 0.1 a second (after 1 frames)\n",
      "grabbed 1 frames of 64 × 48 at 8 bits in " },
    { { "mock", "--trigger", "software", "--trigger-rate", "10", "-n", "2" }, 1,
      "zel-grab: --trigger software: ZelMockCamera does not support software triggers\n", "" },
    { { "mock", "--trigger", "external", "-n", "1", "-q" }, 0, "", "" },
    /* An asynchronous recording on the host's delivery thread, whose
     * captures wait: as many frames as triggers came, none without. */
    { { "testcam", "--set", "host-delivery=true", "--set", "wait-for-trigger=true", "--trigger",
        "software", "--trigger-rate", "200", "--async", "--duration", "0.5" }, 0, "", "received " },
    { { "testcam", "--set", "host-delivery=true", "--set", "wait-for-trigger=true", "--async",
        "--duration", "0.2" }, 0, "", "received 0 frames in " },
    /* What the options take. */
    { { "testcam", "--trigger", "software", "-n", "1" }, 1,
      "zel-grab: --trigger software sends triggers at --trigger-rate HZ, which is missing\n", "" },
    { { "testcam", "--trigger-rate", "5", "-n", "1" }, 1,
      "zel-grab: --trigger-rate paces the triggers of --trigger software, which is missing\n", "" },
    { { "testcam", "--trigger", "external", "--trigger-rate", "5", "-n", "1" }, 1,
      "zel-grab: --trigger-rate paces the triggers of --trigger software, which is missing\n", "" },
    { { "testcam", "--trigger", "sofware", "--trigger-rate", "5" }, 1,
      "zel-grab: --trigger “sofware”: expected auto, software or external\n", "" },
    { { "testcam", "--trigger", "software", "--trigger-rate", "0" }, 1, NULL, "",
      "--trigger-rate: expected a number of triggers a second above 0 and at most 100000" },
    { { "testcam", "--trigger", "software", "--trigger-rate", "0x10" }, 1, NULL, "",
      "--trigger-rate: expected a number of triggers a second above 0 and at most 100000" },
    { { "testcam", "--trigger", "software", "--trigger-rate", "100001" }, 1, NULL, "",
      "--trigger-rate: expected a number of triggers a second above 0 and at most 100000" },
    { { "testcam", "--set", "trigger-mode=auto", "--trigger", "external" }, 1,
      "zel-grab: --trigger and --set trigger-mode both set the trigger mode: use one\n", "" },
  };
  g_autofree gchar *path = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"), TESTCAM_PLUGIN_DIR, NULL);

  for (const auto &c : cases)
    {
      std::string command;

      for (const char *arg : c.args)
        command += std::string (" ") + arg;
      g_test_message ("zel-grab%s", command.c_str ());
      Run run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", path } }, ZEL_GRAB, c.args);

      g_assert_cmpint (run.status, ==, c.status);
      if (c.err != NULL)
        g_assert_cmpstr (run.err.c_str (), ==, c.err);
      else
        {
          g_assert_nonnull (strstr (run.err.c_str (), c.piece));
          g_assert_cmpuint (std::count (run.err.begin (), run.err.end (), '\n'), ==, 1);
        }
      g_assert_true (g_str_has_prefix (run.out.c_str (), c.out));
    }

  /* A trigger that fails mid-run ends it with the camera's reason, the
   * frames of the triggers before kept (a grab that was about to take one
   * may have been cut short by then). */
  for (const char *output : { "kept.tif", (const char *) NULL })
    {
      g_autofree gchar *dir = scratch_dir ();
      std::vector<const char *> args = { "testcam", "--set", "wait-for-trigger=true", "--set",
                                         "trigger-limit=3", "--trigger", "software", "--trigger-rate",
                                         "50", "-n", "10" };
      if (output != NULL)
        args.insert (args.end (), { "-o", output });
      Run failed = run_tool_in (dir, { { "ZEL_PLUGIN_PATH", path } }, ZEL_GRAB, args);

      g_test_message ("%s", failed.err.c_str ());
      g_assert_cmpint (failed.status, ==, 1);
      g_assert_true (g_regex_match_simple (
        "^zel-grab: --trigger software: trigger 4, at 50 a second, failed: The test camera takes no "
        "trigger after its 3( \\((after|kept the) [1-3] frames( grabbed before)?\\))?\n$",
        failed.err.c_str (), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT));
      g_assert_cmpuint (count_files (dir), ==, output != NULL && !failed.out.empty () ? 1 : 0);
      remove_dir (dir);
    }

  /* The triggered asynchronous recording got a frame a trigger: at least
   * the first's, at most those of its second at 200 a second. */
  Run run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", path } }, ZEL_GRAB,
                         { "testcam", "--set", "host-delivery=true", "--set", "wait-for-trigger=true",
                           "--trigger", "software", "--trigger-rate", "200", "--async", "--duration",
                           "1" });
  guint frames = 0;
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpint (sscanf (run.out.c_str (), "received %u frames", &frames), ==, 1);
  g_test_message ("%u frames", frames);
  g_assert_cmpuint (frames, >=, 1);
  g_assert_cmpuint (frames, <=, 202);
}

/* After a recording, a camera that counts its stream's packets gets a
 * line of them beside the frames that came incomplete (the test camera:
 * one packet missing from each incomplete frame, none resent); a camera
 * that counts none gets no such line, and --quiet prints neither. */
static void
test_grab_stream_summary (void)
{
  const struct
  {
    std::vector<const char *> args;
    gint status;
    const gchar *stream;       /* the line, NULL: none */
  } cases[] = {
    { { "testcam", "--set", "incomplete-every=2", "-n", "6" }, 0,
      "stream: 3 frames incomplete; packets of 1024 bytes: 3 missing, 0 resent" },
    { { "testcam", "-n", "4", "--verify" }, 0,
      "stream: 0 frames incomplete; packets of 1024 bytes: 0 missing, 0 resent" },
    { { "testcam", "--set", "incomplete-every=3", "--set", "frames=9", "--async", "--duration", "60" },
      0, "stream: 3 frames incomplete; packets of 1024 bytes: 3 missing, 0 resent" },
    { { "testcam", "--set", "incomplete-every=2", "-n", "6", "-q" }, 0, NULL },
    { { "mock", "-n", "2" }, 0, NULL },
    { { "mock", "--async", "--duration", "0.2" }, 0, NULL },
  };
  g_autofree gchar *path = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"), TESTCAM_PLUGIN_DIR, NULL);

  for (const auto &c : cases)
    {
      std::string command;

      for (const char *arg : c.args)
        command += std::string (" ") + arg;
      g_test_message ("zel-grab%s", command.c_str ());
      Run run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", path } }, ZEL_GRAB, c.args);
      g_auto (GStrv) lines = g_strsplit (run.out.c_str (), "\n", -1);

      g_assert_cmpint (run.status, ==, c.status);
      g_assert_cmpstr (run.err.c_str (), ==, "");
      if (c.stream == NULL)
        {
          g_assert_null (strstr (run.out.c_str (), "stream:"));
          continue;
        }
      /* The summary's second line, before --verify's. */
      g_assert_cmpuint (g_strv_length (lines), >=, 3);
      g_assert_cmpstr (lines[1], ==, c.stream);
      if (std::find (c.args.begin (), c.args.end (), std::string ("--verify")) != c.args.end ())
        g_assert_true (g_str_has_prefix (lines[2], "verify: "));
    }
}

/* Paced grabs: --frame-rate paces them on absolute deadlines, --duration
 * bounds them: the count is that of the deadlines before the end, however
 * late the grabs are, a paced run cannot be quicker than its periods, and
 * the reported rate is the one between the first frame and the last (a
 * late first frame and a busy machine move it, within wide bounds). */
static void
test_grab_paced (void)
{
  const struct
  {
    std::vector<const char *> args;
    guint min_frames, max_frames;
    gdouble rate;
  } cases[] = {
    { { "--frame-rate", "20", "--duration", "1" }, 19, 21, 20 },
    { { "--frame-rate", "40", "-n", "12" }, 12, 12, 40 },
    { { "--frame-rate", "50", "-n", "100", "--duration", "0.3" }, 14, 16, 50 },
    { { "--duration", "0.2" }, 2, G_MAXUINT, 0 },
  };

  for (const auto &c : cases)
    {
      std::vector<const char *> args = { "mock", "--verify" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      const gint64 start = g_get_monotonic_time ();
      Run run = run_tool_in (NULL, {}, ZEL_GRAB, args);
      const gdouble seconds = (g_get_monotonic_time () - start) / 1e6;

      g_assert_cmpint (run.status, ==, 0);
      g_autoptr (GRegex) verify = g_regex_new ("verify: ([0-9]+) frames, .*: ok\n", G_REGEX_DEFAULT,
                                               G_REGEX_MATCH_DEFAULT, NULL);
      g_autoptr (GMatchInfo) match = NULL;
      g_assert_true (g_regex_match (verify, run.out.c_str (), G_REGEX_MATCH_DEFAULT, &match));
      g_autofree gchar *counted = g_match_info_fetch (match, 1);
      const guint frames = atoi (counted);
      g_test_message ("%u frames in %.3f s", frames, seconds);
      g_assert_cmpuint (frames, >=, c.min_frames);
      g_assert_cmpuint (frames, <=, c.max_frames);
      if (c.rate == 0)
        continue;

      g_assert_cmpfloat (seconds, >=, (frames - 1) / c.rate);
      g_autoptr (GRegex) report = g_regex_new (": ([0-9.]+) fps \\(asked [0-9.]+ fps\\)",
                                               G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
      g_autoptr (GMatchInfo) rate = NULL;
      g_assert_true (g_regex_match (report, run.out.c_str (), G_REGEX_MATCH_DEFAULT, &rate));
      g_autofree gchar *measured = g_match_info_fetch (rate, 1);
      g_assert_cmpfloat (g_ascii_strtod (measured, NULL), <=, c.rate * 1.25);
      g_assert_cmpfloat (g_ascii_strtod (measured, NULL), >=, c.rate * 0.5);
    }

  /* The rate between the first frame and the last: four frames half a
   * second apart are 2 fps, not 4 frames / 1.6 s. Each frame comes a
   * pause after the last: never quicker, however late. */
  Run run = run_tool (ZEL_GRAB, { "mock", "--async", "--frame-rate", "2", "--duration", "1.6" });
  g_assert_cmpint (run.status, ==, 0);
  g_autoptr (GRegex) report = g_regex_new ("^received ([0-9]+) frames in [0-9.]+ s: ([0-9.]+) fps",
                                           G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
  g_autoptr (GMatchInfo) match = NULL;
  g_assert_true (g_regex_match (report, run.out.c_str (), G_REGEX_MATCH_DEFAULT, &match));
  g_autofree gchar *frames = g_match_info_fetch (match, 1);
  g_autofree gchar *fps = g_match_info_fetch (match, 2);
  g_assert_cmpint (atoi (frames), >=, 2);
  g_assert_cmpfloat (g_ascii_strtod (fps, NULL), >=, 1.0);
  g_assert_cmpfloat (g_ascii_strtod (fps, NULL), <=, 2.01);
}

/* "-o -" is a PGM stream on standard output, through a pipe here; the
 * reports then go to stderr. */
static void
test_grab_standard_output (void)
{
  constexpr gsize IMAGE = 15 + 640 * 480;
  g_autofree gchar *dir = scratch_dir ();
  g_autoptr (GError) error = NULL;
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (
    (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_set_cwd (launcher, dir);
  g_autoptr (GSubprocess) grab = g_subprocess_launcher_spawn (launcher, &error, ZEL_GRAB, "mock",
                                                              "-n", "3", "-o", "-", "--verify",
                                                              NULL);
  g_autoptr (GBytes) out = NULL;
  g_autoptr (GBytes) err = NULL;

  g_assert_no_error (error);
  g_assert_true (g_subprocess_communicate (grab, NULL, NULL, &out, &err, &error));
  g_assert_no_error (error);
  g_assert_true (g_subprocess_get_if_exited (grab));
  g_assert_cmpint (g_subprocess_get_exit_status (grab), ==, 0);

  gsize length = 0;
  const guint8 *stream = (const guint8 *) g_bytes_get_data (out, &length);
  const std::string report ((const char *) g_bytes_get_data (err, NULL), g_bytes_get_size (err));
  g_assert_cmpuint (length, ==, 3 * IMAGE);
  for (guint i = 0; i < 3; i++)
    {
      g_assert_cmpmem (stream + i * IMAGE, 15, "P5\n640 480\n255\n", 15);
      g_assert_cmpint (zel_stamp_read (stream + i * IMAGE + 15, 640, 480), ==, i);
    }
  g_assert_nonnull (strstr (report.c_str (), "grabbed 3 frames"));
  g_assert_nonnull (strstr (report.c_str (), "wrote standard output"));
  g_assert_nonnull (strstr (report.c_str (), "verify: 3 frames"));
  g_assert_cmpuint (count_files (dir), ==, 0);   /* no file named "-" */
  remove_dir (dir);

  Run run = run_tool (ZEL_GRAB, { "mock", "-n", "1", "-o", "-", "--format", "tiff" });
  g_assert_cmpint (run.status, ==, 1);
  g_assert_cmpstr (run.out.c_str (), ==, "");
  g_assert_nonnull (strstr (run.err.c_str (), "a TIFF needs a file that can seek"));

  /* A TIFF into a file that standard output only writes: libtiff reads
   * back what it wrote, so this is refused before the first frame. */
  g_autofree gchar *redirected = scratch_dir ();
  g_autofree gchar *into = g_build_filename (redirected, "out.tif", NULL);
  g_autoptr (GSubprocessLauncher) to_file = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_stdout_file_path (to_file, into);
  g_autoptr (GSubprocess) tiff = g_subprocess_launcher_spawn (to_file, &error, ZEL_GRAB, "mock", "-n",
                                                              "2", "-o", "-", "--format", "tiff",
                                                              NULL);
  g_autoptr (GBytes) refusal = NULL;
  g_assert_no_error (error);
  g_assert_true (g_subprocess_communicate (tiff, NULL, NULL, NULL, &refusal, &error));
  g_assert_cmpint (g_subprocess_get_exit_status (tiff), ==, 1);
  const std::string said ((const char *) g_bytes_get_data (refusal, NULL), g_bytes_get_size (refusal));
  g_assert_nonnull (strstr (said.c_str (), "a TIFF needs a file open to be read too"));
  remove_dir (redirected);

  /* And the versions. */
  run = run_tool (ZEL_GRAB, { "--version" });
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpstr (run.out.c_str (), ==, "zel-grab " ZEL_VERSION "\n");
  run = run_tool (ZEL_INFO, { "--version" });
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpstr (run.out.c_str (), ==, "zel-info " ZEL_VERSION "\n");
}

/* A TIFF stack as Fiji and tifffile read it: ImageJ's description with
 * the frames, their interval from the timestamps and the units, and each
 * frame's sequence number and timestamp as its slice label. */
static void
test_grab_imagej_stack (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path = g_build_filename (dir, "stack.tif", NULL);
  Run run = run_tool (ZEL_GRAB, { "mock", "--frame-rate", "50", "-n", "10", "-o", path, "-q" });
  g_assert_cmpint (run.status, ==, 0);

  const gchar *script =
    "import sys, tifffile\n"
    "with tifffile.TiffFile(sys.argv[1]) as tif:\n"
    "    ij = tif.imagej_metadata\n"
    "    labels = ij['Labels']\n"
    "    stamps = [int(l.split()[1].split('=')[1]) for l in labels]\n"
    "    print(ij['frames'], ij['finterval'], ij['tunit'], ij['unit'], len(labels),\n"
    "          all(l.startswith('sequence=%d ' % i) for i, l in enumerate(labels)),\n"
    "          all(b > a for a, b in zip(stamps, stamps[1:])),\n"
    "          tif.series[0].axes, tif.series[0].shape, tif.asarray()[9, 10, 11],\n"
    "          abs(ij['finterval'] - (stamps[-1] - stamps[0]) / 1e9 / (len(stamps) - 1)) < 1e-9)\n";
  run = run_tool ("/usr/bin/python3", { "-c", script, path });
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_auto (GStrv) fields = g_strsplit (g_strstrip ((gchar *) run.out.c_str ()), " ", -1);
  g_assert_cmpuint (g_strv_length (fields), ==, 13);
  g_assert_cmpstr (fields[0], ==, "10");
  /* The interval is the frames' own, from their first time to their last:
   * about the pace's 20 ms, which a late first or last frame moves. */
  g_assert_cmpstr (fields[12], ==, "True");
  g_assert_cmpfloat (g_ascii_strtod (fields[1], NULL), >=, 0.01);
  g_assert_cmpfloat (g_ascii_strtod (fields[1], NULL), <=, 0.1);
  g_assert_cmpstr (fields[2], ==, "s");
  g_assert_cmpstr (fields[3], ==, "pixel");
  g_assert_cmpstr (fields[4], ==, "10");
  g_assert_cmpstr (fields[5], ==, "True");
  g_assert_cmpstr (fields[6], ==, "True");
  g_assert_cmpstr (fields[7], ==, "TYX");
  g_assert_cmpstr (fields[8], ==, "(10,");
  g_assert_cmpstr (fields[11], ==, "255");   /* a lit pixel of the stamp's first digit */

  /* A camera with a clock of its own: the test camera takes frame n at n
   * microseconds. The labels and the interval are the frames' own; a
   * region's frames are numbered as every other. */
  g_autofree gchar *camera_clock = g_build_filename (dir, "clock.tif", NULL);
  g_autofree gchar *path_with_testcam = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"),
                                                   TESTCAM_PLUGIN_DIR, NULL);
  run = run_tool_in (NULL, { { "ZEL_PLUGIN_PATH", path_with_testcam } }, ZEL_GRAB,
                     { "testcam", "--frame-rate", "50", "-n", "4", "-o", camera_clock, "-q" });
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  const gchar *labels =
    "import sys, tifffile\n"
    "with tifffile.TiffFile(sys.argv[1]) as tif:\n"
    "    ij = tif.imagej_metadata\n"
    "    print(ij['finterval'], '|'.join(ij['Labels']))\n";
  run = run_tool ("/usr/bin/python3", { "-c", labels, camera_clock });
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpstr (run.out.c_str (), ==,
                   "1e-06 sequence=0 timestamp_ns=0 time=0.000000 s|sequence=1 timestamp_ns=1000 "
                   "time=0.000001 s|sequence=2 timestamp_ns=2000 time=0.000002 s|sequence=3 "
                   "timestamp_ns=3000 time=0.000003 s\n");
  remove_dir (dir);
}

/* zel-info CAMERA PROPERTY prints one value, after --set. */
static void
test_info_values (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *stack = g_build_filename (dir, "five.tif", NULL);
  g_autofree gchar *source = g_strconcat ("source=", stack, NULL);
  g_assert_cmpint (run_tool (ZEL_GRAB, { "mock", "-n", "5", "-o", stack, "-q" }).status, ==, 0);

  const struct
  {
    std::vector<const char *> args;
    gint status;
    const gchar *out;     /* exact */
    const gchar *err;     /* a piece of it; NULL: empty */
  } cases[] = {
    { { "mock", "exposure-time" }, 0, "0.05\n", NULL },
    { { "--set", "exposure-time=0.01", "mock", "exposure-time" }, 0, "0.01\n", NULL },
    { { "replay", "frame-count", "--set", source }, 0, "5\n", NULL },
    { { "replay", "frame-count" }, 0, "0\n", NULL },
    { { "mock", "no-such" }, 1, "", "ZelMockCamera has no property “no-such”" },
    { { "mock", "--set", "exposure-time=fast" }, 1, "", "--set: “fast” is not a valid gdouble" },
    { { "mock", "--set", "roi-width=1,roi-height=2" }, 1, "", "--set: “1,roi-height=2” is not" },
    { { "--set", "exposure-time=1" }, 1, "", "--set needs a camera" },
    { { "--json" }, 1, "", "--json needs a camera" },
    { { "--features" }, 1, "", "--features needs a camera" },
    { { "mock", "--json", "--features" }, 1, "", "use one" },
    { { "mock", "--features" }, 1, "", "mock has no device features to list" },
    { { "mock", "name", "more" }, 1, "", "expected at most a camera name and a property" },
  };

  for (const auto &c : cases)
    {
      Run run = run_tool_in (NULL, {}, ZEL_INFO, c.args);

      g_test_message ("zel-info %s …: %s", c.args[0], run.err.c_str ());
      g_assert_cmpint (run.status, ==, c.status);
      g_assert_cmpstr (run.out.c_str (), ==, c.out);
      if (c.err == NULL)
        g_assert_cmpstr (run.err.c_str (), ==, "");
      else
        {
          g_assert_true (g_str_has_prefix (run.err.c_str (), "zel-info: "));
          g_assert_nonnull (strstr (run.err.c_str (), c.err));
        }
    }

  /* The table shows a setting as the value, beside the camera's default,
  * on a line or, narrower, with the type and range beneath. */
  Run run = run_on_terminal (400, { "mock", "--set", "exposure-time=0.01" });
  g_assert_cmpint (run.status, ==, 0);
  g_autoptr (GRegex) row = g_regex_new ("^exposure-time +0\\.01 +gdouble +read-write +[^ ]+ \\.\\. "
                                        "[^ ]+ +0\\.05 +s +", G_REGEX_MULTILINE,
                                        G_REGEX_MATCH_DEFAULT, NULL);
  g_assert_true (g_regex_match (row, run.out.c_str (), G_REGEX_MATCH_DEFAULT, NULL));
  run = run_tool (ZEL_INFO, { "mock", "--set", "exposure-time=0.01" });
  g_assert_cmpint (run.status, ==, 0);
  g_autoptr (GRegex) narrow = g_regex_new ("^exposure-time +0\\.01 +read-write +0\\.05 +s\n"
                                           "    gdouble \\([^ ]+ \\.\\. [^ ]+\\): ", G_REGEX_MULTILINE,
                                           G_REGEX_MATCH_DEFAULT, NULL);
  g_assert_true (g_regex_match (narrow, run.out.c_str (), G_REGEX_MATCH_DEFAULT, NULL));
  remove_dir (dir);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/tools/info/lists-cameras", test_info_lists_cameras);
  g_test_add_func ("/tools/info/table", test_info_table);
  g_test_add_func ("/tools/info/json", test_info_json);
  g_test_add_func ("/tools/info/moved-tree", test_info_moved_tree);
  g_test_add_func ("/tools/grab/tiff-stack", test_grab_tiff_stack);
  g_test_add_func ("/tools/grab/pgm-files", test_grab_pgm_files);
  g_test_add_func ("/tools/grab/verify-clean", test_grab_verify_clean);
  g_test_add_func ("/tools/grab/async", test_grab_async);
  g_test_add_func ("/tools/grab/bad-input", test_grab_bad_input);
  g_test_add_func ("/tools/grab/edges", test_grab_edges);
  g_test_add_func ("/tools/grab/link-and-fifo", test_grab_link_and_fifo);
  g_test_add_func ("/tools/grab/example-plugin", test_grab_example_plugin);
  g_test_add_func ("/tools/grab/bigtiff-hangup", test_grab_bigtiff_hangup);
  g_test_add_func ("/tools/info/broken-plugins", test_info_broken_plugins);
  g_test_add_func ("/tools/grab/no-camera-found", test_grab_no_camera_found);
  g_test_add_func ("/tools/near-misses", test_tools_near_misses);
  g_test_add_func ("/tools/refused-settings", test_tools_refused_settings);
  g_test_add_func ("/tools/grab/signals", test_grab_signals);
  g_test_add_func ("/tools/grab/interrupts-waiting-grab", test_grab_interrupts_waiting_grab);
  g_test_add_func ("/tools/grab/paced", test_grab_paced);
  g_test_add_func ("/tools/grab/colour", test_grab_colour);
  g_test_add_func ("/tools/grab/triggers", test_grab_triggers);
  g_test_add_func ("/tools/grab/stream-summary", test_grab_stream_summary);
  g_test_add_func ("/tools/grab/standard-output", test_grab_standard_output);
  g_test_add_func ("/tools/grab/imagej-stack", test_grab_imagej_stack);
  g_test_add_func ("/tools/info/values", test_info_values);
  g_test_add_func ("/tools/grab/progress-on-terminal", test_grab_progress_on_terminal);
  g_test_add_func ("/tools/stamp-check/sequences", test_stamp_check_sequences);
  g_test_add_func ("/tools/stamp-check/frames", test_stamp_check_frames);

  return g_test_run ();
}
