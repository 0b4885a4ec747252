/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* The fuzz target over the frame calls: descriptions of frames, hostile
 * ones among them, built from bytes and handed to every call that takes
 * a frame, whose answers are checked against what the description
 * allows. A wrong answer aborts; a read or write outside the memory is
 * left to the sanitizers. */

#include <zel.h>

#include <stddef.h>
#include <stdint.h>

#include <vector>

/* The last pixel format there is; values past it are no format's. */
constexpr ZelPixelFormat FUZZ_LAST_FORMAT = ZEL_PIXEL_FORMAT_MONO10_PACKED;
/* How many values past it the type holds: those of its bits (0 to 15),
 * beyond which a value is no ZelPixelFormat at all. */
constexpr guint FUZZ_UNNAMED_FORMATS = 15 - FUZZ_LAST_FORMAT;
static_assert (FUZZ_UNNAMED_FORMATS > 0, "values of no format, within the type's range");

/* A frame description and the memory that it describes. */
struct FuzzDescription
{
  ZelPixelFormat format = ZEL_PIXEL_FORMAT_MONO8;
  guint width = 0, height = 0, x = 0, y = 0;
  gsize stride = 0;
  gsize memory = 0;        /* bytes of the block that the data points into */
  gsize offset = 0;        /* where the data starts in it, 0 to 7 */
  gsize size = 0;          /* the description's size; at most memory - offset */
  bool has_data = true;    /* false: data is NULL */
  bool complete = true;
  gint64 stamp = -1;       /* a number to draw where the stamp lies, or -1 */
  /* The image writer: 0 none, 1 one of the frame's own format (a PNG for
   * colour, which a PGM does not hold), 2 a greyscale one of the format
   * below. */
  guint writer = 0;
  guint writer_width = 0, writer_height = 0, writer_bytes = 0;
};

/* Where the fields of an input lie: each but the flags and the stamp a
 * selector byte, which says how the value after it is taken (0: as it
 * is), and a little-endian value. */
enum : gsize
{
  FUZZ_AT_FORMAT = 0,      /* selector, format */
  FUZZ_AT_FLAGS = 2,       /* no data, incomplete, stamp, offset (3 bits), writer (2 bits:
                            * none, none, the frame's own format, another) */
  FUZZ_AT_WIDTH = 3,
  FUZZ_AT_HEIGHT = 8,
  FUZZ_AT_X = 13,
  FUZZ_AT_Y = 18,
  FUZZ_AT_STRIDE = 23,     /* a value of 8 bytes */
  FUZZ_AT_MEMORY = 32,
  FUZZ_AT_SIZE = 37,
  FUZZ_AT_STAMP = 42,      /* a value of 4 bytes, no selector */
  FUZZ_AT_WRITER = 46,     /* width, height, then one byte of bytes a pixel */
  FUZZ_HEADER = 57,        /* the memory's content follows */
};

/* The most bytes of memory that an input describes. */
constexpr gsize FUZZ_MAX_MEMORY = (gsize) 1 << 20;

/* What the inputs so far came to: each a sign that the inputs reach the
 * case. */
struct FuzzTally
{
  guint64 inputs;
  guint64 taken;            /* rows within the bytes: copied, handed on */
  guint64 refused;          /* rows outside: refused with a critical */
  guint64 without_data;
  guint64 stamps_read;      /* a stamp drawn and read back */
  guint64 init_refused;     /* zel_frame_layout_init() of more than memory holds */
  guint64 written;          /* frames that the image writer took */
  guint64 writes_refused;   /* frames that it refused with an error */
  guint64 writers_refused;  /* formats that it cannot write */
};

extern FuzzTally fuzz_tally;

/* Quiets and counts the library's criticals; once, before any input. */
void fuzz_frames_init (void);

/* Runs every frame call on @description, its memory filled from
 * @content (repeated; zeros without it) and the stamp drawn. */
void fuzz_frames_run (const FuzzDescription &description,
                      const guint8          *content,
                      gsize                  content_size);

/* The input that LLVMFuzzerTestOneInput() decodes into @description,
 * with @content after it. */
std::vector<guint8> fuzz_frames_encode (const FuzzDescription    &description,
                                        const std::vector<guint8> &content = {});

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data,
                                       size_t         size);
