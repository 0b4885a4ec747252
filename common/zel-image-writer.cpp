/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-image-writer.h"

#include "zel-numbered-name.h"
#include "zel-values.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <memory>
#include <utility>

/* The text in front of a temporary name and the random part behind it. */
#define TEMPORARY_PREFIX "."
#define TEMPORARY_SUFFIX ".XXXXXX"

static gchar *
shown_path (const std::string &path)
{
  g_autofree gchar *display = g_filename_display_name (path.c_str ());

  return zel_text_shown (display, 4 * ZEL_SHOWN_MAX_CHARS);
}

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

/* How the pixels of @format lie, as a file format has them. */
static FrameColour
pixel_colour (ZelPixelFormat format)
{
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_RGB8:
      return FrameColour::RGB;
    case ZEL_PIXEL_FORMAT_BGR8:
      return FrameColour::BGR;
    default:
      return FrameColour::GREY;
    }
}

static const char *
pixel_format_nick (ZelPixelFormat format)
{
  g_autoptr (GEnumClass) formats = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
  const GEnumValue *value = g_enum_get_value (formats, format);

  /* The class stays registered: its strings outlive the reference. */
  return value != NULL ? value->value_nick : "unknown";
}

bool
zel_frame_format_for (ZelPixelFormat format,
                      guint          width,
                      guint          height,
                      guint          bits,
                      FrameFormat   *file_format,
                      GError       **error)
{
  const FrameColour colour = pixel_colour (format);
  const guint bytes = zel_pixel_format_get_bits_per_pixel (format) / 8;

  if (format == ZEL_PIXEL_FORMAT_MONO12_PACKED || format == ZEL_PIXEL_FORMAT_MONO10_PACKED ||
      (colour == FrameColour::GREY && bytes != 1 && bytes != 2))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "frames in %s cannot be written: TIFF, PGM and PNG take samples of 8 or 16 "
                   "bits, grey, or colour of three bytes a pixel", pixel_format_nick (format));
      return false;
    }
  *file_format = FrameFormat { width, height, bytes, bits, colour };
  return true;
}

/* The file that @path names once its symbolic links are followed; a
 * missing file is named as it is. */
static bool
resolve_links (const std::string &path,
               std::string       &resolved,
               GError           **error)
{
  std::string current = path;

  for (guint hops = 0; hops < 40; hops++)
    {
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
  const gsize room = NAME_MAX - strlen (TEMPORARY_PREFIX) - strlen (TEMPORARY_SUFFIX);
  std::string name = base;

  if (name.size () > room)
    name.resize (room);

  std::string temporary = TEMPORARY_PREFIX + name + TEMPORARY_SUFFIX;
  g_autofree gchar *path = g_build_filename (dir, temporary.c_str (), NULL);
  return path;
}

FrameWriter::~FrameWriter ()
{
  if (committed)
    return;

  for (const Output &output : outputs)
    if (!output.temporary.empty ())
      g_unlink (output.temporary.c_str ());
}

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
    path = name.path ((guint) n_written);

  if (!name.numbered && path == "-")
    {
      /* Standard output, in place; shown by that name. */
      fd = fcntl (STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      if (fd < 0)
        {
          set_path_error (error, "standard output", errno);
          return false;
        }
      standard_output = true;
      in_regular_file = false;
      outputs.push_back (output);
      shown_paths.push_back ("standard output");
      if (!begin_file (fd, n_frames, error))
        return false;
      file_open = true;
      return true;
    }

  /* Devices and FIFOs are written in place; stat() follows links, which
   * names like /dev/stdout need. */
  if (g_stat (path.c_str (), &status) == 0 && S_ISDIR (status.st_mode))
    {
      set_path_error (error, path, EISDIR);
      return false;
    }

  if (g_stat (path.c_str (), &status) == 0 && !S_ISREG (status.st_mode))
    {
      fd = g_open (path.c_str (), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
      if (fd < 0)
        {
          set_path_error (error, path, errno);
          return false;
        }
      output.target = path;
      in_regular_file = false;
    }
  else
    {
      if (!resolve_links (path, output.target, error))
        return false;

      std::string temporary = temporary_template (output.target);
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
      umask (mask);
      fchmod (fd, 0666 & ~mask);
      in_regular_file = true;
    }

  outputs.push_back (output);
  shown_paths.push_back (path);
  if (!begin_file (fd, name.numbered ? 1 : n_frames, error))
    return false;

  file_open = true;
  return true;
}

bool
FrameWriter::write (const guint8    *frame,
                    gsize            stride,
                    const FrameInfo &info,
                    GError         **error)
{
  g_return_val_if_fail (stride >= row_bytes (), false);

  if (name.numbered && n_written > 0)
    {
      if (n_written >= G_MAXUINT)
        return fail (error, 0, "a numbered sequence holds at most 4294967295 files");
      file_open = false;
      if (!end_file (error) || !open_next (error))
        return false;
    }

  if (!write_frame (frame, stride, info, error))
    return false;

  n_written++;
  return true;
}

bool
FrameWriter::write (const ZelFrame *frame,
                    GError        **error)
{
  g_return_val_if_fail (frame != NULL, false);

  const guint bits = zel_pixel_format_get_bits_per_pixel (frame->format);
  if (frame->width != format.width || frame->height != format.height ||
      bits != 8 * format.bytes_per_pixel)
    {
      g_autofree gchar *reason = g_strdup_printf (
        "a frame of %u × %u pixels of %u bits is not one of its %u × %u pixels of %u bits",
        frame->width, frame->height, bits, format.width, format.height,
        8 * format.bytes_per_pixel);
      return fail (error, 0, reason);
    }
  if (pixel_colour (frame->format) != format.colour)
    {
      static const char *const orders[] = { "grey", "RGB", "BGR" };
      g_autofree gchar *reason = g_strdup_printf (
        "a frame in %s is not one of its %s pixels", pixel_format_nick (frame->format),
        orders[(int) format.colour]);
      return fail (error, 0, reason);
    }
  if (frame->data == NULL)
    return fail (error, 0, "a frame without data");

  /* The rows, a stride apart and never overlapping, end within the
   * frame's bytes. */
  const gsize row = row_bytes ();
  gsize extent = 0;
  if ((frame->height > 1 && frame->stride < row) ||
      !g_size_checked_mul (&extent, frame->height - 1, frame->stride) ||
      !g_size_checked_add (&extent, extent, row) || extent > frame->size)
    {
      g_autofree gchar *reason = g_strdup_printf (
        "the rows of a frame of %u × %u pixels, %" G_GSIZE_FORMAT " bytes apart, do not lie "
        "within its %" G_GSIZE_FORMAT " bytes", frame->width, frame->height, frame->stride,
        frame->size);
      return fail (error, 0, reason);
    }

  FrameInfo info = { frame->sequence, frame->timestamp != ZEL_FRAME_TIME_NONE
                                        ? frame->timestamp : frame->arrival_time };
  /* The camera's exposure time of the frame, as a number of seconds. */
  const GValue *exposure = zel_frame_get_meta (frame, "exposure-time");
  if (exposure != NULL && g_value_type_transformable (G_VALUE_TYPE (exposure), G_TYPE_DOUBLE))
    {
      g_auto (GValue) seconds = G_VALUE_INIT;

      g_value_init (&seconds, G_TYPE_DOUBLE);
      if (g_value_transform (exposure, &seconds) && g_value_get_double (&seconds) >= 0 &&
          isfinite (g_value_get_double (&seconds)))
        info.exposure_time_s = g_value_get_double (&seconds);
    }
  /* A single row's stride plays no part. */
  return write (frame->data, frame->height > 1 ? frame->stride : row, info, error);
}

bool
FrameWriter::written_in_place () const
{
  for (const Output &output : outputs)
    if (output.temporary.empty ())
      return true;
  return false;
}

bool
FrameWriter::commit (GError **error)
{
  if (file_open)
    {
      file_open = false;
      if (!end_file (error))
        return false;
    }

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

/* The file under a TIFF being written: libtiff writes each page as its
 * pixels and a dozen small pieces (the EXIF directory and its value, the
 * page's directory, its tags' values, the link from the page before), a
 * seek and a write each, and reads the page before back to link it. Here
 * seeks only move a position, small pieces gather in a buffer (with
 * zeros between them where the file never had bytes: libtiff's padding)
 * that one write puts in place when a piece lands elsewhere, and reads of
 * what the buffer holds come from it: a page is two writes, its pixels
 * and the pieces around them. A write that fails is reported by the next call
 * that writes or by flush(). */
class TiffFile
{
public:
  explicit TiffFile (int fd) : fd (fd)
  {
    struct stat status;
    const off_t at = lseek (fd, 0, SEEK_CUR);

    position = at > 0 ? (guint64) at : 0;
    end = fstat (fd, &status) == 0 ? (guint64) status.st_size : 0;
    written_end = end;
  }

  int descriptor () const { return fd; }

  bool flush ()
  {
    if (!pending.empty () && !write_at (pending.data (), pending.size (), pending_at))
      failed = failed != 0 ? failed : (errno != 0 ? errno : EIO);
    written_end = MAX (written_end, pending_at + pending.size ());
    pending.clear ();
    if (failed != 0)
      errno = failed;
    return failed == 0;
  }

  static tmsize_t read (thandle_t handle, void *data, tmsize_t size)
  {
    auto *self = static_cast<TiffFile *> (handle);
    const guint64 n = (guint64) size;

    if (!self->pending.empty () && self->position >= self->pending_at &&
        self->position + n <= self->pending_at + self->pending.size ())
      memcpy (data, self->pending.data () + (self->position - self->pending_at), n);
    else
      {
        if (!self->flush ())
          return -1;
        gsize done = 0;
        while (done < n)
          {
            ssize_t got = pread (self->fd, (guint8 *) data + done, n - done,
                                 (off_t) (self->position + done));
            if (got < 0 && errno == EINTR)
              continue;
            if (got < 0)
              return -1;
            if (got == 0)
              break;
            done += (gsize) got;
          }
        self->position += done;
        return (tmsize_t) done;
      }
    self->position += n;
    return size;
  }

  static tmsize_t write (thandle_t handle, void *data, tmsize_t size)
  {
    auto *self = static_cast<TiffFile *> (handle);
    const guint64 n = (guint64) size;
    const guint64 from = self->position, to = from + n;
    const guint64 held_to = self->pending_at + self->pending.size ();

    if (self->failed != 0)
      return errno = self->failed, -1;
    const guint64 low = MIN (from, self->pending_at), high = MAX (to, held_to);
    /* The bytes between the piece and the buffer, which the buffer then
     * holds as zeros: only bytes that the file never had. */
    const guint64 gap = from > held_to ? held_to : to < self->pending_at ? to : high;
    if (!self->pending.empty () && n < PENDING_MAX && high - low <= PENDING_MAX &&
        gap >= MIN (self->written_end, high))
      {
        if (low < self->pending_at)
          self->pending.insert (self->pending.begin (), self->pending_at - low, 0);
        self->pending_at = low;
        self->pending.resize (high - low, 0);
        memcpy (self->pending.data () + (from - self->pending_at), data, n);
      }
    else if (n < PENDING_MAX)
      {
        if (!self->flush ())
          return -1;
        self->pending_at = from;
        self->pending.assign ((const guint8 *) data, (const guint8 *) data + n);
      }
    else
      {
        /* Pixels go straight to the file; the pieces held stay held,
         * unless the pixels overlap them. */
        if (!self->pending.empty () && from < held_to && to > self->pending_at && !self->flush ())
          return -1;
        self->written_end = MAX (self->written_end, to);
        if (!self->write_at ((const guint8 *) data, n, from))
          return -1;
      }
    self->position = to;
    self->end = MAX (self->end, to);
    return size;
  }

  static toff_t seek (thandle_t handle, toff_t offset, int whence)
  {
    auto *self = static_cast<TiffFile *> (handle);

    if (whence == SEEK_SET)
      self->position = offset;
    else if (whence == SEEK_CUR)
      self->position += offset;
    else if (whence == SEEK_END)
      self->position = self->end + offset;
    return self->position;
  }

  static int close_file (thandle_t handle)
  {
    auto *self = static_cast<TiffFile *> (handle);
    const bool ok = self->flush ();

    return (close (self->fd) == 0 && ok) ? 0 : -1;
  }

  static toff_t size (thandle_t handle)
  {
    return static_cast<TiffFile *> (handle)->end;
  }

private:
  static constexpr gsize PENDING_MAX = 64 * 1024;

  bool write_at (const guint8 *data, gsize n, guint64 at)
  {
    for (gsize done = 0; done < n;)
      {
        ssize_t put = pwrite (fd, data + done, n - done, (off_t) (at + done));
        if (put < 0 && errno == EINTR)
          continue;
        if (put <= 0)
          {
            failed = put < 0 ? errno : EIO;
            errno = failed;
            return false;
          }
        done += (gsize) put;
      }
    return true;
  }

  int fd;
  guint64 position = 0;
  guint64 end = 0;
  guint64 written_end = 0;      /* the file's bytes from here on were never written */
  std::vector<guint8> pending;
  guint64 pending_at = 0;
  int failed = 0;
};

/* Multi-page TIFF, greyscale or RGB: the stack that imaging tools open. Its first
 * page gets, once the frames are known, ImageJ's description (the number
 * of frames, their interval from the timestamps, the units) and one slice
 * label a frame that holds its sequence number and timestamp; Fiji shows
 * them and tifffile reads them back (TiffFile.imagej_metadata). A frame
 * whose camera gave its exposure time has it in its page's EXIF directory
 * (ExposureTime, in seconds), which the page's ExifIFD tag points to.
 *
 * The description gives "frames", not "images": with "images" ImageJ
 * reads that many frames one after the other from the first page's
 * pixels, a layout that libtiff's page after page (pixels, then the
 * page's directory) does not have. Without it ImageJ reads every page
 * through its own directory. */
class TiffWriter : public FrameWriter
{
public:
  explicit TiffWriter (const FrameFormat &format) : FrameWriter (format) {}

  ~TiffWriter () override
  {
    if (tiff != NULL)
      TIFFClose (tiff);
  }

private:
  /* Under @tiff, which closes it. */
  std::unique_ptr<TiffFile> file;

protected:

protected:
  bool begin_file (int fd, guint64 n_pages, GError **error) override
  {
    /* A TIFF's directories point back into the file, and libtiff reads
     * each to link the next. */
    struct stat status;
    if (lseek (fd, 0, SEEK_CUR) < 0)
      {
        close (fd);
        return fail (error, 0, "a TIFF needs a file that can seek; write .pgm to a pipe");
      }
    if ((fcntl (fd, F_GETFL) & O_ACCMODE) == O_WRONLY && fstat (fd, &status) == 0 &&
        S_ISREG (status.st_mode))
      {
        close (fd);
        return fail (error, 0, "a TIFF needs a file open to be read too (1<>FILE in the shell), "
                               "or write .pgm");
      }

    /* Offsets of the classic format reach 4 GB; the choice is made before
     * the first frame, since a file cannot change format halfway. Each
     * page adds its directory, tags, strip tables (one strip a page; 16
     * bytes a row bounds them generously) and label to the pixels. A stack of no planned length may
     * pass it. */
    guint64 estimate = 0;
    const bool big = !g_uint64_checked_mul (&estimate, n_pages,
                                            frame_bytes () + 2048 + 16 * (guint64) format.height) ||
                     !g_uint64_checked_add (&estimate, estimate, 16) || estimate >= G_MAXUINT32;
    const char *mode = n_pages == 0 || big ? "w8" : "w";

    message.clear ();
    errno = 0;
    zel_tiff_register_imagej_tags ();
    file = std::make_unique<TiffFile> (fd);
    tiff = zel_tiff_open_client (current_path ().c_str (), mode, file.get (), TiffFile::read,
                                 TiffFile::write, TiffFile::seek, TiffFile::close_file,
                                 TiffFile::size, &message);
    if (tiff == NULL)
      {
        int saved_errno = errno;

        close (fd);
        file.reset ();
        return fail (error, saved_errno, message.c_str ());
      }
    /* The header goes in place at once: a file that is being written
     * says what it is. */
    if (!file->flush ())
      return fail (error, errno);

    infos.clear ();
    return true;
  }

  bool write_frame (const guint8 *frame, gsize stride, const FrameInfo &info,
                    GError **error) override
  {
    message.clear ();
    errno = 0;
    /* The page's EXIF directory goes first: libtiff writes one directory
     * at a time, and the page's own, written last, points to it. The
     * written EXIF directory's values are freed before the page's
     * directory starts (a new directory does not free them). */
    toff_t exif = 0;
    if (info.exposure_time_s >= 0)
      {
        bool written = TIFFCreateEXIFDirectory (tiff) == 0 &&
                       TIFFSetField (tiff, EXIFTAG_EXPOSURETIME, info.exposure_time_s) &&
                       TIFFWriteCustomDirectory (tiff, &exif);
        TIFFFreeDirectory (tiff);
        written = TIFFCreateDirectory (tiff) == 0 && written;
        if (!written)
          return fail (error, errno, message.empty () ? "cannot write a page's EXIF directory"
                                                      : message.c_str ());
      }

    const bool colour = format.colour != FrameColour::GREY;
    zel_tiff_page_write_fields (tiff, format.width, format.height, colour ? 1 : format.bytes_per_pixel);
    if (exif != 0)
      TIFFSetField (tiff, TIFFTAG_EXIFIFD, exif);
    if (colour)
      {
        /* Three samples of a byte a pixel, red first, in one strip too. */
        TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      }
    /* The count may end sooner than planned (an interrupted recording):
     * "not known", as the format allows. */
    TIFFSetField (tiff, TIFFTAG_PAGENUMBER, (guint16) MIN (infos.size (), G_MAXUINT16), 0);
    TIFFSetField (tiff, TIFFTAG_SOFTWARE, "zel-grab");

    guint32 rows = format.height;
    TIFFGetField (tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    rows = CLAMP (rows, 1, format.height);
    const gsize row = row_bytes ();
    /* libtiff takes samples in the machine's order, and colour red
     * first. */
    const bool swap = format.bytes_per_pixel == 2 && G_BYTE_ORDER == G_BIG_ENDIAN;
    const bool bgr = format.colour == FrameColour::BGR;
    const bool packed = stride == row && !swap && !bgr;

    errno = 0;
    for (guint32 top = 0, strip = 0; top < format.height; top += rows, strip++)
      {
        const guint32 n_rows = MIN (rows, format.height - top);
        const guint8 *first = frame + (gsize) top * stride;

        /* Rows with a gap between them, or in the other byte order, go
         * through a strip of their own. */
        if (!packed)
          {
            scratch.resize ((gsize) rows * row);
            for (guint32 r = 0; r < n_rows; r++)
              memcpy (scratch.data () + r * row, first + r * stride, row);
            if (swap)
              for (gsize i = 0; i + 1 < n_rows * row; i += 2)
                std::swap (scratch[i], scratch[i + 1]);
            if (bgr)
              for (gsize i = 0; i + 2 < n_rows * row; i += 3)
                std::swap (scratch[i], scratch[i + 2]);
            first = scratch.data ();
          }
        if (TIFFWriteEncodedStrip (tiff, strip, (void *) first, (tmsize_t) (n_rows * row)) < 0)
          return fail (error, errno, message.c_str ());
      }
    if (!TIFFWriteDirectory (tiff))
      return fail (error, errno, message.c_str ());

    infos.push_back (info);
    return true;
  }

  bool end_file (GError **error) override
  {
    errno = 0;
    bool ok = TIFFFlush (tiff) == 1;
    ok = file->flush () && ok;
    int saved_errno = errno;
    /* Read back (below) through a descriptor of its own: TIFFClose closes
     * this one. */
    int fd = ok && in_regular_file ? dup (file->descriptor ()) : -1;

    TIFFClose (tiff);
    tiff = NULL;
    file.reset ();
    if (!ok)
      {
        if (fd >= 0)
          close (fd);
        return fail (error, saved_errno, message.c_str ());
      }
    if (!in_regular_file)
      return true;
    if (fd < 0)
      return fail (error, errno);
    return describe (fd, error);
  }

private:
  /* Rewrites the first page's directory with the description and labels,
   * and syncs the file. */
  bool describe (int fd, GError **error)
  {
    message.clear ();
    errno = 0;
    /* The descriptor shares the offset that the writing left at the end.
     * Opened to append, not "r+": libtiff chops a page of one strip into
     * strips of 8 kB as it reads it in "r+", and would write the first
     * page's directory back with those; in "a" it reads pages as they
     * are. */
    TIFF *stack = lseek (fd, 0, SEEK_SET) == 0
                    ? zel_tiff_open_fd (fd, current_path ().c_str (), "a", &message) : NULL;
    if (stack == NULL)
      {
        int saved_errno = errno;

        close (fd);
        return fail (error, saved_errno, message.c_str ());
      }

    const std::string description = imagej_description ();
    const bool big_endian = TIFFIsBigEndian (stack);
    std::vector<guint32> counts;
    std::vector<guint8> metadata = imagej_labels (big_endian, counts);

    bool ok = TIFFSetDirectory (stack, 0) &&
              TIFFSetField (stack, TIFFTAG_IMAGEDESCRIPTION, description.c_str ()) &&
              TIFFSetField (stack, ZEL_TIFFTAG_IMAGEJ_META_DATA_BYTE_COUNTS, (guint32) counts.size (),
                            counts.data ()) &&
              TIFFSetField (stack, ZEL_TIFFTAG_IMAGEJ_META_DATA, (guint32) metadata.size (),
                            metadata.data ()) &&
              TIFFRewriteDirectory (stack) && TIFFFlush (stack) == 1;
    errno = 0;
    ok = ok && fsync (TIFFFileno (stack)) == 0;
    int saved_errno = errno;

    TIFFClose (stack);
    return ok || fail (error, saved_errno, message.empty () ? "cannot describe the stack"
                                                            : message.c_str ());
  }

  std::string imagej_description () const
  {
    std::string text = "ImageJ=1.11a\n";
    g_autofree gchar *frames = g_strdup_printf ("frames=%zu\n", infos.size ());

    text += frames;
    if (infos.size () > 1)
      {
        const gdouble interval = (infos.back ().timestamp_ns - infos.front ().timestamp_ns) /
                                 1e9 / (gdouble) (infos.size () - 1);
        gchar number[G_ASCII_DTOSTR_BUF_SIZE];

        text += std::string ("finterval=") + g_ascii_formatd (number, sizeof number, "%.9g",
                                                              interval) + "\n";
      }
    text += "tunit=s\nunit=pixel\nloop=false\n";
    return text;
  }

  /* ImageJ's metadata block of slice labels: "IJIJ" and the type "labl"
   * (both reversed in a little-endian file) with the count, then each
   * label in UTF-16 of the file's byte order; @counts gets the header's
   * size and each label's. */
  std::vector<guint8> imagej_labels (bool big_endian, std::vector<guint32> &counts) const
  {
    std::vector<guint8> block;
    const auto put32 = [&] (guint32 value) {
      for (guint i = 0; i < 4; i++)
        block.push_back ((guint8) (value >> (big_endian ? 24 - 8 * i : 8 * i)));
    };

    for (const char *magic : { "IJIJ", "labl" })
      for (guint i = 0; i < 4; i++)
        block.push_back ((guint8) magic[big_endian ? i : 3 - i]);
    put32 ((guint32) infos.size ());
    counts.push_back ((guint32) block.size ());

    for (const FrameInfo &info : infos)
      {
        const gdouble seconds = (info.timestamp_ns - infos.front ().timestamp_ns) / 1e9;
        gchar number[G_ASCII_DTOSTR_BUF_SIZE];
        g_autofree gchar *label = g_strdup_printf (
          "sequence=%" G_GUINT64_FORMAT " timestamp_ns=%" G_GINT64_FORMAT " time=%s s",
          info.sequence, info.timestamp_ns, g_ascii_formatd (number, sizeof number, "%.6f", seconds));
        const gsize length = strlen (label);

        for (gsize i = 0; i < length; i++)
          {
            block.push_back (big_endian ? 0 : (guint8) label[i]);
            block.push_back (big_endian ? (guint8) label[i] : 0);
          }
        counts.push_back ((guint32) (2 * length));
      }
    return block;
  }

  std::string message;
  TIFF *tiff = NULL;
  std::vector<FrameInfo> infos;
  std::vector<guint8> scratch;
};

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
  bool begin_file (int fd, guint64 n_pages, GError **error) override
  {
    (void) n_pages;
    file = fdopen (fd, "wb");
    if (file == NULL)
      {
        int saved_errno = errno;

        close (fd);
        return fail (error, saved_errno);
      }
    header = zel_pgm_header_text (format.width, format.height, format.bytes_per_pixel);
    return true;
  }

  bool write_frame (const guint8 *frame, gsize stride, const FrameInfo &info,
                    GError **error) override
  {
    (void) info;
    const gsize row = row_bytes ();
    errno = 0;
    bool ok = fwrite (header.data (), 1, header.size (), file) == header.size ();

    if (format.bytes_per_pixel == 1 && stride == row)
      ok = ok && fwrite (frame, 1, frame_bytes (), file) == frame_bytes ();
    else if (format.bytes_per_pixel == 1)
      for (guint y = 0; ok && y < format.height; y++)
        ok = fwrite (frame + (gsize) y * stride, 1, row, file) == row;
    else
      {
        /* PGM stores 16-bit samples most significant byte first. */
        std::vector<guint16> samples (format.width);

        for (guint y = 0; ok && y < format.height; y++)
          {
            memcpy (samples.data (), frame + (gsize) y * stride, row);
            for (guint16 &sample : samples)
              sample = GUINT16_TO_BE (GUINT16_FROM_LE (sample));
            ok = fwrite (samples.data (), 2, format.width, file) == format.width;
          }
      }

    return ok || fail (error, errno);
  }

  bool end_file (GError **error) override
  {
    errno = 0;
    bool ok = fflush (file) == 0 && (!in_regular_file || fsync (fileno (file)) == 0);
    int saved_errno = errno;

    ok = fclose (file) == 0 && ok;
    if (!ok && saved_errno == 0)
      saved_errno = errno;
    file = NULL;
    return ok || fail (error, saved_errno);
  }

private:
  FILE *file = NULL;
  std::string header;
};

/* PNG through libpng: one frame a file, greyscale of 8 or 16 bits (16-bit
 * samples most significant byte first, as PNG stores them) or RGB of 8,
 * for image viewers. A Bayer frame is its grey mosaic, as in the other
 * formats; a BGR frame's bytes are swapped into PNG's order.
 * The sBIT chunk records the significant bits; samples of fewer bits than
 * their 16 (a 12-bit camera's) are scaled up to the full range as PNG
 * has it, so that a viewer shows them bright, and a reader gets the
 * camera's values back by the shift that sBIT gives. A tEXt comment holds
 * the frame's sequence number and timestamp.
 *
 * libpng reports errors by longjmp(): its calls are made in png_encode()
 * alone, whose frame holds nothing that needs destroying. */
struct PngTarget
{
  int fd;
  int saved_errno;
  char message[256];
};

static void
png_on_error (png_structp     png,
              png_const_charp message)
{
  auto *target = static_cast<PngTarget *> (png_get_error_ptr (png));

  if (target->message[0] == '\0')
    g_strlcpy (target->message, message, sizeof target->message);
  png_longjmp (png, 1);
}

static void
png_on_warning (png_structp     png,
                png_const_charp message)
{
  (void) png;
  (void) message;
}

static void
png_on_write (png_structp png,
              png_bytep   data,
              png_size_t  length)
{
  auto *target = static_cast<PngTarget *> (png_get_io_ptr (png));

  while (length > 0)
    {
      const ssize_t written = ::write (target->fd, data, length);

      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        {
          target->saved_errno = written < 0 ? errno : EIO;
          png_error (png, "write error");
        }
      data += written;
      length -= (png_size_t) written;
    }
}

static void
png_on_flush (png_structp png)
{
  (void) png;
}

static bool
png_encode (PngTarget    *target,
            const guint8 *frame,
            gsize         stride,
            guint         width,
            guint         height,
            guint         depth,
            FrameColour   colour,
            guint         bits,
            const char   *comment)
{
  png_structp png = png_create_write_struct (PNG_LIBPNG_VER_STRING, target, png_on_error,
                                             png_on_warning);
  png_infop info = png != NULL ? png_create_info_struct (png) : NULL;

  if (info == NULL)
    {
      png_destroy_write_struct (&png, NULL);
      g_strlcpy (target->message, "out of memory", sizeof target->message);
      return false;
    }
  if (setjmp (png_jmpbuf (png)))
    {
      png_destroy_write_struct (&png, &info);
      return false;
    }

  png_set_write_fn (png, target, png_on_write, png_on_flush);
  /* Rows of up to ZEL_IMAGE_MAX_SIDE pixels, which libpng's own bound of
   * 1,000,000 would refuse. */
  png_set_user_limits (png, ZEL_IMAGE_MAX_SIDE, ZEL_IMAGE_MAX_SIDE);
  png_set_IHDR (png, info, width, height, (int) depth,
                colour == FrameColour::GREY ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color_8 significant = {};
  if (colour == FrameColour::GREY)
    significant.gray = (png_byte) bits;
  else
    significant.red = significant.green = significant.blue = (png_byte) bits;
  png_set_sBIT (png, info, &significant);

  png_text text[2] = {};
  text[0].compression = PNG_TEXT_COMPRESSION_NONE;
  text[0].key = (png_charp) "Software";
  text[0].text = (png_charp) "zel-grab";
  text[1].compression = PNG_TEXT_COMPRESSION_NONE;
  text[1].key = (png_charp) "Comment";
  text[1].text = (png_charp) comment;
  png_set_text (png, info, text, 2);
  png_write_info (png, info);

  /* The frame's samples are least significant byte first; a sample of
   * fewer bits is shifted up, its top bits repeated below. */
  if (depth == 16)
    png_set_swap (png);
  if (colour == FrameColour::BGR)
    png_set_bgr (png);
  if (bits < depth)
    png_set_shift (png, &significant);
  for (guint y = 0; y < height; y++)
    png_write_row (png, frame + (gsize) y * stride);
  png_write_end (png, info);
  png_destroy_write_struct (&png, &info);
  return true;
}

class PngWriter : public FrameWriter
{
public:
  explicit PngWriter (const FrameFormat &format) : FrameWriter (format) {}

  ~PngWriter () override
  {
    if (fd >= 0)
      close (fd);
  }

protected:
  bool begin_file (int file, guint64 n_pages, GError **error) override
  {
    (void) n_pages;
    (void) error;
    fd = file;
    written = false;
    return true;
  }

  bool write_frame (const guint8 *frame, gsize stride, const FrameInfo &info,
                    GError **error) override
  {
    if (written)
      return fail (error, 0, "a PNG holds one frame");

    const guint depth = format.colour == FrameColour::GREY ? 8 * format.bytes_per_pixel : 8;
    const guint bits = format.bits > 0 && format.bits < depth ? format.bits : depth;
    g_autofree gchar *comment = g_strdup_printf (
      "sequence=%" G_GUINT64_FORMAT " timestamp_ns=%" G_GINT64_FORMAT, info.sequence,
      info.timestamp_ns);
    PngTarget target = { fd, 0, "" };

    if (!png_encode (&target, frame, stride, format.width, format.height, depth, format.colour,
                     bits, comment))
      return fail (error, target.saved_errno, target.message);
    written = true;
    return true;
  }

  bool end_file (GError **error) override
  {
    errno = 0;
    bool ok = written && (!in_regular_file || fsync (fd) == 0);
    int saved_errno = written ? errno : 0;

    ok = close (fd) == 0 && ok;
    if (!ok && saved_errno == 0)
      saved_errno = errno;
    fd = -1;
    return ok || fail (error, saved_errno, written ? NULL : "no frame was written");
  }

private:
  int fd = -1;
  bool written = false;
};

bool
FrameWriter::holds_one_frame (const std::string &path,
                              const char        *file_format)
{
  ZelImageFormat chosen;
  ZelNumberedName name;

  if (path == "-" && file_format == NULL)
    return false;
  return zel_image_format_choose (path, file_format, &chosen, NULL) &&
         chosen == ZelImageFormat::PNG && (path == "-" || (zel_numbered_name_parse (path, name, NULL) &&
                                                           !name.numbered));
}

std::unique_ptr<FrameWriter>
FrameWriter::create (const std::string &path,
                     const char        *file_format,
                     const FrameFormat &format,
                     guint64            n_frames,
                     GError           **error)
{
  std::unique_ptr<FrameWriter> writer;
  ZelImageFormat chosen = ZelImageFormat::PGM;

  if (format.colour == FrameColour::GREY ? format.bytes_per_pixel != 1 && format.bytes_per_pixel != 2
                                          : format.bytes_per_pixel != 3)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "frames of %u bytes per pixel cannot be written", format.bytes_per_pixel);
      return nullptr;
    }
  /* Within the files' rules, which also keep a frame's bytes far from
   * overflowing a gsize. */
  if (format.width == 0 || format.height == 0 || format.width > ZEL_IMAGE_MAX_SIDE ||
      format.height > ZEL_IMAGE_MAX_SIDE)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "frames of %u × %u pixels cannot be written: a side holds 1 to %u pixels",
                   format.width, format.height, ZEL_IMAGE_MAX_SIDE);
      return nullptr;
    }

  /* A stream on standard output is a PGM unless told otherwise. */
  if (!(path == "-" && file_format == NULL) &&
      !zel_image_format_choose (path, file_format, &chosen, error))
    return nullptr;
  if (chosen == ZelImageFormat::PGM && format.colour != FrameColour::GREY)
    {
      g_autofree gchar *shown = shown_path (path == "-" ? "standard output" : path);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "cannot write “%s”: a PGM holds greyscale, and the frames are colour (%s): "
                   "write .tif or .png", shown, format.colour == FrameColour::RGB ? "RGB" : "BGR");
      return nullptr;
    }

  if (chosen == ZelImageFormat::TIFF)
    writer = std::make_unique<TiffWriter> (format);
  else if (chosen == ZelImageFormat::PNG)
    writer = std::make_unique<PngWriter> (format);
  else
    writer = std::make_unique<PgmWriter> (format);

  if (path != "-" && !zel_numbered_name_parse (path, writer->name, error))
    return nullptr;
  if (path == "-")
    writer->name.prefix = path;
  writer->n_frames = n_frames;

  if (chosen == ZelImageFormat::PNG && !writer->name.numbered && n_frames != 1)
    {
      g_autofree gchar *shown = shown_path (path == "-" ? "standard output" : path);
      g_autofree gchar *planned = n_frames == 0
                                    ? g_strdup ("the number of frames is open")
                                    : g_strdup_printf ("%" G_GUINT64_FORMAT " are to be written",
                                                       n_frames);

      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "cannot write “%s”: a PNG holds one frame, and %s: write one (-n 1), or put "
                   "%%d in the name for one file per frame", shown, planned);
      return nullptr;
    }

  /* The first file is opened now, so that a path that cannot be written
   * fails before anything is recorded. */
  if (!writer->open_next (error))
    return nullptr;
  return writer;
}
