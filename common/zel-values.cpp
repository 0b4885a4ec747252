/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The list properties are GValueArrays, which GLib deprecates. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS

#include "zel-values.h"

#include <string.h>

#include <string>

#include <errno.h>
#include <math.h>
#include <stdlib.h>

gchar *
zel_value_to_text (const GValue *value)
{
  GType type = G_VALUE_TYPE (value);

  switch (G_TYPE_FUNDAMENTAL (type))
    {
    case G_TYPE_BOOLEAN:
      return g_strdup (g_value_get_boolean (value) ? "true" : "false");
    case G_TYPE_UINT:
      return g_strdup_printf ("%u", g_value_get_uint (value));
    case G_TYPE_INT:
      return g_strdup_printf ("%d", g_value_get_int (value));
    case G_TYPE_UINT64:
      return g_strdup_printf ("%" G_GUINT64_FORMAT, g_value_get_uint64 (value));
    case G_TYPE_INT64:
      return g_strdup_printf ("%" G_GINT64_FORMAT, g_value_get_int64 (value));
    case G_TYPE_FLOAT:
      return g_strdup_printf ("%g", (gdouble) g_value_get_float (value));
    case G_TYPE_DOUBLE:
      return g_strdup_printf ("%g", g_value_get_double (value));
    case G_TYPE_STRING:
      return g_strdup (g_value_get_string (value) != NULL ? g_value_get_string (value) : "");
    case G_TYPE_ENUM:
      {
        g_autoptr (GEnumClass) klass = (GEnumClass *) g_type_class_ref (type);
        GEnumValue *entry = g_enum_get_value (klass, g_value_get_enum (value));

        return entry != NULL ? g_strdup (entry->value_nick)
                             : g_strdup_printf ("%d", g_value_get_enum (value));
      }
    default:
      break;
    }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (type == G_TYPE_VALUE_ARRAY)
    {
      GValueArray *list = (GValueArray *) g_value_get_boxed (value);
      g_autoptr (GString) text = g_string_new ("[");

      for (guint i = 0; list != NULL && i < list->n_values; i++)
        {
          g_autofree gchar *element = zel_value_to_text (&list->values[i]);

          g_string_append_printf (text, "%s%s", i > 0 ? ", " : "", element);
        }
      g_string_append_c (text, ']');
      return g_string_free ((GString *) g_steal_pointer (&text), FALSE);
    }
  G_GNUC_END_IGNORE_DEPRECATIONS

  return g_strdup_value_contents (value);
}

gchar *
zel_param_spec_range (GParamSpec *pspec)
{
  if (G_IS_PARAM_SPEC_UINT (pspec))
    return g_strdup_printf ("%u .. %u", G_PARAM_SPEC_UINT (pspec)->minimum,
                            G_PARAM_SPEC_UINT (pspec)->maximum);
  if (G_IS_PARAM_SPEC_INT (pspec))
    return g_strdup_printf ("%d .. %d", G_PARAM_SPEC_INT (pspec)->minimum,
                            G_PARAM_SPEC_INT (pspec)->maximum);
  if (G_IS_PARAM_SPEC_FLOAT (pspec))
    return g_strdup_printf ("%g .. %g", (gdouble) G_PARAM_SPEC_FLOAT (pspec)->minimum,
                            (gdouble) G_PARAM_SPEC_FLOAT (pspec)->maximum);
  if (G_IS_PARAM_SPEC_DOUBLE (pspec))
    return g_strdup_printf ("%g .. %g", G_PARAM_SPEC_DOUBLE (pspec)->minimum,
                            G_PARAM_SPEC_DOUBLE (pspec)->maximum);
  if (G_IS_PARAM_SPEC_ENUM (pspec))
    {
      GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;
      g_autoptr (GString) text = g_string_new (NULL);

      for (guint i = 0; i < klass->n_values; i++)
        g_string_append_printf (text, "%s%s", i > 0 ? "|" : "", klass->values[i].value_nick);
      return g_string_free ((GString *) g_steal_pointer (&text), FALSE);
    }

  return NULL;
}

static gboolean
parse_boolean (const gchar *text,
               gboolean    *result)
{
  static const gchar *const yes[] = { "true", "yes", "on", "1", NULL };
  static const gchar *const no[] = { "false", "no", "off", "0", NULL };
  g_autofree gchar *lower = g_ascii_strdown (text, -1);

  if (g_strv_contains (yes, lower))
    *result = TRUE;
  else if (g_strv_contains (no, lower))
    *result = FALSE;
  else
    return FALSE;
  return TRUE;
}

gboolean
zel_parse_decimal (const gchar *text,
                   gdouble     *number)
{
  const gchar *c = text;
  gsize digits = 0;

  if (*c == '+' || *c == '-')
    c++;
  for (; g_ascii_isdigit (*c); c++)
    digits++;
  if (*c == '.')
    for (c++; g_ascii_isdigit (*c); c++)
      digits++;
  if (digits == 0)
    return FALSE;
  if (*c == 'e' || *c == 'E')
    {
      c++;
      if (*c == '+' || *c == '-')
        c++;
      if (!g_ascii_isdigit (*c))
        return FALSE;
      while (g_ascii_isdigit (*c))
        c++;
    }
  if (*c != '\0')
    return FALSE;

  errno = 0;
  *number = g_ascii_strtod (text, NULL);
  return errno == 0 && isfinite (*number);
}

gchar *
zel_text_shown (const gchar *text,
                gsize        max_chars)
{
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);
  GString *shown = g_string_new (NULL);
  gsize chars = 0;

  for (const gchar *c = valid; *c != '\0'; c = g_utf8_next_char (c), chars++)
    {
      if (chars == max_chars)
        {
          g_string_append (shown, "…");
          break;
        }
      if ((guchar) *c < 0x20 || *c == 0x7f)
        g_string_append_printf (shown, "\\x%02x", (guchar) *c);
      else
        g_string_append_len (shown, c, g_utf8_next_char (c) - c);
    }

  return g_string_free (shown, FALSE);
}

/* Converts @text to the value type of @pspec and checks it against the
 * pspec's range; @value is initialised on success only. */
gboolean
zel_value_from_text (GParamSpec   *pspec,
                     const gchar  *text,
                     GValue       *value,
                     GError      **error)
{
  GType type = pspec->value_type;
  GValue parsed = G_VALUE_INIT;
  gboolean ok = TRUE;
  gint64 signed_number = 0;
  guint64 unsigned_number = 0;
  gdouble real = 0;
  gboolean boolean = FALSE;

  g_value_init (&parsed, type);

  switch (G_TYPE_FUNDAMENTAL (type))
    {
    case G_TYPE_BOOLEAN:
      ok = parse_boolean (text, &boolean);
      if (ok)
        g_value_set_boolean (&parsed, boolean);
      break;
    case G_TYPE_UINT:
      ok = g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT, &unsigned_number, NULL);
      if (ok)
        g_value_set_uint (&parsed, (guint) unsigned_number);
      break;
    case G_TYPE_INT:
      ok = g_ascii_string_to_signed (text, 10, G_MININT, G_MAXINT, &signed_number, NULL);
      if (ok)
        g_value_set_int (&parsed, (gint) signed_number);
      break;
    case G_TYPE_UINT64:
      ok = g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT64, &unsigned_number, NULL);
      if (ok)
        g_value_set_uint64 (&parsed, unsigned_number);
      break;
    case G_TYPE_INT64:
      ok = g_ascii_string_to_signed (text, 10, G_MININT64, G_MAXINT64, &signed_number, NULL);
      if (ok)
        g_value_set_int64 (&parsed, signed_number);
      break;
    case G_TYPE_FLOAT:
      ok = zel_parse_decimal (text, &real) && fabs (real) <= G_MAXFLOAT;
      if (ok)
        g_value_set_float (&parsed, (gfloat) real);
      break;
    case G_TYPE_DOUBLE:
      ok = zel_parse_decimal (text, &real);
      if (ok)
        g_value_set_double (&parsed, real);
      break;
    case G_TYPE_STRING:
      g_value_set_string (&parsed, text);
      break;
    case G_TYPE_ENUM:
      {
        GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;
        GEnumValue *entry = g_enum_get_value_by_nick (klass, text);

        if (entry == NULL)
          entry = g_enum_get_value_by_name (klass, text);
        ok = entry != NULL;
        if (ok)
          g_value_set_enum (&parsed, entry->value);
      }
      break;
    default:
      g_value_unset (&parsed);
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "property “%s” holds a %s, which cannot be set from text",
                   pspec->name, g_type_name (type));
      return FALSE;
    }

  if (!ok)
    {
      g_value_unset (&parsed);
      g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "“%s” is not a valid %s for property “%s”", shown, g_type_name (type),
                   pspec->name);
      return FALSE;
    }

  GValue checked = G_VALUE_INIT;
  g_value_init (&checked, type);
  g_value_copy (&parsed, &checked);
  if (g_param_value_validate (pspec, &checked))
    {
      g_autofree gchar *range = zel_param_spec_range (pspec);
      g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);

      g_value_unset (&checked);
      g_value_unset (&parsed);
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s is out of range for property “%s” (%s)", shown, pspec->name,
                   range != NULL ? range : "no range given");
      return FALSE;
    }
  g_value_unset (&checked);

  *value = parsed;
  return TRUE;
}

/* Collects the warnings that a property write gives, instead of printing
 * them: a camera that does not take a value says so with a warning. */
class WarningCatcher
{
public:
  WarningCatcher ()
  {
    for (gsize i = 0; i < G_N_ELEMENTS (domains); i++)
      handlers[i] = g_log_set_handler (domains[i], (GLogLevelFlags) (G_LOG_LEVEL_WARNING |
                                                                     G_LOG_LEVEL_CRITICAL),
                                       on_message, this);
  }

  ~WarningCatcher ()
  {
    for (gsize i = 0; i < G_N_ELEMENTS (domains); i++)
      g_log_remove_handler (domains[i], handlers[i]);
  }

  guint caught = 0;
  std::string first;   /* the first warning's text */

private:
  static void on_message (const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
  {
    auto *self = static_cast<WarningCatcher *> (data);

    if (self->caught++ == 0 && message != NULL)
      self->first = message;
  }

  static constexpr const gchar *domains[] = { NULL, "GLib-GObject" };
  guint handlers[G_N_ELEMENTS (domains)];
};

gboolean
zel_camera_set_from_text (ZelCamera   *camera,
                          const gchar *name,
                          const gchar *text,
                          GError     **error)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);
  GValue value = G_VALUE_INIT;

  if (pspec == NULL)
    {
      g_autofree gchar *shown = zel_text_shown (name, ZEL_SHOWN_MAX_CHARS);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s has no property “%s” (zel-info lists them)", G_OBJECT_TYPE_NAME (camera),
                   shown);
      return FALSE;
    }

  if (!(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "property “%s” is read-only", name);
      return FALSE;
    }

  if (!zel_value_from_text (pspec, text, &value, error))
    return FALSE;

  guint warnings;
  std::string reason;
  {
    WarningCatcher catcher;

    g_object_set_property (G_OBJECT (camera), name, &value);
    warnings = catcher.caught;
    /* A camera's own words say why; GObject's invalid-property warning
     * speaks to developers, and "it kept" says it all to users. */
    if (catcher.first.find (" invalid property id ") == std::string::npos)
      reason = catcher.first;
  }

  /* A camera that does not take the value keeps its own. */
  bool taken = warnings == 0;
  bool read_back = true;
  GValue kept = G_VALUE_INIT;
  if (pspec->flags & G_PARAM_READABLE)
    {
      g_value_init (&kept, pspec->value_type);
      g_object_get_property (G_OBJECT (camera), name, &kept);
      read_back = g_param_values_cmp (pspec, &value, &kept) == 0;
      taken = taken && read_back;
    }

  if (!taken)
    {
      g_autofree gchar *shown = zel_text_shown (text, ZEL_SHOWN_MAX_CHARS);
      g_autofree gchar *kept_text = G_IS_VALUE (&kept) ? zel_value_to_text (&kept) : NULL;

      /* Taken, but with a word about what it changed beside it. */
      if (!reason.empty () && read_back && G_IS_VALUE (&kept))
        g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                     "the camera took %s for property “%s”, but: %s", shown, name,
                     reason.c_str ());
      else if (!reason.empty ())
        g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                     "the camera did not take %s for property “%s”: %s", shown, name,
                     reason.c_str ());
      else if (kept_text != NULL)
        g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                     "the camera did not take %s for property “%s”: it kept %s", shown, name,
                     kept_text);
      else
        g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                     "the camera did not take %s for property “%s”", shown, name);
    }

  if (G_IS_VALUE (&kept))
    g_value_unset (&kept);
  g_value_unset (&value);
  return taken;
}

gboolean
zel_camera_apply_setting (ZelCamera   *camera,
                          const gchar *setting,
                          gchar      **name,
                          GError     **error)
{
  const gchar *equals = strchr (setting, '=');

  if (equals == NULL || equals == setting)
    {
      g_autofree gchar *shown = zel_text_shown (setting, ZEL_SHOWN_MAX_CHARS);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "“%s”: expected NAME=VALUE", shown);
      return FALSE;
    }

  g_autofree gchar *property = g_strndup (setting, equals - setting);
  if (!zel_camera_set_from_text (camera, property, equals + 1, error))
    return FALSE;

  if (name != NULL)
    *name = (gchar *) g_steal_pointer (&property);
  return TRUE;
}

gboolean
zel_camera_apply_settings (ZelCamera   *camera,
                           const gchar *settings,
                           GError     **error)
{
  g_auto (GStrv) pairs = g_regex_split_simple ("[\\s,]+", settings, G_REGEX_DEFAULT,
                                               G_REGEX_MATCH_DEFAULT);

  for (gchar **pair = pairs; *pair != NULL; pair++)
    if (**pair != '\0' && !zel_camera_apply_setting (camera, *pair, NULL, error))
      return FALSE;

  return TRUE;
}
