/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The replay camera, loaded through the plugin manager as applications
 * load it, playing back what zel-grab recorded from the mock camera and
 * files that the tests write. */

#include <zel.h>

#include "zel-stamp.h"
#include "zel-test-wait.h"

#include <glib/gstdio.h>
#include <tiffio.h>

#include <sys/wait.h>

#include <atomic>
#include <string>
#include <vector>

constexpr guint WIDTH = 640, HEIGHT = 480;
constexpr gsize FRAME = (gsize) WIDTH * HEIGHT;

static ZelCamera *
open_camera (const gchar *name)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name, &error);

  g_assert_no_error (error);
  return camera;
}

/* A folder of its own for each test, removed with what it holds. */
struct Scratch
{
  gchar *dir = g_dir_make_tmp ("zel-replay-XXXXXX", NULL);

  std::string path (const gchar *name) const
  {
    g_autofree gchar *joined = g_build_filename (dir, name, NULL);
    return joined;
  }

  ~Scratch ()
  {
    g_autoptr (GDir) listing = g_dir_open (dir, 0, NULL);
    const gchar *name;

    while ((name = g_dir_read_name (listing)) != NULL)
      g_unlink (path (name).c_str ());
    g_rmdir (dir);
    g_free (dir);
  }
};

static void
run_zel_grab (std::vector<const gchar *> args)
{
  gint status = -1;
  g_autoptr (GError) error = NULL;

  args.insert (args.begin (), ZEL_GRAB);
  args.push_back (NULL);
  g_assert_true (g_spawn_sync (NULL, (gchar **) args.data (), NULL, G_SPAWN_DEFAULT, NULL, NULL,
                               NULL, NULL, &status, &error));
  g_assert_no_error (error);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

/* Writes a stack of @pages pages, each @width × @height samples of @bits
 * bits and @samples per pixel, sample i of page p being (p * 7 + i) % 251. */
static void
write_tiff (const std::string &path,
            guint              pages,
            guint              width,
            guint              height,
            guint              bits,
            guint              samples = 1,
            guint              compression = COMPRESSION_NONE)
{
  TIFF *tiff = TIFFOpen (path.c_str (), "w");

  g_assert_nonnull (tiff);
  for (guint p = 0; p < pages; p++)
    {
      const guint page_width = p == 1 && width == 0 ? 32 : (width == 0 ? 64 : width);
      std::vector<guint16> row (page_width * samples);

      TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, page_width);
      TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, height);
      TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, bits);
      TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
      TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
      TIFFSetField (tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField (tiff, TIFFTAG_COMPRESSION, compression);
      TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, 4);
      TIFFSetField (tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      for (guint y = 0; y < height; y++)
        {
          std::vector<guint8> bytes (row.size () * bits / 8);

          for (guint i = 0; i < row.size (); i++)
            {
              guint value = (p * 7 + y * page_width * samples + i) % 251 * (bits == 16 ? 257 : 1);

              if (bits == 16)
                reinterpret_cast<guint16 *> (bytes.data ())[i] = (guint16) value;
              else
                bytes[i] = (guint8) value;
            }
          g_assert_cmpint (TIFFWriteScanline (tiff, bytes.data (), y, 0), ==, 1);
        }
      TIFFWriteDirectory (tiff);
    }
  TIFFClose (tiff);
}

/* Recorded from the mock camera by zel-grab, played back, compared byte
 * for byte with the same grabs of a mock camera here. */
static void
test_round_trip (void)
{
  Scratch scratch;
  const std::string stack = scratch.path ("mock.tif");

  run_zel_grab ({ "mock", "-n", "20", "-o", stack.c_str (), "-q" });

  g_autoptr (ZelCamera) replay = open_camera ("replay");
  g_autoptr (ZelCamera) mock = open_camera ("mock");
  g_autoptr (GError) error = NULL;
  guint width = 0, height = 0, bitdepth = 0, count = 0;

  g_object_set (replay, "source", stack.c_str (), NULL);
  g_object_get (replay, "sensor-width", &width, "sensor-height", &height, "sensor-bitdepth",
                &bitdepth, "frame-count", &count, NULL);
  g_assert_cmpuint (width, ==, WIDTH);
  g_assert_cmpuint (height, ==, HEIGHT);
  g_assert_cmpuint (bitdepth, ==, 8);
  g_assert_cmpuint (count, ==, 20);
  g_assert_cmpuint (zel_camera_get_frame_size (replay), ==, FRAME);

  g_assert_true (zel_camera_start_recording (replay, &error));
  g_assert_true (zel_camera_start_recording (mock, &error));
  std::vector<guint8> played (FRAME), expected (FRAME);
  for (guint i = 0; i < 25; i++)
    {
      gpointer into = played.data (), reference = expected.data ();

      g_assert_true (zel_camera_grab (replay, &into, &error));
      g_assert_true (zel_camera_grab (mock, &reference, &error));
      /* "loop" wraps: frame 20 is frame 0 again. */
      if (i < 20)
        g_assert_true (played == expected);
      g_assert_cmpint (zel_stamp_read (played.data (), WIDTH, HEIGHT), ==, i % 20);
    }
  zel_camera_stop_recording (mock, NULL);
  zel_camera_stop_recording (replay, NULL);

  /* Without "loop" the frames end with an error, and a new recording
   * starts from the first again. */
  g_object_set (replay, "loop", FALSE, NULL);
  g_assert_true (zel_camera_start_recording (replay, &error));
  for (guint i = 0; i < 20; i++)
    {
      g_autoptr (GBytes) frame = zel_camera_grab_bytes (replay, &error);

      g_assert_no_error (error);
      g_assert_cmpint (zel_stamp_read ((const guint8 *) g_bytes_get_data (frame, NULL), WIDTH,
                                       HEIGHT), ==, i);
    }
  g_assert_null (zel_camera_grab_bytes (replay, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME);
  g_assert_nonnull (strstr (error->message, "mock.tif"));
  zel_camera_stop_recording (replay, NULL);
}

/* Sixteen bits, several strips a page, and a compression libtiff reads. */
static void
test_sixteen_bits_and_compression (void)
{
  for (guint compression : { COMPRESSION_NONE, COMPRESSION_LZW })
    {
      Scratch scratch;
      const std::string stack = scratch.path ("deep.tif");
      g_autoptr (ZelCamera) replay = open_camera ("replay");
      g_autoptr (GError) error = NULL;
      guint bitdepth = 0;

      write_tiff (stack, 3, 50, 30, 16, 1, compression);
      g_object_set (replay, "source", stack.c_str (), NULL);
      g_object_get (replay, "sensor-bitdepth", &bitdepth, NULL);
      g_assert_cmpuint (bitdepth, ==, 16);
      g_assert_cmpuint (zel_camera_get_frame_size (replay), ==, 50 * 30 * 2);

      g_assert_true (zel_camera_start_recording (replay, &error));
      for (guint p = 0; p < 3; p++)
        {
          g_autoptr (GBytes) frame = zel_camera_grab_bytes (replay, &error);
          const guint16 *samples = (const guint16 *) g_bytes_get_data (frame, NULL);

          g_assert_no_error (error);
          for (guint i = 0; i < 50 * 30; i++)
            g_assert_cmpuint (samples[i], ==, (p * 7 + i) % 251 * 257);
        }
      zel_camera_stop_recording (replay, NULL);
    }
}

/* A numbered PGM sequence from zel-grab, and one PGM that holds them all. */
static void
test_pgm_sources (void)
{
  Scratch scratch;
  const std::string pattern = scratch.path ("frame-%03d.pgm");
  const std::string single = scratch.path ("all.pgm");

  run_zel_grab ({ "mock", "-n", "5", "-o", pattern.c_str (), "-q" });
  run_zel_grab ({ "mock", "-n", "4", "-o", single.c_str (), "-q" });

  for (const auto &[source, frames] : { std::pair<std::string, guint> { pattern, 5 }, { single, 4 } })
    {
      g_autoptr (ZelCamera) replay = open_camera ("replay");
      g_autoptr (GError) error = NULL;
      guint count = 0;

      g_object_set (replay, "source", source.c_str (), "loop", FALSE, NULL);
      g_object_get (replay, "frame-count", &count, NULL);
      g_assert_cmpuint (count, ==, frames);
      g_assert_true (zel_camera_start_recording (replay, &error));
      for (guint i = 0; i < frames; i++)
        {
          g_autoptr (GBytes) frame = zel_camera_grab_bytes (replay, &error);

          g_assert_no_error (error);
          g_assert_cmpint (zel_stamp_read ((const guint8 *) g_bytes_get_data (frame, NULL), WIDTH,
                                           HEIGHT), ==, i);
        }
      zel_camera_stop_recording (replay, NULL);
    }
}

/* Bad sources: each set keeps the previous source with one warning that
 * names the file and the reason, and nothing of libtiff reaches stderr;
 * a start without a source, or with one that went bad since, fails with
 * an error that says the same. */
static void
test_bad_sources (void)
{
  if (!g_test_subprocess ())
    {
      g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
      g_test_trap_assert_passed ();
      g_test_trap_assert_stderr_unmatched ("*TIFF*");
      return;
    }

  Scratch scratch;
  const std::string good = scratch.path ("good.tif");
  const std::string empty = scratch.path ("empty.tif");
  const std::string text = scratch.path ("notes.tif");
  const std::string colour = scratch.path ("colour.tif");
  const std::string mixed = scratch.path ("mixed.tif");
  const std::string truncated = scratch.path ("truncated.tif");
  const std::string pgm = scratch.path ("short.pgm");

  write_tiff (good, 2, 64, 16, 8);
  write_tiff (colour, 1, 64, 16, 8, 3);
  write_tiff (mixed, 2, 0, 16, 8);   /* pages of 64 and 32 columns */
  write_tiff (truncated, 3, 64, 64, 8);
  g_assert_true (g_file_set_contents (empty.c_str (), "", 0, NULL));
  g_assert_true (g_file_set_contents (text.c_str (), "just some notes\n", -1, NULL));
  g_assert_true (g_file_set_contents (pgm.c_str (), "P5\n64 16\n255\nshort", -1, NULL));
  {
    g_autofree gchar *contents = NULL;
    gsize length = 0;

    g_assert_true (g_file_get_contents (truncated.c_str (), &contents, &length, NULL));
    g_assert_true (g_file_set_contents (truncated.c_str (), contents, length / 3, NULL));
  }

  g_autoptr (ZelCamera) replay = open_camera ("replay");
  g_autoptr (GError) error = NULL;

  /* Without a source a recording cannot start. */
  g_assert_false (zel_camera_start_recording (replay, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "no source"));
  g_clear_error (&error);

  g_object_set (replay, "source", good.c_str (), NULL);
  const struct
  {
    std::string source;
    const gchar *reason;
  } cases[] = {
    { scratch.path ("missing.tif"), "No such file or directory" },
    { empty, "the file is empty" },
    { text, "neither a TIFF nor a binary PGM" },
    { colour, "colour" },
    { mixed, "mixed sizes" },
    { truncated, "truncated" },
    { pgm, "truncated" },
    { scratch.path ("none-%04d.tif"), "no file of the sequence" },
    { scratch.path ("bad-%d-%d.tif"), "only one %d" },
  };
  for (const auto &c : cases)
    {
      g_autofree gchar *base = g_path_get_basename (c.source.c_str ());
      g_autofree gchar *pattern = g_strdup_printf ("*%s*%s*keeps its source*good.tif*", base,
                                                   c.reason);
      g_autofree gchar *kept = NULL;

      g_test_message ("source %s", c.source.c_str ());
      g_test_expect_message (NULL, G_LOG_LEVEL_WARNING, pattern);
      g_object_set (replay, "source", c.source.c_str (), NULL);
      g_test_assert_expected_messages ();
      g_object_get (replay, "source", &kept, NULL);
      g_assert_cmpstr (kept, ==, good.c_str ());
    }

  /* A source that goes bad after it was set fails the start. */
  write_tiff (truncated, 3, 64, 64, 8);
  g_object_set (replay, "source", truncated.c_str (), NULL);
  {
    g_autofree gchar *contents = NULL;
    gsize length = 0;

    g_assert_true (g_file_get_contents (truncated.c_str (), &contents, &length, NULL));
    g_assert_true (g_file_set_contents (truncated.c_str (), contents, length / 2, NULL));
  }
  g_assert_false (zel_camera_start_recording (replay, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "truncated.tif"));
  g_assert_nonnull (strstr (error->message, "truncated"));
  g_assert_false (zel_camera_is_recording (replay));
  g_clear_error (&error);

  /* And a source cannot change during a recording. */
  g_object_set (replay, "source", good.c_str (), NULL);
  g_assert_true (zel_camera_start_recording (replay, &error));
  g_test_expect_message (NULL, G_LOG_LEVEL_WARNING, "*during a recording*");
  g_object_set (replay, "source", colour.c_str (), NULL);
  g_test_assert_expected_messages ();
  zel_camera_stop_recording (replay, NULL);
}

/* Asynchronous replay: stamped frames in order at the pace set, whole
 * frames to the callback, and a stop from inside it is clean. */
struct Paced
{
  ZelCamera *camera;
  std::atomic<guint> frames { 0 };
  std::atomic<guint> out_of_order { 0 };
  std::atomic<gsize> size { 0 };
  std::atomic<gint64> first_us { 0 }, last_us { 0 };
  guint stop_at = 0;
};

static void
on_paced_frame (gpointer data,
                gpointer user_data)
{
  auto *paced = static_cast<Paced *> (user_data);
  const guint n = paced->frames++;

  if (zel_stamp_read ((const guint8 *) data, WIDTH, HEIGHT) != (gint64) n)
    paced->out_of_order++;
  paced->size = zel_camera_get_recording_frame_size (paced->camera);
  if (n == 0)
    paced->first_us = g_get_monotonic_time ();
  paced->last_us = g_get_monotonic_time ();
  if (paced->stop_at != 0 && n + 1 == paced->stop_at)
    g_assert_true (zel_camera_stop_recording (paced->camera, NULL));
}

static void
test_asynchronous_pace (void)
{
  Scratch scratch;
  const std::string stack = scratch.path ("blank.tif");

  write_tiff (stack, 3, WIDTH, HEIGHT, 8);
  g_autoptr (ZelCamera) replay = open_camera ("replay");
  Paced paced;

  paced.camera = replay;
  g_object_set (replay, "source", stack.c_str (), "stamp", TRUE, "frame-rate", 50.0f,
                "transfer-asynchronously", TRUE, "roi-width", 100u, NULL);
  zel_camera_set_grab_func (replay, on_paced_frame, &paced);
  g_assert_true (zel_camera_start_recording (replay, NULL));
  g_usleep (G_USEC_PER_SEC);
  g_assert_true (zel_camera_stop_recording (replay, NULL));

  /* 50 a second, on deadlines from the first frame on. */
  const guint frames = paced.frames;
  g_assert_cmpuint (frames, >=, 35);
  g_assert_cmpuint (frames, <=, 55);
  const gdouble period_ms = (paced.last_us - paced.first_us) / 1000.0 / (frames - 1);
  g_assert_cmpfloat (period_ms, >, 15.0);
  g_assert_cmpfloat (period_ms, <, 25.0);
  g_assert_cmpuint (paced.out_of_order, ==, 0);
  g_assert_cmpuint (paced.size, ==, FRAME);   /* whole frames, whatever the region */

  /* Stopped from its own callback at the fifth frame. */
  Paced stopping;
  stopping.camera = replay;
  stopping.stop_at = 5;
  g_object_set (replay, "frame-rate", 1000.0f, NULL);
  zel_camera_set_grab_func (replay, on_paced_frame, &stopping);
  g_assert_true (zel_camera_start_recording (replay, NULL));
  zel_test_wait_until ([&] { return !zel_camera_is_recording (replay); });
  g_assert_false (zel_camera_stop_recording (replay, NULL));
  g_assert_cmpuint (stopping.frames, ==, 5);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/replay/round-trip", test_round_trip);
  g_test_add_func ("/replay/sixteen-bits-and-compression", test_sixteen_bits_and_compression);
  g_test_add_func ("/replay/pgm-sources", test_pgm_sources);
  g_test_add_func ("/replay/bad-sources", test_bad_sources);
  g_test_add_func ("/replay/asynchronous-pace", test_asynchronous_pace);

  return g_test_run ();
}
