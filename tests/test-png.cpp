/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* PNG output: zel-grab writes frames of the mock, replay and test
 * cameras as PNG, and a decoder of its own (tests/read-png.py, zlib and
 * struct under /usr/bin/python3, no libpng) reads them back, pixel for
 * pixel. */

#include "zel-image-writer.h"
#include "zel-stamp.h"
#include "zel-test-tools.h"

#include <zel.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

/* Runs zel-grab with @args in @dir, with @plugin_path (NULL: the test's). */
static Run
grab (const gchar                     *dir,
      const std::vector<const char *> &args,
      const gchar                     *plugin_path = NULL)
{
  if (plugin_path == NULL)
    return run_tool_in (dir, {}, ZEL_GRAB, args);
  return run_tool_in (dir, { { "ZEL_PLUGIN_PATH", plugin_path } }, ZEL_GRAB, args);
}

/* A PNG as the independent decoder reads it. */
struct Png
{
  guint width = 0, height = 0, depth = 0;
  guint channels = 1;               /* 3: RGB */
  std::string significant_bits;     /* "-" without an sBIT chunk; "8,8,8" for RGB */
  std::string texts;                /* KEY=VALUE|… */
  std::vector<guint8> samples;      /* 16-bit ones least significant byte first */

  guint sample (guint x, guint y, guint channel = 0) const
  {
    const gsize at = (((gsize) y * width + x) * channels + channel) * (depth / 8);
    return depth == 16 ? samples[at] | samples[at + 1] << 8 : samples[at];
  }
};

/* The PNG at @path, of colour type @colour (0: greyscale, 2: RGB). */
static Png
read_png (const std::string &path,
          guint              colour = 0)
{
  g_autofree gchar *script = g_test_build_filename (G_TEST_DIST, "read-png.py", NULL);
  const std::string raw = path + ".raw";
  const gchar *argv[] = { "/usr/bin/python3", script, path.c_str (), raw.c_str (), NULL };
  g_autofree gchar *out = NULL;
  g_autofree gchar *err = NULL;
  g_autoptr (GError) error = NULL;
  gint status = 0;
  Png png;

  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out,
                               &err, &status, &error));
  g_assert_no_error (error);
  g_assert_cmpstr (err, ==, "");
  g_assert_true (g_spawn_check_wait_status (status, NULL));

  g_auto (GStrv) fields = g_strsplit (g_strchomp (out), " ", 6);
  g_assert_cmpuint (g_strv_length (fields), ==, 6);
  png.width = (guint) g_ascii_strtoull (fields[0], NULL, 10);
  png.height = (guint) g_ascii_strtoull (fields[1], NULL, 10);
  png.depth = (guint) g_ascii_strtoull (fields[2], NULL, 10);
  g_assert_cmpuint (g_ascii_strtoull (fields[3], NULL, 10), ==, colour);
  png.channels = colour == 2 ? 3 : 1;
  png.significant_bits = fields[4];
  png.texts = fields[5];

  g_autofree gchar *contents = NULL;
  gsize length = 0;
  g_assert_true (g_file_get_contents (raw.c_str (), &contents, &length, NULL));
  png.samples.assign (contents, contents + length);
  g_assert_cmpuint (length, ==, (gsize) png.width * png.height * png.channels * (png.depth / 8));
  g_unlink (raw.c_str ());
  return png;
}

static gchar *
scratch_dir (void)
{
  gchar *dir = g_dir_make_tmp ("zel-png-XXXXXX", NULL);

  g_assert_nonnull (dir);
  return dir;
}

static std::vector<std::string>
list_dir (const gchar *dir_path)
{
  g_autoptr (GDir) dir = g_dir_open (dir_path, 0, NULL);
  std::vector<std::string> names;
  const gchar *name;

  while ((name = g_dir_read_name (dir)) != NULL)
    names.push_back (name);
  std::sort (names.begin (), names.end ());
  return names;
}

static void
remove_dir (const gchar *dir_path)
{
  for (const std::string &name : list_dir (dir_path))
    {
      g_autofree gchar *path = g_build_filename (dir_path, name.c_str (), NULL);
      g_unlink (path);
    }
  g_rmdir (dir_path);
}

/* The first @n frames of a new @camera (set up by @settings), whole, as
 * the library gives them. */
static std::vector<ZelFrame *>
camera_frames (const gchar                    *camera_name,
               std::initializer_list<const gchar *> settings,
               guint                           n)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, camera_name, &error);
  std::vector<ZelFrame *> frames;

  g_assert_no_error (error);
  for (const gchar *setting : settings)
    {
      g_auto (GStrv) pair = g_strsplit (setting, "=", 2);
      g_assert_true (zel_camera_set_from_text (camera, pair[0], pair[1], &error));
    }
  g_assert_true (zel_camera_start_recording (camera, &error));
  for (guint i = 0; i < n; i++)
    {
      ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);

      g_assert_no_error (error);
      frames.push_back (frame);
    }
  g_assert_true (zel_camera_stop_recording (camera, &error));
  return frames;
}

static void
free_frames (std::vector<ZelFrame *> &frames)
{
  for (ZelFrame *frame : frames)
    zel_frame_unref (frame);
  frames.clear ();
}

/* The sample of @frame at @x, @y. */
static guint
frame_sample (const ZelFrame *frame,
              guint           x,
              guint           y)
{
  const guint bytes = zel_pixel_format_get_bits_per_pixel (frame->format) / 8;
  const guint8 *at = frame->data + (gsize) y * frame->stride + (gsize) x * bytes;

  return bytes == 2 ? at[0] | at[1] << 8 : at[0];
}

/* @png holds the rectangle of @frame at @x0, @y0 of @png's size, exactly. */
static void
assert_png_is (const Png      &png,
               const ZelFrame *frame,
               guint           x0 = 0,
               guint           y0 = 0)
{
  guint differing = 0;

  g_assert_cmpuint (png.depth, ==, zel_pixel_format_get_bits_per_pixel (frame->format));
  g_assert_cmpuint (x0 + png.width, <=, frame->width);
  g_assert_cmpuint (y0 + png.height, <=, frame->height);
  for (guint y = 0; y < png.height; y++)
    for (guint x = 0; x < png.width; x++)
      if (png.sample (x, y) != frame_sample (frame, x0 + x, y0 + y) && differing++ < 5)
        g_test_message ("pixel %u,%u: %u in the PNG, %u in the frame", x, y, png.sample (x, y),
                        frame_sample (frame, x0 + x, y0 + y));
  g_assert_cmpuint (differing, ==, 0);
}

static std::string
comment_of (const ZelFrame *frame)
{
  g_autofree gchar *text = g_strdup_printf ("Comment=sequence=%" G_GUINT64_FORMAT " timestamp_ns=",
                                            frame->sequence);
  return text;
}

/* The mock camera's 8-bit frames: a single PNG (one frame without -n), a
 * numbered sequence, a region's rectangle and a stream on standard
 * output, each the camera's frame pixel for pixel. */
static void
test_png_mock (void)
{
  g_autofree gchar *dir = scratch_dir ();
  std::vector<ZelFrame *> frames = camera_frames ("mock", {}, 3);

  Run run = grab (dir, { "mock", "-o", "frame.png" });
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_assert_true (g_str_has_prefix (run.out.c_str (), "grabbed 1 frames of 640 × 480 at 8 bits"));
  g_assert_true (g_str_has_suffix (run.out.c_str (), "; wrote frame.png\n"));
  g_autofree gchar *single = g_build_filename (dir, "frame.png", NULL);
  Png png = read_png (single);
  g_assert_cmpuint (png.width, ==, 640);
  g_assert_cmpuint (png.height, ==, 480);
  g_assert_cmpstr (png.significant_bits.c_str (), ==, "8");
  g_assert_true (g_str_has_prefix (png.texts.c_str (), "Software=zel-grab|"));
  g_assert_nonnull (strstr (png.texts.c_str (), comment_of (frames[0]).c_str ()));
  assert_png_is (png, frames[0]);
  g_assert_cmpint (zel_stamp_read (png.samples.data (), 640, 480), ==, 0);
  g_unlink (single);

  /* One file a frame. */
  run = grab (dir, { "mock", "-n", "3", "-o", "f-%02d.png", "-q" });
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_assert_true (list_dir (dir) == (std::vector<std::string> { "f-00.png", "f-01.png", "f-02.png" }));
  for (guint i = 0; i < 3; i++)
    {
      g_autofree gchar *name = g_strdup_printf ("f-%02u.png", i);
      g_autofree gchar *path = g_build_filename (dir, name, NULL);

      png = read_png (path);
      assert_png_is (png, frames[i]);
      g_assert_nonnull (strstr (png.texts.c_str (), comment_of (frames[i]).c_str ()));
      g_unlink (path);
    }

  /* A region: the frame's rows a stride apart, the stamp inside. */
  run = grab (dir, { "mock", "--region", "8,6,100,20", "-o", "region.png", "-q" });
  g_assert_cmpint (run.status, ==, 0);
  g_autofree gchar *region = g_build_filename (dir, "region.png", NULL);
  png = read_png (region);
  g_assert_cmpuint (png.width, ==, 100);
  g_assert_cmpuint (png.height, ==, 20);
  assert_png_is (png, frames[0], 8, 6);
  g_unlink (region);

  /* Standard output, through a pipe. */
  g_autofree gchar *streamed = g_build_filename (dir, "streamed.png", NULL);
  g_autofree gchar *quoted = g_shell_quote (streamed);
  g_autofree gchar *command = g_strdup_printf ("'%s' mock --format png -o - -q | cat > %s", ZEL_GRAB,
                                               quoted);
  const gchar *argv[] = { "/bin/sh", "-c", command, NULL };
  gint status = 0;
  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL,
                               &status, NULL));
  g_assert_true (g_spawn_check_wait_status (status, NULL));
  png = read_png (streamed);
  assert_png_is (png, frames[0]);
  g_unlink (streamed);

  free_frames (frames);
  g_assert_cmpuint (list_dir (dir).size (), ==, 0);
  remove_dir (dir);
}

/* Writes a 16-bit PGM of @n images, @width × @height, whose sample at
 * x, y of image i is pattern16 (x, y, i). */
static guint
pattern16 (guint x,
           guint y,
           guint i)
{
  /* Both ends of the range, and two values that tell the byte orders
   * apart, in the first row. */
  static const guint first[] = { 0, 65535, 0x0102, 0x0201, 0x8000, 0x00ff };

  if (y == 0 && x < G_N_ELEMENTS (first))
    return first[x] ^ (i * 0x1111);
  return (x * 1777 + y * 40503 + i * 9973) & 0xffff;
}

static void
write_pgm16 (const std::string &path,
             guint              width,
             guint              height,
             guint              n)
{
  std::string data;

  for (guint i = 0; i < n; i++)
    {
      g_autofree gchar *header = g_strdup_printf ("P5\n%u %u\n65535\n", width, height);

      data += header;
      for (guint y = 0; y < height; y++)
        for (guint x = 0; x < width; x++)
          {
            const guint value = pattern16 (x, y, i);

            data += (char) (value >> 8);
            data += (char) (value & 0xff);
          }
    }
  g_assert_true (g_file_set_contents (path.c_str (), data.data (), (gssize) data.size (), NULL));
}

/* The replay camera over a 16-bit source: samples most significant byte
 * first in the file, all 16 bits significant; the source's values come
 * back exactly, whole, as a region and as a numbered sequence. */
static void
test_png_replay_16_bit (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *source_dir = scratch_dir ();
  g_autofree gchar *source_path = g_build_filename (source_dir, "source.pgm", NULL);
  g_autofree gchar *source = g_strconcat ("source=", source_path, NULL);
  const guint W = 37, H = 23;

  write_pgm16 (source_path, W, H, 2);
  std::vector<ZelFrame *> frames = camera_frames ("replay", { source }, 2);
  for (guint i = 0; i < 2; i++)
    for (guint y = 0; y < H; y++)
      for (guint x = 0; x < W; x++)
        g_assert_cmpuint (frame_sample (frames[i], x, y), ==, pattern16 (x, y, i));

  Run run = grab (dir, { "replay", "--set", source, "-o", "deep.png" });
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_assert_true (g_str_has_prefix (run.out.c_str (), "grabbed 1 frames of 37 × 23 at 16 bits"));
  g_autofree gchar *deep = g_build_filename (dir, "deep.png", NULL);
  Png png = read_png (deep);
  g_assert_cmpuint (png.width, ==, W);
  g_assert_cmpuint (png.height, ==, H);
  g_assert_cmpuint (png.depth, ==, 16);
  g_assert_cmpstr (png.significant_bits.c_str (), ==, "16");
  assert_png_is (png, frames[0]);
  g_unlink (deep);

  run = grab (dir, { "replay", "--set", source, "--region", "3,2,20,10", "-o", "part.png", "-q" });
  g_assert_cmpint (run.status, ==, 0);
  g_autofree gchar *part = g_build_filename (dir, "part.png", NULL);
  png = read_png (part);
  g_assert_cmpuint (png.width, ==, 20);
  g_assert_cmpuint (png.height, ==, 10);
  assert_png_is (png, frames[0], 3, 2);
  g_unlink (part);

  run = grab (dir, { "replay", "--set", source, "-n", "2", "-o", "r%d.png", "-q" });
  g_assert_cmpint (run.status, ==, 0);
  g_assert_true (list_dir (dir) == (std::vector<std::string> { "r0.png", "r1.png" }));
  for (guint i = 0; i < 2; i++)
    {
      g_autofree gchar *name = g_strdup_printf ("r%u.png", i);
      g_autofree gchar *path = g_build_filename (dir, name, NULL);

      png = read_png (path);
      assert_png_is (png, frames[i]);
      g_unlink (path);
    }

  free_frames (frames);
  remove_dir (dir);
  remove_dir (source_dir);
}

/* A Bayer frame is written as its grey mosaic, as TIFF and PGM have it. */
static void
test_png_bayer (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path_with_testcam = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"),
                                                   TESTCAM_PLUGIN_DIR, NULL);

  Run run = grab (dir, { "testcam", "--set", "bayer=true", "-o", "mosaic.png", "-q" },
                  path_with_testcam);
  g_assert_cmpstr (run.err.c_str (), ==, "");
  g_assert_cmpint (run.status, ==, 0);
  g_autofree gchar *mosaic = g_build_filename (dir, "mosaic.png", NULL);
  Png png = read_png (mosaic);
  g_assert_cmpuint (png.width, ==, 64);
  g_assert_cmpuint (png.height, ==, 48);
  g_assert_cmpuint (png.depth, ==, 8);
  /* The test camera's frame 0: x + 3y. */
  for (guint y = 0; y < png.height; y++)
    for (guint x = 0; x < png.width; x++)
      g_assert_cmpuint (png.sample (x, y), ==, (x + 3 * y) & 0xff);
  remove_dir (dir);
}

/* A colour frame is an RGB PNG of 8 bits a sample, red first whatever the
 * camera's order, each of its samples significant; the test camera's
 * frame 0, colour c of pixel (x, y) x + 3 y + 64 c. A region of a colour
 * frame written by hand keeps its rows apart by their stride. */
static void
test_png_colour (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path_with_testcam = g_strjoin (":", g_getenv ("ZEL_PLUGIN_PATH"),
                                                   TESTCAM_PLUGIN_DIR, NULL);

  for (const gchar *format : { "rgb8", "bgr8" })
    {
      g_autofree gchar *setting = g_strconcat ("pixel-format=", format, NULL);
      Run run = grab (dir, { "testcam", "--set", setting, "-o", "colour.png", "-q" },
                      path_with_testcam);
      g_assert_cmpstr (run.err.c_str (), ==, "");
      g_assert_cmpint (run.status, ==, 0);
      g_autofree gchar *colour = g_build_filename (dir, "colour.png", NULL);
      Png png = read_png (colour, 2);
      g_assert_cmpuint (png.width, ==, 64);
      g_assert_cmpuint (png.height, ==, 48);
      g_assert_cmpuint (png.depth, ==, 8);
      g_assert_cmpstr (png.significant_bits.c_str (), ==, "8,8,8");
      for (guint y = 0; y < png.height; y++)
        for (guint x = 0; x < png.width; x++)
          for (guint c = 0; c < 3; c++)
            g_assert_cmpuint (png.sample (x, y, c), ==, (x + 3 * y + 64 * c) & 0xff);
      g_unlink (colour);
    }

  /* Two rows of two BGR pixels, two bytes of padding after each. */
  const guint8 frame[2 * 8] = { 1, 2, 3, 4, 5, 6, 0xee, 0xee, 7, 8, 9, 10, 11, 12, 0xee, 0xee };
  g_autofree gchar *path = g_build_filename (dir, "bgr.png", NULL);
  g_autoptr (GError) error = NULL;
  std::unique_ptr<FrameWriter> writer = FrameWriter::create (path, NULL,
                                                             { 2, 2, 3, 8, FrameColour::BGR }, 1,
                                                             &error);
  g_assert_no_error (error);
  g_assert_true (writer->write (frame, 8, { 0, 0 }, &error));
  g_assert_true (writer->commit (&error));
  Png png = read_png (path, 2);
  g_assert_cmpuint (png.samples.size (), ==, 12);
  const guint8 rgb[12] = { 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10 };
  g_assert_cmpmem (png.samples.data (), 12, rgb, 12);
  g_unlink (path);
  remove_dir (dir);
}

/* Samples of fewer significant bits than their 16 are scaled to PNG's
 * full range, sBIT saying how many: the shift it gives brings each
 * camera value back. A PNG refuses a second frame. */
static void
test_png_significant_bits (void)
{
  g_autofree gchar *dir = scratch_dir ();
  g_autofree gchar *path = g_build_filename (dir, "twelve.png", NULL);
  g_autoptr (GError) error = NULL;
  const guint16 values[] = { 0, 1, 0x0abc, 0x0800, 4095, 0x0123, 7, 0x0fff };
  /* Two rows of four, six bytes of padding after each. */
  guint8 frame[2 * 14] = {};

  for (guint i = 0; i < G_N_ELEMENTS (values); i++)
    {
      guint8 *at = frame + (i / 4) * 14 + (i % 4) * 2;

      at[0] = values[i] & 0xff;
      at[1] = values[i] >> 8;
    }

  const FrameInfo info = { 41, 1234 };
  std::unique_ptr<FrameWriter> writer = FrameWriter::create (path, NULL, { 4, 2, 2, 12 }, 1, &error);
  g_assert_no_error (error);
  g_assert_true (writer->write (frame, 14, info, &error));
  g_assert_no_error (error);
  g_assert_true (writer->commit (&error));
  g_assert_no_error (error);

  Png png = read_png (path);
  g_assert_cmpuint (png.depth, ==, 16);
  g_assert_cmpstr (png.significant_bits.c_str (), ==, "12");
  g_assert_cmpstr (png.texts.c_str (), ==, "Software=zel-grab|Comment=sequence=41 timestamp_ns=1234");
  for (guint i = 0; i < G_N_ELEMENTS (values); i++)
    {
      const guint sample = png.sample (i % 4, i / 4);

      g_assert_cmpuint (sample >> 4, ==, values[i]);
      /* The top bits repeated below: 4095 is white. */
      g_assert_cmpuint (sample, ==, (guint) ((values[i] << 4) | (values[i] >> 8)));
    }
  g_unlink (path);

  /* A second frame into one PNG is refused, and nothing is left. */
  writer = FrameWriter::create (path, "png", { 4, 2, 2, 0 }, 1, &error);
  g_assert_no_error (error);
  g_assert_true (writer->write (frame, 14, info, &error));
  g_assert_false (writer->write (frame, 14, info, &error));
  g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "a PNG holds one frame"));
  writer.reset ();
  g_assert_cmpuint (list_dir (dir).size (), ==, 0);

  /* Neither is a plan of more than one, nor of an open number. */
  for (guint64 planned : { (guint64) 0, (guint64) 2 })
    {
      g_clear_error (&error);
      writer = FrameWriter::create (path, NULL, { 4, 2, 1, 0 }, planned, &error);
      g_assert_null (writer.get ());
      g_assert_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE);
      g_assert_nonnull (strstr (error->message, "a PNG holds one frame"));
    }
  g_assert_cmpuint (list_dir (dir).size (), ==, 0);
  remove_dir (dir);
}

/* What a single PNG cannot take, and names that are no format: one line,
 * status 1, no file. */
static void
test_png_refused (void)
{
  const struct
  {
    std::vector<const char *> args;
    const gchar *message;
  } cases[] = {
    { { "mock", "-n", "3", "-o", "f.png" },
      "cannot write “f.png”: a PNG holds one frame, and 3 are to be written: write one (-n 1), or "
      "put %d in the name for one file per frame" },
    { { "mock", "-n", "0", "-o", "f.png" }, "a PNG holds one frame, and the number of frames is open" },
    { { "mock", "--duration", "1", "-o", "f.PNG" }, "the number of frames is open" },
    { { "mock", "--duration", "1", "--frame-rate", "10", "-o", "f.png" }, "and 11 are to be written" },
    { { "mock", "-n", "2", "--format", "png", "-o", "-" },
      "cannot write “standard output”: a PNG holds one frame, and 2 are to be written" },
    { { "mock", "-o", "f.bmp" }, "unknown format, use a name ending in .tif, .tiff, .pgm or .png" },
    { { "mock", "-o", "f.png", "--format", "gif" }, "--format “gif”: expected tiff, pgm or png" },
    { { "mock", "-o", "/dev/full", "--format", "png" }, "cannot write “/dev/full”: No space left on device" },
  };

  for (const auto &c : cases)
    {
      g_autofree gchar *dir = scratch_dir ();
      Run run = grab (dir, c.args);

      g_test_message ("expecting “%s”: %s", c.message, run.err.c_str ());
      g_assert_cmpint (run.status, ==, 1);
      g_assert_cmpstr (run.out.c_str (), ==, "");
      g_assert_true (g_str_has_prefix (run.err.c_str (), "zel-grab: "));
      g_assert_nonnull (strstr (run.err.c_str (), c.message));
      g_assert_cmpuint (run.err.find ('\n'), ==, run.err.size () - 1);
      g_assert_cmpuint (list_dir (dir).size (), ==, 0);
      remove_dir (dir);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/tools/png/mock", test_png_mock);
  g_test_add_func ("/tools/png/replay-16-bit", test_png_replay_16_bit);
  g_test_add_func ("/tools/png/bayer", test_png_bayer);
  g_test_add_func ("/tools/png/colour", test_png_colour);
  g_test_add_func ("/tools/png/significant-bits", test_png_significant_bits);
  g_test_add_func ("/tools/png/refused", test_png_refused);

  return g_test_run ();
}
