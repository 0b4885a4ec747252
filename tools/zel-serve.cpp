/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-serve: serves the frames of any camera to other machines, as a
 * GigE Vision device (--gige) or as a ZeroMQ stream (--stream), until
 * interrupted or until the camera's recording ends. */

#include <zel.h>

#include "zel-serve.h"
#include "zel-tool.h"
#include "zel-tool-interrupt.h"
#include "zel-values.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <thread>

/* The handler's word to the thread that cancels the run, which the
 * handler itself cannot do: a byte down this pipe. */
static int interrupt_pipe[2] = { -1, -1 };

static const int interrupt_signals[] = { SIGINT, SIGTERM };

static void
on_interrupt (int signal_number)
{
  const int saved_errno = errno;

  (void) signal_number;
  if (interrupt_pipe[1] >= 0 && write (interrupt_pipe[1], "!", 1) < 0)
    {
      /* A full pipe has the word already. */
    }
  errno = saved_errno;
}

/* Installs the handler, and the pipe it writes to. */
static void
catch_interrupts (void)
{
  struct sigaction action = {};

  if (pipe2 (interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
      interrupt_pipe[0] = interrupt_pipe[1] = -1;
      return;
    }
  action.sa_handler = on_interrupt;
  sigemptyset (&action.sa_mask);
  for (int signal_number : interrupt_signals)
    sigaction (signal_number, &action, NULL);
}

/* Cancels the run's cancellable when SIGINT or SIGTERM comes, from a
 * thread of its own that takes no signal. */
class InterruptWatch : public ToolInterruptWatch
{
public:
  InterruptWatch ()
    : ToolInterruptWatch ((catch_interrupts (), interrupt_pipe), { SIGINT, SIGTERM })
  {
  }
};

struct Options
{
  gchar *gige = NULL;
  gchar *serial = NULL;
  gchar *stream = NULL;
  gboolean pub = FALSE;
  gchar *curve_secret = NULL;
  gchar *curve_clients = NULL;
  gchar **settings = NULL;
  gboolean version = FALSE;

  ~Options ()
  {
    g_free (gige);
    g_free (serial);
    g_free (stream);
    g_free (curve_secret);
    g_free (curve_clients);
    g_strfreev (settings);
  }
};

static int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-serve", message);
}

/* Checks the options against each other; NULL, or the reason. */
static const gchar *
check_options (const Options &options)
{
  if ((options.gige != NULL) == (options.stream != NULL))
    return "expected one of --gige ADDRESS and --stream ENDPOINT";
  if (options.serial != NULL && options.gige == NULL)
    return "--serial names the GigE Vision device of --gige, which is missing";
  if (options.stream == NULL &&
      (options.pub || options.curve_secret != NULL || options.curve_clients != NULL))
    return "--pub, --curve-secret and --curve-clients are for --stream, which is missing";
  if ((options.curve_secret != NULL) != (options.curve_clients != NULL))
    return "--curve-secret FILE and --curve-clients DIR go together";
  return NULL;
}

static bool
apply_settings (ZelCamera     *camera,
                const Options &options,
                GError       **error)
{
  ToolSettingsQuiet quiet;

  for (gchar **setting = options.settings; setting != NULL && *setting != NULL; setting++)
    if (!zel_camera_apply_setting (camera, *setting, NULL, error))
      {
        g_prefix_error (error, "--set: ");
        return false;
      }
  return true;
}

static int
run (int    argc,
     char **argv)
{
  Options options;

  setlocale (LC_ALL, "");
  setlocale (LC_NUMERIC, "C");
  const GOptionEntry entries[] = {
    { "gige", 0, 0, G_OPTION_ARG_STRING, &options.gige,
      "Serve the camera as a GigE Vision device on the interface of ADDRESS (an address of "
      "this machine, or an interface's name)", "ADDRESS" },
    { "serial", 0, 0, G_OPTION_ARG_STRING, &options.serial,
      "The GigE Vision device's serial number, in its id (Aravis-Fake-SERIAL); at most 15 "
      "characters", "SERIAL" },
    { "stream", 0, 0, G_OPTION_ARG_STRING, &options.stream,
      "Serve the camera as a ZeroMQ stream bound to ENDPOINT (tcp://*:PORT)", "ENDPOINT" },
    { "pub", 0, 0, G_OPTION_ARG_NONE, &options.pub,
      "Publish every frame to each subscriber, instead of each frame to one consumer", NULL },
    { "curve-secret", 0, 0, G_OPTION_ARG_FILENAME, &options.curve_secret,
      "Authenticate and encrypt the stream with the server's CURVE key pair in FILE", "FILE" },
    { "curve-clients", 0, 0, G_OPTION_ARG_FILENAME, &options.curve_clients,
      "Take only the clients whose CURVE public keys lie in DIR", "DIR" },
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options.settings,
      "Set a camera property (repeatable)", "NAME=VALUE" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "Print the version and leave", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("CAMERA");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_set_summary (context,
                                "Serves the frames of CAMERA as a GigE Vision device or as a "
                                "ZeroMQ stream, until interrupted.");
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error->message);

  if (options.version)
    {
      printf ("zel-serve %s\n", ZEL_VERSION);
      return 0;
    }
  if (argc != 2)
    return fail ("expected one camera name (zel-info lists them)");
  if (const gchar *refusal = check_options (options))
    return fail (refusal);

  /* From here on, SIGINT and SIGTERM cancel the run: it ends with 0. */
  InterruptWatch watch;

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, argv[1], &error);
  if (camera == NULL)
    return fail (error->message);
  if (!apply_settings (camera, options, &error))
    return fail (error->message);

  ServeOptions serve = {};
  serve.camera = argv[1];
  serve.gige_address = options.gige;
  serve.serial = options.serial;
  serve.stream_endpoint = options.stream;
  serve.pub = options.pub;
  serve.curve_secret = options.curve_secret;
  serve.curve_clients = options.curve_clients;

  return options.gige != NULL ? serve_gige (camera, serve, watch.get ())
                              : serve_stream (camera, serve, watch.get ());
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
