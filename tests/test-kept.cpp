/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Frames that a program keeps: frames kept in the frame callback outlive
 * the call, the recording and the camera, with their pixels as they were,
 * on every camera of the tree (a reference where the camera's memory
 * stays, a copy, once, where it needs it back); grabbed frames kept
 * across further grabs; grabs into the caller's memory; and the frame
 * calls themselves: frames of their own bytes or of borrowed ones, their
 * release, copies, keeps, per-frame values and layouts. The cameras are
 * loaded as applications load them. */

#include <zel.h>
#include <zel-camera-plugin.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* Frames kept at once, and frames that the camera makes after them. */
constexpr guint KEPT = 4, FURTHER = 8;

/* The replay camera's source: @pages 64 × 48 images, each of its own
 * pattern, in a folder of its own. */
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

/* A camera of the tree, set up to record asynchronously. */
struct CameraCase
{
  const gchar *name;
  const gchar *camera;
  gboolean host_delivery;   /* the test camera's "host-delivery" */
  bool referenced;          /* a keep is a reference: the camera's memory stays */
};

static const CameraCase camera_cases[] = {
  /* Its one buffer, which the next frame overwrites. */
  { "mock: transient frames, copied once", "mock", FALSE, false },
  /* The host's delivery thread, over buffers of the recording's pool. */
  { "replay: the host's delivery, a reference", "replay", FALSE, true },
  { "test camera on the host's delivery: a reference", "testcam", TRUE, true },
  /* Its own thread's one buffer. */
  { "test camera on its own thread: transient frames, copied once", "testcam", FALSE, false },
};

static ZelCamera *
open_case (const CameraCase &c,
           const PageSource &source)
{
  ZelCamera *camera = zel_test_open_camera (c.camera);

  if (g_str_equal (c.camera, "replay"))
    g_object_set (camera, "source", source.path.c_str (), "frame-rate", 1000.0f, NULL);
  else if (g_str_equal (c.camera, "testcam"))
    g_object_set (camera, "host-delivery", c.host_delivery, "frame-rate", 1000.0f, NULL);
  else
    g_object_set (camera, "frame-rate", 100.0f, NULL);
  return camera;
}

/* What the frame callback kept, and what it saw of each kept frame. */
struct Kept
{
  std::mutex lock;
  std::vector<ZelFrame *> frames;
  std::vector<std::vector<guint8>> rows;   /* as the callback saw them */
  std::vector<bool> same_frame;            /* the keep returned the frame itself */
  std::vector<bool> same_data;             /* ... or bytes at the same place */
  std::atomic<guint> count { 0 };

  ~Kept ()
  {
    for (ZelFrame *frame : frames)
      zel_frame_unref (frame);
  }
};

static void
keep_frame (ZelCamera *camera,
            ZelFrame  *frame,
            gpointer   user_data)
{
  auto *kept = static_cast<Kept *> (user_data);

  (void) camera;
  if (kept->count.load () < KEPT)
    {
      ZelFrame *own = zel_frame_keep (frame);
      std::lock_guard<std::mutex> hold (kept->lock);

      g_assert_nonnull (own);
      kept->frames.push_back (own);
      kept->rows.push_back (rows_of (frame));
      kept->same_frame.push_back (own == frame);
      kept->same_data.push_back (own->data == frame->data);
    }
  kept->count++;
}

/* Each kept frame holds the pixels that the callback saw, and the fields
 * of its number. */
static void
assert_kept (Kept             &kept,
             const CameraCase &c)
{
  std::lock_guard<std::mutex> hold (kept.lock);

  g_assert_cmpuint (kept.frames.size (), ==, KEPT);
  for (guint n = 0; n < KEPT; n++)
    {
      const ZelFrame *frame = kept.frames[n];
      const std::vector<guint8> rows = rows_of (frame);

      g_assert_cmpuint (frame->sequence, ==, n);
      g_assert_true (zel_frame_is_complete (frame));
      g_assert_cmpmem (rows.data (), rows.size (), kept.rows[n].data (), kept.rows[n].size ());
      for (guint other = 0; other < n; other++)
        g_assert_true (kept.frames[other]->data != frame->data);
      /* Frames that differ, where the camera draws them (the mock
       * camera's asynchronous frames are blank): a buffer that the camera
       * filled again would show. */
      if (n > 0 && !g_str_equal (c.camera, "mock"))
        g_assert_true (kept.rows[n] != kept.rows[n - 1]);
    }
}

/* A frame kept in the callback outlives the call, the recording and the
 * camera, its pixels unchanged while the camera records on; several are
 * kept at once. A camera whose memory stays gets a reference (the keep
 * returns the frame itself, no copy), one that needs its buffer back a
 * copy, which a further keep does not copy again. */
static void
test_callback_frames_kept (void)
{
  PageSource source (KEPT + 1);

  for (const CameraCase &c : camera_cases)
    {
      g_test_message ("%s", c.name);
      Kept kept;
      ZelCamera *camera = open_case (c, source);
      gpointer gone = camera;

      g_object_add_weak_pointer (G_OBJECT (camera), &gone);
      g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
      g_assert_true (zel_camera_set_frame_callback (camera, keep_frame, &kept, NULL, NULL));
      g_assert_true (zel_camera_start_recording (camera, NULL));
      /* The camera goes on, over the buffers it has. */
      zel_test_wait_until ([&] { return kept.count.load () >= KEPT + FURTHER; });
      assert_kept (kept, c);
      g_assert_true (zel_camera_stop_recording (camera, NULL));
      assert_kept (kept, c);

      for (guint n = 0; n < KEPT; n++)
        {
          g_assert_true (kept.same_frame[n] == c.referenced);
          g_assert_true (kept.same_data[n] == c.referenced);
        }

      /* The camera goes; the frames stay, and read as they were. */
      g_object_unref (camera);
      g_assert_null (gone);
      assert_kept (kept, c);

      /* Kept once, a frame is not copied again. */
      for (ZelFrame *frame : kept.frames)
        {
          ZelFrame *again = zel_frame_keep (frame);

          g_assert_true (again == frame);
          zel_frame_unref (again);
        }
    }
}

/* Frames of zel_camera_grab_new_frame() kept across further grabs keep
 * their bytes, each its own, also once the recording and the camera are
 * gone. */
static void
test_grabbed_frames_kept (void)
{
  PageSource source (KEPT + 1);

  for (const gchar *name : { "mock", "replay", "testcam" })
    {
      g_test_message ("%s", name);
      g_autoptr (ZelCamera) camera = zel_test_open_camera (name);
      g_autoptr (GError) error = NULL;
      std::vector<ZelFrame *> frames;
      std::vector<std::vector<guint8>> rows;

      if (g_str_equal (name, "replay"))
        g_object_set (camera, "source", source.path.c_str (), NULL);
      g_assert_true (zel_camera_start_recording (camera, &error));
      for (guint n = 0; n < KEPT; n++)
        {
          ZelFrame *frame = zel_camera_grab_new_frame (camera, NULL, &error);

          g_assert_no_error (error);
          g_assert_nonnull (frame);
          g_assert_cmpuint (frame->sequence, ==, n);
          frames.push_back (frame);
          rows.push_back (rows_of (frame));
          for (guint other = 0; other < n; other++)
            g_assert_true (frames[other]->data != frame->data);
          if (n > 0)
            g_assert_true (rows[n] != rows[n - 1]);
        }
      /* Further grabs, each let go of at once: their buffers go round. */
      for (guint n = 0; n < FURTHER; n++)
        {
          g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);

          g_assert_no_error (error);
          g_assert_nonnull (frame);
        }
      g_assert_true (zel_camera_stop_recording (camera, &error));
      g_clear_object (&camera);

      for (guint n = 0; n < KEPT; n++)
        {
          const std::vector<guint8> now = rows_of (frames[n]);

          g_assert_cmpmem (now.data (), now.size (), rows[n].data (), rows[n].size ());
          if (g_str_equal (name, "mock"))
            g_assert_cmpint (zel_frame_read_stamp (frames[n]), ==, n);
          zel_frame_unref (frames[n]);
        }
    }
}

/* A grab into the caller's memory returns a frame that borrows it: the
 * region's rectangle at its place in the memory, no copy, kept with a
 * reference; memory that cannot hold a whole frame is refused, and the
 * refused grab takes no frame. */
static void
test_grab_into_memory (void)
{
  PageSource source (KEPT + 1);
  const struct
  {
    const gchar *camera;
    guint x, y, width, height;   /* 0 × 0: no region set */
    gsize stride;                /* of the camera's whole frame */
  } cases[] = {
    { "mock", 5, 7, 100, 50, 640 },
    { "mock", 0, 0, 0, 0, 640 },
    { "replay", 3, 2, 40, 30, 64 },
    { "testcam", 0, 0, 0, 0, 64 },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s, %u × %u at %u, %u", c.camera, c.width, c.height, c.x, c.y);
      g_autoptr (ZelCamera) camera = zel_test_open_camera (c.camera);
      g_autoptr (GError) error = NULL;

      if (g_str_equal (c.camera, "replay"))
        g_object_set (camera, "source", source.path.c_str (), NULL);
      if (c.width > 0)
        g_object_set (camera, "roi-x0", c.x, "roi-y0", c.y, "roi-width", c.width, "roi-height",
                      c.height, NULL);
      g_assert_true (zel_camera_start_recording (camera, &error));
      const gsize size = zel_camera_get_frame_size (camera);
      std::vector<guint8> memory (size);

      for (gsize small : { size - 1, (gsize) 1 })
        {
          g_assert_null (zel_camera_grab_frame (camera, memory.data (), small, NULL, &error));
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL);
          g_clear_error (&error);
        }

      g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), size, NULL, &error);
      g_assert_no_error (error);
      g_assert_nonnull (frame);
      g_assert_cmpuint (frame->sequence, ==, 0);   /* the refused grabs took none */
      g_assert_cmpuint (frame->stride, ==, c.stride);
      g_assert_true (frame->data == memory.data () + (gsize) c.y * c.stride + c.x);
      g_assert_cmpuint ((gsize) (frame->data - memory.data ()) + frame->size, <=, size);
      if (c.width > 0)
        {
          g_assert_cmpuint (frame->width, ==, c.width);
          g_assert_cmpuint (frame->height, ==, c.height);
        }
      /* It borrows the memory: what the caller writes there, it shows. */
      const gsize last = (gsize) (frame->height - 1) * frame->stride + frame->width - 1;
      const guint8 before = frame->data[last];
      memory[frame->data - memory.data () + last] ^= 0xFF;
      g_assert_cmpuint (frame->data[last], ==, before ^ 0xFF);

      /* A frame over memory that stays is kept with a reference. */
      ZelFrame *kept = zel_frame_keep (frame);
      g_assert_true (kept == frame);
      zel_frame_unref (kept);
      g_assert_true (zel_camera_stop_recording (camera, &error));
    }
}

/* ---- The frame calls ---- */

static void
assert_layout_of (const ZelFrame       *frame,
                  const ZelFrameLayout &layout)
{
  ZelFrameLayout got;

  zel_frame_get_layout (frame, &got);
  g_assert_cmpuint (got.width, ==, layout.width);
  g_assert_cmpuint (got.height, ==, layout.height);
  g_assert_cmpuint (got.stride, ==, layout.stride);
  g_assert_cmpuint (got.size, ==, layout.size);
  g_assert_cmpuint (got.x, ==, layout.x);
  g_assert_cmpuint (got.y, ==, layout.y);
  g_assert_cmpint (got.format, ==, layout.format);
  g_assert_cmpuint (got.bits, ==, layout.bits);
}

/* A new frame owns zeroed bytes of its layout's size, and describes
 * itself as the layout does; a layout whose rows pass its size is
 * refused with a critical. */
static void
test_new_frame (void)
{
  const struct
  {
    ZelPixelFormat format;
    guint width, height;
  } cases[] = {
    { ZEL_PIXEL_FORMAT_MONO8, 640, 480 },
    { ZEL_PIXEL_FORMAT_MONO16, 7, 5 },
    { ZEL_PIXEL_FORMAT_MONO12_PACKED, 5, 3 },
    { ZEL_PIXEL_FORMAT_RGB8, 3, 2 },
  };

  for (const auto &c : cases)
    {
      ZelFrameLayout layout;

      g_assert_true (zel_frame_layout_init (&layout, c.format, c.width, c.height));
      layout.x = 2;
      layout.y = 3;
      g_autoptr (ZelFrame) frame = zel_frame_new (&layout);
      g_assert_nonnull (frame);
      assert_layout_of (frame, layout);
      g_assert_nonnull (frame->data);
      g_assert_cmpuint (frame->size, ==, zel_frame_layout_get_row_size (&layout) * c.height);
      for (gsize i = 0; i < frame->size; i++)
        g_assert_cmpuint (frame->data[i], ==, 0);
      g_assert_cmpint (frame->timestamp, ==, ZEL_FRAME_TIME_NONE);
      g_assert_cmpuint (frame->camera_frame_id, ==, ZEL_FRAME_ID_NONE);
      g_assert_true (zel_frame_is_complete (frame));
      g_auto (GStrv) names = zel_frame_get_meta_names (frame);
      g_assert_nonnull (names);
      g_assert_null (names[0]);

      /* Its bytes, not a borrowed block's: kept with a reference. */
      ZelFrame *kept = zel_frame_keep (frame);
      g_assert_true (kept == frame);
      zel_frame_unref (kept);

      layout.size--;
      g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_new: *");
      g_assert_null (zel_frame_new (&layout));
      g_test_assert_expected_messages ();
    }
}

/* What a wrapped frame's release saw. */
struct Release
{
  std::atomic<guint> calls { 0 };
  std::thread::id on;
};

static void
count_release (gpointer data)
{
  auto *release = static_cast<Release *> (data);

  release->on = std::this_thread::get_id ();
  release->calls++;
}

/* A wrapped frame shows the memory it was given and gives it back once,
 * when its last reference goes, on the thread that lets go of it; a
 * refused one never calls the release. */
static void
test_wrapped_release (void)
{
  std::vector<guint8> memory (64 * 48 + 5);
  ZelFrameLayout layout;

  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 64, 48));

  /* References on this thread; the last one goes here. */
  {
    Release release;
    ZelFrame *frame = zel_frame_new_wrapped (&layout, memory.data () + 5, memory.size () - 5,
                                             count_release, &release);

    g_assert_nonnull (frame);
    g_assert_true (frame->data == memory.data () + 5);
    g_assert_cmpuint (frame->size, ==, layout.size);
    assert_layout_of (frame, layout);
    g_assert_true (zel_frame_ref (frame) == frame);
    ZelFrame *kept = zel_frame_keep (frame);
    g_assert_true (kept == frame);
    zel_frame_unref (frame);
    zel_frame_unref (kept);
    g_assert_cmpuint (release.calls, ==, 0);
    zel_frame_unref (frame);
    g_assert_cmpuint (release.calls, ==, 1);
    g_assert_true (release.on == std::this_thread::get_id ());
  }

  /* Threads that each hold a reference and let go of it; whichever is
   * last gives the memory back, once. */
  for (guint round = 0; round < 20; round++)
    {
      Release release;
      ZelFrame *frame = zel_frame_new_wrapped (&layout, memory.data (), memory.size (),
                                               count_release, &release);
      std::vector<std::thread> threads;
      std::vector<std::thread::id> ids;

      for (guint t = 0; t < 4; t++)
        {
          ZelFrame *held = zel_frame_ref (frame);
          threads.emplace_back ([held] {
            g_assert_cmpuint (held->data[0], ==, 0);
            zel_frame_unref (held);
          });
          ids.push_back (threads.back ().get_id ());
        }
      zel_frame_unref (frame);
      for (std::thread &thread : threads)
        thread.join ();
      g_assert_cmpuint (release.calls, ==, 1);
      g_assert_true (release.on == std::this_thread::get_id () ||
                     std::find (ids.begin (), ids.end (), release.on) != ids.end ());
    }

  /* The last reference on another thread: the release runs there. */
  {
    Release release;
    ZelFrame *frame = zel_frame_new_wrapped (&layout, memory.data (), memory.size (),
                                             count_release, &release);
    std::thread other ([frame] { zel_frame_unref (frame); });
    const std::thread::id id = other.get_id ();

    other.join ();
    g_assert_cmpuint (release.calls, ==, 1);
    g_assert_true (release.on == id);
  }

  /* Refused: rows past the memory given. */
  {
    Release release;

    g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, "zel_frame_new_wrapped: *");
    g_assert_null (zel_frame_new_wrapped (&layout, memory.data (), layout.size - 1, count_release,
                                          &release));
    g_test_assert_expected_messages ();
    g_assert_cmpuint (release.calls, ==, 0);
  }

  /* Without a release the memory outlives the frame. */
  {
    ZelFrame *frame = zel_frame_new_wrapped (&layout, memory.data (), memory.size (), NULL, NULL);
    g_assert_nonnull (frame);
    zel_frame_unref (frame);
    memory[0] = 1;
  }
}

/* A copy owns packed rows of the same pixels, with every field and value
 * of the original; a keep copies a transient frame, once, and takes a
 * reference to any other. */
static void
test_copy_and_keep (void)
{
  /* Rows 80 bytes apart in a block of the test's: a view of 60 × 20. */
  std::vector<guint8> memory (80 * 20);
  for (gsize i = 0; i < memory.size (); i++)
    memory[i] = (guint8) (i * 7);
  ZelFrameLayout layout;
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 60, 20));
  layout.stride = 80;
  layout.size = 19 * 80 + 60;
  layout.x = 9;
  layout.y = 4;

  for (bool transient : { false, true })
    {
      g_test_message (transient ? "transient" : "wrapped");
      g_autoptr (ZelFrame) frame = transient
        ? zel_frame_new_transient (&layout, memory.data (), memory.size ())
        : zel_frame_new_wrapped (&layout, memory.data (), memory.size (), NULL, NULL);
      g_assert_nonnull (frame);
      frame->sequence = 12;
      frame->timestamp = 345;
      frame->camera_frame_id = 6;
      frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
      frame->missing = 80;
      zel_frame_set_meta_double (frame, "exposure-time", 0.25);
      zel_frame_set_meta_int64 (frame, "ChunkGain", -3);

      for (bool keep : { false, true })
        {
          g_autoptr (ZelFrame) copy = keep ? zel_frame_keep (frame) : zel_frame_copy (frame);
          g_assert_nonnull (copy);

          if (keep && !transient)
            {
              g_assert_true (copy == frame);
              continue;
            }
          g_assert_true (copy != frame);
          g_assert_true (copy->data != frame->data);
          g_assert_cmpuint (copy->stride, ==, 60);
          g_assert_cmpuint (copy->size, ==, 60 * 20);
          for (guint y = 0; y < 20; y++)
            g_assert_cmpmem (copy->data + y * 60, 60, memory.data () + y * 80, 60);
          g_assert_cmpuint (copy->width, ==, 60);
          g_assert_cmpuint (copy->x, ==, 9);
          g_assert_cmpuint (copy->y, ==, 4);
          g_assert_cmpuint (copy->sequence, ==, 12);
          g_assert_cmpint (copy->timestamp, ==, 345);
          g_assert_cmpuint (copy->camera_frame_id, ==, 6);
          g_assert_cmpint (copy->status, ==, ZEL_FRAME_STATUS_INCOMPLETE);
          g_assert_cmpuint (copy->missing, ==, 80);

          g_auto (GStrv) names = zel_frame_get_meta_names (copy);
          const gchar *expected[] = { "exposure-time", "ChunkGain", NULL };
          g_assert_true (g_strv_equal ((const gchar *const *) names, expected));
          const GValue *exposure = zel_frame_get_meta (copy, "exposure-time");
          g_assert_true (G_VALUE_HOLDS_DOUBLE (exposure));
          g_assert_cmpfloat (g_value_get_double (exposure), ==, 0.25);
          const GValue *gain = zel_frame_get_meta (copy, "ChunkGain");
          g_assert_true (G_VALUE_HOLDS_INT64 (gain));
          g_assert_cmpint (g_value_get_int64 (gain), ==, -3);
          /* The copy's values are its own. */
          g_assert_true (exposure != zel_frame_get_meta (frame, "exposure-time"));

          /* A copy stays: a keep of it is a reference. */
          ZelFrame *again = zel_frame_keep (copy);
          g_assert_true (again == copy);
          zel_frame_unref (again);
        }
      /* The copies went; the original's values stay. */
      g_assert_cmpfloat (g_value_get_double (zel_frame_get_meta (frame, "exposure-time")), ==, 0.25);
    }
}

/* Values keep the order they were first set in; a value set again
 * replaces the one of its name, where it was, with a type of its own;
 * NULL takes one away, and a name the frame does not have is no value. */
static void
test_meta_order (void)
{
  ZelFrameLayout layout;
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 4, 4));
  g_autoptr (ZelFrame) frame = zel_frame_new (&layout);
  g_auto (GValue) text = G_VALUE_INIT;
  g_value_set_string (g_value_init (&text, G_TYPE_STRING), "on");

  zel_frame_set_meta_double (frame, "b", 1.5);
  zel_frame_set_meta_int64 (frame, "a", 2);
  zel_frame_set_meta (frame, "c", &text);

  const struct
  {
    const gchar *name;   /* to change, or NULL: the frame as it is */
    int change;          /* 0: a double 9.5, 1: remove, 2: an int64 7 */
    std::vector<const gchar *> names;
  } steps[] = {
    { NULL, 0, { "b", "a", "c" } },
    { "a", 0, { "b", "a", "c" } },
    { "b", 2, { "b", "a", "c" } },
    { "a", 1, { "b", "c" } },
    { "missing", 1, { "b", "c" } },
    { "a", 2, { "b", "c", "a" } },
    { "b", 1, { "c", "a" } },
  };

  for (const auto &step : steps)
    {
      if (step.name != NULL && step.change == 0)
        zel_frame_set_meta_double (frame, step.name, 9.5);
      else if (step.name != NULL && step.change == 1)
        zel_frame_set_meta (frame, step.name, NULL);
      else if (step.name != NULL)
        zel_frame_set_meta_int64 (frame, step.name, 7);

      g_auto (GStrv) names = zel_frame_get_meta_names (frame);
      std::vector<const gchar *> expected = step.names;
      expected.push_back (NULL);
      g_assert_true (g_strv_equal ((const gchar *const *) names, expected.data ()));
      if (step.name != NULL)
        {
          const GValue *value = zel_frame_get_meta (frame, step.name);

          if (step.change == 1)
            g_assert_null (value);
          else if (step.change == 0)
            g_assert_cmpfloat (g_value_get_double (value), ==, 9.5);
          else
            g_assert_cmpint (g_value_get_int64 (value), ==, 7);
        }
    }
  g_assert_cmpstr (g_value_get_string (zel_frame_get_meta (frame, "c")), ==, "on");
  g_assert_null (zel_frame_get_meta (frame, "never set"));
}

/* A frame that is shared changes no more: each change is refused with a
 * critical and leaves the frame as it was; once its holder is alone
 * again, it may. */
static void
test_shared_frame_refuses_changes (void)
{
  std::vector<guint8> memory (16 * 16);
  ZelFrameLayout layout, smaller;
  g_assert_true (zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, 16, 16));
  g_assert_true (zel_frame_layout_init (&smaller, ZEL_PIXEL_FORMAT_MONO8, 8, 8));
  g_autoptr (ZelFrame) frame = zel_frame_new (&layout);
  zel_frame_set_meta_double (frame, "exposure-time", 0.5);

  const struct
  {
    const gchar *function;
    void (*change) (ZelFrame *, std::vector<guint8> &, const ZelFrameLayout &);
  } changes[] = {
    { "zel_frame_set_meta", [] (ZelFrame *f, std::vector<guint8> &, const ZelFrameLayout &) {
        zel_frame_set_meta (f, "exposure-time", NULL);
      } },
    { "zel_frame_set_meta", [] (ZelFrame *f, std::vector<guint8> &, const ZelFrameLayout &) {
        zel_frame_set_meta_double (f, "exposure-time", 2.0);
      } },
    { "zel_frame_set_meta", [] (ZelFrame *f, std::vector<guint8> &, const ZelFrameLayout &) {
        zel_frame_set_meta_int64 (f, "gain", 3);
      } },
    { "zel_frame_set_layout", [] (ZelFrame *f, std::vector<guint8> &, const ZelFrameLayout &l) {
        zel_frame_set_layout (f, &l);
      } },
    { "zel_frame_set_memory", [] (ZelFrame *f, std::vector<guint8> &m, const ZelFrameLayout &) {
        zel_frame_set_memory (f, m.data (), m.size (), NULL, NULL);
      } },
  };

  for (const auto &c : changes)
    {
      g_test_message ("%s", c.function);
      ZelFrame *other = zel_frame_ref (frame);
      g_autofree gchar *pattern = g_strdup_printf ("%s: a frame that is shared cannot change",
                                                   c.function);

      g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL, pattern);
      c.change (frame, memory, smaller);
      g_test_assert_expected_messages ();

      assert_layout_of (frame, layout);
      g_assert_true (frame->data != memory.data ());
      g_auto (GStrv) names = zel_frame_get_meta_names (frame);
      const gchar *expected[] = { "exposure-time", NULL };
      g_assert_true (g_strv_equal ((const gchar *const *) names, expected));
      g_assert_cmpfloat (g_value_get_double (zel_frame_get_meta (frame, "exposure-time")), ==, 0.5);
      zel_frame_unref (other);
    }

  /* Alone again: the change is the holder's to make. */
  zel_frame_set_meta_double (frame, "exposure-time", 2.0);
  g_assert_cmpfloat (g_value_get_double (zel_frame_get_meta (frame, "exposure-time")), ==, 2.0);
  zel_frame_set_layout (frame, &smaller);
  assert_layout_of (frame, smaller);
}

/* A layout of more bytes than a gsize holds is refused, FALSE, and
 * describes no pixels in the format; one that fits packs its rows. */
static void
test_layout_overflow (void)
{
  const struct
  {
    ZelPixelFormat format;
    guint width, height;
    gboolean fits;
  } cases[] = {
    { ZEL_PIXEL_FORMAT_MONO8, 640, 480, TRUE },
    { ZEL_PIXEL_FORMAT_MONO8, G_MAXUINT, G_MAXUINT, TRUE },          /* (2^32 - 1)^2 bytes */
    { ZEL_PIXEL_FORMAT_MONO16, G_MAXUINT, G_MAXUINT, FALSE },
    { ZEL_PIXEL_FORMAT_RGB8, G_MAXUINT, G_MAXUINT / 2, FALSE },      /* 3 (2^32 - 1)(2^31 - 1) */
    { ZEL_PIXEL_FORMAT_RGB8, G_MAXUINT, G_MAXUINT / 3, TRUE },       /* (2^32 - 1)^2 */
    { ZEL_PIXEL_FORMAT_MONO12_PACKED, G_MAXUINT, G_MAXUINT, FALSE },
  };

  for (const auto &c : cases)
    {
      ZelFrameLayout layout;
      const gsize row = ((gsize) c.width * zel_pixel_format_get_bits_per_pixel (c.format) + 7) / 8;

      g_test_message ("%u × %u, %u bits a pixel", c.width, c.height,
                      zel_pixel_format_get_bits_per_pixel (c.format));
      g_assert_cmpint (zel_frame_layout_init (&layout, c.format, c.width, c.height), ==, c.fits);
      g_assert_cmpint (layout.format, ==, c.format);
      g_assert_cmpuint (layout.width, ==, c.fits ? c.width : 0);
      g_assert_cmpuint (layout.height, ==, c.fits ? c.height : 0);
      g_assert_cmpuint (layout.stride, ==, c.fits ? row : 0);
      g_assert_cmpuint (layout.size, ==, c.fits ? row * c.height : 0);
      if (c.fits)
        g_assert_cmpuint (zel_frame_layout_get_row_size (&layout), ==, row);

      /* A layout is a plain value: its boxed copy is the same. */
      g_autoptr (ZelFrameLayout) copy = zel_frame_layout_copy (&layout);
      g_assert_cmpmem (copy, sizeof *copy, &layout, sizeof layout);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/kept/callback", test_callback_frames_kept);
  g_test_add_func ("/kept/grabbed", test_grabbed_frames_kept);
  g_test_add_func ("/kept/grab-into-memory", test_grab_into_memory);
  g_test_add_func ("/kept/frame/new", test_new_frame);
  g_test_add_func ("/kept/frame/wrapped-release", test_wrapped_release);
  g_test_add_func ("/kept/frame/copy-and-keep", test_copy_and_keep);
  g_test_add_func ("/kept/frame/meta-order", test_meta_order);
  g_test_add_func ("/kept/frame/shared-refuses-changes", test_shared_frame_refuses_changes);
  g_test_add_func ("/kept/frame/layout-overflow", test_layout_overflow);

  return g_test_run ();
}
