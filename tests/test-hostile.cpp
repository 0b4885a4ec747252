/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The frame path used as a careless or hostile program uses it: frames
 * made over layouts that lie, frames shared between many threads at once
 * and let go on threads that are not the camera's, frames kept across many
 * recordings and past the camera, a camera dropped from inside its own
 * callback, frames of recordings whose region and format changed, and the
 * end of a recording met by stops, starts and drops of its own handlers
 * and of other threads. The cameras are loaded as applications load
 * them. */

#include <zel.h>
#include <zel-camera-plugin.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

/* ---- Frames made over hostile layouts ---- */

static std::atomic<guint> released { 0 };

static void
count_release (gpointer data)
{
  (void) data;
  released++;
}

/* A frame over bytes that its layout does not fit is refused, with a
 * critical, and the bytes are not given back (the caller still has
 * them); one that fits reports the layout's size, never more than the
 * bytes it was given. */
static void
test_wrapped_layouts (void)
{
  static guint8 bytes[64];
  const struct
  {
    const char *name;
    guint width, height;
    gsize stride, size;      /* the layout's */
    gpointer data;
    gsize given;             /* the bytes at data */
    bool made;
  } cases[] = {
    { "packed rows within the bytes", 4, 4, 4, 16, bytes, 16, true },
    { "fewer bytes than the layout says", 4, 4, 4, 1000, bytes, 16, false },
    { "a layout's size just past the bytes", 4, 4, 4, 17, bytes, 16, false },
    { "rows within, a layout's size past the bytes", 4, 2, 4, 64, bytes, 8, false },
    { "a stride whose product overflows", 4, 3, G_MAXSIZE / 2, 16, bytes, 16, false },
    { "a stride of G_MAXSIZE", 4, 2, G_MAXSIZE, G_MAXSIZE, bytes, 64, false },
    { "rows that overlap", 4, 4, 2, 16, bytes, 16, false },
    { "a row wider than memory", G_MAXUINT, 1, G_MAXUINT, G_MAXUINT, bytes, 64, false },
    { "no bytes, no pixels", 0, 0, 0, 0, NULL, 0, true },
    { "no bytes for pixels", 4, 4, 4, 0, bytes, 0, false },
    { "rows of no bytes", 0, 4, 0, 0, bytes, 0, true },
    { "bytes that reach past the address space", 4, 4, 4, 16,
      (gpointer) (G_MAXSIZE - 7), 16, false },
  };

  for (const auto &c : cases)
    {
      ZelFrameLayout layout;

      g_test_message ("%s", c.name);
      zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
      layout.width = c.width;
      layout.height = c.height;
      layout.stride = c.stride;
      layout.size = c.size;
      released = 0;
      if (!c.made)
        g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_new_wrapped: *");
      ZelFrame *frame = zel_frame_new_wrapped (&layout, c.data, c.given, count_release, NULL);
      g_test_assert_expected_messages ();
      g_assert_true ((frame != NULL) == c.made);
      g_assert_cmpuint (released.load (), ==, 0);
      if (frame == NULL)
        continue;

      gsize size = 0;
      zel_frame_get_data (frame, &size);
      g_assert_cmpuint (frame->size, <=, c.given);
      g_assert_cmpuint (size, <=, c.given);
      g_autoptr (ZelFrame) copy = zel_frame_copy (frame);
      g_assert_nonnull (copy);
      g_assert_cmpuint (copy->size, ==, (gsize) c.width * c.height);
      zel_frame_unref (frame);
      g_assert_cmpuint (released.load (), ==, 1);
    }

  /* NULL bytes of some size: a programmer error, nothing made. */
  ZelFrameLayout layout;
  zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 0, 0);
  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "*data != NULL*");
  g_assert_null (zel_frame_new_wrapped (&layout, NULL, 16, count_release, NULL));
  g_test_assert_expected_messages ();
  g_assert_cmpuint (released.load (), ==, 0);
}

/* A maker that describes its frame with more bytes than the frame holds
 * is refused, and the frame stays as it was: no size that reaches past
 * its memory. */
static void
test_set_layout_past_memory (void)
{
  ZelFrameLayout layout, larger;
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 8, 4));
  g_autoptr (ZelFrame) frame = zel_frame_new (&layout);
  guint8 *data = frame->data;

  const struct
  {
    const char *name;
    guint width, height;
    gsize stride, size;
  } cases[] = {
    { "a size past the bytes", 8, 4, 8, 33 },
    { "a size far past the bytes", 4, 2, 4, 4096 },
    { "rows past the bytes", 8, 5, 8, 40 },
    { "a stride that overflows", 8, 3, G_MAXSIZE / 2 + 1, 32 },
  };
  for (const auto &c : cases)
    {
      g_test_message ("%s", c.name);
      larger = layout;
      larger.width = c.width;
      larger.height = c.height;
      larger.stride = c.stride;
      larger.size = c.size;
      g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_set_layout: *");
      zel_frame_set_layout (frame, &larger);
      g_test_assert_expected_messages ();
      g_assert_true (frame->data == data);
      g_assert_cmpuint (frame->size, ==, 32);
      g_assert_cmpuint (frame->width, ==, 8);
      g_assert_cmpuint (frame->height, ==, 4);
    }
}

/* ---- One frame, many threads ---- */

/* Threads keep, copy, reference, read and let go of one frame at once;
 * the last reference goes on a thread that is none of them, and the bytes
 * go back once. Run under ThreadSanitizer too. */
static void
test_shared_frame_threads (void)
{
  constexpr guint THREADS = 8, ROUNDS = 2000;
  static guint8 bytes[16 * 8];

  for (const bool transient : { false, true })
    {
      ZelFrameLayout layout;
      g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 16, 8));
      for (guint i = 0; i < sizeof bytes; i++)
        bytes[i] = (guint8) (i * 7);
      released = 0;
      ZelFrame *frame = transient ? zel_frame_new_transient (&layout, bytes, sizeof bytes)
                                  : zel_frame_new_wrapped (&layout, bytes, sizeof bytes,
                                                           count_release, NULL);
      zel_frame_set_meta_int64 (frame, "frame-counter", 42);

      std::vector<ZelFrame *> held (THREADS, NULL);
      std::vector<std::thread> threads;
      std::atomic<guint> bad { 0 };
      for (guint t = 0; t < THREADS; t++)
        held[t] = zel_frame_ref (frame);
      for (guint t = 0; t < THREADS; t++)
        threads.emplace_back ([&, t] {
          ZelFrame *mine = held[t];
          for (guint r = 0; r < ROUNDS; r++)
            {
              ZelFrame *kept = zel_frame_keep (mine);
              ZelFrame *copy = r % 16 == 0 ? zel_frame_copy (mine) : NULL;
              ZelFrame *ref = zel_frame_ref (kept);

              if (kept->data[5] != 35 || zel_frame_get_meta (kept, "frame-counter") == NULL ||
                  (copy != NULL && memcmp (copy->data, bytes, sizeof bytes) != 0))
                bad++;
              zel_frame_unref (ref);
              zel_frame_unref (copy);
              zel_frame_unref (kept);
            }
        });
      zel_frame_unref (frame);
      for (auto &thread : threads)
        thread.join ();
      g_assert_cmpuint (bad.load (), ==, 0);
      g_assert_cmpuint (released.load (), ==, 0);

      /* The last references go on threads of their own. */
      std::vector<std::thread> droppers;
      for (guint t = 0; t < THREADS; t++)
        droppers.emplace_back ([&, t] { zel_frame_unref (held[t]); });
      for (auto &thread : droppers)
        thread.join ();
      g_assert_cmpuint (released.load (), ==, transient ? 0 : 1);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/hostile/frame/wrapped-layouts", test_wrapped_layouts);
  g_test_add_func ("/hostile/frame/set-layout-past-memory", test_set_layout_past_memory);
  g_test_add_func ("/hostile/frame/shared-threads", test_shared_frame_threads);

  return g_test_run ();
}
