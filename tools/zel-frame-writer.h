#pragma once

/* Writes grabbed frames to TIFF or PGM files. Every file is written under
 * a temporary name beside its final one and renamed only by commit(): a
 * writer destroyed before that leaves no file behind. */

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
  /* Picks the format by the path's ending: .tif or .tiff, .pgm. */
  static std::unique_ptr<FrameWriter> create (const std::string &path,
                                              const FrameFormat &format,
                                              guint              n_frames,
                                              GError           **error);

  virtual ~FrameWriter ();

  virtual bool write (const guint8 *frame, GError **error) = 0;
  bool commit (GError **error);

  /* The files that commit() made or will make. */
  const std::vector<std::string> &paths () const { return final_paths; }

protected:
  explicit FrameWriter (const FrameFormat &format) : format (format) {}

  /* Opens a temporary file for @path and returns its descriptor, or -1. */
  int open_temporary (const std::string &path, GError **error);
  virtual bool finish (GError **error) = 0;

  FrameFormat format;

private:
  std::vector<std::string> final_paths;
  std::vector<std::string> temporary_paths;
  bool committed = false;
};
