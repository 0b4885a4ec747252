/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The font of the stamp: its ten digits, 4 × 5 pixels each. The stamp's
 * module (zel-stamp.cpp) alone draws and reads them; the tests read the
 * drawing below to check frames by a means of their own. Not installed.
 */

#include "zel-stamp.h"

#include <array>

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
