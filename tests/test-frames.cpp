/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Frames as the host presents them: the region's rectangle of every
 * camera's frames, their numbers and times, their status, and the end of
 * a recording that a camera reports. The cameras are loaded as
 * applications load them. */

#include <zel.h>
#include <zel-camera-plugin.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <glib/gstdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

constexpr guint WIDTH = 640, HEIGHT = 480;
constexpr gsize FRAME = (gsize) WIDTH * HEIGHT;

/* Pixel (x, y) of page @page of the PGMs the tests write. */
static guint8
pattern (guint x,
         guint y,
         guint64 page)
{
  return (guint8) (x + 3 * y + page);
}

/* A PGM of @pages images of the pattern, in a folder of its own. */
struct PatternSource
{
  ZelTestScratch scratch;
  std::string path = scratch.path ("pattern.pgm");

  explicit PatternSource (guint pages)
  {
    std::string bytes;

    for (guint page = 0; page < pages; page++)
      {
        bytes += "P5\n640 480\n255\n";
        for (guint y = 0; y < HEIGHT; y++)
          for (guint x = 0; x < WIDTH; x++)
            bytes += (char) pattern (x, y, page);
      }
    g_assert_true (g_file_set_contents (path.c_str (), bytes.data (), (gssize) bytes.size (), NULL));
  }
};

struct Region
{
  guint x, y, width, height;
};

/* Regions of the 640 × 480 sensor, and whether the host records them. */
static const struct
{
  const gchar *name;
  Region region;
  bool fits;
} region_cases[] = {
  { "whole sensor", { 0, 0, WIDTH, HEIGHT }, true },
  { "inside", { 5, 7, 320, 240 }, true },
  { "touching the edge", { 320, 240, 320, 240 }, true },
  { "outside", { 400, 0, 320, 240 }, false },
  { "empty", { 0, 0, 0, HEIGHT }, false },
};

static void
set_region (ZelCamera    *camera,
            const Region &region)
{
  g_object_set (camera, "roi-x0", region.x, "roi-y0", region.y, "roi-width", region.width,
                "roi-height", region.height, NULL);
}

static void
assert_geometry (const ZelFrame *frame,
                 const Region   &region,
                 gsize           stride)
{
  g_assert_cmpuint (frame->width, ==, region.width);
  g_assert_cmpuint (frame->height, ==, region.height);
  g_assert_cmpuint (frame->x, ==, region.x);
  g_assert_cmpuint (frame->y, ==, region.y);
  g_assert_cmpuint (frame->stride, ==, stride);
  g_assert_cmpuint (frame->size, ==, (region.height - 1) * stride + region.width);
  g_assert_cmpint (frame->format, ==, ZEL_PIXEL_FORMAT_MONO8);
  g_assert_cmpuint (frame->bits, ==, 8);
  g_assert_true (zel_frame_is_complete (frame));
}

/* The frame's rows against a whole frame of the camera. */
static void
assert_rows_of (const ZelFrame *frame,
                const guint8   *whole)
{
  for (guint y = 0; y < frame->height; y++)
    g_assert_cmpmem (frame->data + y * frame->stride, frame->width,
                     whole + (gsize) (frame->y + y) * WIDTH + frame->x, frame->width);
}

/* A grab is the region's rectangle of the camera's whole frame, as a view
 * without a copy; a region the sensor does not hold is refused at the
 * start. */
static void
test_grab_regions (void)
{
  for (const auto &c : region_cases)
    {
      g_test_message ("region: %s", c.name);
      g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
      g_autoptr (ZelCamera) twin = zel_test_open_camera ("mock");
      g_autoptr (GError) error = NULL;
      std::vector<guint8> memory (FRAME);
      gpointer whole = NULL;
      ZelFrameLayout layout;

      set_region (camera, c.region);
      if (!c.fits)
        {
          g_assert_false (zel_camera_start_recording (camera, &error));
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_REGION);
          g_assert_false (zel_camera_is_recording (camera));
          g_assert_false (zel_camera_get_region_layout (camera, &layout, NULL));
          continue;
        }

      g_assert_true (zel_camera_get_region_layout (camera, &layout, &error));
      g_assert_cmpuint (layout.width, ==, c.region.width);
      g_assert_cmpuint (layout.height, ==, c.region.height);
      g_assert_true (zel_camera_start_recording (camera, &error));
      g_assert_true (zel_camera_start_recording (twin, &error));
      for (guint n = 0; n < 3; n++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (),
                                                              NULL, &error);
          g_assert_no_error (error);
          g_assert_nonnull (frame);
          assert_geometry (frame, c.region, WIDTH);
          g_assert_true (frame->data == memory.data () + (gsize) c.region.y * WIDTH + c.region.x);
          g_assert_cmpuint (frame->sequence, ==, n);

          /* The twin's whole frame of the same number. */
          g_assert_true (zel_camera_grab (twin, &whole, &error));
          assert_rows_of (frame, (const guint8 *) whole);
          g_assert_cmpint (zel_frame_read_stamp (frame), ==, c.region.x <= 10 ? (gint64) n : -1);
        }
      g_free (whole);
    }
}

struct Received
{
  std::mutex lock;
  std::vector<ZelFrame *> frames;
  std::atomic<guint> count { 0 };
  guint keep = 8;

  ~Received ()
  {
    for (ZelFrame *frame : frames)
      zel_frame_unref (frame);
  }
};

static void
on_frame (ZelCamera *camera,
          ZelFrame  *frame,
          gpointer   user_data)
{
  auto *received = static_cast<Received *> (user_data);

  (void) camera;
  std::lock_guard<std::mutex> hold (received->lock);
  if (received->frames.size () < received->keep)
    received->frames.push_back (zel_frame_keep (frame));
  received->count++;
}

/* Records @camera until @received holds @frames frames. */
static void
record (ZelCamera *camera,
        Received  &received,
        guint      frames)
{
  received.keep = frames;
  zel_camera_set_frame_callback (camera, on_frame, &received, NULL, NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  zel_test_wait_until ([&] { return received.count.load () >= frames; });
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

/* The frame callback receives the region's rectangle: the mock camera's
 * own buffer of it (blank), which a keep copies, and a view into the
 * replay camera's whole frames (which show the source's pattern), which
 * a keep holds as they are. */
static void
test_callback_regions (void)
{
  PatternSource source (3);

  for (const auto &c : region_cases)
    {
      if (!c.fits)
        continue;
      g_test_message ("region: %s", c.name);

      g_autoptr (ZelCamera) mock = zel_test_open_camera ("mock");
      Received blank;
      g_object_set (mock, "frame-rate", 100.0f, NULL);
      set_region (mock, c.region);
      record (mock, blank, 3);
      for (guint n = 0; n < 3; n++)
        {
          const ZelFrame *frame = blank.frames[n];

          /* The keep's copy packs the rows. */
          assert_geometry (frame, c.region, c.region.width);
          g_assert_cmpuint (frame->sequence, ==, n);
          for (gsize i = 0; i < frame->size; i++)
            g_assert_cmpuint (frame->data[i], ==, 0);
        }

      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      Received shown;
      g_object_set (replay, "source", source.path.c_str (), "frame-rate", 1000.0f, NULL);
      set_region (replay, c.region);
      record (replay, shown, 4);
      for (guint n = 0; n < 4; n++)
        {
          const ZelFrame *frame = shown.frames[n];

          /* Kept without a copy: still the view, with the whole frame's
           * stride. */
          assert_geometry (frame, c.region, WIDTH);
          g_assert_cmpuint (frame->sequence, ==, n);
          g_assert_cmpuint (frame->camera_frame_id, ==, n % 3);
          for (guint y = 0; y < frame->height; y++)
            for (guint x = 0; x < frame->width; x++)
              if (frame->data[y * frame->stride + x] != pattern (frame->x + x, frame->y + y, n % 3))
                g_error ("frame %u, pixel %u, %u: %u", n, x, y, frame->data[y * frame->stride + x]);
        }
    }
}

/* A camera that does not take over the region records its whole sensor,
 * in grabs and in its own delivery. */
static void
test_camera_without_region (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
  g_autoptr (GError) error = NULL;
  guint8 memory[64 * 48];
  const Region whole = { 0, 0, 64, 48 };

  g_assert_true (zel_camera_start_recording (camera, &error));
  {
    g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory, sizeof memory, NULL, &error);
    g_assert_no_error (error);
    g_assert_nonnull (frame);
    assert_geometry (frame, whole, 64);
    g_assert_cmpuint (frame->data[3 * 64 + 2], ==, pattern (2, 3, 0));
  }
  g_assert_true (zel_camera_stop_recording (camera, &error));

  Received received;
  record (camera, received, 2);
  for (guint n = 0; n < 2; n++)
    {
      assert_geometry (received.frames[n], whole, 64);
      g_assert_cmpuint (received.frames[n]->sequence, ==, n + 1);
      g_assert_cmpuint (received.frames[n]->data[5 * 64 + 1], ==, pattern (1, 5, n + 1));
    }
}

/* Frames are numbered across recordings, grabs and deliveries alike, and
 * their times run forward. */
static void
test_sequence_and_times (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  g_autoptr (GError) error = NULL;
  std::vector<guint8> memory (FRAME);
  gint64 last = 0;

  for (guint round = 0; round < 2; round++)
    {
      g_assert_true (zel_camera_start_recording (camera, &error));
      for (guint i = 0; i < 3; i++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (),
                                                              NULL, &error);
          g_assert_no_error (error);
          g_assert_nonnull (frame);
          g_assert_cmpuint (frame->sequence, ==, round * 3 + i);
          /* The mock camera's stamp counts its grabs too. */
          g_assert_cmpint (zel_frame_read_stamp (frame), ==, (gint64) frame->sequence);
          g_assert_cmpint (frame->arrival_time, >=, last);
          g_assert_cmpint (frame->timestamp, ==, ZEL_FRAME_TIME_NONE);
          last = frame->arrival_time;
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));
    }

  Received received;
  g_object_set (camera, "frame-rate", 100.0f, NULL);
  record (camera, received, 5);
  for (guint n = 0; n < 5; n++)
    {
      g_assert_cmpuint (received.frames[n]->sequence, ==, 6 + n);
      g_assert_cmpint (received.frames[n]->arrival_time, >, last);
      last = received.frames[n]->arrival_time;
    }
}

/* A frame that does not fit the memory given is refused, and the
 * recording goes on; a new frame owns its memory. */
static void
test_grab_memory (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  g_autoptr (GError) error = NULL;
  std::vector<guint8> memory (FRAME);

  g_assert_null (zel_camera_grab_frame (camera, memory.data (), memory.size (), NULL, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
  g_clear_error (&error);

  g_object_set (camera, "roi-x0", 2u, "roi-y0", 3u, "roi-width", 100u, "roi-height", 50u, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_null (zel_camera_grab_frame (camera, memory.data (), FRAME - 1, NULL, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL);
  g_clear_error (&error);

  g_autoptr (ZelFrame) owned = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_no_error (error);
  g_assert_cmpuint (owned->width, ==, 100);
  g_assert_cmpuint (owned->stride, ==, WIDTH);
  g_assert_cmpuint (owned->sequence, ==, 0);   /* the refused grab took none */
  g_assert_cmpint (zel_frame_read_stamp (owned), ==, 0);

  g_autoptr (ZelFrame) copy = zel_frame_copy (owned);
  g_assert_cmpuint (copy->stride, ==, 100);
  g_assert_cmpuint (copy->size, ==, 100 * 50);
  g_assert_cmpint (zel_frame_read_stamp (copy), ==, 0);
  assert_rows_of (copy, owned->data - (gsize) 3 * WIDTH - 2);
  g_assert_true (zel_camera_stop_recording (camera, &error));
}

/* A frame over @of's bytes, described as @of is, that the test alone
 * holds: its fields may then describe what a program could write into
 * them, rows that do not lie within the bytes too. */
static ZelFrame *
view_of (const ZelFrame *of)
{
  ZelFrameLayout layout;

  zel_frame_get_layout (of, &layout);
  ZelFrame *view = zel_frame_new_wrapped (&layout, of->data, of->size, NULL, NULL);
  g_assert_nonnull (view);
  return view;
}

/* Where the stamp must be, and what is not a stamp. */
static void
test_read_stamp (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  g_autoptr (ZelFrame) frame = NULL;

  g_object_set (camera, "roi-x0", 10u, "roi-y0", 10u, "roi-width", 39u, "roi-height", 5u, NULL);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_nonnull ((frame = zel_camera_grab_new_frame (camera, NULL, NULL)));
  g_assert_cmpint (zel_frame_read_stamp (frame), ==, 0);

  /* One column or row short, or an empty frame of the same place. */
  {
    g_autoptr (ZelFrame) view = view_of (frame);
    g_assert_cmpint (zel_frame_read_stamp (view), ==, 0);
    view->width--;
    g_assert_cmpint (zel_frame_read_stamp (view), ==, -1);
  }
  {
    g_autoptr (ZelFrame) view = view_of (frame);
    view->height--;
    g_assert_cmpint (zel_frame_read_stamp (view), ==, -1);
  }
  {
    g_autoptr (ZelFrame) view = view_of (frame);
    view->data[0] ^= 0xFF;
    g_assert_cmpint (zel_frame_read_stamp (view), ==, -1);
    view->data[0] ^= 0xFF;
    view->format = ZEL_PIXEL_FORMAT_BAYER_RG8;
    g_assert_cmpint (zel_frame_read_stamp (view), ==, -1);
  }
  {
    g_autoptr (ZelFrame) view = view_of (frame);
    view->size = 10;
    g_assert_cmpint (zel_frame_read_stamp (view), ==, -1);
  }

  /* Bytes of a program's own, described as a frame. */
  std::vector<guint8> bytes (FRAME);
  ZelFrameLayout layout;
  gpointer data = bytes.data ();
  g_assert_true (zel_camera_grab (camera, &data, NULL));
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT));
  g_autoptr (ZelFrame) own = zel_frame_new_wrapped (&layout, bytes.data (), bytes.size (), NULL,
                                                    NULL);
  g_assert_true (own->data == bytes.data ());
  g_assert_cmpint (zel_frame_read_stamp (own), ==, 1);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

/* What a frame of @format, @width × @height, holds in memory that starts
 * at @data and is @size bytes long, for the table below: the mock
 * camera's whole frame @whole, its samples widened to 16 bits (both bytes
 * the same) for %ZEL_PIXEL_FORMAT_MONO16. */
static void
fill_stamped (guint8         *data,
              gsize           size,
              ZelPixelFormat  format,
              const guint8   *whole)
{
  if (format == ZEL_PIXEL_FORMAT_MONO16)
    for (gsize i = 0; i < MIN (size / 2, FRAME); i++)
      data[2 * i] = data[2 * i + 1] = whole[i];
  else
    memcpy (data, whole, MIN (size, FRAME));
}

/* Frame descriptions that a program may hand to the frame calls: memory
 * of @size bytes, @offset bytes into a block of its own (an odd address
 * for 16-bit samples), described with a geometry that may not fit it.
 * Those whose rows do not lie within their bytes are refused with a
 * critical by zel_frame_new_wrapped(), and, written into a frame's
 * fields, by the calls that hand the rows on (a copy, a keep, the data
 * for bindings), and hold no stamp; none of them is read past its end. */
static void
test_hostile_descriptions (void)
{
  constexpr gsize HALF = (gsize) 1 << 63;
  const struct
  {
    const gchar *name;
    ZelPixelFormat format;
    guint width, height, y;
    gsize stride, size, offset;
    bool has_data;      /* the description has bytes at all */
    bool stamped;       /* the memory holds the mock camera's frame 0 */
    gint64 stamp;       /* what zel_frame_read_stamp() reads */
    bool rows_fit;      /* the rows lie within the bytes */
  } cases[] = {
    { "a whole frame", ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT, 0, WIDTH, FRAME, 0, true, true, 0, true },
    { "a whole frame at an odd address", ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT, 0, WIDTH, FRAME, 1,
      true, true, 0, true },
    { "16-bit samples at an odd address", ZEL_PIXEL_FORMAT_MONO16, WIDTH, HEIGHT, 0, 2 * WIDTH,
      2 * FRAME, 1, true, true, 0, true },
    { "stride 2^63", ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT, 0, HALF, FRAME, 0, true, true, -1, false },
    { "stride 2^63 from the stamp's first row", ZEL_PIXEL_FORMAT_MONO8, WIDTH, 5, 10, HALF,
      (gsize) 5 * WIDTH, 0, true, true, -1, false },
    { "16-bit stride 2^63 at an odd address", ZEL_PIXEL_FORMAT_MONO16, WIDTH, HEIGHT, 0, HALF,
      2 * FRAME, 1, true, true, -1, false },
    { "a stride that two rows wrap to 2 bytes", ZEL_PIXEL_FORMAT_MONO8, WIDTH, 3, 0, HALF + 1,
      (gsize) 3 * WIDTH, 0, true, false, -1, false },
    { "rows wider than the stride", ZEL_PIXEL_FORMAT_MONO16, WIDTH, HEIGHT, 0, WIDTH, 2 * FRAME, 1,
      true, false, -1, false },
    { "rows past the size", ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT, 0, WIDTH, FRAME - 1, 0, true,
      true, 0, false },
    { "a size of 0", ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT, 0, WIDTH, 0, 0, true, false, -1, false },
    { "no data", ZEL_PIXEL_FORMAT_MONO8, WIDTH, HEIGHT, 0, WIDTH, FRAME, 0, false, false, -1, true },
    { "one row, any stride", ZEL_PIXEL_FORMAT_MONO8, WIDTH, 1, 0, HALF, WIDTH, 0, true, false, -1,
      true },
    { "no rows", ZEL_PIXEL_FORMAT_MONO8, WIDTH, 0, 0, HALF, 0, 0, true, false, -1, true },
    { "packed 12-bit rows past the size", ZEL_PIXEL_FORMAT_MONO12_PACKED, 3, 2, 0, 5, 9, 1, true,
      false, -1, false },
  };

  /* The mock camera's frame 0: its stamp reads 0. */
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  std::vector<guint8> whole (FRAME);
  gpointer into = whole.data ();
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_true (zel_camera_grab (camera, &into, NULL));
  g_assert_true (zel_camera_stop_recording (camera, NULL));

  for (const auto &c : cases)
    {
      g_test_message ("frame: %s", c.name);
      /* Exactly the bytes described, so that a read past them is caught
       * by the sanitizers. */
      g_autofree guint8 *block = (guint8 *) g_malloc0 (c.offset + MAX (c.size, 1));
      guint8 *const data = c.has_data ? block + c.offset : NULL;
      const gsize row = ((gsize) c.width * zel_pixel_format_get_bits_per_pixel (c.format) + 7) / 8;
      gsize size = 1;

      if (c.stamped)
        fill_stamped (data, c.size, c.format, whole.data ());

      /* The description as a layout: a wrapped frame of it, or none. */
      ZelFrameLayout layout;
      zel_frame_layout_init (&layout, c.format, 0, 0);
      ZelFrameLayout described = layout;
      described.width = c.width;
      described.height = c.height;
      described.stride = c.stride;
      described.size = c.size;
      described.y = c.y;
      if (c.has_data && !c.rows_fit)
        {
          g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_new_wrapped: *");
          g_assert_null (zel_frame_new_wrapped (&described, data, c.size, NULL, NULL));
          g_test_assert_expected_messages ();
        }
      else if (c.has_data)
        {
          g_autoptr (ZelFrame) wrapped = zel_frame_new_wrapped (&described, data, c.size, NULL, NULL);
          g_assert_nonnull (wrapped);
          g_assert_true (wrapped->data == data);
          g_assert_cmpuint (wrapped->size, ==, c.size);
          g_assert_cmpint (zel_frame_read_stamp (wrapped), ==, c.stamp);
        }

      /* The description written into the fields of a frame without
       * bytes, which the test alone holds. */
      g_autoptr (ZelFrame) frame = zel_frame_new_wrapped (&layout, NULL, 0, NULL, NULL);
      g_assert_nonnull (frame);
      frame->data = data;
      frame->width = c.width;
      frame->height = c.height;
      frame->stride = c.stride;
      frame->size = c.size;
      frame->y = c.y;

      g_assert_cmpint (zel_frame_read_stamp (frame), ==, c.stamp);
      g_assert_cmpuint (zel_frame_get_row_size (frame), ==, row);
      g_assert_true (zel_frame_is_complete (frame));

      if (!c.rows_fit)
        {
          g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_copy: *");
          g_assert_null (zel_frame_copy (frame));
          g_test_assert_expected_messages ();
          g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_get_data: *");
          g_assert_null (zel_frame_get_data (frame, &size));
          g_test_assert_expected_messages ();
          g_assert_cmpuint (size, ==, 0);
          continue;
        }

      g_autoptr (ZelFrame) copy = zel_frame_copy (frame);
      g_assert_nonnull (copy);
      g_assert_cmpuint (copy->width, ==, c.width);
      g_assert_cmpuint (copy->height, ==, c.height);
      if (data == NULL || c.height == 0)
        {
          g_assert_null (copy->data);
          g_assert_cmpuint (copy->size, ==, 0);
        }
      else
        {
          g_assert_cmpuint (copy->stride, ==, row);
          g_assert_cmpuint (copy->size, ==, row * c.height);
          for (guint y = 0; y < c.height; y++)
            g_assert_cmpmem (copy->data + y * row, row, data + y * c.stride, row);
          g_assert_cmpint (zel_frame_read_stamp (copy), ==, c.stamp);
        }

      g_assert_true (zel_frame_get_data (frame, &size) == data);
      g_assert_cmpuint (size, ==, data != NULL ? c.size : 0);
    }
}

/* A layout of more bytes than memory holds is refused (FALSE), and
 * describes no pixels; the largest that does fit is kept. */
static void
test_init_beyond_memory (void)
{
  const struct
  {
    ZelPixelFormat format;
    guint width, height;
    bool fits;
  } cases[] = {
    { ZEL_PIXEL_FORMAT_MONO16, G_MAXUINT, G_MAXUINT, false },
    { ZEL_PIXEL_FORMAT_BAYER_BG16, G_MAXUINT, (1u << 31) + 1, false },   /* 2^64 + 2^32 - 2 */
    { ZEL_PIXEL_FORMAT_MONO12_PACKED, G_MAXUINT, G_MAXUINT, false },
    { ZEL_PIXEL_FORMAT_BAYER_BG16, G_MAXUINT, 1u << 31, true },          /* 2^64 - 2^32 */
    { ZEL_PIXEL_FORMAT_MONO8, G_MAXUINT, G_MAXUINT, true },
    { ZEL_PIXEL_FORMAT_MONO16, G_MAXUINT, 1, true },
  };

  for (const auto &c : cases)
    {
      const gsize row = ((gsize) c.width * zel_pixel_format_get_bits_per_pixel (c.format) + 7) / 8;
      ZelFrameLayout layout;

      g_test_message ("%u × %u at %u bits", c.width, c.height,
                      zel_pixel_format_get_bits_per_pixel (c.format));
      g_assert_cmpuint (zel_pixel_format_get_row_size (c.format, c.width), ==, row);
      /* Set before, so that a refusal shows that it cleared them. */
      memset (&layout, 0xA5, sizeof layout);
      g_assert_true (!!zel_frame_layout_init (&layout, c.format, c.width, c.height) == c.fits);
      g_assert_cmpint (layout.format, ==, c.format);
      g_assert_cmpuint (layout.x, ==, 0);
      g_assert_cmpuint (layout.y, ==, 0);
      if (c.fits)
        {
          g_assert_cmpuint (layout.width, ==, c.width);
          g_assert_cmpuint (layout.height, ==, c.height);
          g_assert_cmpuint (layout.stride, ==, row);
          g_assert_cmpuint (layout.size, ==, row * c.height);
        }
      else
        {
          g_assert_cmpuint (layout.width, ==, 0);
          g_assert_cmpuint (layout.height, ==, 0);
          g_assert_cmpuint (layout.stride, ==, 0);
          g_assert_cmpuint (layout.size, ==, 0);
        }
    }
}

/* What a camera says of its frames reaches the callback: their status
 * and the camera's own numbers. */
static void
test_incomplete_frames (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
  Received received;

  g_object_set (camera, "incomplete-every", 3u, "frame-rate", 1000.0f, NULL);
  record (camera, received, 6);
  for (guint n = 0; n < 6; n++)
    {
      const ZelFrame *frame = received.frames[n];

      g_assert_cmpuint (frame->camera_frame_id, ==, n);
      g_assert_cmpint (frame->timestamp, ==, (gint64) n * 1000);
      g_assert_cmpint (frame->status, ==, n % 3 == 2 ? ZEL_FRAME_STATUS_INCOMPLETE
                                                     : ZEL_FRAME_STATUS_COMPLETE);
      g_assert_cmpuint (frame->missing, ==, n % 3 == 2 ? 64 : 0);
    }
}

struct Ending
{
  std::atomic<guint> ended { 0 };
  std::atomic<guint> frames { 0 };
  std::atomic<bool> recording_in_handler { false };
  GError *reason = NULL;
  std::atomic<GThread *> notified_on { nullptr };
  GThread *ended_on = NULL;

  ~Ending ()
  {
    g_clear_error (&reason);
  }
};

static void
on_ended (ZelCamera    *camera,
          const GError *reason,
          gpointer      user_data)
{
  auto *ending = static_cast<Ending *> (user_data);

  ending->recording_in_handler = zel_camera_is_recording (camera);
  g_clear_error (&ending->reason);
  ending->reason = reason != NULL ? g_error_copy (reason) : NULL;
  ending->ended_on = g_thread_self ();
  ending->ended++;
}

static void
on_notify (GObject    *object,
           GParamSpec *pspec,
           gpointer    user_data)
{
  (void) object;
  (void) pspec;
  static_cast<Ending *> (user_data)->notified_on = g_thread_self ();
}

static void
count_frame (ZelCamera *, ZelFrame *, gpointer user_data)
{
  static_cast<Ending *> (user_data)->frames++;
}

/* A recording that ends by itself tells its consumer why (nothing for a
 * normal end), on the thread where it ended, while it still counts as
 * recording, and stops counting after; the next start goes as any.
 * notify::is-recording of a start or stop comes on the caller's thread,
 * and so does the end of a stop. */
static void
test_recording_ends (void)
{
  PatternSource source (3);
  const struct
  {
    const gchar *camera;
    const gchar *setting;
    guint frames;
    gint code;  /* -1: a normal end, without a reason */
  } cases[] = {
    { "replay", "loop", 3, -1 },        /* the end of the source */
    { "testcam", "frames", 4, -1 },     /* the camera's own thread */
    { "testcam", "fail-after", 2, ZEL_CAMERA_ERROR_FAILED },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s, %s", c.camera, c.setting);
      g_autoptr (ZelCamera) camera = zel_test_open_camera (c.camera);
      Ending ending;

      if (g_str_equal (c.camera, "replay"))
        g_object_set (camera, "source", source.path.c_str (), "loop", FALSE, "frame-rate", 200.0f,
                      NULL);
      else
        g_object_set (camera, c.setting, c.frames, "frame-rate", 200.0f, NULL);
      g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
      zel_camera_set_frame_callback (camera, count_frame, &ending, NULL, NULL);
      g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), &ending);
      g_signal_connect (camera, "notify::is-recording", G_CALLBACK (on_notify), &ending);

      for (guint round = 0; round < 2; round++)
        {
          ending.frames = 0;
          ending.ended = 0;
          g_clear_error (&ending.reason);
          g_assert_true (zel_camera_start_recording (camera, NULL));
          g_assert_true (ending.notified_on == g_thread_self ());
          zel_test_wait_until ([&] { return !zel_camera_is_recording (camera); });
          g_assert_true (ending.recording_in_handler.load ());
          g_assert_cmpuint (ending.ended, ==, 1);
          g_assert_cmpuint (ending.frames, ==, c.frames);
          if (c.code < 0)
            g_assert_no_error (ending.reason);
          else
            g_assert_error (ending.reason, ZEL_CAMERA_ERROR, c.code);
          g_assert_true (ending.ended_on != g_thread_self ());

          /* A stop finds no recording, and releases what the camera left:
           * its thread, where the end's notification came. */
          g_autoptr (GError) error = NULL;
          g_assert_false (zel_camera_stop_recording (camera, &error));
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
          g_assert_cmpuint (ending.frames, ==, c.frames);
          g_assert_cmpuint (ending.ended, ==, 1);
          g_assert_true (ending.notified_on.load () == ending.ended_on);
        }

      /* A stop that wins over the end: its own end, without a reason, on
       * the stopping thread. */
      if (g_str_equal (c.camera, "testcam"))
        g_object_set (camera, c.setting, 0u, NULL);
      else
        g_object_set (camera, "loop", TRUE, NULL);
      ending.ended = 0;
      g_assert_true (zel_camera_start_recording (camera, NULL));
      g_assert_true (zel_camera_stop_recording (camera, NULL));
      g_assert_true (ending.notified_on == g_thread_self ());
      g_assert_cmpuint (ending.ended, ==, 1);
      g_assert_no_error (ending.reason);
      g_assert_true (ending.ended_on == g_thread_self ());
    }
}

/* The grab path ends at the end of what a camera plays back, with an
 * error a caller can tell from a failure. */
static void
test_grab_at_end (void)
{
  PatternSource source (2);
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("replay");
  g_autoptr (GError) error = NULL;
  std::vector<guint8> memory (FRAME);

  g_object_set (camera, "source", source.path.c_str (), "loop", FALSE, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
  for (guint n = 0; n < 2; n++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (),
                                                          NULL, &error);
      g_assert_no_error (error);
      g_assert_nonnull (frame);
      g_assert_cmpuint (frame->data[WIDTH + 1], ==, pattern (1, 1, n));
    }
  g_assert_null (zel_camera_grab_frame (camera, memory.data (), memory.size (), NULL, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME);
  g_assert_true (zel_camera_is_recording (camera));
}

/* A camera of 12-bit packed frames of an odd width: every size the host
 * gives comes from the one layout, a row being a byte and a half a pixel
 * rounded up. */
typedef struct { ZelCamera parent_instance; } ZelTestPackedCamera;
typedef struct { ZelCameraClass parent_class; } ZelTestPackedCameraClass;
G_DEFINE_TYPE (ZelTestPackedCamera, zel_test_packed_camera, ZEL_TYPE_CAMERA)

static void
zel_test_packed_camera_class_init (ZelTestPackedCameraClass *klass)
{
  ZEL_CAMERA_CLASS (klass)->get_sensor_layout = [] (ZelCamera *, ZelFrameLayout *layout) {
    zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_MONO12_PACKED, 5, 3);
  };
}

static void zel_test_packed_camera_init (ZelTestPackedCamera *) {}

static void
test_packed_sizes_agree (void)
{
  g_autoptr (ZelCamera) camera = ZEL_CAMERA (g_object_new (zel_test_packed_camera_get_type (), NULL));
  g_autoptr (GError) error = NULL;
  ZelFrameLayout sensor, region;

  g_assert_true (zel_camera_get_sensor_layout (camera, &sensor, &error));
  g_assert_no_error (error);
  g_assert_cmpuint (sensor.stride, ==, 8);
  g_assert_cmpuint (sensor.size, ==, 24);
  g_assert_cmpuint (zel_camera_get_frame_size (camera), ==, sensor.size);
  /* A camera that does not take the region over presents the whole frame. */
  g_assert_true (zel_camera_get_region_layout (camera, &region, &error));
  g_assert_cmpuint (region.width, ==, 5);
  g_assert_cmpuint (region.stride, ==, sensor.stride);
  g_assert_cmpuint (region.size, ==, sensor.size);
  g_assert_cmpuint (region.bits, ==, 12);
}

/* What each pixel format is: its name and number (the ones before the
 * colour formats keep theirs), the room a pixel takes, the significant
 * bits that zel_frame_layout_init() gives it (of a sample, for colour) and the
 * bytes of a row of 5 pixels. */
static void
test_pixel_formats (void)
{
  static const struct
  {
    ZelPixelFormat format;
    const gchar *nick;
    gint value;
    guint bits_per_pixel, bits;
    gsize row;
  } cases[] = {
    { ZEL_PIXEL_FORMAT_MONO8, "mono8", 0, 8, 8, 5 },
    { ZEL_PIXEL_FORMAT_MONO16, "mono16", 1, 16, 16, 10 },
    { ZEL_PIXEL_FORMAT_BAYER_RG8, "bayer-rg8", 3, 8, 8, 5 },
    { ZEL_PIXEL_FORMAT_BAYER_BG16, "bayer-bg16", 9, 16, 16, 10 },
    { ZEL_PIXEL_FORMAT_MONO12_PACKED, "mono12-packed", 10, 12, 12, 8 },
    { ZEL_PIXEL_FORMAT_RGB8, "rgb8", 11, 24, 8, 15 },
    { ZEL_PIXEL_FORMAT_BGR8, "bgr8", 12, 24, 8, 15 },
    { ZEL_PIXEL_FORMAT_MONO10_PACKED, "mono10-packed", 13, 12, 10, 8 },
  };
  g_autoptr (GEnumClass) formats = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());

  for (const auto &c : cases)
    {
      const GEnumValue *value = g_enum_get_value_by_nick (formats, c.nick);
      ZelFrameLayout layout;

      g_test_message ("%s", c.nick);
      g_assert_nonnull (value);
      g_assert_cmpint (value->value, ==, c.value);
      g_assert_cmpint (c.format, ==, c.value);
      g_assert_cmpuint (zel_pixel_format_get_bits_per_pixel (c.format), ==, c.bits_per_pixel);
      g_assert_cmpuint (zel_pixel_format_get_row_size (c.format, 5), ==, c.row);
      g_assert_true (zel_frame_layout_init (&layout, c.format, 5, 3));
      g_assert_cmpuint (layout.bits, ==, c.bits);
      g_assert_cmpuint (layout.stride, ==, c.row);
      g_assert_cmpuint (layout.size, ==, 3 * c.row);
    }
  g_assert_cmpuint (formats->n_values, ==, G_N_ELEMENTS (cases) + 6);
}

/* Colour c (0 red, 1 green, 2 blue) of the test camera's pixel (x, y) of
 * frame @n, and of the colour camera's here. */
static guint8
colour_pattern (guint   x,
                guint   y,
                guint64 n,
                guint   c)
{
  return (guint8) (x + 3 * y + n + 64 * c);
}

/* Checks that the colour frame @frame holds @n's pattern, its bytes in
 * its format's order. */
static void
assert_colour_frame (const ZelFrame *frame,
                     guint64         n)
{
  const bool bgr = frame->format == ZEL_PIXEL_FORMAT_BGR8;

  g_assert_true (bgr || frame->format == ZEL_PIXEL_FORMAT_RGB8);
  g_assert_cmpuint (frame->bits, ==, 8);
  g_assert_cmpuint (frame->size, ==, (frame->height - 1) * frame->stride + 3 * frame->width);
  for (guint y = 0; y < frame->height; y++)
    for (guint x = 0; x < frame->width; x++)
      for (guint c = 0; c < 3; c++)
        {
          const guint8 got = frame->data[y * frame->stride + 3 * x + (bgr ? 2 - c : c)];
          if (got != colour_pattern (frame->x + x, frame->y + y, n, c))
            g_error ("frame %" G_GUINT64_FORMAT ", pixel %u, %u, colour %u: %u", n, x, y, c, got);
        }
}

/* A colour camera of 8 × 6 pixels in BGR8 that takes over the region, in
 * the test's process: the host cuts its whole frames to the region. */
typedef struct
{
  ZelCamera parent_instance;
  guint region[4];   /* x, y, width, height; 0 × 0: the whole frame */
  guint64 counter;
} ZelTestColourCamera;
typedef struct { ZelCameraClass parent_class; } ZelTestColourCameraClass;
G_DEFINE_TYPE (ZelTestColourCamera, zel_test_colour_camera, ZEL_TYPE_CAMERA)

static const guint colour_camera_props[] = {
  ZEL_CAMERA_PROP_SENSOR_WIDTH, ZEL_CAMERA_PROP_SENSOR_HEIGHT, ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y, ZEL_CAMERA_PROP_ROI_WIDTH, ZEL_CAMERA_PROP_ROI_HEIGHT,
};

static void
colour_camera_get_property (GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = (ZelTestColourCamera *) object;

  g_value_set_uint (value, id == ZEL_CAMERA_PROP_SENSOR_WIDTH    ? 8
                           : id == ZEL_CAMERA_PROP_SENSOR_HEIGHT ? 6
                                                                 : self->region[id - ZEL_CAMERA_PROP_ROI_X]);
}

static void
colour_camera_set_property (GObject *object, guint id, const GValue *value, GParamSpec *)
{
  if (id >= ZEL_CAMERA_PROP_ROI_X && id <= ZEL_CAMERA_PROP_ROI_HEIGHT)
    ((ZelTestColourCamera *) object)->region[id - ZEL_CAMERA_PROP_ROI_X] = g_value_get_uint (value);
}

static void
zel_test_colour_camera_class_init (ZelTestColourCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);

  object_class->get_property = colour_camera_get_property;
  object_class->set_property = colour_camera_set_property;
  for (guint id : colour_camera_props)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);
  camera_class->start_recording = [] (ZelCamera *camera, GError **) {
    gboolean asynchronous = FALSE;

    g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
    if (asynchronous)
      zel_camera_run_delivery (camera, 1000);
  };
  camera_class->stop_recording = [] (ZelCamera *) {};
  camera_class->get_sensor_layout = [] (ZelCamera *, ZelFrameLayout *layout) {
    zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_BGR8, 8, 6);
  };
  camera_class->capture_frame = [] (ZelCamera *camera, ZelFrame *frame, GError **) -> gboolean {
    auto *self = (ZelTestColourCamera *) camera;
    const guint64 n = self->counter++;
    ZelFrameLayout layout;

    zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_BGR8, 8, 6);
    zel_frame_set_layout (frame, &layout);
    guint8 *data = frame->data;
    for (guint y = 0; y < 6; y++)
      for (guint x = 0; x < 8; x++)
        for (guint c = 0; c < 3; c++)
          data[y * frame->stride + 3 * x + 2 - c] = colour_pattern (x, y, n, c);
    return TRUE;
  };
}

static void zel_test_colour_camera_init (ZelTestColourCamera *) {}

/* Colour frames of three bytes a pixel, in the camera's order, reach
 * grabs and callbacks: the test camera's in RGB8 and BGR8, whole, through
 * the plugin loader, and a region's rectangle of a colour camera's whole
 * frames, each pixel three bytes from the next. */
static void
test_colour_frames (void)
{
  for (const gchar *format : { "rgb8", "bgr8" })
    {
      g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
      g_autoptr (GError) error = NULL;
      ZelFrameLayout layout;

      g_test_message ("test camera, %s", format);
      g_assert_true (zel_camera_set_from_text (camera, "pixel-format", format, &error));
      g_assert_true (zel_camera_get_region_layout (camera, &layout, &error));
      g_assert_cmpuint (layout.width, ==, 64);
      g_assert_cmpuint (layout.stride, ==, 64 * 3);
      g_assert_cmpuint (layout.bits, ==, 8);
      g_assert_cmpuint (zel_camera_get_frame_size (camera), ==, 64 * 48 * 3);

      g_object_set (camera, "incomplete-every", 2u, "frame-rate", 1000.0f, NULL);
      g_assert_true (zel_camera_start_recording (camera, &error));
      for (guint n = 0; n < 2; n++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);

          g_assert_no_error (error);
          g_assert_cmpuint (frame->stride, ==, 64 * 3);
          g_assert_cmpuint (frame->missing, ==, n == 1 ? 64 * 3 : 0);
          if (n == 0)
            assert_colour_frame (frame, n);
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));

      g_object_set (camera, "incomplete-every", 0u, NULL);
      Received received;
      record (camera, received, 2);
      for (const ZelFrame *frame : received.frames)
        assert_colour_frame (frame, frame->camera_frame_id);
    }

  g_autoptr (ZelCamera) camera = ZEL_CAMERA (g_object_new (zel_test_colour_camera_get_type (), NULL));
  g_autoptr (GError) error = NULL;
  guint8 memory[8 * 6 * 3];

  g_assert_cmpuint (zel_camera_get_frame_size (camera), ==, sizeof memory);
  g_object_set (camera, "roi-x0", 3u, "roi-y0", 2u, "roi-width", 4u, "roi-height", 3u, NULL);
  g_assert_true (zel_camera_start_recording (camera, &error));
  for (guint n = 0; n < 2; n++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory, sizeof memory, NULL,
                                                          &error);
      g_assert_no_error (error);
      g_assert_nonnull (frame);
      g_assert_cmpuint (frame->x, ==, 3);
      g_assert_cmpuint (frame->y, ==, 2);
      g_assert_cmpuint (frame->width, ==, 4);
      g_assert_cmpuint (frame->height, ==, 3);
      g_assert_cmpuint (frame->stride, ==, 8 * 3);
      g_assert_true (frame->data == memory + 2 * 8 * 3 + 3 * 3);
      assert_colour_frame (frame, n);
    }
  g_assert_true (zel_camera_stop_recording (camera, &error));
  Received received;
  record (camera, received, 2);
  for (guint n = 0; n < 2; n++)
    {
      g_assert_cmpuint (received.frames[n]->width, ==, 4);
      assert_colour_frame (received.frames[n], n + 2);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/frames/grab/regions", test_grab_regions);
  g_test_add_func ("/frames/grab/memory", test_grab_memory);
  g_test_add_func ("/frames/grab/at-end", test_grab_at_end);
  g_test_add_func ("/frames/callback/regions", test_callback_regions);
  g_test_add_func ("/frames/camera-without-region", test_camera_without_region);
  g_test_add_func ("/frames/sequence-and-times", test_sequence_and_times);
  g_test_add_func ("/frames/incomplete", test_incomplete_frames);
  g_test_add_func ("/frames/read-stamp", test_read_stamp);
  g_test_add_func ("/frames/hostile-descriptions", test_hostile_descriptions);
  g_test_add_func ("/frames/init-beyond-memory", test_init_beyond_memory);
  g_test_add_func ("/frames/recording-ends", test_recording_ends);
  g_test_add_func ("/frames/packed-sizes-agree", test_packed_sizes_agree);
  g_test_add_func ("/frames/pixel-formats", test_pixel_formats);
  g_test_add_func ("/frames/colour", test_colour_frames);

  return g_test_run ();
}
