/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-serve CAMERA [--set NAME=VALUE …] --stream ENDPOINT [--pub]
 *           [--curve-secret FILE --curve-clients DIR]
 * zel-serve CAMERA [--set NAME=VALUE …] --gige ADDRESS [--serial SERIAL]
 *
 * Serves the frames of any zel camera to other machines until SIGINT or
 * SIGTERM, or until the camera's recording ends.
 */

#include "zel-serve.h"
#include "zel-tool.h"
#include "zel-values.h"

#include <signal.h>

static int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-serve", message);
}

static gpointer
wait_for_signal (gpointer data)
{
  sigset_t signals;
  int caught = 0;

  sigemptyset (&signals);
  sigaddset (&signals, SIGINT);
  sigaddset (&signals, SIGTERM);
  sigwait (&signals, &caught);
  g_cancellable_cancel (G_CANCELLABLE (data));
  return NULL;
}

static int
run (int argc, char **argv)
{
  g_auto (GStrv) settings = NULL;
  g_autofree gchar *gige = NULL, *serial = NULL, *stream = NULL, *secret = NULL, *clients = NULL;
  gboolean pub = FALSE;
  const GOptionEntry entries[] = {
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &settings, "Set a property of the camera", "NAME=VALUE" },
    { "gige", 0, 0, G_OPTION_ARG_STRING, &gige, "Serve as a GigE Vision device on ADDRESS", "ADDRESS" },
    { "serial", 0, 0, G_OPTION_ARG_STRING, &serial, "The GigE Vision device's serial", "SERIAL" },
    { "stream", 0, 0, G_OPTION_ARG_STRING, &stream, "Serve as a ZeroMQ stream bound at ENDPOINT", "ENDPOINT" },
    { "pub", 0, 0, G_OPTION_ARG_NONE, &pub, "Publish every frame to each subscriber", NULL },
    { "curve-secret", 0, 0, G_OPTION_ARG_FILENAME, &secret, "The sender's secret CURVE key", "FILE" },
    { "curve-clients", 0, 0, G_OPTION_ARG_FILENAME, &clients, "The clients' public CURVE keys", "DIR" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL }
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("CAMERA");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error->message);
  if (argc != 2)
    return fail ("expected one camera name (zel-info lists them)");
  if ((gige != NULL) == (stream != NULL))
    return fail ("expected one of --gige ADDRESS and --stream ENDPOINT");
  if ((secret != NULL) != (clients != NULL))
    return fail ("--curve-secret and --curve-clients go together");

  /* The signals go to a thread of their own, which cancels the serving. */
  sigset_t signals;
  sigemptyset (&signals);
  sigaddset (&signals, SIGINT);
  sigaddset (&signals, SIGTERM);
  pthread_sigmask (SIG_BLOCK, &signals, NULL);
  g_autoptr (GCancellable) stop = g_cancellable_new ();
  g_thread_unref (g_thread_new ("zel-serve-signals", wait_for_signal, g_object_ref (stop)));

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, argv[1], &error);
  if (camera == NULL)
    return fail (error->message);
  for (guint i = 0; settings != NULL && settings[i] != NULL; i++)
    {
      ToolSettingsQuiet quiet;
      if (!zel_camera_apply_setting (camera, settings[i], NULL, &error))
        return fail (error->message);
    }

  const ServeOptions options = { argv[1], gige, serial, stream, pub != FALSE, secret, clients };
  return gige != NULL ? serve_gige (camera, options, stop) : serve_stream (camera, options, stop);
}

int
main (int argc, char **argv)
{
  return run (argc, argv);
}
