/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Camera settings as NAME=VALUE text, the way zel-grab --set, zel-info
 * --set and zelsrc's camera-properties take them, through the host's one
 * settings call. */

#include "zel-values.h"

#include <string.h>

gboolean
zel_camera_apply_setting (ZelCamera   *camera,
                          const gchar *setting,
                          gchar      **name,
                          GError     **error)
{
  // The first '=' splits, so a value may hold more: "a=b=c" sets "a" to "b=c".
  const gchar *equals = strchr (setting, '=');

  // An empty name is refused here; an empty value, as in "a=", goes on to the camera.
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

  // Written on success only; the caller then frees the string with g_free().
  if (name != NULL)
    *name = (gchar *) g_steal_pointer (&property);
  return TRUE;
}

gboolean
zel_camera_apply_settings (ZelCamera   *camera,
                           const gchar *settings,
                           GError     **error)
{
  // A value here cannot hold a space or comma; a separator at either end leaves an empty piece,
  // skipped below.
  g_auto (GStrv) pairs = g_regex_split_simple ("[\\s,]+", settings, G_REGEX_DEFAULT,
                                               G_REGEX_MATCH_DEFAULT);

  // Pairs set before a failing one stay set.
  for (gchar **pair = pairs; *pair != NULL; pair++)
    if (**pair != '\0' && !zel_camera_apply_setting (camera, *pair, NULL, error))
      return FALSE;

  return TRUE;
}
