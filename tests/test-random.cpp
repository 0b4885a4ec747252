/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Thousands of random operations on a few cameras, each checked against a
 * small model of what the camera must then hold. ZEL_TEST_SEED repeats a
 * run; ZEL_TEST_OPERATIONS sets its length. */

#include "zel-stamp.h"
#include "zel-test.h"

#include <atomic>
#include <memory>
#include <random>
#include <vector>

// Drives three cameras through a seeded random sequence of property writes, starts, stops, grabs
// and replacements, and keeps beside each a plain model of the state it should have. Each
// operation updates camera and model together, or predicts a refusal from the model and asserts
// the exact error. Frames from a delivery thread go to a separate record, whose permission flag is
// set before a start and cleared after a stop or drop, so that a frame at the wrong time counts as
// late. These records are kept until the run ends, beyond the cameras that write to them.
constexpr guint N_CAMERAS = 3;
constexpr gsize FRAME_SIZE = 640 * 480;

/* What a camera's grab callback saw; outlives its camera. */
struct Model
{
  // NULL once dropped, which makes a second drop harmless.
  ZelCamera *camera = NULL;
  // Borrowed from the run's deliveries, so copying a model copies just the pointer.
  ZelTestDelivery *delivery = NULL;
  // Counts successful grabs through either path; frames from the delivery thread do not advance
  // it.
  guint32 counter = 0;
  bool recording = false;
  bool transfer_asynchronously = false;
  gdouble exposure = 0.05;
  guint roi[4] = { 0, 0, 640, 480 };
  gfloat frame_rate = 100000.0f;
};

static const gchar *const roi_names[] = { "roi-x0", "roi-y0", "roi-width", "roi-height" };

class RandomRun
{
public:
  explicit RandomRun (guint32 seed) : random (seed) {}

  // The body runs before the members are destroyed, so the delivery records still exist while the
  // last cameras join their threads.
  ~RandomRun ()
  {
    for (Model &model : models)
      drop (model);
  }

  void run (guint operations)
  {
    for (guint i = 0; i < N_CAMERAS; i++)
      models.push_back (create ());

    for (guint step = 0; step < operations; step++)
      {
        // The reference stays valid through the step: a replacement assigns into this slot and
        // never resizes the vector.
        Model &model = models[pick (N_CAMERAS)];

        switch (pick (12))
          {
          case 0: case 1: write_in_range (model); break;
          case 2: write_out_of_range (model); break;
          case 3: case 4: start (model); break;
          case 5: case 6: grab (model); break;
          case 7: stop (model); break;
          case 8: refused_by_plugin (model); break;
          case 9: toggle_transfer (model); break;
          case 10: check_properties (model); break;
          case 11:
            // One step in 96 replaces the camera, about 31 times in 3000 steps; the other picks of
            // this case sleep up to 2 ms, which gives delivery threads time to run.
            if (pick (8) == 0)
              {
                drop (model);
                model = create ();
              }
            else
              g_usleep (pick (2000));
            break;
          }

        g_assert_cmpuint (model.delivery->late.load (), ==, 0);
      }

    for (Model &model : models)
      check_properties (model);
  }

  guint64 frames_delivered () const
  {
    // Includes the frames of cameras already replaced, since their records are kept.
    guint64 total = 0;

    for (const auto &delivery : deliveries)
      total += delivery->frames.load ();
    return total;
  }

private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap round
  // to the largest guint.
  guint pick (guint n) { return std::uniform_int_distribution<guint> (0, n - 1) (random); }

  Model create ()
  {
    Model model;

    deliveries.push_back (std::make_unique<ZelTestDelivery> ());
    model.delivery = deliveries.back ().get ();
    model.camera = zel_test_open_mock ();
    zel_camera_set_grab_func (model.camera, zel_test_delivery_callback, model.delivery);
    /* Asynchronous recordings here run at 50 to 100 frames per second, so
     * that a stop waits 20 ms at most. */
    set_frame_rate (model, 50.0f + pick (51));
    return model;
  }

  void drop (Model &model)
  {
    if (model.camera == NULL)
      return;
    g_object_unref (model.camera);
    model.camera = NULL;
    /* The drop joined any delivery thread: nothing may arrive now. */
    model.delivery->allowed = false;
    g_usleep (pick (500));
    g_assert_cmpuint (model.delivery->late.load (), ==, 0);
  }

  void set_frame_rate (Model &model, gfloat rate)
  {
    g_object_set (model.camera, "frame-rate", rate, NULL);
    // The rates used are whole numbers from 50 to 100, which a gfloat holds exactly, so the later
    // check can compare with ==.
    model.frame_rate = rate;
  }

  void write_in_range (Model &model)
  {
    switch (pick (4))
      {
      case 0:
        model.exposure = pick (1000000) / 1000.0;
        g_object_set (model.camera, "exposure-time", model.exposure, NULL);
        break;
      case 1:
        set_frame_rate (model, 50.0f + pick (51));
        break;
      default:
        {
          /* Region sizes stay small enough for sanitizer builds; most
           * regions lie inside the sensor, some reach past it. */
          guint which = pick (4);
          // One value in eight is wide: an offset up to 65535 or a size up to 1024. The others
          // stop at 320 across and 240 down, so two of them add up to 640 or 480 at most and stay
          // inside the sensor. A size of 0 can come up too.
          guint value = pick (8) == 0 ? (which < 2 ? pick (65536) : pick (1025))
                                      : pick (which % 2 == 0 ? 321 : 241);

          g_object_set (model.camera, roi_names[which], value, NULL);
          model.roi[which] = value;
        }
        break;
      }
  }

  void write_out_of_range (Model &model)
  {
    // Must be set before the write, or the warning would end the test. The model is left alone, so
    // the next property check also proves that the refused value was not stored.
    g_test_expect_message ("GLib-GObject", G_LOG_LEVEL_WARNING, "*out of range*");
    switch (pick (3))
      {
      case 0:
        g_object_set (model.camera, "frame-rate", pick (2) ? 0.5f : 101.0f + pick (10000), NULL);
        break;
      case 1:
        g_object_set (model.camera, roi_names[pick (4)], 65536u + pick (100000), NULL);
        break;
      case 2:
        g_object_set (model.camera, "exposure-time", -1.0 - pick (100), NULL);
        break;
      }
    g_test_assert_expected_messages ();
  }

  void start (Model &model)
  {
    g_autoptr (GError) error = NULL;

    if (!model.recording)
      {
        model.transfer_asynchronously = pick (2);
        g_object_set (model.camera, "transfer-asynchronously", model.transfer_asynchronously, NULL);
        // Set before the start, because the first frame can arrive before the start returns.
        model.delivery->allowed = model.transfer_asynchronously;
      }

    bool started = zel_camera_start_recording (model.camera, &error);
    // Comes before the region check: a region moved off the sensor during a recording still gives
    // the already-recording error.
    if (model.recording)
      {
        g_assert_false (started);
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
        return;
      }
    /* The host records only a region inside the sensor. */
    const guint *roi = model.roi;
    // A region may touch the sensor's edge: 320 + 320 = 640 passes, 321 + 320 is refused.
    if (roi[2] == 0 || roi[3] == 0 || (guint64) roi[0] + roi[2] > 640 ||
        (guint64) roi[1] + roi[3] > 480)
      {
        g_assert_false (started);
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_REGION);
        return;
      }

    g_assert_no_error (error);
    g_assert_true (started);
    model.recording = true;

    ZelMockCameraPrivate *priv = zel_test_mock_private (model.camera);
    // One byte per pixel, sized from the region as it stands at the start; later region writes
    // change the model but not this buffer.
    g_assert_cmpuint (priv->frame_buffer_size, ==, (gsize) model.roi[2] * model.roi[3]);
    g_assert_true ((priv->grab_thread != NULL) == model.transfer_asynchronously);
  }

  void stop (Model &model)
  {
    g_autoptr (GError) error = NULL;
    bool stopped = zel_camera_stop_recording (model.camera, &error);

    if (!model.recording)
      {
        g_assert_false (stopped);
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
        return;
      }

    g_assert_no_error (error);
    model.recording = false;
    // Cleared after the stop has returned, since a frame may still arrive while it waits for the
    // thread.
    model.delivery->allowed = false;

    ZelMockCameraPrivate *priv = zel_test_mock_private (model.camera);
    g_assert_null (priv->grab_thread);
    g_assert_null (priv->frame_buffer);
  }

  void grab (Model &model)
  {
    g_autoptr (GError) error = NULL;
    bool into_own_buffer = pick (2);
    // The nonzero fill makes the zero checks below fail if the grab leaves the first or last byte
    // unwritten.
    std::vector<guint8> own (FRAME_SIZE, 0xA5);
    gpointer data = into_own_buffer ? own.data () : NULL;

    /* Outside a recording the host refuses, and the camera's own slot
     * gives a blank stamped frame. */
    if (!model.recording && pick (2))
      zel_test_mock_class ()->grab (model.camera, &data);
    else if (!zel_camera_grab (model.camera, &data, &error))
      {
        // A grab during a recording has to succeed, so a refusal is accepted from an idle camera
        // alone, and it must leave the data pointer as it was.
        g_assert_false (model.recording);
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
        g_assert_true (data == (into_own_buffer ? own.data () : NULL));
        return;
      }

    const guint8 *frame = static_cast<const guint8 *> (data);
    // The stamp holds the count before this grab, so the first frame reads 0, and it wraps after
    // eight digits. The frame is full size whatever the region.
    g_assert_cmpint (zel_stamp_read (frame, 640, 480), ==, model.counter % 100000000);
    g_assert_cmpuint (frame[0], ==, 0);
    g_assert_cmpuint (frame[FRAME_SIZE - 1], ==, 0);
    model.counter++;
    g_assert_cmpuint (zel_test_mock_private (model.camera)->frame_counter, ==, model.counter);

    // With a NULL pointer passed in, the grab allocated the frame and the caller frees it.
    if (!into_own_buffer)
      g_free (data);
  }

  /* The plugin's own refusals, whoever calls its slots. */
  void refused_by_plugin (Model &model)
  {
    ZelMockCameraPrivate *priv = zel_test_mock_private (model.camera);
    guint8 *buffer = priv->frame_buffer;
    GThread *thread = priv->grab_thread;

    if (model.recording)
      {
        g_autoptr (GError) error = NULL;

        zel_test_mock_class ()->start_recording (model.camera, &error);
        g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
      }
    else
      zel_test_mock_class ()->stop_recording (model.camera);

    // A refused call must neither replace nor release what the current state holds.
    g_assert_true (priv->frame_buffer == buffer);
    g_assert_true (priv->grab_thread == thread);
  }

  void toggle_transfer (Model &model)
  {
    // During a recording this changes the property but not the running thread; the next start from
    // idle draws the mode afresh.
    model.transfer_asynchronously = !model.transfer_asynchronously;
    g_object_set (model.camera, "transfer-asynchronously", model.transfer_asynchronously, NULL);
  }

  void check_properties (Model &model)
  {
    gdouble exposure;
    gfloat frame_rate;
    // g_object_get writes a whole gboolean, which is wider than bool, so the model's own type
    // cannot be used here.
    gboolean transfer, recording;
    guint roi[4];

    g_object_get (model.camera, "exposure-time", &exposure, "frame-rate", &frame_rate,
                  "transfer-asynchronously", &transfer, "is-recording", &recording,
                  "roi-x0", &roi[0], "roi-y0", &roi[1], "roi-width", &roi[2],
                  "roi-height", &roi[3], NULL);
    g_assert_cmpfloat (exposure, ==, model.exposure);
    g_assert_cmpfloat (frame_rate, ==, model.frame_rate);
    g_assert_true (!!transfer == model.transfer_asynchronously);
    g_assert_true (!!recording == model.recording);
    for (guint i = 0; i < 4; i++)
      g_assert_cmpuint (roi[i], ==, model.roi[i]);
  }

  // A seed repeats the sequence of operations, though not the timing of the delivery threads.
  std::mt19937 random;
  std::vector<Model> models;
  // Held by pointer so that growth of the vector does not move a record that a camera's callback
  // is using.
  std::vector<std::unique_ptr<ZelTestDelivery>> deliveries;
};

static guint32
test_seed (void)
{
  const gchar *text = g_getenv ("ZEL_TEST_SEED");
  guint64 seed = 0;

  // Text that is not a decimal number within 32 bits falls back to a random seed, whereas a bad
  // operation count fails the test.
  if (text != NULL && g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT32, &seed, NULL))
    return (guint32) seed;
  return g_random_int ();
}

static void
test_random_operations (void)
{
  guint32 seed = test_seed ();
  guint64 operations = 3000;
  const gchar *text = g_getenv ("ZEL_TEST_OPERATIONS");

  if (text != NULL)
    g_assert_true (g_ascii_string_to_unsigned (text, 10, 1, G_MAXUINT, &operations, NULL));

  /* On stdout as well, so that a failed run in CI shows how to repeat it. */
  g_print ("# random operations: %" G_GUINT64_FORMAT " steps, ZEL_TEST_SEED=%u\n", operations, seed);

  RandomRun run (seed);
  run.run ((guint) operations);
  g_test_message ("%" G_GUINT64_FORMAT " frames delivered", run.frames_delivered ());
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/random/operations", test_random_operations);

  return g_test_run ();
}
