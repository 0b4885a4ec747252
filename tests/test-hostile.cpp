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


/* ---- Frames of cameras, kept by a careless consumer ---- */

/* The replay camera's source: @pages 64 × 48 images, pixel (x, y) of page
 * p being x + 3 y + 17 p. */
struct PageSource
{
  ZelTestScratch scratch;
  std::string path = scratch.path ("pages.pgm");

  explicit PageSource (guint pages)
  {
    std::string bytes;

    for (guint page = 0; page < pages; page++)
      {
        bytes += "P5\n64 48\n255\n";
        for (guint y = 0; y < 48; y++)
          for (guint x = 0; x < 64; x++)
            bytes += (char) (x + 3 * y + 17 * page);
      }
    g_assert_true (g_file_set_contents (path.c_str (), bytes.data (), (gssize) bytes.size (), NULL));
  }
};

struct CameraCase
{
  const gchar *name;
  const gchar *camera;
  gboolean host_delivery;   /* the test camera's "host-delivery" */
};

static const CameraCase camera_cases[] = {
  { "mock", "mock", FALSE },
  { "replay", "replay", FALSE },
  { "test camera, the host's delivery", "testcam", TRUE },
  { "test camera, its own thread", "testcam", FALSE },
};

static ZelCamera *
open_case (const CameraCase &c,
           const PageSource &source)
{
  ZelCamera *camera = zel_test_open_camera (c.camera);

  if (g_str_equal (c.camera, "replay"))
    g_object_set (camera, "source", source.path.c_str (), "frame-rate", 1000.0f, "loop", TRUE,
                  NULL);
  else if (g_str_equal (c.camera, "testcam"))
    g_object_set (camera, "host-delivery", c.host_delivery, "frame-rate", 1000.0f, NULL);
  else
    g_object_set (camera, "frame-rate", 100.0f, NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  return camera;
}

/* The pixels of @frame's rows, without what lies between them. */
static std::vector<guint8>
rows_of (const ZelFrame *frame)
{
  const gsize row = zel_frame_get_row_size (frame);
  std::vector<guint8> rows;

  g_assert_nonnull (frame->data);
  for (guint y = 0; y < frame->height; y++)
    rows.insert (rows.end (), frame->data + y * frame->stride, frame->data + y * frame->stride + row);
  return rows;
}

/* What a callback kept: every frame up to @limit, with the pixels it saw;
 * and, when @drop_at is set, the camera that the callback drops at that
 * frame (the callback holds its last reference). */
struct Keeper
{
  std::mutex lock;
  std::vector<ZelFrame *> frames;
  std::vector<std::vector<guint8>> rows;
  std::atomic<guint> seen { 0 };
  guint limit = G_MAXUINT;
  guint drop_at = 0;
  std::atomic<ZelCamera *> owned { NULL };
  std::atomic<bool> dropped { false };
  std::set<const guint8 *> addresses;   /* of every frame seen */

  static void
  on_frame (ZelCamera *camera,
            ZelFrame  *frame,
            gpointer   data)
  {
    auto *self = static_cast<Keeper *> (data);
    const guint n = self->seen++;

    (void) camera;
    {
      std::lock_guard<std::mutex> hold (self->lock);
      self->addresses.insert (frame->data);
      if (self->frames.size () < self->limit)
        {
          self->frames.push_back (zel_frame_keep (frame));
          self->rows.push_back (rows_of (frame));
        }
    }
    if (self->drop_at != 0 && n + 1 == self->drop_at)
      {
        ZelCamera *owned = self->owned.exchange (NULL);
        if (owned != NULL)
          {
            g_object_unref (owned);
            self->dropped = true;
          }
      }
  }

  /* Lets go of the frames on threads of their own, each checked first. */
  void
  release_elsewhere ()
  {
    std::lock_guard<std::mutex> hold (lock);
    std::vector<std::thread> threads;
    std::atomic<guint> changed { 0 };

    for (guint t = 0; t < 4; t++)
      threads.emplace_back ([&, t] {
        for (gsize i = t; i < frames.size (); i += 4)
          {
            g_assert_nonnull (frames[i]);
            if (rows_of (frames[i]) != rows[i])
              changed++;
            zel_frame_unref (frames[i]);
          }
      });
    for (auto &thread : threads)
      thread.join ();
    g_assert_cmpuint (changed.load (), ==, 0);
    frames.clear ();
    rows.clear ();
  }
};

/* Many recordings, each of whose first frames a callback keeps: they
 * outlive their recordings, the rounds after them and the camera, with
 * the pixels they had, and go on threads that are not the camera's. */
static void
test_kept_across_rounds (void)
{
  constexpr guint ROUNDS = 12, KEPT_EACH = 3;
  PageSource source (5);

  for (const auto &c : camera_cases)
    {
      g_test_message ("%s", c.name);
      Keeper keeper;
      ZelCamera *camera = open_case (c, source);

      g_assert_true (zel_camera_set_frame_callback (camera, Keeper::on_frame, &keeper, NULL, NULL));
      for (guint round = 0; round < ROUNDS; round++)
        {
          keeper.limit = (round + 1) * KEPT_EACH;
          const guint before = keeper.seen.load ();
          g_assert_true (zel_camera_start_recording (camera, NULL));
          zel_test_wait_until ([&] { return keeper.seen.load () >= before + KEPT_EACH + 1; });
          g_assert_true (zel_camera_stop_recording (camera, NULL));
        }
      g_object_unref (camera);
      g_assert_cmpuint (keeper.frames.size (), ==, ROUNDS * KEPT_EACH);
      keeper.release_elsewhere ();
    }
}

/* A camera dropped from inside its frame callback, its last reference,
 * while the callback keeps frames: the frames live on, unchanged, and go
 * on another thread once the camera is gone. */
static void
test_drop_in_callback_while_kept (void)
{
  PageSource source (5);

  for (const auto &c : camera_cases)
    {
      g_test_message ("%s", c.name);
      Keeper keeper;
      ZelCamera *camera = open_case (c, source);

      keeper.drop_at = 6;
      keeper.owned = camera;
      g_assert_true (zel_camera_set_frame_callback (camera, Keeper::on_frame, &keeper, NULL, NULL));
      g_assert_true (zel_camera_start_recording (camera, NULL));
      zel_test_wait_until ([&] { return keeper.dropped.load (); });
      /* No callback after the drop. */
      g_usleep (20000);
      g_assert_cmpuint (keeper.seen.load (), ==, 6);
      keeper.release_elsewhere ();
    }
}

/* A callback that keeps nothing leaves the camera's memory as it was: the
 * frames come from a few buffers, reused; one that keeps frames holds one
 * buffer each, and no more. */
static void
test_pool_bounded (void)
{
  PageSource source (5);
  const CameraCase pooled[] = {
    { "replay", "replay", FALSE },
    { "test camera, the host's delivery", "testcam", TRUE },
  };

  for (const auto &c : pooled)
    {
      g_test_message ("%s", c.name);
      g_autoptr (ZelCamera) camera = open_case (c, source);
      Keeper none, some;

      none.limit = 0;
      g_assert_true (zel_camera_set_frame_callback (camera, Keeper::on_frame, &none, NULL, NULL));
      g_assert_true (zel_camera_start_recording (camera, NULL));
      zel_test_wait_until ([&] { return none.seen.load () >= 200; });
      g_assert_true (zel_camera_stop_recording (camera, NULL));
      g_assert_cmpuint (none.addresses.size (), <=, 5);

      some.limit = 40;
      g_assert_true (zel_camera_set_frame_callback (camera, Keeper::on_frame, &some, NULL, NULL));
      g_assert_true (zel_camera_start_recording (camera, NULL));
      zel_test_wait_until ([&] { return some.seen.load () >= 200; });
      g_assert_true (zel_camera_stop_recording (camera, NULL));
      g_assert_cmpuint (some.frames.size (), ==, 40);
      std::set<const guint8 *> kept;
      for (ZelFrame *frame : some.frames)
        kept.insert (frame->data);
      g_assert_cmpuint (kept.size (), ==, 40);
      g_assert_cmpuint (some.addresses.size (), <=, 40 + 5);
      some.release_elsewhere ();
    }
}

/* A PGM of @width × @height at @maxval: sample (x, y) is x + 3 y, times
 * 7 in 16 bits. */
static std::string
write_pgm (const ZelTestScratch &scratch,
           const char           *name,
           guint                 width,
           guint                 height,
           guint                 maxval)
{
  std::string bytes = "P5\n" + std::to_string (width) + " " + std::to_string (height) + "\n" +
                      std::to_string (maxval) + "\n";
  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++)
      {
        const guint value = maxval > 255 ? (x + 3 * y) * 7 : (x + 3 * y) % 256;
        if (maxval > 255)
          bytes += (char) (value >> 8);
        bytes += (char) (value & 0xff);
      }
  const std::string path = scratch.path (name);
  g_assert_true (g_file_set_contents (path.c_str (), bytes.data (), (gssize) bytes.size (), NULL));
  return path;
}

/* Frames kept from a recording keep their size, place, format and pixels
 * when the next recording records another region of a source of another
 * size and format; the new recording's frames have the new ones. Through
 * the callback and through grabs into the frame's own memory. */
static void
test_region_and_format_change (void)
{
  ZelTestScratch scratch;
  const std::string small16 = write_pgm (scratch, "small16.pgm", 40, 30, 4000);
  const std::string large8 = write_pgm (scratch, "large8.pgm", 64, 48, 255);
  struct Setting
  {
    const std::string &source;
    guint x, y, width, height;
    ZelPixelFormat format;
  };
  const Setting settings[] = {
    { large8, 0, 0, 64, 48, ZEL_PIXEL_FORMAT_MONO8 },
    { small16, 4, 2, 20, 10, ZEL_PIXEL_FORMAT_MONO16 },
    { large8, 8, 4, 32, 16, ZEL_PIXEL_FORMAT_MONO8 },
    { small16, 0, 0, 40, 30, ZEL_PIXEL_FORMAT_MONO16 },
    { large8, 1, 1, 63, 47, ZEL_PIXEL_FORMAT_MONO8 },
  };

  for (const gboolean asynchronous : { (gboolean) TRUE, (gboolean) FALSE })
    {
      g_test_message (asynchronous ? "the callback" : "grabs of new frames");
      g_autoptr (ZelCamera) camera = zel_test_open_camera ("replay");
      std::vector<ZelFrame *> kept;
      std::vector<std::vector<guint8>> rows;
      Keeper keeper;

      g_object_set (camera, "frame-rate", 1000.0f, "loop", TRUE, "transfer-asynchronously",
                    asynchronous, NULL);
      if (asynchronous)
        g_assert_true (zel_camera_set_frame_callback (camera, Keeper::on_frame, &keeper, NULL,
                                                      NULL));
      for (guint i = 0; i < G_N_ELEMENTS (settings); i++)
        {
          const Setting &s = settings[i];

          g_object_set (camera, "roi-x0", 0u, "roi-y0", 0u, "roi-width", 1u, "roi-height", 1u,
                        NULL);
          g_object_set (camera, "source", s.source.c_str (), NULL);
          g_object_set (camera, "roi-width", s.width, "roi-height", s.height, NULL);
          g_object_set (camera, "roi-x0", s.x, "roi-y0", s.y, NULL);
          keeper.limit = i + 1;
          g_assert_true (zel_camera_start_recording (camera, NULL));
          if (asynchronous)
            zel_test_wait_until ([&] {
              std::lock_guard<std::mutex> hold (keeper.lock);
              return keeper.frames.size () == i + 1;
            });
          else
            {
              g_autoptr (GError) error = NULL;
              ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);
              g_assert_no_error (error);
              kept.push_back (frame);
              rows.push_back (rows_of (frame));
            }
          g_assert_true (zel_camera_stop_recording (camera, NULL));
        }
      if (asynchronous)
        {
          std::lock_guard<std::mutex> hold (keeper.lock);
          kept = keeper.frames;
          rows = keeper.rows;
          keeper.frames.clear ();
        }
      g_clear_object (&camera);

      g_assert_cmpuint (kept.size (), ==, G_N_ELEMENTS (settings));
      for (guint i = 0; i < G_N_ELEMENTS (settings); i++)
        {
          const Setting &s = settings[i];
          const ZelFrame *frame = kept[i];

          g_test_message ("recording %u", i);
          g_assert_cmpuint (frame->width, ==, s.width);
          g_assert_cmpuint (frame->height, ==, s.height);
          g_assert_cmpint (frame->format, ==, s.format);
          g_assert_cmpuint (frame->x, ==, s.x);
          g_assert_cmpuint (frame->y, ==, s.y);
          g_assert_cmpuint (frame->size, >=,
                            (s.height - 1) * frame->stride + zel_frame_get_row_size (frame));
          g_assert_true (rows_of (frame) == rows[i]);
          for (guint y = 0; y < frame->height; y++)
            for (guint x = 0; x < frame->width; x++)
              {
                const guint value = (x + s.x) + 3 * (y + s.y);
                if (s.format == ZEL_PIXEL_FORMAT_MONO8)
                  g_assert_cmpuint (frame->data[y * frame->stride + x], ==, value % 256);
                else
                  g_assert_cmpuint (((const guint16 *) (frame->data + y * frame->stride))[x], ==,
                                    value * 7);
              }
          zel_frame_unref (kept[i]);
        }
    }
}

/* ---- The end of a recording, met by its handlers and other threads ---- */

/* What the handlers of one camera saw, in order: "ended" for each
 * "recording-ended", "on" and "off" for each notification of
 * "is-recording". */
struct EndLog
{
  std::mutex lock;
  std::vector<std::string> events;
  std::atomic<guint> ends { 0 };
  std::atomic<bool> in_handler { false };
  /* What the handler does. */
  guint block_us = 0;
  bool stop_inside = false;
  std::atomic<ZelCamera *> drop { NULL };   /* a reference the handler drops */
  std::atomic<int> stop_result { -1 };

  void
  log (const char *what)
  {
    std::lock_guard<std::mutex> hold (lock);
    events.push_back (what);
  }

  /* Every recording's end once, before the notification of its end. */
  void
  assert_ends (guint recordings)
  {
    std::lock_guard<std::mutex> hold (lock);
    std::string all;
    for (const auto &event : events)
      all += event + " ";
    g_test_message ("events: %s", all.c_str ());

    std::string expected;
    for (guint i = 0; i < recordings; i++)
      expected += "on ended off ";
    g_assert_cmpstr (all.c_str (), ==, expected.c_str ());
    g_assert_cmpuint (ends.load (), ==, recordings);
  }

  static void
  on_ended (ZelCamera    *camera,
            const GError *reason,
            gpointer      data)
  {
    auto *self = static_cast<EndLog *> (data);

    (void) reason;
    self->in_handler = true;
    self->log ("ended");
    g_assert_true (zel_camera_is_recording (camera));
    if (self->block_us > 0)
      g_usleep (self->block_us);
    if (self->stop_inside)
      {
        g_autoptr (GError) error = NULL;
        self->stop_result = zel_camera_stop_recording (camera, &error);
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
      }
    self->ends++;
    if (ZelCamera *drop = self->drop.exchange (NULL))
      g_object_unref (drop);
    self->in_handler = false;
  }

  static void
  on_notify (ZelCamera  *camera,
             GParamSpec *pspec,
             gpointer    data)
  {
    (void) pspec;
    static_cast<EndLog *> (data)->log (zel_camera_is_recording (camera) ? "on" : "off");
  }

  void
  connect (ZelCamera *camera)
  {
    g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), this);
    g_signal_connect (camera, "notify::is-recording", G_CALLBACK (on_notify), this);
  }
};

/* The cameras that end a recording by themselves, after a few frames. */
struct EndCase
{
  const char *name;
  const char *camera;
  gboolean host_delivery;
};

/* (The test camera's recordings on the host's delivery end only when
 * synchronous.) */
static const EndCase end_cases[] = {
  { "replay at the end of its source, the host's delivery", "replay", FALSE },
  { "test camera, its own thread", "testcam", FALSE },
};

static ZelCamera *
open_end_case (const EndCase    &c,
               const PageSource &source)
{
  ZelCamera *camera = zel_test_open_camera (c.camera);

  if (g_str_equal (c.camera, "replay"))
    g_object_set (camera, "source", source.path.c_str (), "frame-rate", 1000.0f, "loop", FALSE,
                  NULL);
  else
    g_object_set (camera, "host-delivery", c.host_delivery, "frame-rate", 1000.0f, "frames", 3u,
                  NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  return camera;
}

/* A recording that the camera ends, whose handler stops it (refused: it
 * is ending), blocks a while, or drops the camera's last reference: one
 * end each, before the notification, and the camera records again. */
static void
test_end_handlers (void)
{
  PageSource source (3);
  enum Action { STOP, BLOCK, DROP };
  const struct
  {
    const char *name;
    Action action;
  } actions[] = {
    { "the handler stops", STOP },
    { "the handler blocks", BLOCK },
    { "the handler drops the camera", DROP },
  };

  for (const auto &c : end_cases)
    for (const auto &a : actions)
      {
        g_test_message ("%s, %s", c.name, a.name);
        EndLog log;
        ZelCamera *camera = open_end_case (c, source);

        log.connect (camera);
        log.stop_inside = a.action == STOP;
        log.block_us = a.action == BLOCK ? 30000 : 0;
        const guint rounds = a.action == DROP ? 1 : 3;
        for (guint round = 0; round < rounds; round++)
          {
            if (a.action == DROP)
              log.drop = camera;
            g_assert_true (zel_camera_start_recording (camera, NULL));
            zel_test_wait_until ([&] { return log.ends.load () == round + 1; });
            if (a.action == DROP)
              break;
            /* Once the handlers are done, the camera is idle; the
             * notification of its end follows on the camera's thread. */
            zel_test_wait_until ([&] { return !zel_camera_is_recording (camera); });
            zel_test_wait_until ([&] {
              std::lock_guard<std::mutex> hold (log.lock);
              return log.events.size () == 3 * (round + 1);
            });
          }
        if (a.action == DROP)
          zel_test_wait_until ([&] {
            std::lock_guard<std::mutex> hold (log.lock);
            return log.events.size () == 3;
          });
        else
          g_object_unref (camera);
        log.assert_ends (rounds);
        if (a.action == STOP)
          g_assert_cmpint (log.stop_result.load (), ==, FALSE);
      }
}

/* Stops that meet: of two threads at once, while the camera ends the
 * recording by itself, and a drop of the camera while the handler of an
 * end runs. One end each time, before the notification. */
static void
test_ends_that_meet (void)
{
  PageSource source (3);

  for (const auto &c : camera_cases)
    {
      g_test_message ("%s: two stops at once", c.name);
      EndLog log;
      g_autoptr (ZelCamera) camera = open_case (c, source);
      Keeper keeper;

      keeper.limit = 0;
      log.connect (camera);
      g_assert_true (zel_camera_set_frame_callback (camera, Keeper::on_frame, &keeper, NULL, NULL));
      for (guint round = 0; round < 10; round++)
        {
          const guint before = keeper.seen.load ();
          g_assert_true (zel_camera_start_recording (camera, NULL));
          zel_test_wait_until ([&] { return keeper.seen.load () > before; });
          std::atomic<guint> stopped { 0 };
          std::vector<std::thread> stoppers;
          for (guint t = 0; t < 2; t++)
            stoppers.emplace_back ([&] {
              if (zel_camera_stop_recording (camera, NULL))
                stopped++;
            });
          for (auto &thread : stoppers)
            thread.join ();
          g_assert_cmpuint (stopped.load (), ==, 1);
          g_assert_false (zel_camera_is_recording (camera));
        }
      log.assert_ends (10);
    }

  for (const auto &c : end_cases)
    {
      g_test_message ("%s: a drop while the handler runs", c.name);
      EndLog log;
      ZelCamera *camera = open_end_case (c, source);

      log.connect (camera);
      log.block_us = 50000;
      g_assert_true (zel_camera_start_recording (camera, NULL));
      zel_test_wait_until ([&] { return log.in_handler.load () || log.ends.load () > 0; });
      g_object_unref (camera);
      zel_test_wait_until ([&] {
        std::lock_guard<std::mutex> hold (log.lock);
        return log.events.size () == 3;
      });
      log.assert_ends (1);
    }

  for (const auto &c : end_cases)
    {
      g_test_message ("%s: a stop while the camera ends", c.name);
      EndLog log;
      g_autoptr (ZelCamera) camera = open_end_case (c, source);

      log.connect (camera);
      log.block_us = 20000;
      for (guint round = 0; round < 5; round++)
        {
          g_assert_true (zel_camera_start_recording (camera, NULL));
          g_usleep (round * 1000);
          zel_camera_stop_recording (camera, NULL);
          zel_test_wait_until ([&] { return !zel_camera_is_recording (camera); });
          zel_test_wait_until ([&] {
            std::lock_guard<std::mutex> hold (log.lock);
            return log.events.size () == 3 * (round + 1);
          });
        }
      log.assert_ends (5);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/hostile/frame/wrapped-layouts", test_wrapped_layouts);
  g_test_add_func ("/hostile/frame/set-layout-past-memory", test_set_layout_past_memory);
  g_test_add_func ("/hostile/frame/shared-threads", test_shared_frame_threads);
  g_test_add_func ("/hostile/kept/across-rounds", test_kept_across_rounds);
  g_test_add_func ("/hostile/kept/drop-in-callback", test_drop_in_callback_while_kept);
  g_test_add_func ("/hostile/kept/pool-bounded", test_pool_bounded);
  g_test_add_func ("/hostile/kept/region-and-format-change", test_region_and_format_change);
  g_test_add_func ("/hostile/ended/handlers", test_end_handlers);
  g_test_add_func ("/hostile/ended/ends-that-meet", test_ends_that_meet);

  return g_test_run ();
}
