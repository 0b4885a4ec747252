/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The end of a recording, announced once: every recording that started
 * emits "recording-ended" exactly once, however it ends (a stop, from the
 * controlling thread or the frame callback; a drop of the last reference;
 * the end of what the camera gives; a failure; an end inside the start),
 * with no reason for a stop or a normal end and the camera's error for a
 * failure, before the notification that it records no more, and the
 * camera records again after it. The cameras are loaded as applications
 * load them, beside a camera class of the test's own that reports a
 * normal end without a reason and sets the class slot. */

#include <zel.h>
#include <zel-camera-plugin.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

/* ---- A camera of the test's own ---- */

/* 8 × 2 frames on demand, on the host's delivery thread when
 * asynchronous; after "frames" of them it ends its recording with no
 * reason, from inside the capture of its last. Its class closure of
 * "recording-ended" writes into the camera's event log. */
constexpr guint OWN_WIDTH = 8, OWN_HEIGHT = 2;

struct OwnCamera
{
  ZelCamera parent_instance;
  std::atomic<guint> frames;   /* the recording ends after so many; 0: never */
  std::atomic<guint> made;
};
typedef struct { ZelCameraClass parent_class; } OwnCameraClass;

GType own_camera_get_type (void);
G_DEFINE_TYPE (OwnCamera, own_camera, ZEL_TYPE_CAMERA)

struct Events;
static void events_log (ZelCamera *camera, const char *what);

static void
own_camera_start (ZelCamera *camera,
                  GError   **)
{
  auto *self = (OwnCamera *) camera;
  gboolean asynchronous = FALSE;

  self->made = 0;
  g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
  if (asynchronous)
    zel_camera_run_delivery (camera, 1000.0);
}

static void
own_camera_stop (ZelCamera *)
{
}

static gboolean
own_camera_capture (ZelCamera *camera,
                    ZelFrame  *frame,
                    GError   **)
{
  auto *self = (OwnCamera *) camera;
  ZelFrameLayout layout;

  zel_frame_layout_init (&layout, ZEL_PIXEL_FORMAT_MONO8, OWN_WIDTH, OWN_HEIGHT);
  zel_frame_set_layout (frame, &layout);
  memset (frame->data, (int) self->made.load (), OWN_WIDTH * OWN_HEIGHT);
  if (++self->made == self->frames.load ())
    zel_camera_end_recording (camera, NULL);
  return TRUE;
}

static void
own_camera_layout (ZelCamera      *,
                   ZelFrameLayout *layout)
{
  zel_frame_layout_init (layout, ZEL_PIXEL_FORMAT_MONO8, OWN_WIDTH, OWN_HEIGHT);
}

static void
own_camera_recording_ended (ZelCamera    *camera,
                            const GError *reason)
{
  (void) reason;
  events_log (camera, "class");
}

static void
own_camera_class_init (OwnCameraClass *klass)
{
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);

  camera_class->start_recording = own_camera_start;
  camera_class->stop_recording = own_camera_stop;
  camera_class->capture_frame = own_camera_capture;
  camera_class->get_sensor_layout = own_camera_layout;
  camera_class->recording_ended = own_camera_recording_ended;
}

static void
own_camera_init (OwnCamera *)
{
}

/* ---- What a camera's ends leave ---- */

struct Events
{
  std::mutex lock;
  std::vector<std::string> log;      /* "ended", "class", "after", "idle" */
  guint ended = 0;
  GError *reason = NULL;             /* of the last end */
  gboolean recording_in_handler = FALSE;
  GThread *ended_on = NULL;
  guint idle_notifications = 0;      /* notify::is-recording that read FALSE */
  guint idle_before_end = 0;         /* ... of them, before the end's emission */

  /* What the handler does. */
  bool stop_in_handler = false;
  gboolean handler_stop_result = TRUE;
  GError *handler_stop_error = NULL;
  bool ref_in_handler = false;
  ZelCamera *kept = NULL;
  bool linger_in_handler = false;    /* until another thread stops */
  std::atomic<bool> in_handler { false };
  std::atomic<bool> handler_done { false };

  ~Events ()
  {
    g_clear_error (&reason);
    g_clear_error (&handler_stop_error);
  }

  void new_round ()
  {
    std::lock_guard<std::mutex> locked (lock);
    log.clear ();
    ended = 0;
    g_clear_error (&reason);
    ended_on = NULL;
    idle_notifications = 0;
    idle_before_end = 0;
    handler_stop_result = TRUE;
    g_clear_error (&handler_stop_error);
    in_handler = false;
    handler_done = false;
  }

  guint ends ()
  {
    std::lock_guard<std::mutex> locked (lock);
    return ended;
  }
};

static void
events_log (ZelCamera  *camera,
            const char *what)
{
  auto *events = static_cast<Events *> (g_object_get_data (G_OBJECT (camera), "events"));

  if (events == NULL)
    return;
  std::lock_guard<std::mutex> locked (events->lock);
  events->log.push_back (what);
}

static void
on_ended (ZelCamera    *camera,
          const GError *reason,
          gpointer      data)
{
  auto *events = static_cast<Events *> (data);

  {
    std::lock_guard<std::mutex> locked (events->lock);
    events->log.push_back ("ended");
    events->ended++;
    g_clear_error (&events->reason);
    events->reason = reason != NULL ? g_error_copy (reason) : NULL;
    events->recording_in_handler = zel_camera_is_recording (camera);
    events->ended_on = g_thread_self ();
    events->idle_before_end = events->idle_notifications;
  }
  events->in_handler = true;
  if (events->stop_in_handler)
    events->handler_stop_result = zel_camera_stop_recording (camera, &events->handler_stop_error);
  if (events->ref_in_handler)
    events->kept = (ZelCamera *) g_object_ref (camera);
  if (events->linger_in_handler)
    {
      /* Long enough for the other thread's stop to arrive; how long it
       * takes is not measured. */
      g_usleep (50 * 1000);
    }
  events->handler_done = true;
}

static void
on_ended_after (ZelCamera    *camera,
                const GError *,
                gpointer      data)
{
  (void) data;
  events_log (camera, "after");
}

static void
on_notify (GObject    *object,
           GParamSpec *,
           gpointer    data)
{
  auto *events = static_cast<Events *> (data);

  if (zel_camera_is_recording (ZEL_CAMERA (object)))
    return;
  std::lock_guard<std::mutex> locked (events->lock);
  events->log.push_back ("idle");
  events->idle_notifications++;
}

static void
watch (ZelCamera *camera,
       Events    *events)
{
  g_object_set_data (G_OBJECT (camera), "events", events);
  g_signal_connect (camera, "recording-ended", G_CALLBACK (on_ended), events);
  g_signal_connect_after (camera, "recording-ended", G_CALLBACK (on_ended_after), events);
  g_signal_connect (camera, "notify::is-recording", G_CALLBACK (on_notify), events);
}

/* ---- The kinds of end ---- */

enum class End
{
  STOP,                 /* zel_camera_stop_recording() of this thread */
  STOP_IN_CALLBACK,     /* ... from inside the frame callback */
  DROP,                 /* the last reference goes on this thread */
  DROP_IN_CALLBACK,     /* ... from inside the frame callback */
  BY_CAMERA,            /* the camera ends it on a thread of its own */
  IN_GRAB,              /* ... inside a grab of this thread */
  IN_START,             /* ... inside its start */
};

/* Where "recording-ended" runs. The camera's own end runs on its thread,
 * or on this one when it came so soon that the start was still running:
 * the start announces it then, before it returns (an end just after the
 * start may have come by then too, on the camera's thread). */
enum class On { THIS_THREAD, OTHER_THREAD, CAMERA_THREAD };

struct Case
{
  const gchar *name;
  const gchar *camera;       /* a plugin, or "own" */
  const gchar *settings;     /* NAME=VALUE pairs, space-separated */
  End end;
  On on;
  GQuark domain;             /* 0: no reason */
  gint code;
  bool stop_in_handler;
  bool ref_in_handler;
  bool linger_in_handler;
};

static ZelCamera *
open_camera (const Case &c,
             const std::string &source)
{
  ZelCamera *camera = g_str_equal (c.camera, "own")
    ? ZEL_CAMERA (g_object_new (own_camera_get_type (), NULL))
    : zel_test_open_camera (c.camera);
  g_auto (GStrv) settings = g_strsplit (c.settings, " ", -1);

  if (g_str_equal (c.camera, "replay"))
    g_assert_true (zel_camera_set_from_text (camera, "source", source.c_str (), NULL));
  for (guint i = 0; settings[i] != NULL; i++)
    {
      if (*settings[i] == '\0')
        continue;
      g_auto (GStrv) pair = g_strsplit (settings[i], "=", 2);
      g_autoptr (GError) error = NULL;

      if (g_str_equal (pair[0], "own-frames"))
        ((OwnCamera *) camera)->frames = (guint) g_ascii_strtoull (pair[1], NULL, 10);
      else
        g_assert_true (zel_camera_set_from_text (camera, pair[0], pair[1], &error));
      g_assert_no_error (error);
    }
  return camera;
}

/* What the frame callback does with its first frame after the start
 * returned (before, the start's own reference would be the last). */
struct Callback
{
  End end;
  ZelCamera *camera;          /* the test's own reference, for a drop */
  std::atomic<guint> frames { 0 };
  std::atomic<bool> armed { false };
  std::atomic<bool> acted { false };
};

static void
on_frame (ZelCamera      *camera,
          ZelFrame *,
          gpointer        data)
{
  auto *callback = static_cast<Callback *> (data);

  callback->frames++;
  if (!callback->armed.load () || callback->acted.exchange (true))
    return;
  if (callback->end == End::STOP_IN_CALLBACK)
    g_assert_true (zel_camera_stop_recording (camera, NULL));
  else if (callback->end == End::DROP_IN_CALLBACK)
    g_object_unref (g_steal_pointer (&callback->camera));
}

static void
set_true (gpointer data)
{
  static_cast<std::atomic<bool> *> (data)->store (true);
}

static void
test_each_end_is_announced_once (void)
{
  ZelTestScratch scratch;
  const std::string source = scratch.path ("three.pgm");
  {
    std::string bytes;

    for (guint page = 0; page < 3; page++)
      bytes += "P5\n8 2\n255\n" + std::string (16, (char) (page * 40));
    g_assert_true (g_file_set_contents (source.c_str (), bytes.data (), (gssize) bytes.size (),
                                        NULL));
  }
  const GQuark camera_error = ZEL_CAMERA_ERROR;

  const Case cases[] = {
    { "a stop", "testcam", "transfer-asynchronously=true frame-rate=1000", End::STOP,
      On::THIS_THREAD, 0, 0, false, false, false },
    { "a synchronous stop", "mock", "", End::STOP, On::THIS_THREAD, 0, 0, false, false, false },
    { "a stop from the frame callback", "testcam", "transfer-asynchronously=true frame-rate=1000",
      End::STOP_IN_CALLBACK, On::OTHER_THREAD, 0, 0, false, false, false },
    { "a stop from the callback of the host's thread", "testcam",
      "transfer-asynchronously=true host-delivery=true frame-rate=1000", End::STOP_IN_CALLBACK,
      On::OTHER_THREAD, 0, 0, false, false, false },
    { "a drop", "testcam", "transfer-asynchronously=true frame-rate=1000", End::DROP,
      On::THIS_THREAD, 0, 0, false, false, false },
    { "a drop, the handler taking a reference", "testcam",
      "transfer-asynchronously=true frame-rate=1000", End::DROP, On::THIS_THREAD, 0, 0, false,
      true, false },
    { "a drop from the frame callback", "testcam", "transfer-asynchronously=true frame-rate=1000",
      End::DROP_IN_CALLBACK, On::OTHER_THREAD, 0, 0, false, false, false },
    { "the end of a replay's source", "replay", "loop=false frame-rate=1000 "
      "transfer-asynchronously=true", End::BY_CAMERA, On::CAMERA_THREAD, 0, 0, false, false, false },
    { "the end of the test camera's frames", "testcam",
      "frames=3 frame-rate=1000 transfer-asynchronously=true", End::BY_CAMERA, On::CAMERA_THREAD, 0,
      0, false, false, false },
    { "a normal end without a reason, on the host's thread", "own",
      "own-frames=3 transfer-asynchronously=true", End::BY_CAMERA, On::CAMERA_THREAD, 0, 0, false,
      false, false },
    { "a normal end without a reason, in a grab", "own", "own-frames=2", End::IN_GRAB,
      On::THIS_THREAD, 0, 0, false, false, false },
    { "a normal end in a grab", "testcam", "frames=2", End::IN_GRAB, On::THIS_THREAD, 0, 0, false,
      false, false },
    { "a failure", "testcam", "fail-after=2 frame-rate=1000 transfer-asynchronously=true",
      End::BY_CAMERA, On::CAMERA_THREAD, camera_error, ZEL_CAMERA_ERROR_FAILED, false, false, false },
    { "a failure whose handler stops", "testcam",
      "fail-after=2 frame-rate=1000 transfer-asynchronously=true", End::BY_CAMERA,
      On::CAMERA_THREAD, camera_error, ZEL_CAMERA_ERROR_FAILED, true, false, false },
    { "a failure on the host's thread", "testcam", "host-delivery=true frame-rate=1000 "
      "transfer-asynchronously=true trigger-mode=software timeout=0.001", End::BY_CAMERA,
      On::CAMERA_THREAD, camera_error, ZEL_CAMERA_ERROR_TIMEOUT, false, false, false },
    { "a failure in a grab", "testcam", "fail-after=2", End::IN_GRAB, On::THIS_THREAD,
      camera_error, ZEL_CAMERA_ERROR_FAILED, false, false, false },
    { "a failure in a grab whose handler stops", "testcam", "fail-after=2", End::IN_GRAB,
      On::THIS_THREAD, camera_error, ZEL_CAMERA_ERROR_FAILED, true, false, false },
    { "an end inside the start", "testcam", "end-at-start=true transfer-asynchronously=true",
      End::IN_START, On::THIS_THREAD, 0, 0, false, false, false },
    { "an end inside the start whose handler stops", "testcam",
      "end-at-start=true host-delivery=true transfer-asynchronously=true", End::IN_START,
      On::THIS_THREAD, 0, 0, true, false, false },
    { "an end whose handlers a stop of this thread meets", "testcam",
      "fail-after=2 frame-rate=1000 transfer-asynchronously=true", End::BY_CAMERA,
      On::CAMERA_THREAD, camera_error, ZEL_CAMERA_ERROR_FAILED, false, false, true },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s", c.name);
      Events events;
      events.stop_in_handler = c.stop_in_handler;
      events.ref_in_handler = c.ref_in_handler;
      events.linger_in_handler = c.linger_in_handler;
      const bool drops = c.end == End::DROP || c.end == End::DROP_IN_CALLBACK;
      ZelCamera *camera = drops ? NULL : open_camera (c, source);
      if (camera != NULL)
        watch (camera, &events);

      for (guint round = 0; round < 3; round++)
        {
          events.new_round ();
          std::atomic<bool> finalized { false };
          if (drops)
            {
              camera = open_camera (c, source);
              watch (camera, &events);
              g_object_set_data_full (G_OBJECT (camera), "finalized", &finalized, set_true);
            }
          Callback callback;
          callback.end = c.end;
          callback.camera = camera;
          gboolean asynchronous = FALSE;
          g_object_get (camera, "transfer-asynchronously", &asynchronous, NULL);
          if (asynchronous)
            g_assert_true (zel_camera_set_frame_callback (camera, on_frame, &callback, NULL, NULL));

          g_autoptr (GError) error = NULL;
          g_assert_true (zel_camera_start_recording (camera, &error));
          g_assert_no_error (error);
          const guint ended_in_start = events.ends ();
          callback.armed = true;

          switch (c.end)
            {
            case End::STOP:
              g_assert_true (zel_camera_stop_recording (camera, &error));
              g_assert_no_error (error);
              break;
            case End::DROP:
              zel_test_wait_until ([&] { return callback.frames.load () > 0; });
              g_object_unref (camera);
              camera = NULL;
              if (c.ref_in_handler)
                {
                  /* The handler's reference keeps the camera, stopped. */
                  g_assert_nonnull (events.kept);
                  g_assert_false (finalized.load ());
                  g_assert_false (zel_camera_is_recording (events.kept));
                  g_object_unref (g_steal_pointer (&events.kept));
                }
              g_assert_true (finalized.load ());
              break;
            case End::DROP_IN_CALLBACK:
              camera = NULL;
              zel_test_wait_until ([&] { return finalized.load (); });
              break;
            case End::IN_GRAB:
              for (;;)
                {
                  g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);
                  if (frame == NULL)
                    break;
                }
              if (c.domain == 0)
                {
                  /* A grab after a normal end says there is no more. */
                  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME);
                  if (g_str_equal (c.camera, "own"))
                    g_assert_nonnull (strstr (error->message, "has no further frame"));
                }
              else
                g_assert_error (error, c.domain, c.code);
              g_clear_error (&error);
              [[fallthrough]];
            case End::STOP_IN_CALLBACK:
            case End::BY_CAMERA:
            case End::IN_START:
              if (c.linger_in_handler)
                {
                  /* A stop that meets the end's handlers waits for them,
                   * and finds the recording ended. */
                  zel_test_wait_until ([&] { return events.in_handler.load (); });
                  g_assert_false (zel_camera_stop_recording (camera, &error));
                  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
                  g_clear_error (&error);
                  g_assert_true (events.handler_done.load ());
                  g_assert_false (zel_camera_is_recording (camera));
                }
              zel_test_wait_until ([&] {
                return events.ends () > 0 && !zel_camera_is_recording (camera);
              });
              /* A stop after it finds no recording, and releases what the
               * camera left: its thread, which notified. */
              g_assert_false (zel_camera_stop_recording (camera, &error));
              g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
              g_clear_error (&error);
              break;
            }

          std::lock_guard<std::mutex> locked (events.lock);
          g_assert_cmpuint (events.ended, ==, 1);
          if (c.domain == 0)
            g_assert_no_error (events.reason);
          else
            g_assert_error (events.reason, c.domain, c.code);
          /* Before the notification of the end, while it still counts. */
          g_assert_true (events.recording_in_handler);
          g_assert_cmpuint (events.idle_before_end, ==, 0);
          if (!drops)
            g_assert_cmpuint (events.idle_notifications, >=, 1);
          if (c.on == On::THIS_THREAD)
            g_assert_true (events.ended_on == g_thread_self ());
          else if (c.on == On::OTHER_THREAD)
            g_assert_true (events.ended_on != g_thread_self ());
          else if (events.ended_on == g_thread_self ())
            g_assert_cmpuint (ended_in_start, ==, 1);
          if (c.end == End::IN_START)
            g_assert_cmpuint (ended_in_start, ==, 1);
          if (c.stop_in_handler)
            {
              g_assert_false (events.handler_stop_result);
              g_assert_error (events.handler_stop_error, ZEL_CAMERA_ERROR,
                              ZEL_CAMERA_ERROR_NOT_RECORDING);
            }
          /* The handlers, the class's own between those connected before
           * and after it. */
          std::vector<std::string> emission;
          for (const auto &entry : events.log)
            if (entry != "idle")
              emission.push_back (entry);
          if (g_str_equal (c.camera, "own"))
            g_assert_true ((emission == std::vector<std::string> { "ended", "class", "after" }));
          else
            g_assert_true ((emission == std::vector<std::string> { "ended", "after" }));
          if (!drops)
            g_assert_true (events.log.back () == "idle");
        }
      if (camera != NULL)
        {
          zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
          g_object_unref (camera);
        }
    }
}

/* A stop of this thread and the camera's own end race: one of them wins,
 * and the recording ends once, with the winner's reason on the winner's
 * thread. */
static void
test_stop_and_end_race (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
  Events events;
  guint stops_won = 0, ends_won = 0;

  g_object_set (camera, "fail-after", 1, "frame-rate", 10000.0f, "transfer-asynchronously", TRUE,
                NULL);
  watch (camera, &events);
  for (guint round = 0; round < 50; round++)
    {
      events.new_round ();
      g_assert_true (zel_camera_start_recording (camera, NULL));
      /* An end that came inside the start was announced there. */
      const bool in_start = events.ends () == 1;
      if (round % 2 == 1)
        g_usleep (100);
      g_autoptr (GError) error = NULL;
      const gboolean stopped = zel_camera_stop_recording (camera, &error);

      std::lock_guard<std::mutex> locked (events.lock);
      g_assert_cmpuint (events.ended, ==, 1);
      g_assert_cmpuint (events.idle_before_end, ==, 0);
      if (stopped)
        {
          stops_won++;
          g_assert_no_error (events.reason);
          g_assert_true (events.ended_on == g_thread_self ());
        }
      else
        {
          ends_won++;
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
          g_assert_error (events.reason, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
          if (events.ended_on == g_thread_self ())
            g_assert_true (in_start);
        }
    }
  g_test_message ("the stop won %u times, the end %u", stops_won, ends_won);
}

/* A start of another thread that a handler of the end asks for waits
 * for the handlers, and records. */
static void
test_handler_starts_on_another_thread (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("testcam");
  struct Restart
  {
    ZelCamera *camera;
    std::atomic<guint> ends { 0 };
    std::atomic<guint> started { 0 };
    GThread *starter = NULL;
  } restart;

  restart.camera = camera;
  g_object_set (camera, "frames", 2, "frame-rate", 1000.0f, "transfer-asynchronously", TRUE, NULL);
  g_signal_connect (camera, "recording-ended", G_CALLBACK (+[] (ZelCamera *, const GError *,
                                                                 gpointer data) {
    auto *into = static_cast<Restart *> (data);
    if (into->ends++ == 0)
      into->starter = g_thread_new ("starter", [] (gpointer data) -> gpointer {
        auto *into = static_cast<Restart *> (data);
        if (zel_camera_start_recording (into->camera, NULL))
          into->started++;
        return NULL;
      }, into);
  }), &restart);

  g_assert_true (zel_camera_start_recording (camera, NULL));
  zel_test_wait_until ([&] { return restart.ends.load () == 2; });
  g_thread_join (restart.starter);
  g_assert_cmpuint (restart.started.load (), ==, 1);
  g_autoptr (GError) error = NULL;
  g_assert_false (zel_camera_stop_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
  g_assert_cmpuint (restart.ends.load (), ==, 2);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/ended/each-end-once", test_each_end_is_announced_once);
  g_test_add_func ("/ended/stop-and-end-race", test_stop_and_end_race);
  g_test_add_func ("/ended/handler-starts-elsewhere", test_handler_starts_on_another_thread);

  return g_test_run ();
}
