/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-view on an X server of the test's own (Xvfb, on the first free
 * display it finds): its window is read back through Xlib and checked
 * pixel by pixel. The frame area must show the camera's frames exactly
 * (the replay camera over a known image, the test camera's numbered
 * pattern grabbed frame by frame), the histogram must hold bars and the
 * saturation's red, and the counts' text must be drawn and must change
 * as frames come. Closing the window, SIGINT and SIGTERM end it with the
 * statuses zel-grab gives. Without a display it says so in one line.
 * Only when Xvfb cannot start are the window's tests skipped.
 *
 * Nothing here waits for a time to pass: each step polls for what it
 * waits for, within a generous bound. The last window checked is kept as
 * zel-view-window.png in the build folder, for a person to look at. */

#include <zel.h>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <X11/keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/* The bound on anything waited for. */
#define PATIENCE_US (60 * G_USEC_PER_SEC)

static gchar *xvfb_display = NULL;      /* ":N", NULL when Xvfb did not start */
static gchar *xvfb_failure = NULL;      /* why it did not */
static GSubprocess *xvfb = NULL;

static void
die_with_parent (gpointer user_data)
{
  (void) user_data;
  prctl (PR_SET_PDEATHSIG, SIGTERM);
}

/* Starts Xvfb on a free display: it picks the number itself and writes
 * it to the descriptor given once it accepts connections. */
static void
start_xvfb (void)
{
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (
    (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_autoptr (GError) error = NULL;
  int fds[2];

  g_assert_cmpint (pipe (fds), ==, 0);
  g_subprocess_launcher_take_fd (launcher, fds[1], 3);
  g_subprocess_launcher_set_child_setup (launcher, die_with_parent, NULL, NULL);
  xvfb = g_subprocess_launcher_spawn (launcher, &error, "Xvfb", "-displayfd", "3", "-screen", "0",
                                      "1280x1024x24", "-nolisten", "tcp", "-noreset", NULL);
  /* The parent's copy of the write end goes with the launcher. */
  g_clear_object (&launcher);
  if (xvfb == NULL)
    {
      close (fds[0]);
      xvfb_failure = g_strdup (error->message);
      return;
    }

  std::string number;
  const gint64 deadline = g_get_monotonic_time () + PATIENCE_US;
  for (;;)
    {
      GPollFD poll_fd = { fds[0], G_IO_IN | G_IO_HUP, 0 };
      const gint64 left = deadline - g_get_monotonic_time ();
      char c;

      if (left <= 0 || g_poll (&poll_fd, 1, (gint) (left / 1000)) <= 0 || read (fds[0], &c, 1) != 1)
        break;
      if (c == '\n')
        {
          xvfb_display = g_strconcat (":", number.c_str (), NULL);
          break;
        }
      number += c;
    }
  close (fds[0]);
  if (xvfb_display == NULL)
    {
      g_subprocess_force_exit (xvfb);
      g_subprocess_wait (xvfb, NULL, NULL);
      xvfb_failure = g_strdup ("it wrote no display number");
      g_clear_object (&xvfb);
    }
}

static bool
xvfb_missing (void)
{
  if (xvfb_display != NULL)
    return false;
  g_autofree gchar *reason = g_strdup_printf ("Xvfb cannot start (%s): install xvfb",
                                              xvfb_failure);
  g_test_skip (reason);
  return true;
}

/* ---- zel-view as a child ---- */

struct Viewer
{
  GSubprocess *process = NULL;
  GPid pid = 0;

  ~Viewer ()
  {
    if (process != NULL)
      {
        g_subprocess_force_exit (process);
        g_subprocess_wait (process, NULL, NULL);
        g_object_unref (process);
      }
  }
};

/* The environment zel-view runs in: the display given, or none, and
 * GStreamer's plugins from @gst_plugins alone (with a registry of their
 * own beside them). */
static GSubprocessLauncher *
viewer_launcher (const gchar *display,
                 const gchar *plugin_path,
                 const gchar *gst_plugins = VIEW_GST_PLUGINS)
{
  g_autofree gchar *registry = g_strconcat (gst_plugins, ".registry", NULL);
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
    (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));

  g_subprocess_launcher_unsetenv (launcher, "WAYLAND_DISPLAY");
  if (display != NULL)
    g_subprocess_launcher_setenv (launcher, "DISPLAY", display, TRUE);
  else
    g_subprocess_launcher_unsetenv (launcher, "DISPLAY");
  /* No session around it: no accessibility bus, no dconf. */
  g_subprocess_launcher_setenv (launcher, "NO_AT_BRIDGE", "1", TRUE);
  g_subprocess_launcher_setenv (launcher, "GSETTINGS_BACKEND", "memory", TRUE);
  g_subprocess_launcher_setenv (launcher, "GDK_BACKEND", "x11", TRUE);
  if (plugin_path != NULL)
    g_subprocess_launcher_setenv (launcher, "ZEL_PLUGIN_PATH", plugin_path, TRUE);
  g_subprocess_launcher_setenv (launcher, "GST_PLUGIN_SYSTEM_PATH_1_0", gst_plugins, TRUE);
  g_subprocess_launcher_setenv (launcher, "GST_PLUGIN_PATH_1_0", "", TRUE);
  g_subprocess_launcher_setenv (launcher, "GST_REGISTRY_1_0", registry, TRUE);
  return launcher;
}

static void
viewer_start (Viewer                          &viewer,
              const gchar                     *display,
              const gchar                     *plugin_path,
              const std::vector<const gchar *> &args)
{
  g_autoptr (GSubprocessLauncher) launcher = viewer_launcher (display, plugin_path);
  g_autoptr (GError) error = NULL;
  std::vector<const gchar *> argv = { ZEL_VIEW };

  argv.insert (argv.end (), args.begin (), args.end ());
  argv.push_back (NULL);
  viewer.process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  g_assert_no_error (error);
  viewer.pid = (GPid) g_ascii_strtoll (g_subprocess_get_identifier (viewer.process), NULL, 10);
}

struct Ending
{
  gint status = -1;      /* the exit status; -1 when a signal ended it */
  std::string out, err;
};

/* Waits for zel-view to end, within the bound; GLib's worker thread
 * reaps it. What it prints fits the pipes meanwhile. */
static Ending
viewer_wait (Viewer &viewer)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *out = NULL;
  g_autofree gchar *err = NULL;
  Ending ending;

  const gint64 deadline = g_get_monotonic_time () + PATIENCE_US;
  while (g_subprocess_get_identifier (viewer.process) != NULL)
    {
      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      g_usleep (10000);
    }
  g_subprocess_communicate_utf8 (viewer.process, NULL, NULL, &out, &err, &error);
  g_assert_no_error (error);
  if (g_subprocess_get_if_exited (viewer.process))
    ending.status = g_subprocess_get_exit_status (viewer.process);
  ending.out = out != NULL ? out : "";
  ending.err = err != NULL ? err : "";
  g_clear_object (&viewer.process);
  return ending;
}

/* Runs zel-view to its end, for the cases that end at once; @gst_plugins,
 * if given, is the only folder GStreamer looks in. */
static Ending
viewer_run (const gchar                     *display,
            const std::vector<const gchar *> &args,
            const gchar                     *gst_plugins = NULL)
{
  Viewer viewer;

  if (gst_plugins == NULL)
    viewer_start (viewer, display, NULL, args);
  else
    {
      g_autoptr (GSubprocessLauncher) launcher = viewer_launcher (display, NULL, gst_plugins);
      g_autoptr (GError) error = NULL;
      std::vector<const gchar *> argv = { ZEL_VIEW };

      argv.insert (argv.end (), args.begin (), args.end ());
      argv.push_back (NULL);
      viewer.process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
      g_assert_no_error (error);
    }
  return viewer_wait (viewer);
}

/* ---- The window, through Xlib ---- */

static int
ignore_x_error (Display     *display,
                XErrorEvent *event)
{
  (void) display;
  (void) event;
  return 0;
}

/* The mapped top-level window of @pid, or None. */
static Window
find_window (Display *display,
             GPid     pid)
{
  const Atom pid_atom = XInternAtom (display, "_NET_WM_PID", False);
  Window root, parent, *children = NULL, found = None;
  unsigned int n = 0;

  if (!XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &n))
    return None;
  for (unsigned int i = 0; i < n && found == None; i++)
    {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char *data = NULL;
      XWindowAttributes attributes;

      if (XGetWindowProperty (display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                              &format, &items, &after, &data) == Success &&
          data != NULL && items == 1 && format == 32 && (GPid) * (unsigned long *) data == pid &&
          XGetWindowAttributes (display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = children[i];
      if (data != NULL)
        XFree (data);
    }
  if (children != NULL)
    XFree (children);
  return found;
}

/* A window's pixels, 0xRRGGBB. */
struct Picture
{
  int width = 0, height = 0;
  std::vector<guint32> pixels;

  guint32 at (int x, int y) const { return pixels[(gsize) y * width + x]; }
};

static bool
capture (Display *display,
         Window   window,
         Picture &picture)
{
  XWindowAttributes attributes;

  if (!XGetWindowAttributes (display, window, &attributes) || attributes.map_state != IsViewable)
    return false;
  XImage *image = XGetImage (display, window, 0, 0, attributes.width, attributes.height, AllPlanes,
                             ZPixmap);
  if (image == NULL)
    return false;
  picture.width = attributes.width;
  picture.height = attributes.height;
  picture.pixels.resize ((gsize) picture.width * picture.height);
  for (int y = 0; y < picture.height; y++)
    for (int x = 0; x < picture.width; x++)
      picture.pixels[(gsize) y * picture.width + x] = (guint32) XGetPixel (image, x, y) & 0xffffff;
  XDestroyImage (image);
  return true;
}

static void
save_picture (const Picture &picture,
              const gchar   *path)
{
  FILE *file = fopen (path, "wb");
  png_structp png = png_create_write_struct (PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct (png);
  std::vector<guint8> row ((gsize) picture.width * 3);

  g_assert_nonnull (file);
  if (setjmp (png_jmpbuf (png)))
    g_error ("cannot write %s", path);
  png_init_io (png, file);
  png_set_IHDR (png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info (png, info);
  for (int y = 0; y < picture.height; y++)
    {
      for (int x = 0; x < picture.width; x++)
        {
          const guint32 pixel = picture.at (x, y);

          row[3 * x] = pixel >> 16;
          row[3 * x + 1] = (pixel >> 8) & 0xff;
          row[3 * x + 2] = pixel & 0xff;
        }
      png_write_row (png, row.data ());
    }
  png_write_end (png, info);
  png_destroy_write_struct (&png, &info);
  fclose (file);
}

/* An image of @width × @height grey samples, each given by @sample, or of
 * colour pixels: @sample the red, and green and blue 64 and 128 above it
 * (the test camera's in rgb8 and bgr8). */
struct Pattern
{
  guint width, height;
  guint8 (*sample) (guint x, guint y);
  bool colour = false;
};

/* The pixel, 0xRRGGBB, that shows sample @sample of @pattern with @added
 * added to each colour. */
static guint32
pattern_pixel (const Pattern &pattern,
               guint8         sample,
               guint          added)
{
  const guint red = (sample + added) & 0xff;

  if (!pattern.colour)
    return red * 0x010101;
  return red << 16 | ((red + 64) & 0xff) << 8 | ((red + 128) & 0xff);
}

/* Where @picture shows @pattern 1:1, every sample as its grey (or its
 * colours), up to one added constant (the test camera's frame number);
 * false if nowhere. @offset gets the constant. */
static bool
find_pattern (const Picture &picture,
              const Pattern &pattern,
              int           *left,
              int           *top,
              guint         *offset)
{
  for (int oy = 0; oy + (int) pattern.height <= picture.height; oy++)
    for (int ox = 0; ox + (int) pattern.width <= picture.width; ox++)
      {
        const guint32 corner = picture.at (ox, oy);
        const guint added = ((corner >> 16) - pattern.sample (0, 0)) & 0xff;

        if (corner != pattern_pixel (pattern, pattern.sample (0, 0), added))
          continue;
        bool all = true;
        for (guint y = 0; all && y < pattern.height; y++)
          for (guint x = 0; all && x < pattern.width; x++)
            all = picture.at (ox + x, oy + y) == pattern_pixel (pattern, pattern.sample (x, y), added);
        if (all)
          {
            *left = ox;
            *top = oy;
            *offset = added;
            return true;
          }
      }
  return false;
}

/* What the info bar below the frame shows. */
struct InfoBar
{
  guint bars = 0;       /* pixels of the histogram's blue */
  guint red = 0;        /* pixels of the saturation's red */
  guint orange = 0;     /* pixels of the recording's end, said in orange */
  guint text = 0;       /* pixels of the text's near-white */
  std::vector<guint32> text_pixels;   /* the near-white ones' places */
};

static InfoBar
read_info_bar (const Picture &picture,
               int            below)
{
  InfoBar bar;

  for (int y = below; y < picture.height; y++)
    for (int x = 0; x < picture.width; x++)
      {
        const guint32 pixel = picture.at (x, y);
        const int r = pixel >> 16, g = (pixel >> 8) & 0xff, b = pixel & 0xff;

        if (ABS (r - 128) <= 6 && ABS (g - 168) <= 6 && b >= 248)
          bar.bars++;
        else if (r >= 240 && g <= 110 && b <= 110 && ABS (g - b) <= 8)
          bar.red++;
        else if (r >= 240 && g >= 160 && g <= 195 && b >= 50 && b <= 90)
          bar.orange++;
        else if (r >= 200 && g >= 200 && b >= 200 && ABS (r - g) <= 12 && ABS (g - b) <= 12)
          {
            bar.text++;
            bar.text_pixels.push_back ((guint32) (y * picture.width + x));
          }
      }
  return bar;
}

/* ---- The patterns ---- */

static guint8
replay_sample (guint x,
               guint y)
{
  /* Every grey from black to white, in no run that repeats: its place is
   * found once. 255s are saturated. */
  return (guint8) ((x * 5 + y * 11 + (x * y) % 7) & 0xff);
}

static guint8
dim_sample (guint x,
            guint y)
{
  /* The same, short of white. */
  return (guint8) ((x * 5 + y * 11 + (x * y) % 7) % 200);
}

static guint8
testcam_sample (guint x,
                guint y)
{
  /* The test camera's frame 0; frame n adds n. */
  return (guint8) ((x + 3 * y) & 0xff);
}

static const Pattern replay_pattern = { 160, 100, replay_sample };
static const Pattern dim_pattern = { 160, 100, dim_sample };
static const Pattern testcam_pattern = { 64, 48, testcam_sample };
static const Pattern testcam_colour_pattern = { 64, 48, testcam_sample, true };

static std::string
write_replay_source (const gchar   *dir,
                     const gchar   *name,
                     const Pattern &pattern)
{
  g_autofree gchar *path = g_build_filename (dir, name, NULL);
  g_autofree gchar *header = g_strdup_printf ("P5\n%u %u\n255\n", pattern.width, pattern.height);
  std::string data = header;

  for (guint y = 0; y < pattern.height; y++)
    for (guint x = 0; x < pattern.width; x++)
      data += (char) pattern.sample (x, y);
  g_assert_true (g_file_set_contents (path, data.data (), (gssize) data.size (), NULL));
  return path;
}

/* Whether the saturation's red is to be seen. */
enum class Red
{
  SHOWN,
  NONE,
  EITHER,   /* a frame that saturates only some of the time */
};

/* Waits until zel-view's window shows @pattern with bars, @red, the end
 * of the recording (if @ends) and text below it; the picture and the
 * frame's place. */
static void
wait_for_view (Display       *display,
               Viewer        &viewer,
               const Pattern &pattern,
               Red            red,
               bool           ends,
               Picture       &picture,
               int           *top,
               guint         *offset,
               Window        *window)
{
  const gint64 deadline = g_get_monotonic_time () + PATIENCE_US;
  int left = 0;

  for (;;)
    {
      *window = find_window (display, viewer.pid);
      if (*window != None && capture (display, *window, picture) &&
          find_pattern (picture, pattern, &left, top, offset))
        {
          const InfoBar bar = read_info_bar (picture, *top + (int) pattern.height);

          if (bar.bars > 500 && bar.text > 100 && (red != Red::SHOWN || bar.red > 100) &&
              (red != Red::NONE || bar.red == 0) && (!ends || bar.orange > 50))
            return;
        }
      if (g_subprocess_get_identifier (viewer.process) == NULL)
        {
          const Ending ending = viewer_wait (viewer);

          g_error ("zel-view ended with %d before it showed its frame: %s", ending.status,
                   ending.err.c_str ());
        }
      g_assert_cmpint (g_get_monotonic_time (), <, deadline);
      g_usleep (20000);
    }
}

/* A key pressed and released in @window through the server's own input
 * (XTEST), as a keyboard would: GTK reads keys through XInput 2, which
 * sent events do not reach. Without a window manager the focus is set
 * by hand. */
static void
press_key (Display *display,
           Window   window,
           KeySym   key)
{
  const KeyCode code = XKeysymToKeycode (display, key);

  XSetInputFocus (display, window, RevertToPointerRoot, CurrentTime);
  XTestFakeKeyEvent (display, code, True, CurrentTime);
  XTestFakeKeyEvent (display, code, False, CurrentTime);
  XFlush (display);
}

static void
close_window (Display *display,
              Window   window)
{
  XEvent event = {};

  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent (display, window, False, NoEventMask, &event);
  XFlush (display);
}

/* zel-view on the replay camera over the known image, and on the test
 * camera, which does not stream and is grabbed frame by frame: the frame
 * 1:1, the histogram, the text, and its end by each way. */
static void
test_view_window (void)
{
  if (xvfb_missing ())
    return;

  g_autofree gchar *dir = g_dir_make_tmp ("zel-view-XXXXXX", NULL);
  const std::string source = write_replay_source (dir, "pattern.pgm", replay_pattern);
  const std::string source_setting = "source=" + source;
  const std::string dim = write_replay_source (dir, "dim.pgm", dim_pattern);
  const std::string dim_setting = "source=" + dim;
  g_autofree gchar *with_testcam = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"), TESTCAM_PLUGIN_DIR,
                                              NULL);
  Display *display = XOpenDisplay (xvfb_display);
  g_assert_nonnull (display);
  XSetErrorHandler (ignore_x_error);

  enum class End { CLOSE, ESCAPE, INTERRUPT, TERMINATE };
  const struct
  {
    const gchar *what;
    std::vector<const gchar *> args;
    const Pattern *pattern;
    Red red;
    bool ends;         /* the camera ends the recording: one frame, then its end */
    End end;
    gint status;
  } cases[] = {
    { "replay, closed", { "replay", "--set", source_setting.c_str () }, &replay_pattern,
      Red::SHOWN, false, End::CLOSE, 0 },
    { "replay, SIGINT", { "replay", "--set", source_setting.c_str (), "--set", "frame-rate=50" },
      &replay_pattern, Red::SHOWN, false, End::INTERRUPT, 130 },
    { "replay short of white, SIGTERM", { "replay", "--set", dim_setting.c_str () }, &dim_pattern,
      Red::NONE, false, End::TERMINATE, 130 },
    /* The end of a replay that does not loop: the last frame stays. */
    { "replay without loop, closed",
      { "replay", "--set", source_setting.c_str (), "--set", "loop=false" }, &replay_pattern,
      Red::SHOWN, true, End::CLOSE, 0 },
    /* Frame n adds n to every sample: white comes and goes. */
    { "test camera grabbed, Escape", { "testcam", "--set", "streams=false" }, &testcam_pattern,
      Red::EITHER, false, End::ESCAPE, 0 },
    /* Colour in either order is shown as its colours. */
    { "test camera in BGR8, closed", { "testcam", "--set", "pixel-format=bgr8" },
      &testcam_colour_pattern, Red::EITHER, false, End::CLOSE, 0 },
    { "test camera in RGB8, closed", { "testcam", "--set", "pixel-format=rgb8" },
      &testcam_colour_pattern, Red::EITHER, false, End::CLOSE, 0 },
  };

  for (const auto &c : cases)
    {
      Viewer viewer;
      Picture picture;
      Window window = None;
      int top = 0;
      guint offset = 0;

      g_test_message ("zel-view: %s", c.what);
      viewer_start (viewer, xvfb_display, with_testcam, c.args);
      wait_for_view (display, viewer, *c.pattern, c.red, c.ends, picture, &top, &offset, &window);
      if (c.pattern == &replay_pattern || c.pattern == &dim_pattern)
        g_assert_cmpuint (offset, ==, 0);

      /* The text changes as frames come, the camera's or the grabs'. The
       * replay without loop has shown its one frame. */
      if (!c.ends)
        {
          const InfoBar first = read_info_bar (picture, top + (int) c.pattern->height);
          const gint64 deadline = g_get_monotonic_time () + PATIENCE_US;

          for (;;)
            {
              Picture later;
              int later_left = 0, later_top = 0;
              guint later_offset = 0;

              if (capture (display, window, later) &&
                  find_pattern (later, *c.pattern, &later_left, &later_top, &later_offset) &&
                  read_info_bar (later, later_top + (int) c.pattern->height).text_pixels !=
                    first.text_pixels)
                {
                  picture = later;
                  break;
                }
              g_assert_cmpint (g_get_monotonic_time (), <, deadline);
              g_usleep (20000);
            }
        }

      if (&c == &cases[0])
        {
          g_autofree gchar *kept = g_test_build_filename (G_TEST_BUILT, "zel-view-window.png",
                                                          NULL);
          save_picture (picture, kept);
        }

      switch (c.end)
        {
        case End::CLOSE:
          close_window (display, window);
          break;
        case End::ESCAPE:
          press_key (display, window, XK_Escape);
          break;
        case End::INTERRUPT:
          kill (viewer.pid, SIGINT);
          break;
        case End::TERMINATE:
          kill (viewer.pid, SIGTERM);
          break;
        }
      const GPid ending_pid = viewer.pid;
      const Ending ending = viewer_wait (viewer);
      g_test_message ("stderr: %s", ending.err.c_str ());
      g_assert_cmpint (ending.status, ==, c.status);
      g_assert_cmpstr (ending.out.c_str (), ==, "");
      g_assert_cmpstr (ending.err.c_str (), ==, "");
      /* The window goes with it, once the server has seen it go. */
      const gint64 deadline = g_get_monotonic_time () + PATIENCE_US;
      while (find_window (display, ending_pid) != None)
        {
          g_assert_cmpint (g_get_monotonic_time (), <, deadline);
          g_usleep (10000);
        }
    }

  XCloseDisplay (display);
  g_unlink (source.c_str ());
  g_unlink (dim.c_str ());
  g_rmdir (dir);
}

/* Without a display, or with one that cannot be opened: one line, status
 * 1, and the version and the options still shown. */
static void
test_view_no_display (void)
{
  const struct
  {
    const gchar *display;
    std::vector<const gchar *> args;
    gint status;
    const gchar *out;      /* a piece of it */
    const gchar *err;      /* the whole line; NULL: empty */
  } cases[] = {
    { NULL, { "mock" }, 1, NULL,
      "zel-view: no display: neither DISPLAY nor WAYLAND_DISPLAY is set, and a live view needs one "
      "(zel-grab CAMERA -o frame.png writes a frame to look at)\n" },
    { "", { "mock" }, 1, NULL, "zel-view: no display: neither DISPLAY nor WAYLAND_DISPLAY is set" },
    { ":65533", { "mock" }, 1, NULL,
      "zel-view: cannot open the display “:65533”: no live view without one\n" },
    { NULL, { "--version" }, 0, "zel-view " ZEL_VERSION "\n", NULL },
    { NULL, { "--help" }, 0, "--set=NAME=VALUE", NULL },
    { NULL, {}, 1, NULL, "zel-view: expected one camera name (zel-info lists them)\n" },
    { NULL, { "mock", "--frames", "3" }, 1, NULL, "zel-view: Unknown option --frames\n" },
  };

  for (const auto &c : cases)
    {
      const Ending ending = viewer_run (c.display, c.args);

      g_test_message ("DISPLAY=%s zel-view %s: %s", c.display, c.args.empty () ? "" : c.args[0],
                      ending.err.c_str ());
      g_assert_cmpint (ending.status, ==, c.status);
      if (c.out != NULL)
        g_assert_nonnull (strstr (ending.out.c_str (), c.out));
      else
        g_assert_cmpstr (ending.out.c_str (), ==, "");
      if (c.err == NULL)
        g_assert_cmpstr (ending.err.c_str (), ==, "");
      else
        {
          g_assert_true (g_str_has_prefix (ending.err.c_str (), c.err));
          g_assert_cmpuint (ending.err.find ('\n'), ==, ending.err.size () - 1);
        }
    }
}

/* With a display, what the camera does not take: one line, status 1,
 * before any window. */
static void
test_view_bad_input (void)
{
  if (xvfb_missing ())
    return;

  const struct
  {
    std::vector<const gchar *> args;
    const gchar *err;
  } cases[] = {
    { { "nosuchcamera" }, "zel-view: No camera named “nosuchcamera”; available: mock, replay\n" },
    { { "mock", "--set", "no-such=1" }, "zel-view: --set: ZelMockCamera has no property “no-such”" },
    { { "mock", "--set", "frame-rate=150" },
      "zel-view: --set: 150 is out of range for property “frame-rate” (1 .. 100)\n" },
    { { "mock", "--set", "exposure-time" }, "zel-view: --set: “exposure-time”: expected NAME=VALUE\n" },
    { { "mock", "--set", "roi-x0=600", "--set", "roi-width=100" }, "does not lie inside the 640 × 480" },
    { { "replay" }, "zel-view: ZelReplayCamera describes no frame to record" },
  };

  /* GStreamer with appsrc and videoconvert but without gtksink, and with
   * none of them. */
  g_autofree gchar *none = g_dir_make_tmp ("zel-view-gst-XXXXXX", NULL);
  const struct
  {
    const gchar *plugins;
    const gchar *err;
  } missing[] = {
    { VIEW_GST_PLUGINS_NO_GTK,
      "zel-view: GStreamer's element gtksink is missing: install gstreamer1.0-gtk3\n" },
    { none, "zel-view: GStreamer's element appsrc is missing: install gstreamer1.0-plugins-base\n" },
  };

  for (const auto &c : cases)
    {
      const Ending ending = viewer_run (xvfb_display, c.args);

      g_test_message ("zel-view %s: %s", c.args[0], ending.err.c_str ());
      g_assert_cmpint (ending.status, ==, 1);
      g_assert_cmpstr (ending.out.c_str (), ==, "");
      g_assert_true (g_str_has_prefix (ending.err.c_str (), "zel-view: "));
      g_assert_nonnull (strstr (ending.err.c_str (), c.err));
      g_assert_cmpuint (ending.err.find ('\n'), ==, ending.err.size () - 1);
    }
  for (const auto &c : missing)
    {
      const Ending ending = viewer_run (xvfb_display, { "mock" }, c.plugins);

      g_test_message ("zel-view mock with GStreamer's plugins in %s: %s", c.plugins,
                      ending.err.c_str ());
      g_assert_cmpint (ending.status, ==, 1);
      g_assert_cmpstr (ending.out.c_str (), ==, "");
      g_assert_cmpstr (ending.err.c_str (), ==, c.err);
    }
  g_autofree gchar *registry = g_strconcat (none, ".registry", NULL);
  g_unlink (registry);
  g_rmdir (none);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  start_xvfb ();
  if (xvfb_display == NULL)
    g_test_message ("Xvfb cannot start (%s): the window's tests are skipped", xvfb_failure);

  g_test_add_func ("/tools/view/no-display", test_view_no_display);
  g_test_add_func ("/tools/view/bad-input", test_view_bad_input);
  g_test_add_func ("/tools/view/window", test_view_window);

  const int status = g_test_run ();
  if (xvfb != NULL)
    {
      g_subprocess_send_signal (xvfb, SIGTERM);
      g_subprocess_wait (xvfb, NULL, NULL);
      g_object_unref (xvfb);
    }
  g_free (xvfb_display);
  g_free (xvfb_failure);
  return status;
}
