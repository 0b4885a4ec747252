/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The frames that the replay camera plays back: an index of where each
 * frame lies in a multi-page TIFF, in a PGM file (one or more images one
 * after the other), or in a numbered sequence of TIFF or PGM files named
 * by a %d or %0Nd pattern, as zel-image-file.h reads them. Opening reads
 * headers only, once; a frame's pixels are read when it is asked for,
 * straight into the caller's buffer.
 *
 * The index is compact: frames that follow each other at one step (the
 * pages of a stack, the images of a PGM, the files of a sequence) are one
 * run of 24 bytes, and each file is 8 bytes of what tells that it changed.
 * Readers on other threads share it (share()), each with files of its
 * own.
 */

#include "zel-image-file.h"

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

struct ReplayIndex;

class ReplaySource
{
public:
  /* Indexes every frame of @location and checks that all are greyscale of
   * 8 or 16 bits, of one size, readable, whole, and that a frame of that
   * size can be allocated. */
  static std::unique_ptr<ReplaySource> load (const std::string &location, GError **error);

  /* Another reader of the same index, for another thread. */
  std::unique_ptr<ReplaySource> share () const;

  ~ReplaySource ();

  guint width () const;
  guint height () const;
  guint bytes_per_pixel () const;
  gsize frame_size () const { return (gsize) width () * height () * bytes_per_pixel (); }
  guint64 n_frames () const;

  /* Whether the files are still as they were indexed (size, modification
   * time, inode); false with an error that names the file otherwise. A
   * stat of each file: no frame is read. */
  bool unchanged (GError **error) const;

  /* Reads frame @index (below n_frames()) into @dest, frame_size() bytes,
   * samples in the machine's byte order, 0 black. */
  bool read (guint64 index, guint8 *dest, GError **error);

  /* Bytes that the index holds, for the benchmark. */
  gsize index_bytes () const;

private:
  explicit ReplaySource (std::shared_ptr<const ReplayIndex> index);

  int file_descriptor (guint file, GError **error);
  TIFF *tiff_handle (guint file, GError **error);
  void close_file ();

  std::shared_ptr<const ReplayIndex> index;

  /* The file read last, kept open between frames. */
  guint open_file = G_MAXUINT;
  int open_fd = -1;
  TIFF *open_tiff = nullptr;
  /* What libtiff said last about the open file. */
  std::string tiff_message;
};
