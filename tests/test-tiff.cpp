/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* TIFF output: the stacks that zel-grab's writer makes, read back by
 * libtiff page by page (one strip a page, the pixels, the EXIF exposure
 * time) and played by the replay camera through the plugin manager. */

#include "zel-image-writer.h"
#include "zel-test-camera.h"

#include <zel.h>

#include <glib.h>
#include <tiffio.h>

#include <string>
#include <vector>

constexpr guint PAGES = 3;

/* Byte i of frame p, in the writer's order. */
static guint8
sample (guint p,
        gsize i)
{
  return (guint8) ((p * 31 + i * 7) % 251);
}

/* Stacks of every kind of frame, classic and BigTIFF (no planned
 * length), some pages with an exposure time: each page is one strip of
 * the page's rows, holding the frame's bytes, with an EXIF directory
 * where its frame had an exposure time. Strips of 8 kB would have made
 * several of these frames' pages. */
static void
test_tiff_one_strip_a_page (void)
{
  struct Case
  {
    const gchar *what;
    FrameFormat format;
    gsize stride;          /* 0: packed rows */
  } cases[] = {
    { "8-bit grey", { 200, 100, 1 }, 0 },
    { "16-bit grey", { 160, 90, 2 }, 0 },
    { "8-bit grey, rows apart", { 150, 70, 1 }, 160 },
    { "RGB", { 120, 80, 3, 0, FrameColour::RGB }, 0 },
    { "BGR", { 120, 80, 3, 0, FrameColour::BGR }, 0 },
  };

  for (const Case &c : cases)
    for (guint64 planned : { (guint64) PAGES, (guint64) 0 })
      {
        ZelTestScratch scratch;
        const std::string path = scratch.path ("stack.tif");
        const FrameFormat &f = c.format;
        const gsize row = (gsize) f.width * f.bytes_per_pixel;
        const gsize stride = c.stride != 0 ? c.stride : row;
        g_autoptr (GError) error = NULL;

        g_test_message ("%s, %s", c.what, planned == 0 ? "BigTIFF" : "classic");
        std::unique_ptr<FrameWriter> writer = FrameWriter::create (path, "tiff", f, planned,
                                                                   &error);
        g_assert_no_error (error);
        for (guint p = 0; p < PAGES; p++)
          {
            std::vector<guint8> frame (stride * f.height, 0xee);
            for (guint y = 0; y < f.height; y++)
              for (gsize x = 0; x < row; x++)
                frame[y * stride + x] = sample (p, y * row + x);
            FrameInfo info { p, (gint64) p * 1000000 };
            if (p != 1)
              info.exposure_time_s = 0.25 * (p + 1);
            g_assert_true (writer->write (frame.data (), stride, info, &error));
            g_assert_no_error (error);
          }
        g_assert_true (writer->commit (&error));
        g_assert_no_error (error);

        /* Without libtiff's chopping of big strips, as they are. */
        TIFF *tiff = TIFFOpen (path.c_str (), "rc");
        g_assert_nonnull (tiff);
        g_assert_true (((TIFFIsBigTIFF (tiff) != 0) == (planned == 0)));
        for (guint p = 0; p < PAGES; p++)
          {
            guint32 rows = 0;

            g_assert_true (TIFFSetDirectory (tiff, (tdir_t) p));
            g_assert_cmpuint (TIFFNumberOfStrips (tiff), ==, 1);
            g_assert_true (TIFFGetField (tiff, TIFFTAG_ROWSPERSTRIP, &rows));
            g_assert_cmpuint (rows, ==, f.height);

            std::vector<guint8> read (row * f.height);
            g_assert_cmpint (TIFFReadEncodedStrip (tiff, 0, read.data (), (tmsize_t) read.size ()),
                             ==, (tmsize_t) read.size ());
            for (gsize i = 0; i < read.size (); i++)
              {
                /* BGR is written red first. */
                gsize from = i;
                if (f.colour == FrameColour::BGR)
                  from = i - i % 3 + (2 - i % 3);
                if (read[i] != sample (p, from))
                  g_error ("page %u byte %" G_GSIZE_FORMAT ": %u, not %u", p, i, read[i],
                           sample (p, from));
              }

            toff_t exif = 0;
            const bool has_exif = TIFFGetField (tiff, TIFFTAG_EXIFIFD, &exif) == 1;
            g_assert_true (has_exif == (p != 1));
            if (has_exif)
              {
                float seconds = -1;

                g_assert_true (TIFFReadEXIFDirectory (tiff, exif));
                g_assert_true (TIFFGetField (tiff, EXIFTAG_EXPOSURETIME, &seconds));
                g_assert_cmpfloat_with_epsilon (seconds, 0.25 * (p + 1), 1e-6);
              }
          }
        TIFFClose (tiff);

        /* The replay camera plays the grey ones back, byte for byte. */
        if (f.colour != FrameColour::GREY)
          continue;
        g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
        guint count = 0;
        g_object_set (replay, "source", path.c_str (), NULL);
        g_object_get (replay, "frame-count", &count, NULL);
        g_assert_cmpuint (count, ==, PAGES);
        g_assert_true (zel_camera_start_recording (replay, &error));
        for (guint p = 0; p < PAGES; p++)
          {
            std::vector<guint8> played (row * f.height);
            gpointer into = played.data ();

            g_assert_true (zel_camera_grab (replay, &into, &error));
            g_assert_no_error (error);
            for (gsize i = 0; i < played.size (); i++)
              g_assert_cmpuint (played[i], ==, sample (p, i));
          }
        zel_camera_stop_recording (replay, NULL);
      }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/tools/tiff/one-strip-a-page", test_tiff_one_strip_a_page);

  return g_test_run ();
}
