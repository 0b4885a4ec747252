/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-info: lists the cameras that plugins provide, or describes one. */

#include <zel.h>

#include "zel-tool.h"
#include "zel-values.h"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string>
#include <vector>

using Row = std::array<std::string, 8>;

enum Column
{
  COLUMN_PROPERTY,
  COLUMN_VALUE,
  COLUMN_TYPE,
  COLUMN_ACCESS,
  COLUMN_RANGE,
  COLUMN_DEFAULT,
  COLUMN_UNIT,
  COLUMN_DESCRIPTION,
};

static const Row table_heading = {
  "PROPERTY", "VALUE", "TYPE", "ACCESS", "RANGE", "DEFAULT", "UNIT", "DESCRIPTION",
};

/*
 * What zel-info shows of a camera beyond its GObject properties comes
 * from properties that any camera may have, by convention, so that the
 * tool knows no kind of camera (nor links Aravis):
 *
 *   "device-error"     read-only text: why the camera reaches no device
 *   "property-ranges"  read-only a{sv}: the device's own bounds of
 *                      properties, "(dd)" minimum and maximum or "as"
 *                      choices, which GObject's per-class pspecs cannot
 *                      hold
 *   "feature" + "feature-info"
 *                      the name of one of the device's features, and that
 *                      feature (a category: its tree) described as text;
 *                      a pair rather than one text of every feature, so
 *                      that the table, which reads every property, does
 *                      not read the whole device each time
 */
static const gchar ranges_property[] = "property-ranges";

static std::string
take_text (gchar *text)
{
  std::string result = text != NULL ? text : "";

  g_free (text);
  return result;
}

/* A readable property's value, into @value; FALSE for one that is not. */
static gboolean
read_property (ZelCamera  *camera,
               GParamSpec *pspec,
               GValue     *value)
{
  if (!(pspec->flags & G_PARAM_READABLE))
    return FALSE;
  g_value_init (value, pspec->value_type);
  g_object_get_property (G_OBJECT (camera), pspec->name, value);
  return TRUE;
}

static std::string
value_text (const GValue *value)
{
  if (G_VALUE_HOLDS (value, G_TYPE_VARIANT))
    {
      GVariant *variant = g_value_get_variant (value);
      return variant != NULL ? take_text (g_variant_print (variant, FALSE)) : "";
    }
  return take_text (zel_value_to_text (value));
}

/* The value of a property as text, "-" when it cannot be read. */
static std::string
property_text (ZelCamera  *camera,
               GParamSpec *pspec)
{
  GValue value = G_VALUE_INIT;

  if (!read_property (camera, pspec, &value))
    return "-";
  std::string text = value_text (&value);
  g_value_unset (&value);
  return text;
}

/* The camera's text property @name, or "" when it has none. */
static std::string
camera_text (ZelCamera   *camera,
             const gchar *name)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), name);

  if (pspec == NULL || pspec->value_type != G_TYPE_STRING || !(pspec->flags & G_PARAM_READABLE))
    return "";
  return property_text (camera, pspec);
}

/* The device's ranges of the camera's properties, where it has them. */
static GVariant *
camera_ranges (ZelCamera *camera)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), ranges_property);
  GVariant *ranges = NULL;

  if (pspec == NULL || pspec->value_type != G_TYPE_VARIANT || !(pspec->flags & G_PARAM_READABLE))
    return NULL;
  g_object_get (camera, ranges_property, &ranges, NULL);
  if (ranges != NULL && !g_variant_is_of_type (ranges, G_VARIANT_TYPE_VARDICT))
    g_clear_pointer (&ranges, g_variant_unref);
  return ranges;
}

/* @pspec's range: the device's where @ranges has it, else the pspec's;
 * as a number pair or as choices. */
struct Range
{
  bool bounded = false;
  gdouble min = 0, max = 0;
  std::vector<std::string> choices;
  std::string text;
};

static std::string
number_text (GParamSpec *pspec,
             gdouble     number)
{
  if (G_IS_PARAM_SPEC_FLOAT (pspec) || G_IS_PARAM_SPEC_DOUBLE (pspec))
    return take_text (g_strdup_printf ("%g", number));
  return take_text (g_strdup_printf ("%.0f", number));
}

static Range
property_range (GParamSpec *pspec,
                GVariant   *ranges)
{
  Range range;
  g_autoptr (GVariant) own = ranges != NULL ? g_variant_lookup_value (ranges, pspec->name, NULL)
                                            : NULL;

  if (own != NULL && g_variant_is_of_type (own, G_VARIANT_TYPE ("(dd)")))
    {
      range.bounded = true;
      g_variant_get (own, "(dd)", &range.min, &range.max);
      range.text = number_text (pspec, range.min) + " .. " + number_text (pspec, range.max);
      return range;
    }
  if (own != NULL && g_variant_is_of_type (own, G_VARIANT_TYPE_STRING_ARRAY))
    {
      g_autofree const gchar **choices = g_variant_get_strv (own, NULL);

      for (const gchar **choice = choices; *choice != NULL; choice++)
        range.choices.push_back (*choice);
    }
  else if (G_IS_PARAM_SPEC_ENUM (pspec))
    {
      GEnumClass *klass = G_PARAM_SPEC_ENUM (pspec)->enum_class;

      for (guint i = 0; i < klass->n_values; i++)
        range.choices.push_back (klass->values[i].value_nick);
    }
  else if (G_IS_PARAM_SPEC_FLAGS (pspec))
    {
      GFlagsClass *klass = G_PARAM_SPEC_FLAGS (pspec)->flags_class;

      for (guint i = 0; i < klass->n_values; i++)
        if (klass->values[i].value != 0)
          range.choices.push_back (klass->values[i].value_nick);
    }
  else
    {
      range.text = take_text (zel_param_spec_range (pspec));
      range.bounded = !range.text.empty ();
      if (G_IS_PARAM_SPEC_UINT (pspec))
        range.min = G_PARAM_SPEC_UINT (pspec)->minimum, range.max = G_PARAM_SPEC_UINT (pspec)->maximum;
      else if (G_IS_PARAM_SPEC_INT (pspec))
        range.min = G_PARAM_SPEC_INT (pspec)->minimum, range.max = G_PARAM_SPEC_INT (pspec)->maximum;
      else if (G_IS_PARAM_SPEC_FLOAT (pspec))
        range.min = G_PARAM_SPEC_FLOAT (pspec)->minimum, range.max = G_PARAM_SPEC_FLOAT (pspec)->maximum;
      else if (G_IS_PARAM_SPEC_DOUBLE (pspec))
        range.min = G_PARAM_SPEC_DOUBLE (pspec)->minimum, range.max = G_PARAM_SPEC_DOUBLE (pspec)->maximum;
      else
        range.bounded = false;
      return range;
    }
  for (const std::string &choice : range.choices)
    range.text += (range.text.empty () ? "" : "|") + choice;
  return range;
}

/* Whether a property's DEFAULT is worth showing: numbers, switches and
 * choices that can be written; not lists, free texts, nor what cannot be
 * changed. */
static bool
shows_default (GParamSpec  *pspec,
               const Range &range)
{
  const bool readable = pspec->flags & G_PARAM_READABLE;
  const bool writable = pspec->flags & G_PARAM_WRITABLE;

  return writable && readable &&
         (G_IS_PARAM_SPEC_UINT (pspec) || G_IS_PARAM_SPEC_INT (pspec) ||
          G_IS_PARAM_SPEC_FLOAT (pspec) || G_IS_PARAM_SPEC_DOUBLE (pspec) ||
          G_IS_PARAM_SPEC_BOOLEAN (pspec) || G_IS_PARAM_SPEC_ENUM (pspec) ||
          (G_IS_PARAM_SPEC_STRING (pspec) && !range.choices.empty ()));
}

static const char *
access_text (GParamSpec *pspec)
{
  const bool readable = pspec->flags & G_PARAM_READABLE;
  const bool writable = pspec->flags & G_PARAM_WRITABLE;

  return readable && writable ? "read-write" : writable ? "write-only" : "read-only";
}

/* @starting is the value the camera started with: what a new camera of
 * its kind holds, which is what a user means by a default (a camera may
 * start elsewhere than its base property's pspec default). */
static Row
describe_property (ZelCamera         *camera,
                   GParamSpec        *pspec,
                   const std::string &starting,
                   const Range       &range)
{
  Row row;

  row[COLUMN_PROPERTY] = pspec->name;
  row[COLUMN_VALUE] = property_text (camera, pspec);
  row[COLUMN_TYPE] = g_type_name (pspec->value_type);
  row[COLUMN_ACCESS] = access_text (pspec);
  row[COLUMN_RANGE] = range.text;
  if (shows_default (pspec, range))
    row[COLUMN_DEFAULT] = starting;
  row[COLUMN_UNIT] = zel_unit_get_symbol (zel_camera_get_unit (camera, pspec->name));
  row[COLUMN_DESCRIPTION] = g_param_spec_get_blurb (pspec) != NULL ? g_param_spec_get_blurb (pspec) : "";
  return row;
}

/* ---- The table, to the terminal's width ---- */

static gsize
text_width (const std::string &text)
{
  return g_utf8_strlen (text.c_str (), -1);
}

/* The columns of a terminal on standard output; 80 when it is none. */
static gsize
output_width (void)
{
  struct winsize size = {};

  if (isatty (STDOUT_FILENO) && ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  if (isatty (STDOUT_FILENO))
    {
      const gchar *columns = g_getenv ("COLUMNS");
      guint64 number = 0;

      if (columns != NULL && g_ascii_string_to_unsigned (columns, 10, 20, 10000, &number, NULL))
        return (gsize) number;
    }
  return 80;
}

/* @text broken into lines of at most @width characters: after a space, a
 * "|" or a ", " where it can, inside a word where it must; a newline in
 * it breaks too. */
static std::vector<std::string>
wrap (const std::string &text,
      gsize              width)
{
  std::vector<std::string> lines;
  width = MAX (width, (gsize) 1);

  for (gsize begin = 0; begin <= text.size (); )
    {
      gsize end = text.find ('\n', begin);
      if (end == std::string::npos)
        end = text.size ();
      std::string rest = text.substr (begin, end - begin);

      do
        {
          if (text_width (rest) <= width)
            {
              lines.push_back (rest);
              break;
            }
          /* The byte offset of the character just past @width. */
          const gchar *past = g_utf8_offset_to_pointer (rest.c_str (), (glong) width);
          gsize cut = past - rest.c_str ();
          gsize breaking = std::string::npos;
          for (gsize at = cut; at > 0 && breaking == std::string::npos; at--)
            if (rest[at - 1] == ' ' || rest[at - 1] == '|' || rest[at - 1] == ',')
              breaking = at;
          if (breaking != std::string::npos)
            cut = breaking;
          std::string line = rest.substr (0, cut);
          while (!line.empty () && line.back () == ' ')
            line.pop_back ();
          lines.push_back (line);
          rest = rest.substr (cut);
          while (!rest.empty () && rest.front () == ' ')
            rest.erase (0, 1);
        }
      while (!rest.empty ());
      begin = end + 1;
    }
  if (lines.empty ())
    lines.push_back ("");
  return lines;
}

/* Prints @columns of @rows side by side, each within its width in
 * @widths (a cell wider wraps onto lines of its own in its column), then,
 * for each row, the type, (with @range_below) the range and the
 * description beneath it, indented and wrapped to @width; @below says
 * whether anything goes beneath. */
static void
print_rows (const std::vector<Row>   &rows,
            const std::vector<int>   &columns,
            const std::vector<gsize> &widths,
            bool                      below,
            bool                      range_below,
            gsize                     width)
{
  for (const Row &row : rows)
    {
      std::vector<std::vector<std::string>> cells;
      gsize height = 0;

      for (gsize i = 0; i < columns.size (); i++)
        {
          cells.push_back (wrap (row[columns[i]], widths[i]));
          height = MAX (height, cells.back ().size ());
        }
      for (gsize line_at = 0; line_at < height; line_at++)
        {
          std::string line;

          for (gsize i = 0; i < columns.size (); i++)
            {
              const std::string cell = line_at < cells[i].size () ? cells[i][line_at] : "";

              line += cell;
              if (i + 1 < columns.size ())
                line.append (widths[i] - MIN (text_width (cell), widths[i]) + 2, ' ');
            }
          while (!line.empty () && line.back () == ' ')
            line.pop_back ();
          printf ("%s\n", line.c_str ());
        }
      if (!below)
        continue;

      std::string under = row[COLUMN_TYPE];
      if (range_below && !row[COLUMN_RANGE].empty ())
        under += " (" + row[COLUMN_RANGE] + ")";
      if (!row[COLUMN_DESCRIPTION].empty ())
        under += ": " + row[COLUMN_DESCRIPTION];
      for (const std::string &line : wrap (under, width > 8 ? width - 4 : 4))
        printf ("    %s\n", line.c_str ());
    }
}

static gsize
columns_width (const std::vector<gsize> &widths)
{
  gsize sum = 2 * (widths.size () - 1);

  for (gsize w : widths)
    sum += w;
  return sum;
}

/*
 * The table fits the terminal's width: a property on one line when all
 * its columns fit so; else its type and description go beneath it, and
 * its range too when the rest is still too wide, the value then wrapping
 * in its column as it must.
 */
static void
print_table (const std::vector<Row> &rows)
{
  const gsize width = output_width ();
  std::array<gsize, 8> natural {};

  for (const Row &row : rows)
    for (gsize i = 0; i < row.size (); i++)
      natural[i] = std::max (natural[i], text_width (row[i]));

  const std::vector<gsize> all (natural.begin (), natural.end ());
  if (columns_width (all) <= width)
    {
      print_rows (rows, { 0, 1, 2, 3, 4, 5, 6, 7 }, all, false, false, width);
      return;
    }

  std::vector<int> columns = { COLUMN_PROPERTY, COLUMN_VALUE, COLUMN_ACCESS, COLUMN_RANGE,
                               COLUMN_DEFAULT, COLUMN_UNIT };
  std::vector<gsize> widths;
  for (int column : columns)
    widths.push_back (natural[column]);
  const bool range_below = columns_width (widths) > width;
  if (range_below)
    {
      columns.erase (columns.begin () + 3);
      widths.erase (widths.begin () + 3);
      /* The value gives what the line lacks, down to 8. */
      const gsize rest = columns_width (widths) - widths[1];
      widths[1] = rest + 8 <= width ? MIN (widths[1], width - rest) : MIN (widths[1], (gsize) 8);
    }
  print_rows (rows, columns, widths, true, range_below, width);
}

/* ---- JSON ---- */

static void
json_string (GString     *out,
             const gchar *text)
{
  g_string_append_c (out, '"');
  for (const gchar *c = text; *c != '\0'; c++)
    switch (*c)
      {
      case '"':
        g_string_append (out, "\\\"");
        break;
      case '\\':
        g_string_append (out, "\\\\");
        break;
      case '\n':
        g_string_append (out, "\\n");
        break;
      case '\t':
        g_string_append (out, "\\t");
        break;
      case '\r':
        g_string_append (out, "\\r");
        break;
      default:
        if ((guchar) *c < 0x20)
          g_string_append_printf (out, "\\u%04x", (guchar) *c);
        else
          g_string_append_c (out, *c);
        break;
      }
  g_string_append_c (out, '"');
}

static void
json_number (GString *out,
             gdouble  number)
{
  gchar text[G_ASCII_DTOSTR_BUF_SIZE];

  if (!isfinite (number))
    g_string_append (out, "null");
  else
    g_string_append (out, g_ascii_formatd (text, sizeof text, "%.17g", number));
}

/* @value in JSON: numbers, true and false, texts (an enum by its nick),
 * lists as arrays. */
static void
json_value (GString      *out,
            const GValue *value)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GType type = G_VALUE_TYPE (value);

  if (type == g_value_array_get_type ())
    {
      GValueArray *list = (GValueArray *) g_value_get_boxed (value);

      g_string_append_c (out, '[');
      for (guint i = 0; list != NULL && i < list->n_values; i++)
        {
          if (i > 0)
            g_string_append (out, ", ");
          json_value (out, &list->values[i]);
        }
      g_string_append_c (out, ']');
      return;
    }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (type == G_TYPE_STRV)
    {
      auto *strings = (const gchar *const *) g_value_get_boxed (value);

      g_string_append_c (out, '[');
      for (guint i = 0; strings != NULL && strings[i] != NULL; i++)
        {
          if (i > 0)
            g_string_append (out, ", ");
          json_string (out, strings[i]);
        }
      g_string_append_c (out, ']');
      return;
    }
  switch (G_TYPE_FUNDAMENTAL (type))
    {
    case G_TYPE_BOOLEAN:
      g_string_append (out, g_value_get_boolean (value) ? "true" : "false");
      return;
    case G_TYPE_UINT:
      g_string_append_printf (out, "%u", g_value_get_uint (value));
      return;
    case G_TYPE_INT:
      g_string_append_printf (out, "%d", g_value_get_int (value));
      return;
    case G_TYPE_UINT64:
      g_string_append_printf (out, "%" G_GUINT64_FORMAT, g_value_get_uint64 (value));
      return;
    case G_TYPE_INT64:
      g_string_append_printf (out, "%" G_GINT64_FORMAT, g_value_get_int64 (value));
      return;
    case G_TYPE_FLOAT:
      json_number (out, g_value_get_float (value));
      return;
    case G_TYPE_DOUBLE:
      json_number (out, g_value_get_double (value));
      return;
    default:
      {
        g_autofree gchar *text = g_utf8_make_valid (value_text (value).c_str (), -1);
        json_string (out, text);
      }
      return;
    }
}

/* One object a property: name, type, access, value, default (null where
 * the table shows none), range {min, max} or choices (else null), unit
 * and description. */
static void
json_property (GString      *out,
               ZelCamera    *camera,
               GParamSpec   *pspec,
               const GValue *starting,
               const Range  &range)
{
  GValue value = G_VALUE_INIT;
  const gchar *unit = zel_unit_get_symbol (zel_camera_get_unit (camera, pspec->name));
  const gchar *blurb = g_param_spec_get_blurb (pspec);

  g_string_append (out, "{\"name\": ");
  json_string (out, pspec->name);
  g_string_append (out, ", \"type\": ");
  json_string (out, g_type_name (pspec->value_type));
  g_string_append (out, ", \"access\": ");
  json_string (out, access_text (pspec));
  g_string_append (out, ", \"value\": ");
  if (read_property (camera, pspec, &value))
    {
      json_value (out, &value);
      g_value_unset (&value);
    }
  else
    g_string_append (out, "null");
  g_string_append (out, ", \"default\": ");
  if (shows_default (pspec, range) && G_IS_VALUE (starting))
    json_value (out, starting);
  else
    g_string_append (out, "null");
  g_string_append (out, ", \"range\": ");
  if (range.bounded)
    {
      g_string_append (out, "{\"min\": ");
      json_number (out, range.min);
      g_string_append (out, ", \"max\": ");
      json_number (out, range.max);
      g_string_append (out, "}");
    }
  else
    g_string_append (out, "null");
  g_string_append (out, ", \"choices\": ");
  if (!range.choices.empty ())
    {
      g_string_append_c (out, '[');
      for (gsize i = 0; i < range.choices.size (); i++)
        {
          if (i > 0)
            g_string_append (out, ", ");
          json_string (out, range.choices[i].c_str ());
        }
      g_string_append_c (out, ']');
    }
  else
    g_string_append (out, "null");
  g_string_append (out, ", \"unit\": ");
  if (unit != NULL && unit[0] != '\0')
    json_string (out, unit);
  else
    g_string_append (out, "null");
  g_string_append (out, ", \"description\": ");
  json_string (out, blurb != NULL ? blurb : "");
  g_string_append_c (out, '}');
}

static int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-info", message);
}

/* Prints the feature @feature of the camera's device (a category: its
 * tree), through "feature" and "feature-info". */
static int
print_features (ZelCamera   *camera,
                const gchar *name,
                const gchar *feature)
{
  GObjectClass *klass = G_OBJECT_GET_CLASS (camera);
  GParamSpec *info = g_object_class_find_property (klass, "feature-info");
  g_autoptr (GError) error = NULL;

  if (g_object_class_find_property (klass, "feature") == NULL || info == NULL ||
      info->value_type != G_TYPE_STRING)
    {
      g_autofree gchar *message = g_strdup_printf ("%s has no device features to list (no "
                                                   "“feature” and “feature-info”)", name);
      return fail (message);
    }
  {
    ToolSettingsQuiet quiet;

    if (!zel_camera_set_from_text (camera, "feature", feature, &error))
      {
        g_prefix_error (&error, "--features: ");
        return fail (error->message);
      }
  }
  const std::string text = property_text (camera, info);
  fputs (text.c_str (), stdout);
  if (!text.empty () && text.back () != '\n')
    putchar ('\n');
  return 0;
}

/* Prints @name's properties, or only @property's value, after @settings;
 * or, with @features, the device's features. */
static int
describe_camera (ZelPluginManager *manager,
                 const gchar      *name,
                 const gchar      *property,
                 gchar           **settings,
                 gboolean          json,
                 const gchar      *features)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    return fail (error->message);

  guint n_properties = 0;
  g_autofree GParamSpec **pspecs =
    g_object_class_list_properties (G_OBJECT_GET_CLASS (camera), &n_properties);
  std::vector<GValue> starting (n_properties, G_VALUE_INIT);

  for (guint i = 0; i < n_properties; i++)
    if (g_strcmp0 (pspecs[i]->name, ranges_property) != 0)
      read_property (camera, pspecs[i], &starting[i]);
  struct Unset
  {
    std::vector<GValue> &values;
    ~Unset ()
    {
      for (GValue &value : values)
        if (G_IS_VALUE (&value))
          g_value_unset (&value);
    }
  } unset { starting };

  for (gchar **setting = settings; setting != NULL && *setting != NULL; setting++)
    {
      ToolSettingsQuiet quiet;

      if (!zel_camera_apply_setting (camera, *setting, NULL, &error))
        {
          g_prefix_error (&error, "--set: ");
          return fail (error->message);
        }
    }

  if (property != NULL)
    {
      GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), property);
      g_autofree gchar *shown = zel_text_shown (property, ZEL_SHOWN_MAX_CHARS);

      if (pspec == NULL)
        {
          g_autofree gchar *message = g_strdup_printf (
            "%s has no property “%s” (zel-info %s lists them)", G_OBJECT_TYPE_NAME (camera), shown,
            name);
          return fail (message);
        }
      if (!(pspec->flags & G_PARAM_READABLE))
        {
          g_autofree gchar *message = g_strdup_printf ("property “%s” is write-only", shown);
          return fail (message);
        }
      if (json)
        {
          g_autoptr (GVariant) ranges = camera_ranges (camera);
          g_autoptr (GString) out = g_string_new (NULL);
          const guint at = std::find (pspecs, pspecs + n_properties, pspec) - pspecs;

          json_property (out, camera, pspec, &starting[at], property_range (pspec, ranges));
          printf ("%s\n", out->str);
          return 0;
        }
      printf ("%s\n", property_text (camera, pspec).c_str ());
      return 0;
    }

  /* A camera without its device has nothing to show: it says why, as
   * a recording would. */
  const std::string device_error = camera_text (camera, "device-error");
  if (!device_error.empty ())
    return fail (device_error.c_str ());
  if (features != NULL)
    return print_features (camera, name, features);

  g_autoptr (GVariant) ranges = camera_ranges (camera);
  if (json)
    {
      g_autoptr (GString) out = g_string_new ("[");

      for (guint i = 0, listed = 0; i < n_properties; i++)
        {
          if (g_strcmp0 (pspecs[i]->name, ranges_property) == 0)
            continue;
          g_string_append (out, listed++ > 0 ? ",\n " : "\n ");
          json_property (out, camera, pspecs[i], &starting[i], property_range (pspecs[i], ranges));
        }
      g_string_append (out, "\n]");
      printf ("%s\n", out->str);
      return 0;
    }

  std::vector<Row> rows = { table_heading };

  for (guint i = 0; i < n_properties; i++)
    {
      /* The ranges show in the RANGE column. */
      if (g_strcmp0 (pspecs[i]->name, ranges_property) == 0)
        continue;
      const std::string start = G_IS_VALUE (&starting[i]) ? value_text (&starting[i]) : "-";
      rows.push_back (describe_property (camera, pspecs[i], start,
                                         property_range (pspecs[i], ranges)));
    }

  printf ("%s (%s)\n\n", name, G_OBJECT_TYPE_NAME (camera));
  print_table (rows);
  return 0;
}

/* Lists the cameras whose plugins load; the others are named on stderr,
 * with the reason. */
static int
list_cameras (ZelPluginManager *manager)
{
  g_auto (GStrv) names = zel_plugin_manager_get_available_cameras (manager);
  guint listed = 0;

  for (gchar **name = names; *name != NULL; name++)
    {
      g_autoptr (GError) error = NULL;
      g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, *name, &error);

      if (camera == NULL)
        {
          fail (error->message);
          continue;
        }
      printf ("%s\n", *name);
      listed++;

      /* A camera that drives one of several devices (a GenICam camera)
       * names those it finds, as its "devices" property lists them. */
      GParamSpec *devices = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "devices");
      if (devices != NULL && devices->value_type == G_TYPE_STRV)
        {
          g_auto (GStrv) ids = NULL;

          g_object_get (camera, "devices", &ids, NULL);
          for (gchar **id = ids; id != NULL && *id != NULL; id++)
            printf ("  device=%s\n", *id);
        }
    }

  if (listed == 0)
    {
      g_autofree gchar *path = g_strjoinv (", ", (gchar **) zel_plugin_manager_get_search_path (manager));

      g_printerr ("zel-info: no camera found in %s; set ZEL_PLUGIN_PATH to the directories "
                  "that hold the plugins (libzel<name>.so)\n", path);
      return 1;
    }
  return 0;
}

static int
run (int    argc,
     char **argv)
{
  setlocale (LC_ALL, "");
  /* Numbers are read and printed with a decimal point, whatever the locale. */
  setlocale (LC_NUMERIC, "C");

  g_auto (GStrv) settings = NULL;
  gboolean version = FALSE;
  gboolean json = FALSE;
  gboolean features = FALSE;
  const GOptionEntry entries[] = {
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &settings,
      "Set a camera property before printing (repeatable)", "NAME=VALUE" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &json,
      "Print the properties as a JSON array of objects, for scripts", NULL },
    { "features", 0, 0, G_OPTION_ARG_NONE, &features,
      "Print the device's features (with PROPERTY: that feature or category) as a tree", NULL },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and leave", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("[CAMERA [PROPERTY|FEATURE]]");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_set_summary (context,
                                "Without CAMERA, lists the cameras that plugins provide.\n"
                                "With CAMERA, prints each of its properties; with PROPERTY too,\n"
                                "prints that property's value alone. With --features, prints the\n"
                                "device's features, or FEATURE alone (a category: its tree).");
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error->message);

  if (version)
    {
      printf ("zel-info %s\n", ZEL_VERSION);
      return 0;
    }
  if (argc > 3)
    return fail ("expected at most a camera name and a property");
  if (argc < 2 && settings != NULL)
    return fail ("--set needs a camera");
  if (argc < 2 && (json || features))
    return fail (json ? "--json needs a camera" : "--features needs a camera");
  if (json && features)
    return fail ("--json prints the properties, --features the device's features: use one");

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();

  if (argc >= 2)
    return describe_camera (manager, argv[1], features ? NULL : argc == 3 ? argv[2] : NULL,
                            settings, json,
                            features ? (argc == 3 ? argv[2] : "Root") : NULL);

  return list_cameras (manager);
}

int
main (int argc, char **argv)
{
  /* Nothing thrown leaves: a failed allocation is one line and status 1. */
  try
    {
      return run (argc, argv);
    }
  catch (const std::bad_alloc &)
    {
      return fail ("out of memory");
    }
  catch (const std::exception &caught)
    {
      return fail (caught.what ());
    }
}
