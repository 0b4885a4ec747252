/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Helpers that tests of any camera share: a camera opened the way an
 * application opens it, a scratch folder, and what the allocation
 * failure tests need. */

#include <zel.h>

#include <glib/gstdio.h>
#include <valgrind/valgrind.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

/* The camera @name from the plugin manager, through ZEL_PLUGIN_PATH. */
static inline ZelCamera *
zel_test_open_camera (const gchar *name)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name, &error);

  g_assert_no_error (error);
  g_assert_true (ZEL_IS_CAMERA (camera));
  return camera;
}

/* A whole frame grabbed into a new buffer, as bytes, or NULL with @error
 * set. */
static inline GBytes *
zel_test_grab_bytes (ZelCamera *camera,
                     GError   **error)
{
  gpointer frame = NULL;

  if (!zel_camera_grab (camera, &frame, error))
    return NULL;
  return g_bytes_new_take (frame, zel_camera_get_frame_size (camera));
}

/* A folder of its own for each test, removed with the files it holds. */
struct ZelTestScratch
{
  gchar *dir = g_dir_make_tmp ("zel-test-XXXXXX", NULL);

  std::string path (const gchar *name) const
  {
    g_autofree gchar *joined = g_build_filename (dir, name, NULL);
    return joined;
  }

  ~ZelTestScratch ()
  {
    g_autoptr (GDir) listing = g_dir_open (dir, 0, NULL);
    const gchar *name;

    while (listing != NULL && (name = g_dir_read_name (listing)) != NULL)
      g_unlink (path (name).c_str ());
    g_rmdir (dir);
    g_free (dir);
  }
};

/* Whether the process runs under a sanitizer or valgrind, which keep freed
 * memory and reserve address space of their own. */
static inline gboolean
zel_test_memory_is_instrumented (void)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return TRUE;
#else
  return RUNNING_ON_VALGRIND;
#endif
}

/* Caps this (sub)process's address space at what it maps now plus
 * @headroom bytes. */
static inline void
zel_test_limit_address_space (rlim_t headroom)
{
  g_autofree gchar *status = NULL;
  struct rlimit limit;

  g_assert_true (g_file_get_contents ("/proc/self/statm", &status, NULL, NULL));
  rlim_t pages = g_ascii_strtoull (status, NULL, 10);
  limit.rlim_cur = limit.rlim_max = pages * sysconf (_SC_PAGESIZE) + headroom;
  g_assert_cmpint (setrlimit (RLIMIT_AS, &limit), ==, 0);
}
