/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Camera settings as NAME=VALUE text, set through the host's
 * zel_camera_set_from_text(), and property values as text. */

#include <zel.h>

#include "zel-value-text.h"

G_BEGIN_DECLS

/* Sets one "NAME=VALUE"; @name, if given, receives NAME. */
gboolean  zel_camera_apply_setting (ZelCamera    *camera,
                                    const gchar  *setting,
                                    gchar       **name,
                                    GError      **error);

/* The same for each of the NAME=VALUE pairs in @settings, separated by
 * spaces or commas, in order; stops at the first that fails. */
gboolean  zel_camera_apply_settings (ZelCamera   *camera,
                                     const gchar *settings,
                                     GError     **error);

G_END_DECLS
