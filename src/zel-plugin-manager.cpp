/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-plugin-manager.h"
#include "zel-camera-plugin.h"
#include "zel-macros.h"
#include "zel-near-miss.h"

#include <dlfcn.h>
#include <gmodule.h>
#include <stdlib.h>
#include <string.h>

/* The factory every camera plugin exports. */
typedef ZelCamera *(*ZelCameraFactory) (void);

#define PLUGIN_FACTORY_SYMBOL "zel_camera_impl_new"
#define PLUGIN_DESCRIPTOR_SYMBOL "zel_plugin_descriptor"
#define PLUGIN_PATH_VARIABLE  "ZEL_PLUGIN_PATH"
/* The camera "mock" lives in libzelmock.so. */
#define PLUGIN_FILE_PREFIX    "libzel"
#define PLUGIN_FILE_SUFFIX    ".so"

struct _ZelPluginManager
{
  GObject parent_instance;

  GStrv search_path;   /* ZEL_PLUGIN_PATH's entries, then the plugin directories */
};

G_DEFINE_TYPE (ZelPluginManager, zel_plugin_manager, G_TYPE_OBJECT)

/**
 * zel_plugin_manager_error_quark:
 *
 * The error domain of the plugin manager, %ZEL_PLUGIN_MANAGER_ERROR.
 *
 * Returns: the domain's quark
 */
G_DEFINE_QUARK (zel-plugin-manager-error-quark, zel_plugin_manager_error)

/*
 * Plugins register static GTypes, which can never be unregistered: a
 * module whose factory ran stays loaded for the life of the process.
 * The table keeps the factory of each loaded file, so that a plugin is
 * opened once.
 */
static GMutex      loaded_modules_lock;
static GHashTable *loaded_modules;   /* file path -> its ZelCameraFactory */

static void
zel_plugin_manager_finalize (GObject *object)
{
  ZelPluginManager *manager = ZEL_PLUGIN_MANAGER (object);

  g_strfreev (manager->search_path);

  G_OBJECT_CLASS (zel_plugin_manager_parent_class)->finalize (object);
}

static void
zel_plugin_manager_class_init (ZelPluginManagerClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = zel_plugin_manager_finalize;
}

/*
 * The plugin directory as seen from where this library was loaded, for a
 * tree that was moved or unpacked somewhere other than its prefix: the
 * plugins of the same tree come before those of the compiled-in
 * directory, which may belong to another installation.
 */
static gchar *
plugin_dir_beside_library (void)
{
  Dl_info info;

  if (dladdr ((const void *) zel_plugin_manager_new, &info) == 0 || info.dli_fname == NULL ||
      !g_path_is_absolute (info.dli_fname))
    return NULL;

  /* The loader may have found it through an rpath such as $ORIGIN/../src. */
  g_autofree gchar *library_dir = g_path_get_dirname (info.dli_fname);
  g_autofree gchar *resolved = realpath (library_dir, NULL);

  if (resolved == NULL)
    return NULL;

  return g_build_filename (resolved, ZEL_PLUGIN_SUBDIR, NULL);
}

static void
zel_plugin_manager_init (ZelPluginManager *manager)
{
  g_autoptr (GStrvBuilder) builder = g_strv_builder_new ();
  const gchar *variable = g_getenv (PLUGIN_PATH_VARIABLE);

  if (variable != NULL)
    {
      g_auto (GStrv) entries = g_strsplit (variable, G_SEARCHPATH_SEPARATOR_S, -1);

      for (gchar **entry = entries; *entry != NULL; entry++)
        if (**entry != '\0')
          g_strv_builder_add (builder, *entry);
    }

  g_autofree gchar *beside_library = plugin_dir_beside_library ();

  if (beside_library != NULL && g_strcmp0 (beside_library, ZEL_PLUGIN_DIR) != 0)
    g_strv_builder_add (builder, beside_library);
  g_strv_builder_add (builder, ZEL_PLUGIN_DIR);
  manager->search_path = g_strv_builder_end (builder);
}

/**
 * zel_plugin_manager_new:
 *
 * Creates a plugin manager that looks for camera plugins, files named
 * `libzel<name>.so`, in the directories of the
 * environment variable `ZEL_PLUGIN_PATH` (separated by colons), then the
 * plugin directory beside the library file itself (`zel-1.0/plugins` in
 * the folder of `libzel.so.1`, so that a moved or unpacked installation
 * finds its own plugins), then the installed plugin directory. The path
 * is read once, here. Safe from any thread; it cannot fail (a folder that
 * does not exist holds no plugins).
 *
 * Returns: (transfer full): a new plugin manager, released with
 *   g_object_unref()
 */
ZelPluginManager *
zel_plugin_manager_new (void)
{
  return ZEL_PLUGIN_MANAGER (g_object_new (ZEL_TYPE_PLUGIN_MANAGER, NULL));
}

/**
 * zel_plugin_manager_get_search_path:
 * @manager: a plugin manager
 *
 * The folders that the manager looks in for plugin files. Safe from any
 * thread.
 *
 * Returns: (transfer none) (array zero-terminated=1): the directories
 *   searched for plugins, in order, owned by @manager and valid while it
 *   lives
 */
const gchar *const *
zel_plugin_manager_get_search_path (ZelPluginManager *manager)
{
  zel_return_val_if_fail (ZEL_IS_PLUGIN_MANAGER (manager), NULL);

  return (const gchar *const *) manager->search_path;
}

static gboolean
plugin_name_is_valid (const gchar *name)
{
  gsize length = strlen (name);

  if (length == 0 || length > ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH)
    return FALSE;

  for (const gchar *c = name; *c != '\0'; c++)
    if (!(g_ascii_islower (*c) || g_ascii_isdigit (*c) || *c == '_' || *c == '-'))
      return FALSE;

  return TRUE;
}

/* The camera name of a plugin file libzel<name>.so, or NULL. */
static gchar *
plugin_name_from_file (const gchar *file_name)
{
  if (!g_str_has_prefix (file_name, PLUGIN_FILE_PREFIX) ||
      !g_str_has_suffix (file_name, PLUGIN_FILE_SUFFIX))
    return NULL;

  gchar *name = g_strndup (file_name + strlen (PLUGIN_FILE_PREFIX),
                           strlen (file_name) - strlen (PLUGIN_FILE_PREFIX) - strlen (PLUGIN_FILE_SUFFIX));

  if (!plugin_name_is_valid (name))
    g_clear_pointer (&name, g_free);

  return name;
}

/**
 * zel_plugin_manager_get_available_cameras:
 * @manager: a plugin manager
 *
 * Lists the cameras whose plugins are in the search path, each name once,
 * sorted. It reads the folders (no plugin is loaded) and cannot fail: a
 * folder that cannot be read holds no cameras. Safe from any thread.
 *
 * Returns: (transfer full) (array zero-terminated=1): the camera names,
 *   freed with g_strfreev(); empty when there are none
 */
gchar **
zel_plugin_manager_get_available_cameras (ZelPluginManager *manager)
{
  zel_return_val_if_fail (ZEL_IS_PLUGIN_MANAGER (manager), NULL);

  g_autoptr (GPtrArray) names = g_ptr_array_new_with_free_func (g_free);

  for (gchar **dir_path = manager->search_path; *dir_path != NULL; dir_path++)
    {
      g_autoptr (GDir) dir = g_dir_open (*dir_path, 0, NULL);
      const gchar *file_name;

      if (dir == NULL)
        continue;

      while ((file_name = g_dir_read_name (dir)) != NULL)
        {
          gchar *name = plugin_name_from_file (file_name);
          g_autofree gchar *path = NULL;

          if (name == NULL)
            continue;

          path = g_build_filename (*dir_path, file_name, NULL);
          if (!g_file_test (path, G_FILE_TEST_IS_REGULAR) ||
              g_ptr_array_find_with_equal_func (names, name, g_str_equal, NULL))
            {
              g_free (name);
              continue;
            }

          g_ptr_array_add (names, name);
        }
    }

  g_ptr_array_sort (names, [] (gconstpointer a, gconstpointer b) {
    return g_strcmp0 (*(const gchar *const *) a, *(const gchar *const *) b);
  });
  g_ptr_array_add (names, NULL);
  return (gchar **) g_ptr_array_free ((GPtrArray *) g_steal_pointer (&names), FALSE);
}

/* Path of the first libzel<name>.so in the search path, or NULL. */
static gchar *
plugin_manager_find_module (ZelPluginManager *manager,
                            const gchar      *name)
{
  g_autofree gchar *file_name = g_strconcat (PLUGIN_FILE_PREFIX, name, PLUGIN_FILE_SUFFIX, NULL);

  for (gchar **dir_path = manager->search_path; *dir_path != NULL; dir_path++)
    {
      gchar *path = g_build_filename (*dir_path, file_name, NULL);

      if (g_file_test (path, G_FILE_TEST_IS_REGULAR))
        return path;

      g_free (path);
    }

  return NULL;
}

/* Opens the plugin at @path once per process and returns its factory. */
static ZelCameraFactory
plugin_module_open (const gchar *path,
                    GError     **error)
{
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&loaded_modules_lock);
  GModule *module;
  gpointer factory = NULL;

  if (loaded_modules == NULL)
    loaded_modules = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);

  factory = g_hash_table_lookup (loaded_modules, path);
  if (factory != NULL)
    return (ZelCameraFactory) factory;

  module = g_module_open (path, (GModuleFlags) (G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (module == NULL)
    {
      g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_MODULE_NOT_LOADED,
                   "Could not load plugin “%s”: %s", path, g_module_error ());
      return NULL;
    }

  /* A plugin that says which interface it was built for is held to it,
   * before any of its code runs. */
  gpointer symbol = NULL;
  if (g_module_symbol (module, PLUGIN_DESCRIPTOR_SYMBOL, &symbol) && symbol != NULL)
    {
      const auto *descriptor = static_cast<const ZelPluginDescriptor *> (symbol);

      if (descriptor->api_version != ZEL_PLUGIN_API_VERSION)
        {
          g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_WRONG_VERSION,
                       "Plugin “%s” was built for version %u of zel's plugin interface; "
                       "this zel has version %u: rebuild the plugin against it",
                       path, descriptor->api_version, (guint) ZEL_PLUGIN_API_VERSION);
          g_module_close (module);
          return NULL;
        }
    }

  if (!g_module_symbol (module, PLUGIN_FACTORY_SYMBOL, &factory) || factory == NULL)
    {
      g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_NO_FACTORY,
                   "Plugin “%s” does not export " PLUGIN_FACTORY_SYMBOL "()", path);
      /* Nothing of the module has run but its constructors: unload it. */
      g_module_close (module);
      return NULL;
    }

  g_module_make_resident (module);
  g_hash_table_insert (loaded_modules, g_strdup (path), factory);
  return (ZelCameraFactory) factory;
}

/**
 * zel_plugin_manager_get_camera:
 * @manager: a plugin manager
 * @name: the camera's name, as zel_plugin_manager_get_available_cameras()
 *   lists it
 * @error: return location for a #GError
 *
 * Loads the camera's plugin from the search path and asks it for a new
 * camera. A name that is no valid camera name fails with
 * %ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME and one that no plugin in the
 * search path provides with %ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND; their
 * messages end with the available cameras whose names are near @name
 * (as "; did you mean “mock”?"), and with none available at all the
 * latter names the search path. A plugin file that does not load fails
 * with %ZEL_PLUGIN_MANAGER_ERROR_MODULE_NOT_LOADED, one without the
 * factory with %ZEL_PLUGIN_MANAGER_ERROR_NO_FACTORY, one whose descriptor
 * names another major version of the plugin interface with
 * %ZEL_PLUGIN_MANAGER_ERROR_WRONG_VERSION, and a factory that returns no
 * camera with %ZEL_PLUGIN_MANAGER_ERROR_BAD_FACTORY.
 *
 * Safe from any thread: a plugin is loaded once for the process, and
 * stays loaded. It waits only for the plugin's file to load and its
 * factory to return, which nothing cuts short.
 *
 * Returns: (transfer full): the camera, released with g_object_unref(),
 *   or %NULL with @error set
 */
ZelCamera *
zel_plugin_manager_get_camera (ZelPluginManager *manager,
                               const gchar      *name,
                               GError          **error)
{
  zel_return_val_if_fail (ZEL_IS_PLUGIN_MANAGER (manager), NULL);
  zel_return_val_if_fail (name != NULL, NULL);
  zel_return_val_if_fail (error == NULL || *error == NULL, NULL);

  if (!plugin_name_is_valid (name))
    {
      /* Quoted in the message, so cut to a readable length. */
      g_autofree gchar *valid = g_utf8_make_valid (name, -1);
      g_autofree gchar *shown = g_strdup (valid);

      if (g_utf8_strlen (valid, -1) > ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH)
        {
          g_autofree gchar *cut = g_utf8_substring (valid, 0, ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH);

          g_free (shown);
          shown = g_strconcat (cut, "…", NULL);
        }

      /* "Mock" for "mock": the camera meant, where one is near. */
      g_auto (GStrv) available = zel_plugin_manager_get_available_cameras (manager);
      g_autofree gchar *hint = zel_near_miss_hint (name, (const gchar *const *) available);

      g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME,
                   "Invalid camera name “%s”: a name has 1 to %d characters "
                   "of a-z, 0-9, “_” and “-”%s", shown, ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH, hint);
      return NULL;
    }

  g_autofree gchar *path = plugin_manager_find_module (manager, name);

  if (path == NULL)
    {
      g_auto (GStrv) available = zel_plugin_manager_get_available_cameras (manager);

      /* With no camera at all, where it looked is what helps. */
      if (available[0] == NULL)
        {
          g_autofree gchar *searched = g_strjoinv (", ", manager->search_path);

          g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND,
                       "No camera named “%s”; no camera found in %s; set " PLUGIN_PATH_VARIABLE
                       " to the directories that hold the plugins (" PLUGIN_FILE_PREFIX
                       "<name>" PLUGIN_FILE_SUFFIX ")", name, searched);
          return NULL;
        }

      g_autofree gchar *list = g_strjoinv (", ", available);
      g_autofree gchar *hint = zel_near_miss_hint (name, (const gchar *const *) available);

      g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND,
                   "No camera named “%s”; available: %s%s", name, list, hint);
      return NULL;
    }

  ZelCameraFactory factory = plugin_module_open (path, error);
  if (factory == NULL)
    return NULL;

  gpointer object = factory ();
  if (object == NULL || !G_TYPE_CHECK_INSTANCE_TYPE (object, ZEL_TYPE_CAMERA))
    {
      g_set_error (error, ZEL_PLUGIN_MANAGER_ERROR, ZEL_PLUGIN_MANAGER_ERROR_BAD_FACTORY,
                   "The factory of plugin “%s” returned %s instead of a camera", path,
                   object == NULL ? "nothing" : G_OBJECT_TYPE_NAME (object));
      if (object != NULL && G_IS_OBJECT (object))
        g_object_unref (object);
      return NULL;
    }

  return ZEL_CAMERA (object);
}
