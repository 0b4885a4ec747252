/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <glib-object.h>
#include <gmodule.h>

/* A factory that returns a plain GObject. */
extern "C" G_MODULE_EXPORT gpointer zel_camera_impl_new (void);

gpointer
zel_camera_impl_new (void)
{
  return g_object_new (G_TYPE_OBJECT, NULL);
}
