/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * What the tools share: a refusal as one line, a camera's name for
 * messages, and where GLib's messages go during settings.
 *
 * The tools are programs, and so choose where GLib's messages go. While
 * one applies the user's settings, a camera's warning that it has no use
 * for a value (GObject's invalid-property warning, which speaks to
 * developers) stays unprinted: the settings call returns the refusal,
 * which the tool prints as its one line. Any other warning of the camera
 * then, a word on what the setting changed beside it, is one line in the
 * tool's voice. Every other message, and every message of another
 * thread, goes where GLib would send it.
 */

#include <zel.h>

#include "zel-value-text.h"

#include <stdio.h>
#include <string.h>

/* The exit status of a run refused or failed. */
#define ZEL_TOOL_EXIT_FAILED 1

/* Prints "@tool: @message" as one line, whatever @message quotes, and
 * gives the status of a failed run. */
static inline int
zel_tool_fail (const char  *tool,
               const gchar *message)
{
  g_autofree gchar *shown = zel_text_shown (message, G_MAXSIZE);

  g_printerr ("%s: %s\n", tool, shown);
  return ZEL_TOOL_EXIT_FAILED;
}

/* The camera's name for messages: its "name", or its type's. */
static inline gchar *
zel_tool_camera_name (ZelCamera *camera)
{
  gchar *name = NULL;

  g_object_get (camera, "name", &name, NULL);
  return name != NULL ? name : g_strdup (G_OBJECT_TYPE_NAME (camera));
}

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
