/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-image-file.h"

#include "zel-values.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

// Settles how image files are named, opened, checked and described, for PGM and TIFF alike. A
// reader opens a regular file and gets its stamp, then either parses the PGM header from bytes in
// memory or opens a TIFF handle and checks each page before taking pixels. A writer chooses the
// format, then takes the PGM header text or sets the TIFF fields of each page. Failures come back
// as a reason in words for the caller to show. The one state shared between calls is the libtiff
// tag extender, to be registered before opening the handles that need its tags.
bool
zel_image_format_choose (const std::string &path,
                         const char        *format_name,
                         ZelImageFormat    *format,
                         GError           **error)
{
  if (format_name != NULL)
    {
      // A given name decides alone: an unknown one is refused and does not fall back to the path's
      // ending. The match is exact, so "TIFF" is refused here although the ending ".TIFF" is taken
      // below.
      if (g_str_equal (format_name, "tiff") || g_str_equal (format_name, "pgm") ||
          g_str_equal (format_name, "png"))
        {
          *format = g_str_equal (format_name, "tiff")  ? ZelImageFormat::TIFF
                    : g_str_equal (format_name, "pgm") ? ZelImageFormat::PGM
                                                       : ZelImageFormat::PNG;
          return true;
        }

      g_autofree gchar *shown = zel_text_shown (format_name, ZEL_SHOWN_MAX_CHARS);
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "--format “%s”: expected tiff, pgm or png", shown);
      return false;
    }

  g_autofree gchar *lower = g_ascii_strdown (path.c_str (), -1);
  if (g_str_has_suffix (lower, ".tif") || g_str_has_suffix (lower, ".tiff"))
    *format = ZelImageFormat::TIFF;
  else if (g_str_has_suffix (lower, ".pgm"))
    *format = ZelImageFormat::PGM;
  else if (g_str_has_suffix (lower, ".png"))
    *format = ZelImageFormat::PNG;
  else
    {
      // A file name need not be UTF-8, but an error message must be, hence the display name.
      g_autofree gchar *display = g_filename_display_name (path.c_str ());
      g_autofree gchar *shown = zel_text_shown (display, 4 * ZEL_SHOWN_MAX_CHARS);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "output “%s”: unknown format, use a name ending in .tif, .tiff, .pgm or .png, "
                   "or --format", shown);
      return false;
    }
  return true;
}

static void
stamp_from_stat (const struct stat &status,
                 ZelFileStamp      *stamp)
{
  stamp->size = (guint64) status.st_size;
  // The seconds are widened before the multiplication, so it runs in 64 bits: 2 s and 5 ns give
  // 2000000005. Keeping the nanoseconds tells apart two writes within one second.
  stamp->mtime_ns = (gint64) status.st_mtim.tv_sec * G_GINT64_CONSTANT (1000000000) +
                    status.st_mtim.tv_nsec;
  stamp->inode = (guint64) status.st_ino;
  // An inode number is unique only within its device, so both are kept.
  stamp->device = (guint64) status.st_dev;
}

int
zel_image_open_regular (const std::string &path,
                        ZelFileStamp      *stamp,
                        std::string       *reason,
                        int               *open_errno)
{
  /* Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if
   * none comes; with it, the open returns and the check below refuses.
   * The flag stays: it changes nothing for a regular file's reads, and
   * clearing it took two more system calls a file. */
  int fd = g_open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  // Zeroed so that after a failed fstat() the S_ISDIR test below reads a defined mode and the
  // reason becomes "not a regular file".
  struct stat status = {};

  if (open_errno != nullptr)
    *open_errno = fd < 0 ? errno : 0;
  if (fd < 0)
    {
      *reason = g_strerror (errno);
      return -1;
    }
  // Checks the descriptor, not the path, so the file tested and stamped is the one that was
  // opened, even if the path is replaced meanwhile. A folder gets this far because it can be
  // opened read-only.
  if (fstat (fd, &status) != 0 || !S_ISREG (status.st_mode))
    {
      *reason = S_ISDIR (status.st_mode) ? "a folder, not a file" : "not a regular file";
      close (fd);
      return -1;
    }
  stamp_from_stat (status, stamp);
  return fd;
}

// Looks at the path without opening it, and takes any type of file. Compared with the stamp of an
// open descriptor, it shows whether the path now leads to another or a changed file.
bool
zel_image_stamp (const std::string &path,
                 ZelFileStamp      *stamp,
                 std::string       *reason)
{
  struct stat status;

  if (stat (path.c_str (), &status) != 0)
    {
      *reason = g_strerror (errno);
      return false;
    }
  stamp_from_stat (status, stamp);
  return true;
}

/* The next field of a PGM header at @at: white space and comments are
 * skipped (a comment runs from "#" to the end of its line), then digits.
 * Returns where the digits end, or NULL when the bytes ran out. */
static const guint8 *
pgm_field (const guint8 *at,
           const guint8 *end,
           guint64      *number,
           bool         *digits)
{
  // The inner loop stops at the line's end without taking it; the outer loop then skips it as
  // white space. So "# a", a newline and "640 " give 640.
  while (at < end && (zel_pgm_is_space (*at) || *at == '#'))
    {
      if (*at == '#')
        while (at < end && *at != '\n' && *at != '\r')
          at++;
      else
        at++;
    }

  *number = 0;
  *digits = false;
  for (; at < end && g_ascii_isdigit (*at); at++)
    {
      *digits = true;
      // Once the number passes 32 bits, further digits are read but not added, so it cannot
      // overflow 64 bits. It stays far above every limit the caller checks and is still refused.
      if (*number <= G_MAXUINT32)
        *number = *number * 10 + (guint64) (*at - '0');
    }
  // Digits that touch the end of the bytes are not a finished field: "64" may go on as "640" in
  // the next bytes.
  return at < end ? at : NULL;
}

ZelPgmParse
zel_pgm_parse_header (const guint8 *data,
                      gsize         length,
                      bool          at_end,
                      ZelPgmHeader *header,
                      std::string  *reason)
{
  const guint8 *end = data + length;
  // Running out of bytes means MORE while others may follow, and BROKEN once none can. The reason
  // is set only in the second case.
  const auto more = [&] (const char *what) {
    if (!at_end)
      return ZelPgmParse::MORE;
    *reason = what;
    return ZelPgmParse::BROKEN;
  };

  // Too short to hold the magic number and its separator. A lone "P" or "P5" may still become a
  // PGM, so it asks for more unless the data ends here.
  if (length < 3)
    {
      if (length == 0 || data[0] != 'P' || (length == 2 && data[1] != '5'))
        return ZelPgmParse::NOT_PGM;
      return at_end ? ZelPgmParse::NOT_PGM : ZelPgmParse::MORE;
    }
  /* "P54 3 255" is not a PGM of 4 × 3: the magic number ends in white
   * space, as the fields after it do. */
  if (data[0] != 'P' || data[1] != '5' || !(zel_pgm_is_space (data[2]) || data[2] == '#'))
    return ZelPgmParse::NOT_PGM;

  // Starts at the byte after "P5", not past it, so that a "#" there is skipped as a whole comment.
  const guint8 *at = data + 2;
  guint64 fields[3];
  static const char *const names[] = { "width", "height", "maxval" };

  for (guint i = 0; i < 3; i++)
    {
      bool digits = false;

      at = pgm_field (at, end, &fields[i], &digits);
      if (at == NULL)
        return more ("the header ends before its last field");
      if (!digits)
        {
          *reason = std::string ("the ") + names[i] + " is not a number";
          return ZelPgmParse::BROKEN;
        }
      // The byte at the end of the digits must separate the fields: "640x480" is refused at the
      // "x". It is not consumed, so the next field, or the end of the header, still sees it.
      if (!zel_pgm_is_space (*at) && *at != '#')
        {
          *reason = std::string ("the ") + names[i] + " is followed by neither white space nor a comment";
          return ZelPgmParse::BROKEN;
        }
    }

  /* Exactly one white-space byte ends the header; a comment there runs
   * to its line's end, which is that byte. */
  if (*at == '#')
    {
      while (at < end && *at != '\n' && *at != '\r')
        at++;
      if (at == end)
        return more ("the header's last comment does not end");
    }
  // Takes one byte only, because the samples start right after it and the first may itself have
  // the value of a space or newline. For "P5\n4 3\n255\n" the header's length becomes 11.
  at++;

  // Checked while the fields are still 64 bits wide; narrowed first, a huge number could wrap
  // round into the valid range. The header is written only after all checks pass.
  if (fields[0] == 0 || fields[1] == 0 || fields[0] > ZEL_IMAGE_MAX_SIDE ||
      fields[1] > ZEL_IMAGE_MAX_SIDE)
    {
      g_autofree gchar *text = g_strdup_printf ("its size %" G_GUINT64_FORMAT " × %" G_GUINT64_FORMAT
                                                " is outside 1 to %u a side", fields[0],
                                                fields[1], ZEL_IMAGE_MAX_SIDE);
      *reason = text;
      return ZelPgmParse::BROKEN;
    }
  if (fields[2] == 0 || fields[2] > 65535)
    {
      *reason = "its maxval is outside 1 to 65535";
      return ZelPgmParse::BROKEN;
    }

  header->width = (guint) fields[0];
  header->height = (guint) fields[1];
  header->maxval = (guint) fields[2];
  header->length = (gsize) (at - data);
  return ZelPgmParse::COMPLETE;
}

std::string
zel_pgm_header_text (guint width,
                     guint height,
                     guint bytes_per_pixel)
{
  // The maxval carries the sample size: 255 reads back as one byte a pixel, 65535 as two.
  g_autofree gchar *text = g_strdup_printf ("P5\n%u %u\n%u\n", width, height,
                                            bytes_per_pixel == 1 ? 255 : 65535);
  return text;
}

static int
on_tiff_message (TIFF       *tiff,
                 void       *user_data,
                 const char *module,
                 const char *format,
                 va_list     args)
{
  (void) tiff;
  (void) module;
  auto *message = static_cast<std::string *> (user_data);

  // Only the first message is kept, so the caller must empty the string to catch a later one.
  // Without a string, as for warnings, the message is dropped.
  if (message != nullptr && message->empty ())
    {
      g_autofree gchar *text = g_strdup_vprintf (format, args);
      *message = text;
    }
  // Nonzero tells libtiff that the message is dealt with, so its global handler, which prints to
  // stderr, is not called.
  return 1;
}

TIFF *
zel_tiff_open_client (const char     *name,
                      const char     *mode,
                      thandle_t       handle,
                      TIFFReadWriteProc read,
                      TIFFReadWriteProc write,
                      TIFFSeekProc    seek,
                      TIFFCloseProc   close_handle,
                      TIFFSizeProc    size,
                      std::string    *message)
{
  // The handlers and the limit are set for this handle alone, not for the process, so each handle
  // can report into its own string.
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc ();

  TIFFOpenOptionsSetErrorHandlerExtR (options, on_tiff_message, message);
  TIFFOpenOptionsSetWarningHandlerExtR (options, on_tiff_message, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc (options, (tmsize_t) ZEL_TIFF_MAX_SINGLE_ALLOCATION);
  // The two NULLs are the mapping procs: the file is not mapped, and its bytes come through the
  // read proc. The mode is passed on as given, so a caller who wants strips left whole adds "c".
  TIFF *tiff = TIFFClientOpenExt (name, mode, handle, read, write, seek, close_handle, size,
                                  NULL, NULL, options);
  TIFFOpenOptionsFree (options);
  return tiff;
}

TIFF *
zel_tiff_open_fd (int          fd,
                  const char  *name,
                  const char  *mode,
                  std::string *message)
{
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc ();
  std::string full_mode = mode;

  TIFFOpenOptionsSetErrorHandlerExtR (options, on_tiff_message, message);
  TIFFOpenOptionsSetWarningHandlerExtR (options, on_tiff_message, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc (options, (tmsize_t) ZEL_TIFF_MAX_SINGLE_ALLOCATION);
  // "m" turns memory mapping off and "c" strip chopping. Chopped strips would also alter the strip
  // tables that zel_tiff_page_read() examines.
  if (full_mode[0] == 'r')
    full_mode += "mc";
  TIFF *tiff = TIFFFdOpenExt (fd, name, full_mode.c_str (), options);
  TIFFOpenOptionsFree (options);
  return tiff;
}

bool
zel_tiff_page_read (TIFF        *tiff,
                    guint64      file_size,
                    ZelTiffPage *page,
                    std::string *reason)
{
  // A plain TIFFGetField() leaves its variable alone when the tag is absent, so these values stand
  // in: a missing width stays 0 and is refused below as "without pixels", and a missing
  // photometric counts as MinIsBlack.
  guint32 width = 0, height = 0, rows_per_strip = 0;
  guint16 bits = 1, samples = 1, compression = COMPRESSION_NONE;
  guint16 photometric = PHOTOMETRIC_MINISBLACK;

  TIFFGetField (tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField (tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted (tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted (tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted (tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField (tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted (tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);

  g_autofree gchar *text = NULL;
  // The first test that fails gives the reason. Everything after this chain relies on it: one
  // sample a pixel, 8 or 16 bits, strips, and sides from 1 to the limit.
  if (samples != 1 || (photometric != PHOTOMETRIC_MINISBLACK &&
                       photometric != PHOTOMETRIC_MINISWHITE))
    text = g_strdup_printf ("colour (%u samples per pixel); greyscale is replayed", samples);
  else if (bits != 8 && bits != 16)
    text = g_strdup_printf ("%u bits per pixel; 8 or 16 are replayed", bits);
  else if (TIFFIsTiled (tiff))
    text = g_strdup ("tiled; pages of strips are replayed");
  else if (compression != COMPRESSION_NONE && !TIFFIsCODECConfigured (compression))
    text = g_strdup_printf ("compressed with scheme %u, which libtiff cannot read", compression);
  else if (width == 0 || height == 0)
    text = g_strdup ("without pixels");
  else if (width > ZEL_IMAGE_MAX_SIDE || height > ZEL_IMAGE_MAX_SIDE)
    text = g_strdup_printf ("%u × %u pixels, above %u a side", width, height, ZEL_IMAGE_MAX_SIDE);
  if (text != NULL)
    {
      *reason = text;
      return false;
    }

  page->width = width;
  page->height = height;
  page->bytes_per_pixel = bits / 8;
  page->min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
  // Matters to whoever reads the bytes directly; where libtiff decodes the page, it swaps the
  // samples itself.
  page->byte_swapped = bits == 16 && TIFFIsByteSwapped (tiff);
  page->contiguous = false;
  page->offset = 0;
  // The checks below work out a strip's length from its rows, which holds only for uncompressed
  // data. A compressed page keeps contiguous false and goes through the decoder.
  if (compression != COMPRESSION_NONE)
    return true;

  guint64 *offsets = nullptr, *counts = nullptr;
  const guint32 strips = TIFFNumberOfStrips (tiff);
  // In 64 bits because the largest page, 2^20 a side at two bytes a pixel, takes 2^41 bytes.
  const guint64 row_bytes = (guint64) width * page->bytes_per_pixel;

  // Without the tag, libtiff's default is the largest 32-bit number, meaning one strip for the
  // whole page. Cut to the height, it can be used in the sums below.
  if (rows_per_strip == 0 || rows_per_strip > height)
    rows_per_strip = height;
  // The arrays belong to libtiff and are not freed here. The strips must cover all rows: a height
  // of 10 at 4 rows a strip needs 3 strips.
  if (!TIFFGetField (tiff, TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField (tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      (guint64) strips * rows_per_strip < height)
    {
      *reason = "it does not say where all its pixels are";
      return false;
    }

  bool contiguous = true;
  for (guint32 s = 0; s < strips; s++)
    {
      // The last strip may be short: 10 rows at 4 a strip start at 0, 4 and 8 and hold 4, 4 and 2.
      // The cap at the height keeps the subtraction below from going under zero.
      const guint32 first_row = (guint32) MIN ((guint64) s * rows_per_strip, (guint64) height);
      const guint64 length = (guint64) MIN (rows_per_strip, height - first_row) * row_bytes;

      if (length == 0)
        break;
      // Subtracts from the file size, after checking the offset against it, because offset plus
      // length could overflow with values taken from the file. A strip may claim more bytes than
      // its rows need.
      if (counts[s] < length || offsets[s] > file_size || length > file_size - offsets[s])
        {
          *reason = "truncated: it ends past the file's end";
          return false;
        }
      // Each strip before the last is full, so the next must start one full strip further. With
      // rows of 100 bytes and 4 rows a strip, offsets 8, 408 and 808 are contiguous. A gap is no
      // error; it only leaves the page to libtiff.
      if (s > 0 && offsets[s] != offsets[s - 1] + (guint64) rows_per_strip * row_bytes)
        contiguous = false;
    }
  page->contiguous = contiguous;
  // There is at least one strip, since the strips cover a height above 0. The offset locates the
  // whole page only when contiguous is true.
  page->offset = offsets[0];
  return true;
}

// To be called for every page before its pixels are written, as libtiff starts each new directory
// with its fields cleared.
void
zel_tiff_page_write_fields (TIFF  *tiff,
                            guint  width,
                            guint  height,
                            guint  bytes_per_pixel)
{
  TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8 * bytes_per_pixel);
  TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField (tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField (tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  /* One strip a page: a frame is one write (libtiff writes an
   * uncompressed strip straight from the caller's bytes) and one entry of
   * the strip tables, where strips of 8 kB made a write and a seek every
   * few rows. Readers that want smaller pieces chop it themselves
   * (libtiff does by default); the replay camera reads a frame in one
   * go. */
  TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField (tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
}

// The extender that was set before ours, or NULL. libtiff holds only one, so ours has to call it.
static TIFFExtendProc parent_extender = NULL;

static void
extend_with_imagej_tags (TIFF *tiff)
{
  // Both tags take a variable count, passed as a 32-bit number ahead of the data pointer in
  // TIFFSetField() and TIFFGetField().
  static const TIFFFieldInfo fields[] = {
    { (ttag_t) ZEL_TIFFTAG_IMAGEJ_META_DATA_BYTE_COUNTS, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG,
      FIELD_CUSTOM, TRUE, TRUE, (char *) "IJMetadataByteCounts" },
    { (ttag_t) ZEL_TIFFTAG_IMAGEJ_META_DATA, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_BYTE,
      FIELD_CUSTOM, TRUE, TRUE, (char *) "IJMetadata" },
  };

  TIFFMergeFieldInfo (tiff, fields, G_N_ELEMENTS (fields));
  if (parent_extender != NULL)
    parent_extender (tiff);
}

void
zel_tiff_register_imagej_tags (void)
{
  static gsize registered = 0;

  // Must run once only, also across threads: a second registration would get our own extender back
  // as the parent, and it would then call itself without end.
  if (g_once_init_enter (&registered))
    {
      parent_extender = TIFFSetTagExtender (extend_with_imagej_tags);
      g_once_init_leave (&registered, 1);
    }
}
