/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-replay-source.h"

#include "zel-numbered-name.h"
#include "zel-samples.h"

#include <zel-camera.h>

#include <errno.h>
#include <malloc.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

/* Frames that follow each other at one step: frame k of the run lies in
 * file + k × file_step, at where + k × step (bytes, or pages for a page
 * that libtiff decodes). 24 bytes: even where no two neighbours share a
 * step, a run holds two frames, 12 bytes each. */
struct ReplayRun
{
  guint32 first;            /* the run's first frame in the source */
  guint32 file;
  guint64 where;
  gint32 step;
  guint32 count : 27;
  guint32 file_step : 1;
  guint32 decoded : 1;      /* libtiff decodes the page: compressed, or strips apart */
  guint32 swap : 1;         /* 16-bit samples in the other byte order */
  guint32 invert : 1;       /* MinIsWhite: 0 is white */
};
static_assert (sizeof (ReplayRun) == 24, "a run is 24 bytes");

constexpr guint32 MAX_RUN = (1u << 27) - 1;
/* Most frames a source holds: frame numbers are 32 bits. */
constexpr guint64 MAX_FRAMES = G_MAXUINT32;

struct ReplayIndex
{
  std::string location;
  ZelNumberedName name;          /* numbered: file i is number first_number + i */
  guint first_number = 0;
  guint n_files = 0;
  guint width = 0, height = 0, bytes_per_pixel = 0;
  guint64 n_frames = 0;
  std::vector<ReplayRun> runs;
  std::vector<guint64> digests;  /* of each file's stamp */
  ZelFileStamp single;           /* a source of one file: its whole stamp */
  /* A numbered sequence: its folder's stamp, taken before its files were
   * opened. A file added, removed or renamed there changes the folder's
   * time, so a start checks the folder and the sequence's ends, not every
   * file. A change within the folder's time grain (MTIME_GRAIN_NS) of
   * its last one may not show there: until the folder was that old when
   * it was indexed, or when a check of every file found them as indexed,
   * the index is unsettled and a start checks every file. */
  std::string folder;
  ZelFileStamp folder_stamp;
  mutable std::atomic<bool> settled { false };
  std::vector<guint8> header_bytes;   /* while indexing: what files' headers are read into */

  std::string path (guint file) const
  {
    return name.numbered ? name.path (first_number + file) : location;
  }

  bool fail (GError **error, guint file, const char *format, ...) const G_GNUC_PRINTF (4, 5);
  bool add_frame (guint file, guint64 where, bool decoded, bool swap, bool invert);
  bool too_many (GError **error, guint file) const
  {
    return fail (error, file, "more than %" G_GUINT64_FORMAT " frames", MAX_FRAMES);
  }
  bool check_geometry (guint file, guint image, guint frame_width, guint frame_height,
                       guint bytes, GError **error);
  bool index_file (guint file, int fd, const ZelFileStamp &stamp, GError **error);
  bool index_tiff (guint file, int fd, guint64 file_size, GError **error);
  bool index_pgm (guint file, class ReadWindow &window, guint64 file_size, GError **error);
  bool index_sequence (GError **error);
  bool same_ends () const;
  bool check_every_file (GError **error) const;
  bool changed (guint file, const ZelFileStamp &now, GError **error) const;
  bool check_allocation (GError **error) const;
};

static guint64
stamp_digest (const ZelFileStamp &stamp)
{
  /* FNV-1a over the four numbers. */
  guint64 hash = G_GUINT64_CONSTANT (14695981039346656037);

  for (guint64 value : { stamp.size, (guint64) stamp.mtime_ns, stamp.inode, stamp.device })
    for (guint i = 0; i < 8; i++)
      {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= G_GUINT64_CONSTANT (1099511628211);
      }
  return hash;
}

bool
ReplayIndex::fail (GError    **error,
                   guint       file,
                   const char *format,
                   ...) const
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *reason = g_strdup_vprintf (format, args);
  va_end (args);

  g_autofree gchar *shown = g_filename_display_name (path (file).c_str ());
  g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED, "Cannot replay “%s”: %s", shown,
               reason);
  return false;
}

bool
ReplayIndex::add_frame (guint   file,
                        guint64 where,
                        bool    decoded,
                        bool    swap,
                        bool    invert)
{
  if (n_frames >= MAX_FRAMES)
    return false;
  if (!runs.empty ())
    {
      ReplayRun &run = runs.back ();
      const bool same_kind = run.decoded == decoded && run.swap == swap && run.invert == invert &&
                             run.count < MAX_RUN;

      const gint64 step = (gint64) (where - run.where);

      if (same_kind && run.count == 1 && file - run.file <= 1 && step >= G_MININT32 &&
          step <= G_MAXINT32)
        {
          run.file_step = file - run.file;
          run.step = (gint32) step;
          run.count = 2;
          n_frames++;
          return true;
        }
      if (same_kind && file == run.file + (guint64) run.count * run.file_step &&
          where == run.where + (guint64) ((gint64) run.count * run.step))
        {
          run.count = run.count + 1;
          n_frames++;
          return true;
        }
    }

  ReplayRun run {};
  run.first = (guint32) n_frames;
  run.where = where;
  run.file = file;
  run.count = 1;
  run.decoded = decoded;
  run.swap = swap;
  run.invert = invert;
  runs.push_back (run);
  n_frames++;
  return true;
}

bool
ReplayIndex::check_geometry (guint    file,
                             guint    image,
                             guint    frame_width,
                             guint    frame_height,
                             guint    bytes,
                             GError **error)
{
  if (n_frames == 0)
    {
      width = frame_width;
      height = frame_height;
      bytes_per_pixel = bytes;
      return true;
    }

  if (frame_width != width || frame_height != height || bytes != bytes_per_pixel)
    return fail (error, file, "mixed sizes: image %u is %u × %u at %u bits, the first frame "
                 "%u × %u at %u bits", image, frame_width, frame_height, 8 * bytes, width, height,
                 8 * bytes_per_pixel);
  return true;
}

bool
ReplayIndex::index_tiff (guint    file,
                         int      fd,
                         guint64  file_size,
                         GError **error)
{
  std::string message;
  TIFF *tiff = zel_tiff_open_fd (fd, path (file).c_str (), "r", &message);

  if (tiff == nullptr)
    {
      close (fd);
      return fail (error, file, "damaged or truncated (libtiff: %s)",
                   message.empty () ? "not a readable TIFF" : message.c_str ());
    }

  bool ok = true;
  guint page = 0;

  do
    {
      ZelTiffPage info;
      std::string reason;

      if (!zel_tiff_page_read (tiff, file_size, &info, &reason))
        ok = fail (error, file, "page %u is %s", page, reason.c_str ());
      else
        ok = check_geometry (file, page, info.width, info.height, info.bytes_per_pixel, error);
      if (!ok)
        break;

      /* libtiff turns what it decodes into the machine's byte order. */
      if (!(info.contiguous ? add_frame (file, info.offset, false, info.byte_swapped,
                                         info.min_is_white)
                            : add_frame (file, page, true, false, info.min_is_white)))
        {
          ok = too_many (error, file);
          break;
        }
      page++;
      message.clear ();
    }
  while (TIFFReadDirectory (tiff));

  if (ok && !message.empty ())
    ok = fail (error, file, "damaged or truncated after page %u (libtiff: %s)", page,
               message.c_str ());

  TIFFClose (tiff);
  return ok;
}

/* A window onto a file for reading headers: one pread fills it. */
class ReadWindow
{
public:
  /* @buffer: memory that the windows of one file after the other reuse. */
  ReadWindow (int fd, guint64 size, std::vector<guint8> &buffer) : fd (fd), size (size),
    buffer (buffer) {}

  /* At least MIN (@want, what the file holds from @offset) bytes at
   * @offset; @available gets how many there are. NULL on a read error. */
  const guint8 *at (guint64 offset, gsize want, gsize *available)
  {
    *available = 0;
    if (offset >= size)
      return reinterpret_cast<const guint8 *> ("");
    want = (gsize) MIN ((guint64) want, size - MIN (offset, size));
    if (offset < base || offset + want > base + filled)
      {
        /* The first read takes a page, which holds a file's header; the
         * walk through the images of a PGM reads more at a time. */
        const gsize length = (gsize) MIN ((guint64) MAX (want, filled == 0 ? FIRST : WINDOW),
                                          size - offset);

        if (buffer.size () < length)
          buffer.resize (length);
        base = offset;
        filled = 0;
        while (filled < length)
          {
            ssize_t got = pread (fd, buffer.data () + filled, length - filled, (off_t) (offset + filled));

            if (got < 0 && errno == EINTR)
              continue;
            if (got <= 0)
              return NULL;
            filled += (gsize) got;
          }
      }
    *available = (gsize) MIN ((guint64) filled - (offset - base), size - offset);
    return buffer.data () + (offset - base);
  }

private:
  static constexpr gsize FIRST = 4096;
  static constexpr gsize WINDOW = 64 * 1024;

  int fd;
  guint64 size;
  std::vector<guint8> &buffer;
  guint64 base = 0;
  gsize filled = 0;
};

bool
ReplayIndex::index_pgm (guint       file,
                        ReadWindow &window,
                        guint64     file_size,
                        GError    **error)
{
  guint64 offset = 0;
  guint image = 0;

  while (offset < file_size)
    {
      ZelPgmHeader header;
      std::string reason;
      ZelPgmParse parsed = ZelPgmParse::MORE;
      gsize want = 512, available = 0;

      while (parsed == ZelPgmParse::MORE)
        {
          const guint8 *data = window.at (offset, want, &available);

          if (data == NULL)
            return fail (error, file, "%s", g_strerror (errno != 0 ? errno : EIO));
          parsed = zel_pgm_parse_header (data, available, offset + available >= file_size,
                                         &header, &reason);
          if (parsed == ZelPgmParse::MORE && want >= ZEL_PGM_MAX_HEADER)
            return fail (error, file, "image %u has a PGM header longer than %zu bytes", image,
                         ZEL_PGM_MAX_HEADER);
          want = MIN (want * 4, ZEL_PGM_MAX_HEADER);
        }

      if (parsed == ZelPgmParse::NOT_PGM)
        return fail (error, file, image == 0 ? "neither a TIFF nor a binary PGM"
                                             : "image %u is not a binary PGM (P5) image", image);
      if (parsed == ZelPgmParse::BROKEN)
        return fail (error, file, "image %u has a broken PGM header: %s", image, reason.c_str ());
      if (!check_geometry (file, image, header.width, header.height, header.bytes_per_pixel (),
                           error))
        return false;

      const guint64 data = offset + header.length;
      const guint64 length = (guint64) header.width * header.height * header.bytes_per_pixel ();
      if (data > file_size || length > file_size - data)
        return fail (error, file, "truncated: image %u ends past the file's end", image);

      /* PGM stores 16-bit samples most significant byte first. */
      if (!add_frame (file, data, false,
                      header.bytes_per_pixel () == 2 && G_BYTE_ORDER == G_LITTLE_ENDIAN, false))
        return too_many (error, file);
      offset = data + length;
      image++;

      /* White space may follow an image, the last one too. */
      for (;;)
        {
          const guint8 *next = window.at (offset, 1, &available);

          if (next == NULL || available == 0)
            break;
          gsize spaces = 0;
          while (spaces < available && zel_pgm_is_space (next[spaces]))
            spaces++;
          offset += spaces;
          if (spaces < available)
            break;
        }
    }
  return true;
}

/* Indexes file @file, open on @fd (which it closes), of stamp @stamp:
 * one read for its header and, for a PGM, the rest of its headers. */
bool
ReplayIndex::index_file (guint               file,
                         int                 fd,
                         const ZelFileStamp &stamp,
                         GError            **error)
{
  digests.push_back (stamp_digest (stamp));
  if (file == 0)
    single = stamp;
  if (stamp.size == 0)
    {
      close (fd);
      return fail (error, file, "the file is empty");
    }

  ReadWindow window (fd, stamp.size, header_bytes);
  gsize got = 0;
  const guint8 *magic = window.at (0, 4, &got);
  const bool tiff = magic != NULL && got >= 4 &&
                    ((magic[0] == 'I' && magic[1] == 'I' && magic[3] == 0 &&
                      (magic[2] == 42 || magic[2] == 43)) ||
                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 &&
                      (magic[3] == 42 || magic[3] == 43)));

  if (tiff)
    return index_tiff (file, fd, stamp.size, error);   /* libtiff closes fd */

  bool ok = index_pgm (file, window, stamp.size, error);
  close (fd);
  return ok;
}

/* A file's or folder's time can stay the same for changes this close to
 * it (the file system's clock ticks, or whole seconds on some). */
constexpr gint64 MTIME_GRAIN_NS = 2 * G_GINT64_CONSTANT (1000000000);

static gint64
realtime_ns ()
{
  struct timespec clock;

  clock_gettime (CLOCK_REALTIME, &clock);
  return (gint64) clock.tv_sec * G_GINT64_CONSTANT (1000000000) + clock.tv_nsec;
}

/* The files of a numbered sequence, from number 0 or 1 to the first gap,
 * each opened once: no stat of its own but the gap's. */
bool
ReplayIndex::index_sequence (GError **error)
{
  g_autofree gchar *dir = g_path_get_dirname (name.path (0).c_str ());
  std::string reason;

  folder = dir;
  const gint64 indexed_at = realtime_ns ();
  if (!zel_image_stamp (folder, &folder_stamp, &reason))
    {
      g_autofree gchar *shown = g_filename_display_name (location.c_str ());

      return g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                          "Cannot replay “%s”: no file of the sequence is there, from number 0 "
                          "or 1", shown), false;
    }
  /* A folder that did not change for a while shows any later change in
   * its time. */
  settled.store (indexed_at - folder_stamp.mtime_ns >= MTIME_GRAIN_NS);

  for (guint file = 0; file < ZEL_IMAGE_MAX_SEQUENCE_FILES; file++)
    {
      ZelFileStamp stamp, there;
      int open_errno = 0;
      const std::string file_path = name.path (first_number + file);
      int fd = zel_image_open_regular (file_path, &stamp, &reason, &open_errno);

      if (fd < 0)
        {
          /* What is not there ends the sequence, as a gap; what is there
           * but cannot be read is an error. */
          if (open_errno == 0 || zel_image_stamp (file_path, &there, &reason))
            return fail (error, file, "%s", reason.c_str ());
          if (file == 0 && first_number == 0)
            {
              first_number = 1;
              file--;
              continue;
            }
          break;
        }
      n_files = file + 1;
      if (!index_file (file, fd, stamp, error))
        return false;
    }

  if (n_files == 0)
    {
      g_autofree gchar *shown = g_filename_display_name (location.c_str ());

      g_set_error (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                   "Cannot replay “%s”: no file of the sequence is there, from number 0 or 1",
                   shown);
      return false;
    }
  return true;
}

bool
ReplayIndex::check_allocation (GError **error) const
{
  const gsize size = (gsize) width * height * bytes_per_pixel;
  const guint64 memory = (guint64) sysconf (_SC_PHYS_PAGES) * (guint64) sysconf (_SC_PAGESIZE);

  /* More than the machine's memory is refused without asking for it. */
  gpointer trial = size <= memory ? g_try_malloc (size) : NULL;
  g_free (trial);
  if (trial != NULL)
    return true;

  return fail (error, 0, "its frames of %u × %u at %u bits (%" G_GSIZE_FORMAT " bytes each) "
               "cannot be allocated", width, height, 8 * bytes_per_pixel, size);
}

/* The indexes of this process, by their source's absolute path: a camera
 * set to a source that another holds shares its index, once the source's
 * stamps (its file's; a sequence's folder and ends) are still the
 * indexed ones. An index lives as long as a camera holds it. */
static std::mutex indexes_lock;
static std::map<std::string, std::weak_ptr<const ReplayIndex>> indexes;   /* indexes_lock */

static std::string
absolute_path (const std::string &location)
{
  if (g_path_is_absolute (location.c_str ()))
    return location;
  g_autofree gchar *here = g_get_current_dir ();
  g_autofree gchar *full = g_build_filename (here, location.c_str (), NULL);
  return full;
}

/* Whether the source's file (a sequence's folder and first and last
 * files) is as indexed: two or three stats. */
bool
ReplayIndex::same_ends () const
{
  ZelFileStamp now;
  std::string reason;

  if (!name.numbered)
    return zel_image_stamp (location, &now, &reason) && now == single;
  if (!zel_image_stamp (folder, &now, &reason) || now != folder_stamp)
    return false;
  for (guint file : { 0u, n_files - 1 })
    if (!zel_image_stamp (path (file), &now, &reason) || stamp_digest (now) != digests[file])
      return false;
  return true;
}

std::unique_ptr<ReplaySource>
ReplaySource::load (const std::string &location,
                    GError           **error)
{
  const std::string key = absolute_path (location);
  std::shared_ptr<const ReplayIndex> known;
  {
    std::lock_guard<std::mutex> hold (indexes_lock);
    auto found = indexes.find (key);

    if (found != indexes.end ())
      known = found->second.lock ();
  }
  if (known != nullptr && known->location == location && known->same_ends ())
    return std::unique_ptr<ReplaySource> (new ReplaySource (std::move (known)));

  auto index = std::make_shared<ReplayIndex> ();

  index->location = location;
  if (!zel_numbered_name_parse (location, index->name, error))
    return nullptr;

  if (!index->name.numbered)
    {
      ZelFileStamp stamp;
      std::string reason;
      int fd = zel_image_open_regular (location, &stamp, &reason);

      index->n_files = 1;
      if (fd < 0)
        return index->fail (error, 0, "%s", reason.c_str ()), nullptr;
      if (!index->index_file (0, fd, stamp, error))
        return nullptr;
    }
  else if (!index->index_sequence (error))
    return nullptr;
  if (!index->check_allocation (error))
    return nullptr;

  /* Exactly the runs, and the growth's leftovers given back. */
  index->runs.shrink_to_fit ();
  index->digests.shrink_to_fit ();
  index->header_bytes = std::vector<guint8> ();
  malloc_trim (0);

  {
    std::lock_guard<std::mutex> hold (indexes_lock);

    /* Forgets the indexes that no camera holds any more. */
    for (auto it = indexes.begin (); it != indexes.end ();)
      it = it->second.expired () ? indexes.erase (it) : std::next (it);
    indexes[key] = index;
  }
  return std::unique_ptr<ReplaySource> (new ReplaySource (std::move (index)));
}

ReplaySource::ReplaySource (std::shared_ptr<const ReplayIndex> index) : index (std::move (index))
{
}

std::unique_ptr<ReplaySource>
ReplaySource::share () const
{
  return std::unique_ptr<ReplaySource> (new ReplaySource (index));
}

ReplaySource::~ReplaySource ()
{
  close_file ();
}

guint ReplaySource::width () const { return index->width; }
guint ReplaySource::height () const { return index->height; }
guint ReplaySource::bytes_per_pixel () const { return index->bytes_per_pixel; }
guint64 ReplaySource::n_frames () const { return index->n_frames; }

gsize
ReplaySource::index_bytes () const
{
  return sizeof (ReplayIndex) + index->runs.capacity () * sizeof (ReplayRun) +
         index->digests.capacity () * sizeof (guint64) + index->location.capacity () +
         index->name.prefix.capacity () + index->name.suffix.capacity ();
}

/* The error for file @file found as @now, which is not as indexed. */
bool
ReplayIndex::changed (guint               file,
                      const ZelFileStamp &now,
                      GError            **error) const
{
  if (n_files == 1 && now.size < single.size)
    return fail (error, file, "truncated since it was set as the source (%" G_GUINT64_FORMAT
                 " bytes, %" G_GUINT64_FORMAT " before); set “source” again", now.size,
                 single.size);
  return fail (error, file, "changed since it was set as the source (its size, time or inode); "
               "set “source” again");
}

/* Every file of a sequence, and no file at either end past it. */
bool
ReplayIndex::check_every_file (GError **error) const
{
  for (guint file = 0; file < n_files; file++)
    {
      ZelFileStamp now;
      std::string reason;

      if (!zel_image_stamp (path (file), &now, &reason))
        return fail (error, file, "%s since it was set as the source; set “source” again",
                     reason.c_str ());
      if (stamp_digest (now) != digests[file])
        return changed (file, now, error);
    }

  ZelFileStamp there;
  std::string reason;
  const bool longer = (first_number == 1 && zel_image_stamp (name.path (0), &there, &reason)) ||
                      (n_files < ZEL_IMAGE_MAX_SEQUENCE_FILES &&
                       zel_image_stamp (name.path (first_number + n_files), &there, &reason));
  if (longer)
    return fail (error, 0, "its folder changed since it was set as the source (files were "
                 "added or removed); set “source” again");
  return true;
}

bool
ReplaySource::unchanged (GError **error) const
{
  const ReplayIndex &source = *index;
  ZelFileStamp now;
  std::string reason;

  if (!source.name.numbered)
    {
      if (!zel_image_stamp (source.location, &now, &reason))
        return source.fail (error, 0, "%s since it was set as the source; set “source” again",
                            reason.c_str ());
      return now == source.single || source.changed (0, now, error);
    }

  if (!zel_image_stamp (source.folder, &now, &reason) || now != source.folder_stamp)
    return source.fail (error, 0, "its folder changed since it was set as the source (files "
                        "were added or removed); set “source” again");
  if (!source.settled.load ())
    {
      const gint64 checked_at = realtime_ns ();

      if (!source.check_every_file (error))
        return false;
      if (checked_at - source.folder_stamp.mtime_ns >= MTIME_GRAIN_NS)
        source.settled.store (true);
      return true;
    }

  /* Settled: the folder tells of files added or taken away, the ends of
   * the files that were replaced there; a file changed in place in the
   * middle shows when its frame is read. */
  for (guint file : { 0u, source.n_files - 1 })
    {
      if (!zel_image_stamp (source.path (file), &now, &reason))
        return source.fail (error, file, "%s since it was set as the source; set “source” again",
                            reason.c_str ());
      if (stamp_digest (now) != source.digests[file])
        return source.changed (file, now, error);
    }
  return true;
}

void
ReplaySource::close_file ()
{
  if (open_tiff != nullptr)
    TIFFClose (open_tiff);
  else if (open_fd >= 0)
    close (open_fd);
  open_tiff = nullptr;
  open_fd = -1;
  open_file = G_MAXUINT;
}

int
ReplaySource::file_descriptor (guint    file,
                               GError **error)
{
  if (file == open_file)
    return open_tiff != nullptr ? TIFFFileno (open_tiff) : open_fd;

  close_file ();

  ZelFileStamp stamp;
  std::string reason;
  open_fd = zel_image_open_regular (index->path (file), &stamp, &reason);
  if (open_fd < 0)
    {
      index->fail (error, file, "%s", reason.c_str ());
      return -1;
    }
  /* The start checks a sequence's ends; a file between them is checked
   * as it is opened, with the stat that the open makes anyway. */
  if (stamp_digest (stamp) != index->digests[file])
    {
      index->changed (file, stamp, error);
      close (open_fd);
      open_fd = -1;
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

  close_file ();
  int fd = file_descriptor (file, error);
  if (fd < 0)
    return nullptr;

  tiff_message.clear ();
  open_tiff = zel_tiff_open_fd (fd, index->path (file).c_str (), "r", &tiff_message);
  if (open_tiff == nullptr)
    {
      close (fd);
      open_fd = -1;
      open_file = G_MAXUINT;
      index->fail (error, file, "%s", tiff_message.c_str ());
    }
  return open_tiff;
}

bool
ReplaySource::read (guint64  frame,
                    guint8  *dest,
                    GError **error)
{
  const auto &runs = index->runs;
  const auto found = std::upper_bound (runs.begin (), runs.end (), frame,
                                       [] (guint64 n, const ReplayRun &run) { return n < run.first; });
  const ReplayRun &run = *(found - 1);
  const guint64 k = frame - run.first;
  const guint file = run.file + (guint) (k * run.file_step);
  const guint64 where = run.where + (guint64) ((gint64) k * run.step);
  const gsize size = frame_size ();

  if (run.decoded)
    {
      TIFF *tiff = tiff_handle (file, error);
      gsize done = 0;

      if (tiff == nullptr)
        return false;
      tiff_message.clear ();
      if (!TIFFSetDirectory (tiff, (tdir_t) where))
        return index->fail (error, file, "page %" G_GUINT64_FORMAT ": %s", where,
                            tiff_message.c_str ());
      for (guint32 s = 0; s < TIFFNumberOfStrips (tiff) && done < size; s++)
        {
          tmsize_t got = TIFFReadEncodedStrip (tiff, s, dest + done, (tmsize_t) (size - done));

          if (got < 0)
            return index->fail (error, file, "page %" G_GUINT64_FORMAT ": %s", where,
                                tiff_message.empty () ? "cannot be decoded" : tiff_message.c_str ());
          done += (gsize) got;
        }
      if (done != size)
        return index->fail (error, file, "page %" G_GUINT64_FORMAT " holds fewer pixels than its "
                            "size", where);
    }
  else
    {
      int fd = file_descriptor (file, error);

      if (fd < 0)
        return false;
      /* One copy, out of the page cache into the caller's buffer. */
      for (gsize done = 0; done < size;)
        {
          ssize_t got = pread (fd, dest + done, size - done, (off_t) (where + done));

          if (got < 0 && errno == EINTR)
            continue;
          if (got <= 0)
            return index->fail (error, file, "%s", got < 0 ? g_strerror (errno)
                                                           : "truncated since it was opened");
          done += (gsize) got;
        }

      /* The caller's memory may start at an odd address. */
      if (run.swap)
        zel_samples16_swap (dest, size);
    }

  /* 0 is white on a MinIsWhite page: every bit flipped makes it black,
   * at 8 bits as at 16. */
  if (run.invert)
    for (gsize i = 0; i < size; i++)
      dest[i] = (guint8) ~dest[i];
  return true;
}
