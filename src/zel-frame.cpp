/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-frame.h"
#include "zel-macros.h"

#include "zel-stamp.h"

#include <string.h>

GType
zel_pixel_format_get_type (void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
    { ZEL_PIXEL_FORMAT_MONO8, "ZEL_PIXEL_FORMAT_MONO8", "mono8" },
    { ZEL_PIXEL_FORMAT_MONO16, "ZEL_PIXEL_FORMAT_MONO16", "mono16" },
    { ZEL_PIXEL_FORMAT_BAYER_GR8, "ZEL_PIXEL_FORMAT_BAYER_GR8", "bayer-gr8" },
    { ZEL_PIXEL_FORMAT_BAYER_RG8, "ZEL_PIXEL_FORMAT_BAYER_RG8", "bayer-rg8" },
    { ZEL_PIXEL_FORMAT_BAYER_GB8, "ZEL_PIXEL_FORMAT_BAYER_GB8", "bayer-gb8" },
    { ZEL_PIXEL_FORMAT_BAYER_BG8, "ZEL_PIXEL_FORMAT_BAYER_BG8", "bayer-bg8" },
    { ZEL_PIXEL_FORMAT_BAYER_GR16, "ZEL_PIXEL_FORMAT_BAYER_GR16", "bayer-gr16" },
    { ZEL_PIXEL_FORMAT_BAYER_RG16, "ZEL_PIXEL_FORMAT_BAYER_RG16", "bayer-rg16" },
    { ZEL_PIXEL_FORMAT_BAYER_GB16, "ZEL_PIXEL_FORMAT_BAYER_GB16", "bayer-gb16" },
    { ZEL_PIXEL_FORMAT_BAYER_BG16, "ZEL_PIXEL_FORMAT_BAYER_BG16", "bayer-bg16" },
    { ZEL_PIXEL_FORMAT_MONO12_PACKED, "ZEL_PIXEL_FORMAT_MONO12_PACKED", "mono12-packed" },
    { ZEL_PIXEL_FORMAT_RGB8, "ZEL_PIXEL_FORMAT_RGB8", "rgb8" },
    { ZEL_PIXEL_FORMAT_BGR8, "ZEL_PIXEL_FORMAT_BGR8", "bgr8" },
    { 0, NULL, NULL },
  };

  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("ZelPixelFormat", values));
  return type_id;
}

GType
zel_frame_status_get_type (void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
    { ZEL_FRAME_STATUS_COMPLETE, "ZEL_FRAME_STATUS_COMPLETE", "complete" },
    { ZEL_FRAME_STATUS_INCOMPLETE, "ZEL_FRAME_STATUS_INCOMPLETE", "incomplete" },
    { 0, NULL, NULL },
  };

  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("ZelFrameStatus", values));
  return type_id;
}

G_DEFINE_BOXED_TYPE (ZelFrame, zel_frame, zel_frame_copy, zel_frame_free)

/**
 * zel_pixel_format_get_bits_per_pixel:
 * @format: a pixel format
 *
 * The room a pixel takes in memory, which may be more than the bits that
 * are significant (#ZelFrame.bits): all of its samples, the three of a
 * colour pixel.
 *
 * Returns: the number of bits a pixel occupies: 8, 12, 16 or 24
 */
guint
zel_pixel_format_get_bits_per_pixel (ZelPixelFormat format)
{
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_MONO16:
    case ZEL_PIXEL_FORMAT_BAYER_GR16:
    case ZEL_PIXEL_FORMAT_BAYER_RG16:
    case ZEL_PIXEL_FORMAT_BAYER_GB16:
    case ZEL_PIXEL_FORMAT_BAYER_BG16:
      return 16;
    case ZEL_PIXEL_FORMAT_MONO12_PACKED:
      return 12;
    case ZEL_PIXEL_FORMAT_RGB8:
    case ZEL_PIXEL_FORMAT_BGR8:
      return 24;
    case ZEL_PIXEL_FORMAT_MONO8:
    case ZEL_PIXEL_FORMAT_BAYER_GR8:
    case ZEL_PIXEL_FORMAT_BAYER_RG8:
    case ZEL_PIXEL_FORMAT_BAYER_GB8:
    case ZEL_PIXEL_FORMAT_BAYER_BG8:
    default:
      return 8;
    }
}

/* The bytes of @width pixels of @format into @row; false when they do not
 * fit in a gsize (on a machine of 32 bits). */
static bool
pixel_row_size (ZelPixelFormat format,
                guint          width,
                gsize         *row)
{
  gsize bits;

  if (!g_size_checked_mul (&bits, width, zel_pixel_format_get_bits_per_pixel (format)) ||
      !g_size_checked_add (&bits, bits, 7))
    return false;
  *row = bits / 8;
  return true;
}

/**
 * zel_pixel_format_get_row_size:
 * @format: a pixel format
 * @width: a number of pixels
 *
 * The size of a row's pixels, without the padding a stride may add.
 *
 * Returns: the number of bytes that @width pixels of @format take in a
 *   row; 0, with a critical, when that is more than a #gsize holds (on a
 *   machine of 32 bits)
 */
gsize
zel_pixel_format_get_row_size (ZelPixelFormat format,
                               guint          width)
{
  gsize row;

  if (!pixel_row_size (format, width, &row))
    {
      g_critical ("%s: %u pixels of %u bits take more bytes than memory holds", __func__, width,
                  zel_pixel_format_get_bits_per_pixel (format));
      return 0;
    }
  return row;
}

/* Whether the rows of @frame lie within its #ZelFrame.size bytes from
 * #ZelFrame.data, one after the other without overlapping, with every
 * product and sum checked: the description that a copy and a binding
 * may read by. @row gets the size of a row. A frame without rows holds
 * none outside its bytes. */
static bool
frame_rows_fit (const ZelFrame *frame,
                gsize          *row)
{
  gsize extent;

  if (!pixel_row_size (frame->format, frame->width, row) ||
      (guintptr) frame->data > G_MAXSIZE - frame->size)
    return false;
  if (frame->height == 0)
    return true;
  if (frame->height > 1 && frame->stride < *row)
    return false;
  return g_size_checked_mul (&extent, frame->height - 1, frame->stride) &&
         g_size_checked_add (&extent, extent, *row) && extent <= frame->size;
}

/* The critical of @function for a frame that frame_rows_fit() refuses. */
static void
frame_warn_rows (const char     *function,
                 const ZelFrame *frame)
{
  g_critical ("%s: the rows of a %u × %u frame of %u bits a pixel, %" G_GSIZE_FORMAT " bytes "
              "apart, do not lie within its %" G_GSIZE_FORMAT " bytes", function, frame->width,
              frame->height, zel_pixel_format_get_bits_per_pixel (frame->format), frame->stride,
              frame->size);
}

/**
 * zel_frame_init:
 * @frame: (out caller-allocates): the frame to describe
 * @format: how the pixels are stored
 * @width: the width in pixels
 * @height: the height in pixels
 *
 * Describes a whole frame of rows that follow each other without a gap:
 * no data yet, every significant bit of @format, no timestamp or camera
 * frame id, complete. A camera plugin describes its frames this way
 * before it fills them; a program can describe its own bytes, to read
 * their stamp with zel_frame_read_stamp().
 *
 * A frame of more bytes than a #gsize holds is refused with a critical,
 * and @frame then describes no pixels (0 × 0 in @format).
 */
void
zel_frame_init (ZelFrame      *frame,
                ZelPixelFormat format,
                guint          width,
                guint          height)
{
  zel_return_if_fail (frame != NULL);

  gsize row = 0, size = 0;

  if (!pixel_row_size (format, width, &row) || !g_size_checked_mul (&size, row, height))
    {
      g_critical ("%s: a %u × %u frame of %u bits a pixel takes more bytes than memory holds",
                  __func__, width, height, zel_pixel_format_get_bits_per_pixel (format));
      width = height = 0;
      row = size = 0;
    }

  *frame = ZelFrame {};
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->stride = row;
  frame->size = size;
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_MONO12_PACKED:
      frame->bits = 12;
      break;
    case ZEL_PIXEL_FORMAT_RGB8:
    case ZEL_PIXEL_FORMAT_BGR8:
      frame->bits = 8;   /* of each sample */
      break;
    default:
      frame->bits = zel_pixel_format_get_bits_per_pixel (format);
      break;
    }
  frame->timestamp = ZEL_FRAME_TIME_NONE;
  frame->camera_frame_id = ZEL_FRAME_ID_NONE;
  frame->status = ZEL_FRAME_STATUS_COMPLETE;
}

/**
 * zel_frame_get_row_size:
 * @frame: a frame
 *
 * The size of one row's pixels; the next row starts #ZelFrame.stride
 * bytes after the start of this one.
 *
 * Returns: the number of bytes of one row's pixels, at most
 *   #ZelFrame.stride
 */
gsize
zel_frame_get_row_size (const ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, 0);

  return zel_pixel_format_get_row_size (frame->format, frame->width);
}

/**
 * zel_frame_copy:
 * @frame: a frame
 *
 * A copy that owns its bytes, with the rows packed one after the other
 * (its stride is the row size) and everything else as in @frame. A frame
 * without data is copied without data.
 *
 * The rows of @frame must lie within its #ZelFrame.size bytes, each
 * #ZelFrame.stride bytes after the one before, at least a row apart: a
 * description whose rows do not is refused with a critical.
 *
 * Returns: (transfer full) (nullable): the copy, free it with
 *   zel_frame_free(); %NULL when @frame's rows do not lie within its
 *   bytes
 */
ZelFrame *
zel_frame_copy (const ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, NULL);

  gsize row = 0;
  if (frame->data != NULL && !frame_rows_fit (frame, &row))
    {
      frame_warn_rows (__func__, frame);
      return NULL;
    }

  /* Within the frame's own bytes: the product cannot overflow. */
  ZelFrame *copy = g_new (ZelFrame, 1);
  guint8 *data = frame->data != NULL && frame->height > 0 ? (guint8 *) g_malloc (row * frame->height)
                                                          : NULL;

  *copy = *frame;
  for (guint y = 0; data != NULL && y < frame->height; y++)
    memcpy (data + y * row, frame->data + y * frame->stride, row);
  copy->data = data;
  copy->stride = data != NULL ? row : zel_frame_get_row_size (frame);
  copy->size = data != NULL ? row * frame->height : 0;
  copy->owned = data;
  return copy;
}

/**
 * zel_frame_free:
 * @frame: (nullable): a frame from zel_frame_copy() or
 *   zel_camera_grab_new_frame()
 *
 * Frees the frame and the bytes it owns.
 */
void
zel_frame_free (ZelFrame *frame)
{
  if (frame == NULL)
    return;
  g_free (frame->owned);
  g_free (frame);
}

/**
 * zel_frame_get_data:
 * @frame: a frame
 * @size: (out): the number of bytes from the start of the first row to the
 *   end of the last
 *
 * The frame's bytes, for bindings; C reads #ZelFrame.data. The rows of
 * @frame must lie within its #ZelFrame.size bytes, as zel_frame_copy()
 * says: a description whose rows do not is refused with a critical.
 *
 * Returns: (array length=size) (transfer none) (nullable): the frame's
 *   bytes; %NULL, with @size 0, for a frame without data or one whose
 *   rows do not lie within its bytes
 */
const guint8 *
zel_frame_get_data (const ZelFrame *frame,
                    gsize          *size)
{
  zel_return_val_if_fail (size != NULL, NULL);
  *size = 0;
  zel_return_val_if_fail (frame != NULL, NULL);

  gsize row;
  if (frame->data == NULL)
    return NULL;
  if (!frame_rows_fit (frame, &row))
    {
      frame_warn_rows (__func__, frame);
      return NULL;
    }

  *size = frame->size;
  return frame->data;
}

/**
 * zel_frame_is_complete:
 * @frame: a frame
 *
 * Whether the frame is whole, as #ZelFrame.status says.
 *
 * Returns: %TRUE if every byte of the frame arrived
 */
gboolean
zel_frame_is_complete (const ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, FALSE);

  return frame->status == ZEL_FRAME_STATUS_COMPLETE;
}

/**
 * zel_frame_read_stamp:
 * @frame: a frame of the mock camera, or of a replay camera with "stamp"
 *
 * Reads the running number that the mock camera draws on every grabbed
 * frame: eight digits in a 4 × 5 pixel font, from row 10 and column 10 of
 * the sensor. This is how a program checks the order of the mock
 * camera's frames in a pipeline of its own: two frames one after the
 * other show numbers one apart, and a larger step is a frame lost on the
 * way. The frame must hold the stamp (a region from at most row 10 and
 * column 10 to at least row 15 and column 49) in
 * %ZEL_PIXEL_FORMAT_MONO8 or %ZEL_PIXEL_FORMAT_MONO16. The frames of an
 * asynchronous recording of the mock camera are blank and carry no
 * stamp: use #ZelFrame.sequence for them.
 *
 * Only the bytes of the stamp's rows are read: from #ZelFrame.data, as
 * far as #ZelFrame.size reaches. A description whose stamp does not lie
 * within them holds no readable stamp.
 *
 * Returns: the number shown, from 0 to 99999999, or -1 when the frame
 *   holds no readable stamp
 */
gint64
zel_frame_read_stamp (const ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, -1);

  return zel_stamp_read_frame (frame);
}
