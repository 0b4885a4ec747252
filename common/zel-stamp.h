/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Reads back the running number that the mock camera stamps on a frame,
 * and checks a sequence of them for drops and repeats. */

#include <glib.h>

G_BEGIN_DECLS

/* Number shown by the stamp (0 to 99999999), or -1 when the stamp's boxes
 * do not hold eight glyphs of the font. */
gint64   zel_stamp_read        (const guint8 *frame,
                                gsize         width,
                                gsize         height);

typedef struct
{
  guint64 frames;       /* numbers added */
  gint64  first;        /* first readable number, -1 before one */
  gint64  last;         /* last readable number, -1 before one */
  guint64 dropped;      /* numbers skipped between two frames */
  guint64 repeated;     /* frames whose number was not after the last */
  guint64 unreadable;   /* frames without a readable stamp */
} ZelStampCheck;

void     zel_stamp_check_init  (ZelStampCheck *check);
void     zel_stamp_check_add   (ZelStampCheck *check,
                                gint64         number);
gboolean zel_stamp_check_clean (const ZelStampCheck *check);
gchar   *zel_stamp_check_describe (const ZelStampCheck *check);

G_END_DECLS
