/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-test.h"

#include <string.h>

#include <vector>

constexpr gsize WIDTH = 640;
constexpr gsize HEIGHT = 480;
constexpr gsize FRAME_SIZE = WIDTH * HEIGHT;

using Frame = std::vector<guint8>;

/* The frame a grab should give: the copied bytes, with the eight digits
 * of the number drawn over them straight from the font's drawing. */
static Frame
expected_frame (const Frame &copied,
                const gchar *digits)
{
  Frame frame = copied;

  g_assert_cmpuint (strlen (digits), ==, 8);
  for (guint position = 0; position < 8; position++)
    for (guint r = 0; r < 5; r++)
      for (guint c = 0; c < 4; c++)
        {
          guint digit = digits[position] - '0';
          gchar pixel = zel_stamp_font_drawing[r][digit * 5 + c];

          frame[(10 + r) * WIDTH + 10 + position * 5 + c] = pixel == '#' ? 0xFF : 0x00;
        }

  return frame;
}

static gsize
count_lit (const guint8 *frame)
{
  gsize lit = 0;

  for (gsize i = 0; i < FRAME_SIZE; i++)
    lit += frame[i] == 0xFF;
  return lit;
}

static void
assert_frame_equal (const guint8 *frame,
                    const Frame  &expected)
{
  for (gsize i = 0; i < FRAME_SIZE; i++)
    if (frame[i] != expected[i])
      g_error ("byte %" G_GSIZE_FORMAT " (row %" G_GSIZE_FORMAT ", column %" G_GSIZE_FORMAT
               ") is 0x%02x, expected 0x%02x", i, i / WIDTH, i % WIDTH, frame[i], expected[i]);
}

static ZelCamera *
open_recording_camera (void)
{
  ZelCamera *camera = zel_test_open_mock ();

  g_assert_true (zel_camera_start_recording (camera, NULL));
  return camera;
}

static void
test_stamp_counters (void)
{
  const struct
  {
    guint32 counter;
    const gchar *shown;
    guint32 next;
  } cases[] = {
    { 0, "00000000", 1 },
    { 11, "00000011", 12 },
    { 12345678, "12345678", 12345679 },
    { 99999999, "99999999", 100000000 },
    /* Past eight digits the stamp shows the lower eight. */
    { 100000000, "00000000", 100000001 },
    { 4294967295u, "94967295", 0 },
  };
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  const Frame blank (FRAME_SIZE, 0);

  for (const auto &c : cases)
    {
      g_autofree guint8 *frame = NULL;

      g_test_message ("counter %u", c.counter);
      priv->frame_counter = c.counter;
      g_assert_true (zel_camera_grab (camera, (gpointer *) &frame, NULL));
      assert_frame_equal (frame, expected_frame (blank, c.shown));
      g_assert_cmpuint (priv->frame_counter, ==, c.next);
    }
}

static void
test_stamp_lit_bytes (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  g_autofree guint8 *frame = NULL;

  /* A new camera's first frame: eight zeros of ten lit bytes each on a
   * blank frame. */
  g_assert_true (zel_camera_grab (camera, (gpointer *) &frame, NULL));
  g_assert_cmpuint (count_lit (frame), ==, 80);
  for (gsize i = 0; i < FRAME_SIZE; i++)
    g_assert_true (frame[i] == 0xFF || frame[i] == 0x00);

  zel_test_mock_private (camera)->frame_counter = 12345678;
  g_assert_true (zel_camera_grab (camera, (gpointer *) &frame, NULL));
  g_assert_cmpuint (count_lit (frame), ==, 74);
}

/* The mock camera's frames, byte for byte, as it has always drawn them:
 * a digest of each, on a blank frame and on one that its internal buffer
 * fills, at counters that show each digit and the wrap past eight. */
static void
test_stamp_digests (void)
{
  const struct
  {
    guint32 counter;
    bool patterned;      /* the internal buffer holds byte i % 251 */
    const gchar *sha256;
  } cases[] = {
    { 0, false, "67dc4993b565980e3502f08bfcd5849197d5c8a846832bdc9da5a308bbd5b9bd" },
    { 7, false, "559077820a8c8d3790e7ded1a98d9e582e188cc90e27463637236168ca40d48b" },
    { 1234567, false, "371cf5e45321b35db2397e7b77bf14d5c667edef033608e0eaba987af73ff404" },
    { 89012345, false, "163df8ea3b18a9510bc689468f694870112dcca21b46dd5e44654da991f62547" },
    { 99999999, false, "2eb104b30f8cd282260f9cf19bf9675b03d18d7b59713cdac9e7616e814a4a98" },
    { 100000000, false, "67dc4993b565980e3502f08bfcd5849197d5c8a846832bdc9da5a308bbd5b9bd" },
    { 4294967295u, false, "83c4f176dedad7b7ca363d1ac4e100f5971ee0d074d0478e5846e7b441a32c64" },
    { 0, true, "edcaa708d43417085aa9dabc8fc4e24d04a60280645543f637d1898e0874371e" },
    { 56789012, true, "61a5e0fafb528e6c30de41c69da8aff3f5024727d926c0c58ab1ba175f444a10" },
  };
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  for (const auto &c : cases)
    {
      Frame frame (FRAME_SIZE, 0x5A);
      gpointer data = frame.data ();

      g_test_message ("counter %u%s", c.counter, c.patterned ? ", patterned" : "");
      for (gsize i = 0; i < FRAME_SIZE; i++)
        priv->frame_buffer[i] = c.patterned ? (guint8) (i % 251) : 0;
      priv->frame_counter = c.counter;
      g_assert_true (zel_camera_grab (camera, &data, NULL));
      g_autofree gchar *digest =
        g_compute_checksum_for_data (G_CHECKSUM_SHA256, frame.data (), FRAME_SIZE);
      g_assert_cmpstr (digest, ==, c.sha256);
    }
}

/* The stamp module, on memory of its own: what it draws reads back, in 8
 * and 16 bits, the host's zel_frame_read_stamp() reading as it does;
 * it writes the glyphs' pixels and nothing else, the gap columns and the
 * bytes past a row's end in a wider stride included; a frame too small or
 * of another format gets no stamp and reads as none. */
static void
test_stamp_draw_and_read (void)
{
  const struct
  {
    const gchar *name;
    ZelPixelFormat format;
    guint width, height;
    gsize stride, offset;   /* offset: from an aligned address */
    bool fits;
  } geometries[] = {
    { "8 bits, just large enough", ZEL_PIXEL_FORMAT_MONO8, 49, 15, 49, 0, true },
    { "8 bits, a wider stride", ZEL_PIXEL_FORMAT_MONO8, 64, 20, 71, 0, true },
    { "16 bits, just large enough", ZEL_PIXEL_FORMAT_MONO16, 49, 15, 98, 0, true },
    { "16 bits, an odd stride, an odd address", ZEL_PIXEL_FORMAT_MONO16, 64, 20, 137, 1, true },
    { "8 bits, a column short", ZEL_PIXEL_FORMAT_MONO8, 48, 20, 64, 0, false },
    { "8 bits, a row short", ZEL_PIXEL_FORMAT_MONO8, 64, 14, 64, 0, false },
    { "16 bits, a column short", ZEL_PIXEL_FORMAT_MONO16, 48, 20, 100, 0, false },
    { "16 bits, a row short", ZEL_PIXEL_FORMAT_MONO16, 64, 14, 128, 0, false },
    { "8 bits, a stride shorter than a row", ZEL_PIXEL_FORMAT_MONO8, 64, 20, 63, 0, false },
    { "a Bayer mosaic", ZEL_PIXEL_FORMAT_BAYER_RG8, 64, 20, 64, 0, false },
  };
  const struct
  {
    guint32 number;
    const gchar *shown;
  } numbers[] = {
    { 0, "00000000" },
    { 7, "00000007" },
    { 12345678, "12345678" },
    { 90817263, "90817263" },
    { 99999999, "99999999" },
    /* Past eight digits the lower eight. */
    { 100000000, "00000000" },
    { 4294967295u, "94967295" },
  };
  constexpr guint8 BACKGROUND = 0x5A;

  for (const auto &g : geometries)
    for (const auto &n : numbers)
      {
        const guint bytes = zel_pixel_format_get_bits_per_pixel (g.format) / 8;
        const gsize size = g.stride * g.height;
        std::vector<guint8> memory (g.offset + size, BACKGROUND);
        guint8 *const data = memory.data () + g.offset;
        const gint64 shown = g.fits ? g_ascii_strtoll (n.shown, NULL, 10) : -1;

        g_test_message ("%s: %u", g.name, n.number);
        g_assert_true (zel_stamp_draw (data, g.format, g.width, g.height, g.stride, n.number) ==
                       g.fits);

        /* Byte for byte: the glyphs straight from the font's drawing. */
        std::vector<guint8> expected (size, BACKGROUND);
        if (g.fits)
          for (guint position = 0; position < 8; position++)
            for (guint r = 0; r < 5; r++)
              for (guint c = 0; c < 4; c++)
                {
                  const guint digit = n.shown[position] - '0';
                  const gsize at = (10 + r) * g.stride + (10 + position * 5 + c) * bytes;

                  memset (expected.data () + at,
                          zel_stamp_font_drawing[r][digit * 5 + c] == '#' ? 0xFF : 0x00, bytes);
                }
        g_assert_cmpmem (data, size, expected.data (), size);

        /* Descriptions as they stand, also those that do not fit: the
         * fields of a frame over the bytes, set by hand. */
        auto describe = [&] (guint8 *first, gsize bytes_there) {
          ZelFrameLayout empty;
          zel_frame_layout_init (&empty, g.format, 0, 0);
          ZelFrame *view = zel_frame_new_wrapped (&empty, first, bytes_there, NULL, NULL);
          view->width = g.width;
          view->height = g.height;
          view->stride = g.stride;
          view->size = bytes_there;
          return view;
        };
        g_autoptr (ZelFrame) frame = describe (data, size);
        g_assert_cmpint (zel_stamp_read_frame (frame), ==, shown);
        g_assert_cmpint (zel_frame_read_stamp (frame), ==, shown);
        if (!g.fits)
          continue;
        if (bytes == 1 && g.stride == g.width)
          g_assert_cmpint (zel_stamp_read (data, g.width, g.height), ==, shown);

        /* The stamp's own rectangle, as a region of the sensor; a column
         * or a row less holds no stamp. */
        g_autoptr (ZelFrame) region = describe (data + 10 * g.stride + 10 * bytes,
                                                size - 10 * g.stride - 10 * bytes);
        region->x = region->y = 10;
        region->width = 39;
        region->height = 5;
        g_assert_cmpint (zel_frame_read_stamp (region), ==, shown);
        region->width--;
        g_assert_cmpint (zel_frame_read_stamp (region), ==, -1);
        region->width++;
        region->height--;
        g_assert_cmpint (zel_frame_read_stamp (region), ==, -1);

        /* A 16-bit pixel whose two bytes differ is not a glyph's. */
        if (bytes == 2)
          {
            data[10 * g.stride + 20 * 2] ^= 0x01;
            g_assert_cmpint (zel_frame_read_stamp (frame), ==, -1);
          }
      }
}

static void
test_twelfth_frame (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  g_autofree guint8 *frame = NULL;

  for (guint i = 0; i < 12; i++)
    g_assert_true (zel_camera_grab (camera, (gpointer *) &frame, NULL));
  assert_frame_equal (frame, expected_frame (Frame (FRAME_SIZE, 0), "00000011"));
}

static void
test_allocation_and_reuse (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  guint8 *frame = NULL;

  g_assert_cmpuint (zel_camera_get_frame_size (camera), ==, FRAME_SIZE);
  g_assert_true (zel_camera_grab (camera, (gpointer *) &frame, NULL));
  g_assert_nonnull (frame);
  guint8 *first = frame;
  /* The whole frame is there and writable. */
  memset (frame, 0x33, FRAME_SIZE);

  g_assert_true (zel_camera_grab (camera, (gpointer *) &frame, NULL));
  g_assert_true (frame == first);
  assert_frame_equal (frame, expected_frame (Frame (FRAME_SIZE, 0), "00000001"));
  g_free (frame);

  g_autoptr (GBytes) bytes = zel_test_grab_bytes (camera, NULL);
  g_assert_cmpuint (g_bytes_get_size (bytes), ==, FRAME_SIZE);
  assert_frame_equal ((const guint8 *) g_bytes_get_data (bytes, NULL),
                      expected_frame (Frame (FRAME_SIZE, 0), "00000002"));
}

/* Every byte of the caller's buffer is replaced by the internal buffer's,
 * the gap columns inside the stamp included. */
static void
test_copy_replaces_everything (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  Frame pattern (FRAME_SIZE);
  Frame frame (FRAME_SIZE, 0x5A);
  gpointer data = frame.data ();

  for (gsize i = 0; i < FRAME_SIZE; i++)
    pattern[i] = (guint8) (i % 251);
  memcpy (priv->frame_buffer, pattern.data (), FRAME_SIZE);

  zel_camera_grab (camera, &data, NULL);
  g_assert_true (data == frame.data ());
  assert_frame_equal (frame.data (), expected_frame (pattern, "00000000"));
}

/* Grabbing into the internal buffer itself: source and destination are
 * the same bytes. */
static void
test_copy_onto_itself (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  gpointer data = priv->frame_buffer;

  zel_camera_grab (camera, &data, NULL);
  g_assert_true (data == priv->frame_buffer);
  assert_frame_equal (priv->frame_buffer, expected_frame (Frame (FRAME_SIZE, 0), "00000000"));
}

static void
test_counter_across_recordings (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  g_autofree guint8 *frame = NULL;

  for (guint i = 0; i < 3; i++)
    zel_camera_grab (camera, (gpointer *) &frame, NULL);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_true (zel_camera_start_recording (camera, NULL));
  zel_camera_grab (camera, (gpointer *) &frame, NULL);
  assert_frame_equal (frame, expected_frame (Frame (FRAME_SIZE, 0), "00000003"));
}

/* The slot outside a recording has no internal buffer: a blank frame,
 * stamped, and the counter moves on. */
static void
test_grab_without_recording (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  Frame frame (FRAME_SIZE, 0x77);
  gpointer data = frame.data ();

  priv->frame_counter = 41;
  zel_test_mock_class ()->grab (camera, &data);
  assert_frame_equal (frame.data (), expected_frame (Frame (FRAME_SIZE, 0), "00000041"));
  g_assert_cmpuint (priv->frame_counter, ==, 42);
}

/* A region smaller than the frame: its bytes are copied, the rest of the
 * frame is blank, and nothing past the internal buffer is read. */
static void
test_small_region (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  const gsize region = 320 * 240;

  g_object_set (camera, "roi-width", 320u, "roi-height", 240u, NULL);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  memset (priv->frame_buffer, 0x11, region);

  Frame copied (FRAME_SIZE, 0);
  memset (copied.data (), 0x11, region);
  Frame frame (FRAME_SIZE, 0x99);
  gpointer data = frame.data ();
  zel_camera_grab (camera, &data, NULL);
  assert_frame_equal (frame.data (), expected_frame (copied, "00000000"));

  /* A region change during the recording does not resize its buffer. */
  g_object_set (camera, "roi-width", 640u, "roi-height", 480u, NULL);
  zel_camera_grab (camera, &data, NULL);
  assert_frame_equal (frame.data (), expected_frame (copied, "00000001"));
}

static void
test_preconditions (void)
{
  g_autoptr (ZelCamera) camera = open_recording_camera ();
  g_autoptr (ZelCamera) other = zel_test_other_camera_new ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  ZelCameraClass *mock_class = zel_test_mock_class ();
  gpointer data = NULL;

  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_grab: assertion 'data != NULL' failed");
  mock_class->grab (camera, NULL);
  g_test_assert_expected_messages ();
  g_assert_cmpuint (priv->frame_counter, ==, 0);

  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_grab: assertion 'ZEL_IS_MOCK_CAMERA(camera)' failed");
  mock_class->grab (other, &data);
  g_test_assert_expected_messages ();
  g_assert_null (data);

  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_grab: assertion 'ZEL_IS_MOCK_CAMERA(camera)' failed");
  mock_class->grab (NULL, &data);
  g_test_assert_expected_messages ();
  g_assert_null (data);
  g_assert_cmpuint (priv->frame_counter, ==, 0);

  /* The host checks its own arguments with the same wording. */
  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_camera_grab: assertion 'buffer != NULL' failed");
  g_assert_false (zel_camera_grab (camera, NULL, NULL));
  g_test_assert_expected_messages ();
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/grab/stamp/counters", test_stamp_counters);
  g_test_add_func ("/grab/stamp/lit-bytes", test_stamp_lit_bytes);
  g_test_add_func ("/grab/stamp/twelfth-frame", test_twelfth_frame);
  g_test_add_func ("/grab/stamp/digests", test_stamp_digests);
  g_test_add_func ("/grab/stamp/draw-and-read", test_stamp_draw_and_read);
  g_test_add_func ("/grab/allocation-and-reuse", test_allocation_and_reuse);
  g_test_add_func ("/grab/copy/replaces-everything", test_copy_replaces_everything);
  g_test_add_func ("/grab/copy/onto-itself", test_copy_onto_itself);
  g_test_add_func ("/grab/counter-across-recordings", test_counter_across_recordings);
  g_test_add_func ("/grab/without-recording", test_grab_without_recording);
  g_test_add_func ("/grab/small-region", test_small_region);
  g_test_add_func ("/grab/preconditions", test_preconditions);

  return g_test_run ();
}
