/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-frame-writer.h"

#include "zel-numbered-name.h"
#include "zel-values.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

/* The text in front of a temporary name and the random part behind it. */
#define TEMPORARY_PREFIX "."
// g_mkstemp_full() replaces the six X in place and refuses a template without them, so the cut in
// temporary_template() must never reach this part.
#define TEMPORARY_SUFFIX ".XXXXXX"

// The display name turns bytes that are not valid UTF-8 into something printable, so any file name
// can go into a message.
static gchar *
shown_path (const std::string &path)
{
  g_autofree gchar *display = g_filename_display_name (path.c_str ());

  return zel_text_shown (display, 4 * ZEL_SHOWN_MAX_CHARS);
}

// A non-zero @saved_errno wins over @reason. The caller passes errno by value, because the
// allocations made here could change it.
static void
set_path_error (GError           **error,
                const std::string &path,
                int                saved_errno,
                const char        *reason = NULL)
{
  g_autofree gchar *shown = shown_path (path);

  g_set_error (error, G_FILE_ERROR,
               saved_errno != 0 ? g_file_error_from_errno (saved_errno) : G_FILE_ERROR_FAILED,
               "cannot write “%s”: %s", shown,
               saved_errno != 0 ? g_strerror (saved_errno) : reason != NULL ? reason : "write error");
}

/* The file that @path names once its symbolic links are followed; a
 * missing file is named as it is. */
static bool
resolve_links (const std::string &path,
               std::string       &resolved,
               GError           **error)
{
  // The final rename would replace a symbolic link itself, not the file behind it, so the chain is
  // followed first. With /data/last.tif linking to runs/a.tif, the relative target is joined to
  // the link's own folder and gives /data/runs/a.tif.
  std::string current = path;

  for (guint hops = 0; hops < 40; hops++)
    {
      // NULL ends the walk: the name is no link, or cannot be read as one, and a real problem then
      // shows when the file is created.
      g_autofree gchar *target = g_file_read_link (current.c_str (), NULL);

      if (target == NULL)
        {
          resolved = current;
          return true;
        }

      if (g_path_is_absolute (target))
        current = target;
      else
        {
          g_autofree gchar *dir = g_path_get_dirname (current.c_str ());
          g_autofree gchar *joined = g_build_filename (dir, target, NULL);

          current = joined;
        }
    }

  // Forty links without an end count as a loop, reported with the errno that the system uses for
  // one.
  set_path_error (error, path, ELOOP);
  return false;
}

/* A temporary name beside @target that fits the file system's limit
 * whenever @target's own name does. */
static std::string
temporary_template (const std::string &target)
{
  g_autofree gchar *dir = g_path_get_dirname (target.c_str ());
  g_autofree gchar *base = g_path_get_basename (target.c_str ());
  // With a NAME_MAX of 255 this leaves 255 - 1 - 7 = 247 bytes. A 255-byte name is cut to 247, and
  // the temporary name is again 255 bytes long.
  const gsize room = NAME_MAX - strlen (TEMPORARY_PREFIX) - strlen (TEMPORARY_SUFFIX);
  std::string name = base;

  if (name.size () > room)
    name.resize (room);

  std::string temporary = TEMPORARY_PREFIX + name + TEMPORARY_SUFFIX;
  g_autofree gchar *path = g_build_filename (dir, temporary.c_str (), NULL);
  return path;
}

// The derived destructor has already closed a file that was still open. Without a successful
// commit() the temporaries go and the targets stay as they were; names that commit() had already
// renamed no longer exist, so unlinking them does nothing.
FrameWriter::~FrameWriter ()
{
  if (committed)
    return;

  for (const Output &output : outputs)
    if (!output.temporary.empty ())
      g_unlink (output.temporary.c_str ());
}

// Returns false so that callers can write "return fail (...)". It names the newest path, so
// open_next() must have added that path before any hook of a subclass can fail.
bool
FrameWriter::fail (GError    **error,
                   int         saved_errno,
                   const char *reason)
{
  set_path_error (error, shown_paths.back (), saved_errno, reason);
  return false;
}

bool
FrameWriter::open_next (GError **error)
{
  std::string path = name.prefix;
  Output output;
  GStatBuf status;
  int fd;

  if (name.numbered)
    path = name.path (frames_written);

  /* Devices and FIFOs are written in place; stat() follows links, which
   * names like /dev/stdout need. */
  if (g_stat (path.c_str (), &status) == 0 && S_ISDIR (status.st_mode))
    {
      set_path_error (error, path, EISDIR);
      return false;
    }

  if (g_stat (path.c_str (), &status) == 0 && !S_ISREG (status.st_mode))
    {
      // There is no O_CREAT, since the path exists, and O_NOCTTY keeps a terminal from becoming
      // the controlling one. Opening a FIFO waits here until it has a reader.
      fd = g_open (path.c_str (), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
      if (fd < 0)
        {
          set_path_error (error, path, errno);
          return false;
        }
      // The temporary name stays empty, which tells commit() and the destructor that there is
      // nothing to rename or remove.
      output.target = path;
      // Keeps end_file() from calling fsync(), which fails on pipes.
      in_regular_file = false;
    }
  else
    {
      if (!resolve_links (path, output.target, error))
        return false;

      std::string temporary = temporary_template (output.target);
      // A writable copy with its terminating NUL, because g_mkstemp_full() puts the final name
      // into the buffer.
      std::vector<gchar> name (temporary.begin (), temporary.end ());
      name.push_back ('\0');

      fd = g_mkstemp_full (name.data (), O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0)
        {
          set_path_error (error, path, errno);
          return false;
        }
      output.temporary = name.data ();

      /* mkstemp makes the file private; give it the mode a new file gets. */
      mode_t mask = umask (0);
      // umask() reveals the old mask only by setting a new one, so it is put back at once. A mask
      // of 022 gives 0666 & ~022 = 0644.
      umask (mask);
      fchmod (fd, 0666 & ~mask);
      in_regular_file = true;
    }

  // Recorded before begin_file(), so that a failure there still has a path to report and a
  // temporary to remove. From here on begin_file() owns the descriptor and closes it if it fails.
  outputs.push_back (output);
  shown_paths.push_back (path);
  if (!begin_file (fd, name.numbered ? 1 : n_frames, error))
    return false;

  file_open = true;
  return true;
}

bool
FrameWriter::write (const guint8 *frame,
                    GError      **error)
{
  // The first frame goes into the file that create() opened. In a numbered series each later frame
  // ends the file before it and opens the next, with frames_written as its index.
  if (name.numbered && frames_written > 0)
    {
      // Cleared first, because end_file() closes the file even when it fails and commit() must not
      // end it a second time.
      file_open = false;
      if (!end_file (error) || !open_next (error))
        return false;
    }

  if (!write_frame (frame, error))
    return false;

  frames_written++;
  return true;
}

bool
FrameWriter::commit (GError **error)
{
  // The last file is still open, since write() ends a file only when another frame follows. Ending
  // it flushes and syncs the data before the rename makes it visible under its target name.
  if (file_open)
    {
      file_open = false;
      if (!end_file (error))
        return false;
    }

  // Each temporary lies in its target's folder, so the rename stays within one file system and
  // replaces an old file in a single step. The series as a whole is not atomic: a failure leaves
  // the earlier files in place.
  for (gsize i = 0; i < outputs.size (); i++)
    if (!outputs[i].temporary.empty () &&
        g_rename (outputs[i].temporary.c_str (), outputs[i].target.c_str ()) != 0)
      {
        set_path_error (error, shown_paths[i], errno);
        return false;
      }

  committed = true;
  return true;
}

/* Multi-page greyscale TIFF: the stack that imaging tools open. */
class TiffWriter : public FrameWriter
{
public:
  explicit TiffWriter (const FrameFormat &format) : FrameWriter (format) {}

  ~TiffWriter () override
  {
    // Still set only when the writer is dropped before end_file(). TIFFClose() closes the
    // descriptor too.
    if (tiff != NULL)
      TIFFClose (tiff);
  }

  // libtiff passes this handler no user data, so the message goes to a static that is kept per
  // thread; a later message replaces an earlier one.
  static void on_error (const char *module, const char *format, va_list args)
  {
    (void) module;
    g_autofree gchar *message = g_strdup_vprintf (format, args);

    last_message = message;
  }

protected:
  bool begin_file (int fd, guint n_pages, GError **error) override
  {
    /* A TIFF's directories point back into the file. */
    if (lseek (fd, 0, SEEK_CUR) < 0)
      {
        close (fd);
        return fail (error, 0, "a TIFF needs a file that can seek; write .pgm to a pipe");
      }

    /* Offsets of the classic format reach 4 GB; the choice is made before
     * the first frame, since a file cannot change format halfway. Each
     * page adds its directory and tags to the pixels. */
    const guint64 estimate = (guint64) n_pages * (frame_bytes () + 512) + 16;
    // For 1000 pages of 8388608 bytes the estimate is 1000 * 8389120 + 16, about 8.4 GB, so
    // BigTIFF ("w8") is chosen; 100 such pages stay classic.
    const char *mode = estimate >= G_MAXUINT32 ? "w8" : "w";

    last_message.clear ();
    // libtiff can fail without a system error. Zero here lets fail() fall back to the library's
    // message instead of a stale errno.
    errno = 0;
    tiff = TIFFFdOpen (fd, shown_paths_back_c (), mode);
    if (tiff == NULL)
      {
        int saved_errno = errno;

        close (fd);
        return fail (error, saved_errno, last_message.c_str ());
      }

    page = 0;
    pages = n_pages;
    return true;
  }

  bool write_frame (const guint8 *frame, GError **error) override
  {
    last_message.clear ();
    // The tags are set again for every page, because TIFFWriteDirectory() starts the next one with
    // an empty directory.
    TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, format.width);
    TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, format.height);
    TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8 * format.bytes_per_pixel);
    TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField (tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField (tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // One strip holds the whole image, which is why a single write of strip 0 stores the frame.
    // Samples keep the host's byte order, which libtiff also gives a new file.
    TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, format.height);
    TIFFSetField (tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField (tiff, TIFFTAG_PAGENUMBER, page, pages);
    TIFFSetField (tiff, TIFFTAG_SOFTWARE, "zel-grab");

    errno = 0;
    if (TIFFWriteEncodedStrip (tiff, 0, (void *) frame, (tmsize_t) frame_bytes ()) < 0 ||
        !TIFFWriteDirectory (tiff))
      return fail (error, errno, last_message.c_str ());

    page++;
    return true;
  }

  bool end_file (GError **error) override
  {
    errno = 0;
    bool ok = TIFFFlush (tiff) == 1 && (!in_regular_file || fsync (TIFFFileno (tiff)) == 0);
    int saved_errno = errno;

    // Closed on success and failure alike, after errno was saved; NULL then keeps the destructor
    // from closing it again.
    TIFFClose (tiff);
    tiff = NULL;
    return ok || fail (error, saved_errno, last_message.c_str ());
  }

private:
  const char *shown_paths_back_c () const { return paths ().back ().c_str (); }

  static thread_local std::string last_message;
  TIFF *tiff = NULL;
  guint page = 0;
  guint pages = 0;
};

thread_local std::string TiffWriter::last_message;

/* Binary PGM: each frame with its own header, one after the other. */
class PgmWriter : public FrameWriter
{
public:
  explicit PgmWriter (const FrameFormat &format) : FrameWriter (format) {}

  ~PgmWriter () override
  {
    if (file != NULL)
      fclose (file);
  }

protected:
  bool begin_file (int fd, guint n_pages, GError **error) override
  {
    (void) n_pages;
    // The stream owns the descriptor once this succeeds; until then it has to be closed by hand.
    file = fdopen (fd, "wb");
    if (file == NULL)
      {
        int saved_errno = errno;

        close (fd);
        return fail (error, saved_errno);
      }
    return true;
  }

  bool write_frame (const guint8 *frame, GError **error) override
  {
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
            // The frame is const, so each row is swapped in a copy. At a width of 640, row 2
            // starts at byte 2 * 640 * 2 = 2560.
            memcpy (row.data (), frame + (gsize) y * format.width * 2, format.width * 2);
            for (guint16 &sample : row)
              sample = GUINT16_TO_BE (sample);
            ok = fwrite (row.data (), 2, format.width, file) == format.width;
          }
      }

    return ok || fail (error, errno);
  }

  bool end_file (GError **error) override
  {
    bool ok = fflush (file) == 0 && (!in_regular_file || fsync (fileno (file)) == 0);
    int saved_errno = errno;

    // fclose() stands first so that an earlier failure cannot skip it. It can report a write error
    // of its own.
    ok = fclose (file) == 0 && ok;
    if (!ok && saved_errno == 0)
      saved_errno = errno;
    file = NULL;
    return ok || fail (error, saved_errno);
  }

private:
  FILE *file = NULL;
};

std::unique_ptr<FrameWriter>
FrameWriter::create (const std::string &path,
                     const char        *file_format,
                     const FrameFormat &format,
                     guint              n_frames,
                     GError           **error)
{
  // Only the path is lowered: SCAN.TIF is taken as a TIFF, while an explicit @file_format must
  // match exactly and overrides the suffix.
  g_autofree gchar *lower = g_ascii_strdown (path.c_str (), -1);
  std::unique_ptr<FrameWriter> writer;

  if (format.bytes_per_pixel != 1 && format.bytes_per_pixel != 2)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "frames of %u bytes per pixel cannot be written", format.bytes_per_pixel);
      return nullptr;
    }

  const bool tiff = file_format != NULL ? g_str_equal (file_format, "tiff")
                                         : g_str_has_suffix (lower, ".tif") ||
                                             g_str_has_suffix (lower, ".tiff");
  const bool pgm = file_format != NULL ? g_str_equal (file_format, "pgm")
                                        : g_str_has_suffix (lower, ".pgm");

  if (tiff)
    {
      // These handlers hold for the whole process and must be in place before open_next() lets
      // libtiff open a file.
      TIFFSetErrorHandler (TiffWriter::on_error);
      TIFFSetWarningHandler (NULL);
      writer = std::make_unique<TiffWriter> (format);
    }
  else if (pgm)
    writer = std::make_unique<PgmWriter> (format);
  else if (file_format != NULL)
    {
      g_autofree gchar *shown = zel_text_shown (file_format, ZEL_SHOWN_MAX_CHARS);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "--format “%s”: expected tiff or pgm", shown);
      return nullptr;
    }
  else
    {
      g_autofree gchar *shown = shown_path (path);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "output “%s”: unknown format, use a name ending in .tif, .tiff or .pgm, "
                   "or --format", shown);
      return nullptr;
    }

  if (!zel_numbered_name_parse (path, writer->name, error))
    return nullptr;
  // open_next() reads both the name and the frame count, so they are set before it runs.
  writer->n_frames = n_frames;

  /* The first file is opened now, so that a path that cannot be written
   * fails before anything is recorded. */
  if (!writer->open_next (error))
    return nullptr;
  return writer;
}
