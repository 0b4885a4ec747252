/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <glib.h>
#include <gmodule.h>

/* A factory that returns nothing. */
extern "C" G_MODULE_EXPORT gpointer zel_camera_impl_new (void);

gpointer
zel_camera_impl_new (void)
{
  return NULL;
}
