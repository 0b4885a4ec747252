/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The replay camera and the file writers against the system calls that
 * move the same bytes, side by side in interleaved rounds: a replay grab
 * against a pread() of the same frame at the same offset (8 and 16 bits,
 * 640 × 480 and 4096 × 3072, warm cache and cold: each side's round
 * starts with this benchmark's own files evicted), the index of a
 * numbered sequence against a plain open, fstat, read, close of each file
 * (time and, where strace is installed, system calls a file) and of a
 * TIFF stack against libtiff's own walk of its directories, a
 * start and a second camera on an indexed source, and TIFF and PGM output
 * against a raw write of the same bytes. All files lie in the build folder
 * (the current folder), on its disk, not in a tmpfs. */

#include <zel.h>

#include "zel-bench-report.h"
#include "zel-image-writer.h"
#include "zel-replay-source.h"

#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace zel_bench;

// The four row functions add their sections and rows here in the order main() calls them; finish()
// follows once the last has run.
static Report report;
// Folder of all the files written here. main() sets it before the first row function; in the
// --index process it stays empty, as that one only reads the location it is given.
static std::string here;

// The manager is released on return while the camera lives on, and the caller owns the reference
// handed back. A failure ends the program in g_error(), so callers need no NULL check.
static ZelCamera *
open_camera (const gchar *name)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name, &error);

  if (camera == NULL)
    g_error ("zel-bench-replay: %s (is ZEL_PLUGIN_PATH set?)", error->message);
  return camera;
}

/* Drops @path's pages from the page cache: this benchmark's file only. */
static void
evict (const std::string &path)
{
  // A read-only descriptor is enough, both for the sync and for the advice.
  int fd = open (path.c_str (), O_RDONLY);

  if (fd < 0)
    g_error ("zel-bench-replay: cannot open %s", path.c_str ());
  // DONTNEED leaves dirty pages in the cache, so a file written a moment ago has to reach the disk
  // first, or the round meant to be cold would still read from memory.
  fdatasync (fd);
  posix_fadvise (fd, 0, 0, POSIX_FADV_DONTNEED);
  close (fd);
}

/* A TIFF stack of @pages frames, one strip a page, and each page's
 * strip offset. */
static std::vector<guint64>
write_stack (const std::string &path, guint width, guint height, guint bits, guint pages)
{
  // Writes the stack first and then reads it back for the offsets, so that they are those of the
  // finished file. The pread side relies on them to fetch the same bytes as the replay side.
  TIFF *tiff = TIFFOpen (path.c_str (), "w");
  // Whole bytes a sample only: 640 × 480 at 16 bits gives 614400 bytes, while a depth below 8
  // would give 0.
  const gsize size = (gsize) width * height * (bits / 8);
  std::vector<guint8> frame (size);

  if (tiff == NULL)
    g_error ("zel-bench-replay: cannot write %s", path.c_str ());
  for (guint p = 0; p < pages; p++)
    {
      // The page number shifts the pattern, so neighbouring pages differ; the cast wraps the value
      // at 256.
      for (gsize i = 0; i < size; i++)
        frame[i] = (guint8) (i * 7 + p);
      TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, width);
      TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, height);
      TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, bits);
      TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      // As many rows a strip as the page has makes the page one contiguous run of bytes, which a
      // single pread() from strip 0's offset can cover.
      TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, height);
      TIFFSetField (tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFWriteEncodedStrip (tiff, 0, frame.data (), (tmsize_t) size);
      // Ends this page and begins an empty directory, which is why every tag is set again for each
      // page.
      TIFFWriteDirectory (tiff);
    }
  TIFFClose (tiff);

  std::vector<guint64> offsets;
  tiff = TIFFOpen (path.c_str (), "r");
  // TIFFOpen() has read the first directory already, so the body comes before the first
  // TIFFReadDirectory(); a plain while loop would miss page 0.
  do
    {
      // The array belongs to libtiff and goes with the current directory: the offset is copied out
      // before the next one is read, and nothing is freed here.
      toff_t *strips = NULL;
      TIFFGetField (tiff, TIFFTAG_STRIPOFFSETS, &strips);
      offsets.push_back (strips[0]);
    }
  while (TIFFReadDirectory (tiff));
  TIFFClose (tiff);
  return offsets;
}

/* ---- replay grabs against pread ---- */

static void
replay_rows (void)
{
  // The page counts keep the bytes of a round alike within a frame size: 307200 × 100 and 614400 ×
  // 50 are both 30.72 MB, and the two large stacks both hold about 50.3 MB.
  const struct { guint width, height, bits, pages; } stacks[] = {
    { 640, 480, 8, 100 }, { 640, 480, 16, 50 }, { 4096, 3072, 8, 4 }, { 4096, 3072, 16, 2 },
  };

  report.section ("The replay camera's grab against `pread` of the same bytes at the same "
                  "offsets into the same buffer: a TIFF stack of one strip a page, time a "
                  "frame; warm: 9 interleaved rounds over the whole stack, cold: 5, each "
                  "side's round after its own files' eviction (posix_fadvise DONTNEED)");
  for (const auto &stack : stacks)
    {
      g_autofree gchar *path = g_strdup_printf ("%s/replay-bench-%ux%u-%u.tif", here.c_str (),
                                                stack.width, stack.height, stack.bits);
      const std::vector<guint64> offsets = write_stack (path, stack.width, stack.height,
                                                        stack.bits, stack.pages);
      const gsize size = (gsize) stack.width * stack.height * (stack.bits / 8);
      std::vector<guint8> buffer (size);
      // One camera serves the warm and the cold rounds of a stack; only the recording starts and
      // stops with each round.
      ZelCamera *camera = open_camera ("replay");
      // Shared by all the calls below, which is sound because the first failure ends the program:
      // no call meets an error that is already set.
      g_autoptr (GError) error = NULL;

      g_object_set (camera, "source", path, "loop", TRUE, NULL);
      for (bool cold : { false, true })
        {
          // Evicts, starts the recording and only then takes the time, so the clock covers the
          // grabs alone and stops before the recording does. The result is microseconds a frame.
          auto replay = [&] {
            if (cold)
              evict (path);
            gpointer data = buffer.data ();
            if (!zel_camera_start_recording (camera, &error))
              g_error ("zel-bench-replay: %s", error->message);
            const gint64 start = now_ns ();
            for (guint i = 0; i < stack.pages; i++)
              if (!zel_camera_grab (camera, &data, &error))
                g_error ("zel-bench-replay: %s", error->message);
            // Taken before the stop, whose cost is no part of a grab.
            const gint64 took = now_ns () - start;
            zel_camera_stop_recording (camera, NULL);
            benchmark::DoNotOptimize (buffer.data ());
            return took / 1e3 / stack.pages;
          };
          auto plain = [&] {
            if (cold)
              evict (path);
            // Opened outside the clock, as the replay side's start is. A failed open needs no
            // check of its own: pread() on descriptor -1 returns -1, which is not the frame's
            // size, and the loop ends the program.
            int fd = open (path, O_RDONLY);
            const gint64 start = now_ns ();
            for (guint i = 0; i < stack.pages; i++)
              if (pread (fd, buffer.data (), size, (off_t) offsets[i]) != (ssize_t) size)
                g_error ("zel-bench-replay: a short read of %s", path);
            const gint64 took = now_ns () - start;
            close (fd);
            benchmark::DoNotOptimize (buffer.data ());
            return took / 1e3 / stack.pages;
          };
          std::vector<gdouble> subject, peer;
          // One untimed pass of each side keeps first-use costs out of the warm rounds. The cold
          // rounds need none, since each begins with an eviction.
          if (!cold)
            {
              replay ();
              plain ();
            }
          // The factor in the ratio after this is 1 because both lambdas return microseconds
          // already.
          interleave (cold ? 5 : 9, replay, plain, &subject, &peer);
          report.ratio (format ("replay grab, %u × %u, %u bits, %u frames, %s", stack.width,
                                stack.height, stack.bits, stack.pages, cold ? "cold" : "warm"),
                        "`pread` of the same bytes", subject, peer, 1, "µs", 1.1);
        }
      // A plain pointer, so it is released by hand, and before the file it plays is removed.
      g_object_unref (camera);
      g_unlink (path);
    }
}

/* ---- the index ---- */

constexpr guint SEQUENCE_FILES = 100000, TIFF_PAGES = 100000;
// A whole binary PGM of one 8-bit pixel: 11 bytes of header and the pixel. The array also holds
// the terminating NUL, hence the sizeof less 1, 12 bytes, where it is written.
static const char TINY_PGM[] = "P5\n1 1\n255\nx";

static void
index_rows (void)
{
  g_autofree gchar *folder = g_build_filename (here.c_str (), "replay-bench-sequence", NULL);
  // Serves twice: as the printf format that names the files and as the location given to the
  // index, so both number the files alike. File 42 is f000042.pgm, and the last, 99999, still fits
  // the six digits.
  g_autofree gchar *pattern = g_build_filename (folder, "f%06d.pgm", NULL);
  g_autofree gchar *stack = g_build_filename (here.c_str (), "replay-bench-pages.tif", NULL);
  g_autoptr (GError) error = NULL;

  g_mkdir_with_parents (folder, 0755);
  for (guint i = 0; i < SEQUENCE_FILES; i++)
    {
      g_autofree gchar *name = g_strdup_printf (pattern, i);
      g_file_set_contents (name, TINY_PGM, sizeof TINY_PGM - 1, NULL);
    }
  {
    TIFF *tiff = TIFFOpen (stack, "w");
    guint8 pixel = 7;
    // With a single pixel a page, the file is nearly all directories, which is what the index and
    // libtiff's walk have to go through.
    for (guint p = 0; p < TIFF_PAGES; p++)
      {
        TIFFSetField (tiff, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField (tiff, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField (tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField (tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField (tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField (tiff, TIFFTAG_ROWSPERSTRIP, 1);
        TIFFWriteEncodedStrip (tiff, 0, &pixel, 1);
        TIFFWriteDirectory (tiff);
      }
    TIFFClose (tiff);
  }

  // Times one index in milliseconds. The frame count is checked after the clock stops, so that an
  // index that skipped entries cannot pass for a fast one; the source is freed on return, outside
  // the time too.
  auto load = [&] (const char *location, guint64 expected) {
    const gint64 start = now_ns ();
    std::unique_ptr<ReplaySource> source = ReplaySource::load (location, &error);
    const gint64 took = now_ns () - start;
    // A wrong count sets no error, so the message falls back to a text of its own.
    if (source == nullptr || source->n_frames () != expected)
      g_error ("zel-bench-replay: the index of %s: %s", location,
               error != NULL ? error->message : "a wrong count");
    return took / 1e6;
  };
  // The floor for the sequence's index: four system calls a file, and the formatting of its name,
  // which is inside the time as well.
  auto plain_loop = [&] {
    const gint64 start = now_ns ();
    char buffer[64];
    guint64 sum = 0;
    for (guint i = 0; i < SEQUENCE_FILES; i++)
      {
        g_autofree gchar *name = g_strdup_printf (pattern, i);
        int fd = open (name, O_RDONLY);
        struct stat st;
        fstat (fd, &st);
        // The sum uses what read() and fstat() gave, and 64 bytes take the 12-byte file in one
        // call.
        sum += read (fd, buffer, sizeof buffer) + st.st_size;
        close (fd);
      }
    benchmark::DoNotOptimize (sum);
    return (now_ns () - start) / 1e6;
  };
  auto libtiff_walk = [&] {
    const gint64 start = now_ns ();
    TIFF *tiff = TIFFOpen (stack, "r");
    // Starts at 1 for the directory that TIFFOpen() read; TIFFReadDirectory() then returns 0 after
    // the last, so a full walk ends at exactly TIFF_PAGES.
    guint64 pages = 1;
    while (TIFFReadDirectory (tiff))
      pages++;
    TIFFClose (tiff);
    if (pages != TIFF_PAGES)
      g_error ("zel-bench-replay: libtiff walked %" G_GUINT64_FORMAT " pages", pages);
    return (now_ns () - start) / 1e6;
  };

  std::vector<gdouble> sequence, loop, pages, walk;
  // Few rounds, as each side goes through 100000 entries in every one of them.
  interleave (3, [&] { return load (pattern, SEQUENCE_FILES); }, plain_loop, &sequence, &loop);
  interleave (3, [&] { return load (stack, TIFF_PAGES); }, libtiff_walk, &pages, &walk);

  report.section ("The replay camera's index (warm cache; 3 interleaved rounds, 9 for the "
                  "second camera)");
  report.ratio (format ("index of a numbered sequence of %u one-pixel PGM files", SEQUENCE_FILES),
                "a plain `open`, `fstat`, `read`, `close` of each", sequence, loop, 1, "ms",
                1.2);
  report.ratio (format ("index of a %u-page TIFF", TIFF_PAGES),
                "libtiff's own walk (`TIFFReadDirectory` to the end)", pages, walk, 1, "ms", 1.2);

  /* A start on the indexed sequence, against a stat of every file. */
  ZelCamera *camera = open_camera ("replay");
  std::vector<gdouble> starts, stats;
  // Set once, outside the clock: the rounds time the start alone.
  g_object_set (camera, "source", pattern, NULL);
  interleave (3, [&] {
      const gint64 start = now_ns ();
      if (!zel_camera_start_recording (camera, &error))
        g_error ("zel-bench-replay: %s", error->message);
      // Read before the stop, so that each sample is a start and nothing more.
      const gint64 took = now_ns () - start;
      zel_camera_stop_recording (camera, NULL);
      return took / 1e6;
    }, [&] {
      const gint64 start = now_ns ();
      struct stat st;
      for (guint i = 0; i < SEQUENCE_FILES; i++)
        {
          g_autofree gchar *name = g_strdup_printf (pattern, i);
          stat (name, &st);
        }
      return (now_ns () - start) / 1e6;
    }, &starts, &stats);
  const gdouble start_ms = median (starts);
  // A row rather than a ratio, because the limit is an absolute 1 ms: the verdict is worked out
  // here, and the time of the stat loop is shown only for scale.
  report.row (format ("a start on the indexed %u-file sequence", SEQUENCE_FILES),
              format ("a `stat` of every file: %.1f ms", median (stats)),
              format ("%.3f ms (%s)", start_ms, range (starts, "%.3f").c_str ()),
              "≤ 1 ms (the folder's and the ends' stat)", start_ms <= 1);
  g_object_unref (camera);

  /* A second camera on a 64-page source that the process indexed already,
   * against a thread's creation and join. */
  g_autofree gchar *small = g_build_filename (here.c_str (), "replay-bench-64.tif", NULL);
  // Only the file is wanted here; the offsets returned are dropped.
  write_stack (small, 64, 64, 8, 64);
  // Held until all the rounds are over, so that every camera opened in them finds the source in
  // use by another one.
  ZelCamera *first = open_camera ("replay");
  g_object_set (first, "source", small, NULL);
  std::vector<gdouble> second, thread;
  constexpr guint OPENS = 20;
  interleave (9, [&] {
      // Adds up the opening and the setting of the source only; each camera's release falls
      // between two timed spans. The sum over 20 opens, divided by 20, gives microseconds an open.
      gint64 took = 0;
      for (guint i = 0; i < OPENS; i++)
        {
          const gint64 start = now_ns ();
          ZelCamera *camera = open_camera ("replay");
          g_object_set (camera, "source", small, NULL);
          took += now_ns () - start;
          g_object_unref (camera);
        }
      return took / 1e3 / OPENS;
    }, [&] {
      // Here the whole loop is timed, as creation and join are both part of the yardstick.
      const gint64 start = now_ns ();
      for (guint i = 0; i < OPENS; i++)
        g_thread_join (g_thread_new ("bench", [] (gpointer) -> gpointer { return NULL; }, NULL));
      return (now_ns () - start) / 1e3 / OPENS;
    }, &second, &thread);
  report.ratio ("a second replay camera opened on a 64-page TIFF indexed already",
                "a thread's creation and join (20 of each a round)", second, thread, 1, "µs",
                2.0);
  g_object_unref (first);

  // Removed once no camera in this function holds them; the folder goes last, because g_rmdir()
  // takes an empty one only.
  g_unlink (small);
  g_unlink (stack);
  for (guint i = 0; i < SEQUENCE_FILES; i++)
    {
      g_autofree gchar *name = g_strdup_printf (pattern, i);
      g_unlink (name);
    }
  g_rmdir (folder);
}

/* System calls of one index of @location, as strace -f -c counts them
 * in a process of this program's own that does nothing else; -1 when
 * strace fails. */
static gint64
index_system_calls (const std::string &location)
{
  // The path of the running program, so that strace starts this same binary; its --index argument
  // makes main() index the location and exit.
  g_autofree gchar *self = g_file_read_link ("/proc/self/exe", NULL);
  g_autofree gchar *counts = g_build_filename (here.c_str (), "replay-bench-strace.txt", NULL);
  // -f follows the threads too, -c asks for the summary table, and -o puts that table in a file,
  // apart from anything the program prints.
  const gchar *argv[] = { "strace", "-f", "-c", "-o", counts, self, "--index",
                          location.c_str (), NULL };
  gint status = 0;
  // Stays -1 when the table cannot be read or has no total line, which the caller takes as a
  // failure.
  gint64 calls = -1;

  // Two checks, because a successful spawn says only that strace ran: its exit status passes on
  // that of the index, which is 1 when the source did not load.
  if (self == NULL || !g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL,
                                     NULL, NULL, &status, NULL) ||
      !g_spawn_check_wait_status (status, NULL))
    return -1;
  g_autofree gchar *text = NULL;
  if (g_file_get_contents (counts, &text, NULL, NULL))
    {
      g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
      for (gchar **line = lines; *line != NULL; line++)
        {
          // The table is aligned with runs of spaces, and each run splits into empty fields; those
          // are dropped below, so that words are counted by their place in the line.
          g_auto (GStrv) fields = g_strsplit_set (g_strstrip (*line), " \t", -1);
          std::vector<std::string> words;
          for (gchar **field = fields; *field != NULL; field++)
            if (**field != '\0')
              words.push_back (*field);
          // In a line such as "100.00 0.012 3 4005 total" the calls are the fourth word, 4005. An
          // errors column, when filled, comes after it and leaves that index as it is.
          if (words.size () >= 5 && words.back () == "total")
            calls = g_ascii_strtoll (words[3].c_str (), NULL, 10);
        }
    }
  g_unlink (counts);
  return calls;
}

/* The system calls a file of a sequence's index, from the difference
 * between a sequence of many files and one of a single file, so that the
 * process's own start and end cancel out. */
static void
system_call_rows (void)
{
  constexpr guint FILES = 2000;
  g_autofree gchar *strace = g_find_program_in_path ("strace");
  // Checked before any file is made, so this way out has nothing to clean up.
  if (strace == NULL)
    {
      report.note ("system calls a file of a sequence's index", "", "not measured: no strace");
      return;
    }
  g_autofree gchar *many = g_build_filename (here.c_str (), "replay-bench-calls", NULL);
  g_autofree gchar *one = g_build_filename (here.c_str (), "replay-bench-call", NULL);
  g_mkdir_with_parents (many, 0755);
  g_mkdir_with_parents (one, 0755);
  g_autofree gchar *many_pattern = g_build_filename (many, "f%06d.pgm", NULL);
  g_autofree gchar *one_pattern = g_build_filename (one, "f%06d.pgm", NULL);
  for (guint i = 0; i < FILES; i++)
    {
      g_autofree gchar *name = g_strdup_printf (many_pattern, i);
      g_file_set_contents (name, TINY_PGM, sizeof TINY_PGM - 1, NULL);
    }
  {
    g_autofree gchar *name = g_strdup_printf (one_pattern, 0);
    g_file_set_contents (name, TINY_PGM, sizeof TINY_PGM - 1, NULL);
  }

  const gint64 many_calls = index_system_calls (many_pattern);
  // The baseline: the same process with the same start and end, and one file to index instead of
  // 2000.
  const gint64 one_call = index_system_calls (one_pattern);
  if (many_calls < 0 || one_call < 0)
    report.note ("system calls a file of a sequence's index", "", "not measured: strace failed");
  else
    {
      // The baseline has a file of its own, so the difference covers FILES - 1 of them: 8096 calls
      // against 100 would be 7996 / 1999 = 4 a file.
      const gdouble per_file = (gdouble) (many_calls - one_call) / (FILES - 1);
      report.row (format ("system calls a file of the index of a %u-file sequence (strace -c)",
                          FILES),
                  "the plain loop's 4 (`open`, `fstat`, `read`, `close`)",
                  format ("%.2f (%" G_GINT64_FORMAT " against %" G_GINT64_FORMAT
                          " for one file)", per_file, many_calls, one_call),
                  "≤ 5", per_file <= 5);
    }
  // Reached whether or not strace gave its counts, so a failed measurement leaves no sequence
  // behind.
  for (guint i = 0; i < FILES; i++)
    {
      g_autofree gchar *name = g_strdup_printf (many_pattern, i);
      g_unlink (name);
    }
  g_autofree gchar *name = g_strdup_printf (one_pattern, 0);
  g_unlink (name);
  g_rmdir (many);
  g_rmdir (one);
}

/* ---- file output against a raw write ---- */

static void
output_rows (void)
{
  constexpr guint WIDTH = 640, HEIGHT = 480, FRAMES = 200;
  // 307200 bytes a frame, so the 200 frames of a run are 61.44 MB of pixels on either side.
  const gsize size = (gsize) WIDTH * HEIGHT;
  std::vector<guint8> frame (size);
  for (gsize i = 0; i < size; i++)
    frame[i] = (guint8) (i * 13);
  // A stem only: each side adds its own extension.
  g_autofree gchar *path = g_build_filename (here.c_str (), "replay-bench-out", NULL);

  // Times the whole life of an output, from creating the writer to the return of commit(), in
  // milliseconds. Commit belongs inside, since the raw side pays for its fsync() there too.
  auto writer = [&] (const char *file_format) {
    g_autoptr (GError) error = NULL;
    g_autofree gchar *name = g_strdup_printf ("%s.%s", path, file_format);
    // Hides zel_bench::format() within this lambda; the messages below go through g_error() and do
    // not need it.
    FrameFormat format { WIDTH, HEIGHT, 1 };
    const gint64 start = now_ns ();
    std::unique_ptr<FrameWriter> out = FrameWriter::create (name, file_format, format, FRAMES,
                                                            &error);
    if (out == nullptr)
      g_error ("zel-bench-replay: %s", error->message);
    for (guint i = 0; i < FRAMES; i++)
      if (!out->write (frame.data (), WIDTH, FrameInfo { i, (gint64) i * 10000000 }, &error))
        g_error ("zel-bench-replay: %s", error->message);
    if (!out->commit (&error))
      g_error ("zel-bench-replay: %s", error->message);
    const gint64 took = now_ns () - start;
    // Destroys the writer before its file is removed, and after the clock has stopped.
    out.reset ();
    g_unlink (name);
    return took / 1e6;
  };
  // The same frame as often, in plain write() calls. Anything but a full frame ends the program,
  // and so does a failed open, as write() on descriptor -1 returns -1.
  auto raw = [&] {
    g_autofree gchar *name = g_strdup_printf ("%s.raw", path);
    const gint64 start = now_ns ();
    int fd = open (name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (guint i = 0; i < FRAMES; i++)
      if (write (fd, frame.data (), size) != (ssize_t) size)
        g_error ("zel-bench-replay: a short write");
    // Inside the time: without it the raw side would only fill the page cache and be compared with
    // a writer that waits for the disk.
    fsync (fd);
    close (fd);
    const gint64 took = now_ns () - start;
    g_unlink (name);
    return took / 1e6;
  };

  report.section (format ("File output of %u frames of 640 × 480 bytes, synced (the writer's "
                          "commit syncs; the raw write is followed by fsync): 5 interleaved "
                          "rounds", FRAMES));
  for (const char *file_format : { "tiff", "pgm" })
    {
      std::vector<gdouble> subject, peer;
      // A first run whose time is dropped, so that the format's first-use costs stay out of the
      // rounds.
      writer (file_format);
      interleave (5, [&] { return writer (file_format); }, raw, &subject, &peer);
      report.ratio (format ("%s output (FrameWriter, as zel-grab writes)",
                            g_str_equal (file_format, "tiff") ? "TIFF" : "PGM"),
                    "a raw `write` of the same bytes", subject, peer, 1, "ms",
                    g_str_equal (file_format, "tiff") ? 1.05 : 1.05);
    }
}

int
main (int argc, char **argv)
{
  /* The process that system_call_rows() counts: one index, nothing else. */
  if (argc == 3 && g_str_equal (argv[1], "--index"))
    {
      g_autoptr (GError) error = NULL;
      // The exit status is the only result: strace hands it on, and index_system_calls() takes
      // anything but 0 as a failure. Returning here keeps the benchmark's own work out of the
      // count.
      return ReplaySource::load (argv[2], &error) != nullptr ? 0 : 1;
    }

  g_autofree gchar *current = g_get_current_dir ();
  // Has to come before the row functions, all of which build their paths from it.
  here = current;

  replay_rows ();
  index_rows ();
  system_call_rows ();
  output_rows ();
  report.finish ();
  return 0;
}
