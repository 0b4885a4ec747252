/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The font and place of the running number that the mock camera stamps on
 * its frames: eight decimal digits, 4 × 5 pixels each, from row 10 and
 * column 10. Cameras that stamp frames and the readers of stamps share
 * this header; it is not installed.
 */

#include <glib.h>

#include <array>

constexpr guint ZEL_STAMP_ROW = 10;
constexpr guint ZEL_STAMP_COLUMN = 10;
constexpr guint ZEL_STAMP_DIGITS = 8;
constexpr guint ZEL_STAMP_GLYPH_WIDTH = 4;
constexpr guint ZEL_STAMP_GLYPH_HEIGHT = 5;
constexpr guint ZEL_STAMP_GLYPH_PITCH = 5;       /* glyph width plus one gap column */
constexpr guint32 ZEL_STAMP_MODULUS = 100000000; /* ten to the number of digits */

/* One past the stamp's last column and row: a frame or a region must
 * reach this far to hold the stamp. */
constexpr guint ZEL_STAMP_END_COLUMN =
  ZEL_STAMP_COLUMN + (ZEL_STAMP_DIGITS - 1) * ZEL_STAMP_GLYPH_PITCH + ZEL_STAMP_GLYPH_WIDTH;
constexpr guint ZEL_STAMP_END_ROW = ZEL_STAMP_ROW + ZEL_STAMP_GLYPH_HEIGHT;

using ZelStampGlyph = std::array<guint8, ZEL_STAMP_GLYPH_WIDTH * ZEL_STAMP_GLYPH_HEIGHT>;
using ZelStampFont = std::array<ZelStampGlyph, 10>;

/* The digits 0 to 9 side by side, one text row per glyph row: '#' is a
 * lit byte, '.' a dark one, and a space separates two glyphs. */
constexpr const char *zel_stamp_font_drawing[ZEL_STAMP_GLYPH_HEIGHT] = {
  ".##. ..#. .##. .##. #... #### .### #### .##. .##.",
  "#..# .##. #..# #..# #..# #... #... ...# #..# #..#",
  "#..# ..#. ..#. ..#. #### .##. ###. ..#. .##. .###",
  "#..# ..#. .#.. #..# ...# ...# #..# .#.. #..# ...#",
  ".##. ..#. #### .##. ...# ###. .##. #... .##. ###.",
};

/* Each glyph as bytes, row by row: 0xFF lit, 0x00 dark. */
constexpr ZelStampFont
zel_stamp_font_from_drawing (const char *const (&drawing)[ZEL_STAMP_GLYPH_HEIGHT])
{
  ZelStampFont font {};

  for (guint digit = 0; digit < font.size (); digit++)
    for (guint r = 0; r < ZEL_STAMP_GLYPH_HEIGHT; r++)
      for (guint c = 0; c < ZEL_STAMP_GLYPH_WIDTH; c++)
        font[digit][r * ZEL_STAMP_GLYPH_WIDTH + c] =
          drawing[r][digit * ZEL_STAMP_GLYPH_PITCH + c] == '#' ? 0xFF : 0x00;

  return font;
}

constexpr ZelStampFont zel_stamp_font = zel_stamp_font_from_drawing (zel_stamp_font_drawing);
