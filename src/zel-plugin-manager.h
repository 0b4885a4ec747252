/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <glib-object.h>

#include "zel-camera.h"

G_BEGIN_DECLS

/**
 * ZelPluginManager:
 *
 * Finds camera plugins, files named `libzel<name>.so`, in the folders of
 * `ZEL_PLUGIN_PATH` and the installed plugin folder, loads them and asks
 * their factories for cameras. Every call of a manager is safe from any
 * thread; a plugin loaded by any manager stays loaded for the process.
 */
#define ZEL_TYPE_PLUGIN_MANAGER (zel_plugin_manager_get_type ())
G_DECLARE_FINAL_TYPE (ZelPluginManager, zel_plugin_manager, ZEL, PLUGIN_MANAGER, GObject)

/**
 * ZEL_PLUGIN_MANAGER_ERROR:
 *
 * Error domain of the plugin manager, with codes from
 * #ZelPluginManagerError.
 */
#define ZEL_PLUGIN_MANAGER_ERROR (zel_plugin_manager_error_quark ())

/**
 * ZelPluginManagerError:
 * @ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME: a camera name is empty, too long
 *   or holds characters other than `a-z`, `0-9`, `_` and `-`
 * @ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND: no plugin of that name is in the
 *   search path
 * @ZEL_PLUGIN_MANAGER_ERROR_MODULE_NOT_LOADED: the plugin file is not a
 *   loadable shared object
 * @ZEL_PLUGIN_MANAGER_ERROR_NO_FACTORY: the plugin does not export
 *   `zel_camera_impl_new`
 * @ZEL_PLUGIN_MANAGER_ERROR_BAD_FACTORY: the factory did not return a
 *   #ZelCamera
 * @ZEL_PLUGIN_MANAGER_ERROR_WRONG_VERSION: the plugin's descriptor names
 *   another major version of the plugin interface
 *
 * Error codes of %ZEL_PLUGIN_MANAGER_ERROR.
 */
typedef enum
{
  ZEL_PLUGIN_MANAGER_ERROR_INVALID_NAME,
  ZEL_PLUGIN_MANAGER_ERROR_NOT_FOUND,
  ZEL_PLUGIN_MANAGER_ERROR_MODULE_NOT_LOADED,
  ZEL_PLUGIN_MANAGER_ERROR_NO_FACTORY,
  ZEL_PLUGIN_MANAGER_ERROR_BAD_FACTORY,
  ZEL_PLUGIN_MANAGER_ERROR_WRONG_VERSION,
} ZelPluginManagerError;

/**
 * ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH:
 *
 * The longest camera name that the manager accepts.
 */
#define ZEL_PLUGIN_MANAGER_MAX_NAME_LENGTH 64

GQuark             zel_plugin_manager_error_quark        (void);

ZelPluginManager  *zel_plugin_manager_new                (void);
const gchar *const *zel_plugin_manager_get_search_path   (ZelPluginManager *manager);
gchar            **zel_plugin_manager_get_available_cameras (ZelPluginManager *manager);
ZelCamera         *zel_plugin_manager_get_camera         (ZelPluginManager *manager,
                                                          const gchar      *name,
                                                          GError          **error);

G_END_DECLS
