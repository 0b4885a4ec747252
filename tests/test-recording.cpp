/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-test.h"

#include <sys/resource.h>

#include <atomic>

/* What the delivery thread handed to the grab callback. */
struct Delivery
{
  std::atomic<guint> frames { 0 };
  std::atomic<gpointer> last_frame { nullptr };
  std::atomic<bool> wrong_user_data { false };
  std::atomic<bool> nonzero_byte { false };
  std::atomic<gint64> last_time { 0 };
  gsize frame_size = 640 * 480;
  bool check_bytes = true;   /* slow under instrumentation: pace tests skip it */
};

static void
delivery_callback (gpointer data,
                   gpointer user_data)
{
  auto *delivery = static_cast<Delivery *> (user_data);
  const guint8 *bytes = static_cast<const guint8 *> (data);

  /* Reading every byte also lets the sanitizers see a freed buffer. */
  for (gsize i = 0; delivery->check_bytes && bytes != NULL && i < delivery->frame_size; i++)
    if (bytes[i] != 0)
      delivery->nonzero_byte = true;

  delivery->last_frame = data;
  delivery->last_time = g_get_monotonic_time ();
  delivery->frames++;
}

static void
wrong_user_data_callback (gpointer data,
                          gpointer user_data)
{
  (void) data;
  static_cast<Delivery *> (user_data)->frames++;
}

static ZelCamera *
open_async_camera (Delivery *delivery,
                   gfloat    frame_rate)
{
  ZelCamera *camera = zel_test_open_mock ();

  g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", frame_rate, NULL);
  zel_camera_set_grab_func (camera, delivery_callback, delivery);
  return camera;
}

static void
wait_for_frames (Delivery *delivery,
                 guint     frames)
{
  zel_test_wait_until ([&] { return delivery->frames.load () >= frames; });
}

static void
test_synchronous (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  Delivery delivery;

  zel_camera_set_grab_func (camera, delivery_callback, &delivery);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_nonnull (priv->frame_buffer);
  g_assert_cmpuint (priv->frame_buffer_size, ==, 640 * 480);
  g_assert_null (priv->grab_thread);
  g_assert_false (priv->thread_running.load ());

  g_usleep (50000);
  g_assert_cmpuint (delivery.frames, ==, 0);

  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_null (priv->frame_buffer);
}

static void
test_asynchronous_delivery (void)
{
  Delivery delivery;
  g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 10.0f);
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  const gint64 start = g_get_monotonic_time ();
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_nonnull (priv->grab_thread);
  wait_for_frames (&delivery, 5);
  gpointer buffer = priv->frame_buffer;
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  const gdouble seconds = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;

  /* At 10 per second: each frame a pause of 100 ms after the last, so
   * never more than the time allows, however late any of them is. */
  guint frames = delivery.frames;
  g_test_message ("%u frames in %.3f s", frames, seconds);
  g_assert_cmpuint (frames, >=, 5);
  g_assert_cmpfloat (frames, <=, 1 + 10 * seconds);
  g_assert_true (delivery.last_frame.load () == buffer);
  g_assert_false (delivery.nonzero_byte.load ());
  g_assert_null (priv->grab_thread);
  g_assert_null (priv->frame_buffer);

  g_usleep (250000);
  g_assert_cmpuint (delivery.frames, ==, frames);
}

static void
test_user_data_passed (void)
{
  Delivery delivery;
  g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 100.0f);

  /* The callback finds its own data through user_data. */
  zel_camera_set_grab_func (camera, wrong_user_data_callback, &delivery);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  wait_for_frames (&delivery, 3);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_true (camera->user_data == &delivery);
}

/* At one frame per second a stop just after a callback waits out the rest
 * of the one-second pause. A stop that a loaded machine brings a second
 * late meets the next callback instead, and ends at its end without a
 * pause: that round says nothing, and another is taken. */
static void
test_stop_waits_for_pause (void)
{
  for (guint round = 0;; round++)
    {
      Delivery delivery;
      g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 1.0f);

      g_assert_true (zel_camera_start_recording (camera, NULL));
      wait_for_frames (&delivery, 1);

      const gint64 before = g_get_monotonic_time ();
      g_assert_true (zel_camera_stop_recording (camera, NULL));
      const gint64 after = g_get_monotonic_time ();

      if (delivery.frames.load () > 1 && round < 5)
        {
          g_test_message ("the stop met frame %u: another round", delivery.frames.load ());
          continue;
        }
      /* The pause counts from the callback, however late the stop came. */
      g_assert_cmpint (after - delivery.last_time, >=, 950000);
      /* It ends the pause's wait, and waits for no second frame. */
      g_assert_cmpint (after - before, <, 3 * G_TIME_SPAN_SECOND);
      g_assert_cmpuint (delivery.frames, ==, 1);
      break;
    }
}

static void
test_frame_rate_change_keeps_pace (void)
{
  Delivery delivery;
  g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 1.0f);

  delivery.check_bytes = false;
  /* The thread reads the rate once as it starts: after its first frame it
   * has. */
  const gint64 start = g_get_monotonic_time ();
  g_assert_true (zel_camera_start_recording (camera, NULL));
  wait_for_frames (&delivery, 1);
  g_object_set (camera, "frame-rate", 100.0f, NULL);
  g_usleep (300000);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  const gdouble seconds = (g_get_monotonic_time () - start) / (gdouble) G_USEC_PER_SEC;

  /* No more than the old pace of one a second allows, however late; the
   * new one would have given 30. */
  g_test_message ("%u frames in %.3f s", delivery.frames.load (), seconds);
  g_assert_cmpfloat (delivery.frames, <=, 1 + seconds);

  /* The next recording takes the new rate: its 20 frames come in 0.2 s,
   * where the old pace would pass the wait's deadline. */
  delivery.frames = 0;
  g_assert_true (zel_camera_start_recording (camera, NULL));
  wait_for_frames (&delivery, 20);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

static void
test_drop_while_recording (void)
{
  Delivery delivery;
  ZelCamera *camera = open_async_camera (&delivery, 100.0f);
  gpointer weak = camera;

  g_object_add_weak_pointer (G_OBJECT (camera), &weak);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  wait_for_frames (&delivery, 2);
  g_object_unref (camera);
  g_assert_null (weak);

  guint frames = delivery.frames;
  g_usleep (100000);
  g_assert_cmpuint (delivery.frames, ==, frames);
}

static void
test_region_sizes_next_buffer (void)
{
  Delivery delivery;
  g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 100.0f);
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  g_object_set (camera, "roi-width", 320u, "roi-height", 240u, NULL);
  g_assert_null (priv->frame_buffer);
  delivery.frame_size = 320 * 240;
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_cmpuint (priv->frame_buffer_size, ==, 320 * 240);
  wait_for_frames (&delivery, 2);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_false (delivery.nonzero_byte.load ());

  /* The host refuses a region of no pixels; the camera itself records one
   * without a buffer, and its callback gets none. */
  g_autoptr (GError) error = NULL;
  g_object_set (camera, "roi-width", 0u, NULL);
  g_assert_false (zel_camera_start_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_REGION);
  g_assert_false (zel_camera_is_recording (camera));
  delivery.frames = 0;
  zel_test_mock_class ()->start_recording (camera, NULL);
  g_assert_null (priv->frame_buffer);
  wait_for_frames (&delivery, 2);
  zel_test_mock_class ()->stop_recording (camera);
  g_assert_null (delivery.last_frame.load ());
}

/* The plugin itself refuses a second start, whoever calls its slot. */
static void
test_second_start_refused (void)
{
  Delivery delivery;
  g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 100.0f);
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  ZelCameraClass *mock_class = zel_test_mock_class ();
  g_autoptr (GError) error = NULL;

  mock_class->start_recording (camera, &error);
  g_assert_no_error (error);
  guint8 *buffer = priv->frame_buffer;
  GThread *thread = priv->grab_thread;

  mock_class->start_recording (camera, &error);
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
  g_assert_true (priv->frame_buffer == buffer);
  g_assert_true (priv->grab_thread == thread);

  /* Without an error location the refusal is just as quiet. */
  mock_class->start_recording (camera, NULL);
  g_assert_true (priv->grab_thread == thread);

  mock_class->stop_recording (camera);
  g_assert_null (priv->grab_thread);
  g_assert_null (priv->frame_buffer);
}

/* Stop joins the thread this recording started, whatever
 * "transfer-asynchronously" reads by then; extra stops do nothing. */
static void
test_stop_after_transfer_mode_change (void)
{
  const struct { gboolean at_start; gboolean at_stop; } cases[] = {
    { TRUE, FALSE }, { FALSE, TRUE }, { TRUE, TRUE }, { FALSE, FALSE },
  };
  ZelCameraClass *mock_class = zel_test_mock_class ();

  for (const auto &c : cases)
    {
      Delivery delivery;
      g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 100.0f);
      ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

      g_test_message ("asynchronous at start %d, at stop %d", c.at_start, c.at_stop);
      g_object_set (camera, "transfer-asynchronously", c.at_start, NULL);
      mock_class->start_recording (camera, NULL);
      g_assert_true ((priv->grab_thread != NULL) == c.at_start);
      if (c.at_start)
        wait_for_frames (&delivery, 1);

      g_object_set (camera, "transfer-asynchronously", c.at_stop, NULL);
      mock_class->stop_recording (camera);
      g_assert_null (priv->grab_thread);
      g_assert_false (priv->thread_running.load ());
      g_assert_null (priv->frame_buffer);

      guint frames = delivery.frames;
      mock_class->stop_recording (camera);
      mock_class->stop_recording (camera);
      g_usleep (30000);
      g_assert_cmpuint (delivery.frames, ==, frames);
    }
}

static void
test_stop_without_recording (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_test_mock_class ()->stop_recording (camera);
  g_assert_null (priv->grab_thread);
  g_assert_null (priv->frame_buffer);
}

/* Without a grab callback the thread runs on at its pace and stops
 * cleanly. */
static void
test_missing_callback (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", 100.0f, NULL);
  g_assert_null (camera->grab_callback);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_usleep (50000);
  g_assert_true (priv->thread_running.load ());
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_null (priv->grab_thread);
}

/* Thread creation fails when no address space is left for a new thread's
 * stack: the error reaches the caller, no thread runs, the buffer stays
 * until the stop, and the stop and the drop are clean. */
static void
test_thread_creation_failure (void)
{
  if (zel_test_memory_is_instrumented ())
    {
      g_test_skip ("sanitizers and valgrind manage the address space themselves");
      return;
    }

  if (g_test_subprocess ())
    {
      Delivery delivery;
      g_autoptr (ZelCamera) camera = open_async_camera (&delivery, 100.0f);
      ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
      ZelCameraClass *mock_class = zel_test_mock_class ();
      g_autoptr (GError) error = NULL;

      /* Room for the frame buffer and the error, not for an 8 MB stack. */
      zel_test_limit_address_space (4 * 1024 * 1024);

      mock_class->start_recording (camera, &error);
      g_assert_error (error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN);
      g_assert_null (priv->grab_thread);
      g_assert_false (priv->thread_running.load ());
      g_assert_nonnull (priv->frame_buffer);

      /* The failed start still counts as a recording until its stop. */
      g_clear_error (&error);
      mock_class->start_recording (camera, &error);
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);

      mock_class->stop_recording (camera);
      g_assert_null (priv->frame_buffer);

      /* Without an error location the error is dropped quietly. */
      mock_class->start_recording (camera, NULL);
      g_assert_null (priv->grab_thread);
      mock_class->stop_recording (camera);

      /* The host's start rolls the failed start back: the camera stays idle. */
      g_clear_error (&error);
      g_assert_false (zel_camera_start_recording (camera, &error));
      g_assert_error (error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN);
      g_assert_false (zel_camera_is_recording (camera));
      g_assert_null (priv->frame_buffer);

      g_assert_cmpuint (delivery.frames.load (), ==, 0);
      return;
    }

  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

/* Rounds of the tests that stop or drop from inside a callback: enough
 * to meet the races of the first frames, also under valgrind. */
constexpr guint CALLBACK_ROUNDS = 300;

/*
 * A callback that stops its recording, or drops its camera, at its
 * stop_at-th frame, and notes what it met there.
 */
struct SelfStop
{
  ZelCamera *camera = nullptr;
  guint stop_at = 1;
  bool drop = false;
  std::atomic<guint> frames { 0 };
  std::atomic<guint> after { 0 };      /* frames after the stop or drop */
  std::atomic<bool> done { false };
  std::atomic<bool> inside { false };  /* a frame function is running */
  gboolean stopped = FALSE;
  gboolean recording_after_stop = TRUE;
  GError *start_error = NULL;          /* a start from inside, before the stop */
  GError *restart_error = NULL;        /* and after it */
  gpointer weak = nullptr;
  std::atomic<guint> destroyed { 0 };
  std::atomic<bool> destroyed_inside { false };
};

static void
self_stop_frame (SelfStop *self)
{
  guint n = ++self->frames;

  if (self->done.load () || n != self->stop_at)
    {
      if (self->done.load ())
        self->after++;
      return;
    }

  if (self->drop)
    g_object_unref (self->camera);
  else
    {
      zel_camera_start_recording (self->camera, &self->start_error);
      self->stopped = zel_camera_stop_recording (self->camera, NULL);
      self->recording_after_stop = zel_camera_is_recording (self->camera);
      zel_camera_start_recording (self->camera, &self->restart_error);
    }
  self->done = true;
}

static void
self_stop_grab_func (gpointer data,
                     gpointer user_data)
{
  (void) data;
  self_stop_frame (static_cast<SelfStop *> (user_data));
}

static void
self_stop_frame_func (ZelCamera *camera,
                      ZelFrame  *frame,
                      gpointer   user_data)
{
  auto *self = static_cast<SelfStop *> (user_data);

  g_assert_true (camera == self->camera);
  g_assert_nonnull (frame->data);
  g_assert_cmpuint ((gsize) frame->width * frame->height, ==, 640 * 480);
  self->inside = true;
  self_stop_frame (self);
  self->inside = false;
}

static void
self_stop_destroy (gpointer user_data)
{
  auto *self = static_cast<SelfStop *> (user_data);

  self->destroyed_inside = self->inside.load ();
  self->destroyed++;
}

static void
wait_until_done (SelfStop *self)
{
  zel_test_wait_until ([&] { return self->done.load (); }, 100);
}

/* Stop from inside the callback, at the first frame or a later one, with
 * either kind of callback: the stop succeeds, nothing is delivered after
 * it, and the next stop, start or drop cleans up. */
static void
test_stop_from_callback (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);

  for (guint round = 0; round < CALLBACK_ROUNDS; round++)
    {
      SelfStop self;
      const bool bytes = round % 2 == 1;
      g_autoptr (GError) error = NULL;

      self.camera = camera;
      self.stop_at = 1 + round % 3;
      if (bytes)
        g_assert_true (zel_camera_set_frame_callback (camera, self_stop_frame_func, &self,
                                                     self_stop_destroy, NULL));
      else
        zel_camera_set_grab_func (camera, self_stop_grab_func, &self);

      g_assert_true (zel_camera_start_recording (camera, NULL));
      wait_until_done (&self);

      g_assert_true (self.stopped);
      g_assert_false (self.recording_after_stop);
      g_assert_error (self.start_error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
      g_assert_error (self.restart_error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
      g_clear_error (&self.start_error);
      g_clear_error (&self.restart_error);
      g_assert_false (zel_camera_is_recording (camera));

      g_assert_null (priv->frame_buffer);
      g_assert_false (priv->thread_running.load ());

      /* The controlling thread's stop finds no recording, and waits for the
       * thread that the callback's stop left behind; every other round
       * leaves that to the change of callback. */
      if (round % 4 < 2)
        {
          g_assert_false (zel_camera_stop_recording (camera, &error));
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
          g_assert_null (priv->grab_thread);
        }

      /* Replacing the frame function frees its data, once. */
      zel_camera_set_grab_func (camera, NULL, NULL);
      g_assert_null (priv->grab_thread);
      g_assert_cmpuint (self.destroyed.load (), ==, bytes ? 1 : 0);
      g_assert_cmpuint (self.after.load (), ==, 0);
      g_assert_cmpuint (self.frames.load (), ==, self.stop_at);
    }

  /* A callback that always stops at once: each start waits for the thread
   * of the recording before. */
  zel_camera_set_grab_func (camera, [] (gpointer, gpointer camera) {
    g_assert_true (zel_camera_stop_recording ((ZelCamera *) camera, NULL));
  }, camera);
  for (guint round = 0; round < CALLBACK_ROUNDS / 10; round++)
    {
      g_assert_true (zel_camera_start_recording (camera, NULL));
      while (zel_camera_is_recording (camera))
        g_usleep (50);
    }
  g_assert_false (zel_camera_stop_recording (camera, NULL));
  g_assert_null (priv->grab_thread);

  /* The camera records as before. */
  Delivery delivery;
  zel_camera_set_grab_func (camera, delivery_callback, &delivery);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  wait_for_frames (&delivery, 3);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

/* The last reference dropped from inside the callback: the camera goes,
 * no callback follows, and the frame function's data is freed once, after
 * the call that dropped it has returned. */
static void
test_drop_from_callback (void)
{
  for (guint round = 0; round < CALLBACK_ROUNDS; round++)
    {
      SelfStop self;
      const bool bytes = round % 2 == 1;

      self.camera = zel_test_open_mock ();
      self.stop_at = 1 + round % 3;
      self.drop = true;
      g_object_add_weak_pointer (G_OBJECT (self.camera), &self.weak);
      self.weak = self.camera;
      g_object_set (self.camera, "transfer-asynchronously", TRUE, NULL);
      if (bytes)
        g_assert_true (zel_camera_set_frame_callback (self.camera, self_stop_frame_func, &self,
                                                     self_stop_destroy, NULL));
      else
        zel_camera_set_grab_func (self.camera, self_stop_grab_func, &self);

      g_assert_true (zel_camera_start_recording (self.camera, NULL));
      wait_until_done (&self);
      /* Gone, here or at the end of a start that the first frame overtook. */
      g_assert_null (self.weak);

      /* At the starting 100000 frames per second, dozens of frames would
       * have come by now. */
      guint frames = self.frames.load ();
      g_usleep (round % 50 == 0 ? 20000 : 200);
      g_assert_cmpuint (self.frames.load (), ==, frames);
      /* Freed once the dropping call has returned, which may be just now. */
      zel_test_wait_until ([&] { return !bytes || self.destroyed.load () > 0; }, 100);
      g_assert_cmpuint (self.destroyed.load (), ==, bytes ? 1 : 0);
      g_assert_false (self.destroyed_inside.load ());
    }
}

/* The first callback can run before the start returns: the camera
 * already counts as recording there. */
static void
test_recording_in_first_callback (void)
{
  struct First
  {
    ZelCamera *camera;
    std::atomic<gint> recording { -1 };
    std::atomic<gsize> size { 1 };
  };
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();

  g_object_set (camera, "transfer-asynchronously", TRUE, "roi-width", 320u, "roi-height", 240u,
                NULL);
  g_assert_cmpuint (zel_camera_get_recording_frame_size (camera), ==, 0);

  for (guint round = 0; round < CALLBACK_ROUNDS; round++)
    {
      First first;

      first.camera = camera;
      zel_camera_set_grab_func (camera, [] (gpointer, gpointer user_data) {
        auto *f = static_cast<First *> (user_data);

        if (f->recording.load () < 0)
          {
            f->size = zel_camera_get_recording_frame_size (f->camera);
            f->recording = zel_camera_is_recording (f->camera);
          }
      }, &first);
      g_assert_true (zel_camera_start_recording (camera, NULL));
      while (first.recording.load () < 0)
        g_usleep (50);
      g_assert_cmpuint (zel_camera_get_recording_frame_size (camera), ==, 320 * 240);
      g_assert_true (zel_camera_stop_recording (camera, NULL));

      g_assert_cmpint (first.recording.load (), ==, TRUE);
      g_assert_cmpuint (first.size.load (), ==, 320 * 240);
    }
  g_assert_cmpuint (zel_camera_get_recording_frame_size (camera), ==, 0);
}

/* A region whose buffer cannot be allocated fails the start with an error
 * that names its size; the camera stays idle and records afterwards. */
static void
test_buffer_allocation_failure (void)
{
  if (zel_test_memory_is_instrumented ())
    {
      g_test_skip ("sanitizers and valgrind manage the address space themselves");
      return;
    }

  if (g_test_subprocess ())
    {
      g_autoptr (ZelCamera) camera = zel_test_open_mock ();
      g_autoptr (GError) error = NULL;

      /* Far less room than the region's 4 GB. */
      zel_test_limit_address_space (512 * 1024 * 1024);

      /* The host refuses a region past the sensor before the camera
       * allocates; the camera's own start reports what it cannot
       * allocate. */
      g_object_set (camera, "roi-width", 65535u, "roi-height", 65535u, NULL);
      g_assert_false (zel_camera_start_recording (camera, &error));
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_REGION);
      g_clear_error (&error);
      zel_test_mock_class ()->start_recording (camera, &error);
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
      g_assert_nonnull (strstr (error->message, "4294836225 bytes"));
      g_assert_nonnull (strstr (error->message, "65535 × 65535"));
      g_assert_false (zel_camera_is_recording (camera));
      g_assert_null (zel_test_mock_private (camera)->frame_buffer);

      g_object_set (camera, "roi-width", 640u, "roi-height", 480u, NULL);
      g_assert_true (zel_camera_start_recording (camera, NULL));
      g_assert_true (zel_camera_stop_recording (camera, NULL));
      return;
    }

  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

static void
test_wrong_object (void)
{
  g_autoptr (ZelCamera) other = zel_test_other_camera_new ();
  ZelCameraClass *mock_class = zel_test_mock_class ();
  g_autoptr (GError) error = NULL;

  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_start_recording: assertion 'ZEL_IS_MOCK_CAMERA(camera)' failed");
  mock_class->start_recording (other, &error);
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_stop_recording: assertion 'ZEL_IS_MOCK_CAMERA(camera)' failed");
  mock_class->stop_recording (other);
  g_test_assert_expected_messages ();

  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_start_recording: assertion 'ZEL_IS_MOCK_CAMERA(camera)' failed");
  mock_class->start_recording (NULL, NULL);
  g_test_assert_expected_messages ();
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/recording/synchronous", test_synchronous);
  g_test_add_func ("/recording/asynchronous/delivery", test_asynchronous_delivery);
  g_test_add_func ("/recording/asynchronous/user-data", test_user_data_passed);
  g_test_add_func ("/recording/asynchronous/stop-waits-for-pause", test_stop_waits_for_pause);
  g_test_add_func ("/recording/asynchronous/frame-rate-change", test_frame_rate_change_keeps_pace);
  g_test_add_func ("/recording/asynchronous/drop", test_drop_while_recording);
  g_test_add_func ("/recording/region/next-buffer", test_region_sizes_next_buffer);
  g_test_add_func ("/recording/second-start", test_second_start_refused);
  g_test_add_func ("/recording/stop/transfer-mode-change", test_stop_after_transfer_mode_change);
  g_test_add_func ("/recording/stop/without-recording", test_stop_without_recording);
  g_test_add_func ("/recording/missing-callback", test_missing_callback);
  g_test_add_func ("/recording/thread-creation-failure", test_thread_creation_failure);
  g_test_add_func ("/recording/wrong-object", test_wrong_object);
  g_test_add_func ("/recording/callback/stop", test_stop_from_callback);
  g_test_add_func ("/recording/callback/drop", test_drop_from_callback);
  g_test_add_func ("/recording/callback/recording-in-first", test_recording_in_first_callback);
  g_test_add_func ("/recording/buffer-allocation-failure", test_buffer_allocation_failure);

  return g_test_run ();
}
