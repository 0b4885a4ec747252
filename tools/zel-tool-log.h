/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The tools are programs, and so choose where GLib's messages go. While
 * one applies the user's settings, a camera's warning that it has no use
 * for a value (GObject's invalid-property warning, which speaks to
 * developers) stays unprinted: the settings call returns the refusal,
 * which the tool prints as its one line. Any other warning of the camera
 * then, a word on what the setting changed beside it, is one line in the
 * tool's voice. Every other message, and every message of another
 * thread, goes where GLib would send it.
 */

#include <glib.h>

#include <stdio.h>
#include <string.h>

class ToolSettingsQuiet
{
public:
  ToolSettingsQuiet ()
  {
    static gsize installed = 0;

    if (g_once_init_enter (&installed))
      {
        chained () = g_log_set_default_handler (on_message, NULL);
        g_once_init_leave (&installed, 1);
      }
    depth ()++;
  }

  ~ToolSettingsQuiet () { depth ()--; }

  ToolSettingsQuiet (const ToolSettingsQuiet &) = delete;
  ToolSettingsQuiet &operator= (const ToolSettingsQuiet &) = delete;

private:
  static guint &depth ()
  {
    static thread_local guint value = 0;
    return value;
  }

  static GLogFunc &chained ()
  {
    static GLogFunc handler = NULL;
    return handler;
  }

  static void on_message (const gchar   *domain,
                          GLogLevelFlags level,
                          const gchar   *message,
                          gpointer       user_data)
  {
    if (depth () > 0 && (level & G_LOG_LEVEL_WARNING) && message != NULL)
      {
        if (strstr (message, " invalid property id ") == NULL)
          fprintf (stderr, "%s: warning: %s\n", g_get_prgname (), message);
        return;
      }
    chained () (domain, level, message, user_data);
  }
};
