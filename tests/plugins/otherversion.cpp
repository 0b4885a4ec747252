/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A plugin built for a plugin interface this host does not have: its
 * factory must never run. */
#include <zel-camera-plugin.h>

#include <stdlib.h>

extern "C" G_MODULE_EXPORT const ZelPluginDescriptor zel_plugin_descriptor;
const ZelPluginDescriptor zel_plugin_descriptor = {
  ZEL_PLUGIN_API_VERSION + 1, "otherversion", "Built for the next interface", "LGPL-2.1-or-later",
  { NULL, NULL, NULL, NULL }
};

ZelCamera *
zel_camera_impl_new (void)
{
  abort ();
}
