/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The fuzz target over the frame calls. LLVMFuzzerTestOneInput() decodes
 * its input into a frame description (format, width, height, stride,
 * place, size, and memory of a size of its own that the data points into,
 * at an offset that may be odd) and runs every call that takes a frame
 * on it: zel_frame_new_wrapped() of it as a layout, and, written into the
 * fields of a transient frame, zel_frame_read_stamp(), zel_frame_copy(),
 * zel_frame_keep() (a copy of a transient frame, a reference to the copy)
 * and zel_frame_unref(), zel_frame_get_data(), zel_frame_get_row_size(),
 * zel_frame_is_complete(), zel_pixel_format_get_row_size(),
 * zel_frame_layout_init() and the image writer's frame entry point. Each
 * answer is checked against what the description allows, worked out here
 * in 128-bit arithmetic: a frame whose rows lie within its bytes is
 * taken, any other refused with one critical of the call or an error. */

#include "fuzz-frames.h"

#include <zel-camera-plugin.h>

#include "zel-image-writer.h"
#include "zel-stamp-font.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__extension__ typedef unsigned __int128 Wide;

FuzzTally fuzz_tally;

/* ---- The library's criticals ---- */

static guint64 n_criticals;
static gchar last_critical[512];

static void
count_critical (const gchar   *domain,
                GLogLevelFlags level,
                const gchar   *message,
                gpointer       data)
{
  (void) domain;
  (void) data;
  if ((level & G_LOG_LEVEL_MASK) != G_LOG_LEVEL_CRITICAL)
    {
      fprintf (stderr, "fuzz-frames: an unexpected message: %s\n", message);
      abort ();
    }
  n_criticals++;
  g_strlcpy (last_critical, message, sizeof last_critical);
}

void
fuzz_frames_init (void)
{
  /* Criticals are counted, not fatal; any warning is a failure. */
  g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  g_log_set_handler (NULL, (GLogLevelFlags) (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                             G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                     count_critical, NULL);
}

#define FUZZ_CHECK(condition) \
  G_STMT_START { \
    if (G_UNLIKELY (!(condition))) \
      fuzz_fail (__LINE__, #condition, description); \
  } G_STMT_END

[[noreturn]] static void
fuzz_fail (int                    line,
           const char            *condition,
           const FuzzDescription &d)
{
  fprintf (stderr,
           "fuzz-frames.cpp:%d: %s fails for format %d, %u x %u at %u,%u, stride %" G_GSIZE_FORMAT
           ", size %" G_GSIZE_FORMAT " at offset %" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT
           " bytes%s, stamp %" G_GINT64_FORMAT ", writer %u (%u x %u, %u bytes); last critical: %s\n",
           line, condition, (int) d.format, d.width, d.height, d.x, d.y, d.stride, d.size, d.offset,
           d.memory, d.has_data ? "" : " (no data)", d.stamp, d.writer, d.writer_width,
           d.writer_height, d.writer_bytes, last_critical);
  abort ();
}

/* Whether exactly one critical came since @before, from @function. */
static bool
one_critical_of (guint64     before,
                 const char *function)
{
  return n_criticals == before + 1 && g_str_has_prefix (last_critical, function) &&
         last_critical[strlen (function)] == ':';
}

/* ---- What a description allows ---- */

static guint
bits_per_pixel (ZelPixelFormat format)
{
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_MONO16:
    case ZEL_PIXEL_FORMAT_BAYER_GR16:
    case ZEL_PIXEL_FORMAT_BAYER_RG16:
    case ZEL_PIXEL_FORMAT_BAYER_GB16:
    case ZEL_PIXEL_FORMAT_BAYER_BG16:
      return 16;
    case ZEL_PIXEL_FORMAT_MONO12_PACKED:
    case ZEL_PIXEL_FORMAT_MONO10_PACKED:
      return 12;
    case ZEL_PIXEL_FORMAT_RGB8:
    case ZEL_PIXEL_FORMAT_BGR8:
      return 24;
    default:
      return 8;   /* the eight-bit formats, and values no format has */
    }
}

static Wide
row_bytes (ZelPixelFormat format,
           guint          width)
{
  return ((Wide) width * bits_per_pixel (format) + 7) / 8;
}

/* From the first byte of the top row to the end of the last: 0 without
 * rows. */
static Wide
extent (ZelPixelFormat format,
        guint          width,
        guint          height,
        gsize          stride)
{
  return height == 0 ? 0 : (Wide) (height - 1) * stride + row_bytes (format, width);
}

/* The rows lie within the size, each at least a row after the one
 * before. */
static bool
rows_fit (const FuzzDescription &d)
{
  const Wide row = row_bytes (d.format, d.width);

  return d.height == 0 ||
         ((d.height == 1 || d.stride >= row) && extent (d.format, d.width, d.height, d.stride) <= d.size);
}

/* Where the stamp lies: a frame of 8 or 16 bits from at most row and
 * column 10 to at least row 15 and column 49, with the stamp's rows
 * within its size. */
static bool
stamp_place_fits (const FuzzDescription &d)
{
  if (!d.has_data || (d.format != ZEL_PIXEL_FORMAT_MONO8 && d.format != ZEL_PIXEL_FORMAT_MONO16) ||
      d.x > ZEL_STAMP_COLUMN || d.y > ZEL_STAMP_ROW ||
      (guint64) d.x + d.width < ZEL_STAMP_END_COLUMN || (guint64) d.y + d.height < ZEL_STAMP_END_ROW)
    return false;

  const guint bytes = bits_per_pixel (d.format) / 8;
  const Wide needed = (Wide) (ZEL_STAMP_END_ROW - 1 - d.y) * d.stride +
                      (Wide) (ZEL_STAMP_END_COLUMN - d.x) * bytes;
  return needed <= d.size;
}

/* Draws @d's stamp, when it has one and its rows do not overlap; whether
 * it did. */
static bool
draw_stamp (const FuzzDescription &d,
            guint8                *data)
{
  const guint bytes = bits_per_pixel (d.format) / 8;

  if (d.stamp < 0 || !stamp_place_fits (d) ||
      d.stride < (gsize) (ZEL_STAMP_END_COLUMN - d.x) * bytes)
    return false;

  guint32 remainder = (guint32) (d.stamp % ZEL_STAMP_MODULUS), divisor = ZEL_STAMP_MODULUS / 10;
  for (guint position = 0; position < ZEL_STAMP_DIGITS; position++)
    {
      const ZelStampGlyph &glyph = zel_stamp_font[remainder / divisor];

      remainder %= divisor;
      divisor /= 10;
      for (guint r = 0; r < ZEL_STAMP_GLYPH_HEIGHT; r++)
        for (guint c = 0; c < ZEL_STAMP_GLYPH_WIDTH; c++)
          {
            const guint column = ZEL_STAMP_COLUMN + position * ZEL_STAMP_GLYPH_PITCH + c;
            guint8 *pixel = data + (gsize) (ZEL_STAMP_ROW + r - d.y) * d.stride +
                            (gsize) (column - d.x) * bytes;

            memset (pixel, glyph[r * ZEL_STAMP_GLYPH_WIDTH + c], bytes);
          }
    }
  return true;
}

/* ---- The calls ---- */

/* How the samples of @format lie, as the writer takes them. */
static FrameColour
colour_of (ZelPixelFormat format)
{
  return format == ZEL_PIXEL_FORMAT_RGB8 ? FrameColour::RGB
       : format == ZEL_PIXEL_FORMAT_BGR8 ? FrameColour::BGR
                                         : FrameColour::GREY;
}

/* The image writer on /dev/null, as PGM (PNG for colour): the frame's own
 * format or the greyscale one the description names. */
static void
run_writer (const FuzzDescription &description,
            const ZelFrame        *frame)
{
  const FuzzDescription &d = description;
  const guint own_bytes = bits_per_pixel (d.format) / 8;
  const FrameFormat format = d.writer == 2 ? FrameFormat { d.writer_width, d.writer_height,
                                                           d.writer_bytes }
                                           : FrameFormat { d.width, d.height, own_bytes, 0,
                                                           colour_of (d.format) };
  const bool colour = format.colour != FrameColour::GREY;
  const bool can_write = (colour ? format.bytes_per_pixel == 3
                                 : format.bytes_per_pixel == 1 || format.bytes_per_pixel == 2) &&
                         format.width >= 1 && format.height >= 1 &&
                         format.width <= ZEL_IMAGE_MAX_SIDE && format.height <= ZEL_IMAGE_MAX_SIDE;
  g_autoptr (GError) error = NULL;
  std::unique_ptr<FrameWriter> writer = FrameWriter::create ("/dev/null", colour ? "png" : "pgm",
                                                             format, 1, &error);

  FUZZ_CHECK ((writer != nullptr) == can_write);
  FUZZ_CHECK ((error == NULL) == can_write);
  if (writer == nullptr)
    {
      fuzz_tally.writers_refused++;
      return;
    }

  const bool matches = frame->width == format.width && frame->height == format.height &&
                       bits_per_pixel (frame->format) == 8 * format.bytes_per_pixel &&
                       colour_of (frame->format) == format.colour;
  const bool takes = matches && d.has_data && rows_fit (d);
  const bool written = writer->write (frame, &error);

  FUZZ_CHECK (written == takes);
  FUZZ_CHECK ((error != NULL) == !takes);
  FUZZ_CHECK (writer->frames_written () == (takes ? 1u : 0u));
  (takes ? fuzz_tally.written : fuzz_tally.writes_refused)++;
  g_clear_error (&error);
  /* A PNG without its one frame is no file. */
  FUZZ_CHECK (writer->commit (&error) == (takes || !colour));
}

void
fuzz_frames_run (const FuzzDescription &description,
                 const guint8          *content,
                 gsize                  content_size)
{
  const FuzzDescription &d = description;

  FUZZ_CHECK (d.offset <= d.memory && d.size <= d.memory - d.offset);
  FUZZ_CHECK (d.memory <= FUZZ_MAX_MEMORY);

  /* Exactly the bytes described, so that the sanitizers see any read or
   * write past them. */
  guint8 *block = (guint8 *) g_malloc (MAX (d.memory, 1));
  if (content_size == 0)
    memset (block, 0, d.memory);
  else
    {
      /* The content, then what is filled so far again, doubling. */
      gsize filled = MIN (content_size, d.memory);

      memcpy (block, content, filled);
      while (filled < d.memory)
        {
          const gsize more = MIN (filled, d.memory - filled);

          memcpy (block + filled, block, more);
          filled += more;
        }
    }
  guint8 *const data = d.has_data ? block + d.offset : NULL;
  const bool drawn = d.has_data && draw_stamp (d, data);

  const Wide row = row_bytes (d.format, d.width);
  const bool fits = rows_fit (d);

  /* A layout of no pixels in the format; the description as a layout,
   * which a frame over the data takes when its rows lie within it. */
  ZelFrameLayout none;
  {
    const guint64 before = n_criticals;

    FUZZ_CHECK (zel_frame_layout_init (&none, d.format, 0, 0));
    FUZZ_CHECK (n_criticals == before && none.format == d.format && none.size == 0);
  }
  if (d.has_data)
    {
      ZelFrameLayout described = none;
      described.width = d.width;
      described.height = d.height;
      described.stride = d.stride;
      described.size = d.size;
      described.x = d.x;
      described.y = d.y;

      const guint64 before = n_criticals;
      ZelFrame *wrapped = zel_frame_new_wrapped (&described, data, d.size, NULL, NULL);
      if (fits)
        {
          FUZZ_CHECK (wrapped != NULL && n_criticals == before);
          FUZZ_CHECK (wrapped->data == data && wrapped->size == d.size);
          FUZZ_CHECK (wrapped->width == d.width && wrapped->height == d.height);
          FUZZ_CHECK (wrapped->stride == d.stride && wrapped->x == d.x && wrapped->y == d.y);
        }
      else
        FUZZ_CHECK (wrapped == NULL && one_critical_of (before, "zel_frame_new_wrapped"));
      zel_frame_unref (wrapped);
    }

  /* The description written into the fields of a transient frame without
   * bytes, which this alone holds, as a program could write them. */
  ZelFrame *frame;
  {
    const guint64 before = n_criticals;

    frame = zel_frame_new_transient (&none, NULL, 0);
    FUZZ_CHECK (frame != NULL && n_criticals == before);
  }
  frame->width = d.width;
  frame->height = d.height;
  frame->stride = d.stride;
  frame->x = d.x;
  frame->y = d.y;
  frame->data = data;
  frame->size = d.size;
  frame->status = d.complete ? ZEL_FRAME_STATUS_COMPLETE : ZEL_FRAME_STATUS_INCOMPLETE;

  fuzz_tally.inputs++;
  (!d.has_data ? fuzz_tally.without_data : fits ? fuzz_tally.taken : fuzz_tally.refused)++;
  if (drawn)
    fuzz_tally.stamps_read++;

  /* Sizes. */
  FUZZ_CHECK (zel_pixel_format_get_bits_per_pixel (d.format) == bits_per_pixel (d.format));
  FUZZ_CHECK (zel_pixel_format_get_row_size (d.format, d.width) == row);
  FUZZ_CHECK (zel_frame_get_row_size (frame) == row);
  FUZZ_CHECK (zel_frame_is_complete (frame) == d.complete);

  /* The stamp. */
  const gint64 stamp = zel_frame_read_stamp (frame);
  if (drawn)
    FUZZ_CHECK (stamp == d.stamp);
  else if (!stamp_place_fits (d))
    FUZZ_CHECK (stamp == -1);
  else
    FUZZ_CHECK (stamp >= -1 && stamp < ZEL_STAMP_MODULUS);

  /* A copy, and a keep, which copies a transient frame; a keep of the
   * copy is the copy. Rows that do not lie within the size are refused,
   * also those of a frame without data. */
  for (bool keep : { false, true })
    {
      const guint64 before = n_criticals;
      ZelFrame *copy = keep ? zel_frame_keep (frame) : zel_frame_copy (frame);

      if (!fits)
        {
          FUZZ_CHECK (copy == NULL);
          FUZZ_CHECK (one_critical_of (before, "zel_frame_copy"));
          continue;
        }
      FUZZ_CHECK (copy != NULL && copy != frame);
      FUZZ_CHECK (n_criticals == before);
      FUZZ_CHECK (copy->width == d.width && copy->height == d.height);
      FUZZ_CHECK (copy->x == d.x && copy->y == d.y && copy->format == d.format);
      FUZZ_CHECK (copy->status == frame->status);
      FUZZ_CHECK (copy->stride == row);
      if (d.has_data && d.height > 0 && row > 0)
        {
          FUZZ_CHECK (copy->data != NULL && copy->size == row * d.height);
          for (guint y = 0; y < d.height; y++)
            FUZZ_CHECK (memcmp (copy->data + y * (gsize) row, data + y * d.stride, (gsize) row) == 0);
          /* The same pixels: the same stamp. */
          FUZZ_CHECK (zel_frame_read_stamp (copy) == stamp);
        }
      else
        FUZZ_CHECK (copy->data == NULL && copy->size == 0);

      ZelFrame *again = zel_frame_keep (copy);
      FUZZ_CHECK (again == copy && n_criticals == before);
      zel_frame_unref (again);
      zel_frame_unref (copy);
    }

  /* The bytes for bindings. */
  {
    const guint64 before = n_criticals;
    gsize size = 1;
    const guint8 *bytes = zel_frame_get_data (frame, &size);

    if (!d.has_data)
      FUZZ_CHECK (bytes == NULL && size == 0 && n_criticals == before);
    else if (!fits)
      FUZZ_CHECK (bytes == NULL && size == 0 && one_critical_of (before, "zel_frame_get_data"));
    else
      FUZZ_CHECK (bytes == data && size == d.size && n_criticals == before);
  }

  /* A layout of the same format and sides, from the start: refused
   * (FALSE, no pixels) when it takes more bytes than a gsize holds. */
  {
    const guint64 before = n_criticals;
    const Wide whole = row * d.height;
    ZelFrameLayout described;

    const bool described_fits = zel_frame_layout_init (&described, d.format, d.width, d.height);
    FUZZ_CHECK (n_criticals == before && described.format == d.format);
    FUZZ_CHECK (described.x == 0 && described.y == 0);
    if (whole <= G_MAXSIZE)
      {
        FUZZ_CHECK (described_fits);
        FUZZ_CHECK (described.width == d.width && described.height == d.height);
        FUZZ_CHECK (described.stride == row && described.size == whole);
      }
    else
      {
        FUZZ_CHECK (!described_fits);
        fuzz_tally.init_refused++;
        FUZZ_CHECK (described.width == 0 && described.height == 0);
        FUZZ_CHECK (described.stride == 0 && described.size == 0);
      }
  }

  if (d.writer != 0)
    run_writer (d, frame);

  zel_frame_unref (frame);
  g_free (block);
}

/* ---- The input ---- */

/* Reads little-endian fields from the input; past its end, zeros. */
struct Reader
{
  const guint8 *data;
  gsize size;
  gsize at = 0;

  guint64 take (guint bytes)
  {
    guint64 value = 0;

    for (guint i = 0; i < bytes; i++, at++)
      value |= (guint64) (at < size ? data[at] : 0) << (8 * i);
    return value;
  }
};

/* The most memory that a selector other than 0 makes. */
constexpr gsize GENERATED_MEMORY = (gsize) 1 << 16;

/* A count of pixels: as it is, small, near @typical, or at an edge. */
static guint
decode_count (guint   selector,
              guint32 value,
              guint   typical,
              guint   spread)
{
  switch (selector % 8)
    {
    case 0:
      return value;
    case 1:
      return value % 64;
    case 2:
      return typical + value % spread;
    case 3:
      return 0;
    case 4:
      return G_MAXUINT - value % 16;
    case 5:
      return (1u << (value % 32)) + (value >> 5) % 3 - 1;
    case 6:
      return value % 4096;
    default:
      return typical;
    }
}

/* A stride: as it is, a row or a little more, an edge, or one whose
 * product with the rows wraps. */
static gsize
decode_stride (guint   selector,
               guint64 value,
               gsize   row,
               guint   height)
{
  switch (selector % 8)
    {
    case 0:
      return value;
    case 1:
      return row + value % 4;
    case 2:
      return row;
    case 3:
      return value % 256;
    case 4:
      return G_MAXSIZE - value % 16;
    case 5:
      return ((gsize) 1 << (value % 64)) + (value >> 6) % 3 - 1;
    case 6:
      return height > 1 ? G_MAXSIZE / (height - 1) + 1 + value % 4 : value;
    default:
      return 0;
    }
}

std::vector<guint8>
fuzz_frames_encode (const FuzzDescription    &d,
                    const std::vector<guint8> &content)
{
  std::vector<guint8> bytes;
  const auto put = [&] (guint64 value, guint n) {
    for (guint i = 0; i < n; i++)
      bytes.push_back ((guint8) (value >> (8 * i)));
  };
  const bool defined = (guint) d.format <= FUZZ_LAST_FORMAT;

  put (defined ? 0 : 1, 1);
  put (defined ? (guint) d.format : (guint) d.format - (FUZZ_LAST_FORMAT + 1), 1);
  put ((d.has_data ? 0 : 1) | (d.complete ? 0 : 2) | (d.stamp >= 0 ? 4 : 0) | (d.offset & 7) << 3 |
         (d.writer == 0 ? 0 : d.writer + 1) << 6, 1);
  g_assert (bytes.size () == FUZZ_AT_WIDTH);
  for (guint value : { d.width, d.height, d.x, d.y })
    put (0, 1), put (value, 4);
  g_assert (bytes.size () == FUZZ_AT_STRIDE);
  put (0, 1), put (d.stride, 8);
  put (0, 1), put (d.memory, 4);
  put (0, 1), put (d.size, 4);
  g_assert (bytes.size () == FUZZ_AT_STAMP);
  put (d.stamp >= 0 ? (guint64) d.stamp : 0, 4);
  put (0, 1), put (d.writer_width, 4);
  put (0, 1), put (d.writer_height, 4);
  put (d.writer_bytes, 1);
  g_assert (bytes.size () == FUZZ_HEADER);
  bytes.insert (bytes.end (), content.begin (), content.end ());
  return bytes;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data,
                        size_t         size)
{
  Reader in { data, size };
  FuzzDescription d;

  /* The formats there are, and values in the type's range that none has. */
  const guint format_selector = (guint) in.take (1), format_value = (guint) in.take (1);
  d.format = format_selector % 2 == 0
               ? (ZelPixelFormat) (format_value % (FUZZ_LAST_FORMAT + 1))
               : (ZelPixelFormat) (FUZZ_LAST_FORMAT + 1 + format_value % FUZZ_UNNAMED_FORMATS);

  const guint flags = (guint) in.take (1);
  d.has_data = (flags & 1) == 0;
  d.complete = (flags & 2) == 0;
  d.offset = flags >> 3 & 7;
  d.writer = flags >> 6 < 2 ? 0 : (flags >> 6) - 1;   /* none, none, own, other */

  guint selector = (guint) in.take (1);
  d.width = decode_count (selector, (guint32) in.take (4), 40, 32);
  selector = (guint) in.take (1);
  d.height = decode_count (selector, (guint32) in.take (4), 10, 12);
  selector = (guint) in.take (1);
  d.x = decode_count (selector, (guint32) in.take (4), 0, 12);
  selector = (guint) in.take (1);
  d.y = decode_count (selector, (guint32) in.take (4), 0, 12);

  const Wide wide_row = row_bytes (d.format, d.width);
  const gsize row = wide_row <= G_MAXSIZE ? (gsize) wide_row : G_MAXSIZE;
  selector = (guint) in.take (1);
  d.stride = decode_stride (selector, in.take (8), row, d.height);

  /* The memory: as it is, the rows' own extent, a byte short of it, or
   * more. */
  const Wide rows = extent (d.format, d.width, d.height, d.stride);
  const gsize fitting = (gsize) MIN (rows, (Wide) GENERATED_MEMORY);
  selector = (guint) in.take (1);
  guint32 value = (guint32) in.take (4);
  switch (selector % 8)
    {
    case 0:
      d.memory = value <= FUZZ_MAX_MEMORY ? value : value % GENERATED_MEMORY;
      break;
    case 1:
      d.memory = d.offset + fitting;
      break;
    case 2:
      d.memory = d.offset + (fitting > 0 ? fitting - 1 : 0);
      break;
    case 3:
      d.memory = value % 4096;
      break;
    case 4:
      d.memory = 0;
      break;
    case 5:
      d.memory = d.offset + fitting + value % 8;
      break;
    default:
      d.memory = value % GENERATED_MEMORY;
      break;
    }
  d.memory = MAX (d.memory, d.offset);

  /* The size: at most the memory after the offset. */
  const gsize room = d.memory - d.offset;
  selector = (guint) in.take (1);
  value = (guint32) in.take (4);
  switch (selector % 8)
    {
    case 0:
      d.size = MIN ((gsize) value, room);
      break;
    case 1:
      d.size = MIN (fitting, room);
      break;
    case 2:
      d.size = MIN (fitting > 0 ? fitting - 1 : 0, room);
      break;
    case 3:
      d.size = 0;
      break;
    case 4:
      d.size = room - MIN ((gsize) value % 8, room);
      break;
    default:
      d.size = room;
      break;
    }

  value = (guint32) in.take (4);
  d.stamp = (flags & 4) != 0 ? (gint64) (value % ZEL_STAMP_MODULUS) : -1;

  selector = (guint) in.take (1);
  d.writer_width = decode_count (selector, (guint32) in.take (4), d.width, 2);
  selector = (guint) in.take (1);
  d.writer_height = decode_count (selector, (guint32) in.take (4), d.height, 2);
  d.writer_bytes = (guint) in.take (1) % 4;

  g_assert (in.at == FUZZ_HEADER);
  const gsize header = MIN (size, FUZZ_HEADER);
  fuzz_frames_run (d, data + header, size - header);
  return 0;
}

/* libFuzzer's start: the criticals are counted from the first input on. */
extern "C" int
LLVMFuzzerInitialize (int    *argc,
                      char ***argv)
{
  (void) argc;
  (void) argv;
  fuzz_frames_init ();
  return 0;
}
