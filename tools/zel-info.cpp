/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-info: lists the cameras that plugins provide, or describes one. */

#include <zel.h>

#include "zel-values.h"

#include <locale.h>
#include <stdio.h>

#include <algorithm>
#include <array>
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

static Row
describe_property (ZelCamera  *camera,
                   GParamSpec *pspec)
{
  Row row;
  GValue value = G_VALUE_INIT;
  const bool readable = pspec->flags & G_PARAM_READABLE;
  const bool writable = pspec->flags & G_PARAM_WRITABLE;

  row[0] = pspec->name;

  if (readable)
    {
      g_value_init (&value, pspec->value_type);
      g_object_get_property (G_OBJECT (camera), pspec->name, &value);
      row[1] = take_text (zel_value_to_text (&value));
      g_value_unset (&value);
    }
  else
    row[1] = "-";

  row[2] = g_type_name (pspec->value_type);
  row[3] = readable && writable ? "read-write" : writable ? "write-only" : "read-only";
  row[4] = take_text (zel_param_spec_range (pspec));

  /* Lists and texts have no default worth showing. */
  if (G_IS_PARAM_SPEC_UINT (pspec) || G_IS_PARAM_SPEC_INT (pspec) ||
      G_IS_PARAM_SPEC_FLOAT (pspec) || G_IS_PARAM_SPEC_DOUBLE (pspec) ||
      G_IS_PARAM_SPEC_BOOLEAN (pspec) || G_IS_PARAM_SPEC_ENUM (pspec))
    row[5] = take_text (zel_value_to_text (g_param_spec_get_default_value (pspec)));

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
describe_camera (ZelPluginManager *manager,
                 const gchar      *name)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    {
      g_printerr ("zel-info: %s\n", error->message);
      return 1;
    }

  guint n_properties = 0;
  g_autofree GParamSpec **pspecs =
    g_object_class_list_properties (G_OBJECT_GET_CLASS (camera), &n_properties);
  std::vector<Row> rows = { table_heading };

  for (guint i = 0; i < n_properties; i++)
    rows.push_back (describe_property (camera, pspecs[i]));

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
          g_printerr ("zel-info: %s\n", error->message);
          continue;
        }
      printf ("%s\n", *name);
      listed++;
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

int
main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  /* Numbers are read and printed with a decimal point, whatever the locale. */
  setlocale (LC_NUMERIC, "C");

  g_autoptr (GOptionContext) context = g_option_context_new ("[CAMERA]");
  g_autoptr (GError) error = NULL;

  g_option_context_set_summary (context,
                                "Without CAMERA, lists the cameras that plugins provide.\n"
                                "With CAMERA, prints each of its properties.");
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("zel-info: %s\n", error->message);
      return 1;
    }

  if (argc > 2)
    {
      g_printerr ("zel-info: expected at most one camera name\n");
      return 1;
    }

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();

  if (argc == 2)
    return describe_camera (manager, argv[1]);

  return list_cameras (manager);
}
