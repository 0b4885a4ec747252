/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Several threads on one camera: grabs, starts, stops and drops from
 * other threads and from the camera's own callback never crash, never
 * deadlock, and a stop or drop that returns leaves no callback running.
 * Run under the sanitizers and valgrind as well; the checks count events
 * rather than time. */

#include <zel.h>

#include "zel-test-camera.h"
#include "zel-test-wait.h"

#include <glib/gstdio.h>
#include <tiffio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

constexpr guint WIDTH = 640, HEIGHT = 480;
constexpr gsize FRAME = (gsize) WIDTH * HEIGHT;

/* Rounds of a race: fewer under valgrind, which runs threads one at a
 * time and slowly. */
static guint
rounds (guint plain)
{
  return RUNNING_ON_VALGRIND ? MAX (plain / 20, 5u) : plain;
}

/* A deflate-compressed stack, whose decoder keeps state between the
 * strips of a page: two readers at once would tear it. */
struct DeflateStack
{
  ZelTestScratch scratch;
  std::string path = scratch.path ("deflate.tif");

  explicit DeflateStack (guint pages)
  {
    TIFF *tiff = TIFFOpen (path.c_str (), "w");
    std::vector<guint8> row (WIDTH);
    g_assert_nonnull (tiff);
    for (guint page = 0; page < pages; page++)
      {
        TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, WIDTH);
        TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, HEIGHT);
        TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField (tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, 16);
        for (guint y = 0; y < HEIGHT; y++)
          {
            for (guint x = 0; x < WIDTH; x++)
              row[x] = (guint8) (x * 7 + y * 3 + page);
            g_assert_cmpint (TIFFWriteScanline (tiff, row.data (), y, 0), ==, 1);
          }
        TIFFWriteDirectory (tiff);
      }
    TIFFClose (tiff);
  }
};

/* Two threads grab from one camera at once: every frame is whole and
 * right, and each is taken once. */
static void
test_two_grabbers (void)
{
  DeflateStack stack (4);
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("replay");
  const guint grabs = rounds (200);
  std::atomic<guint> wrong { 0 };

  g_object_set (camera, "source", stack.path.c_str (), NULL);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  auto grabber = [&] {
    std::vector<guint8> memory (FRAME);

    for (guint i = 0; i < grabs; i++)
      {
        g_autoptr (GError) error = NULL;
        g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (),
                                                            NULL, &error);

        g_assert_no_error (error);
        g_assert_nonnull (frame);
        const guint page = (guint) frame->camera_frame_id;
        for (guint y = 0; y < HEIGHT; y += 37)
          if (frame->data[y * WIDTH + 5] != (guint8) (5 * 7 + y * 3 + page))
            wrong++;
      }
  };
  std::thread first (grabber), second (grabber);
  first.join ();
  second.join ();
  g_assert_cmpuint (wrong, ==, 0);

  /* The two threads' grabs took the frames one after the other. */
  std::vector<guint8> memory (FRAME);
  g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (), NULL,
                                                      NULL);
  g_assert_nonnull (frame);
  g_assert_cmpuint (frame->sequence, ==, 2 * grabs);
  g_assert_cmpuint (frame->camera_frame_id, ==, (2 * grabs) % 4);
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

/* One thread grabs while another stops and starts, synchronously and
 * asynchronously: a grab either takes a whole frame or finds no
 * recording. */
static void
test_grab_against_stop_and_start (void)
{
  for (const gchar *name : { "mock", "replay" })
    {
      DeflateStack stack (2);
      g_autoptr (ZelCamera) camera = zel_test_open_camera (name);
      std::atomic<bool> done { false };
      std::atomic<guint> taken { 0 }, refused { 0 };

      if (g_str_equal (name, "replay"))
        g_object_set (camera, "source", stack.path.c_str (), "frame-rate", 2000.0f, NULL);
      else
        g_object_set (camera, "frame-rate", 100.0f, NULL);
      std::thread grabber ([&] {
        std::vector<guint8> memory (FRAME);

        while (!done.load ())
          {
            g_autoptr (GError) error = NULL;
            g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (),
                                                                memory.size (), NULL, &error);

            if (frame != NULL)
              {
                g_assert_cmpuint (frame->width, ==, WIDTH);
                taken++;
              }
            else
              {
                g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
                refused++;
              }
          }
      });
      for (guint round = 0; round < rounds (300); round++)
        {
          g_object_set (camera, "transfer-asynchronously", round % 2 == 0, NULL);
          g_assert_true (zel_camera_start_recording (camera, NULL));
          g_thread_yield ();
          g_assert_true (zel_camera_stop_recording (camera, NULL));
        }
      done = true;
      grabber.join ();
      g_test_message ("%s: %u grabs taken, %u refused", name, taken.load (), refused.load ());
      g_assert_cmpuint (taken + refused, >, 0);
    }
}

/* What a callback does, and whether one runs now. */
struct Racing
{
  ZelCamera *camera = NULL;
  std::atomic<guint> inside { 0 };
  std::atomic<guint> frames { 0 };
  std::atomic<guint> stops_won { 0 };
  std::atomic<guint> grabs { 0 };
  std::atomic<GThread *> callback_thread { nullptr };
  std::atomic<guint> running_at_finalize { 0 };
  bool grab = false;
};

static void
racing_callback (gpointer data,
                 gpointer user_data)
{
  auto *racing = static_cast<Racing *> (user_data);

  (void) data;
  racing->inside++;
  racing->callback_thread = g_thread_self ();
  racing->frames++;
  if (racing->grab)
    {
      gpointer frame = NULL;

      if (zel_camera_grab (racing->camera, &frame, NULL))
        racing->grabs++;
      g_free (frame);
    }
  if (zel_camera_stop_recording (racing->camera, NULL))
    racing->stops_won++;
  /* Still inside after its own stop: the window a racing stop must
   * wait out. */
  g_thread_yield ();
  racing->inside--;
}

/* The cameras of the races below: the mock camera, and the test camera
 * with a stop that takes a while, as a device's may, which holds the
 * window of a racing stop open. */
static ZelCamera *
open_racing_camera (guint round)
{
  ZelCamera *camera = zel_test_open_camera (round % 2 == 0 ? "mock" : "testcam");

  if (round % 2 == 1)
    g_object_set (camera, "stop-delay", 2000u, "frame-rate", 10000.0f, NULL);
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  return camera;
}

/* The callback stops its own recording while another thread stops it
 * too: whichever wins, once the other thread's stop returns no callback
 * runs. */
static void
test_stop_races_callback_stop (void)
{
  for (guint kind = 0; kind < 2; kind++)
    {
      g_autoptr (ZelCamera) camera = open_racing_camera (kind);
      Racing racing;
      guint running_after_stop = 0;

      racing.camera = camera;
      zel_camera_set_grab_func (camera, racing_callback, &racing);
      for (guint round = 0; round < rounds (kind == 0 ? 2000 : 200); round++)
        {
          const guint before = racing.frames.load ();

          g_assert_true (zel_camera_start_recording (camera, NULL));
          /* Every other round, the callback has begun its stop. */
          if (round % 2 == 0)
            zel_test_wait_until ([&] { return racing.frames.load () > before; });
          zel_camera_stop_recording (camera, NULL);
          if (racing.inside.load () != 0)
            running_after_stop++;
        }
      g_assert_cmpuint (running_after_stop, ==, 0);
      g_test_message ("the callback's stop won %u times", racing.stops_won.load ());
      zel_camera_set_grab_func (camera, NULL, NULL);
      g_assert_cmpuint (racing.inside, ==, 0);
    }
}

/* The last reference goes on another thread while the callback stops the
 * recording or grabs: the camera goes once no callback runs (or on the
 * callback's own thread), and no callback follows. */
static void
test_drop_races_callback (void)
{
  for (guint round = 0; round < rounds (1000); round++)
    {
      Racing racing;
      ZelCamera *camera = open_racing_camera (round);
      gpointer weak = camera;

      racing.camera = camera;
      racing.grab = round % 4 >= 2;
      g_object_add_weak_pointer (G_OBJECT (camera), &weak);
      g_object_weak_ref (G_OBJECT (camera), [] (gpointer data, GObject *) {
        auto *r = static_cast<Racing *> (data);
        /* A callback may run here only on this very thread. */
        r->running_at_finalize = r->inside.load () - (r->callback_thread == g_thread_self () ? 1 : 0);
      }, &racing);
      zel_camera_set_grab_func (camera, racing_callback, &racing);
      g_assert_true (zel_camera_start_recording (camera, NULL));
      if (round % 3 == 0)
        zel_test_wait_until ([&] { return racing.frames.load () > 0; });
      g_object_unref (camera);
      /* Gone now, or, when the callback held a reference of its own for a
       * moment (any signal it emits takes one), as soon as it lets go. */
      zel_test_wait_until ([&] { return weak == NULL; });
      g_assert_cmpuint (racing.running_at_finalize, ==, 0);
      zel_test_wait_until ([&] { return racing.inside.load () == 0; });
      const guint frames = racing.frames.load ();
      g_usleep (1000);
      g_assert_cmpuint (racing.frames, ==, frames);
    }
}

/* The last reference goes while the callback's grab runs, slowed where
 * it could read the camera's properties (the test camera's reads take a
 * while on its thread): a read takes a reference, which would then be the
 * last, and the camera would go inside the grab. The grab reads none: the
 * drop waits for the callback, and the camera goes. */
static void
test_drop_during_callback_grab (void)
{
  for (guint round = 0; round < 3; round++)
    {
      Racing racing;
      ZelCamera *camera = open_racing_camera (1);
      gpointer weak = camera;

      racing.camera = camera;
      racing.grab = true;
      g_object_set (camera, "read-delay", 300000u, NULL);
      g_object_add_weak_pointer (G_OBJECT (camera), &weak);
      zel_camera_set_grab_func (camera, racing_callback, &racing);
      g_assert_true (zel_camera_start_recording (camera, NULL));
      /* The callback counts its frame before it grabs. */
      zel_test_wait_until ([&] { return racing.frames.load () > 0; });
      g_object_unref (camera);
      zel_test_wait_until ([&] { return weak == NULL; });
      zel_test_wait_until ([&] { return racing.inside.load () == 0; });
      g_assert_cmpuint (racing.frames, ==, 1);
    }
}

/* Grabs of the controlling thread and of the callback share the camera's
 * frame counter: each grab takes its own number. */
static void
test_grab_from_callback_and_thread (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  std::atomic<guint> callback_grabs { 0 };
  struct Context
  {
    ZelCamera *camera;
    std::atomic<guint> *grabs;
    std::atomic<bool> stop { false };
  } context = { camera, &callback_grabs };

  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (camera, [] (gpointer, gpointer user_data) {
    auto *c = static_cast<Context *> (user_data);
    gpointer frame = NULL;

    if (!c->stop.load () && zel_camera_grab (c->camera, &frame, NULL))
      (*c->grabs)++;
    g_free (frame);
  }, &context);
  g_assert_true (zel_camera_start_recording (camera, NULL));

  std::vector<guint8> memory (FRAME);
  const guint grabs = rounds (500);
  for (guint i = 0; i < grabs; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (),
                                                          NULL, NULL);
      g_assert_nonnull (frame);
    }
  context.stop = true;
  g_assert_true (zel_camera_stop_recording (camera, NULL));

  /* Every grab took the next number: the stamps count them all. */
  g_assert_true (zel_camera_start_recording (camera, NULL));
  g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory.data (), memory.size (), NULL,
                                                      NULL);
  g_assert_nonnull (frame);
  g_assert_cmpint (zel_frame_read_stamp (frame), ==, (gint64) (grabs + callback_grabs.load ()));
  g_assert_true (zel_camera_stop_recording (camera, NULL));
}

/* A start that meets another thread's stop waits for it and succeeds; a
 * second start while recording is refused. */
static void
test_start_against_stop (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  std::atomic<guint> started { 0 }, refused { 0 };

  g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", 100.0f, NULL);
  for (guint round = 0; round < rounds (200); round++)
    {
      g_assert_true (zel_camera_start_recording (camera, NULL));
      std::thread starter ([&] {
        g_autoptr (GError) error = NULL;

        if (zel_camera_start_recording (camera, &error))
          started++;
        else
          {
            g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
            refused++;
          }
      });
      zel_camera_stop_recording (camera, NULL);
      starter.join ();
      zel_camera_stop_recording (camera, NULL);
      g_assert_false (zel_camera_is_recording (camera));
    }
  g_assert_cmpuint (started + refused, ==, rounds (200));
}

/* A replay camera stops at once, whatever its pace. */
static void
test_slow_replay_stops_at_once (void)
{
  DeflateStack stack (2);
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("replay");
  std::atomic<guint> frames { 0 };

  g_object_set (camera, "source", stack.path.c_str (), "frame-rate", 0.02f,
                "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_grab_func (camera, [] (gpointer, gpointer user_data) {
    (*static_cast<std::atomic<guint> *> (user_data))++;
  }, &frames);
  g_assert_true (zel_camera_start_recording (camera, NULL));
  zel_test_wait_until ([&] { return frames.load () == 1; });
  const gint64 before = g_get_monotonic_time ();
  g_assert_true (zel_camera_stop_recording (camera, NULL));
  /* The next frame is due in 50 s; a bound for a busy machine, far
   * below it. */
  g_assert_cmpint (g_get_monotonic_time () - before, <, 20 * G_USEC_PER_SEC);
  g_assert_cmpuint (frames, ==, 1);
}

/* A camera of many properties of its own, all without a unit: those
 * that the units' races register. */
constexpr guint N_UNIT_PROPERTIES = 300;

typedef struct { ZelCamera parent_instance; } UnitsCamera;
typedef struct { ZelCameraClass parent_class; } UnitsCameraClass;

G_DEFINE_TYPE (UnitsCamera, units_camera, ZEL_TYPE_CAMERA)

static void
units_camera_get_property (GObject *, guint, GValue *value, GParamSpec *)
{
  g_value_set_uint (value, 0);
}

static void
units_camera_class_init (UnitsCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->get_property = units_camera_get_property;
  for (guint i = 0; i < N_UNIT_PROPERTIES; i++)
    {
      g_autofree gchar *name = g_strdup_printf ("value-%u", i);
      g_object_class_install_property (object_class, i + 1,
                                       g_param_spec_uint (name, NULL, NULL, 0, 1, 0,
                                                          G_PARAM_READABLE));
    }
}

static void
units_camera_init (UnitsCamera *)
{
}

static ZelUnit
unit_of (guint i)
{
  return (ZelUnit) (ZEL_UNIT_METER + i % (ZEL_UNIT_COUNT - ZEL_UNIT_METER + 1));
}

/* One thread registers the units of a fresh camera while another changes
 * the unit of a property's pspec and others read them all: a reader sees
 * each property without its unit or with it, the pspec's before or after
 * the change, never another, and the units that the camera had before
 * keep theirs. */
static void
test_units_register_against_read (void)
{
  std::vector<std::string> names;
  for (guint i = 0; i < N_UNIT_PROPERTIES; i++)
    names.push_back ("value-" + std::to_string (i));
  g_autoptr (GTypeClass) klass = (GTypeClass *) g_type_class_ref (units_camera_get_type ());
  GParamSpec *shared = g_object_class_find_property (G_OBJECT_CLASS (klass), names[0].c_str ());
  zel_param_spec_set_unit (shared, ZEL_UNIT_METER);

  for (guint round = 0; round < rounds (40); round++)
    {
      g_autoptr (ZelCamera) camera = ZEL_CAMERA (g_object_new (units_camera_get_type (), NULL));
      std::atomic<gboolean> done { FALSE };
      std::atomic<guint> wrong { 0 };
      std::vector<std::thread> threads;

      for (guint r = 0; r < 2; r++)
        threads.emplace_back ([&] {
          do
            {
              const ZelUnit pspec_unit = zel_camera_get_unit (camera, names[0].c_str ());
              if (pspec_unit != ZEL_UNIT_METER && pspec_unit != ZEL_UNIT_SECOND)
                wrong++;
              for (guint i = 1; i < N_UNIT_PROPERTIES; i++)
                {
                  const ZelUnit unit = zel_camera_get_unit (camera, names[i].c_str ());
                  if (unit != unit_of (i) && unit != ZEL_UNIT_NONE)
                    wrong++;
                  if (zel_camera_get_unit (camera, "exposure-time") != ZEL_UNIT_SECOND)
                    wrong++;
                }
            }
          while (!done.load ());
        });
      threads.emplace_back ([&] {
        guint flips = 0;
        do
          {
            zel_param_spec_set_unit (shared, flips++ % 2 ? ZEL_UNIT_SECOND : ZEL_UNIT_METER);
            g_thread_yield ();
          }
        while (!done.load ());
      });
      std::thread writer ([&] {
        for (guint i = 1; i < N_UNIT_PROPERTIES; i++)
          g_assert_true (zel_camera_register_unit (camera, names[i].c_str (), unit_of (i)));
        done.store (TRUE);
      });
      writer.join ();
      for (auto &thread : threads)
        thread.join ();

      g_assert_cmpuint (wrong, ==, 0);
      for (guint i = 1; i < N_UNIT_PROPERTIES; i++)
        g_assert_cmpint (zel_camera_get_unit (camera, names[i].c_str ()), ==, unit_of (i));
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/concurrency/two-grabbers", test_two_grabbers);
  g_test_add_func ("/concurrency/grab-against-stop-and-start", test_grab_against_stop_and_start);
  g_test_add_func ("/concurrency/stop-races-callback-stop", test_stop_races_callback_stop);
  g_test_add_func ("/concurrency/drop-races-callback", test_drop_races_callback);
  g_test_add_func ("/concurrency/drop-during-callback-grab", test_drop_during_callback_grab);
  g_test_add_func ("/concurrency/grab-from-callback-and-thread", test_grab_from_callback_and_thread);
  g_test_add_func ("/concurrency/start-against-stop", test_start_against_stop);
  g_test_add_func ("/concurrency/slow-replay-stops-at-once", test_slow_replay_stops_at_once);
  g_test_add_func ("/concurrency/units-register-against-read", test_units_register_against_read);

  return g_test_run ();
}
