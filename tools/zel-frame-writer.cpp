#include "zel-frame-writer.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

static void
set_file_error (GError           **error,
                const std::string &path,
                int                saved_errno)
{
  g_autofree gchar *shown = g_filename_display_name (path.c_str ());

  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved_errno),
               "cannot write “%s”: %s", shown, g_strerror (saved_errno));
}

FrameWriter::~FrameWriter ()
{
  if (committed)
    return;

  for (const std::string &temporary : temporary_paths)
    g_unlink (temporary.c_str ());
}

int
FrameWriter::open_temporary (const std::string &path,
                             GError           **error)
{
  g_autofree gchar *dir = g_path_get_dirname (path.c_str ());
  g_autofree gchar *base = g_path_get_basename (path.c_str ());
  g_autofree gchar *name = g_strdup_printf (".%s.XXXXXX", base);
  g_autofree gchar *temporary = g_build_filename (dir, name, NULL);

  if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR))
    {
      set_file_error (error, path, EISDIR);
      return -1;
    }

  int fd = g_mkstemp_full (temporary, O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0)
    {
      set_file_error (error, path, errno);
      return -1;
    }

  /* mkstemp makes the file private; give it the mode a new file gets. */
  mode_t mask = umask (0);
  umask (mask);
  fchmod (fd, 0666 & ~mask);

  final_paths.push_back (path);
  temporary_paths.push_back (temporary);
  return fd;
}

bool
FrameWriter::commit (GError **error)
{
  if (!finish (error))
    return false;

  for (gsize i = 0; i < final_paths.size (); i++)
    if (g_rename (temporary_paths[i].c_str (), final_paths[i].c_str ()) != 0)
      {
        set_file_error (error, final_paths[i], errno);
        return false;
      }

  committed = true;
  return true;
}

/* One multi-page greyscale TIFF: the stack that imaging tools open. */
class TiffWriter : public FrameWriter
{
public:
  TiffWriter (const FrameFormat &format, guint n_frames)
    : FrameWriter (format), n_frames (n_frames) {}

  ~TiffWriter () override
  {
    if (tiff != NULL)
      TIFFClose (tiff);
  }

  bool open (const std::string &path, GError **error)
  {
    int fd = open_temporary (path, error);

    if (fd < 0)
      return false;

    this->path = path;
    tiff = TIFFFdOpen (fd, path.c_str (), "w");
    if (tiff == NULL)
      {
        close (fd);
        return fail (error);
      }
    return true;
  }

  bool write (const guint8 *frame, GError **error) override
  {
    const gsize frame_bytes = (gsize) format.width * format.height * format.bytes_per_pixel;

    last_message.clear ();
    TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, format.width);
    TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, format.height);
    TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8 * format.bytes_per_pixel);
    TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField (tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField (tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, format.height);
    TIFFSetField (tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField (tiff, TIFFTAG_PAGENUMBER, page, n_frames);
    TIFFSetField (tiff, TIFFTAG_SOFTWARE, "zel-grab");

    if (TIFFWriteEncodedStrip (tiff, 0, (void *) frame, (tmsize_t) frame_bytes) < 0 ||
        !TIFFWriteDirectory (tiff))
      return fail (error);

    page++;
    return true;
  }

  static void on_error (const char *module, const char *format, va_list args)
  {
    (void) module;
    g_autofree gchar *message = g_strdup_vprintf (format, args);

    last_message = message;
  }

protected:
  bool finish (GError **error) override
  {
    int result = TIFFFlush (tiff);

    TIFFClose (tiff);
    tiff = NULL;
    return result == 1 || fail (error);
  }

private:
  bool fail (GError **error)
  {
    g_autofree gchar *shown = g_filename_display_name (path.c_str ());

    g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "cannot write “%s”: %s", shown,
                 last_message.empty () ? "TIFF error" : last_message.c_str ());
    return false;
  }

  static thread_local std::string last_message;
  TIFF *tiff = NULL;
  std::string path;
  guint n_frames;
  guint page = 0;
};

thread_local std::string TiffWriter::last_message;

/* Binary PGM: one file holding every frame one after the other, or one file
 * per frame when the name has a %d-style number in it. */
class PgmWriter : public FrameWriter
{
public:
  PgmWriter (const FrameFormat &format) : FrameWriter (format) {}

  ~PgmWriter () override
  {
    if (file != NULL)
      fclose (file);
  }

  /* @prefix and @suffix surround the frame number, padded to @digits; with
   * @numbered false the file is @prefix. */
  bool open (const std::string &prefix, const std::string &suffix, guint digits, bool numbered,
             GError **error)
  {
    this->prefix = prefix;
    this->suffix = suffix;
    this->digits = digits;
    this->numbered = numbered;
    /* The first file is opened now, so that a path that cannot be written
     * fails before anything is recorded. */
    return open_file (numbered ? numbered_path (0) : prefix, error);
  }

  bool write (const guint8 *frame, GError **error) override
  {
    if (numbered && frame_number > 0)
      {
        if (!close_file (error) || !open_file (numbered_path (frame_number), error))
          return false;
      }

    const guint maxval = format.bytes_per_pixel == 1 ? 255 : 65535;
    const gsize samples = (gsize) format.width * format.height;
    bool ok = fprintf (file, "P5\n%u %u\n%u\n", format.width, format.height, maxval) > 0;

    if (format.bytes_per_pixel == 1)
      ok = ok && fwrite (frame, 1, samples, file) == samples;
    else
      {
        /* PGM stores 16-bit samples most significant byte first. */
        std::vector<guint16> row (format.width);

        for (guint y = 0; ok && y < format.height; y++)
          {
            memcpy (row.data (), frame + (gsize) y * format.width * 2, format.width * 2);
            for (guint16 &sample : row)
              sample = GUINT16_TO_BE (sample);
            ok = fwrite (row.data (), 2, format.width, file) == format.width;
          }
      }

    frame_number++;
    if (!ok)
      set_file_error (error, current_path, errno);
    return ok;
  }

protected:
  bool finish (GError **error) override
  {
    return file == NULL || close_file (error);
  }

private:
  std::string numbered_path (guint number) const
  {
    g_autofree gchar *text = g_strdup_printf ("%0*u", (int) digits, number);

    return prefix + text + suffix;
  }

  bool open_file (const std::string &path, GError **error)
  {
    int fd = open_temporary (path, error);

    if (fd < 0)
      return false;
    current_path = path;
    file = fdopen (fd, "wb");
    return file != NULL;
  }

  bool close_file (GError **error)
  {
    bool ok = fflush (file) == 0 && fsync (fileno (file)) == 0;
    int saved_errno = errno;

    ok = fclose (file) == 0 && ok;
    file = NULL;
    if (!ok)
      set_file_error (error, current_path, saved_errno);
    return ok;
  }

  FILE *file = NULL;
  std::string prefix, suffix, current_path;
  guint digits = 0;
  bool numbered = false;
  guint frame_number = 0;
};

/* Splits a name with one %d or %0Nd in it; %% stands for a percent sign.
 * The name is never handed to printf. */
static bool
parse_numbered_name (const std::string &path,
                     std::string       &prefix,
                     std::string       &suffix,
                     guint             &digits,
                     bool              &numbered,
                     GError           **error)
{
  std::string *part = &prefix;

  numbered = false;
  digits = 0;
  prefix.clear ();
  suffix.clear ();

  for (gsize i = 0; i < path.size (); i++)
    {
      if (path[i] != '%')
        {
          *part += path[i];
          continue;
        }

      gsize j = i + 1;
      if (j < path.size () && path[j] == '%')
        {
          *part += '%';
          i = j;
          continue;
        }

      guint width = 0;
      if (j < path.size () && path[j] == '0')
        for (j++; j < path.size () && g_ascii_isdigit (path[j]) && width < 100; j++)
          width = width * 10 + (path[j] - '0');

      if (j >= path.size () || path[j] != 'd' || numbered || width > 12)
        {
          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "output name “%s”: only one %%d or %%0Nd (and %%%%) may stand in it",
                       path.c_str ());
          return false;
        }

      numbered = true;
      digits = width;
      part = &suffix;
      i = j;
    }

  return true;
}

std::unique_ptr<FrameWriter>
FrameWriter::create (const std::string &path,
                     const FrameFormat &format,
                     guint              n_frames,
                     GError           **error)
{
  g_autofree gchar *lower = g_ascii_strdown (path.c_str (), -1);

  if (format.bytes_per_pixel != 1 && format.bytes_per_pixel != 2)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "frames of %u bytes per pixel cannot be written", format.bytes_per_pixel);
      return nullptr;
    }

  if (g_str_has_suffix (lower, ".tif") || g_str_has_suffix (lower, ".tiff"))
    {
      TIFFSetErrorHandler (TiffWriter::on_error);
      TIFFSetWarningHandler (NULL);
      auto writer = std::make_unique<TiffWriter> (format, n_frames);

      if (!writer->open (path, error))
        return nullptr;
      return writer;
    }

  if (g_str_has_suffix (lower, ".pgm"))
    {
      std::string prefix, suffix;
      guint digits;
      bool numbered;

      if (!parse_numbered_name (path, prefix, suffix, digits, numbered, error))
        return nullptr;

      auto writer = std::make_unique<PgmWriter> (format);
      if (!writer->open (prefix, suffix, digits, numbered, error))
        return nullptr;
      return writer;
    }

  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
               "output “%s”: unknown format, use a name ending in .tif, .tiff or .pgm",
               path.c_str ());
  return nullptr;
}
