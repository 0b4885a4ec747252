/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <gmodule.h>

/* Exports something, but not the camera factory. */
G_MODULE_EXPORT int zel_not_a_factory (void);

int
zel_not_a_factory (void)
{
  return 0;
}
