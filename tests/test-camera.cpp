/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-test.h"

#include <glib/gstdio.h>
#include <gmodule.h>

#include <string>
#include <thread>
#include <vector>

/* The first calls of the type getter, from many threads at once, must
 * register the type once. It runs in a child so that nothing else has
 * registered the type before. */
static void
test_type_concurrent_registration (void)
{
  // The test runs twice: g_test_subprocess() is true only in the child that the trap call at the
  // end starts, so the child does the work in this block and the parent skips it and judges the
  // result.
  if (g_test_subprocess ())
    {
      /* The mock camera's folder comes first in the search path. */
      g_auto (GStrv) dirs = g_strsplit (g_getenv ("ZEL_PLUGIN_PATH"), ":", 2);
      // The split stops at two parts, so dirs[0] is the first folder and dirs[1] holds all the
      // rest unsplit.
      g_autofree gchar *path = g_build_filename (dirs[0], "libzelmock.so", NULL);
      GModule *module = g_module_open (path, G_MODULE_BIND_LOCAL);
      gpointer symbol = NULL;

      g_assert_nonnull (module);
      g_assert_true (g_module_symbol (module, "zel_mock_camera_get_type", &symbol));
      // Loading the module must not register the type by itself. If it did, the threads below
      // would only look up a finished type and the race would never happen.
      g_assert_cmpuint (g_type_from_name ("ZelMockCamera"), ==, 0);

      auto get_type = (GType (*) (void)) symbol;
      constexpr guint n_threads = 16;
      std::vector<GType> types (n_threads, 0);
      std::vector<std::thread> threads;
      // A starting line: each thread counts itself in and spins until all 16 have arrived, so that
      // the first calls of the getter fall as close together as possible.
      std::atomic<guint> ready { 0 };

      // The index is captured by value because the loop variable moves on while the threads run.
      // Everything else is shared by reference and outlives them, since they are joined below.
      for (guint i = 0; i < n_threads; i++)
        threads.emplace_back ([&, i] {
          ready++;
          while (ready.load () < n_threads)
            ;
          // No lock is needed: each thread writes only its own element, and the vector has its
          // full size before the first thread starts.
          types[i] = get_type ();
        });
      for (auto &thread : threads)
        thread.join ();

      // A second registration would show up as a different GType in one of the slots, or as a
      // critical from GLib, which is fatal in a test program.
      for (GType type : types)
        g_assert_cmpuint (type, ==, types[0]);
      g_assert_cmpuint (g_type_from_name ("ZelMockCamera"), ==, types[0]);
      g_assert_true (g_type_is_a (types[0], ZEL_TYPE_CAMERA));
      // A registered static type keeps pointers to functions in the module for the life of the
      // process, so the module must never be unloaded.
      g_module_make_resident (module);
      return;
    }

  // A NULL path runs this same test again in the child, and a timeout of 0 sets no limit.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

// Pins the state of a camera that nobody has touched: first through its public properties, then in
// the mock's private data, then in its units.
static void
test_lifecycle_fresh_camera (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);
  guint width, height, roi_x, roi_y, roi_width, roi_height;
  gfloat frame_rate;
  gboolean recording;

  g_assert_cmpstr (G_OBJECT_TYPE_NAME (camera), ==, "ZelMockCamera");
  g_assert_true (g_type_parent (G_OBJECT_TYPE (camera)) == ZEL_TYPE_CAMERA);

  g_object_get (camera,
                "sensor-width", &width, "sensor-height", &height,
                "roi-x0", &roi_x, "roi-y0", &roi_y,
                "roi-width", &roi_width, "roi-height", &roi_height,
                "frame-rate", &frame_rate, "is-recording", &recording,
                NULL);
  // The region of interest starts out as the whole sensor: origin 0,0 and the same 640 by 480.
  g_assert_cmpuint (width, ==, 640);
  g_assert_cmpuint (height, ==, 480);
  g_assert_cmpuint (roi_x, ==, 0);
  g_assert_cmpuint (roi_y, ==, 0);
  g_assert_cmpuint (roi_width, ==, 640);
  g_assert_cmpuint (roi_height, ==, 480);
  g_assert_cmpfloat (frame_rate, ==, 100000.0f);
  g_assert_false (recording);

  // Buffer and thread belong to a recording, so an idle camera has neither.
  g_assert_null (priv->frame_buffer);
  g_assert_null (priv->grab_thread);
  g_assert_false (priv->thread_running.load ());
  g_assert_cmpuint (priv->frame_counter, ==, 0);
  g_assert_cmpfloat (priv->fixed_float, ==, 100000.0f);
  // Exact comparison works here because the expected literal rounds to the same double as a stored
  // 0.05.
  g_assert_cmpfloat (priv->double_setting, ==, 0.05);
  g_assert_cmpuint (priv->single_value_list->n_values, ==, 1);
  g_assert_cmpuint (g_value_get_uint (&priv->single_value_list->values[0]), ==, 1);

  g_assert_cmpint (zel_camera_get_unit (camera, "frame-rate"), ==, ZEL_UNIT_FRAMES_PER_SECOND);
  // Pins the number behind the name, so that a value inserted earlier in the enum, which would
  // shift this one, fails here.
  g_assert_cmpint (ZEL_UNIT_FRAMES_PER_SECOND, ==, 5);
}

// Two cameras of one class must share no mutable state: neither the private struct, nor the value
// array in it, nor the registered units.
static void
test_lifecycle_independent_cameras (void)
{
  g_autoptr (ZelCamera) first = zel_test_open_mock ();
  g_autoptr (ZelCamera) second = zel_test_open_mock ();
  ZelMockCameraPrivate *a = zel_test_mock_private (first);
  ZelMockCameraPrivate *b = zel_test_mock_private (second);

  g_assert_true (first != second);
  g_assert_true (a != b);
  g_assert_true (a->single_value_list != b->single_value_list);

  // Writes straight into one camera's private data. The other's counter would read 7 too if the
  // two structs overlapped.
  a->frame_counter = 7;
  g_assert_cmpuint (b->frame_counter, ==, 0);

  /* A unit registered on one camera does not reach the other. */
  zel_camera_register_unit (first, "frame-rate", ZEL_UNIT_COUNT);
  g_assert_cmpint (zel_camera_get_unit (first, "frame-rate"), ==, ZEL_UNIT_COUNT);
  g_assert_cmpint (zel_camera_get_unit (second, "frame-rate"), ==, ZEL_UNIT_FRAMES_PER_SECOND);
}

// Dropping the only reference must destroy the camera at once, which fails if the camera or the
// code that opened it keeps a reference of its own.
static void
test_lifecycle_drop (void)
{
  // A plain pointer rather than g_autoptr, because the test itself gives up the reference and a
  // second unref at scope exit would hit freed memory.
  ZelCamera *camera = zel_test_open_mock ();
  gpointer weak = camera;

  // GObject sets the variable to NULL when the object is disposed of, so it can be checked
  // afterwards without touching the object.
  g_object_add_weak_pointer (G_OBJECT (camera), &weak);
  g_assert_cmpuint (G_OBJECT (camera)->ref_count, ==, 1);
  g_object_unref (camera);
  g_assert_null (weak);
}

// Units of a single camera: a known property, one without a unit, and an unknown name, which
// cannot be registered and reads as no unit rather than as an error.
static void
test_units (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();

  g_assert_cmpint (zel_camera_get_unit (camera, "exposure-time"), ==, ZEL_UNIT_SECOND);
  g_assert_cmpint (zel_camera_get_unit (camera, "name"), ==, ZEL_UNIT_NONE);
  g_assert_false (zel_camera_register_unit (camera, "no-such-property", ZEL_UNIT_METER));
  g_assert_cmpint (zel_camera_get_unit (camera, "no-such-property"), ==, ZEL_UNIT_NONE);
  g_assert_cmpstr (zel_unit_get_symbol (ZEL_UNIT_FRAMES_PER_SECOND), ==, "fps");
}

/* Where a camera's unit of a property comes from: its own registration,
 * else the property's pspec, to which the base class and the plugins give
 * the units of their properties, the same for every camera of the class.
 * The mock camera registers "frame-rate" per camera, the replay camera
 * gives its units to its pspecs. */
static void
test_units_per_class (void)
{
  // Two cameras of one class and one of another, to tell apart what is kept per camera, per class
  // and in the shared base class.
  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  g_autoptr (ZelCamera) other = zel_test_open_camera ("replay");
  g_autoptr (ZelCamera) mock = zel_test_open_mock ();
  const struct
  {
    // "unit" is what the camera answers and "pspec_unit" what the property itself carries. They
    // differ only for the mock's "frame-rate", whose unit is registered on the camera and absent
    // from the pspec.
    ZelCamera *camera;
    const gchar *name;
    ZelUnit unit, pspec_unit;
  } cases[] = {
    { replay, "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND, ZEL_UNIT_FRAMES_PER_SECOND },
    { replay, "frame-count", ZEL_UNIT_COUNT, ZEL_UNIT_COUNT },
    { replay, "frame_count", ZEL_UNIT_COUNT, ZEL_UNIT_COUNT },
    { replay, "loop", ZEL_UNIT_NONE, ZEL_UNIT_NONE },
    /* Base properties, the replay camera's own or not. */
    { replay, "roi-width", ZEL_UNIT_PIXEL, ZEL_UNIT_PIXEL },
    { replay, "exposure-time", ZEL_UNIT_SECOND, ZEL_UNIT_SECOND },
    { replay, "trigger-mode", ZEL_UNIT_NONE, ZEL_UNIT_NONE },
    { mock, "frame-rate", ZEL_UNIT_FRAMES_PER_SECOND, ZEL_UNIT_NONE },
    { mock, "sensor-max-frame-rate", ZEL_UNIT_FRAMES_PER_SECOND, ZEL_UNIT_FRAMES_PER_SECOND },
  };

  for (const auto &c : cases)
    {
      // GObject looks names up in their canonical form, so "frame_count" finds the same pspec as
      // "frame-count".
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (c.camera), c.name);

      g_test_message ("%s %s", G_OBJECT_TYPE_NAME (c.camera), c.name);
      g_assert_nonnull (pspec);
      g_assert_cmpint (zel_camera_get_unit (c.camera, c.name), ==, c.unit);
      g_assert_cmpint (zel_param_spec_get_unit (pspec), ==, c.pspec_unit);
    }
  g_assert_cmpint (zel_camera_get_unit (replay, "no-such-property"), ==, ZEL_UNIT_NONE);

  /* A camera's own unit comes before its class's, for it alone, also
   * when it is none, under either spelling of the name. */
  g_assert_true (zel_camera_register_unit (replay, "frame-rate", ZEL_UNIT_COUNT));
  // Registered with an underscore but checked below with a hyphen, so the two spellings must lead
  // to one entry. ZEL_UNIT_NONE must also hide the class's unit rather than count as "not
  // registered".
  g_assert_true (zel_camera_register_unit (replay, "frame_count", ZEL_UNIT_NONE));
  g_assert_true (zel_camera_register_unit (replay, "roi-width", ZEL_UNIT_METER));
  // Opened after the registrations, so it would show if they had leaked into the class instead of
  // staying with the one camera.
  g_autoptr (ZelCamera) later = zel_test_open_camera ("replay");
  const struct { const gchar *name; ZelUnit own, others; } registered[] = {
    { "frame-rate", ZEL_UNIT_COUNT, ZEL_UNIT_FRAMES_PER_SECOND },
    { "frame-count", ZEL_UNIT_NONE, ZEL_UNIT_COUNT },
    { "frame_rate", ZEL_UNIT_COUNT, ZEL_UNIT_FRAMES_PER_SECOND },
    { "roi-width", ZEL_UNIT_METER, ZEL_UNIT_PIXEL },
  };
  // For "roi-width", for example, the changed camera says meter while both other replay cameras
  // still say pixel. The mock, which has that property from the base class, must say pixel as
  // well.
  for (const auto &r : registered)
    {
      g_assert_cmpint (zel_camera_get_unit (replay, r.name), ==, r.own);
      g_assert_cmpint (zel_camera_get_unit (other, r.name), ==, r.others);
      g_assert_cmpint (zel_camera_get_unit (later, r.name), ==, r.others);
      g_assert_cmpint (zel_camera_get_unit (mock, "roi-width"), ==, ZEL_UNIT_PIXEL);
    }
}

/* A camera class of the test's own, as a plugin writes one: "level" has
 * its unit on its pspec, "exposure-time" is taken over. */
typedef struct { ZelCamera parent_instance; } LevelCamera;
typedef struct { ZelCameraClass parent_class; } LevelCameraClass;

// Defines level_camera_get_type() and expects the class_init and init functions below under
// exactly these names.
G_DEFINE_TYPE (LevelCamera, level_camera, ZEL_TYPE_CAMERA)

static GParamSpec *level_pspec;

static void
level_camera_get_property (GObject *, guint, GValue *value, GParamSpec *pspec)
{
  // One getter serves both properties: "level" is a uint and the overridden "exposure-time" a
  // double. Setting the wrong kind on the GValue would raise a critical.
  if (G_IS_PARAM_SPEC_UINT (pspec))
    g_value_set_uint (value, 0);
  else
    g_value_set_double (value, 0.0);
}

// Accepts a write and drops it; the tests of this class look at units, not at values.
static void
level_camera_set_property (GObject *, guint, const GValue *, GParamSpec *)
{
}

static void
level_camera_class_init (LevelCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->get_property = level_camera_get_property;
  object_class->set_property = level_camera_set_property;
  // Overriding makes a new pspec that redirects to the base class's one, which is where the unit
  // of "exposure-time" comes from. The class sets none itself.
  g_object_class_override_property (object_class, 1, zel_camera_props[ZEL_CAMERA_PROP_EXPOSURE_TIME]);
  // Installing the pspec hands its floating reference to the class. The static pointer only
  // borrows it, so that the test can change the unit later.
  level_pspec = g_param_spec_uint ("level", NULL, NULL, 0, 100, 0, G_PARAM_READABLE);
  g_object_class_install_property (object_class, 2, level_pspec);
  // Set while the class is initialized, thus before the first instance exists, so no camera can be
  // seen without the unit.
  zel_param_spec_set_unit (level_pspec, ZEL_UNIT_DEGREE_CELSIUS);
}

static void
level_camera_init (LevelCamera *)
{
}

/* The pspec's unit as a plugin gives it: every camera of the class has it
 * from the start; a change reaches them all; a pspec that overrides
 * another has that one's unit, and takes none of its own. */
static void
test_units_on_pspec (void)
{
  // Created directly by type, since this class lives in the test program and no plugin provides
  // it.
  g_autoptr (ZelCamera) first = ZEL_CAMERA (g_object_new (level_camera_get_type (), NULL));
  g_autoptr (ZelCamera) second = ZEL_CAMERA (g_object_new (level_camera_get_type (), NULL));

  for (ZelCamera *camera : { first, second })
    {
      g_assert_cmpint (zel_camera_get_unit (camera, "level"), ==, ZEL_UNIT_DEGREE_CELSIUS);
      g_assert_cmpint (zel_camera_get_unit (camera, "exposure-time"), ==, ZEL_UNIT_SECOND);
    }

  // Two changes of different reach: the unit on the pspec moves both cameras from degrees to
  // count, while the registration moves only the first camera's "exposure-time" to meter.
  zel_param_spec_set_unit (level_pspec, ZEL_UNIT_COUNT);
  g_assert_true (zel_camera_register_unit (first, "exposure-time", ZEL_UNIT_METER));
  g_assert_cmpint (zel_camera_get_unit (first, "level"), ==, ZEL_UNIT_COUNT);
  g_assert_cmpint (zel_camera_get_unit (second, "level"), ==, ZEL_UNIT_COUNT);
  g_assert_cmpint (zel_camera_get_unit (first, "exposure-time"), ==, ZEL_UNIT_METER);
  g_assert_cmpint (zel_camera_get_unit (second, "exposure-time"), ==, ZEL_UNIT_SECOND);

  zel_param_spec_set_unit (level_pspec, ZEL_UNIT_NONE);
  g_assert_cmpint (zel_param_spec_get_unit (level_pspec), ==, ZEL_UNIT_NONE);
  g_assert_cmpint (zel_camera_get_unit (second, "level"), ==, ZEL_UNIT_NONE);
  // The pspec belongs to the class and outlives both cameras, so the unit is put back for whatever
  // uses the class next.
  zel_param_spec_set_unit (level_pspec, ZEL_UNIT_DEGREE_CELSIUS);

  GParamSpec *base = g_object_class_find_property (G_OBJECT_GET_CLASS (first), "exposure-time");
  // The new pspec starts with a floating reference; sinking it gives the test a real one, released
  // at the end. It is never installed in a class.
  GParamSpec *override = g_param_spec_ref_sink (g_param_spec_override ("exposure-time", base));
  g_assert_cmpint (zel_param_spec_get_unit (override), ==, ZEL_UNIT_SECOND);
  // The message has to be announced before the call, because an unexpected critical aborts a GLib
  // test.
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "zel_param_spec_set_unit: assertion '!G_IS_PARAM_SPEC_OVERRIDE (pspec)' failed");
  zel_param_spec_set_unit (override, ZEL_UNIT_METER);
  g_test_assert_expected_messages ();
  // The refused call must not have passed through the redirection and changed the base property,
  // which other camera classes share.
  g_assert_cmpint (zel_param_spec_get_unit (base), ==, ZEL_UNIT_SECOND);
  g_param_spec_unref (override);
}

/* The enum types by name, each value by name and by the nick that text
 * settings use, and nothing more than these. */
static void
test_enum_types (void)
{
  // The table holds getters rather than types, so each type is registered by the call in the loop,
  // before it is looked up by name.
  static const struct
  {
    GType (*get_type) (void);
    const gchar *type_name;
    gint value;
    const gchar *name, *nick;
  } cases[] = {
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_NONE, "ZEL_UNIT_NONE", "none" },
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_METER, "ZEL_UNIT_METER", "meter" },
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_SECOND, "ZEL_UNIT_SECOND", "second" },
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_PIXEL, "ZEL_UNIT_PIXEL", "pixel" },
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_DEGREE_CELSIUS, "ZEL_UNIT_DEGREE_CELSIUS",
      "degree-celsius" },
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_FRAMES_PER_SECOND, "ZEL_UNIT_FRAMES_PER_SECOND",
      "frames-per-second" },
    { zel_unit_get_type, "ZelUnit", ZEL_UNIT_COUNT, "ZEL_UNIT_COUNT", "count" },
    { zel_camera_trigger_mode_get_type, "ZelCameraTriggerMode", ZEL_CAMERA_TRIGGER_MODE_AUTO,
      "ZEL_CAMERA_TRIGGER_MODE_AUTO", "auto" },
    { zel_camera_trigger_mode_get_type, "ZelCameraTriggerMode", ZEL_CAMERA_TRIGGER_MODE_SOFTWARE,
      "ZEL_CAMERA_TRIGGER_MODE_SOFTWARE", "software" },
    { zel_camera_trigger_mode_get_type, "ZelCameraTriggerMode", ZEL_CAMERA_TRIGGER_MODE_EXTERNAL,
      "ZEL_CAMERA_TRIGGER_MODE_EXTERNAL", "external" },
  };
  // The number of values per type. The table above proves that each listed value exists, and these
  // counts prove that there is no further one.
  static const struct { GType (*get_type) (void); guint n_values; } sizes[] = {
    { zel_unit_get_type, 7 },
    { zel_camera_trigger_mode_get_type, 3 },
  };

  for (const auto &c : cases)
    {
      GType type = c.get_type ();
      // The enum's values can be read only through its class, which is kept alive by this
      // reference until the end of the round.
      g_autoptr (GEnumClass) klass = (GEnumClass *) g_type_class_ref (type);

      g_assert_true (G_TYPE_IS_ENUM (type));
      g_assert_cmpstr (g_type_name (type), ==, c.type_name);
      g_assert_cmpuint (g_type_from_name (c.type_name), ==, type);
      const GEnumValue *by_value = g_enum_get_value (klass, c.value);
      g_assert_nonnull (by_value);
      g_assert_cmpstr (by_value->value_name, ==, c.name);
      g_assert_cmpstr (by_value->value_nick, ==, c.nick);
      // Comparing pointers is stricter than comparing numbers: the lookups return the first match,
      // so a nick or name used twice would lead to another entry.
      g_assert_true (g_enum_get_value_by_nick (klass, c.nick) == by_value);
      g_assert_true (g_enum_get_value_by_name (klass, c.name) == by_value);
    }
  for (const auto &size : sizes)
    {
      g_autoptr (GEnumClass) klass = (GEnumClass *) g_type_class_ref (size.get_type ());
      g_assert_cmpuint (klass->n_values, ==, size.n_values);
    }
}

// Walks one camera through idle, recording and idle again, trying in each state the calls that the
// state forbids, and counts the property notifications on the way.
static void
test_host_recording_state (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  g_autoptr (GError) error = NULL;
  gpointer frame = NULL;
  guint notified = 0;

  // The swapped connection passes the counter as the first argument. The unary plus turns the
  // lambda into a plain function pointer, which the callback cast needs.
  g_signal_connect_swapped (camera, "notify::is-recording", G_CALLBACK (+[] (guint *n) { (*n)++; }),
                            &notified);

  g_assert_false (zel_camera_grab (camera, &frame, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
  g_assert_null (frame);
  // The same variable serves all the calls, and a GError must be NULL again before it is passed
  // on, so each expected error is cleared.
  g_clear_error (&error);

  g_assert_false (zel_camera_stop_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_RECORDING);
  g_clear_error (&error);

  g_assert_true (zel_camera_start_recording (camera, &error));
  g_assert_no_error (error);
  g_assert_true (zel_camera_is_recording (camera));

  g_assert_false (zel_camera_start_recording (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_ALREADY_RECORDING);
  g_clear_error (&error);

  // The frame pointer goes in as NULL and comes back with memory that the caller has to free.
  g_assert_true (zel_camera_grab (camera, &frame, &error));
  g_assert_no_error (error);
  g_assert_nonnull (frame);
  g_free (frame);

  /* The delivery thread reads the callback without a lock: it cannot
   * change during a recording. */
  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_camera_set_grab_func: assertion '!zel_camera_is_recording (camera)' failed");
  zel_camera_set_grab_func (camera, NULL, NULL);
  g_test_assert_expected_messages ();

  g_assert_true (zel_camera_stop_recording (camera, &error));
  g_assert_no_error (error);
  g_assert_false (zel_camera_is_recording (camera));
  // One notification for the start that worked and one for the stop that worked. The refused
  // start, stop and grab must not add to the count.
  g_assert_cmpuint (notified, ==, 2);
}

// Operations the mock does not offer must fail with their own error code instead of crashing or
// pretending to succeed.
static void
test_host_unsupported_operations (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  g_autoptr (GError) error = NULL;
  gdouble celsius = 0;

  g_assert_false (zel_camera_trigger (camera, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED);
  g_clear_error (&error);

  g_assert_false (zel_camera_get_temperature (camera, &celsius, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED);

  // Flush returns nothing to check; it passes if it comes back without a critical, which would
  // abort the test.
  zel_camera_flush (camera);
}

// Checks both what the manager finds and where it looks, the latter down to the end of the list.
static void
test_plugin_manager_lists_mock (void)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_auto (GStrv) names = zel_plugin_manager_get_available_cameras (manager);

  g_auto (GStrv) dirs = g_strsplit (g_getenv ("ZEL_PLUGIN_PATH"), ":", -1);
  const gchar *const *search_path = zel_plugin_manager_get_search_path (manager);

  g_assert_true (g_strv_contains ((const gchar *const *) names, "mock"));
  g_assert_true (g_strv_contains ((const gchar *const *) names, "replay"));
  /* The variable's folders, in order, then the one beside the library
   * (here the build tree's), then the installed one. */
  for (guint i = 0; dirs[i] != NULL; i++)
    g_assert_cmpstr (search_path[i], ==, dirs[i]);
  // With two folders in the variable, for example, they take entries 0 and 1, the build tree's
  // folder is entry 2, the installed one entry 3, and entry 4 is the closing NULL.
  g_assert_cmpstr (search_path[g_strv_length (dirs)], ==, ZEL_BUILT_LIBRARY_DIR "/zel-1.0/plugins");
  g_assert_cmpstr (search_path[g_strv_length (dirs) + 1], ==, ZEL_INSTALLED_PLUGIN_DIR);
  g_assert_null (search_path[g_strv_length (dirs) + 2]);
}

/* Every bad input gets its own error, loads nothing and leaves the
 * manager usable. */
static void
test_plugin_manager_bad_input (void)
{
  g_autofree gchar *scratch = g_dir_make_tmp ("zel-plugins-XXXXXX", NULL);
  g_autofree gchar *not_elf = g_build_filename (scratch, "libzelbroken.so", NULL);
  g_autofree gchar *search_path = NULL;
  // One character over the limit and, below, exactly at it. The first must fail the name check;
  // the second must pass it and fail only because no such plugin exists.
  std::string overlong (ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH + 1, 'a');
  std::string longest (ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH, 'a');

  // The file name fits the plugin pattern, so "broken" is listed as available, but the content
  // makes loading it fail.
  g_assert_true (g_file_set_contents (not_elf, "not a shared object\n", -1, NULL));
  // The missing folder must be passed over, and the real plugins come last, so finding "mock"
  // means going through all the others.
  search_path = g_strjoin (":", "/nonexistent/zel-plugins", scratch, FAKE_PLUGIN_DIR,
                           g_getenv ("ZEL_PLUGIN_PATH"), NULL);
  // The variable is set before the manager is created, so that the manager sees the new folders.
  g_setenv ("ZEL_PLUGIN_PATH", search_path, TRUE);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();

  // The rows get further step by step: a malformed name, a good name without a file, a file that
  // does not load, a module without a factory, and factories with a wrong result.
  const struct
  {
    const gchar *name;
    gint code;
    const gchar *message_part;
  } cases[] = {
    { "", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { "../mock", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { "..", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { "/usr/lib/libzelmock", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { "Mock", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { "mock camera", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { overlong.c_str (), ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "Invalid camera name" },
    { longest.c_str (), ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, "available: broken, mock, nofactory" },
    { "nosuchcamera", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, "No camera named “nosuchcamera”" },
    { "broken", ZEL_PLUGIN_MANAGER_ERROR_MODULE_NOT_LOADED, "libzelbroken.so" },
    { "nofactory", ZEL_PLUGIN_MANAGER_ERROR_NO_FACTORY, "does not export zel_camera_impl_new()" },
    { "notacamera", ZEL_PLUGIN_MANAGER_ERROR_BAD_FACTORY, "returned GObject instead of a camera" },
    { "nullcamera", ZEL_PLUGIN_MANAGER_ERROR_BAD_FACTORY, "returned nothing instead of a camera" },
    /* Refused before its factory, which aborts, could run. */
    { "otherversion", ZEL_PLUGIN_MANAGER_ERROR_WRONG_VERSION,
      "was built for version 2 of zel's plugin interface; this zel has version 1" },
  };

  for (const auto &bad : cases)
    {
      g_autoptr (GError) error = NULL;
      ZelCamera *camera = zel_plugin_manager_get_camera (manager, bad.name, &error);

      g_test_message ("camera name “%s”", bad.name);
      g_assert_null (camera);
      g_assert_error (error, ZEL_PLUGIN_MANAGER_ERROR, bad.code);
      // Only a part is compared, because the full text can depend on folders and on the cameras
      // present.
      g_assert_nonnull (strstr (error->message, bad.message_part));
    }

  /* The good plugin still loads after all of that. */
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  g_assert_no_error (error);
  g_assert_true (ZEL_IS_CAMERA (camera));

  // The file goes first, since g_rmdir() removes only an empty folder.
  g_remove (not_elf);
  g_rmdir (scratch);
}

/* A mistyped camera name, refused as invalid or not found, gets the
 * cameras it was likely meant to be, nearest first and at most three; a
 * far-off or empty one gets none. With no camera at all, the message says
 * where the manager looked. */
static void
test_plugin_manager_near_misses (void)
{
  // Copied, because the string from g_getenv() may become invalid once the variable is set again.
  g_autofree gchar *saved_path = g_strdup (g_getenv ("ZEL_PLUGIN_PATH"));
  g_autofree gchar *scratch = g_dir_make_tmp ("zel-plugins-XXXXXX", NULL);
  // In sorted order and closed by NULL, because the list is later compared entry by entry with the
  // one from the manager.
  const gchar *const cameras[] = { "line-scan", "line-scan2", "line-scan3", "line-scan4",
                                   "mock", "replay", NULL };

  /* The names are all that count here: the files need not load. */
  for (const gchar *const *camera = cameras; *camera != NULL; camera++)
    {
      g_autofree gchar *file = g_strdup_printf ("%s/libzel%s.so", scratch, *camera);

      g_assert_true (g_file_set_contents (file, "", 0, NULL));
    }
  g_setenv ("ZEL_PLUGIN_PATH", scratch, TRUE);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_auto (GStrv) available = zel_plugin_manager_get_available_cameras (manager);
  const std::string invalid = "”: a name has 1 to 64 characters of a-z, 0-9, “_” and “-”";
  const std::string not_found = "”; available: line-scan, line-scan2, line-scan3, line-scan4, mock, replay";
  // "linescan4", for example, is one edit from "line-scan4" and two from "line-scan", "line-scan2"
  // and "line-scan3"; the limit of three drops the last of these.
  const struct
  {
    const gchar *name;
    gint code;
    const gchar *meant;   /* what the message ends with, NULL for nothing */
  } cases[] = {
    { "Mock", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "; did you mean “mock”?" },
    { "MOCK", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "; did you mean “mock”?" },
    { "Line_Scan", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME,
      "; did you mean “line-scan”, “line-scan2” or “line-scan3”?" },
    { "Replay", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, "; did you mean “replay”?" },
    { "mokc", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, "; did you mean “mock”?" },
    { "moc", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, "; did you mean “mock”?" },
    { "mocks", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, "; did you mean “mock”?" },
    { "replya", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, "; did you mean “replay”?" },
    { "line_scan", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND,
      "; did you mean “line-scan”, “line-scan2” or “line-scan3”?" },
    { "linescan4", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND,
      "; did you mean “line-scan4”, “line-scan” or “line-scan2”?" },
    { "nosuch", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, NULL },
    { "x", ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND, NULL },
    { "", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, NULL },
    { "../mock", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, NULL },
    { "mock camera", ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME, NULL },
  };

  // The expected messages spell out the full list of cameras, so a further one installed on the
  // machine would break each comparison. The skip only marks the result; the cleanup below still
  // runs.
  if (!g_strv_equal ((const gchar *const *) available, cameras))
    g_test_skip ("other cameras are installed beside the test's");
  else
    for (const auto &c : cases)
      {
        g_autoptr (GError) error = NULL;
        ZelCamera *camera = zel_plugin_manager_get_camera (manager, c.name, &error);
        // For "mokc" this gives: No camera named “mokc”; available: line-scan, and so on to
        // replay, then the hint “mock” added below. An invalid name gets the naming rule in place
        // of the list.
        std::string expected = c.code == ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME
                                 ? "Invalid camera name “" + std::string (c.name) + invalid
                                 : "No camera named “" + std::string (c.name) + not_found;

        g_test_message ("camera name “%s”", c.name);
        g_assert_null (camera);
        g_assert_error (error, ZEL_PLUGIN_MANAGER_ERROR, c.code);
        if (c.meant != NULL)
          expected += c.meant;
        g_assert_cmpstr (error->message, ==, expected.c_str ());
      }

  // Empties the folder but leaves it in the search path, which sets up the check below of a
  // manager that finds nothing.
  for (const gchar *const *camera = cameras; *camera != NULL; camera++)
    {
      g_autofree gchar *file = g_strdup_printf ("%s/libzel%s.so", scratch, *camera);

      g_remove (file);
    }

  /* Nothing found at all: where it looked, as zel-info says it. */
  g_autoptr (ZelPluginManager) empty = zel_plugin_manager_new ();
  g_auto (GStrv) none = zel_plugin_manager_get_available_cameras (empty);
  // Holds only where no camera is installed in the other folders searched; elsewhere this check is
  // passed over.
  if (none[0] == NULL)
    {
      g_autoptr (GError) error = NULL;
      // The cast only drops the const that g_strjoinv() does not accept; the list still belongs to
      // the manager.
      g_autofree gchar *searched =
        g_strjoinv (", ", (gchar **) zel_plugin_manager_get_search_path (empty));
      g_autofree gchar *expected = g_strdup_printf (
        "No camera named “mock”; no camera found in %s; set ZEL_PLUGIN_PATH to the directories "
        "that hold the plugins (libzel<name>.so)", searched);

      g_assert_null (zel_plugin_manager_get_camera (empty, "mock", &error));
      g_assert_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND);
      // The variable's folder has to be named first, ahead of the built-in ones.
      g_assert_true (g_str_has_prefix (searched, scratch));
      g_assert_cmpstr (error->message, ==, expected);
    }

  g_rmdir (scratch);
  // The environment belongs to the whole process, so the earlier value is put back for tests that
  // run later.
  g_setenv ("ZEL_PLUGIN_PATH", saved_path, TRUE);
}

// Registers each test under its path, which is also what the child process of the registration
// test uses to run that one test alone.
int
main (int argc, char **argv)
{
  // Has to come before the other test calls: it takes GLib's own options out of the arguments,
  // among them those that mark a child process.
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/camera/type/concurrent-registration", test_type_concurrent_registration);
  g_test_add_func ("/camera/lifecycle/fresh", test_lifecycle_fresh_camera);
  g_test_add_func ("/camera/lifecycle/independent", test_lifecycle_independent_cameras);
  g_test_add_func ("/camera/lifecycle/drop", test_lifecycle_drop);
  g_test_add_func ("/camera/units", test_units);
  g_test_add_func ("/camera/units/per-class", test_units_per_class);
  g_test_add_func ("/camera/units/on-pspec", test_units_on_pspec);
  g_test_add_func ("/camera/enum-types", test_enum_types);
  g_test_add_func ("/camera/host/recording-state", test_host_recording_state);
  g_test_add_func ("/camera/host/unsupported", test_host_unsupported_operations);
  g_test_add_func ("/plugin-manager/lists-mock", test_plugin_manager_lists_mock);
  g_test_add_func ("/plugin-manager/bad-input", test_plugin_manager_bad_input);
  g_test_add_func ("/plugin-manager/near-misses", test_plugin_manager_near_misses);

  // Returns nonzero if a test failed, and that becomes the exit status.
  return g_test_run ();
}
