/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The checker of a run of frames, by their stamps or sequence numbers. */
#include "zel-stamp.h"

void
zel_stamp_check_init (ZelStampCheck *check)
{
  *check = ZelStampCheck {};
  check->first = check->last = -1;
  check->last_id = ZEL_FRAME_ID_NONE;
}

/* Adds @number; @started_over says that the source went back to its
 * start, so that its first number again is a new lap. */
static void
stamp_check_number (ZelStampCheck *check,
                    gint64         number,
                    bool           started_over)
{
  if (number < 0)
    {
      check->unreadable++;
      return;
    }

  if (check->first < 0)
    {
      check->first = check->last = number;
      return;
    }

  /* How far @number is ahead of the next one expected, negative when it
   * is behind. The stamp shows eight digits: after 99999999 comes
   * 00000000. Sequence numbers do not wrap. */
  const gint64 modulus = ZEL_STAMP_MODULUS;
  const gint64 expected = check->by_sequence ? check->last + 1 : (check->last + 1) % modulus;
  gint64 ahead = number - expected;
  if (!check->by_sequence)
    {
      ahead = (ahead % modulus + modulus) % modulus;
      if (ahead >= modulus / 2)
        ahead -= modulus;
    }

  if (ahead == 0)
    ;
  else if (started_over && number == check->first)
    check->wraps++;
  else if (ahead > 0)
    check->dropped += (guint64) ahead;
  else
    {
      /* Behind the last number: a repeat, or an older frame again. */
      check->repeated++;
      return;
    }

  check->last = number;
}

void
zel_stamp_check_add (ZelStampCheck *check,
                     gint64         number)
{
  check->frames++;
  stamp_check_number (check, number, false);
}

void
zel_stamp_check_add_frame (ZelStampCheck  *check,
                           const ZelFrame *frame)
{
  const gint64 stamp =
    check->frames == 0 || !check->by_sequence ? zel_stamp_read_frame (frame) : -1;

  if (check->frames == 0)
    check->by_sequence = stamp < 0;
  check->frames++;
  if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
    check->incomplete++;

  /* A camera's own frame id that does not move on: it started again. */
  const bool started_over = frame->camera_frame_id != ZEL_FRAME_ID_NONE &&
                            check->last_id != ZEL_FRAME_ID_NONE &&
                            frame->camera_frame_id <= check->last_id;
  check->last_id = frame->camera_frame_id;

  if (check->by_sequence)
    stamp_check_number (check, (gint64) MIN (frame->sequence, (guint64) G_MAXINT64), false);
  else
    stamp_check_number (check, stamp, started_over);
}

gboolean
zel_stamp_check_lost (const ZelStampCheck *check)
{
  return check->dropped > 0 || check->repeated > 0 || check->unreadable > 0;
}

gboolean
zel_stamp_check_clean (const ZelStampCheck *check)
{
  return check->frames > 0 && !zel_stamp_check_lost (check) && check->incomplete == 0;
}

gchar *
zel_stamp_check_describe (const ZelStampCheck *check)
{
  g_autofree gchar *incomplete =
    check->incomplete > 0 ? g_strdup_printf (", %" G_GUINT64_FORMAT " incomplete", check->incomplete)
                          : g_strdup ("");

  if (check->first < 0)
    return g_strdup_printf ("%" G_GUINT64_FORMAT " frames, no readable stamp%s", check->frames,
                            incomplete);

  if (check->by_sequence)
    return g_strdup_printf ("%" G_GUINT64_FORMAT " frames by sequence number, first %" G_GINT64_FORMAT
                            ", last %" G_GINT64_FORMAT ": %" G_GUINT64_FORMAT " dropped, %"
                            G_GUINT64_FORMAT " repeated%s", check->frames, check->first,
                            check->last, check->dropped, check->repeated, incomplete);

  g_autofree gchar *wraps =
    check->wraps == 0 ? g_strdup ("")
                      : g_strdup_printf (", started over %" G_GUINT64_FORMAT " time%s", check->wraps,
                                         check->wraps == 1 ? "" : "s");
  return g_strdup_printf ("%" G_GUINT64_FORMAT " frames, first %08" G_GINT64_FORMAT
                          ", last %08" G_GINT64_FORMAT "%s: %" G_GUINT64_FORMAT " dropped, %"
                          G_GUINT64_FORMAT " repeated, %" G_GUINT64_FORMAT " unreadable%s",
                          check->frames, check->first, check->last, wraps, check->dropped,
                          check->repeated, check->unreadable, incomplete);
}
