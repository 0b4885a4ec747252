/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Property values as a user reads and types them. The host's settings
 * calls and the tools share these; in the host they stay hidden. */

#include <glib-object.h>

G_BEGIN_DECLS

#pragma GCC visibility push(hidden)

gchar    *zel_value_to_text        (const GValue *value);
gchar    *zel_param_spec_range     (GParamSpec   *pspec);

/* Converts @text to @pspec's value type and checks it against the
 * pspec's range; @value is initialised on success only. Refusals are
 * G_OPTION_ERROR_BAD_VALUE. */
gboolean  zel_value_from_text      (GParamSpec   *pspec,
                                    const gchar  *text,
                                    GValue       *value,
                                    GError      **error);

/* Whether @value, of @pspec's type, lies in its range; @text names it in
 * the message. */
gboolean  zel_value_check_range    (GParamSpec   *pspec,
                                    const GValue *value,
                                    const gchar  *text,
                                    GError      **error);

/* Always FALSE, with the message for @text that is no value of @pspec's
 * type. */
gboolean  zel_value_refuse         (GParamSpec   *pspec,
                                    const gchar  *text,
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

/* The property @name of @object that can be set, or NULL with the
 * message of an unknown or read-only property. */
GParamSpec *zel_find_settable_property (GObject     *object,
                                        const gchar *name,
                                        GError     **error);

#pragma GCC visibility pop

G_END_DECLS
