/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Calls that block end when asked to: a grab that waits for a frame ends
 * with a cancel or a stop from another thread, a recording that ends in
 * its own start leaves nothing to wait for, and the frames a camera
 * numbers itself show the ones nobody received as gaps. The test camera's
 * captures wait for a software trigger for a minute; every bound here is
 * far below that and far above what a loaded machine needs. */

#include <zel.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <atomic>
#include <thread>
#include <vector>

constexpr gsize FRAME = 64 * 48;
/* A wait that was cut short, with all the room that load may take. */
constexpr gint64 CUT_SHORT_US = 5 * G_TIME_SPAN_SECOND;

static ZelCamera *
open_waiting_testcam (void)
{
  ZelCamera *camera = zel_test_open_camera ("testcam");

  g_object_set (camera, "wait-for-trigger", TRUE, NULL);
  return camera;
}

enum class Grab { INTO_MEMORY, NEW_FRAME };
enum class Interruption { CANCEL, STOP };

static gboolean
grab_once (ZelCamera    *camera,
           Grab          kind,
           GCancellable *cancellable,
           GError      **error)
{
  if (kind == Grab::NEW_FRAME)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, cancellable, error);
      return frame != NULL;
    }
  std::vector<guint8> memory (FRAME);
  g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (),
                                                      cancellable, error);
  return frame != NULL;
}

/* Each grab × interruption: the waiting grab returns soon after, with
 * the error that names the interruption, and the camera records and
 * grabs again. */
static void
test_interrupt_waiting_grab (void)
{
  for (Grab kind : { Grab::INTO_MEMORY, Grab::NEW_FRAME })
    for (Interruption how : { Interruption::CANCEL, Interruption::STOP })
      {
        g_autoptr (ZelCamera) camera = open_waiting_testcam ();
        g_autoptr (GCancellable) cancellable = g_cancellable_new ();
        g_autoptr (GError) error = NULL;
        std::atomic<bool> waiting { false };
        std::atomic<gint64> returned_at { 0 };
        gboolean grabbed = TRUE;

        g_assert_true (zel_camera_start_recording (camera, NULL));
        std::thread grabber ([&] {
          waiting = true;
          grabbed = grab_once (camera, kind, cancellable, &error);
          returned_at = g_get_monotonic_time ();
        });
        zel_test_wait_until ([&] { return waiting.load (); });
        g_usleep (20 * 1000);     /* into the wait, most likely */
        g_assert_cmpint (returned_at.load (), ==, 0);

        const gint64 asked_at = g_get_monotonic_time ();
        if (how == Interruption::CANCEL)
          g_cancellable_cancel (cancellable);
        else
          g_assert_true (zel_camera_stop_recording (camera, NULL));
        grabber.join ();

        g_assert_false (grabbed);
        g_assert_cmpint (returned_at.load () - asked_at, <, CUT_SHORT_US);
        if (how == Interruption::CANCEL)
          g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        else
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);

        /* The camera is as before: a trigger gives a frame. */
        g_clear_error (&error);
        if (!zel_camera_is_recording (camera))
          g_assert_true (zel_camera_start_recording (camera, NULL));
        g_assert_true (zel_camera_trigger (camera, NULL));
        g_assert_true (grab_once (camera, kind, NULL, &error));
        g_assert_no_error (error);
        g_assert_true (zel_camera_stop_recording (camera, NULL));
      }
}

/* The last reference dropped on another thread while a grab waits: the
 * drop stops the recording, which ends the grab, and the camera goes once
 * the grab has let it go. */
static void
test_drop_ends_waiting_grab (void)
{
  ZelCamera *camera = open_waiting_testcam ();
  gpointer weak = camera;
  g_autoptr (GError) error = NULL;
  std::atomic<bool> waiting { false }, returned { false };
  gboolean grabbed = TRUE;

  g_object_add_weak_pointer (G_OBJECT (camera), &weak);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  std::thread grabber ([&] {
    waiting = true;
    grabbed = grab_once (camera, Grab::NEW_FRAME, NULL, &error);
    returned = true;
  });
  zel_test_wait_until ([&] { return waiting.load (); });
  g_usleep (20 * 1000);
  g_assert_false (returned.load ());

  const gint64 asked_at = g_get_monotonic_time ();
  g_object_unref (camera);
  g_assert_cmpint (g_get_monotonic_time () - asked_at, <, CUT_SHORT_US);
  grabber.join ();
  g_assert_false (grabbed);
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
  g_assert_null (weak);
}

/* A cancel before the grab, and one of a cancellable that another grab
 * shares, refuse at once and disturb no other grab. */
static void
test_cancelled_before (void)
{
  g_autoptr (ZelCamera) camera = open_waiting_testcam ();
  g_autoptr (GCancellable) cancelled = g_cancellable_new ();
  g_autoptr (GError) error = NULL;

  g_cancellable_cancel (cancelled);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_false (grab_once (camera, Grab::NEW_FRAME, cancelled, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error (&error);

  /* A callback does not change during a recording: the refusal is an
   * error, and the data stays the caller's. */
  static gint destroyed = 0;
  g_assert_false (zel_camera_set_frame_callback (
    camera, [] (ZelCamera *, ZelFrame *, gpointer) {}, &destroyed,
    [] (gpointer data) { (*static_cast<gint *> (data))++; }, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
  g_assert_cmpint (destroyed, ==, 0);
  g_clear_error (&error);

  /* The mock camera never waits; a cancelled grab is refused all the same. */
  g_autoptr (ZelCamera) mock = zel_test_open_camera ("mock");
  std::vector<guint8> memory (640 * 480);
  g_assert_true (zel_camera_start_recording (mock, NULL));
  g_assert_null (zel_camera_grab_frame (mock, memory.data (), memory.size (), cancelled, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error (&error);
  g_autoptr (ZelFrame) frame = zel_camera_grab_frame (mock, memory.data (), memory.size (), NULL,
                                                      &error);
  g_assert_no_error (error);
  g_assert_nonnull (frame);

  /* Nor does the replay camera, which reads its frames on demand: both
   * grabs refuse a cancelled one, and the recording grabs again. */
  ZelTestScratch scratch;
  const std::string pgm = scratch.path ("one.pgm");
  std::string contents = "P5\n64 48\n255\n" + std::string (FRAME, '\x2a');
  g_assert_true (g_file_set_contents (pgm.c_str (), contents.data (), (gssize) contents.size (), NULL));
  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  g_assert_true (zel_camera_set_from_text (replay, "source", pgm.c_str (), &error));
  g_assert_no_error (error);
  g_assert_true (zel_camera_start_recording (replay, NULL));
  for (Grab kind : { Grab::INTO_MEMORY, Grab::NEW_FRAME })
    {
      g_assert_false (grab_once (replay, kind, cancelled, &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_clear_error (&error);
      g_assert_true (zel_camera_is_recording (replay));
      g_assert_true (grab_once (replay, kind, NULL, &error));
      g_assert_no_error (error);
    }
  g_assert_true (zel_camera_stop_recording (replay, NULL));
}

/* Two grabs wait on one camera, one behind the other; cancelling the one
 * that waits its turn leaves the capture of the other alone. */
static void
test_cancel_one_of_two (void)
{
  g_autoptr (ZelCamera) camera = open_waiting_testcam ();
  g_autoptr (GCancellable) first_cancellable = g_cancellable_new ();
  g_autoptr (GCancellable) second_cancellable = g_cancellable_new ();
  g_autoptr (GError) first_error = NULL;
  g_autoptr (GError) second_error = NULL;
  std::atomic<int> started { 0 };
  std::atomic<bool> first_done { false }, second_done { false };
  gboolean first = FALSE, second = TRUE;

  g_assert_true (zel_camera_start_recording (camera, NULL));
  std::thread one ([&] {
    started++;
    first = grab_once (camera, Grab::NEW_FRAME, first_cancellable, &first_error);
    first_done = true;
  });
  zel_test_wait_until ([&] { return started.load () == 1; });
  g_usleep (20 * 1000);
  std::thread two ([&] {
    started++;
    second = grab_once (camera, Grab::NEW_FRAME, second_cancellable, &second_error);
    second_done = true;
  });
  zel_test_wait_until ([&] { return started.load () == 2; });
  g_usleep (20 * 1000);

  /* Whichever waits its turn, its cancel ends it alone. */
  g_cancellable_cancel (second_cancellable);
  zel_test_wait_until ([&] { return first_done.load () || second_done.load (); });
  g_assert_cmpint (first_done.load () + second_done.load (), ==, 1);
  g_assert_true (zel_camera_trigger (camera, NULL));
  one.join ();
  two.join ();
  /* One grab took the trigger's frame; the cancelled one failed. */
  g_assert_cmpint (first + second, ==, 1);
  g_assert_error ((second ? first_error : second_error), G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

/* A storm on one waiting camera: grabbing threads with cancellables of
 * their own, a thread that triggers, cancels and restarts, and one that
 * stops and starts. Every grab ends with a frame or with the error of
 * what interrupted it, nothing hangs, and the camera grabs afterwards. */
static void
test_storm (void)
{
  g_autoptr (ZelCamera) camera = open_waiting_testcam ();
  constexpr guint GRABBERS = 3;
  const guint rounds = RUNNING_ON_VALGRIND ? 30 : 300;
  std::atomic<bool> done { false };
  std::atomic<guint> frames { 0 }, cancelled { 0 }, stopped { 0 }, other { 0 };
  GCancellable *cancellables[GRABBERS];

  for (auto &cancellable : cancellables)
    cancellable = g_cancellable_new ();
  g_assert_true (zel_camera_start_recording (camera, NULL));

  std::vector<std::thread> threads;
  for (guint g = 0; g < GRABBERS; g++)
    threads.emplace_back ([&, g] {
      while (!done.load ())
        {
          g_autoptr (GError) error = NULL;
          if (grab_once (camera, g % 2 ? Grab::NEW_FRAME : Grab::INTO_MEMORY, cancellables[g], &error))
            frames++;
          else if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            {
              cancelled++;
              g_cancellable_reset (cancellables[g]);
            }
          else if (g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING))
            {
              stopped++;
              g_usleep (100);
            }
          else
            {
              g_test_message ("unexpected: %s", error->message);
              other++;
            }
        }
    });
  std::thread stopper ([&] {
    for (guint round = 0; round < rounds / 10; round++)
      {
        g_usleep (500);
        zel_camera_stop_recording (camera, NULL);
        zel_camera_start_recording (camera, NULL);
      }
  });
  for (guint round = 0; round < rounds; round++)
    {
      if (round % 3 == 0)
        g_cancellable_cancel (cancellables[round % GRABBERS]);
      else
        zel_camera_trigger (camera, NULL);
      g_usleep (100);
    }
  stopper.join ();
  done = true;
  /* Wakes every grabber: a trigger for one that waits, a cancel for all. */
  for (auto &cancellable : cancellables)
    g_cancellable_cancel (cancellable);
  for (auto &thread : threads)
    thread.join ();
  for (auto &cancellable : cancellables)
    g_object_unref (cancellable);

  g_test_message ("%u frames, %u cancelled, %u stopped", frames.load (), cancelled.load (),
                  stopped.load ());
  g_assert_cmpuint (other.load (), ==, 0);
  g_assert_cmpuint (frames.load (), >, 0);
  g_assert_cmpuint (cancelled.load (), >, 0);
  if (!zel_camera_is_recording (camera))
    g_assert_true (zel_camera_start_recording (camera, NULL));
  g_autoptr (GError) error = NULL;
  g_assert_true (zel_camera_trigger (camera, NULL));
  g_assert_true (grab_once (camera, Grab::NEW_FRAME, NULL, &error));
  g_assert_no_error (error);
}

/* A camera on the host's delivery thread that ends its recording inside
 * its own start: the stop after it and the drop return. A hang here is
 * caught by the subprocess's time limit. */
static void
test_end_inside_start (void)
{
  if (g_test_subprocess ())
    {
      g_autoptr (GError) error = NULL;
      ZelCamera *camera = zel_test_open_camera ("testcam");
      std::atomic<int> ends { 0 };

      g_object_set (camera, "host-delivery", TRUE, "end-at-start", TRUE,
                    "transfer-asynchronously", TRUE, NULL);
      g_signal_connect_swapped (camera, "recording-ended",
                                G_CALLBACK (+[] (std::atomic<int> *counter) { (*counter)++; }),
                                &ends);
      for (guint round = 0; round < 3; round++)
        {
          g_assert_true (zel_camera_start_recording (camera, &error));
          g_assert_no_error (error);
          g_assert_false (zel_camera_is_recording (camera));
          g_assert_false (zel_camera_stop_recording (camera, &error));
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
          g_clear_error (&error);
        }
      g_assert_cmpint (ends.load (), ==, 3);
      g_object_unref (camera);
      return;
    }
  g_test_trap_subprocess (NULL, 20 * G_TIME_SPAN_SECOND, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

/* Frames that the camera numbers with gaps: the sequence has the same
 * gaps, and the camera counts the frames they skipped, grabbed and
 * delivered alike; a new recording does not count the frames between. */
static void
test_camera_ids_make_gaps (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
  g_autoptr (GError) error = NULL;
  std::vector<guint64> sequences;

  g_object_set (camera, "id-step", 3, NULL);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  for (guint i = 0; i < 4; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
      g_assert_no_error (error);
      sequences.push_back (frame->sequence);
    }
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  /* The first frame of a recording has nothing to follow. */
  g_assert_cmpuint (sequences[0], ==, 0);
  for (guint i = 1; i < sequences.size (); i++)
    g_assert_cmpuint (sequences[i] - sequences[i - 1], ==, 3);
  g_assert_cmpuint (zel_camera_get_dropped_frames (camera), ==, 6);

  /* Delivered: the same, continuing after the last grab's number. */
  struct Seen
  {
    std::vector<guint64> sequences;
    std::atomic<guint> count { 0 };
  } seen;
  g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", 1000.0f, NULL);
  g_assert_true (zel_camera_set_frame_callback (camera,
    [] (ZelCamera *, ZelFrame *frame, gpointer data) {
      auto *into = static_cast<Seen *> (data);
      if (into->count.load () < 5)
        into->sequences.push_back (frame->sequence);
      into->count++;
    }, &seen, NULL, NULL));
  g_assert_true (zel_camera_start_recording (camera, NULL));
  zel_test_wait_until ([&] { return seen.count.load () >= 5; });
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_cmpuint (seen.sequences[0], ==, sequences.back () + 1);
  for (guint i = 1; i < seen.sequences.size (); i++)
    g_assert_cmpuint (seen.sequences[i] - seen.sequences[i - 1], ==, 3);
  g_assert_cmpuint (zel_camera_get_dropped_frames (camera), ==, 6 + 2 * (seen.count.load () - 1));

  /* Ids without gaps make none. */
  g_autoptr (ZelCamera) plain = zel_test_open_camera ("testcam");
  g_assert_true (zel_camera_start_recording (plain, NULL));
  for (guint i = 0; i < 3; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (plain, NULL, &error);
      g_assert_no_error (error);
      g_assert_cmpuint (frame->sequence, ==, i);
    }
  g_assert_cmpuint (zel_camera_get_dropped_frames (plain), ==, 0);
}

/* A grab after a recording ended by itself says why it ended, not that
 * nobody started one. */
static void
test_grab_after_end_says_why (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
  g_autoptr (GError) error = NULL;
  std::atomic<int> ends { 0 };

  g_object_set (camera, "transfer-asynchronously", TRUE, "fail-after", 2, "frame-rate", 1000.0f,
                NULL);
  g_signal_connect_swapped (camera, "recording-ended",
                            G_CALLBACK (+[] (std::atomic<int> *counter) { (*counter)++; }), &ends);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  zel_test_wait_until ([&] { return ends.load () == 1; });
  g_assert_false (grab_once (camera, Grab::NEW_FRAME, NULL, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
  g_assert_nonnull (strstr (error->message, "The test camera failed after 2 frames"));
  g_clear_error (&error);

  /* A new recording forgets it. */
  g_object_set (camera, "transfer-asynchronously", FALSE, NULL);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  g_assert_false (grab_once (camera, Grab::NEW_FRAME, NULL, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/interrupt/waiting-grab", test_interrupt_waiting_grab);
  g_test_add_func ("/interrupt/drop-ends-waiting-grab", test_drop_ends_waiting_grab);
  g_test_add_func ("/interrupt/cancelled-before", test_cancelled_before);
  g_test_add_func ("/interrupt/cancel-one-of-two", test_cancel_one_of_two);
  g_test_add_func ("/interrupt/storm", test_storm);
  g_test_add_func ("/interrupt/end-inside-start", test_end_inside_start);
  g_test_add_func ("/sequence/camera-ids-make-gaps", test_camera_ids_make_gaps);
  g_test_add_func ("/sequence/grab-after-end-says-why", test_grab_after_end_says_why);
  return g_test_run ();
}
