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

/* A decimal number as people type it: digits with an optional sign,
 * fraction and exponent; no hexadecimal, infinity or NaN. */
gboolean  zel_parse_decimal        (const gchar  *text,
                                    gdouble      *number);

/* @text made fit to quote in a one-line message: valid UTF-8, control
 * characters escaped, at most @max_chars characters, then "…". */
gchar    *zel_text_shown           (const gchar  *text,
                                    gsize         max_chars);

/* Most characters a message quotes of a name or value that a user typed. */
#define ZEL_SHOWN_MAX_CHARS 80

G_END_DECLS
