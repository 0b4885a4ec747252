/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Property values set from text and from GValues, as zel-grab --set,
 * zelsrc and Zel.open set them: the checks, the messages, and a camera's
 * refusal told apart from what other threads log meanwhile. */
#include "zel-test.h"
#include "zel-macros.h"
#include "zel-near-miss.h"
#include "zel-values.h"

#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* What reaches the program's own default handler. */
struct LoggedMessages
{
  std::mutex lock;
  std::vector<std::string> texts;

  std::vector<std::string>
  take ()
  {
    std::lock_guard<std::mutex> hold (lock);
    return std::move (texts);
  }
};

static LoggedMessages logged;

static void
log_to_test (const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
  if (!(level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)))
    return;
  std::lock_guard<std::mutex> hold (logged.lock);
  logged.texts.emplace_back (message);
}

/* A camera with a flags property, which it refuses to hold NVAL in: it
 * says why to the settings call, and warns to a plain g_object_set(); and
 * an enum property of pixel formats whose nicks lie close together. */
typedef struct { ZelCamera parent_instance; guint watch; gint format; } ZelTestWatchCamera;
typedef struct { ZelCameraClass parent_class; } ZelTestWatchCameraClass;
G_DEFINE_TYPE (ZelTestWatchCamera, zel_test_watch_camera, ZEL_TYPE_CAMERA)

enum { PROP_WATCH = 1, PROP_FORMAT };

static GType
zel_test_format_get_type (void)
{
  static const GEnumValue values[] = {
    { 0, "ZEL_TEST_FORMAT_MONO8", "mono8" },
    { 1, "ZEL_TEST_FORMAT_MONO10", "mono10" },
    { 2, "ZEL_TEST_FORMAT_MONO12", "mono12" },
    { 3, "ZEL_TEST_FORMAT_MONO16", "mono16" },
    { 4, "ZEL_TEST_FORMAT_RGB8", "rgb8" },
    { 5, "ZEL_TEST_FORMAT_BAYER_RG8", "bayer-rg8" },
    { 6, "ZEL_TEST_FORMAT_BAYER_GR8", "bayer-gr8" },
    { 0, NULL, NULL },
  };
  static gsize type = 0;

  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("ZelTestFormat", values));
  return type;
}

static void
zel_test_watch_camera_set_property (GObject *object, guint id, const GValue *value,
                                    GParamSpec *pspec)
{
  auto *self = (ZelTestWatchCamera *) object;

  if (id == PROP_FORMAT)
    {
      self->format = g_value_get_enum (value);
      return;
    }
  if (id != PROP_WATCH)
    {
      ZEL_WARN_INVALID_PROPERTY_ID (object, id, pspec);
      return;
    }
  if (g_value_get_flags (value) & G_IO_NVAL)
    g_warning ("no NVAL here");
  else
    self->watch = g_value_get_flags (value);
}

static void
zel_test_watch_camera_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id == PROP_FORMAT)
    {
      g_value_set_enum (value, ((ZelTestWatchCamera *) object)->format);
      return;
    }
  if (id != PROP_WATCH)
    {
      ZEL_WARN_INVALID_PROPERTY_ID (object, id, pspec);
      return;
    }
  g_value_set_flags (value, ((ZelTestWatchCamera *) object)->watch);
}

static gboolean
zel_test_watch_camera_set_value (ZelCamera *camera, GParamSpec *pspec, const GValue *value,
                                 GError **error)
{
  if (g_str_equal (pspec->name, "watch") && (g_value_get_flags (value) & G_IO_NVAL))
    {
      g_set_error_literal (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE, "no NVAL here");
      return FALSE;
    }
  return ZEL_CAMERA_CLASS (zel_test_watch_camera_parent_class)->set_value (camera, pspec, value,
                                                                          error);
}

static void
zel_test_watch_camera_class_init (ZelTestWatchCameraClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  ZEL_CAMERA_CLASS (klass)->set_value = zel_test_watch_camera_set_value;

  object_class->set_property = zel_test_watch_camera_set_property;
  object_class->get_property = zel_test_watch_camera_get_property;
  g_object_class_install_property (
    object_class, PROP_WATCH,
    g_param_spec_flags ("watch", "Watch", "Conditions to watch", G_TYPE_IO_CONDITION, 0,
                        (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (
    object_class, PROP_FORMAT,
    g_param_spec_enum ("format", "Format", "Pixel format", zel_test_format_get_type (), 0,
                       (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void zel_test_watch_camera_init (ZelTestWatchCamera *) {}

/* Flags as text, both ways, and refusals by the camera. */
static void
test_flags (void)
{
  g_autoptr (ZelCamera) camera =
    ZEL_CAMERA (g_object_new (zel_test_watch_camera_get_type (), NULL));
  struct Case { const gchar *text; guint flags; const gchar *shown; const gchar *error; };
  static const Case cases[] = {
    { "in|out", G_IO_IN | G_IO_OUT, "in|out", NULL },
    { " pri | G_IO_HUP ", G_IO_PRI | G_IO_HUP, "pri|hup", NULL },
    { "", 0, "", NULL },
    { "in|sideways", 0, NULL,
      "“in|sideways” is not a valid GIOCondition for property “watch” (in|out|pri|err|hup|nval)" },
    { "in||out", 0, NULL,
      "“in||out” is not a valid GIOCondition for property “watch” (in|out|pri|err|hup|nval)" },
    { "64", 0, NULL, "“64” is not a valid GIOCondition for property “watch” (in|out|pri|err|hup|nval)" },
    { "in|nval", 0, NULL, "the camera did not take in|nval for property “watch”: no NVAL here" },
  };

  for (const Case &c : cases)
    {
      g_autoptr (GError) error = NULL;
      guint before = G_IO_ERR;

      g_object_set (camera, "watch", before, NULL);
      const gboolean set = zel_camera_set_from_text (camera, "watch", c.text, &error);
      guint now = 0;
      g_object_get (camera, "watch", &now, NULL);

      if (c.error != NULL)
        {
          g_assert_false (set);
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
          g_assert_cmpstr (error->message, ==, c.error);
          g_assert_cmpuint (now, ==, before);
          continue;
        }
      g_assert_no_error (error);
      g_assert_true (set);
      g_assert_cmpuint (now, ==, c.flags);

      GValue value = G_VALUE_INIT;
      g_value_init (&value, G_TYPE_IO_CONDITION);
      g_value_set_flags (&value, now);
      g_autofree gchar *text = zel_value_to_text (&value);
      g_assert_cmpstr (text, ==, c.shown);
      g_value_unset (&value);
    }

  /* Bits that no flag names show as a number, and are out of range. */
  GValue value = G_VALUE_INIT;
  g_autoptr (GError) error = NULL;
  g_value_init (&value, G_TYPE_IO_CONDITION);
  g_value_set_flags (&value, G_IO_IN | 64);
  g_assert_false (zel_camera_set_value (camera, "watch", &value, &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
  g_assert_cmpstr (error->message, ==,
                   "in|64 is out of range for property “watch” (in|out|pri|err|hup|nval)");
  g_value_unset (&value);
  g_assert_true (logged.take ().empty ());
}

/* GValues meet the checks of text, with the same messages. */
static void
test_set_value (void)
{
  g_autoptr (ZelCamera) camera = zel_test_open_camera ("mock");
  struct Case { const gchar *name; GType type; double number; const gchar *error; };
  const GType trigger_mode = zel_camera_trigger_mode_get_type ();
  const Case cases[] = {
    { "trigger-mode", trigger_mode, ZEL_CAMERA_TRIGGER_MODE_SOFTWARE, NULL },
    { "trigger-mode", trigger_mode, 7,
      "7 is out of range for property “trigger-mode” (auto|software|external)" },
    { "frame-rate", G_TYPE_FLOAT, 30, NULL },
    { "frame-rate", G_TYPE_FLOAT, 500, "500 is out of range for property “frame-rate” (1 .. 100)" },
    { "frame-rate", G_TYPE_DOUBLE, 30, "“30” is not a valid gfloat for property “frame-rate”" },
    { "roi-width", G_TYPE_INT, -1, "“-1” is not a valid guint for property “roi-width”" },
    { "sensor-horizontal-binning", G_TYPE_UINT, 2,
      "the camera did not take 2 for property “sensor-horizontal-binning”: it kept 1" },
  };

  for (const Case &c : cases)
    {
      g_autoptr (GError) error = NULL;
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), c.name);
      GValue value = G_VALUE_INIT;

      g_assert_nonnull (pspec);
      g_value_init (&value, c.type);
      if (c.type == G_TYPE_FLOAT)
        g_value_set_float (&value, (gfloat) c.number);
      else if (c.type == G_TYPE_DOUBLE)
        g_value_set_double (&value, c.number);
      else if (c.type == G_TYPE_INT)
        g_value_set_int (&value, (gint) c.number);
      else if (c.type == G_TYPE_UINT)
        g_value_set_uint (&value, (guint) c.number);
      else
        g_value_set_enum (&value, (gint) c.number);

      const gboolean set = zel_camera_set_value (camera, c.name, &value, &error);
      if (c.error == NULL)
        {
          g_assert_no_error (error);
          g_assert_true (set);

          GValue now = G_VALUE_INIT;
          g_value_init (&now, pspec->value_type);
          g_object_get_property (G_OBJECT (camera), c.name, &now);
          g_assert_cmpint (g_param_values_cmp (pspec, &value, &now), ==, 0);
          g_value_unset (&now);
        }
      else
        {
          g_assert_false (set);
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
          g_assert_cmpstr (error->message, ==, c.error);
        }
      g_value_unset (&value);
    }

  g_autoptr (GError) error = NULL;
  g_assert_false (zel_camera_set_from_text (camera, "sensor-width", "7", &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY);
  g_assert_cmpstr (error->message, ==, "property “sensor-width” is read-only");
  g_clear_error (&error);
  g_assert_false (zel_camera_set_from_text (camera, "no-such", "7", &error));
  g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY);
  g_assert_cmpstr (error->message, ==, "ZelMockCamera has no property “no-such” (zel-info lists them)");
  /* The one message: the mock camera's own, as it refused the binning,
   * which goes where the application sends GLib's messages. */
  std::vector<std::string> texts = logged.take ();
  g_assert_cmpuint (texts.size (), ==, 1);
  g_assert_nonnull (strstr (texts[0].c_str (), "invalid property id 5 for \"sensor-horizontal-binning\""));
}

/* While another thread logs warnings without pause, sets on this thread
 * take what the camera takes, refuse with the camera's own words, and
 * every warning of the other thread reaches the program's handler. */
static void
test_other_threads_messages_pass (void)
{
  g_autoptr (ZelCamera) mock = zel_test_open_camera ("mock");
  g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
  std::atomic<bool> done { false };
  guint sent = 0;

  std::thread noisy ([&] {
    while (!done.load ())
      g_warning ("unrelated %u", sent++);
  });

  for (guint round = 0; round < 2000; round++)
    {
      g_autoptr (GError) error = NULL;

      g_assert_true (zel_camera_set_from_text (mock, "exposure-time", round % 2 ? "0.01" : "0.02",
                                               &error));
      g_assert_no_error (error);
      if (round % 100 == 0)
        {
          g_assert_false (zel_camera_set_from_text (mock, "sensor-horizontal-binning", "2", &error));
          g_assert_cmpstr (error->message, ==,
                           "the camera did not take 2 for property “sensor-horizontal-binning”: "
                           "it kept 1");
          g_clear_error (&error);
          g_assert_false (zel_camera_set_from_text (replay, "source", "no/such.tif", &error));
          g_assert_nonnull (strstr (error->message, "“no/such.tif”"));
          g_assert_nonnull (strstr (error->message, "No such file or directory"));
          g_assert_null (strstr (error->message, "unrelated"));
        }
    }
  done = true;
  noisy.join ();

  /* The other thread's, all in order; beside them only the mock camera's
   * own word on each binning it refused. */
  std::vector<std::string> unrelated, own;
  for (std::string &text : logged.take ())
    (text.rfind ("unrelated ", 0) == 0 ? unrelated : own).push_back (std::move (text));
  g_test_message ("%u warnings from the other thread", sent);
  g_assert_cmpuint (unrelated.size (), ==, sent);
  for (guint i = 0; i < unrelated.size (); i++)
    {
      const std::string expected = "unrelated " + std::to_string (i);

      g_assert_cmpstr (unrelated[i].c_str (), ==, expected.c_str ());
    }
  g_assert_cmpuint (own.size (), ==, 20);
  for (const std::string &text : own)
    g_assert_nonnull (strstr (text.c_str (), "\"sensor-horizontal-binning\""));
}

/* An application that sends GLib's messages elsewhere (structured
 * logging through its own writer, and a default handler of its own) still
 * gets every refusal as an error with the camera's reason, and nothing of
 * the refusal in its log. */
static void
test_refusals_with_own_log_writer (void)
{
  if (g_test_subprocess ())
    {
      static std::atomic<guint> written { 0 };

      g_log_set_writer_func (
        [] (GLogLevelFlags, const GLogField *, gsize, gpointer) -> GLogWriterOutput {
          written++;
          return G_LOG_WRITER_HANDLED;
        },
        NULL, NULL);
      g_autoptr (ZelCamera) replay = zel_test_open_camera ("replay");
      g_autoptr (ZelCamera) watch =
        ZEL_CAMERA (g_object_new (zel_test_watch_camera_get_type (), NULL));
      g_autoptr (GError) error = NULL;

      g_assert_false (zel_camera_set_from_text (replay, "source", "no/such.tif", &error));
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
      g_assert_nonnull (strstr (error->message, "no/such.tif"));
      g_assert_nonnull (strstr (error->message, "No such file or directory"));
      g_clear_error (&error);
      /* The same from a GValue. */
      g_auto (GValue) source = G_VALUE_INIT;
      g_value_init (&source, G_TYPE_STRING);
      g_value_set_string (&source, "/nonexistent");
      g_assert_false (zel_camera_set_value (replay, "source", &source, &error));
      g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
      g_assert_cmpstr (error->message, ==,
                       "the camera did not take /nonexistent for property “source”: "
                       "Cannot replay “/nonexistent”: No such file or directory");
      g_clear_error (&error);
      g_assert_false (zel_camera_set_from_text (watch, "watch", "in|nval", &error));
      g_assert_cmpstr (error->message, ==,
                       "the camera did not take in|nval for property “watch”: no NVAL here");
      g_assert_cmpuint (written.load (), ==, 0);
      g_assert_true (logged.take ().empty ());
      return;
    }
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

/* How far apart two names are: case and “_” against “-” count nothing,
 * a swap of neighbours one change. */
static void
test_near_miss_distance (void)
{
  static const struct { const gchar *a, *b; guint distance; } cases[] = {
    { "mock", "mock", 0 },
    { "Frame_Rate", "frame-rate", 0 },
    { "mokc", "mock", 1 },
    { "moc", "mock", 1 },
    { "mocks", "mock", 1 },
    { "mack", "mock", 1 },
    { "ca", "abc", 3 },
    { "", "abc", 3 },
    { "", "", 0 },
    { "ÉCRAN", "écran", 0 },
    { "nosuch", "mock", 4 },
  };

  for (const auto &c : cases)
    {
      g_test_message ("“%s” to “%s”", c.a, c.b);
      g_assert_cmpuint (zel_near_miss_distance (c.a, c.b), ==, c.distance);
      g_assert_cmpuint (zel_near_miss_distance (c.b, c.a), ==, c.distance);
    }

  /* Nothing near an empty or an overlong text, whatever the names. */
  const gchar *const names[] = { "a", "", "x", NULL };
  std::string overlong (257, 'a');
  g_auto (GStrv) none = zel_near_misses ("", names, ZEL_NEAR_MISS_MAX_NAMES);
  g_auto (GStrv) too_long = zel_near_misses (overlong.c_str (), names, ZEL_NEAR_MISS_MAX_NAMES);
  g_assert_cmpuint (g_strv_length (none), ==, 0);
  g_assert_cmpuint (g_strv_length (too_long), ==, 0);

  /* Text that is not UTF-8 (a lead byte before the end) is compared as
   * made valid, and read no further than its end. */
  const gchar *const cameras[] = { "mock", "replay", NULL };
  g_autofree gchar *cut = g_strdup ("moc\xf0");
  g_auto (GStrv) meant = zel_near_misses (cut, cameras, ZEL_NEAR_MISS_MAX_NAMES);
  g_assert_cmpuint (g_strv_length (meant), ==, 1);
  g_assert_cmpstr (meant[0], ==, "mock");
}

/* A mistyped property, enum value or flag gets the names it was likely
 * meant to be, nearest first, after the rest of its refusal; a far-off or
 * empty one gets none. An enum's and a flags type's refusal lists the
 * choices. */
static void
test_near_misses (void)
{
  g_autoptr (ZelCamera) mock = zel_test_open_camera ("mock");
  g_autoptr (ZelCamera) watch =
    ZEL_CAMERA (g_object_new (zel_test_watch_camera_get_type (), NULL));
  static const gchar formats[] = "(mono8|mono10|mono12|mono16|rgb8|bayer-rg8|bayer-gr8)";
  static const gchar conditions[] = "(in|out|pri|err|hup|nval)";
  static const gchar modes[] = "(auto|software|external)";
  struct Case
  {
    bool on_mock;
    const gchar *property;
    const gchar *text;       /* NULL: the property name is what is wrong */
    const gchar *choices;    /* an enum's or flags' list, NULL for a name */
    const gchar *meant;      /* what the message ends with, NULL for nothing */
  };
  const Case cases[] = {
    /* Properties of the mock camera: only those that can be set. */
    { true, "roi-widht", NULL, NULL, "; did you mean “roi-width”?" },
    { true, "Frame-Rate", NULL, NULL, "; did you mean “frame-rate”?" },
    { true, "frame_rates", NULL, NULL, "; did you mean “frame-rate”?" },
    { true, "exposure_tme", NULL, NULL, "; did you mean “exposure-time”?" },
    { true, "roi-0", NULL, NULL, "; did you mean “roi-x0” or “roi-y0”?" },
    { true, "sensor-widht", NULL, NULL, NULL },   /* sensor-width is read-only */
    { true, "binning", NULL, NULL, NULL },
    { true, "nosuch", NULL, NULL, NULL },
    { true, "", NULL, NULL, NULL },
    /* The mock camera's trigger mode. */
    { true, "trigger-mode", "sofware", modes, "; did you mean “software”?" },
    { true, "trigger-mode", "Auto", modes, "; did you mean “auto”?" },
    { true, "trigger-mode", "EXTERNAL", modes, "; did you mean “external”?" },
    { true, "trigger-mode", "extrenal", modes, "; did you mean “external”?" },
    { true, "trigger-mode", "sometimes", modes, NULL },
    { true, "trigger-mode", "", modes, NULL },
    /* Close nicks: at most three, nearest first, then in their order. */
    { false, "format", "mono1", formats, "; did you mean “mono8”, “mono10” or “mono12”?" },
    { false, "format", "mono61", formats, "; did you mean “mono16”?" },
    { false, "format", "bayer_rg8", formats, "; did you mean “bayer-rg8” or “bayer-gr8”?" },
    { false, "format", "Bayer-GR8", formats, "; did you mean “bayer-gr8” or “bayer-rg8”?" },
    { false, "format", "rgb", formats, "; did you mean “rgb8”?" },
    { false, "format", "bgr8", formats, NULL },
    { false, "format", "yuv422", formats, NULL },
    { false, "format", "", formats, NULL },
    /* Flags: the whole text as meant, each unknown word replaced. */
    { false, "watch", "in|oot", conditions, "; did you mean “in|out”?" },
    { false, "watch", "IN|Out", conditions, "; did you mean “in|out”?" },
    { false, "watch", " pri | inn ", conditions, "; did you mean “pri|in”?" },
    { false, "watch", "hup|prri|nvall", conditions, "; did you mean “hup|pri|nval”?" },
    { false, "watch", "hup|prri|sideways", conditions, NULL },
    { false, "watch", "in|sideways", conditions, NULL },
    { false, "watch", "in||out", conditions, NULL },
  };

  for (const Case &c : cases)
    {
      ZelCamera *camera = c.on_mock ? mock : watch;
      g_autoptr (GError) error = NULL;
      std::string expected;

      g_test_message ("%s=%s", c.property, c.text != NULL ? c.text : "…");
      g_assert_false (zel_camera_set_from_text (camera, c.property, c.text != NULL ? c.text : "1",
                                                &error));
      if (c.text == NULL)
        {
          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_UNKNOWN_PROPERTY);
          expected = std::string (G_OBJECT_TYPE_NAME (camera)) + " has no property “" + c.property +
                     "” (zel-info lists them)";
        }
      else
        {
          GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), c.property);

          g_assert_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_INVALID_VALUE);
          expected = std::string ("“") + c.text + "” is not a valid " +
                     g_type_name (pspec->value_type) + " for property “" + c.property + "” " +
                     c.choices;
        }
      if (c.meant != NULL)
        expected += c.meant;
      g_assert_cmpstr (error->message, ==, expected.c_str ());
    }
  g_assert_true (logged.take ().empty ());
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  /* Warnings are what this test is about: counted, not fatal. The
   * program's own handler comes first, as an application installs it. */
  g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  g_log_set_default_handler (log_to_test, NULL);

  g_test_add_func ("/values/flags", test_flags);
  g_test_add_func ("/values/set-value", test_set_value);
  g_test_add_func ("/values/near-miss-distance", test_near_miss_distance);
  g_test_add_func ("/values/near-misses", test_near_misses);
  g_test_add_func ("/values/other-threads-messages-pass", test_other_threads_messages_pass);
  g_test_add_func ("/values/refusals-with-own-log-writer", test_refusals_with_own_log_writer);
  return g_test_run ();
}
