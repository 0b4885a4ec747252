/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Writes grabbed frames to TIFF or PGM files. A regular file is written
 * under a temporary name beside its final one and renamed only by
 * commit(): a writer destroyed before that leaves no file behind. A
 * device or a FIFO is written in place, and a symbolic link is followed
 * to the file it names, so that the link stays a link. */

#include "zel-numbered-name.h"

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

struct FrameFormat
{
  guint width;
  guint height;
  guint bytes_per_pixel;   /* 1 or 2 */
};

class FrameWriter
{
public:
  /* @file_format is "tiff" or "pgm", or NULL to pick it by the path's
   * ending: .tif or .tiff, .pgm. A %d or %0Nd in the name gives one file
   * per frame. */
  static std::unique_ptr<FrameWriter> create (const std::string &path,
                                              const char        *file_format,
                                              const FrameFormat &format,
                                              guint              n_frames,
                                              GError           **error);

  virtual ~FrameWriter ();

  bool write (const guint8 *frame, GError **error);
  bool commit (GError **error);

  /* The files that commit() made or will make, as the user named them. */
  const std::vector<std::string> &paths () const { return shown_paths; }

protected:
  explicit FrameWriter (const FrameFormat &format) : format (format) {}

  /* The format's part: a file is open on @fd for @n_pages frames. */
  virtual bool begin_file (int fd, guint n_pages, GError **error) = 0;
  virtual bool write_frame (const guint8 *frame, GError **error) = 0;
  /* Flushes and closes the file that begin_file() took. */
  virtual bool end_file (GError **error) = 0;

  /* The error for the current file: @saved_errno's reason when it has one,
   * else @reason. */
  bool fail (GError **error, int saved_errno, const char *reason = NULL);

  gsize frame_bytes () const
  {
    return (gsize) format.width * format.height * format.bytes_per_pixel;
  }

  FrameFormat format;
  /* Whether the open file is a regular file (which can be synced). */
  bool in_regular_file = false;

private:
  bool open_next (GError **error);

  struct Output
  {
    std::string target;      /* where the frames end up */
    std::string temporary;   /* renamed to target by commit(); empty in place */
  };

  ZelNumberedName name;
  guint n_frames = 0;
  guint frames_written = 0;
  bool file_open = false;
  bool committed = false;
  std::vector<Output> outputs;
  std::vector<std::string> shown_paths;
};
