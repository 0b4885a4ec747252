/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "gstzelsrc.h"

// GStreamer calls this as it loads the plugin; FALSE, when zelsrc cannot be registered, makes the
// load fail.
static gboolean
plugin_init (GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER (zelsrc, plugin);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, zel,
                   "Sources for the cameras of the zel camera library",
                   plugin_init, VERSION, "LGPL", GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
