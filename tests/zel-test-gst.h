/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* GStreamer as the tests load it: zelsrc of the build tree, of the
 * system's plugins only the few the tests use (the folder of links that
 * tests/meson.build makes), and a registry of the test's own. The test
 * suite's environment names the same; setting them here as well keeps a
 * test run by hand off the machine's other plugins. The spawned
 * gst-launch-1.0 of a test inherits them. */

#include <gst/gst.h>

static inline void
zel_test_gst_init (int *argc, char ***argv)
{
  const struct { const char *name, *value; } settings[] = {
    { "GST_PLUGIN_PATH", ZEL_TEST_GST_PLUGIN_PATH },
    { "GST_PLUGIN_PATH_1_0", ZEL_TEST_GST_PLUGIN_PATH },
    { "GST_PLUGIN_SYSTEM_PATH_1_0", ZEL_TEST_GST_SYSTEM_PLUGINS },
    { "GST_REGISTRY", ZEL_TEST_GST_REGISTRY },
    { "GST_REGISTRY_1_0", ZEL_TEST_GST_REGISTRY },
    /* Scanned in the test's own process, so that instrumented builds load. */
    { "GST_REGISTRY_FORK", "no" },
  };

  for (const auto &setting : settings)
    g_assert_true (g_setenv (setting.name, setting.value, TRUE));
  gst_init (argc, argv);
}

/* Every plugin that the registry holds is zelsrc's of the build tree or
 * one of the linked system plugins, and there is zelsrc. */
static inline void
zel_test_gst_assert_own_plugins (void)
{
  GList *plugins = gst_registry_get_plugin_list (gst_registry_get ());
  gboolean zel = FALSE;

  for (GList *l = plugins; l != NULL; l = l->next)
    {
      GstPlugin *plugin = GST_PLUGIN (l->data);
      const gchar *filename = gst_plugin_get_filename (plugin);

      /* The static core plugin (staticelements) has no file. */
      if (filename == NULL)
        continue;
      g_autofree gchar *folder = g_path_get_dirname (filename);
      if (g_strcmp0 (folder, ZEL_TEST_GST_PLUGIN_PATH) == 0)
        zel = zel || g_strcmp0 (gst_plugin_get_name (plugin), "zel") == 0;
      else if (g_strcmp0 (folder, ZEL_TEST_GST_SYSTEM_PLUGINS) != 0)
        g_error ("GStreamer loaded the plugin %s from %s, which the tests do not use",
                 gst_plugin_get_name (plugin), filename);
    }
  gst_plugin_list_free (plugins);
  g_assert_true (zel);
}
