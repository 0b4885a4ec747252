/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The simulated sensor camera: frames that obey a sensor's physics (see
 * zel-sim-sensor.cpp for the model), with what was drawn as each frame's
 * values. It makes frames on demand, through capture_frame, for grabs
 * and for the host's delivery thread alike, and keeps the time of a
 * sensor: frame n of a free-running recording is exposed from
 * start + n × period, where the period is the longer of 1 / "frame-rate"
 * and the exposure; a capture waits for its frame's end of exposure, and
 * a capture that comes late takes the latest frame that is done (the
 * ones between are lost, as a sensor's are). In software trigger mode a
 * capture waits for zel_camera_trigger() up to "timeout"; in external
 * mode a simulated line triggers at "trigger-rate", and a trigger that
 * comes during an exposure is missed.
 */

#include "zel-sim-camera.h"
#include "zel-sim-pool.h"
#include "zel-sim-sensor.h"

#include "zel-pacing.h"

#include <zel-camera-plugin.h>
#include <zel-macros.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

// Turns settings held in one SimState, shared by the threads under one mutex, into timed frames.
// The property setters fill the settings; start_recording checks them, draws the fixed pattern,
// sizes the worker pool and marks time zero. capture_frame then works out a frame's number and
// exposure, sleeps on the condition variable until that exposure ends, and renders into the
// caller's buffer with the lock released. Stop, trigger and unlock change the state under the lock
// and wake the sleepers; a capture fails outside a recording, and between unlock and unlock_stop.
// Two tables describe the numeric settings, and class_init, the getter and the setter index them
// by property id.
G_DEFINE_ENUM_TYPE (ZelSimScene, zel_sim_scene,
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_FLAT, "flat"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_DARK, "dark"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_RAMP, "ramp"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_SPOTS, "spots"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_MOVING_SPOTS, "moving-spots"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_ZONE_PLATE, "zone-plate"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_SCENE_IMAGE, "image"))

G_DEFINE_ENUM_TYPE (ZelSimPixelFormat, zel_sim_pixel_format,
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO8, "mono8"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO10, "mono10"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO12, "mono12"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO14, "mono14"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO16, "mono16"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO12_PACKED, "mono12-packed"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_MONO10_PACKED, "mono10-packed"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_RG8, "bayer-rg8"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_GR8, "bayer-gr8"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_GB8, "bayer-gb8"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_BG8, "bayer-bg8"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_RG16, "bayer-rg16"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_GR16, "bayer-gr16"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_GB16, "bayer-gb16"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_PIXEL_FORMAT_BAYER_BG16, "bayer-bg16"))

G_DEFINE_ENUM_TYPE (ZelSimBinningMode, zel_sim_binning_mode,
  G_DEFINE_ENUM_VALUE (ZEL_SIM_BINNING_CHARGE, "charge"),
  G_DEFINE_ENUM_VALUE (ZEL_SIM_BINNING_AVERAGE, "average"))

enum
{
  // The class's own ids start after the base class's, so that one switch can serve both the
  // overridden base properties and these without a clash.
  PROP_SCENE = ZEL_CAMERA_N_BASE_PROPERTIES,
  PROP_SCENE_FILE,
  PROP_PIXEL_FORMAT,
  PROP_BINNING_MODE,
  PROP_WIDTH,
  PROP_HEIGHT,
  PROP_SEED,
  PROP_FRAME_RATE,
  PROP_TRIGGER_RATE,
  PROP_TIMEOUT,
  PROP_THREADS,
  // Must stay last: the ids after it have no names here and are reckoned from the lengths of
  // sim_doubles and sim_counts.
  PROP_FIRST_DOUBLE,   /* then the doubles of sim_doubles, in order */
};

/* The model's settings of a number each. */
struct SimDouble
{
  // These strings go into param specs flagged as static, which keep the pointers, so they have to
  // live as long as the class.
  const gchar *name, *nick, *blurb;
  double min, max, fallback;
  // A pointer to a member: the getter and the setter reach the setting through it, and so need no
  // case of their own for a row of the table.
  double ZelSimSettings::*field;
  ZelUnit unit;
};

// Defined ahead of the tables because they copy their fallbacks from it, and objects of one source
// file are initialised in the order they are written.
static const ZelSimSettings sim_defaults;

// A row's place gives its property id: "read-noise" is row 3, so its id is PROP_FIRST_DOUBLE + 3.
// A new row gets its property, getter and setter from the table alone, and shifts the ids of the
// rows after it and of the counts.
static const SimDouble sim_doubles[] = {
  { "irradiance", "Irradiance", "Photons per pixel per second at the scene's brightest", 0, 1e15,
    sim_defaults.irradiance, &ZelSimSettings::irradiance, ZEL_UNIT_NONE },
  { "quantum-efficiency", "Quantum efficiency", "Electrons per photon", 0, 1,
    sim_defaults.quantum_efficiency, &ZelSimSettings::quantum_efficiency, ZEL_UNIT_NONE },
  { "system-gain", "System gain", "K, digital numbers (DN) per electron", 0, 1e6,
    sim_defaults.system_gain, &ZelSimSettings::system_gain, ZEL_UNIT_NONE },
  { "read-noise", "Read noise", "Read noise in electrons rms", 0, 1e9, sim_defaults.read_noise,
    &ZelSimSettings::read_noise, ZEL_UNIT_NONE },
  { "dark-current", "Dark current",
    "Electrons per pixel per second at 20 °C; it doubles every 6 °C", 0, 1e15,
    sim_defaults.dark_current, &ZelSimSettings::dark_current, ZEL_UNIT_NONE },
  { "temperature", "Temperature", "The sensor's temperature in °C", -273.15, 1000,
    sim_defaults.temperature, &ZelSimSettings::temperature, ZEL_UNIT_DEGREE_CELSIUS },
  { "full-well", "Full well", "Electrons a pixel holds", 1, 1e15, sim_defaults.full_well,
    &ZelSimSettings::full_well, ZEL_UNIT_NONE },
  { "black-level", "Black level", "The offset in DN", 0, 65535, sim_defaults.black_level,
    &ZelSimSettings::black_level, ZEL_UNIT_NONE },
  { "dsnu", "DSNU", "Dark signal non-uniformity, electrons rms", 0, 1e9, sim_defaults.dsnu,
    &ZelSimSettings::dsnu, ZEL_UNIT_NONE },
  { "prnu", "PRNU", "Photo response non-uniformity, a fraction rms", 0, 10, sim_defaults.prnu,
    &ZelSimSettings::prnu, ZEL_UNIT_NONE },
  { "spot-sigma", "Spot sigma", "The width (sigma) of a spot in sensor pixels", 0.1, 1e4,
    sim_defaults.spot_sigma, &ZelSimSettings::spot_sigma, ZEL_UNIT_PIXEL },
  { "spot-speed", "Spot speed", "Sensor pixels per second that moving spots travel", 0, 1e9,
    sim_defaults.spot_speed, &ZelSimSettings::spot_speed, ZEL_UNIT_NONE },
};
// Taken from the table, so that the ids after it follow when a row is added.
constexpr guint N_DOUBLES = G_N_ELEMENTS (sim_doubles);

/* The model's settings of a count each. */
struct SimCount
{
  // Like SimDouble, but with no minimum, since a count starts at 0, and no unit, since class_init
  // gives each count ZEL_UNIT_COUNT.
  const gchar *name, *nick, *blurb;
  guint max, fallback;
  guint ZelSimSettings::*field;
};

static const SimCount sim_counts[] = {
  { "hot-pixels", "Hot pixels", "Number of hot pixels, placed by the seed", G_MAXUINT,
    sim_defaults.hot_pixels, &ZelSimSettings::hot_pixels },
  { "cold-pixels", "Cold pixels", "Number of cold (dead) pixels, placed by the seed", G_MAXUINT,
    sim_defaults.cold_pixels, &ZelSimSettings::cold_pixels },
  { "spot-count", "Spot count", "Number of spots of the spot scenes", 10000,
    sim_defaults.spot_count, &ZelSimSettings::spot_count },
};
constexpr guint N_COUNTS = G_N_ELEMENTS (sim_counts);
// The counts follow the doubles without a gap: with 12 doubles and 3 counts, the first count is
// PROP_FIRST_DOUBLE + 12 and N_PROPERTIES is PROP_FIRST_DOUBLE + 15.
constexpr guint PROP_FIRST_COUNT = PROP_FIRST_DOUBLE + N_DOUBLES;
constexpr guint N_PROPERTIES = PROP_FIRST_COUNT + N_COUNTS;

#define DEFAULT_FRAME_RATE 30.0f
#define DEFAULT_TRIGGER_RATE 10.0f
#define DEFAULT_TIMEOUT 1.0
// Bounds the width and the height alike; 16384 × 16384 is 268435456 pixels, which a 32-bit guint
// still holds.
#define MAX_SIDE 16384u

// Base properties that this class answers for itself. They keep the base's ids, so each needs a
// case under its ZEL_CAMERA_PROP_ name in the getter, and in the setter too where it can be
// written.
static constexpr guint sim_overrideables[] = {
  ZEL_CAMERA_PROP_NAME,
  ZEL_CAMERA_PROP_SENSOR_WIDTH,
  ZEL_CAMERA_PROP_SENSOR_HEIGHT,
  ZEL_CAMERA_PROP_SENSOR_BITDEPTH,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING,
  ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS,
  ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE,
  ZEL_CAMERA_PROP_TRIGGER_MODE,
  ZEL_CAMERA_PROP_EXPOSURE_TIME,
  ZEL_CAMERA_PROP_DELAY_TIME,
  ZEL_CAMERA_PROP_ROI_X,
  ZEL_CAMERA_PROP_ROI_Y,
  ZEL_CAMERA_PROP_ROI_WIDTH,
  ZEL_CAMERA_PROP_ROI_HEIGHT,
  ZEL_CAMERA_PROP_HAS_STREAMING,
};

// What the camera reports as its binnings. sim_set_value tests for the same three numbers by hand,
// so a change here has to be made there as well.
static constexpr guint sim_binnings[] = { 1, 2, 4 };

// Indexed by property id; the slots below PROP_SCENE belong to the base class's ids and stay null.
static GParamSpec *sim_properties[N_PROPERTIES];

// The C++ side of the camera. It is an object of its own because GObject only zeroes an instance's
// memory and runs no constructors, which the mutex, the containers and the smart pointers need.
struct SimState
{
  // Not recursive: a function that holds it must not call one that takes it, such as
  // sim_try_set_scene_file or this class's property getter.
  std::mutex lock;
  // Notified by stop, trigger and unlock. All waiters share it, so each one tests its own
  // condition again after waking.
  std::condition_variable changed;

  /* Settings, under @lock. */
  ZelSimSettings settings;
  // An owned copy of the path as it was set, for the getter; NULL when none was. The pixels are in
  // settings.image, and the two are replaced together.
  gchar *scene_file = nullptr;
  ZelCameraTriggerMode trigger_mode = ZEL_CAMERA_TRIGGER_MODE_AUTO;
  // In seconds, between the trigger or the frame's nominal start and the exposure; capture_frame
  // turns it into nanoseconds.
  double delay = 0.0;
  double frame_rate = DEFAULT_FRAME_RATE;
  double trigger_rate = DEFAULT_TRIGGER_RATE;
  double timeout = DEFAULT_TIMEOUT;
  guint threads = 0;
  // In pixels of the binned frame. Setting them checks nothing against the frame's size;
  // capture_frame does that for each frame, as binning may change after the region was set.
  guint roi_x = 0, roi_y = 0, roi_width = 0, roi_height = 0;

  /* The running recording. */
  bool recording = false;
  // Stays set until unlock_stop; starting a recording does not clear it.
  bool unlocked = false;
  // Time zero of the recording, from which frame times and the scene's motion are counted.
  gint64 start_ns = 0;            /* on the monotonic clock */
  // The number of the last frame taken; -1 before the first, so that last_n + 1 gives frame 0.
  gint64 last_n = -1;
  // Oldest first. Each entry is the time the trigger came, so that a capture called later still
  // exposes from the trigger and not from its own call.
  std::deque<gint64> triggers;    /* times of pending software triggers */
  // Shared, so that a capture that renders without the lock keeps its pattern alive even when
  // another start_recording puts a new one here.
  std::shared_ptr<const ZelSimFixedPattern> pattern;
  // Null when frames are small or one thread is asked for; the capturing thread then renders all
  // the rows itself.
  std::unique_ptr<ZelSimPool> pool;

  /* The camera's own clock counts from its creation. */
  const gint64 epoch_ns = zel_pacing_now_ns ();
};

struct _ZelSimCamera
{
  // Has to be the first member: GObject's casts between the camera and its parent rely on both
  // having the same address.
  ZelCamera parent_instance;
  // Owned: made in init and deleted in finalize, so it is there for every method in between.
  SimState *state;
};

G_DEFINE_FINAL_TYPE (ZelSimCamera, zel_sim_camera, ZEL_TYPE_CAMERA)

static gboolean
sim_transfers_asynchronously (ZelCamera *camera)
{
  // This property is not among the overridden ones, so the base class answers it and SimState's
  // lock plays no part.
  gboolean asynchronous = FALSE;

  g_object_get (camera, zel_camera_props[ZEL_CAMERA_PROP_TRANSFER_ASYNCHRONOUSLY], &asynchronous,
                NULL);
  return asynchronous;
}

/* The whole (binned) frame; under the lock. */
static void
sim_whole_layout (const SimState  *state,
                  ZelFrameLayout  *layout)
{
  const ZelSimFormatInfo info = zel_sim_format_info (state->settings.format);

  zel_frame_layout_init (layout, info.format, state->settings.frame_width (),
                         state->settings.frame_height ());
  // The init is given only the storage format and the size, so the ADC's bits, which a format may
  // store in wider samples, are added here.
  layout->bits = info.bits;
}

// Describes the frame without regard to the region of interest. The lock is taken because size,
// binning and format must come from one moment: a setter on another thread could otherwise change
// one of them halfway.
static void
zel_sim_camera_get_sensor_layout (ZelCamera      *camera,
                                  ZelFrameLayout *layout)
{
  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  std::lock_guard<std::mutex> hold (state->lock);

  sim_whole_layout (state, layout);
}

// Makes every check before it changes anything, so a start that fails leaves the camera as it was.
// Only then does it renew the pattern and the pool, reset the counters and, if the host wants
// asynchronous transfer, start the delivery.
static void
zel_sim_camera_start_recording (ZelCamera  *camera,
                                GError    **error)
{
  zel_return_if_fail (ZEL_IS_SIM_CAMERA (camera));

  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  // A unique_lock and not a lock_guard, because it has to be released before the end of the
  // function.
  std::unique_lock<std::mutex> hold (state->lock);

  if (state->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING,
                   "The simulated camera is recording already");
      return;
    }
  const ZelSimSettings &s = state->settings;
  // Refused here and not when the scene is chosen, so that “scene” and “scene-file” can be set in
  // either order.
  if (s.scene == ZEL_SIM_SCENE_IMAGE && s.image == nullptr)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "The simulated camera's scene “image” needs “scene-file”: a TIFF or PGM");
      return;
    }
  // The properties allow a side of 1 pixel together with a binning of 4, which leaves no whole
  // binned pixel; such a frame is turned down before the pattern and the pool are made.
  if (s.frame_width () == 0 || s.frame_height () == 0)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                   "The binning %u × %u leaves nothing of the %u × %u sensor", s.bin_x, s.bin_y,
                   s.width, s.height);
      return;
    }

  /* The seed's fixed pattern, drawn once for each sensor. */
  if (state->pattern == nullptr ||
      !state->pattern->matches (s.seed, s.width, s.height, s.hot_pixels, s.cold_pixels))
    state->pattern = ZelSimFixedPattern::make (s.seed, s.width, s.height, s.hot_pixels,
                                               s.cold_pixels);

  const guint cores = g_get_num_processors ();
  // The cap of 16 holds only for the automatic choice: on 32 cores, 0 gives 16 threads, while a
  // setting of 24 gives 24. One of them is not a pool worker, so 8 threads make 7 workers and 1
  // makes none. The choice goes by the whole frame, not by the region: 256 × 256 already uses the
  // pool.
  const guint threads = state->threads > 0 ? state->threads : MIN (cores, 16u);
  /* Small frames are made on one thread: the pool would cost more. */
  const guint workers = (gsize) s.frame_width () * s.frame_height () >= 256 * 256 ? threads - 1 : 0;
  // A pool of the right size is kept from one recording to the next, which saves starting its
  // threads again.
  if (state->pool == nullptr || state->pool->workers () != workers)
    state->pool.reset (workers > 0 ? new ZelSimPool (workers) : nullptr);

  // All of this is reset under the one lock, so no capture can see the new recording with the old
  // frame number, an old trigger or the old time zero.
  state->recording = true;
  state->last_n = -1;
  state->triggers.clear ();
  state->start_ns = zel_pacing_now_ns ();
  // Released before the delivery starts, since its captures take the same lock.
  hold.unlock ();

  /* The sensor keeps its own pace: the host's delivery thread takes its
   * frames back to back, and each capture waits for its frame. */
  if (sim_transfers_asynchronously (camera))
    zel_camera_run_delivery (camera, ZEL_DELIVERY_BACK_TO_BACK);
}

static void
zel_sim_camera_stop_recording (ZelCamera *camera)
{
  zel_return_if_fail (ZEL_IS_SIM_CAMERA (camera));

  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  {
    // The flag has to change under the lock even though it is a single bool: a waiter that has
    // just tested it and is about to sleep would otherwise miss the notification and sleep on to
    // its deadline.
    std::lock_guard<std::mutex> hold (state->lock);
    state->recording = false;
    state->triggers.clear ();
  }
  // Sent after the lock is released, so that the woken threads need not wait for it at once. A
  // capture that was sleeping then finds recording false and fails as interrupted.
  state->changed.notify_all ();
}

static void
zel_sim_camera_trigger (ZelCamera  *camera,
                        GError    **error)
{
  zel_return_if_fail (ZEL_IS_SIM_CAMERA (camera));

  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  {
    std::lock_guard<std::mutex> hold (state->lock);
    // The mode is tested before the recording, so a trigger in another mode reports NOT_SUPPORTED
    // even when the camera is idle.
    if (state->trigger_mode != ZEL_CAMERA_TRIGGER_MODE_SOFTWARE)
      {
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED,
                     "The simulated camera takes software triggers in trigger mode “software” "
                     "only");
        return;
      }
    if (!state->recording)
      {
        g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                     "The simulated camera is not recording");
        return;
      }
    // Several triggers may be pending at once; each capture takes one.
    state->triggers.push_back (zel_pacing_now_ns ());
  }
  state->changed.notify_all ();
}

// Gives back the “temperature” setting, which the model uses too, and so cannot fail; the error
// argument is left unnamed for that reason.
static gboolean
zel_sim_camera_get_temperature (ZelCamera  *camera,
                                gdouble    *celsius,
                                GError    **)
{
  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  std::lock_guard<std::mutex> hold (state->lock);

  *celsius = state->settings.temperature;
  return TRUE;
}

// Drops the triggers that no capture has taken yet. The recording, its time zero and its frame
// numbers go on.
static void
zel_sim_camera_flush (ZelCamera *camera)
{
  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  std::lock_guard<std::mutex> hold (state->lock);

  state->triggers.clear ();
}

// Makes a capture that waits return with an error, and later ones fail at once, without ending the
// recording; unlock_stop lets captures go on.
static void
zel_sim_camera_unlock (ZelCamera *camera)
{
  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  {
    std::lock_guard<std::mutex> hold (state->lock);
    state->unlocked = true;
  }
  state->changed.notify_all ();
}

static void
zel_sim_camera_unlock_stop (ZelCamera *camera)
{
  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  std::lock_guard<std::mutex> hold (state->lock);

  // Needs no notification: clearing the flag ends nobody's wait.
  state->unlocked = false;
}

static std::chrono::steady_clock::time_point
steady_at (gint64 ns)
{
  /* The steady clock is CLOCK_MONOTONIC, as zel_pacing_now_ns (). */
  return std::chrono::steady_clock::time_point (std::chrono::nanoseconds (ns));
}

/* Waits under @hold until @deadline; false when a stop or an unlock came. */
static bool
sim_wait_until (SimState                     *state,
                std::unique_lock<std::mutex> &hold,
                gint64                        deadline)
{
  // The loop is needed because condition variables can wake for no reason, and because a trigger
  // notifies this waiter too. A deadline already past skips the sleep.
  while (state->recording && !state->unlocked && zel_pacing_now_ns () < deadline)
    state->changed.wait_until (hold, steady_at (deadline));
  // Tells only whether the recording goes on. The loop ended either for that reason or because the
  // deadline was reached, so true means the time has come.
  return state->recording && !state->unlocked;
}

// Returns FALSE in every case, so that a capture can set the error and leave in one statement.
static gboolean
sim_interrupted (GError **error)
{
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
               "The simulated camera's wait for a frame was interrupted");
  return FALSE;
}

/* Takes the next frame: waits for it as a sensor makes it, then makes
 * its rows. */
static gboolean
zel_sim_camera_capture_frame (ZelCamera  *camera,
                              ZelFrame   *frame,
                              GError    **error)
{
  zel_return_val_if_fail (ZEL_IS_SIM_CAMERA (camera), FALSE);
  zel_return_val_if_fail (frame != NULL, FALSE);

  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  // Held while the frame is chosen, except during the sleeps, which release it, and let go before
  // the rendering.
  std::unique_lock<std::mutex> hold (state->lock);

  if (!state->recording)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING,
                   "The simulated camera is not recording");
      return FALSE;
    }
  if (state->unlocked)
    return sim_interrupted (error);

  // A copy, because the waits below release the lock and setters may then run: the frame is made
  // wholly from the settings that held when the capture began. The copy also keeps the scene's
  // image alive if another replaces it.
  const ZelSimSettings settings = state->settings;
  const std::shared_ptr<const ZelSimFixedPattern> pattern = state->pattern;
  // Times are whole nanoseconds from here on, rounded and not cut off: 0.01 s is 10000000 ns.
  const gint64 exposure_ns = (gint64) std::llround (settings.exposure * 1e9);
  const gint64 delay_ns = (gint64) std::llround (state->delay * 1e9);
  gint64 n, exposure_start;
  double scene_time;

  if (state->trigger_mode == ZEL_CAMERA_TRIGGER_MODE_SOFTWARE)
    {
      // Counted from this call, not from the last trigger. With a timeout of 0 the capture takes a
      // trigger that is already pending or fails at once.
      const gint64 deadline = zel_pacing_now_ns () + (gint64) std::llround (state->timeout * 1e9);
      while (state->triggers.empty () && state->recording && !state->unlocked &&
             zel_pacing_now_ns () < deadline)
        state->changed.wait_until (hold, steady_at (deadline));
      if (!state->recording || state->unlocked)
        return sim_interrupted (error);
      // Asks the queue and not the clock, so a trigger that came just as the time ran out is still
      // used.
      if (state->triggers.empty ())
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT,
                       "No trigger came within the simulated camera's timeout of %g s",
                       state->timeout);
          return FALSE;
        }
      exposure_start = state->triggers.front () + delay_ns;
      // Taken before the exposure is waited for, so a capture that is interrupted after this point
      // has used its trigger up.
      state->triggers.pop_front ();
      // Triggered frames are numbered one by one, without the gaps that late captures leave in
      // free running.
      n = state->last_n + 1;
      // The middle of the exposure, in seconds since the start: a trigger 2 s after the start with
      // no delay and an exposure of 0.1 s shows the scene at 2.05 s.
      scene_time = (exposure_start - state->start_ns) * 1e-9 + settings.exposure / 2;
    }
  else
    {
      /* Free running, or a line that triggers at its rate: a trigger
       * during an exposure is missed. */
      gint64 period;
      if (state->trigger_mode == ZEL_CAMERA_TRIGGER_MODE_EXTERNAL)
        {
          const double line = 1e9 / state->trigger_rate;
          // The number of line pulses from one exposure to the next. At 100 pulses per second an
          // exposure of 25 ms spans 2.5 pulses, so every third one is used and the period is 30
          // ms. Taking off 1e-9 keeps an exposure of exactly 3 pulses from becoming 4 through
          // rounding, and the MAX covers an exposure of 0.
          const double step = MAX (1.0, std::ceil (exposure_ns / line - 1e-9));
          // Rounded only after the multiplication: at 30 pulses per second, 3 steps give 100000000
          // ns, where rounding the single pulse first would give 99999999.
          period = (gint64) std::llround (step * line);
        }
      else
        period = MAX ((gint64) std::llround (1e9 / state->frame_rate), exposure_ns);
      // The period is a divisor just below, so it must not be 0.
      period = MAX (period, (gint64) 1);
      // The time since frame 0's exposure ended; negative while it has yet to end.
      const gint64 since = zel_pacing_now_ns () - state->start_ns - delay_ns - exposure_ns;
      // The newest frame whose exposure is over, or -1 for none. With a period of 100 ms, an
      // exposure of 20 ms and no delay, 350 ms after the start gives 330 / 100 = 3.
      const gint64 done = since >= 0 ? since / period : -1;
      // Never goes back or repeats. With done at 3, a capture that last took frame 0 gets frame 3,
      // and 1 and 2 are lost; one that last took frame 3 gets frame 4 and waits until 420 ms.
      n = MAX (state->last_n + 1, done);
      // Reckoned from the start and not from the frame before, so that delays in capturing do not
      // add up to a drift.
      exposure_start = state->start_ns + n * period + delay_ns;
      scene_time = (n * period + delay_ns) * 1e-9 + settings.exposure / 2;
    }
  if (!sim_wait_until (state, hold, exposure_start + exposure_ns))
    return sim_interrupted (error);
  // Stored only after the wait has succeeded, so an interrupted capture does not use up a frame
  // number.
  state->last_n = n;

  // Read after the wait, unlike the settings, so a region moved during the wait already holds for
  // this frame.
  guint rx = state->roi_x, ry = state->roi_y, rw = state->roi_width, rh = state->roi_height;
  const guint fw = settings.frame_width (), fh = settings.frame_height ();
  // A width of 0 means up to the right edge: at x 100 in a frame 640 wide it becomes 540. When x
  // lies beyond the frame it stays 0 and the test below falls back to the whole frame.
  if (rw == 0 && rx < fw)
    rw = fw - rx;
  if (rh == 0 && ry < fh)
    rh = fh - ry;
  // The sums are made in 64 bits because 32 would wrap: x 4294967295 with a width of 2 would come
  // to 1 and pass as inside the frame.
  if (rw == 0 || rh == 0 || (guint64) rx + rw > fw || (guint64) ry + rh > fh)
    {
      /* The whole frame; the host says what is wrong with the region. */
      rx = ry = 0;
      rw = fw;
      rh = fh;
    }
  ZelSimPool *pool = state->pool.get ();
  // Rendering is the long part; without the lock, triggers and property changes need not wait for
  // it. From here on the function uses its own copies of the settings and the region.
  hold.unlock ();

  /* Only the region's rows and columns are made: each pixel's noise is
   * the same whatever the region. */
  ZelFrameLayout layout;
  const ZelSimFormatInfo info = zel_sim_format_info (settings.format);
  // Has to come before the rendering, which writes the whole region into the caller's buffer
  // without a check of its own here. The size needed is the region's, so a smaller region fits a
  // smaller frame.
  if (!zel_frame_layout_init (&layout, info.format, rw, rh) || frame->data == NULL ||
      frame->size < layout.size)
    {
      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TOO_SMALL,
                   "A frame of the simulated camera takes %" G_GSIZE_FORMAT " bytes",
                   layout.size);
      return FALSE;
    }
  layout.bits = info.bits;
  // Tells the reader of the frame where in the binned sensor frame the region lies.
  layout.x = rx;
  layout.y = ry;

  // Points at this function's own settings and pattern, so it must not be used after the function
  // returns.
  ZelSimFrameJob job;
  job.settings = &settings;
  job.pattern = pattern.get ();
  job.n = (guint64) n;
  job.scene_time = scene_time;
  job.x = rx;
  job.y = ry;
  job.width = rw;
  job.height = rh;
  job.data = frame->data;
  job.stride = layout.stride;
  // Called once, after all the fields are filled and before any rows are made, so that the threads
  // sharing the job find it ready.
  job.prepare ();
  if (pool != nullptr)
    pool->run (rh, [&job] (guint begin, guint end) { job.render_rows (begin, end); });
  else
    job.render_rows (0, rh);

  zel_frame_set_layout (frame, &layout);
  // The start of the exposure on the camera's own clock. That clock runs on from one recording to
  // the next, while the frame numbers begin at 0 again.
  frame->timestamp = exposure_start - state->epoch_ns;
  // When free running or on the external line, a jump in these ids shows how many frames were
  // lost: 0 followed by 3 means two.
  frame->camera_frame_id = (guint64) n;
  frame->status = ZEL_FRAME_STATUS_COMPLETE;
  frame->missing = 0;

  /* What was drawn, for the user's analysis to be scored against. */
  zel_frame_set_meta_double (frame, "exposure-time", settings.exposure);
  zel_frame_set_meta_double (frame, "system-gain", settings.system_gain);
  zel_frame_set_meta_double (frame, "mean-signal", job.mean_signal ());
  if (settings.scene == ZEL_SIM_SCENE_SPOTS || settings.scene == ZEL_SIM_SCENE_MOVING_SPOTS)
    {
      // One tuple for each spot: x, y, photons and sigma, in that order, which whoever reads
      // “spots” has to follow.
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(dddd)"));
      for (const ZelSimSpot &spot : job.frame_spots ())
        g_variant_builder_add (&builder, "(dddd)", spot.x, spot.y, spot.photons, spot.sigma);
      GValue value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_VARIANT);
      // The builder returns a floating reference; sinking it makes it a full one, which the value
      // then owns and g_value_unset releases.
      g_value_take_variant (&value, g_variant_ref_sink (g_variant_builder_end (&builder)));
      zel_frame_set_meta (frame, "spots", &value);
      g_value_unset (&value);
    }
  return TRUE;
}

/* ---- Properties ---- */

static gboolean
sim_refuse_while_recording (SimState     *state,
                            GParamSpec   *pspec,
                            GError      **error)
{
  std::lock_guard<std::mutex> hold (state->lock);

  // The result reads the other way round from most here: FALSE means that the change may go on,
  // TRUE that it was refused and the error is set.
  if (!state->recording)
    return FALSE;
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
               "The simulated camera cannot change “%s” during a recording", pspec->name);
  return TRUE;
}

/* Loads @path as the scene's image; false with the reason. */
static gboolean
sim_try_set_scene_file (SimState     *state,
                        const gchar  *path,
                        GError      **error)
{
  // Stays null for a NULL or empty path, which thus takes the image away; scene “image” then
  // cannot start a recording.
  std::shared_ptr<const ZelSimImage> image;

  if (path != NULL && *path != '\0')
    {
      g_autoptr (GError) load_error = NULL;
      // Loaded before the lock is taken, so that a slow disk does not hold up captures and
      // triggers.
      image = ZelSimImage::load (path, &load_error);
      // Returns before anything is changed: after a failed load the former path and image remain
      // in use. The message is passed on under the camera's own error domain.
      if (image == nullptr)
        {
          g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                               load_error->message);
          return FALSE;
        }
    }
  std::lock_guard<std::mutex> hold (state->lock);
  // Path and image change under one lock, so the getter never names a file other than the one
  // whose image is in the settings.
  g_free (state->scene_file);
  state->scene_file = g_strdup (path);
  state->settings.image = image;
  return TRUE;
}

// The way of setting a property that can report an error: it refuses what cannot be changed now,
// loads the scene's file itself, checks the binning and leaves everything else to the parent
// class.
static gboolean
sim_set_value (ZelCamera    *camera,
               GParamSpec   *pspec,
               const GValue *value,
               GError      **error)
{
  SimState *state = ZEL_SIM_CAMERA (camera)->state;
  const gchar *name = pspec->name;

  /* What changes the frame's size or the fixed pattern waits for the
   * recording's end. */
  for (const gchar *fixed : { "width", "height", "pixel-format", "seed", "hot-pixels",
                              "cold-pixels", "scene-file", "sensor-horizontal-binning",
                              "sensor-vertical-binning", "threads" })
    if (g_str_equal (name, fixed) && sim_refuse_while_recording (state, pspec, error))
      return FALSE;
  // Handled here because the load may fail and the reason has to reach the caller; the GObject
  // setter has no error to fill and can only warn.
  if (pspec->owner_type == ZEL_TYPE_SIM_CAMERA && g_str_equal (name, "scene-file"))
    return sim_try_set_scene_file (state, g_value_get_string (value), error);
  if (g_str_equal (name, "sensor-horizontal-binning") ||
      g_str_equal (name, "sensor-vertical-binning"))
    {
      const guint b = g_value_get_uint (value);
      // A property's range cannot leave out the 3 between 2 and 4, hence the test by value.
      if (b != 1 && b != 2 && b != 4)
        {
          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE,
                       "The simulated camera bins 1, 2 or 4 pixels");
          return FALSE;
        }
    }
  return ZEL_CAMERA_CLASS (zel_sim_camera_parent_class)->set_value (camera, pspec, value, error);
}

static void
sim_set_binnings (GValue *value)
{
  // GValueArray is deprecated in GLib, so the warnings are silenced for just this stretch.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *array = g_value_array_new (G_N_ELEMENTS (sim_binnings));
  for (guint b : sim_binnings)
    {
      GValue element = G_VALUE_INIT;
      g_value_init (&element, G_TYPE_UINT);
      g_value_set_uint (&element, b);
      g_value_array_append (array, &element);
      // The array has taken a copy of the element, so each one is cleared before the next turn.
      g_value_unset (&element);
    }
  // Hands the array over to the value, which frees it; it must not be freed here.
  g_value_take_boxed (value, array);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

static void
zel_sim_camera_get_property (GObject    *object,
                             guint       property_id,
                             GValue     *value,
                             GParamSpec *pspec)
{
  SimState *state = ZEL_SIM_CAMERA (object)->state;
  std::lock_guard<std::mutex> hold (state->lock);
  const ZelSimSettings &s = state->settings;

  // The table properties are settled by range before the switch, which has no cases for them. The
  // doubles end where the counts begin, so each id falls into one range at most.
  if (property_id >= PROP_FIRST_DOUBLE && property_id < PROP_FIRST_COUNT)
    {
      g_value_set_double (value, s.*sim_doubles[property_id - PROP_FIRST_DOUBLE].field);
      return;
    }
  if (property_id >= PROP_FIRST_COUNT && property_id < N_PROPERTIES)
    {
      g_value_set_uint (value, s.*sim_counts[property_id - PROP_FIRST_COUNT].field);
      return;
    }
  switch (property_id)
    {
    case ZEL_CAMERA_PROP_NAME:
      g_value_set_string (value, "simulated sensor");
      break;
    case ZEL_CAMERA_PROP_SENSOR_WIDTH:
    // The base's read-out and this class's setting are the same number: the sensor's width before
    // binning.
    case PROP_WIDTH:
      g_value_set_uint (value, s.width);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HEIGHT:
    case PROP_HEIGHT:
      g_value_set_uint (value, s.height);
      break;
    case ZEL_CAMERA_PROP_SENSOR_BITDEPTH:
      g_value_set_uint (value, zel_sim_format_info (s.format).bits);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
      g_value_set_uint (value, s.bin_x);
      break;
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
      g_value_set_uint (value, s.bin_y);
      break;
    case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNINGS:
    case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNINGS:
      sim_set_binnings (value);
      break;
    case ZEL_CAMERA_PROP_SENSOR_MAX_FRAME_RATE:
      // An exposure of 0.02 s gives 50 frames per second. No exposure, or one below a microsecond,
      // gives 1e6, which also avoids the division by 0. The “frame-rate” setting has no part in
      // it.
      g_value_set_float (value, (gfloat) (s.exposure > 0 ? MIN (1e6, 1.0 / s.exposure) : 1e6));
      break;
    case ZEL_CAMERA_PROP_TRIGGER_MODE:
      g_value_set_enum (value, state->trigger_mode);
      break;
    case ZEL_CAMERA_PROP_EXPOSURE_TIME:
      g_value_set_double (value, s.exposure);
      break;
    case ZEL_CAMERA_PROP_DELAY_TIME:
      g_value_set_double (value, state->delay);
      break;
    case ZEL_CAMERA_PROP_ROI_X:
      g_value_set_uint (value, state->roi_x);
      break;
    case ZEL_CAMERA_PROP_ROI_Y:
      g_value_set_uint (value, state->roi_y);
      break;
    // The comparison comes before the subtraction because the numbers are unsigned: with x 700 in
    // a frame 640 wide the difference would wrap to a huge width, where this gives 0.
    case ZEL_CAMERA_PROP_ROI_WIDTH:
      /* 0 takes the rest of the frame. */
      g_value_set_uint (value, state->roi_width > 0 ? state->roi_width
                               : s.frame_width () > state->roi_x ? s.frame_width () - state->roi_x
                               : 0);
      break;
    case ZEL_CAMERA_PROP_ROI_HEIGHT:
      g_value_set_uint (value, state->roi_height > 0 ? state->roi_height
                               : s.frame_height () > state->roi_y ? s.frame_height () - state->roi_y
                               : 0);
      break;
    case ZEL_CAMERA_PROP_HAS_STREAMING:
      g_value_set_boolean (value, TRUE);
      break;
    case PROP_SCENE:
      g_value_set_enum (value, s.scene);
      break;
    case PROP_SCENE_FILE:
      // The value takes its own copy of the string, so it stays good after the lock is released
      // and the path replaced.
      g_value_set_string (value, state->scene_file);
      break;
    case PROP_PIXEL_FORMAT:
      g_value_set_enum (value, s.format);
      break;
    case PROP_BINNING_MODE:
      g_value_set_enum (value, s.binning);
      break;
    case PROP_SEED:
      g_value_set_uint64 (value, s.seed);
      break;
    case PROP_FRAME_RATE:
      g_value_set_float (value, (gfloat) state->frame_rate);
      break;
    case PROP_TRIGGER_RATE:
      g_value_set_float (value, (gfloat) state->trigger_rate);
      break;
    case PROP_TIMEOUT:
      g_value_set_double (value, state->timeout);
      break;
    case PROP_THREADS:
      g_value_set_uint (value, state->threads);
      break;
    default:
      ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
zel_sim_camera_set_property (GObject      *object,
                             guint         property_id,
                             const GValue *value,
                             GParamSpec   *pspec)
{
  ZelSimCamera *self = ZEL_SIM_CAMERA (object);
  SimState *state = self->state;

  // Dealt with before the lock is taken, since sim_try_set_scene_file locks for itself and a
  // second lock on the same thread would hang.
  if (property_id == PROP_SCENE_FILE)
    {
      g_autoptr (GError) error = NULL;
      if (!sim_try_set_scene_file (state, g_value_get_string (value), &error))
        g_warning ("%s", error->message);
      return;
    }

  // Only noted under the lock and acted on after it.
  gboolean sensor_changed = FALSE;
  {
    std::lock_guard<std::mutex> hold (state->lock);
    ZelSimSettings &s = state->settings;

    if (property_id >= PROP_FIRST_DOUBLE && property_id < PROP_FIRST_COUNT)
      {
        // Leaves at once: none of the table's settings changes what the base class reports about
        // the sensor.
        s.*sim_doubles[property_id - PROP_FIRST_DOUBLE].field = g_value_get_double (value);
        return;
      }
    if (property_id >= PROP_FIRST_COUNT && property_id < N_PROPERTIES)
      {
        s.*sim_counts[property_id - PROP_FIRST_COUNT].field = g_value_get_uint (value);
        return;
      }
    switch (property_id)
      {
      // Does not count as a change of the sensor, because the sensor's width and height are
      // reported without binning.
      case ZEL_CAMERA_PROP_SENSOR_HORIZONTAL_BINNING:
        s.bin_x = g_value_get_uint (value);
        break;
      case ZEL_CAMERA_PROP_SENSOR_VERTICAL_BINNING:
        s.bin_y = g_value_get_uint (value);
        break;
      case ZEL_CAMERA_PROP_TRIGGER_MODE:
        state->trigger_mode = (ZelCameraTriggerMode) g_value_get_enum (value);
        // Triggers left from the former mode must not set off exposures when software mode is
        // chosen again.
        state->triggers.clear ();
        break;
      case ZEL_CAMERA_PROP_EXPOSURE_TIME:
        // In seconds. A capture already under way keeps the exposure it copied; the next one uses
        // this.
        s.exposure = g_value_get_double (value);
        break;
      case ZEL_CAMERA_PROP_DELAY_TIME:
        state->delay = g_value_get_double (value);
        break;
      case ZEL_CAMERA_PROP_ROI_X:
        state->roi_x = g_value_get_uint (value);
        break;
      case ZEL_CAMERA_PROP_ROI_Y:
        state->roi_y = g_value_get_uint (value);
        break;
      case ZEL_CAMERA_PROP_ROI_WIDTH:
        state->roi_width = g_value_get_uint (value);
        break;
      case ZEL_CAMERA_PROP_ROI_HEIGHT:
        state->roi_height = g_value_get_uint (value);
        break;
      case PROP_SCENE:
        s.scene = (ZelSimScene) g_value_get_enum (value);
        break;
      case PROP_PIXEL_FORMAT:
        s.format = (ZelSimPixelFormat) g_value_get_enum (value);
        sensor_changed = TRUE;
        break;
      case PROP_BINNING_MODE:
        s.binning = (ZelSimBinningMode) g_value_get_enum (value);
        break;
      case PROP_WIDTH:
        s.width = g_value_get_uint (value);
        sensor_changed = TRUE;
        break;
      case PROP_HEIGHT:
        s.height = g_value_get_uint (value);
        sensor_changed = TRUE;
        break;
      case PROP_SEED:
        s.seed = g_value_get_uint64 (value);
        break;
      case PROP_FRAME_RATE:
        state->frame_rate = g_value_get_float (value);
        break;
      case PROP_TRIGGER_RATE:
        state->trigger_rate = g_value_get_float (value);
        break;
      case PROP_TIMEOUT:
        state->timeout = g_value_get_double (value);
        break;
      case PROP_THREADS:
        state->threads = g_value_get_uint (value);
        break;
      default:
        ZEL_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
        break;
      }
  }
  // Outside the lock, because a handler of the notification may well read the property, and the
  // getter takes the lock. All three are announced whichever one changed.
  if (sensor_changed)
    for (guint id : { ZEL_CAMERA_PROP_SENSOR_WIDTH, ZEL_CAMERA_PROP_SENSOR_HEIGHT,
                      ZEL_CAMERA_PROP_SENSOR_BITDEPTH })
      g_object_notify (object, zel_camera_props[id]);
}

static void
zel_sim_camera_finalize (GObject *object)
{
  ZelSimCamera *self = ZEL_SIM_CAMERA (object);

  // The path is a plain C string, so it is freed by hand; deleting the state then takes care of
  // the pool, the pattern and the image.
  g_free (self->state->scene_file);
  delete self->state;

  // Chained up last, as GObject requires: the parent's finalize ends with the instance's memory.
  G_OBJECT_CLASS (zel_sim_camera_parent_class)->finalize (object);
}

static void
zel_sim_camera_class_init (ZelSimCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  ZelCameraClass *camera_class = ZEL_CAMERA_CLASS (klass);
  // Static strings spare GObject the copies; names and blurbs must therefore be literals or, as in
  // the tables, equally lasting.
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  object_class->set_property = zel_sim_camera_set_property;
  object_class->get_property = zel_sim_camera_get_property;
  object_class->finalize = zel_sim_camera_finalize;

  camera_class->start_recording = zel_sim_camera_start_recording;
  camera_class->stop_recording = zel_sim_camera_stop_recording;
  camera_class->trigger = zel_sim_camera_trigger;
  camera_class->flush = zel_sim_camera_flush;
  camera_class->get_temperature = zel_sim_camera_get_temperature;
  camera_class->capture_frame = zel_sim_camera_capture_frame;
  camera_class->get_sensor_layout = zel_sim_camera_get_sensor_layout;
  camera_class->unlock = zel_sim_camera_unlock;
  camera_class->unlock_stop = zel_sim_camera_unlock_stop;
  camera_class->set_value = sim_set_value;

  // Ties each base property to this class's getter and setter under the base's own id.
  for (guint id : sim_overrideables)
    g_object_class_override_property (object_class, id, zel_camera_props[id]);

  // The defaults come from sim_defaults here and in the other specs of the model's settings, so
  // they agree with what a new SimState holds.
  sim_properties[PROP_SCENE] =
    g_param_spec_enum ("scene", "Scene", "What the sensor looks at", zel_sim_scene_get_type (),
                       sim_defaults.scene, rw);
  sim_properties[PROP_SCENE_FILE] =
    g_param_spec_string ("scene-file", "Scene file",
                         "A greyscale TIFF or PGM whose values are the irradiance of scene "
                         "“image”, its brightest pixel at “irradiance”", NULL, rw);
  sim_properties[PROP_PIXEL_FORMAT] =
    g_param_spec_enum ("pixel-format", "Pixel format",
                       "How the frames store their pixels, and the ADC's bits",
                       zel_sim_pixel_format_get_type (), sim_defaults.format, rw);
  sim_properties[PROP_BINNING_MODE] =
    g_param_spec_enum ("binning-mode", "Binning mode",
                       "Whether binning adds the charge before the read (charge) or averages "
                       "the digitised pixels (average)", zel_sim_binning_mode_get_type (),
                       sim_defaults.binning, rw);
  sim_properties[PROP_WIDTH] =
    g_param_spec_uint ("width", "Width", "The sensor's width in pixels", 1, MAX_SIDE,
                       sim_defaults.width, rw);
  sim_properties[PROP_HEIGHT] =
    g_param_spec_uint ("height", "Height", "The sensor's height in pixels", 1, MAX_SIDE,
                       sim_defaults.height, rw);
  sim_properties[PROP_SEED] =
    g_param_spec_uint64 ("seed", "Seed",
                         "What draws the noise of every frame and the fixed pattern", 0,
                         G_MAXUINT64, sim_defaults.seed, rw);
  sim_properties[PROP_FRAME_RATE] =
    g_param_spec_float ("frame-rate", "Frame rate",
                        "Frames per second when free running; an exposure longer than the "
                        "period lowers it", 0.01f, 100000.0f, DEFAULT_FRAME_RATE, rw);
  sim_properties[PROP_TRIGGER_RATE] =
    g_param_spec_float ("trigger-rate", "Trigger rate",
                        "Pulses per second of the simulated trigger line, in trigger mode "
                        "“external”", 0.01f, 100000.0f, DEFAULT_TRIGGER_RATE, rw);
  sim_properties[PROP_TIMEOUT] =
    g_param_spec_double ("timeout", "Grab timeout",
                         "Seconds that a grab waits for a software trigger", 0.0, 3600.0,
                         DEFAULT_TIMEOUT, rw);
  sim_properties[PROP_THREADS] =
    g_param_spec_uint ("threads", "Threads",
                       "Threads that make a frame's rows; 0 for the machine's cores (at most 16)",
                       0, 256, 0, rw);
  // Builds the specs in table order, which is what makes the index reckoned in the getter and the
  // setter right.
  for (guint i = 0; i < N_DOUBLES; i++)
    {
      const SimDouble &d = sim_doubles[i];
      sim_properties[PROP_FIRST_DOUBLE + i] =
        g_param_spec_double (d.name, d.nick, d.blurb, d.min, d.max, d.fallback, rw);
    }
  for (guint i = 0; i < N_COUNTS; i++)
    {
      const SimCount &c = sim_counts[i];
      sim_properties[PROP_FIRST_COUNT + i] =
        g_param_spec_uint (c.name, c.nick, c.blurb, 0, c.max, c.fallback, rw);
    }
  // Expects a spec in every slot from PROP_SCENE on: a new id in the enum needs its entry above.
  for (guint id = PROP_SCENE; id < N_PROPERTIES; id++)
    g_object_class_install_property (object_class, id, sim_properties[id]);

  // Only “temperature” and “spot-sigma” have a unit among the doubles; the rest carry
  // ZEL_UNIT_NONE and are passed over.
  for (guint i = 0; i < N_DOUBLES; i++)
    if (sim_doubles[i].unit != ZEL_UNIT_NONE)
      zel_param_spec_set_unit (sim_properties[PROP_FIRST_DOUBLE + i], sim_doubles[i].unit);
  for (guint i = 0; i < N_COUNTS; i++)
    zel_param_spec_set_unit (sim_properties[PROP_FIRST_COUNT + i], ZEL_UNIT_COUNT);
  zel_param_spec_set_unit (sim_properties[PROP_WIDTH], ZEL_UNIT_PIXEL);
  zel_param_spec_set_unit (sim_properties[PROP_HEIGHT], ZEL_UNIT_PIXEL);
  zel_param_spec_set_unit (sim_properties[PROP_FRAME_RATE], ZEL_UNIT_FRAMES_PER_SECOND);
  zel_param_spec_set_unit (sim_properties[PROP_TRIGGER_RATE], ZEL_UNIT_FRAMES_PER_SECOND);
  zel_param_spec_set_unit (sim_properties[PROP_TIMEOUT], ZEL_UNIT_SECOND);
}

static void
zel_sim_camera_init (ZelSimCamera *self)
{
  // Constructing the state here, before anyone can set a property, applies its member initialisers
  // and starts the camera's own clock.
  self->state = new SimState ();
}

ZEL_PLUGIN_DEFINE ("sim", "A simulated sensor: frames with a sensor's noise, and their truth",
                   "LGPL-2.1-or-later");

// Makes a camera with all settings at their defaults and hands the new reference to the caller.
ZelCamera *
zel_camera_impl_new (void)
{
  return ZEL_CAMERA (g_object_new (ZEL_TYPE_SIM_CAMERA, NULL));
}
