/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-replay-source.h"

#include "zel-numbered-name.h"

#include <zel-camera.h>

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

/* Most files a numbered sequence is looked for in. */
constexpr guint MAX_SEQUENCE_FILES = 10000000;

ReplaySource::~ReplaySource ()
{
  if (open_tiff != nullptr)
    TIFFClose (open_tiff);
  else if (open_fd >= 0)
    close (open_fd);
}

bool
ReplaySource::fail (GError    **error,
                    guint       file,
                    const char *format,
                    ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *reason = g_strdup_vprintf (format, args);
  va_end (args);

  g_autofree gchar *shown = g_filename_display_name (files[file].c_str ());
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "Cannot replay “%s”: %s", shown,
               reason);
  return false;
}

/* libtiff reports to the source whose file it reads, not to stderr. */
static int
on_tiff_message (TIFF       *tiff,
                 void       *user_data,
                 const char *module,
                 const char *format,
                 va_list     args)
{
  (void) tiff;
  (void) module;
  auto *source = static_cast<ReplaySource *> (user_data);
  g_autofree gchar *message = g_strdup_vprintf (format, args);

  if (source != nullptr && source->tiff_message.empty ())
    source->tiff_message = message;
  return 1;
}

static TIFF *
tiff_open_fd (int          fd,
              const char  *name,
              ReplaySource *source)
{
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc ();

  TIFFOpenOptionsSetErrorHandlerExtR (options, on_tiff_message, source);
  TIFFOpenOptionsSetWarningHandlerExtR (options, on_tiff_message, nullptr);
  /* "c": no strip chopping. libtiff would cut a frame's one strip into
   * pieces of a few kilobytes, and every piece would be a read of its own. */
  TIFF *tiff = TIFFFdOpenExt (fd, name, "rmc", options);
  TIFFOpenOptionsFree (options);
  return tiff;
}

bool
ReplaySource::check_geometry (guint   file,
                              guint   width,
                              guint   height,
                              guint   bytes,
                              guint64 page,
                              GError **error)
{
  if (width == 0 || height == 0)
    return fail (error, file, "image %" G_GUINT64_FORMAT " has no pixels", page);

  if (frames.empty ())
    {
      frame_width = width;
      frame_height = height;
      pixel_bytes = bytes;
      return true;
    }

  if (width != frame_width || height != frame_height || bytes != pixel_bytes)
    return fail (error, file, "mixed sizes: image %" G_GUINT64_FORMAT " is %u × %u at %u bits, "
                 "the first frame %u × %u at %u bits", page, width, height, 8 * bytes,
                 frame_width, frame_height, 8 * pixel_bytes);
  return true;
}

bool
ReplaySource::index_tiff (guint   file,
                          int     fd,
                          guint64 file_size,
                          GError **error)
{
  tiff_message.clear ();
  TIFF *tiff = tiff_open_fd (fd, files[file].c_str (), this);

  if (tiff == nullptr)
    return fail (error, file, "damaged or truncated (libtiff: %s)",
                 tiff_message.empty () ? "not a readable TIFF" : tiff_message.c_str ());

  bool ok = true;
  guint page = 0;

  do
    {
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

      if (samples != 1 || (photometric != PHOTOMETRIC_MINISBLACK &&
                           photometric != PHOTOMETRIC_MINISWHITE))
        ok = fail (error, file, "page %u is colour (%u samples per pixel); greyscale is replayed",
                   page, samples);
      else if (bits != 8 && bits != 16)
        ok = fail (error, file, "page %u has %u bits per pixel; 8 or 16 are replayed", page, bits);
      else if (TIFFIsTiled (tiff))
        ok = fail (error, file, "page %u is tiled; pages of strips are replayed", page);
      else if (compression != COMPRESSION_NONE && !TIFFIsCODECConfigured (compression))
        ok = fail (error, file, "page %u is compressed with scheme %u, which libtiff cannot read",
                   page, compression);
      else
        ok = check_geometry (file, width, height, bits / 8, frames.size (), error);
      if (!ok)
        break;

      Frame frame;
      frame.file = file;
      frame.directory = page;
      frame.compressed = compression != COMPRESSION_NONE;
      frame.swap = bits == 16 && TIFFIsByteSwapped (tiff);

      if (!frame.compressed)
        {
          guint64 *offsets = nullptr, *counts = nullptr;
          const guint32 strips = TIFFNumberOfStrips (tiff);
          const gsize row_bytes = (gsize) width * (bits / 8);

          if (rows_per_strip == 0 || rows_per_strip > height)
            rows_per_strip = height;
          if (!TIFFGetField (tiff, TIFFTAG_STRIPOFFSETS, &offsets) ||
              !TIFFGetField (tiff, TIFFTAG_STRIPBYTECOUNTS, &counts))
            {
              ok = fail (error, file, "page %u does not say where its pixels are", page);
              break;
            }
          for (guint32 s = 0; s < strips && ok; s++)
            {
              const guint32 rows = MIN (rows_per_strip, height - MIN (height, s * rows_per_strip));
              const guint64 length = (guint64) rows * row_bytes;

              if (rows == 0)
                break;
              if (counts[s] < length || offsets[s] > file_size || length > file_size - offsets[s])
                ok = fail (error, file, "truncated: page %u ends past the file's end", page);
              /* Strips that follow each other are read in one go. */
              if (!frame.pieces.empty () &&
                  frame.pieces.back ().first + frame.pieces.back ().second == offsets[s])
                frame.pieces.back ().second += length;
              else
                frame.pieces.emplace_back (offsets[s], length);
            }
          if (!ok)
            break;
        }

      frames.push_back (std::move (frame));
      page++;
      tiff_message.clear ();
    }
  while (TIFFReadDirectory (tiff));

  if (ok && !tiff_message.empty ())
    ok = fail (error, file, "damaged or truncated after page %u (libtiff: %s)", page,
               tiff_message.c_str ());

  TIFFClose (tiff);
  return ok;
}

/* The next number of a PGM header at @text, after white space and
 * comments; @end gets where it stopped. */
static bool
pgm_number (const char  *text,
            const char  *limit,
            const char **end,
            guint64     *number)
{
  while (text < limit && (g_ascii_isspace (*text) || *text == '#'))
    {
      if (*text == '#')
        while (text < limit && *text != '\n')
          text++;
      else
        text++;
    }

  *number = 0;
  const char *start = text;
  while (text < limit && g_ascii_isdigit (*text) && *number < G_MAXUINT32)
    *number = *number * 10 + (guint64) (*text++ - '0');
  *end = text;
  return text > start && text < limit && g_ascii_isspace (*text);
}

bool
ReplaySource::index_pgm (guint   file,
                         int     fd,
                         guint64 file_size,
                         GError **error)
{
  guint64 offset = 0;
  guint image = 0;

  while (offset < file_size)
    {
      char header[512];
      const ssize_t got = pread (fd, header, sizeof header, (off_t) offset);
      const char *limit = header + MAX (got, 0);
      const char *at = header + 2;
      guint64 width, height, maxval;

      if (got < 3 || header[0] != 'P' || header[1] != '5')
        return fail (error, file, image == 0 ? "not a binary PGM (P5) image"
                                             : "image %u is not a binary PGM (P5) image", image);
      if (!pgm_number (at, limit, &at, &width) || !pgm_number (at, limit, &at, &height) ||
          !pgm_number (at, limit, &at, &maxval) || maxval == 0 || maxval > 65535)
        return fail (error, file, "image %u has a broken PGM header", image);

      const guint bytes = maxval > 255 ? 2 : 1;
      const guint64 data = offset + (guint64) (at + 1 - header);
      const guint64 length = width * height * bytes;

      if (width > G_MAXUINT16 * 4 || height > G_MAXUINT16 * 4)
        return fail (error, file, "image %u is larger than replayed frames may be", image);
      if (!check_geometry (file, (guint) width, (guint) height, bytes, frames.size (), error))
        return false;
      if (data > file_size || length > file_size - data)
        return fail (error, file, "truncated: image %u ends past the file's end", image);

      Frame frame;
      frame.file = file;
      frame.directory = 0;
      frame.compressed = false;
      /* PGM stores 16-bit samples most significant byte first. */
      frame.swap = bytes == 2 && G_BYTE_ORDER == G_LITTLE_ENDIAN;
      frame.pieces.emplace_back (data, length);
      frames.push_back (std::move (frame));

      offset = data + length;
      image++;
    }
  return true;
}

bool
ReplaySource::index_file (guint    file,
                          GError **error)
{
  int fd = g_open (files[file].c_str (), O_RDONLY | O_CLOEXEC, 0);
  GStatBuf status;
  unsigned char magic[4] = { 0 };

  if (fd < 0)
    return fail (error, file, "%s", g_strerror (errno));
  if (fstat (fd, &status) != 0 || !S_ISREG (status.st_mode))
    {
      close (fd);
      return fail (error, file, "not a regular file");
    }
  if (status.st_size == 0)
    {
      close (fd);
      return fail (error, file, "the file is empty");
    }

  const ssize_t got = pread (fd, magic, sizeof magic, 0);
  const bool tiff = got == 4 && ((magic[0] == 'I' && magic[1] == 'I') ||
                                 (magic[0] == 'M' && magic[1] == 'M'));
  const bool pgm = got >= 2 && magic[0] == 'P' && magic[1] == '5';

  if (tiff)
    return index_tiff (file, fd, (guint64) status.st_size, error);   /* libtiff closes fd */

  bool ok = pgm ? index_pgm (file, fd, (guint64) status.st_size, error)
                : fail (error, file, "neither a TIFF nor a binary PGM");
  close (fd);
  return ok;
}

std::unique_ptr<ReplaySource>
ReplaySource::load (const std::string &location,
                    GError           **error)
{
  std::unique_ptr<ReplaySource> source (new ReplaySource ());
  ZelNumberedName name;

  if (!zel_numbered_name_parse (location, name, error))
    return nullptr;

  if (!name.numbered)
    source->files.push_back (name.prefix);
  else
    {
      /* A sequence starts at 0 or at 1 and runs to its first gap. */
      guint first = g_file_test (name.path (0).c_str (), G_FILE_TEST_EXISTS) ? 0 : 1;

      for (guint number = first; number < MAX_SEQUENCE_FILES; number++)
        {
          std::string path = name.path (number);

          if (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS))
            break;
          source->files.push_back (path);
        }
      if (source->files.empty ())
        {
          g_autofree gchar *shown = g_filename_display_name (location.c_str ());

          g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                       "Cannot replay “%s”: no file of the sequence is there, from number 0 or 1",
                       shown);
          return nullptr;
        }
    }

  for (guint file = 0; file < source->files.size (); file++)
    if (!source->index_file (file, error))
      return nullptr;

  return source;
}

int
ReplaySource::file_descriptor (guint    file,
                               GError **error)
{
  if (file == open_file)
    return open_tiff != nullptr ? TIFFFileno (open_tiff) : open_fd;

  if (open_tiff != nullptr)
    TIFFClose (open_tiff);
  else if (open_fd >= 0)
    close (open_fd);
  open_tiff = nullptr;
  open_file = G_MAXUINT;

  open_fd = g_open (files[file].c_str (), O_RDONLY | O_CLOEXEC, 0);
  if (open_fd < 0)
    {
      fail (error, file, "%s", g_strerror (errno));
      return -1;
    }
  open_file = file;
  return open_fd;
}

TIFF *
ReplaySource::tiff_handle (guint    file,
                           GError **error)
{
  if (file == open_file && open_tiff != nullptr)
    return open_tiff;

  int fd = file_descriptor (file, error);
  if (fd < 0)
    return nullptr;

  tiff_message.clear ();
  open_tiff = tiff_open_fd (fd, files[file].c_str (), this);
  if (open_tiff == nullptr)
    {
      close (fd);
      open_fd = -1;
      open_file = G_MAXUINT;
      fail (error, file, "%s", tiff_message.c_str ());
    }
  return open_tiff;
}

bool
ReplaySource::read (guint64  index,
                    guint8  *dest,
                    GError **error)
{
  const Frame &frame = frames[index];

  if (frame.compressed)
    {
      TIFF *tiff = tiff_handle (frame.file, error);
      gsize done = 0;

      if (tiff == nullptr)
        return false;
      tiff_message.clear ();
      if (!TIFFSetDirectory (tiff, (tdir_t) frame.directory))
        return fail (error, frame.file, "page %u: %s", frame.directory, tiff_message.c_str ());
      for (guint32 s = 0; s < TIFFNumberOfStrips (tiff) && done < frame_size (); s++)
        {
          tmsize_t got = TIFFReadEncodedStrip (tiff, s, dest + done, (tmsize_t) (frame_size () - done));

          if (got < 0)
            return fail (error, frame.file, "page %u: %s", frame.directory,
                         tiff_message.empty () ? "cannot be decoded" : tiff_message.c_str ());
          done += (gsize) got;
        }
      if (done != frame_size ())
        return fail (error, frame.file, "page %u holds fewer pixels than its size", frame.directory);
      return true;
    }

  int fd = file_descriptor (frame.file, error);
  gsize done = 0;

  if (fd < 0)
    return false;

  /* One copy, out of the page cache into the caller's buffer. */
  for (const auto &[offset, length] : frame.pieces)
    for (guint64 read = 0; read < length;)
      {
        ssize_t got = pread (fd, dest + done + read, length - read, (off_t) (offset + read));

        if (got < 0 && errno == EINTR)
          continue;
        if (got <= 0)
          return fail (error, frame.file, "%s", got < 0 ? g_strerror (errno)
                                                        : "truncated since it was opened");
        read += (guint64) got;
        if (read == length)
          done += length;
      }

  if (frame.swap)
    {
      guint16 *samples = reinterpret_cast<guint16 *> (dest);

      for (gsize i = 0; i < frame_size () / 2; i++)
        samples[i] = GUINT16_SWAP_LE_BE (samples[i]);
    }
  return true;
}
