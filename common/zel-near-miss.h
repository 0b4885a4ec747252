/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Near misses: the known names that a mistyped one was probably meant to
 * be, for the "did you mean" of a refusal. The host's plugin manager and
 * settings calls and the tools share these; in the host they stay
 * hidden. */

#include <glib.h>

G_BEGIN_DECLS

#pragma GCC visibility push(hidden)

/* Most names that a refusal suggests. */
#define ZEL_NEAR_MISS_MAX_NAMES 3

/* How far apart @a and @b are: the number of characters inserted, removed,
 * replaced or swapped with their neighbour that turns one into the other
 * (optimal string alignment), with case and the difference between “_” and
 * “-” ignored. Texts that are not valid UTF-8 are compared as
 * g_utf8_make_valid() makes them. */
guint   zel_near_miss_distance (const gchar        *a,
                                const gchar        *b);

/* The names of @candidates that are near @typed, nearest first (those as
 * near in the order of @candidates), at most @max_names of them, each
 * once: a name is near when zel_near_miss_distance() is at most
 * (n + 1) / 4, n being the length of the longer of the two (none for 1
 * or 2 characters, so only case and “_” against “-”; one change for 3 to
 * 6; two for 7 to 10, …). Empty @typed has none, nor text longer than
 * 256 characters. Returns a NULL-terminated array, empty
 * when none is near; free it with g_strfreev(). */
gchar **zel_near_misses        (const gchar        *typed,
                                const gchar *const *candidates,
                                guint               max_names);

/* What a refusal appends for @names: "; did you mean “a”?",
 * "; did you mean “a” or “b”?" or "; did you mean “a”, “b” or “c”?", and
 * "" for none. Free with g_free(). */
gchar  *zel_did_you_mean       (const gchar *const *names);

/* zel_did_you_mean() of zel_near_misses() of @typed, at most
 * ZEL_NEAR_MISS_MAX_NAMES. */
gchar  *zel_near_miss_hint     (const gchar        *typed,
                                const gchar *const *candidates);

#pragma GCC visibility pop

G_END_DECLS
