/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Property values as a user reads and types them, and camera properties
 * set from text the way zel-grab --set does. */

#include <zel.h>

G_BEGIN_DECLS

gchar    *zel_value_to_text        (const GValue *value);
gchar    *zel_param_spec_range     (GParamSpec   *pspec);
gboolean  zel_value_from_text      (GParamSpec   *pspec,
                                    const gchar  *text,
                                    GValue       *value,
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

/* The property @name of @camera that can be set, or NULL with the
 * message of an unknown or read-only property. */
GParamSpec *zel_camera_find_settable (ZelCamera   *camera,
                                      const gchar *name,
                                      GError     **error);

/* Sets property @name of @camera from @text, checked against its pspec.
 * Fails, with the value kept, when the property is read-only or the
 * camera does not take the value (it warns on the calling thread, or
 * reads back another). Other threads' messages are left alone. */
gboolean  zel_camera_set_from_text (ZelCamera    *camera,
                                    const gchar  *name,
                                    const gchar  *text,
                                    GError      **error);

/* The same for a value of @pspec's type (from zel_camera_find_settable()),
 * with the same checks and messages, the value shown as text. */
gboolean  zel_camera_set_value     (ZelCamera    *camera,
                                    GParamSpec   *pspec,
                                    const GValue *value,
                                    GError      **error);

/* The same for one "NAME=VALUE"; @name, if given, receives NAME. */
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
