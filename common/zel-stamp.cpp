/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The stamp, drawn and read: the one place that knows its pixels. */
#include "zel-stamp.h"

#include "zel-stamp-font.h"

#include <string.h>

/* Bytes a pixel of the formats that carry a stamp, or 0. */
static guint
stamp_bytes_per_pixel (ZelPixelFormat format)
{
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_MONO8:
      return 1;
    case ZEL_PIXEL_FORMAT_MONO16:
      return 2;
    default:
      return 0;
    }
}

gboolean
zel_stamp_draw (guint8         *data,
                ZelPixelFormat  format,
                guint           width,
                guint           height,
                gsize           stride,
                guint32         number)
{
  const guint bytes = stamp_bytes_per_pixel (format);

  if (data == NULL || bytes == 0 || width < ZEL_STAMP_END_COLUMN || height < ZEL_STAMP_END_ROW ||
      stride < (gsize) width * bytes)
    return FALSE;

  guint32 divisor = ZEL_STAMP_MODULUS / 10;
  guint32 remainder = number % ZEL_STAMP_MODULUS;

  for (guint position = 0; position < ZEL_STAMP_DIGITS; position++)
    {
      const ZelStampGlyph &glyph = zel_stamp_font[remainder / divisor];
      const guint column = ZEL_STAMP_COLUMN + position * ZEL_STAMP_GLYPH_PITCH;

      remainder %= divisor;
      divisor /= 10;
      for (guint r = 0; r < ZEL_STAMP_GLYPH_HEIGHT; r++)
        {
          const guint8 *from = glyph.data () + r * ZEL_STAMP_GLYPH_WIDTH;
          guint8 *row = data + (gsize) (ZEL_STAMP_ROW + r) * stride + (gsize) column * bytes;

          if (bytes == 1)
            memcpy (row, from, ZEL_STAMP_GLYPH_WIDTH);
          else
            /* A lit 16-bit pixel is white too: 0xFFFF, in either byte order. */
            for (guint c = 0; c < ZEL_STAMP_GLYPH_WIDTH; c++)
              row[2 * c] = row[2 * c + 1] = from[c];
        }
    }
  return TRUE;
}

/* The digit whose glyph stands in the box at sensor column @column of the
 * stamp's rows, in pixels of @bytes each from @data, the pixel of sensor
 * column @x and row @y, rows @stride bytes apart; or -1. The caller
 * checked that the stamp's rows lie within the bytes. */
static gint
stamp_read_glyph (const guint8 *data,
                  guint         bytes,
                  guint         x,
                  guint         y,
                  gsize         stride,
                  guint         column)
{
  ZelStampGlyph glyph;

  for (guint r = 0; r < ZEL_STAMP_GLYPH_HEIGHT; r++)
    for (guint c = 0; c < ZEL_STAMP_GLYPH_WIDTH; c++)
      {
        const guint8 *pixel = data + (gsize) (ZEL_STAMP_ROW + r - y) * stride +
                              (gsize) (column + c - x) * bytes;
        /* A 16-bit camera's lit pixel is white too: its upper byte is full. */
        glyph[r * ZEL_STAMP_GLYPH_WIDTH + c] = pixel[bytes - 1];
        if (bytes == 2 && pixel[0] != pixel[1])
          return -1;
      }

  for (guint digit = 0; digit < zel_stamp_font.size (); digit++)
    if (glyph == zel_stamp_font[digit])
      return (gint) digit;
  return -1;
}

gint64
zel_stamp_read_frame (const ZelFrame *frame)
{
  const guint bytes = frame != NULL ? stamp_bytes_per_pixel (frame->format) : 0;

  if (bytes == 0 || frame->data == NULL ||
      frame->x > ZEL_STAMP_COLUMN || frame->y > ZEL_STAMP_ROW ||
      (guint64) frame->x + frame->width < ZEL_STAMP_END_COLUMN ||
      (guint64) frame->y + frame->height < ZEL_STAMP_END_ROW ||
      (guintptr) frame->data > G_MAXSIZE - frame->size)
    return -1;

  /* From the frame's first byte to the end of the stamp's last row. */
  gsize needed;
  if (!g_size_checked_mul (&needed, ZEL_STAMP_END_ROW - 1 - frame->y, frame->stride) ||
      !g_size_checked_add (&needed, needed, (gsize) (ZEL_STAMP_END_COLUMN - frame->x) * bytes) ||
      needed > frame->size)
    return -1;

  gint64 number = 0;
  for (guint position = 0; position < ZEL_STAMP_DIGITS; position++)
    {
      const gint digit = stamp_read_glyph (frame->data, bytes, frame->x, frame->y, frame->stride,
                                           ZEL_STAMP_COLUMN + position * ZEL_STAMP_GLYPH_PITCH);

      if (digit < 0)
        return -1;
      number = number * 10 + digit;
    }
  return number;
}

gint64
zel_stamp_read (const guint8 *frame,
                gsize         width,
                gsize         height)
{
  ZelFrame view {};
  gsize size;

  if (frame == NULL || width > G_MAXUINT || height > G_MAXUINT ||
      !g_size_checked_mul (&size, width, height))
    return -1;
  view.format = ZEL_PIXEL_FORMAT_MONO8;
  view.width = (guint) width;
  view.height = (guint) height;
  view.stride = width;
  view.size = size;
  view.data = (guint8 *) frame;
  return zel_stamp_read_frame (&view);
}
