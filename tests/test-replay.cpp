/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The replay camera, loaded through the plugin manager as applications
 * load it, playing back what zel-grab recorded from the mock camera and
 * files that the tests write. */

#include <zel.h>

#include "zel-stamp.h"
#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <valgrind/valgrind.h>

#include <glib/gstdio.h>
#include <tiffio.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

constexpr guint WIDTH = 640, HEIGHT = 480;
constexpr gsize FRAME = (gsize) WIDTH * HEIGHT;

using Scratch = ZelTestScratch;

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
            guint              compression = COMPRESSION_NONE,
            guint              photometric = PHOTOMETRIC_MINISBLACK)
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
      TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, samples == 1 ? photometric : PHOTOMETRIC_RGB);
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

  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  g_autoptr (ZelCamera) mock = zel_test_open_camera ("mock");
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
      g_autoptr (GBytes) frame = zel_test_grab_bytes (replay, &error);

      g_assert_no_error (error);
      g_assert_cmpint (zel_stamp_read ((const guint8 *) g_bytes_get_data (frame, NULL), WIDTH,
                                       HEIGHT), ==, i);
    }
  g_assert_null (zel_test_grab_bytes (replay, &error));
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
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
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
          g_autoptr (GBytes) frame = zel_test_grab_bytes (replay, &error);
          const guint16 *samples = (const guint16 *) g_bytes_get_data (frame, NULL);

          g_assert_no_error (error);
          for (guint i = 0; i < 50 * 30; i++)
            g_assert_cmpuint (samples[i], ==, (p * 7 + i) % 251 * 257);
        }
      zel_camera_stop_recording (replay, NULL);
    }
}

/* A region of sixteen-bit frames through zel-grab, into a TIFF stack and
 * a PGM (rows of the region, a whole frame's stride apart in the camera's
 * memory): both play back as the source's rectangle. */
static void
test_sixteen_bit_region_in_zel_grab (void)
{
  constexpr guint X = 3, Y = 4, W = 20, H = 13;
  Scratch scratch;
  const std::string stack = scratch.path ("deep.tif");
  const std::string source = "source=" + stack;

  write_tiff (stack, 3, 50, 30, 16);
  for (const gchar *name : { "cut.tif", "cut.pgm" })
    {
      const std::string cut = scratch.path (name);
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      g_autoptr (GError) error = NULL;

      run_zel_grab ({ "replay", "--set", source.c_str (), "--region", "3,4,20,13", "-n", "3", "-o",
                      cut.c_str (), "-q" });
      g_object_set (replay, "source", cut.c_str (), "loop", FALSE, NULL);
      g_assert_cmpuint (zel_camera_get_frame_size (replay), ==, W * H * 2);
      g_assert_true (zel_camera_start_recording (replay, &error));
      for (guint p = 0; p < 3; p++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (replay, NULL, &error);

          g_assert_no_error (error);
          g_assert_cmpint (frame->format, ==, ZEL_PIXEL_FORMAT_MONO16);
          g_assert_cmpuint (frame->width, ==, W);
          g_assert_cmpuint (frame->height, ==, H);
          for (guint y = 0; y < H; y++)
            for (guint x = 0; x < W; x++)
              {
                guint16 sample;

                memcpy (&sample, frame->data + y * frame->stride + 2 * x, 2);
                g_assert_cmpuint (GUINT16_FROM_LE (sample), ==,
                                  (p * 7 + (Y + y) * 50 + X + x) % 251 * 257);
              }
        }
      zel_camera_stop_recording (replay, NULL);
    }
}

/* A PGM of @pages images, @width × @height samples of 16 bits, most
 * significant byte first as netpbm stores them: sample i of page p is
 * (p * 7 + i) % 251 * 257, as write_tiff() writes them. */
static void
write_pgm16 (const std::string &path,
             guint              pages,
             guint              width,
             guint              height)
{
  std::string bytes;

  for (guint p = 0; p < pages; p++)
    {
      bytes += "P5\n" + std::to_string (width) + " " + std::to_string (height) + "\n65535\n";
      for (guint i = 0; i < width * height; i++)
        {
          const guint value = (p * 7 + i) % 251 * 257;

          bytes += (char) (value >> 8);
          bytes += (char) (value & 0xFF);
        }
    }
  g_assert_true (g_file_set_contents (path.c_str (), bytes.data (), (gssize) bytes.size (), NULL));
}

/* Sixteen-bit frames grabbed into the caller's memory at an odd address,
 * with the stamp on: from a PGM (whose samples are swapped to the frame's
 * byte order), an uncompressed TIFF (read in one go) and a compressed one
 * (decoded). The samples outside the stamp are the source's, and the
 * stamp shows the running number. */
static void
test_sixteen_bits_at_odd_addresses (void)
{
  constexpr guint W = 60, H = 20, PAGES = 3;
  const struct
  {
    const gchar *name;
    guint compression;   /* for a TIFF */
  } cases[] = {
    { "deep.pgm", 0 },
    { "deep.tif", COMPRESSION_NONE },
    { "deep-lzw.tif", COMPRESSION_LZW },
  };

  for (const auto &c : cases)
    for (gsize offset : { 1, 3 })
      {
        Scratch scratch;
        const std::string path = scratch.path (c.name);
        g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
        g_autoptr (GError) error = NULL;

        g_test_message ("%s at an offset of %zu bytes", c.name, offset);
        if (g_str_has_suffix (c.name, ".pgm"))
          write_pgm16 (path, PAGES, W, H);
        else
          write_tiff (path, PAGES, W, H, 16, 1, c.compression);
        g_object_set (replay, "source", path.c_str (), "stamp", TRUE, NULL);
        g_assert_cmpuint (zel_camera_get_frame_size (replay), ==, W * H * 2);
        g_assert_true (zel_camera_start_recording (replay, &error));

        /* Aligned as malloc aligns, then moved off it. */
        std::vector<guint8> memory (W * H * 2 + offset + 1);
        guint8 *const odd = memory.data () + offset;
        for (guint n = 0; n < PAGES + 1; n++)
          {
            const guint p = n % PAGES;
            g_autoptr (ZelFrame) frame = zel_camera_grab_frame (replay, odd, W * H * 2, NULL,
                                                                &error);

            g_assert_no_error (error);
            g_assert_nonnull (frame);
            g_assert_true (frame->data == odd);
            g_assert_cmpint (frame->format, ==, ZEL_PIXEL_FORMAT_MONO16);
            g_assert_cmpint (zel_frame_read_stamp (frame), ==, n);
            for (guint y = 0; y < H; y++)
              for (guint x = 0; x < W; x++)
                {
                  /* The glyphs' pixels; the gap between two keeps the source's. */
                  const bool in_stamp = y >= 10 && y < 15 && x >= 10 && x < 49 && (x - 10) % 5 != 4;
                  const guint8 *sample = frame->data + y * frame->stride + 2 * x;
                  const guint value = sample[0] | (guint) sample[1] << 8;

                  if (in_stamp)
                    g_assert_true (value == 0 || value == 0xFFFF);
                  else
                    g_assert_cmpuint (value, ==, (p * 7 + y * W + x) % 251 * 257);
                }
          }
        zel_camera_stop_recording (replay, NULL);
      }
}

/* Stamped frames of 8 and 16 bits, byte for byte, as the replay camera
 * has always drawn them: a digest of the first frames of each source, the
 * loop's first frame again with the next number included. A source just
 * large enough holds the stamp; one a column or a row short keeps its
 * samples. */
static void
test_stamp_digests (void)
{
  constexpr guint PAGES = 3, GRABS = PAGES + 1;
  const struct
  {
    const gchar *name;
    guint width, height, bits;
    bool stamped;          /* the frames hold a stamp */
    const gchar *sha256;   /* of the grabs' frames one after the other */
  } cases[] = {
    { "wide.tif", 60, 20, 8, true,
      "d74f7077c0667e6c01d5624c8b1eb510430bd1803c10bb923c9fcef474c5d877" },
    { "fits.tif", 49, 15, 8, true,
      "77dacbebf978de76f54de543609d582294964f46a52725957d2d881c866c88cc" },
    { "narrow.tif", 48, 15, 8, false,
      "537ddfac1e74802c783ce598f98ef739cf0c07f362a32ecbf3129220c1593991" },
    { "short.tif", 49, 14, 8, false,
      "e76b8aa9693c63b11dc8189094768aa55e5c8f7a10e8049d92eea07ea610bd0b" },
    { "deep.tif", 60, 20, 16, true,
      "a128376d6474c5ce7d5bce4ac0855aa66e5f470cb90e5c9fd2ebbd2d6f37d966" },
    { "deep-fits.tif", 49, 15, 16, true,
      "b2343f23f3d0216b5a4c1ec5c4c88fe3672a8885d83aa18b0bd4e7b725609c44" },
    { "deep.pgm", 60, 20, 16, true,
      "a128376d6474c5ce7d5bce4ac0855aa66e5f470cb90e5c9fd2ebbd2d6f37d966" },
    { "deep-short.pgm", 60, 14, 16, false,
      "c524f1edc52ebf9bab66b2dcf4edc1e008723ea473a0b6eb327a71cc7d42b8de" },
  };

  for (const auto &c : cases)
    {
      Scratch scratch;
      const std::string path = scratch.path (c.name);
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      g_autoptr (GError) error = NULL;
      g_autoptr (GChecksum) checksum = g_checksum_new (G_CHECKSUM_SHA256);
      const gsize size = (gsize) c.width * c.height * c.bits / 8;

      g_test_message ("%s: %u × %u, %u bits", c.name, c.width, c.height, c.bits);
      if (g_str_has_suffix (c.name, ".pgm"))
        write_pgm16 (path, PAGES, c.width, c.height);
      else
        write_tiff (path, PAGES, c.width, c.height, c.bits);
      g_object_set (replay, "source", path.c_str (), "stamp", TRUE, NULL);
      g_assert_cmpuint (zel_camera_get_frame_size (replay), ==, size);
      g_assert_true (zel_camera_start_recording (replay, &error));
      for (guint n = 0; n < GRABS; n++)
        {
          std::vector<guint8> memory (size);
          g_autoptr (ZelFrame) frame = zel_camera_grab_frame (replay, memory.data (), size, NULL,
                                                              &error);

          g_assert_no_error (error);
          g_assert_nonnull (frame);
          g_assert_cmpint (zel_frame_read_stamp (frame), ==, c.stamped ? (gint64) n : -1);
          g_checksum_update (checksum, memory.data (), (gssize) size);
        }
      zel_camera_stop_recording (replay, NULL);
      g_assert_cmpstr (g_checksum_get_string (checksum), ==, c.sha256);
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
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      g_autoptr (GError) error = NULL;
      guint count = 0;

      g_object_set (replay, "source", source.c_str (), "loop", FALSE, NULL);
      g_object_get (replay, "frame-count", &count, NULL);
      g_assert_cmpuint (count, ==, frames);
      g_assert_true (zel_camera_start_recording (replay, &error));
      for (guint i = 0; i < frames; i++)
        {
          g_autoptr (GBytes) frame = zel_test_grab_bytes (replay, &error);

          g_assert_no_error (error);
          g_assert_cmpint (zel_stamp_read ((const guint8 *) g_bytes_get_data (frame, NULL), WIDTH,
                                           HEIGHT), ==, i);
        }
      zel_camera_stop_recording (replay, NULL);
    }
}

/* A page that claims 1,000,000 × 1,000,000 pixels in a few hundred bytes. */
static void
write_huge_tiff (const std::string &path,
                 guint              compression)
{
  TIFF *tiff = TIFFOpen (path.c_str (), "w");
  std::vector<guint8> strip (300, 0);

  g_assert_nonnull (tiff);
  TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, 1000000);
  TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, 1000000);
  TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField (tiff, TIFFTAG_COMPRESSION, compression);
  TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, 1000000);
  g_assert_cmpint (TIFFWriteRawStrip (tiff, 0, strip.data (), (tmsize_t) strip.size ()), ==, 300);
  TIFFWriteDirectory (tiff);
  TIFFClose (tiff);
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
      /* A FIFO that blocked the open would hang the test: it fails instead. */
      g_test_trap_subprocess (NULL, 60 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_DEFAULT);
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

  /* Hostile files: headers that claim a frame no memory holds, FIFOs
   * (which an open waits on for a writer), PGMs that only look like one. */
  const std::string huge_deflate = scratch.path ("huge-deflate.tif");
  const std::string huge_packbits = scratch.path ("huge-packbits.tif");
  const std::string fifo = scratch.path ("fifo.pgm");
  const std::string fifo_sequence = scratch.path ("seq-%d.pgm");
  write_huge_tiff (huge_deflate, COMPRESSION_ADOBE_DEFLATE);
  write_huge_tiff (huge_packbits, COMPRESSION_PACKBITS);
  g_assert_cmpint (mkfifo (fifo.c_str (), 0600), ==, 0);
  g_assert_true (g_file_set_contents (scratch.path ("seq-0.pgm").c_str (), "P5 2 1 255\n..", -1, NULL));
  g_assert_cmpint (mkfifo (scratch.path ("seq-1.pgm").c_str (), 0600), ==, 0);
  const std::string magic_run_on = scratch.path ("p54.pgm");
  const std::string no_maxval = scratch.path ("zero.pgm");
  const std::string deep_maxval = scratch.path ("deep.pgm");
  const std::string glued = scratch.path ("glued.pgm");
  const std::string second_bad = scratch.path ("second.pgm");
  g_assert_true (g_file_set_contents (magic_run_on.c_str (), "P54 3 255\n............", -1, NULL));
  g_assert_true (g_file_set_contents (no_maxval.c_str (), "P5 4 3 0\n............", -1, NULL));
  g_assert_true (g_file_set_contents (deep_maxval.c_str (), "P5 4 3 65536\n........................",
                                      -1, NULL));
  g_assert_true (g_file_set_contents (glued.c_str (), "P5 4x3 255\n............", -1, NULL));
  g_assert_true (g_file_set_contents (second_bad.c_str (), "P5 2 1 255\n..\nP6 2 1 255\n......", -1,
                                      NULL));

  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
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
    const gchar *named = NULL;   /* the file the message names, if not the source */
  } cases[] = {
    { huge_deflate, "frames of 1000000 × 1000000 at 8 bits (1000000000000 bytes each) cannot be "
                    "allocated" },
    { huge_packbits, "frames of 1000000 × 1000000 at 8 bits (1000000000000 bytes each) cannot be "
                     "allocated" },
    { fifo, "not a regular file" },
    { fifo_sequence, "not a regular file", "seq-1.pgm" },
    { scratch.dir, "a folder, not a file" },
    { magic_run_on, "neither a TIFF nor a binary PGM" },
    { no_maxval, "broken PGM header: its maxval is outside 1 to 65535" },
    { deep_maxval, "broken PGM header: its maxval is outside 1 to 65535" },
    { glued, "broken PGM header: the width is followed by neither white space nor a comment" },
    { second_bad, "image 1 is not a binary PGM" },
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
      g_autofree gchar *base = c.named != NULL ? g_strdup (c.named)
                                               : g_path_get_basename (c.source.c_str ());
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

/* zel-grab given such a source says so and exits 1; it does not abort. */
static void
test_huge_header_in_zel_grab (void)
{
  Scratch scratch;
  const std::string huge = scratch.path ("huge.tif");
  const std::string setting = "source=" + huge;
  const gchar *argv[] = { ZEL_GRAB, "replay", "--set", setting.c_str (), "-n", "2", NULL };
  g_autofree gchar *err = NULL;
  gint status = -1;

  write_huge_tiff (huge, COMPRESSION_ADOBE_DEFLATE);
  g_assert_true (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL,
                               NULL, &err, &status, NULL));
  g_assert_true (WIFEXITED (status));
  g_assert_cmpint (WEXITSTATUS (status), ==, 1);
  g_assert_true (g_str_has_prefix (err, "zel-grab: --set: "));
  g_assert_nonnull (strstr (err, "huge.tif"));
  g_assert_nonnull (strstr (err, "1000000 × 1000000"));
}

/* Valid PGMs as netpbm reads them: each plays back as the samples it
 * holds, whatever white space and comments its headers have. */
static void
test_pgm_as_netpbm_reads_it (void)
{
  const std::string comment = "# " + std::string (600, 'c') + "\n";
  const struct
  {
    std::string contents;
    guint frames, width, height, bits;
  } cases[] = {
    { std::string ("P5\n4 2\n255\nABCDEFGH\n"), 1, 4, 2, 8 },                /* one trailing newline */
    { "P5\n" + comment + "4 2\n255\nABCDEFGH", 1, 4, 2, 8 },                 /* header past 512 bytes */
    { std::string ("P5 #a\n4\t# b\r2\r\n255#c\nABCDEFGH"), 1, 4, 2, 8 },     /* comments, tabs, CRs */
    { std::string ("P5 4 2 255\nABCDEFGH\n\n P5 4 2 255\nABCDEFGH \n"), 2, 4, 2, 8 },
    { std::string ("P5 2 2 65535\n\x00" "A\x00" "B\x00" "C\x00" "D", 21), 1, 2, 2, 16 },
  };

  for (const auto &c : cases)
    {
      Scratch scratch;
      const std::string path = scratch.path ("image.pgm");
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      g_autoptr (GError) error = NULL;
      g_autofree gchar *kept = NULL;
      guint count = 0, width = 0, height = 0, bits = 0;

      g_test_message ("PGM of %zu bytes, %u frames", c.contents.size (), c.frames);
      g_assert_true (g_file_set_contents (path.c_str (), c.contents.data (), c.contents.size (),
                                          NULL));
      g_object_set (replay, "source", path.c_str (), "loop", FALSE, NULL);
      g_object_get (replay, "source", &kept, "frame-count", &count, "sensor-width", &width,
                    "sensor-height", &height, "sensor-bitdepth", &bits, NULL);
      g_assert_cmpstr (kept, ==, path.c_str ());
      g_assert_cmpuint (count, ==, c.frames);
      g_assert_cmpuint (width, ==, c.width);
      g_assert_cmpuint (height, ==, c.height);
      g_assert_cmpuint (bits, ==, c.bits);

      g_assert_true (zel_camera_start_recording (replay, &error));
      for (guint f = 0; f < c.frames; f++)
        {
          g_autoptr (GBytes) frame = zel_test_grab_bytes (replay, &error);
          const guint8 *bytes = (const guint8 *) g_bytes_get_data (frame, NULL);

          g_assert_no_error (error);
          for (guint i = 0; i < c.width * c.height; i++)
            if (c.bits == 8)
              g_assert_cmpuint (bytes[i], ==, 'A' + i);
            else
              g_assert_cmpuint (((const guint16 *) bytes)[i], ==, 'A' + i);
        }
      zel_camera_stop_recording (replay, NULL);
    }
}

/* A MinIsWhite page plays back as a MinIsBlack one: 0 is black. */
static void
test_min_is_white (void)
{
  for (guint bits : { 8, 16 })
    for (guint compression : { COMPRESSION_NONE, COMPRESSION_LZW })
      {
        Scratch scratch;
        const std::string stack = scratch.path ("white.tif");
        g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
        g_autoptr (GError) error = NULL;

        write_tiff (stack, 2, 50, 30, bits, 1, compression, PHOTOMETRIC_MINISWHITE);
        g_object_set (replay, "source", stack.c_str (), NULL);
        g_assert_true (zel_camera_start_recording (replay, &error));
        for (guint p = 0; p < 2; p++)
          {
            g_autoptr (GBytes) frame = zel_test_grab_bytes (replay, &error);
            const guint8 *bytes = (const guint8 *) g_bytes_get_data (frame, NULL);

            g_assert_no_error (error);
            for (guint i = 0; i < 50 * 30; i++)
              {
                const guint stored = (p * 7 + i) % 251 * (bits == 16 ? 257 : 1);

                if (bits == 8)
                  g_assert_cmpuint (bytes[i], ==, 255 - stored);
                else
                  g_assert_cmpuint (((const guint16 *) bytes)[i], ==, 65535 - stored);
              }
          }
        zel_camera_stop_recording (replay, NULL);
      }
}

/* The index is built once, when "source" is set: a start checks only
 * that the files did not change (their size, time and inode), and fails
 * with an error that names the file when one did. */
static void
test_source_indexed_once (void)
{
  Scratch scratch;
  const std::string pattern = scratch.path ("f-%d.pgm");
  const std::string second = scratch.path ("f-1.pgm");
  const std::string image = std::string ("P5 4 2 255\nABCDEFGH");

  for (const gchar *name : { "f-0.pgm", "f-1.pgm", "f-2.pgm" })
    g_assert_true (g_file_set_contents (scratch.path (name).c_str (), image.data (), image.size (),
                                        NULL));

  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  g_autoptr (GError) error = NULL;
  g_object_set (replay, "source", pattern.c_str (), NULL);

  /* Rewritten in place with its time put back: not indexed again, so the
   * start does not see that it is no PGM any more. */
  GStatBuf before;
  g_assert_cmpint (g_stat (second.c_str (), &before), ==, 0);
  FILE *file = fopen (second.c_str (), "r+b");
  g_assert_nonnull (file);
  g_assert_cmpuint (fwrite ("XXXXXXXXXXXXXXXXXXX", 1, image.size (), file), ==, image.size ());
  fclose (file);
  const struct timespec times[2] = { before.st_atim, before.st_mtim };
  g_assert_cmpint (utimensat (AT_FDCWD, second.c_str (), times, 0), ==, 0);
  g_assert_true (zel_camera_start_recording (replay, &error));
  g_assert_no_error (error);
  zel_camera_stop_recording (replay, NULL);

  /* Touched: the start says which file changed. */
  const struct timespec now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
  g_assert_cmpint (utimensat (AT_FDCWD, second.c_str (), now, 0), ==, 0);
  g_assert_false (zel_camera_start_recording (replay, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "f-1.pgm"));
  g_assert_nonnull (strstr (error->message, "changed since it was set"));
  g_clear_error (&error);

  /* Put right and set again, it plays. */
  g_assert_true (g_file_set_contents (second.c_str (), image.data (), image.size (), NULL));
  g_object_set (replay, "source", scratch.path ("f-0.pgm").c_str (), NULL);
  g_object_set (replay, "source", pattern.c_str (), NULL);
  g_assert_true (zel_camera_start_recording (replay, &error));
  zel_camera_stop_recording (replay, NULL);
}

/* Sets "source" as the settings call does, the reason of a refusal in
 * @error. */
static gboolean
set_source (ZelCamera         *camera,
            const std::string &source,
            GError           **error)
{
  g_auto (GValue) value = G_VALUE_INIT;

  g_value_init (&value, G_TYPE_STRING);
  g_value_set_string (&value, source.c_str ());
  return zel_camera_set_value (camera, "source", &value, error);
}

/* Sets the time of @path to @seconds ago. */
static void
set_age (const std::string &path,
         gint64             seconds)
{
  const struct timespec then = { (time_t) (g_get_real_time () / G_USEC_PER_SEC - seconds), 0 };
  const struct timespec times[2] = { then, then };

  g_assert_cmpint (utimensat (AT_FDCWD, path.c_str (), times, 0), ==, 0);
}

/* A sequence of five 4 × 2 PGM files f-0 … f-4, pixel values the file's
 * number, whose files and folder are a minute old. */
static std::string
write_old_sequence (const Scratch &scratch)
{
  for (guint i = 0; i < 5; i++)
    {
      g_autofree gchar *name = g_strdup_printf ("f-%u.pgm", i);
      const std::string image = std::string ("P5 4 2 255\n") + std::string (8, (char) ('0' + i));

      g_assert_true (g_file_set_contents (scratch.path (name).c_str (), image.data (),
                                          image.size (), NULL));
      set_age (scratch.path (name), 60);
    }
  set_age (scratch.dir, 60);
  return scratch.path ("f-%d.pgm");
}

/* A start checks a sequence whose folder did not change lately by its
 * folder and its two ends: a file added, removed or replaced at an end is
 * refused there, while a file changed in place between the ends is found
 * as its frame is read, and the frames before it play. */
static void
test_sequence_start_checks_ends (void)
{
  struct Case
  {
    const gchar *change;
    const gchar *named;       /* in the start's error; NULL: the start succeeds */
  } cases[] = {
    { "touch f-2", NULL },
    { "touch f-0", "f-0.pgm" },
    { "touch f-4", "f-4.pgm" },
    { "add f-5", "its folder changed" },
    { "remove f-4", "its folder changed" },
  };

  for (const Case &c : cases)
    {
      Scratch scratch;
      const std::string pattern = write_old_sequence (scratch);
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      g_autoptr (GError) error = NULL;

      g_test_message ("%s", c.change);
      g_object_set (replay, "source", pattern.c_str (), "loop", FALSE, NULL);
      const std::string file = scratch.path (strchr (c.change, ' ') + 1) + ".pgm";
      if (g_str_has_prefix (c.change, "touch "))
        set_age (file, 0);
      else if (g_str_has_prefix (c.change, "add "))
        g_assert_true (g_file_set_contents (file.c_str (), "P5 4 2 255\n55555555", 19, NULL));
      else
        g_assert_cmpint (g_unlink (file.c_str ()), ==, 0);

      const gboolean started = zel_camera_start_recording (replay, &error);
      if (c.named != NULL)
        {
          g_assert_false (started);
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
          g_assert_nonnull (strstr (error->message, c.named));
          g_assert_nonnull (strstr (error->message, "set “source” again"));
          continue;
        }
      g_assert_no_error (error);
      g_assert_true (started);
      std::vector<guint8> frame (8);
      for (guint i = 0; i < 2; i++)
        {
          gpointer into = frame.data ();

          g_assert_true (zel_camera_grab (replay, &into, &error));
          g_assert_no_error (error);
          g_assert_cmpuint (frame[0], ==, '0' + i);
        }
      gpointer into = frame.data ();
      g_assert_false (zel_camera_grab (replay, &into, &error));
      g_assert_nonnull (error);
      g_assert_nonnull (strstr (error->message, "f-2.pgm"));
      g_assert_nonnull (strstr (error->message, "changed since it was set"));
      zel_camera_stop_recording (replay, NULL);
    }
}

/* A camera set to a source that another camera of the process indexed
 * shares that index while the source's stamps are the indexed ones: a
 * file rewritten in place with its time put back, which a new index
 * would read differently, is not read again. Once its stamp changed, the
 * source is indexed afresh. */
static void
test_index_shared (void)
{
  for (bool sequence : { false, true })
    {
      Scratch scratch;
      const std::string source = sequence ? write_old_sequence (scratch) : scratch.path ("one.pgm");
      const std::string rewritten = sequence ? scratch.path ("f-2.pgm") : source;
      const std::string image = sequence ? "P5 4 2 255\n22222222" : "P5 4 2 255\n00000000";

      if (!sequence)
        g_assert_true (g_file_set_contents (source.c_str (), image.data (), image.size (), NULL));
      g_autoptr (ZelCamera) first = zel_test_open_camera ("replay");
      g_object_set (first, "source", source.c_str (), NULL);

      /* The same size, as 2 × 4 pixels: a sequence of mixed sizes. */
      GStatBuf before;
      g_assert_cmpint (g_stat (rewritten.c_str (), &before), ==, 0);
      FILE *file = fopen (rewritten.c_str (), "r+b");
      g_assert_nonnull (file);
      g_assert_cmpuint (fwrite ("P5 2 4", 1, 6, file), ==, 6);
      fclose (file);
      const struct timespec times[2] = { before.st_atim, before.st_mtim };
      g_assert_cmpint (utimensat (AT_FDCWD, rewritten.c_str (), times, 0), ==, 0);

      g_autoptr (ZelCamera) second = zel_test_open_camera ("replay");
      g_autoptr (GError) error = NULL;
      guint width = 0;
      g_assert_true (set_source (second, source, &error));
      g_assert_no_error (error);
      g_object_get (second, "sensor-width", &width, NULL);
      g_assert_cmpuint (width, ==, 4);

      /* Its time changed: read again, the new size counts. */
      set_age (rewritten, sequence ? 30 : 0);
      if (sequence)
        set_age (scratch.dir, 0);
      g_autoptr (ZelCamera) third = zel_test_open_camera ("replay");
      const gboolean taken = set_source (third, source, &error);
      if (sequence)
        {
          g_assert_false (taken);
          g_assert_nonnull (strstr (error->message, "mixed sizes"));
          g_clear_error (&error);
        }
      else
        {
          g_assert_no_error (error);
          g_assert_true (taken);
          g_object_get (third, "sensor-width", &width, NULL);
          g_assert_cmpuint (width, ==, 2);
        }
    }
}

/* Cameras on threads of their own set one source at once, again and
 * again, sharing its index or making it anew as it goes: each gets every
 * frame of it. */
static void
test_index_shared_across_threads (void)
{
  Scratch scratch;
  const std::string pattern = write_old_sequence (scratch);
  std::atomic<guint> failures { 0 };
  std::vector<GThread *> threads;

  const std::string other = scratch.path ("other.pgm");
  g_assert_true (g_file_set_contents (other.c_str (), "P5 4 2 255\n00000000", 19, NULL));

  struct Work
  {
    const std::string *pattern, *other;
    std::atomic<guint> *failures;
  } work = { &pattern, &other, &failures };

  for (guint t = 0; t < 6; t++)
    threads.push_back (g_thread_new ("setter", [] (gpointer data) -> gpointer {
      auto *w = static_cast<Work *> (data);
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");

      for (guint round = 0; round < 20; round++)
        {
          g_autoptr (GError) error = NULL;
          guint count = 0;
          std::vector<guint8> frame (8);
          gpointer into = frame.data ();

          if (!set_source (replay, *w->pattern, &error))
            (*w->failures)++;
          g_object_get (replay, "frame-count", &count, NULL);
          if (count != 5 || !zel_camera_start_recording (replay, &error) ||
              !zel_camera_grab (replay, &into, &error) || frame[0] != '0')
            (*w->failures)++;
          zel_camera_stop_recording (replay, NULL);
          /* Now and then a source of its own, so that the shared index
           * may go and come back. */
          if (round % 5 == 4 && !set_source (replay, *w->other, &error))
            (*w->failures)++;
        }
      return NULL;
    }, &work));
  for (GThread *thread : threads)
    g_thread_join (thread);
  g_assert_cmpuint (failures.load (), ==, 0);
}

/* A region set before the source is kept when it fits the new frames;
 * one that does not fit is reset with a warning that says so; without a
 * chosen region, each source's frames come whole. */
static void
test_region_and_source (void)
{
  Scratch scratch;
  const std::string wide = scratch.path ("wide.tif");
  const std::string narrow = scratch.path ("narrow.tif");
  write_tiff (wide, 1, 64, 16, 8);
  write_tiff (narrow, 1, 32, 8, 8);

  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  guint x = 0, width = 0, height = 0;

  g_object_set (replay, "source", wide.c_str (), NULL);
  g_object_set (replay, "source", narrow.c_str (), NULL);
  g_object_get (replay, "roi-width", &width, "roi-height", &height, NULL);
  g_assert_cmpuint (width, ==, 32);
  g_assert_cmpuint (height, ==, 8);

  g_autoptr (ZelCamera) fresh = zel_test_open_camera ("replay");
  g_object_set (fresh, "roi-width", 10u, "roi-x0", 2u, NULL);
  g_object_set (fresh, "source", wide.c_str (), NULL);
  g_object_get (fresh, "roi-x0", &x, "roi-width", &width, "roi-height", &height, NULL);
  g_assert_cmpuint (x, ==, 2);
  g_assert_cmpuint (width, ==, 10);
  g_assert_cmpuint (height, ==, 16);

  g_object_set (fresh, "roi-width", 60u, NULL);
  g_test_expect_message (NULL, G_LOG_LEVEL_WARNING, "*region 2,0,60,16 does not fit the 32 × 8 "
                         "frames*resets it to the whole frame*");
  g_object_set (fresh, "source", narrow.c_str (), NULL);
  g_test_assert_expected_messages ();
  g_object_get (fresh, "roi-x0", &x, "roi-width", &width, "roi-height", &height, NULL);
  g_assert_cmpuint (x, ==, 0);
  g_assert_cmpuint (width, ==, 32);
  g_assert_cmpuint (height, ==, 8);
}

/* A grab that allocates its frame reports a failed allocation as an
 * error; the process goes on. */
static void
test_grab_allocation_failure (void)
{
  if (zel_test_memory_is_instrumented ())
    {
      g_test_skip ("sanitizers and valgrind manage the address space themselves");
      return;
    }
  if (!g_test_subprocess ())
    {
      g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
      g_test_trap_assert_passed ();
      return;
    }

  /* A sparse PGM of one 8192 × 4096 16-bit frame, 64 MiB. */
  Scratch scratch;
  const std::string path = scratch.path ("big.pgm");
  const std::string header = "P5 8192 4096 65535\n";
  FILE *file = fopen (path.c_str (), "wb");
  g_assert_nonnull (file);
  fputs (header.c_str (), file);
  g_assert_cmpint (ftruncate (fileno (file), header.size () + (off_t) 8192 * 4096 * 2), ==, 0);
  fclose (file);

  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  g_autoptr (GError) error = NULL;
  g_object_set (replay, "source", path.c_str (), NULL);
  g_assert_true (zel_camera_start_recording (replay, &error));

  zel_test_limit_address_space (16 << 20);
  g_assert_null (zel_test_grab_bytes (replay, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "Cannot allocate a frame of 67108864 bytes"));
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
  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  Paced paced;

  paced.camera = replay;
  g_object_set (replay, "source", stack.c_str (), "stamp", TRUE, "frame-rate", 50.0f,
                "transfer-asynchronously", TRUE, "roi-width", 100u, NULL);
  zel_camera_set_grab_func (replay, on_paced_frame, &paced);
  const gint64 start_us = g_get_monotonic_time ();
  g_assert_true (zel_camera_start_recording (replay, NULL));
  zel_test_wait_until ([&] { return paced.frames.load () >= 25; });
  g_assert_true (zel_camera_stop_recording (replay, NULL));

  /* 50 a second, on deadlines from the start on: the last frame comes no
   * earlier than its deadline, however late the others were (a late one
   * may be followed by the next at once); a busy machine may make the
   * mean longer, never shorter. */
  const guint frames = paced.frames;
  g_assert_cmpuint (frames, >=, 25);
  const gdouble since_start_ms = (paced.last_us - start_us) / 1000.0;
  const gdouble period_ms = (paced.last_us - paced.first_us) / 1000.0 / (frames - 1);
  g_test_message ("%u frames, the last %.1f ms after the start, %.2f ms apart", frames,
                  since_start_ms, period_ms);
  g_assert_cmpfloat (since_start_ms, >=, (frames - 1) * 20.0 * 0.99);
  g_assert_cmpfloat (period_ms, <, 100.0);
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
  g_test_add_func ("/replay/stamp-digests", test_stamp_digests);
  g_test_add_func ("/replay/sixteen-bits-at-odd-addresses", test_sixteen_bits_at_odd_addresses);
  g_test_add_func ("/replay/sixteen-bit-region-in-zel-grab", test_sixteen_bit_region_in_zel_grab);
  g_test_add_func ("/replay/bad-sources", test_bad_sources);
  g_test_add_func ("/replay/asynchronous-pace", test_asynchronous_pace);
  g_test_add_func ("/replay/huge-header-in-zel-grab", test_huge_header_in_zel_grab);
  g_test_add_func ("/replay/pgm-as-netpbm-reads-it", test_pgm_as_netpbm_reads_it);
  g_test_add_func ("/replay/min-is-white", test_min_is_white);
  g_test_add_func ("/replay/source-indexed-once", test_source_indexed_once);
  g_test_add_func ("/replay/sequence-start-checks-ends", test_sequence_start_checks_ends);
  g_test_add_func ("/replay/index-shared", test_index_shared);
  g_test_add_func ("/replay/index-shared-across-threads", test_index_shared_across_threads);
  g_test_add_func ("/replay/region-and-source", test_region_and_source);
  g_test_add_func ("/replay/grab-allocation-failure", test_grab_allocation_failure);

  return g_test_run ();
}
