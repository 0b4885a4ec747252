/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* The stamp: the running number that the mock camera draws on each frame
 * it grabs, and the replay camera with "stamp" on each frame it plays,
 * eight decimal digits 4 × 5 pixels each, from row 10 and column 10 of
 * the sensor, on 8-bit or 16-bit pixels. It is drawn and read here alone:
 * the cameras draw it, the host's zel_frame_read_stamp() reads it, and so
 * do the tools and tests. Then a checker of a run of frames for drops and
 * repeats: by their stamps, or by the host's sequence numbers for frames
 * without one. Not installed. */

#include <zel.h>

/* Where the stamp lies, in sensor pixels. */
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

G_BEGIN_DECLS

/* The host holds these three; hidden there. */
#pragma GCC visibility push(hidden)

/* Draws @number's lower eight digits, lit 0xFF (0xFFFF in 16 bits) on
 * 0x00, over the glyphs' pixels of a whole frame: @width × @height pixels
 * of @format (%ZEL_PIXEL_FORMAT_MONO8 or %ZEL_PIXEL_FORMAT_MONO16) whose
 * rows start @stride bytes apart from @data, the sensor's first pixel.
 * The gap columns between the glyphs and every other pixel keep their
 * bytes. Nothing is drawn, and false returned, for another format, a
 * frame that does not hold the stamp, or a stride shorter than a row. */
gboolean zel_stamp_draw        (guint8         *data,
                                ZelPixelFormat  format,
                                guint           width,
                                guint           height,
                                gsize           stride,
                                guint32         number);

/* The number that @frame's stamp shows, from 0 to 99999999, or -1 when it
 * holds none: what zel_frame_read_stamp() returns. Only the bytes of the
 * stamp's rows are read, from #ZelFrame.data as far as #ZelFrame.size
 * reaches; a frame of 8 or 16 bits may be a region of the sensor, its
 * rows any stride apart. A 16-bit pixel reads as the glyph's byte when
 * its two bytes are the same. */
gint64   zel_stamp_read_frame  (const ZelFrame *frame);

/* The stamp of rows @width bytes long, one after the other, of an 8-bit
 * frame: zel_frame_read_stamp() on such bytes, for tests that hold plain
 * memory. -1 when they hold no readable stamp. */
gint64   zel_stamp_read        (const guint8 *frame,
                                gsize         width,
                                gsize         height);

#pragma GCC visibility pop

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
