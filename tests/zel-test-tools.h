/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* The tools run as a user runs them: a subprocess, its status and what
 * it printed. */

#include <glib.h>

#include <sys/wait.h>

#include <initializer_list>
#include <string>
#include <vector>

struct Run
{
  gint status = -1;
  std::string out, err;
};

/* A change to the tool's environment: @value NULL unsets @name. */
struct EnvChange
{
  const gchar *name;
  const gchar *value;
};

/* Runs @tool with @args in @dir (NULL: here), in this process's
 * environment with @changes applied. */
static inline Run
run_tool_in (const gchar                    *dir,
             std::initializer_list<EnvChange> changes,
             const gchar                    *tool,
             const std::vector<const char *> &args)
{
  std::vector<const gchar *> argv = { tool };
  g_autofree gchar *out = NULL;
  g_autofree gchar *err = NULL;
  g_autoptr (GError) error = NULL;
  g_auto (GStrv) envp = g_get_environ ();
  Run run;

  for (const EnvChange &change : changes)
    envp = change.value != NULL ? g_environ_setenv (envp, change.name, change.value, TRUE)
                                : g_environ_unsetenv (envp, change.name);
  argv.insert (argv.end (), args.begin (), args.end ());
  argv.push_back (NULL);
  g_assert_true (g_spawn_sync (dir, (gchar **) argv.data (), envp, G_SPAWN_DEFAULT, NULL, NULL,
                               &out, &err, &run.status, &error));
  g_assert_no_error (error);
  run.status = WIFEXITED (run.status) ? WEXITSTATUS (run.status) : -1;
  run.out = out;
  run.err = err;
  return run;
}

