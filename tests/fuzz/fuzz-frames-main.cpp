/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The fuzz target over the frame calls without libFuzzer: the seed corpus
 * of tests/fuzz/corpus, a table of edge cases, and inputs of a seeded
 * generator, each through LLVMFuzzerTestOneInput() as libFuzzer would
 * hand it over. Under the sanitizers a read past a frame's memory fails.
 *
 * ZEL_FUZZ_RUNS sets how many generated inputs run (300000, fewer under
 * valgrind), ZEL_FUZZ_SEED the generator's seed. With --write-corpus DIR
 * it writes the edge cases as a seed corpus into DIR and ends. */

#include "fuzz-frames.h"

#include "zel-image-writer.h"

#include <glib/gstdio.h>
#include <tiffio.h>
#include <valgrind/valgrind.h>

#include <math.h>

#include <string.h>

#include <string>
#include <vector>

constexpr gsize HALF = (gsize) 1 << 63;

struct EdgeCase
{
  const gchar *name;
  FuzzDescription description;
};

/* A description of @format, @width × @height, @stride apart, its memory
 * just its @size bytes after @offset. */
static FuzzDescription
described (ZelPixelFormat format,
           guint          width,
           guint          height,
           gsize          stride,
           gsize          size,
           gsize          offset = 0)
{
  FuzzDescription d;

  d.format = format;
  d.width = width;
  d.height = height;
  d.stride = stride;
  d.size = size;
  d.offset = offset;
  d.memory = offset + size;
  return d;
}

template <typename Change>
static FuzzDescription
with (FuzzDescription d,
      Change          change)
{
  change (d);
  return d;
}

static std::vector<EdgeCase>
edge_cases (void)
{
  const ZelPixelFormat M8 = ZEL_PIXEL_FORMAT_MONO8, M16 = ZEL_PIXEL_FORMAT_MONO16;
  const ZelPixelFormat PACKED = ZEL_PIXEL_FORMAT_MONO12_PACKED;
  const ZelPixelFormat RGB = ZEL_PIXEL_FORMAT_RGB8, BGR = ZEL_PIXEL_FORMAT_BGR8;
  const ZelPixelFormat NONE = (ZelPixelFormat) (FUZZ_LAST_FORMAT + 1);   /* no format has it */
  const auto stamped = [] (FuzzDescription &d) { d.stamp = 12345678; };
  const auto own_writer = [] (FuzzDescription &d) { d.writer = 1; };

  return {
    { "stride 2^63, honest size", described (M8, 640, 480, HALF, 640 * 480) },
    { "stride 2^63, a stamp's rows from row 10",
      with (described (M8, 64, 5, HALF, 64 * 5), [] (FuzzDescription &d) { d.y = 10; }) },
    { "stride 2^63, 16 bits at an odd address", described (M16, 64, 20, HALF, 64 * 20 * 2, 1) },
    { "stride 2^63 to the writer", with (described (M8, 64, 20, HALF, 64 * 20), own_writer) },
    { "two rows' stride wraps to 2 bytes", described (M8, 640, 3, HALF + 1, 640 * 3) },
    { "479 rows' stride wraps past the size",
      described (M8, 64, 480, G_MAXSIZE / 479 + 1, 64 * 480) },
    { "stride G_MAXSIZE", described (M16, 64, 2, G_MAXSIZE, 256) },
    { "width × bytes a pixel past G_MAXSIZE by the rows", described (M16, G_MAXUINT, G_MAXUINT,
                                                                     2 * (gsize) G_MAXUINT, 64) },
    { "packed 12-bit rows past G_MAXSIZE", described (PACKED, G_MAXUINT, G_MAXUINT, 0, 64) },
    { "widest rows of one byte", described (M8, G_MAXUINT, 1, 0, 4096) },
    { "rows wider than the stride", described (M16, 64, 20, 64, 64 * 20 * 2, 1) },
    { "rows that overlap, stride 0", described (M8, 64, 20, 0, 64) },
    { "rows one byte past the size", described (M8, 64, 20, 64, 64 * 20 - 1) },
    { "packed 12-bit rows one byte past the size", described (PACKED, 3, 2, 5, 9, 3) },
    { "size 0", described (M8, 64, 20, 64, 0) },
    { "size 0 at an odd address", described (M16, 64, 20, 128, 0, 1) },
    { "size 0 to the writer", with (described (M8, 64, 20, 64, 0), own_writer) },
    { "data NULL", with (described (M8, 64, 20, 64, 64 * 20), [] (FuzzDescription &d) {
        d.has_data = false;
      }) },
    { "data NULL to the writer", with (described (M16, 64, 20, 128, 64 * 20 * 2),
                                       [] (FuzzDescription &d) { d.has_data = false; d.writer = 1; }) },
    { "no rows, stride 2^63", described (M8, 640, 0, HALF, 0) },
    { "no pixels a row", described (M16, 0, 20, 0, 0) },
    { "one row, any stride", described (M8, 640, 1, HALF, 640) },
    { "a stamp, 8 bits", with (described (M8, 64, 20, 64, 64 * 20), stamped) },
    { "a stamp, 8 bits, at an odd address", with (described (M8, 64, 20, 67, 67 * 20, 5), stamped) },
    { "a stamp, 16 bits, at an odd address", with (described (M16, 64, 20, 128, 128 * 20, 1), stamped) },
    { "a stamp, 16 bits, odd stride", with (described (M16, 49, 15, 101, 101 * 14 + 98, 3), stamped) },
    { "a stamp in a region at 10,10",
      with (described (M16, 39, 5, 78, 78 * 5, 1), [] (FuzzDescription &d) {
        d.x = d.y = 10;
        d.stamp = 99999999;
      }) },
    { "a stamp one byte past the size", with (described (M8, 64, 20, 64, 64 * 14 + 48), stamped) },
    { "a stamp past the frame's edge",
      with (described (M8, 64, 20, 64, 64 * 20), [] (FuzzDescription &d) {
        d.x = G_MAXUINT;
        d.y = 10;
        d.stamp = 1;
      }) },
    { "a stamp at a place past 2^32", with (described (M8, G_MAXUINT, 20, G_MAXUINT, 4096),
                                            [] (FuzzDescription &d) { d.x = 10; d.stamp = 7; }) },
    { "a format no format has", with (described (NONE, 64, 20, 64, 64 * 20, 1), stamped) },
    { "an incomplete frame", with (described (M8, 64, 20, 64, 64 * 20), [] (FuzzDescription &d) {
        d.complete = false;
      }) },
    { "the writer, 16 bits at an odd address",
      with (described (M16, 64, 20, 130, 130 * 19 + 128, 7), own_writer) },
    { "the writer, 12 bits", with (described (PACKED, 64, 20, 96, 96 * 20), own_writer) },
    { "the writer of other bits", with (described (M8, 64, 20, 64, 64 * 20), [] (FuzzDescription &d) {
        d.writer = 2;
        d.writer_width = 64;
        d.writer_height = 20;
        d.writer_bytes = 2;
      }) },
    { "the writer of other sides", with (described (M8, 64, 20, 64, 64 * 20), [] (FuzzDescription &d) {
        d.writer = 2;
        d.writer_width = 64;
        d.writer_height = 19;
        d.writer_bytes = 1;
      }) },
    { "a writer of 3 bytes a pixel", with (described (M8, 64, 20, 64, 64 * 20), [] (FuzzDescription &d) {
        d.writer = 2;
        d.writer_width = 64;
        d.writer_height = 20;
        d.writer_bytes = 3;
      }) },
    { "a writer of no columns", with (described (M8, 0, 20, 0, 0), own_writer) },
    { "a writer past the largest side",
      with (described (M8, ZEL_IMAGE_MAX_SIDE + 1, 1, 0, 4096), own_writer) },
    { "a writer of the largest side",
      with (described (M8, ZEL_IMAGE_MAX_SIDE, 1, 0, ZEL_IMAGE_MAX_SIDE), own_writer) },
    /* Colour, three bytes a pixel: its writer is a PNG's. */
    { "the writer, RGB at an odd address", with (described (RGB, 21, 5, 64, 64 * 4 + 63, 3),
                                                 own_writer) },
    { "the writer, BGR rows one byte past the size",
      with (described (BGR, 21, 5, 63, 63 * 5 - 1, 1), own_writer) },
    { "the writer, BGR rows wider than the stride",
      with (described (BGR, 21, 5, 62, 62 * 5), own_writer) },
    { "RGB rows past G_MAXSIZE", described (RGB, G_MAXUINT, G_MAXUINT, 0, 64) },
    { "a stamp in an RGB frame", with (described (RGB, 64, 20, 192, 192 * 20), stamped) },
  };
}

/* The edge cases, each run directly and through the input it encodes to. */
static void
test_edge_cases (void)
{
  for (const EdgeCase &c : edge_cases ())
    {
      g_test_message ("edge case: %s", c.name);
      fuzz_frames_run (c.description, NULL, 0);
      const std::vector<guint8> input = fuzz_frames_encode (c.description, { 0x5A, 0xFF, 0x00 });
      LLVMFuzzerTestOneInput (input.data (), input.size ());
    }
}

/* The seed corpus, as libFuzzer starts from it. */
static void
test_seed_corpus (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GDir) corpus = g_dir_open (FUZZ_CORPUS_DIR, 0, &error);
  const gchar *name;
  guint count = 0;

  g_assert_no_error (error);
  while ((name = g_dir_read_name (corpus)) != NULL)
    {
      g_autofree gchar *path = g_build_filename (FUZZ_CORPUS_DIR, name, NULL);
      g_autofree gchar *contents = NULL;
      gsize length = 0;

      g_assert_true (g_file_get_contents (path, &contents, &length, &error));
      LLVMFuzzerTestOneInput ((const uint8_t *) contents, length);
      count++;
    }
  g_test_message ("%u inputs of the seed corpus", count);
  g_assert_cmpuint (count, >=, edge_cases ().size ());
}

/* Short and empty inputs: what the fields past the end read as zeros. */
static void
test_short_inputs (void)
{
  const std::vector<guint8> whole = fuzz_frames_encode (edge_cases ()[0].description);

  for (gsize length = 0; length <= whole.size (); length++)
    LLVMFuzzerTestOneInput (whole.data (), length);
}

/* Inputs of a seeded generator: random bytes whose selectors pick small
 * sides, edges, wrapping strides and the memory the rows need. */
static void
test_generated (void)
{
  const gchar *runs_text = g_getenv ("ZEL_FUZZ_RUNS");
  const gchar *seed_text = g_getenv ("ZEL_FUZZ_SEED");
  const guint64 runs = runs_text != NULL ? g_ascii_strtoull (runs_text, NULL, 10)
                       : RUNNING_ON_VALGRIND ? 20000 : 300000;
  const guint32 seed = seed_text != NULL ? (guint32) g_ascii_strtoull (seed_text, NULL, 10) : 20240611;
  g_autoptr (GRand) rand = g_rand_new_with_seed (seed);
  /* However slow the machine, the suite goes on: at most this long. */
  const gint64 deadline = g_get_monotonic_time () + 60 * G_USEC_PER_SEC;
  std::vector<guint8> input;
  guint64 n = 0;

  fuzz_tally = FuzzTally {};
  for (; n < runs && (n % 1024 != 0 || g_get_monotonic_time () < deadline); n++)
    {
      input.resize (FUZZ_HEADER + g_rand_int_range (rand, 0, 48));
      for (guint8 &byte : input)
        byte = (guint8) g_rand_int (rand);
      /* Most descriptions have data; a quarter are plausible frames (8
       * or 16 bits, sides near a stamp's, the rows' own stride and
       * memory), on which the hostile fields stand out. */
      if (g_rand_int_range (rand, 0, 8) != 0)
        input[FUZZ_AT_FLAGS] &= ~1u;
      if (g_rand_int_range (rand, 0, 4) == 0)
        {
          input[FUZZ_AT_FORMAT] = 0;
          input[FUZZ_AT_FORMAT + 1] = g_rand_boolean (rand) ? ZEL_PIXEL_FORMAT_MONO8
                                                            : ZEL_PIXEL_FORMAT_MONO16;
          for (gsize at : { FUZZ_AT_WIDTH, FUZZ_AT_HEIGHT, FUZZ_AT_X, FUZZ_AT_Y })
            if (g_rand_int_range (rand, 0, 8) != 0)
              input[at] = 2;
          for (gsize at : { FUZZ_AT_STRIDE, FUZZ_AT_MEMORY, FUZZ_AT_SIZE })
            if (g_rand_int_range (rand, 0, 8) != 0)
              input[at] = g_rand_boolean (rand) ? 1 : 5;
        }
      LLVMFuzzerTestOneInput (input.data (), input.size ());
    }
  const FuzzTally &t = fuzz_tally;
  g_test_message ("%" G_GUINT64_FORMAT " generated inputs of seed %u: %" G_GUINT64_FORMAT
                  " taken, %" G_GUINT64_FORMAT " refused, %" G_GUINT64_FORMAT " without data, %"
                  G_GUINT64_FORMAT " stamps read, %" G_GUINT64_FORMAT " descriptions past memory; "
                  "the writer took %" G_GUINT64_FORMAT " and refused %" G_GUINT64_FORMAT " frames "
                  "and %" G_GUINT64_FORMAT " formats", n, seed, t.taken, t.refused, t.without_data,
                  t.stamps_read, t.init_refused, t.written, t.writes_refused, t.writers_refused);
  g_assert_cmpuint (t.inputs, ==, n);
  /* Every outcome, a few hundred inputs in. */
  if (n >= 1000)
    for (guint64 count : { t.taken, t.refused, t.without_data, t.stamps_read, t.init_refused,
                           t.written, t.writes_refused, t.writers_refused })
      g_assert_cmpuint (count, >, 0);
}

/* The TIFF writer with the frame entry point, into a file: a frame of its
 * own format is written, a hostile description refused with an error
 * that says why, and nothing of it written. */
static void
test_tiff_writer (void)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zel-fuzz-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "frames.tif", NULL);
  g_autoptr (GError) error = NULL;
  std::vector<guint8> memory (64 * 20 * 2 + 1);
  ZelFrameLayout layout;

  std::unique_ptr<FrameWriter> writer = FrameWriter::create (path, NULL, { 64, 20, 2 }, 3, &error);
  g_assert_no_error (error);
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO16, 64, 20));
  /* At an odd address; the test alone holds it, and writes hostile
   * values into its fields below. */
  g_autoptr (ZelFrame) owned = zel_frame_new_wrapped (&layout, memory.data () + 1, layout.size,
                                                      NULL, NULL);
  ZelFrame *frame = owned;
  g_assert_true (writer->write (frame, &error));
  g_assert_no_error (error);

  for (gsize stride : { HALF, G_MAXSIZE / 19 + 1, (gsize) 127 })
    {
      frame->stride = stride;
      g_assert_false (writer->write (frame, &error));
      g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED);
      g_assert_nonnull (strstr (error->message, "do not lie within its 2560 bytes"));
      g_clear_error (&error);
    }
  frame->stride = 128;
  frame->width = 63;
  g_assert_false (writer->write (frame, &error));
  g_assert_nonnull (strstr (error->message, "is not one of its 64 × 20 pixels of 16 bits"));
  g_clear_error (&error);
  g_assert_cmpuint (writer->frames_written (), ==, 1);
  g_assert_true (writer->commit (&error));
  g_assert_no_error (error);
  g_assert_cmpint (g_unlink (path), ==, 0);

  /* A plan of so many frames that their bytes pass 2^64 is a BigTIFF,
   * not a classic TIFF of a wrapped estimate: 2^58 pages of 3648 bytes
   * each (the pixels, a directory, a strip table) wrap to 0. */
  const gchar *planned = "planned.tif";
  g_autofree gchar *planned_path = g_build_filename (dir, planned, NULL);
  writer = FrameWriter::create (planned_path, NULL, { 64, 20, 1 }, (guint64) 1 << 58, &error);
  g_assert_no_error (error);
  frame->width = 64;
  frame->stride = 64;
  frame->format = ZEL_PIXEL_FORMAT_MONO8;
  g_assert_true (writer->write (frame, &error));
  g_assert_true (writer->commit (&error));
  g_autofree gchar *contents = NULL;
  gsize length = 0;
  g_assert_true (g_file_get_contents (planned_path, &contents, &length, &error));
  g_assert_cmpuint (length, >, 4);
  g_assert_cmpmem (contents, 4, "II+\0", 4);   /* BigTIFF's version 43; a classic one has 42 */
  g_assert_cmpint (g_unlink (planned_path), ==, 0);
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

/* A frame's exposure time, a value the camera gave it, goes into its TIFF
 * page's EXIF directory as ExposureTime, in seconds: a number of any type
 * that holds one; a page without one, or whose value is no number of
 * seconds, has no EXIF directory. The stack stays what it was: ImageJ's
 * description on its first page, every page's pixels, and a replay
 * camera plays it back. A writer that is told how many pages come writes
 * a classic TIFF, one that is not (@planned false) a BigTIFF. */
static void
check_tiff_exposure (bool planned)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zel-fuzz-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "exposed.tif", NULL);
  g_autoptr (GError) error = NULL;
  ZelFrameLayout layout;
  struct Exposure
  {
    GType type;          /* of the value; G_TYPE_NONE: no value */
    gdouble value;
    gdouble seconds;     /* what the page says; negative: no EXIF directory */
  };
  const Exposure cases[] = {
    { G_TYPE_DOUBLE, 0.01, 0.01 },
    { G_TYPE_NONE, 0, -1 },
    { G_TYPE_FLOAT, 0.5, 0.5 },
    { G_TYPE_INT64, 2, 2 },
    { G_TYPE_DOUBLE, -1, -1 },
    { G_TYPE_STRING, 0, -1 },
    { G_TYPE_DOUBLE, 0.000125, 0.000125 },
  };
  const guint n_pages = G_N_ELEMENTS (cases);

  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 16, 8));
  std::unique_ptr<FrameWriter> writer = FrameWriter::create (path, NULL, { 16, 8, 1 },
                                                             planned ? n_pages : 0, &error);
  g_assert_no_error (error);
  for (guint page = 0; page < n_pages; page++)
    {
      const Exposure &c = cases[page];
      g_autoptr (ZelFrame) frame = zel_frame_new (&layout);
      g_auto (GValue) value = G_VALUE_INIT;

      for (gsize i = 0; i < frame->size; i++)
        frame->data[i] = (guint8) (i + 11 * page);
      frame->sequence = page;
      frame->timestamp = (gint64) page * 1000000;
      if (c.type != G_TYPE_NONE)
        {
          g_value_init (&value, c.type);
          if (c.type == G_TYPE_DOUBLE)
            g_value_set_double (&value, c.value);
          else if (c.type == G_TYPE_FLOAT)
            g_value_set_float (&value, (gfloat) c.value);
          else if (c.type == G_TYPE_INT64)
            g_value_set_int64 (&value, (gint64) c.value);
          else
            g_value_set_string (&value, "short");
          zel_frame_set_meta (frame, "exposure-time", &value);
        }
      zel_frame_set_meta_double (frame, "gain", 3.0);
      g_assert_true (writer->write (frame, &error));
      g_assert_no_error (error);
    }
  g_assert_true (writer->commit (&error));
  g_assert_no_error (error);

  TIFF *stack = TIFFOpen (path, "r");
  g_assert_nonnull (stack);
  g_assert_true (!!TIFFIsBigTIFF (stack) == !planned);
  char *description = NULL;
  g_assert_true (TIFFGetField (stack, TIFFTAG_IMAGEDESCRIPTION, &description));
  g_assert_true (g_str_has_prefix (description, "ImageJ="));
  g_assert_cmpint (TIFFNumberOfDirectories (stack), ==, n_pages);
  for (guint page = 0; page < n_pages; page++)
    {
      g_test_message ("page %u", page);
      g_assert_true (TIFFSetDirectory (stack, (tdir_t) page));
      std::vector<guint8> pixels (16 * 8);
      g_assert_cmpint (TIFFReadEncodedStrip (stack, 0, pixels.data (), (tmsize_t) pixels.size ()),
                       ==, (tmsize_t) pixels.size ());
      for (gsize i = 0; i < pixels.size (); i++)
        g_assert_cmpuint (pixels[i], ==, (guint8) (i + 11 * page));

      toff_t exif = 0;
      const bool has_exif = TIFFGetField (stack, TIFFTAG_EXIFIFD, &exif) == 1;
      g_assert_true (has_exif == (cases[page].seconds >= 0));
      if (!has_exif)
        continue;
      g_assert_true (TIFFReadEXIFDirectory (stack, exif));
      float seconds = -1;   /* libtiff hands rationals of EXIF out as floats */
      g_assert_true (TIFFGetField (stack, EXIFTAG_EXPOSURETIME, &seconds));
      g_assert_cmpfloat_with_epsilon (seconds, cases[page].seconds, cases[page].seconds * 1e-5);
    }
  TIFFClose (stack);

  /* The replay camera plays the pages as they were written. */
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) replay = zel_plugin_manager_get_camera (manager, "replay", &error);
  g_assert_no_error (error);
  g_object_set (replay, "source", path, "loop", FALSE, NULL);
  g_assert_true (zel_camera_start_recording (replay, &error));
  for (guint page = 0; page < n_pages; page++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (replay, NULL, &error);

      g_assert_no_error (error);
      g_assert_nonnull (frame);
      g_assert_cmpuint (frame->width, ==, 16);
      for (guint y = 0; y < 8; y++)
        for (guint x = 0; x < 16; x++)
          g_assert_cmpuint (frame->data[y * frame->stride + x], ==, (guint8) (y * 16 + x + 11 * page));
    }
  g_assert_null (zel_camera_grab_new_frame (replay, NULL, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME);
  g_clear_error (&error);
  g_assert_true (zel_camera_stop_recording (replay, NULL));

  g_assert_cmpint (g_unlink (path), ==, 0);
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

static void
test_tiff_exposure (void)
{
  check_tiff_exposure (true);
  check_tiff_exposure (false);
}

/* A colour writer takes the frames of its own order: a TIFF of RGB
 * frames refuses BGR ones and grey ones of the same width, and a PGM
 * takes no colour at all. */
static void
test_colour_writer (void)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zel-fuzz-XXXXXX", NULL);
  g_autofree gchar *path = g_build_filename (dir, "colour.tif", NULL);
  g_autoptr (GError) error = NULL;
  std::vector<guint8> memory (21 * 5 * 3);
  ZelFrameLayout layout;

  const FrameFormat rgb = { 21, 5, 3, 8, FrameColour::RGB };
  std::unique_ptr<FrameWriter> writer = FrameWriter::create (path, NULL, rgb, 2, &error);
  g_assert_no_error (error);
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_RGB8, 21, 5));
  g_autoptr (ZelFrame) frame = zel_frame_new_wrapped (&layout, memory.data (), memory.size (),
                                                      NULL, NULL);
  g_assert_true (writer->write (frame, &error));
  g_assert_no_error (error);
  frame->format = ZEL_PIXEL_FORMAT_BGR8;   /* the test alone holds it */
  g_assert_false (writer->write (frame, &error));
  g_assert_nonnull (strstr (error->message, "a frame in bgr8 is not one of its RGB pixels"));
  g_clear_error (&error);
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 63, 5));
  g_autoptr (ZelFrame) grey = zel_frame_new_wrapped (&layout, memory.data (), memory.size (),
                                                     NULL, NULL);
  g_assert_false (writer->write (grey, &error));
  g_clear_error (&error);
  g_assert_cmpuint (writer->frames_written (), ==, 1);
  g_assert_true (writer->commit (&error));
  g_assert_cmpint (g_unlink (path), ==, 0);

  g_autofree gchar *pgm = g_build_filename (dir, "colour.pgm", NULL);
  writer = FrameWriter::create (pgm, NULL, { 21, 5, 3, 8, FrameColour::BGR }, 1, &error);
  g_assert_null (writer);
  g_assert_nonnull (strstr (error->message, "a PGM holds greyscale, and the frames are colour (BGR)"));
  g_clear_error (&error);
  /* Three bytes a pixel are colour, never grey. */
  writer = FrameWriter::create (path, NULL, { 21, 5, 3 }, 1, &error);
  g_assert_null (writer);
  g_clear_error (&error);
  g_assert_false (g_file_test (pgm, G_FILE_TEST_EXISTS));
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

static bool
write_corpus (const gchar *dir)
{
  guint n = 0;

  if (g_mkdir_with_parents (dir, 0755) != 0)
    return false;
  for (const EdgeCase &c : edge_cases ())
    {
      const std::vector<guint8> input = fuzz_frames_encode (c.description);
      g_autofree gchar *name = g_strdup_printf ("edge-%02u", n++);
      g_autofree gchar *path = g_build_filename (dir, name, NULL);

      if (!g_file_set_contents (path, (const gchar *) input.data (), (gssize) input.size (), NULL))
        return false;
    }
  return true;
}

int
main (int argc, char **argv)
{
  if (argc == 3 && strcmp (argv[1], "--write-corpus") == 0)
    return write_corpus (argv[2]) ? 0 : 1;

  g_test_init (&argc, &argv, NULL);
  fuzz_frames_init ();

  g_test_add_func ("/fuzz/frames/edge-cases", test_edge_cases);
  g_test_add_func ("/fuzz/frames/seed-corpus", test_seed_corpus);
  g_test_add_func ("/fuzz/frames/short-inputs", test_short_inputs);
  g_test_add_func ("/fuzz/frames/generated", test_generated);
  g_test_add_func ("/fuzz/frames/tiff-writer", test_tiff_writer);
  g_test_add_func ("/fuzz/frames/tiff-exposure", test_tiff_exposure);
  g_test_add_func ("/fuzz/frames/colour-writer", test_colour_writer);

  return g_test_run ();
}
