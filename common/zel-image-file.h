/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * Image files as zel writes and reads them, with one set of rules for
 * both sides, so that what zel-grab writes the replay camera reads:
 *
 * - greyscale frames of 8 or 16 bits, at most ZEL_IMAGE_MAX_SIDE a side;
 * - multi-page TIFF through libtiff (a BigTIFF when it will pass 4 GB),
 *   MinIsBlack or MinIsWhite, in strips, compressed as libtiff decodes;
 * - binary PGM (P5) as netpbm reads it: white space and comments between
 *   the fields, exactly one white-space byte after maxval (or a comment),
 *   16-bit samples most significant byte first, and several images one
 *   after the other with white space between them allowed;
 * - numbered sequences of either, named with one %d or %0Nd, starting at
 *   0 or 1 and running to the first gap.
 *
 * PNG (one frame a file, for image viewers) is written only: the replay
 * camera does not read it.
 */

#include "zel-numbered-name.h"

#include <glib.h>

#include <string>

#include <tiffio.h>

enum class ZelImageFormat
{
  TIFF,
  PGM,
  PNG,   /* written, not read */
};

/* Largest width or height of a frame, in either format. */
constexpr guint ZEL_IMAGE_MAX_SIDE = 1u << 20;
/* Longest PGM header, comments included. */
constexpr gsize ZEL_PGM_MAX_HEADER = 1u << 20;
/* Most files a numbered sequence is looked for in. */
constexpr guint ZEL_IMAGE_MAX_SEQUENCE_FILES = 10000000;
/* Most bytes libtiff may allocate at once for one file's tags: a forged
 * header then fails to open instead of taking the memory. */
constexpr gsize ZEL_TIFF_MAX_SINGLE_ALLOCATION = (gsize) 256 << 20;

/* The format @path's ending names (.tif, .tiff, .pgm, .png, in any case),
 * or @format_name's ("tiff", "pgm" or "png") when that is given; false
 * with the reason in @error. */
bool zel_image_format_choose (const std::string &path,
                              const char        *format_name,
                              ZelImageFormat    *format,
                              GError           **error);

/* What tells that a file changed: its size, modification time and inode. */
struct ZelFileStamp
{
  guint64 size = 0;
  gint64 mtime_ns = 0;
  guint64 inode = 0;
  guint64 device = 0;

  bool operator== (const ZelFileStamp &other) const
  {
    return size == other.size && mtime_ns == other.mtime_ns && inode == other.inode &&
           device == other.device;
  }
  bool operator!= (const ZelFileStamp &other) const { return !(*this == other); }
};

/* Opens @path to read, refusing at once whatever is not a regular file
 * (a FIFO is opened without waiting for its writer); -1 with the
 * reason in @reason. @stamp gets the open file's stamp; @open_errno, when
 * given, the open's errno (0 when the open itself succeeded). Two system
 * calls, open and fstat. The descriptor is O_NONBLOCK, which a regular
 * file's reads ignore. */
int zel_image_open_regular (const std::string &path,
                            ZelFileStamp      *stamp,
                            std::string       *reason,
                            int               *open_errno = nullptr);

/* The stamp of the file at @path, following links; false with the
 * reason when it cannot be read. */
bool zel_image_stamp (const std::string &path,
                      ZelFileStamp      *stamp,
                      std::string       *reason);

/* Binary PGM headers. */
struct ZelPgmHeader
{
  guint width = 0;
  guint height = 0;
  guint maxval = 0;
  gsize length = 0;   /* bytes from "P5" to the first sample */

  guint bytes_per_pixel () const { return maxval > 255 ? 2 : 1; }
};

enum class ZelPgmParse
{
  COMPLETE,   /* @header is filled in */
  MORE,       /* the header goes on past the bytes given */
  NOT_PGM,    /* not a P5 magic number followed by white space */
  BROKEN,     /* a P5 whose fields are wrong; @reason says how */
};

/* Parses the header at the start of @data, @length bytes; @at_end: no
 * bytes follow these. */
ZelPgmParse zel_pgm_parse_header (const guint8 *data,
                                  gsize         length,
                                  bool          at_end,
                                  ZelPgmHeader *header,
                                  std::string  *reason);

/* The header that zel writes, "P5\nW H\nMAXVAL\n". */
std::string zel_pgm_header_text (guint width,
                                 guint height,
                                 guint bytes_per_pixel);

/* White space as netpbm's format has it: blanks, tabs, CRs, LFs. */
static inline bool
zel_pgm_is_space (guint8 c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Opens a TIFF for @mode on the I/O procs given, with the messages as
 * zel_tiff_open_fd() keeps them. */
TIFF *zel_tiff_open_client (const char       *name,
                            const char       *mode,
                            thandle_t         handle,
                            TIFFReadWriteProc read,
                            TIFFReadWriteProc write,
                            TIFFSeekProc      seek,
                            TIFFCloseProc     close_handle,
                            TIFFSizeProc      size,
                            std::string      *message);

/* Opens a TIFF on @fd (which libtiff then owns, closing it with
 * TIFFClose) for @mode; libtiff's messages go to @message, the first
 * error kept, never to stderr. Reading turns strip chopping off: libtiff
 * would cut a frame's one strip into pieces of a few kilobytes, a read
 * each. @message must outlive the handle. */
TIFF *zel_tiff_open_fd (int          fd,
                        const char  *name,
                        const char  *mode,
                        std::string *message);

/* A TIFF page as the rules take it. */
struct ZelTiffPage
{
  guint width = 0;
  guint height = 0;
  guint bytes_per_pixel = 0;
  bool min_is_white = false;
  bool byte_swapped = false;   /* 16-bit samples in the other byte order */
  /* Uncompressed with its strips one after the other: where the pixels
   * lie, read in one go. Otherwise libtiff decodes the page. */
  bool contiguous = false;
  guint64 offset = 0;
};

/* Checks the current page of @tiff against the rules; false with the
 * reason. @file_size bounds where its pixels may lie. */
bool zel_tiff_page_read (TIFF        *tiff,
                         guint64      file_size,
                         ZelTiffPage *page,
                         std::string *reason);

/* The fields zel writes on every page of a stack. */
void zel_tiff_page_write_fields (TIFF  *tiff,
                                 guint  width,
                                 guint  height,
                                 guint  bytes_per_pixel);

/* The tags that hold ImageJ's metadata (slice labels among it), known to
 * libtiff from this call on. */
void zel_tiff_register_imagej_tags (void);

constexpr guint32 ZEL_TIFFTAG_IMAGEJ_META_DATA_BYTE_COUNTS = 50838;
constexpr guint32 ZEL_TIFFTAG_IMAGEJ_META_DATA = 50839;
