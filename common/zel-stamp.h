/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Checks a run of frames for drops and repeats: by the running number
 * that the mock camera stamps on a frame (read with the host's
 * zel_frame_read_stamp()), or by the host's sequence numbers for frames
 * without a stamp. */

#include <zel.h>

G_BEGIN_DECLS

/* The stamp of rows @width bytes long, one after the other, of an 8-bit
 * frame: zel_frame_read_stamp() on such bytes, for tests that hold plain
 * memory. -1 when they hold no readable stamp. */
gint64   zel_stamp_read        (const guint8 *frame,
                                gsize         width,
                                gsize         height);

typedef struct
{
  guint64 frames;       /* frames added */
  gint64  first;        /* first readable number, -1 before one */
  gint64  last;         /* last readable number, -1 before one */
  guint64 dropped;      /* numbers skipped between two frames */
  guint64 repeated;     /* frames whose number was not after the last */
  guint64 unreadable;   /* frames without a readable stamp */
  guint64 incomplete;   /* frames that the camera marked incomplete */
  guint64 wraps;        /* times a looping source started over */
  gboolean by_sequence; /* numbers are sequence numbers, not stamps */
  guint64 last_id;      /* the last frame's camera frame id */
} ZelStampCheck;

void     zel_stamp_check_init  (ZelStampCheck *check);
/* Adds a stamp's number, or -1 for a frame without one. */
void     zel_stamp_check_add   (ZelStampCheck *check,
                                gint64         number);
/* Adds a frame. The first frame settles what is checked: its stamp when
 * it has one, the frames' sequence numbers otherwise. A frame whose
 * camera frame id goes back while its stamp is the first one again is a
 * source that started over, not a repeat. */
void     zel_stamp_check_add_frame (ZelStampCheck  *check,
                                    const ZelFrame *frame);
/* Whether frames were lost: dropped, repeated or unreadable. */
gboolean zel_stamp_check_lost  (const ZelStampCheck *check);
/* Some frames, none lost and none incomplete. */
gboolean zel_stamp_check_clean (const ZelStampCheck *check);
gchar   *zel_stamp_check_describe (const ZelStampCheck *check);

G_END_DECLS
