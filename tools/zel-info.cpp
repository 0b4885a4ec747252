/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-info: lists the cameras that plugins provide, or describes one. */

#include <zel.h>

#include "zel-tool-log.h"
#include "zel-values.h"

#include <locale.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string>
#include <vector>

using Row = std::array<std::string, 8>;

static const Row table_heading = {
  "PROPERTY", "VALUE", "TYPE", "ACCESS", "RANGE", "DEFAULT", "UNIT", "DESCRIPTION",
};

static std::string
take_text (gchar *text)
{
  std::string result = text != NULL ? text : "";

  g_free (text);
  return result;
}

/* The value of a property as text, "-" when it cannot be read. */
static std::string
property_text (ZelCamera  *camera,
               GParamSpec *pspec)
{
  GValue value = G_VALUE_INIT;

  if (!(pspec->flags & G_PARAM_READABLE))
    return "-";
  g_value_init (&value, pspec->value_type);
  g_object_get_property (G_OBJECT (camera), pspec->name, &value);
  std::string text = take_text (zel_value_to_text (&value));
  g_value_unset (&value);
  return text;
}

/* @starting is the value the camera started with: what a new camera of
 * its kind holds, which is what a user means by a default (a camera may
 * start elsewhere than its base property's pspec default). */
static Row
describe_property (ZelCamera         *camera,
                   GParamSpec        *pspec,
                   const std::string &starting)
{
  Row row;
  const bool readable = pspec->flags & G_PARAM_READABLE;
  const bool writable = pspec->flags & G_PARAM_WRITABLE;

  row[0] = pspec->name;
  row[1] = property_text (camera, pspec);
  row[2] = g_type_name (pspec->value_type);
  row[3] = readable && writable ? "read-write" : writable ? "write-only" : "read-only";
  row[4] = take_text (zel_param_spec_range (pspec));

  /* Lists and texts have no default worth showing, nor what cannot be
   * changed. */
  if (writable && readable &&
      (G_IS_PARAM_SPEC_UINT (pspec) || G_IS_PARAM_SPEC_INT (pspec) ||
       G_IS_PARAM_SPEC_FLOAT (pspec) || G_IS_PARAM_SPEC_DOUBLE (pspec) ||
       G_IS_PARAM_SPEC_BOOLEAN (pspec) || G_IS_PARAM_SPEC_ENUM (pspec)))
    row[5] = starting;

  row[6] = zel_unit_get_symbol (zel_camera_get_unit (camera, pspec->name));
  row[7] = g_param_spec_get_blurb (pspec) != NULL ? g_param_spec_get_blurb (pspec) : "";
  return row;
}

static void
print_table (const std::vector<Row> &rows)
{
  std::array<gsize, 8> widths {};

  for (const Row &row : rows)
    for (gsize i = 0; i < row.size (); i++)
      widths[i] = std::max (widths[i], (gsize) g_utf8_strlen (row[i].c_str (), -1));

  for (const Row &row : rows)
    {
      std::string line;

      for (gsize i = 0; i < row.size (); i++)
        {
          line += row[i];
          if (i + 1 < row.size ())
            line.append (widths[i] - g_utf8_strlen (row[i].c_str (), -1) + 2, ' ');
        }
      while (!line.empty () && line.back () == ' ')
        line.pop_back ();
      printf ("%s\n", line.c_str ());
    }
}

static int
fail (const gchar *message)
{
  g_autofree gchar *shown = zel_text_shown (message, G_MAXSIZE);

  g_printerr ("zel-info: %s\n", shown);
  return 1;
}

/* Prints @name's properties, or only @property's value, after @settings. */
static int
describe_camera (ZelPluginManager *manager,
                 const gchar      *name,
                 const gchar      *property,
                 gchar           **settings)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    return fail (error->message);

  guint n_properties = 0;
  g_autofree GParamSpec **pspecs =
    g_object_class_list_properties (G_OBJECT_GET_CLASS (camera), &n_properties);
  std::vector<std::string> starting;

  for (guint i = 0; i < n_properties; i++)
    starting.push_back (property_text (camera, pspecs[i]));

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
      printf ("%s\n", property_text (camera, pspec).c_str ());
      return 0;
    }

  std::vector<Row> rows = { table_heading };

  for (guint i = 0; i < n_properties; i++)
    rows.push_back (describe_property (camera, pspecs[i], starting[i]));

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
  const GOptionEntry entries[] = {
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &settings,
      "Set a camera property before printing (repeatable)", "NAME=VALUE" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and leave", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("[CAMERA [PROPERTY]]");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_set_summary (context,
                                "Without CAMERA, lists the cameras that plugins provide.\n"
                                "With CAMERA, prints each of its properties; with PROPERTY too,\n"
                                "prints that property's value alone.");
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

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();

  if (argc >= 2)
    return describe_camera (manager, argv[1], argc == 3 ? argv[2] : NULL, settings);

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
