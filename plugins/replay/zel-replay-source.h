/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The frames that the replay camera plays back: an index of where each
 * frame lies in a multi-page TIFF, in a PGM file (one or more images one
 * after the other, as zel-grab writes them), or in a numbered sequence of
 * TIFF or PGM files named by a %d or %0Nd pattern. Opening reads headers
 * only; a frame's pixels are read when it is asked for, straight into the
 * caller's buffer.
 */

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

typedef struct tiff TIFF;

class ReplaySource
{
public:
  /* Indexes every frame of @location and checks that all are greyscale of
   * 8 or 16 bits, of one size, readable and whole. */
  static std::unique_ptr<ReplaySource> load (const std::string &location, GError **error);

  ~ReplaySource ();

  guint width () const { return frame_width; }
  guint height () const { return frame_height; }
  guint bytes_per_pixel () const { return pixel_bytes; }
  gsize frame_size () const { return (gsize) frame_width * frame_height * pixel_bytes; }
  guint64 n_frames () const { return frames.size (); }

  /* Reads frame @index (below n_frames()) into @dest, frame_size() bytes,
   * samples in the machine's byte order. */
  bool read (guint64 index, guint8 *dest, GError **error);

private:
  struct Frame
  {
    guint file;             /* index into files */
    guint directory;        /* TIFF page, for compressed pages */
    bool compressed;
    bool swap;              /* 16-bit samples in the other byte order */
    /* Uncompressed: where the pixels lie, piece by piece. */
    std::vector<std::pair<guint64, guint64>> pieces;   /* offset, length */
  };

  ReplaySource () = default;

  bool index_file (guint file, GError **error);
  bool index_tiff (guint file, int fd, guint64 file_size, GError **error);
  bool index_pgm (guint file, int fd, guint64 file_size, GError **error);
  bool check_geometry (guint file, guint width, guint height, guint bytes, guint64 page,
                       GError **error);
  int file_descriptor (guint file, GError **error);
  TIFF *tiff_handle (guint file, GError **error);
  bool fail (GError **error, guint file, const char *format, ...) G_GNUC_PRINTF (4, 5);

  std::vector<std::string> files;
  std::vector<Frame> frames;
  guint frame_width = 0, frame_height = 0, pixel_bytes = 0;

  /* The file read last, kept open between frames. */
  guint open_file = G_MAXUINT;
  int open_fd = -1;
  TIFF *open_tiff = nullptr;

public:
  /* What libtiff said last about the file at hand. */
  std::string tiff_message;
};
