/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/* Writes frames to TIFF, PGM or PNG files by the rules of zel-image-file.h
 * (a PNG holds one frame, so more take a numbered name), and colour frames
 * of three bytes a pixel to TIFF (RGB, three samples a pixel) and PNG
 * (colour type RGB), red first whatever the frame's order; PGM holds
 * greyscale only, and refuses them. A
 * regular file is written under a temporary name beside its final one and
 * renamed only by commit(): a writer destroyed before that leaves no file
 * behind. A device or a FIFO is written in place, "-" is standard output,
 * and a symbolic link is followed to the file it names, so that the link
 * stays a link. */

#include "zel-image-file.h"
#include "zel-numbered-name.h"

#include <zel.h>

#include <memory>
#include <string>
#include <vector>

/* How a pixel's samples lie in a frame: one, or three of a colour pixel
 * in the frame's order. */
enum class FrameColour
{
  GREY,   /* one sample a pixel: grey, or a Bayer mosaic's raw samples */
  RGB,    /* red, green, blue */
  BGR,    /* blue, green, red: written as RGB, each pixel's bytes swapped */
};

struct FrameFormat
{
  guint width;
  guint height;
  guint bytes_per_pixel;   /* GREY: 1 or 2; RGB and BGR: 3, a byte a sample */
  guint bits = 0;          /* significant bits of a sample (a 12-bit camera's
                            * 16-bit samples); 0: all of them. A PNG records
                            * them; the other formats keep the samples as
                            * they are. */
  FrameColour colour = FrameColour::GREY;
};

/* The file format of frames in @format, @bits significant bits of a
 * sample: false, with the reason in @error, for pixels that no file here
 * holds (packed ones). */
bool zel_frame_format_for (ZelPixelFormat format,
                           guint          width,
                           guint          height,
                           guint          bits,
                           FrameFormat   *file_format,
                           GError       **error);

/* What a file keeps of each frame beside its pixels: a TIFF stack holds
 * them as ImageJ slice labels and derives its frame interval from them;
 * what the camera knows of a frame goes where a standard tag holds it
 * (the exposure time in a TIFF page's EXIF directory). */
struct FrameInfo
{
  guint64 sequence;        /* the frame's number */
  gint64 timestamp_ns;     /* when it was taken: the camera's clock, or
                            * the host's monotonic one at its arrival */
  gdouble exposure_time_s = -1;   /* the frame's "exposure-time" value in
                                   * seconds; negative: none */
};

class FrameWriter
{
public:
  /* @file_format is "tiff", "pgm" or "png", or NULL to pick it by the
   * path's ending: .tif or .tiff, .pgm, .png ("-" is a PGM stream on
   * standard output). A %d or %0Nd in the name gives one file per frame.
   * @n_frames is how many frames are planned, 0 when that is not known: a
   * TIFF that may pass 4 GB is a BigTIFF from its first byte, and a PNG
   * without a number in its name is refused unless exactly one frame is
   * planned. @format's sides are 1 to ZEL_IMAGE_MAX_SIDE pixels, as the
   * files' rules have them; a PGM of colour frames is refused. */
  static std::unique_ptr<FrameWriter> create (const std::string &path,
                                              const char        *file_format,
                                              const FrameFormat &format,
                                              guint64            n_frames,
                                              GError           **error);

  /* Whether @path (in @file_format, as create() takes them) names a
   * single file that holds one frame: a PNG without %d. False for a name
   * that create() would refuse. */
  static bool holds_one_frame (const std::string &path,
                               const char        *file_format);

  virtual ~FrameWriter ();

  /* One frame: @format's rows, @stride bytes apart (at least a row's
   * bytes), 16-bit samples least significant byte first and colour pixels
   * in @format's order, as ZelFrame holds them. */
  bool write (const guint8 *frame, gsize stride, const FrameInfo &info, GError **error);
  /* One frame as the host describes it, with its sequence number and its
   * timestamp (its arrival time when the camera gives none). A frame that
   * is not one of @format's (its width, height, bits a pixel and colour
   * order), that
   * has no data, or whose rows do not lie within its size (each product
   * and sum checked) is refused with the reason in @error, and nothing
   * of it is written. */
  bool write (const ZelFrame *frame, GError **error);
  /* Completes the files: a stack gets its ImageJ description and labels,
   * each file is synced and renamed to its name. */
  bool commit (GError **error);

  /* The files that commit() made or will make, as the user named them. */
  const std::vector<std::string> &paths () const { return shown_paths; }
  guint64 frames_written () const { return n_written; }
  bool to_standard_output () const { return standard_output; }
  /* Whether a frame went straight to its place (standard output, a
   * device, a FIFO), where no end of the run can take it back. */
  bool written_in_place () const;

protected:
  explicit FrameWriter (const FrameFormat &format) : format (format) {}

  /* The format's part: a file is open on @fd for @n_pages frames (0: not
   * known). */
  virtual bool begin_file (int fd, guint64 n_pages, GError **error) = 0;
  virtual bool write_frame (const guint8 *frame, gsize stride, const FrameInfo &info,
                            GError **error) = 0;
  /* Completes, flushes and closes the file that begin_file() took. */
  virtual bool end_file (GError **error) = 0;

  /* The error for the current file: @saved_errno's reason when it has one,
   * else @reason. */
  bool fail (GError **error, int saved_errno, const char *reason = NULL);

  gsize row_bytes () const { return (gsize) format.width * format.bytes_per_pixel; }
  gsize frame_bytes () const { return row_bytes () * format.height; }

  const std::string &current_path () const { return shown_paths.back (); }

  FrameFormat format;
  /* Whether the open file is a regular file (which can be synced and
   * read back). */
  bool in_regular_file = false;

private:
  bool open_next (GError **error);

  struct Output
  {
    std::string target;      /* where the frames end up */
    std::string temporary;   /* renamed to target by commit(); empty in place */
  };

  ZelNumberedName name;
  guint64 n_frames = 0;
  guint64 n_written = 0;
  bool file_open = false;
  bool committed = false;
  bool standard_output = false;
  std::vector<Output> outputs;
  std::vector<std::string> shown_paths;
};
