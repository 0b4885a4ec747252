/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-stamp.h"

#include "zel-stamp-font.h"

#include <string.h>

static gint
stamp_read_glyph (const guint8 *frame,
                  gsize         width,
                  gsize         column)
{
  ZelStampGlyph glyph;

  for (guint r = 0; r < ZEL_STAMP_GLYPH_HEIGHT; r++)
    memcpy (glyph.data () + r * ZEL_STAMP_GLYPH_WIDTH,
            frame + (ZEL_STAMP_ROW + r) * width + column, ZEL_STAMP_GLYPH_WIDTH);

  for (guint digit = 0; digit < zel_stamp_font.size (); digit++)
    if (glyph == zel_stamp_font[digit])
      return (gint) digit;

  return -1;
}

gint64
zel_stamp_read (const guint8 *frame,
                gsize         width,
                gsize         height)
{
  gint64 number = 0;

  if (frame == NULL || width < ZEL_STAMP_END_COLUMN || height < ZEL_STAMP_END_ROW)
    return -1;

  for (guint position = 0; position < ZEL_STAMP_DIGITS; position++)
    {
      gint digit = stamp_read_glyph (frame, width, ZEL_STAMP_COLUMN + position * ZEL_STAMP_GLYPH_PITCH);

      if (digit < 0)
        return -1;
      number = number * 10 + digit;
    }

  return number;
}

void
zel_stamp_check_init (ZelStampCheck *check)
{
  *check = ZelStampCheck { 0, -1, -1, 0, 0, 0 };
}

void
zel_stamp_check_add (ZelStampCheck *check,
                     gint64         number)
{
  check->frames++;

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

  /* The stamp shows eight digits: after 99999999 comes 00000000. */
  const gint64 modulus = ZEL_STAMP_MODULUS;
  const gint64 expected = (check->last + 1) % modulus;
  const gint64 ahead = ((number - expected) % modulus + modulus) % modulus;

  if (ahead == 0)
    ;
  else if (ahead < modulus / 2)
    check->dropped += ahead;
  else
    {
      /* Behind the last number: a repeat, or an older frame again. */
      check->repeated++;
      return;
    }

  check->last = number;
}

gboolean
zel_stamp_check_clean (const ZelStampCheck *check)
{
  return check->frames > 0 && check->dropped == 0 && check->repeated == 0 && check->unreadable == 0;
}

gchar *
zel_stamp_check_describe (const ZelStampCheck *check)
{
  if (check->first < 0)
    return g_strdup_printf ("%" G_GUINT64_FORMAT " frames, no readable stamp", check->frames);

  return g_strdup_printf ("%" G_GUINT64_FORMAT " frames, first %08" G_GINT64_FORMAT
                          ", last %08" G_GINT64_FORMAT ": %" G_GUINT64_FORMAT " dropped, %"
                          G_GUINT64_FORMAT " repeated, %" G_GUINT64_FORMAT " unreadable",
                          check->frames, check->first, check->last, check->dropped,
                          check->repeated, check->unreadable);
}
