#pragma once

/* Property values as a user reads and types them. */

#include <glib-object.h>

G_BEGIN_DECLS

gchar    *zel_value_to_text        (const GValue *value);
gchar    *zel_param_spec_range     (GParamSpec   *pspec);
gboolean  zel_value_from_text      (GParamSpec   *pspec,
                                    const gchar  *text,
                                    GValue       *value,
                                    GError      **error);

G_END_DECLS
