/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The list properties are GValueArrays, which GLib deprecates. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS

#include "zel-test.h"

#include <math.h>

/* What each base property that the camera answers itself reads, and
 * whether a write through the base's param spec is kept. */
static const struct
{
  // Doubles as the index into zel_camera_props, from which the table tests take the name to look
  // up, so a row with a wrong ID tests another property.
  guint id;
  GType type;
  // For G_TYPE_VALUE_ARRAY rows this is the value of the list's single element. Comparisons are
  // exact, without a tolerance.
  gdouble number;       /* expected value of numbers and booleans */
  const gchar *text;    /* expected value of strings */
  // Since 0 means skip, a row can't ask for a write of 0. Each value that is written differs from
  // `number`, so a dropped write shows: row 11 reads 0.05 at first and must read 0.25 afterwards.
  gdouble written;      /* value written by the write test, 0: not writable */
} property_rows[] = {
  { 1, G_TYPE_STRING, 0, "mock camera", 0 },
  { 2, G_TYPE_UINT, 640, NULL, 0 },
  { 3, G_TYPE_UINT, 480, NULL, 0 },
  { 4, G_TYPE_UINT, 8, NULL, 0 },
  { 5, G_TYPE_UINT, 1, NULL, 0 },
  { 6, G_TYPE_VALUE_ARRAY, 1, NULL, 0 },
  { 7, G_TYPE_UINT, 1, NULL, 0 },
  { 8, G_TYPE_VALUE_ARRAY, 1, NULL, 0 },
  { 9, G_TYPE_FLOAT, 100000.0, NULL, 0 },
  { 11, G_TYPE_DOUBLE, 0.05, NULL, 0.25 },
  { 13, G_TYPE_UINT, 0, NULL, 12 },
  { 14, G_TYPE_UINT, 0, NULL, 34 },
  { 15, G_TYPE_UINT, 640, NULL, 320 },
  { 16, G_TYPE_UINT, 480, NULL, 240 },
  { 17, G_TYPE_UINT, 1, NULL, 0 },
  { 18, G_TYPE_UINT, 1, NULL, 0 },
  { 19, G_TYPE_BOOLEAN, 1, NULL, 0 },
  { 20, G_TYPE_BOOLEAN, 0, NULL, 0 },
};

// Widens a value to gdouble so that one table column can serve several types. guint, gfloat and
// gboolean all convert without loss, which is what lets the callers compare with ==.
static gdouble
value_as_number (const GValue *value)
{
  switch (G_VALUE_TYPE (value))
    {
    case G_TYPE_UINT: return g_value_get_uint (value);
    case G_TYPE_FLOAT: return g_value_get_float (value);
    case G_TYPE_DOUBLE: return g_value_get_double (value);
    case G_TYPE_BOOLEAN: return g_value_get_boolean (value);
    // Strings and value arrays must be handled before calling this. A table row of a new numeric
    // type aborts here until it gets a case.
    default: g_assert_not_reached ();
    }
}

// Reads every row from a freshly opened camera, with no writes before, so the expected numbers are
// the initial state.
static void
test_table_reads (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  ZelMockCameraPrivate *priv = zel_test_mock_private (camera);

  for (const auto &row : property_rows)
    {
      const gchar *name = zel_camera_props[row.id];
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);
      GValue value = G_VALUE_INIT;

      g_test_message ("property %u “%s”", row.id, name);
      g_assert_nonnull (pspec);
      /* Taken over: the pspec is the base's, the owner the mock. */
      g_assert_true (pspec->owner_type == ZEL_TYPE_CAMERA);
      g_assert_cmpuint (pspec->value_type, ==, row.type);

      // The type was just checked against the row, so the branches below can choose the accessor
      // by row.type.
      g_value_init (&value, pspec->value_type);
      g_object_get_property (G_OBJECT (camera), name, &value);

      if (row.type == G_TYPE_STRING)
        g_assert_cmpstr (g_value_get_string (&value), ==, row.text);
      else if (row.type == G_TYPE_VALUE_ARRAY)
        {
          // The array is borrowed from the value and stays valid only until the g_value_unset() at
          // the end of the loop body.
          GValueArray *list = (GValueArray *) g_value_get_boxed (&value);

          g_assert_nonnull (list);
          // The reader must get its own array: with the camera's own pointer, changing or freeing
          // the result would reach into the camera's state.
          g_assert_true (list != priv->single_value_list);
          g_assert_cmpuint (list->n_values, ==, 1);
          g_assert_true (G_VALUE_HOLDS_UINT (&list->values[0]));
          g_assert_cmpuint (g_value_get_uint (&list->values[0]), ==, row.number);
        }
      else
        g_assert_cmpfloat (value_as_number (&value), ==, row.number);

      g_value_unset (&value);
    }
}

// Writes and reads back each writable row. One camera serves all rows, so the writes add up, and
// the checks after the loop see their combined effect.
static void
test_table_writes (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();

  for (const auto &row : property_rows)
    {
      if (row.written == 0)
        continue;

      const gchar *name = zel_camera_props[row.id];
      GValue value = G_VALUE_INIT;

      g_test_message ("property %u “%s”", row.id, name);
      g_value_init (&value, row.type);
      // Only guint and gdouble rows can be written here; a writable row of another type needs its
      // own branch, as the else stores a double.
      if (row.type == G_TYPE_UINT)
        g_value_set_uint (&value, (guint) row.written);
      else
        g_value_set_double (&value, row.written);
      g_object_set_property (G_OBJECT (camera), name, &value);
      // Clears the value but keeps its type, so the read-back can't pass on what was just written:
      // a getter that stores nothing leaves 0, which no row reaching this point expects.
      g_value_reset (&value);
      g_object_get_property (G_OBJECT (camera), name, &value);
      g_assert_cmpfloat (value_as_number (&value), ==, row.written);
      g_value_unset (&value);
    }

  /* The region is only kept: the frame size stays. */
  guint width, height;
  // By now rows 15 and 16 have written 320 and 240, yet the sensor size must still read 640 by
  // 480.
  g_object_get (camera, "sensor-width", &width, "sensor-height", &height, NULL);
  g_assert_cmpuint (width, ==, 640);
  g_assert_cmpuint (height, ==, 480);
  // None of the writes may have caused a frame buffer to be allocated either.
  g_assert_null (zel_test_mock_private (camera)->frame_buffer);
}

static void
test_lists_are_copies (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  GValueArray *first = NULL;
  GValueArray *second = NULL;

  // Each g_object_get() of a boxed property returns an array that the caller owns, hence the
  // g_value_array_free() calls.
  g_object_get (camera, "sensor-horizontal-binnings", &first, NULL);
  g_object_get (camera, "sensor-horizontal-binnings", &second, NULL);
  g_assert_true (first != second);

  /* Changing one copy changes neither the other nor the camera's. */
  g_value_set_uint (&first->values[0], 4);
  g_assert_cmpuint (g_value_get_uint (&second->values[0]), ==, 1);
  // The second copy was fetched before the change, so it says nothing about the camera's list.
  // Only a new read does, and the old copy has to be freed first.
  g_value_array_free (second);
  g_object_get (camera, "sensor-horizontal-binnings", &second, NULL);
  g_assert_cmpuint (g_value_get_uint (&second->values[0]), ==, 1);

  g_value_array_free (first);
  g_value_array_free (second);
}

static void
test_frame_rate_specification (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate");

  g_assert_nonnull (pspec);
  g_assert_true (G_IS_PARAM_SPEC_FLOAT (pspec));
  // Unlike the properties in the table, this one is declared by the mock's class itself, not taken
  // over from the base.
  g_assert_true (pspec->owner_type == zel_test_mock_type ());
  // test_set_property_wrong_object() passes this ID directly to the class, so the two must change
  // together.
  g_assert_cmpuint (pspec->param_id, ==, 25);
  g_assert_cmpstr (g_param_spec_get_nick (pspec), ==, "Frame rate");
  g_assert_cmpstr (g_param_spec_get_blurb (pspec), ==, "Number of frames per second that are taken");
  // Equality, not a bit test: an extra flag such as G_PARAM_CONSTRUCT fails here, and
  // test_frame_rate_range() relies on its absence.
  g_assert_cmpint (pspec->flags, ==, G_PARAM_READWRITE);

  GParamSpecFloat *range = G_PARAM_SPEC_FLOAT (pspec);
  g_assert_cmpfloat (range->minimum, ==, 1.0f);
  g_assert_cmpfloat (range->maximum, ==, 100.0f);
  g_assert_cmpfloat (range->default_value, ==, 100.0f);
}

static void
test_frame_rate_range (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  gfloat rate = 0;

  /* Not a construction property: the declared default is never applied. */
  g_object_get (camera, "frame-rate", &rate, NULL);
  // The initial rate lies far above the declared maximum of 100. Reads aren't checked against the
  // range, so it comes through unchanged.
  g_assert_cmpfloat (rate, ==, 100000.0f);

  // An in-range value that is neither a limit nor the initial rate, so that below a refused write
  // can be told from a clamped one: clamping 150 would give 100, and clamping 0 would give 1.
  g_object_set (camera, "frame-rate", 30.0f, NULL);
  g_object_get (camera, "frame-rate", &rate, NULL);
  g_assert_cmpfloat (rate, ==, 30.0f);

  for (gfloat refused : { 0.0f, 150.0f, 0.999f, -1.0f })
    {
      // The expectation has to be set before the write. GObject rejects the value against the
      // param spec, so the warning carries its log domain and the camera's setter isn't reached.
      g_test_expect_message ("GLib-GObject", G_LOG_LEVEL_WARNING,
                             "value * is invalid or out of range for property 'frame-rate'*");
      g_object_set (camera, "frame-rate", refused, NULL);
      g_test_assert_expected_messages ();
      g_object_get (camera, "frame-rate", &rate, NULL);
      g_assert_cmpfloat (rate, ==, 30.0f);
    }

  // Both limits belong to the range.
  for (gfloat edge : { 1.0f, 100.0f })
    {
      g_object_set (camera, "frame-rate", edge, NULL);
      g_object_get (camera, "frame-rate", &rate, NULL);
      g_assert_cmpfloat (rate, ==, edge);
    }
}

/* A write that the base's pspec lets through but the camera does
 * not take, and reads and writes of IDs the camera does not serve: the
 * warning, in its exact words, and nothing else. */
static void
test_invalid_property_warning (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  GObjectClass *mock_class = G_OBJECT_CLASS (zel_test_mock_class ());
  GParamSpec *trigger_mode = g_object_class_find_property (mock_class, "trigger-mode");
  GValue value = G_VALUE_INIT;
  guint binning = 0;

  g_test_expect_message (NULL, G_LOG_LEVEL_WARNING,
                         "*/zel-mock-camera.cpp:*: invalid property id 5 for "
                         "\"sensor-horizontal-binning\" of type `GParamUInt' in `ZelMockCamera'");
  g_object_set (camera, "sensor-horizontal-binning", 2u, NULL);
  g_test_assert_expected_messages ();
  g_object_get (camera, "sensor-horizontal-binning", &binning, NULL);
  g_assert_cmpuint (binning, ==, 1);

  g_test_expect_message (NULL, G_LOG_LEVEL_WARNING,
                         "*/zel-mock-camera.cpp:*: invalid property id 7 for "
                         "\"sensor-vertical-binning\" of type `GParamUInt' in `ZelMockCamera'");
  g_object_set (camera, "sensor-vertical-binning", 2u, NULL);
  g_test_assert_expected_messages ();

  g_value_init (&value, trigger_mode->value_type);
  g_test_expect_message (NULL, G_LOG_LEVEL_WARNING,
                         "*/zel-mock-camera.cpp:*: invalid property id 10 for "
                         "\"trigger-mode\" of type `GParamEnum' in `ZelMockCamera'");
  // Called through the class because g_object_get() would send "trigger-mode" to the base, as the
  // end of this test shows. That way the camera's own handler would never see ID 10.
  mock_class->get_property (G_OBJECT (camera), 10, &value, trigger_mode);
  g_test_assert_expected_messages ();

  g_test_expect_message (NULL, G_LOG_LEVEL_WARNING,
                         "*/zel-mock-camera.cpp:*: invalid property id 10 for "
                         "\"trigger-mode\" of type `GParamEnum' in `ZelMockCamera'");
  mock_class->set_property (G_OBJECT (camera), 10, &value, trigger_mode);
  g_test_assert_expected_messages ();
  g_value_unset (&value);

  /* The base still serves the IDs the camera leaves to it. */
  g_object_set (camera, "trigger-mode", ZEL_CAMERA_TRIGGER_MODE_SOFTWARE, NULL);
  gint mode = 0;
  g_object_get (camera, "trigger-mode", &mode, NULL);
  g_assert_cmpint (mode, ==, ZEL_CAMERA_TRIGGER_MODE_SOFTWARE);
}

/* The warning's location is one "file:line" string, as a C build prints
 * it: no function signature appended. */
static void
invalid_property_handler (const gchar   *domain,
                          GLogLevelFlags level,
                          const gchar   *message,
                          gpointer       user_data)
{
  // Stricter than the glob patterns above, where "cpp:*:" would also accept text after the line
  // number. Here only digits may stand between the colons, no space may precede them, and the
  // anchors rule out anything before or after.
  g_autoptr (GRegex) exact = g_regex_new (
    "^[^ ]*plugins/mock/zel-mock-camera\\.cpp:[0-9]+: invalid property id 5 for "
    "\"sensor-horizontal-binning\" of type `GParamUInt' in `ZelMockCamera'$",
    G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);

  g_assert_null (domain);
  // The level can carry flag bits such as G_LOG_FLAG_FATAL, which the mask removes before
  // comparing.
  g_assert_cmpint (level & G_LOG_LEVEL_MASK, ==, G_LOG_LEVEL_WARNING);
  g_assert_true (g_regex_match (exact, message, G_REGEX_MATCH_DEFAULT, NULL));
  (*(guint *) user_data)++;
}

// Runs twice: the parent skips the first block and starts this same test again in a child process,
// where g_test_subprocess() is true. The child does the checking, which keeps its changes to the
// global log settings out of the other tests.
static void
test_invalid_property_location (void)
{
  if (g_test_subprocess ())
    {
      g_autoptr (ZelCamera) camera = zel_test_open_mock ();
      guint warnings = 0;

      // g_test_init() makes warnings fatal. This limits that to the levels that are always fatal,
      // so the child survives the warning and can count it.
      g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
      g_log_set_handler (NULL, G_LOG_LEVEL_WARNING, invalid_property_handler, &warnings);
      g_object_set (camera, "sensor-horizontal-binning", 2u, NULL);
      g_assert_cmpuint (warnings, ==, 1);
      return;
    }

  // NULL names the running test itself, and 0 sets no time limit. A failed assertion in the
  // handler aborts the child, which the next line turns into a failure here.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

static void
test_set_property_wrong_object (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_mock ();
  g_autoptr (GObject) other = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  GObjectClass *mock_class = G_OBJECT_CLASS (zel_test_mock_class ());
  GParamSpec *frame_rate = g_object_class_find_property (mock_class, "frame-rate");
  GValue value = G_VALUE_INIT;

  g_value_init (&value, G_TYPE_FLOAT);
  g_value_set_float (&value, 42.0f);
  g_test_expect_message (NULL, G_LOG_LEVEL_CRITICAL,
                         "zel_mock_camera_set_property: assertion 'ZEL_IS_MOCK_CAMERA(object)' failed");
  // Has to go through the class: g_object_set() would look for "frame-rate" on the plain GObject,
  // not find it, and never reach the camera's setter.
  mock_class->set_property (other, 25, &value, frame_rate);
  g_test_assert_expected_messages ();
  g_value_unset (&value);

  // The rejected 42 must not have ended up in a camera that happens to be open; it still reads its
  // initial rate.
  gfloat rate = 0;
  g_object_get (camera, "frame-rate", &rate, NULL);
  g_assert_cmpfloat (rate, ==, 100000.0f);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  // Each test opens its own camera, so none depends on the order of registration.
  g_test_add_func ("/properties/table/reads", test_table_reads);
  g_test_add_func ("/properties/table/writes", test_table_writes);
  g_test_add_func ("/properties/lists-are-copies", test_lists_are_copies);
  g_test_add_func ("/properties/frame-rate/pspec", test_frame_rate_specification);
  g_test_add_func ("/properties/frame-rate/range", test_frame_rate_range);
  g_test_add_func ("/properties/invalid/warning", test_invalid_property_warning);
  g_test_add_func ("/properties/invalid/location", test_invalid_property_location);
  g_test_add_func ("/properties/wrong-object", test_set_property_wrong_object);

  return g_test_run ();
}
