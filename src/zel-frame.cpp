/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "zel-frame.h"
#include "zel-camera-plugin.h"
#include "zel-macros.h"

#include "zel-stamp.h"

#include <stddef.h>
#include <string.h>

G_DEFINE_ENUM_TYPE (ZelPixelFormat, zel_pixel_format,
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_MONO8, "mono8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_MONO16, "mono16"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_GR8, "bayer-gr8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_RG8, "bayer-rg8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_GB8, "bayer-gb8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_BG8, "bayer-bg8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_GR16, "bayer-gr16"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_RG16, "bayer-rg16"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_GB16, "bayer-gb16"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BAYER_BG16, "bayer-bg16"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_MONO12_PACKED, "mono12-packed"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_RGB8, "rgb8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_BGR8, "bgr8"),
  G_DEFINE_ENUM_VALUE (ZEL_PIXEL_FORMAT_MONO10_PACKED, "mono10-packed"))

G_DEFINE_ENUM_TYPE (ZelFrameStatus, zel_frame_status,
  G_DEFINE_ENUM_VALUE (ZEL_FRAME_STATUS_COMPLETE, "complete"),
  G_DEFINE_ENUM_VALUE (ZEL_FRAME_STATUS_INCOMPLETE, "incomplete"))

/**
 * zel_pixel_format_get_bits_per_pixel:
 * @format: a pixel format
 *
 * The room a pixel takes in memory, which may be more than the bits that
 * are significant (#ZelFrame.bits): all of its samples, the three of a
 * colour pixel. Safe from any thread; it cannot fail.
 *
 * Returns: the number of bits a pixel occupies: 8, 12 (the packed
 *   formats), 16 or 24 (8 for a value that is no format)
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
    case ZEL_PIXEL_FORMAT_MONO10_PACKED:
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
 * The size of a row's pixels, without the padding a stride may add. Safe
 * from any thread.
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

/* ---- Layouts ---- */

G_DEFINE_BOXED_TYPE (ZelFrameLayout, zel_frame_layout, zel_frame_layout_copy,
                     zel_frame_layout_free)

/* The significant bits of a pixel of @format that uses all of its room. */
static guint
pixel_format_default_bits (ZelPixelFormat format)
{
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_MONO12_PACKED:
      return 12;
    case ZEL_PIXEL_FORMAT_MONO10_PACKED:
      return 10;
    case ZEL_PIXEL_FORMAT_RGB8:
    case ZEL_PIXEL_FORMAT_BGR8:
      return 8;   /* of each sample */
    default:
      return zel_pixel_format_get_bits_per_pixel (format);
    }
}

/**
 * zel_frame_layout_init:
 * @layout: (out caller-allocates): the layout to fill
 * @format: how the pixels are stored
 * @width: the width in pixels
 * @height: the height in pixels
 *
 * Describes a frame of rows that follow each other without a gap, at the
 * sensor's origin, with every significant bit of @format. A camera plugin
 * describes its frames this way, and a program the frames it makes. Safe
 * from any thread.
 *
 * Returns: %TRUE if @layout describes such a frame; %FALSE when it would
 *   take more bytes than a #gsize holds, and @layout then describes no
 *   pixels (0 × 0 in @format)
 */
gboolean
zel_frame_layout_init (ZelFrameLayout *layout,
                       ZelPixelFormat  format,
                       guint           width,
                       guint           height)
{
  zel_return_val_if_fail (layout != NULL, FALSE);

  gsize row = 0, size = 0;
  const gboolean fits = pixel_row_size (format, width, &row) &&
                        g_size_checked_mul (&size, row, height);

  *layout = ZelFrameLayout {};
  layout->format = format;
  layout->bits = pixel_format_default_bits (format);
  if (fits)
    {
      layout->width = width;
      layout->height = height;
      layout->stride = row;
      layout->size = size;
    }
  return fits;
}

/**
 * zel_frame_layout_copy:
 * @layout: a layout
 *
 * A copy on the heap, for bindings; C copies the struct. Safe from any
 * thread; a %NULL @layout logs a critical and gives %NULL.
 *
 * Returns: (transfer full): a copy of @layout, freed with
 *   zel_frame_layout_free()
 */
ZelFrameLayout *
zel_frame_layout_copy (const ZelFrameLayout *layout)
{
  zel_return_val_if_fail (layout != NULL, NULL);

  return (ZelFrameLayout *) g_memdup2 (layout, sizeof *layout);
}

/**
 * zel_frame_layout_free:
 * @layout: (nullable): a layout from zel_frame_layout_copy()
 *
 * Frees the layout. Safe from any thread.
 */
void
zel_frame_layout_free (ZelFrameLayout *layout)
{
  g_free (layout);
}

/**
 * zel_frame_layout_get_row_size:
 * @layout: a layout
 *
 * The size of one row's pixels, without the padding that a stride may
 * add. Safe from any thread.
 *
 * Returns: the number of bytes of one row's pixels, at most
 *   #ZelFrameLayout.stride
 */
gsize
zel_frame_layout_get_row_size (const ZelFrameLayout *layout)
{
  zel_return_val_if_fail (layout != NULL, 0);

  return zel_pixel_format_get_row_size (layout->format, layout->width);
}

/* Whether rows of @layout's geometry, @stride bytes apart, lie within
 * @size bytes from @data, one after the other without overlapping, with
 * every product and sum checked. @row gets the size of a row. A frame
 * without rows holds none outside its bytes. */
static bool
rows_fit (ZelPixelFormat format,
          guint          width,
          guint          height,
          gsize          stride,
          const void    *data,
          gsize          size,
          gsize         *row)
{
  gsize extent;

  if (!pixel_row_size (format, width, row) || (guintptr) data > G_MAXSIZE - size)
    return false;
  if (height == 0)
    return true;
  if (height > 1 && stride < *row)
    return false;
  return g_size_checked_mul (&extent, height - 1, stride) &&
         g_size_checked_add (&extent, extent, *row) && extent <= size;
}

static bool
frame_rows_fit (const ZelFrame *frame,
                gsize          *row)
{
  return rows_fit (frame->format, frame->width, frame->height, frame->stride, frame->data,
                   frame->size, row);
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

/* ---- Frames ---- */

/* A value the camera added to a frame. */
struct FrameMeta
{
  GQuark name;
  GValue value;
};

/*
 * A frame and what zel keeps of it besides its public fields. @memory is
 * the start of the @memory_size bytes the frame holds (@data may point
 * into them, at a region); @release gives them back when the last reference goes. A
 * transient frame's bytes are good while its maker holds it: a keep
 * copies them.
 */
struct FrameBox
{
  ZelFrame frame;
  gint refs;
  gboolean transient;
  gpointer memory;
  gsize memory_size;
  GDestroyNotify release;
  gpointer release_data;
  GArray *meta;                /* of FrameMeta, or NULL */
};

static_assert (offsetof (FrameBox, frame) == 0, "a frame is the start of its box");

static FrameBox *
frame_box (const ZelFrame *frame)
{
  return (FrameBox *) frame;
}

G_DEFINE_BOXED_TYPE (ZelFrame, zel_frame, zel_frame_keep, zel_frame_unref)

static void
frame_apply_layout (ZelFrame             *frame,
                    const ZelFrameLayout *layout)
{
  frame->width = layout->width;
  frame->height = layout->height;
  frame->stride = layout->stride;
  frame->x = layout->x;
  frame->y = layout->y;
  frame->format = layout->format;
  frame->bits = layout->bits;
}

static FrameBox *
frame_box_new (const ZelFrameLayout *layout)
{
  FrameBox *box = g_new0 (FrameBox, 1);

  box->refs = 1;
  frame_apply_layout (&box->frame, layout);
  box->frame.size = layout->size;
  box->frame.timestamp = ZEL_FRAME_TIME_NONE;
  box->frame.camera_frame_id = ZEL_FRAME_ID_NONE;
  box->frame.status = ZEL_FRAME_STATUS_COMPLETE;
  return box;
}

static bool
layout_fits (const char           *function,
             const ZelFrameLayout *layout,
             const void           *data,
             gsize                 size)
{
  gsize row;

  if (rows_fit (layout->format, layout->width, layout->height, layout->stride, data, size, &row))
    return true;
  g_critical ("%s: the rows of a %u × %u frame of %u bits a pixel, %" G_GSIZE_FORMAT " bytes "
              "apart, do not lie within %" G_GSIZE_FORMAT " bytes", function, layout->width,
              layout->height, zel_pixel_format_get_bits_per_pixel (layout->format),
              layout->stride, size);
  return false;
}

/* Whether a frame of @layout's size lies within the @size bytes it is
 * given; a critical of @function when it does not. */
static bool
layout_within (const char           *function,
               const ZelFrameLayout *layout,
               gsize                 size)
{
  if (layout->size <= size)
    return true;
  g_critical ("%s: a layout of %" G_GSIZE_FORMAT " bytes does not lie within the %"
              G_GSIZE_FORMAT " bytes of the frame", function, layout->size, size);
  return false;
}

/**
 * zel_frame_new:
 * @layout: the frame's layout
 *
 * A frame of @layout with bytes of its own, @layout's size of them, set
 * to 0: for a program that makes frames (a test's, a converter's), and
 * for cameras that fill frames of their own. Not a timestamp or a camera
 * frame id yet, complete. @layout stays the caller's. Safe from any
 * thread; the caller holds the one reference, and may set the frame's
 * fields and values until it hands the frame on.
 *
 * Returns: (transfer full) (nullable): the frame, released with
 *   zel_frame_unref(); %NULL, with a critical, when @layout's rows do not
 *   lie within its size, or when memory for it cannot be had
 */
ZelFrame *
zel_frame_new (const ZelFrameLayout *layout)
{
  zel_return_val_if_fail (layout != NULL, NULL);

  gsize row;
  if (!rows_fit (layout->format, layout->width, layout->height, layout->stride, NULL,
                 layout->size, &row))
    {
      layout_fits (__func__, layout, NULL, layout->size);
      return NULL;
    }
  gpointer memory = layout->size > 0 ? g_try_malloc0 (layout->size) : NULL;
  if (layout->size > 0 && memory == NULL)
    {
      g_critical ("%s: no memory for a frame of %" G_GSIZE_FORMAT " bytes", __func__,
                  layout->size);
      return NULL;
    }

  FrameBox *box = frame_box_new (layout);
  box->memory = memory;
  box->memory_size = layout->size;
  box->release = g_free;
  box->release_data = memory;
  box->frame.data = (guint8 *) memory;
  return &box->frame;
}

/**
 * zel_frame_new_wrapped:
 * @layout: the frame's layout
 * @data: (array length=size) (element-type guint8): the frame's bytes, the first of its top row
 * @size: the number of bytes at @data
 * @release: (nullable): gives the bytes back, once the last reference
 *   goes; %NULL when they outlive the frame
 * @release_data: handed to @release
 *
 * A frame of bytes that are not its own: a camera's buffer, a program's
 * memory. They must stay as they are while the frame lives; @release
 * runs once, on the thread that lets go of the last reference. The
 * frame's #ZelFrame.size is @layout's; @size may be more. @layout stays
 * the caller's; the caller holds the frame's one reference. Safe from any
 * thread.
 *
 * Returns: (transfer full) (nullable): the frame, released with
 *   zel_frame_unref(); %NULL, with a critical, when @layout's rows do not
 *   lie within its size, or its size is more than @size (@release is
 *   not called then)
 */
ZelFrame *
zel_frame_new_wrapped (const ZelFrameLayout *layout,
                       gpointer              data,
                       gsize                 size,
                       GDestroyNotify        release,
                       gpointer              release_data)
{
  zel_return_val_if_fail (layout != NULL, NULL);
  zel_return_val_if_fail (data != NULL || size == 0, NULL);

  /* The frame's size is the layout's: more than the bytes given would
   * reach past them. */
  if (!layout_within (__func__, layout, size) || !layout_fits (__func__, layout, data, layout->size))
    return NULL;

  FrameBox *box = frame_box_new (layout);
  box->memory = data;
  box->memory_size = size;
  box->release = release;
  box->release_data = release_data;
  box->frame.data = (guint8 *) data;
  return &box->frame;
}

/**
 * zel_frame_new_transient:
 * @layout: the frame's layout
 * @data: (array length=size): the frame's bytes, the first of its top row
 * @size: the number of bytes at @data
 *
 * For a camera plugin: a frame of bytes that the camera needs back as
 * soon as it has handed the frame on (the one buffer that its next frame
 * overwrites). A consumer that keeps the frame with zel_frame_keep() gets
 * a copy; zel_frame_ref() keeps the frame's fields but not its bytes.
 * The bytes stay the plugin's, and are not read once it has handed the
 * frame on (zel_camera_deliver_frame() returned) and let go of its
 * reference. Safe from any thread.
 *
 * Returns: (transfer full) (nullable): the frame, released with
 *   zel_frame_unref(); %NULL, with a critical, when @layout's rows do not
 *   lie within @size bytes
 */
ZelFrame *
zel_frame_new_transient (const ZelFrameLayout *layout,
                         gpointer              data,
                         gsize                 size)
{
  ZelFrame *frame = zel_frame_new_wrapped (layout, data, size, NULL, NULL);

  if (frame != NULL)
    frame_box (frame)->transient = TRUE;
  return frame;
}

/**
 * zel_frame_ref:
 * @frame: a frame
 *
 * Takes a reference. Safe from any thread.
 *
 * Returns: (transfer full): @frame
 */
ZelFrame *
zel_frame_ref (ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, NULL);

  g_atomic_int_inc (&frame_box (frame)->refs);
  return frame;
}

static void
frame_meta_clear (GArray *meta)
{
  for (guint i = 0; meta != NULL && i < meta->len; i++)
    g_value_unset (&g_array_index (meta, FrameMeta, i).value);
  if (meta != NULL)
    g_array_unref (meta);
}

/**
 * zel_frame_unref:
 * @frame: (nullable): a frame
 *
 * Lets go of a reference; the last one frees the frame and gives its
 * bytes back to whoever lent them. Safe from any thread.
 */
void
zel_frame_unref (ZelFrame *frame)
{
  if (frame == NULL)
    return;

  FrameBox *box = frame_box (frame);
  if (!g_atomic_int_dec_and_test (&box->refs))
    return;
  frame_meta_clear (box->meta);
  if (box->release != NULL)
    box->release (box->release_data);
  g_free (box);
}

static GArray *
frame_meta_copy (const GArray *meta)
{
  if (meta == NULL)
    return NULL;

  GArray *copy = g_array_sized_new (FALSE, TRUE, sizeof (FrameMeta), meta->len);
  for (guint i = 0; i < meta->len; i++)
    {
      const FrameMeta &entry = g_array_index (meta, FrameMeta, i);
      FrameMeta kept = { entry.name, G_VALUE_INIT };

      g_value_init (&kept.value, G_VALUE_TYPE (&entry.value));
      g_value_copy (&entry.value, &kept.value);
      g_array_append_val (copy, kept);
    }
  return copy;
}

/**
 * zel_frame_copy:
 * @frame: a frame
 *
 * A copy that owns its bytes, with the rows packed one after the other
 * (its stride is the row size) and everything else as in @frame, its
 * values of zel_frame_get_meta() included. Safe from any thread that
 * holds a reference.
 *
 * Returns: (transfer full) (nullable): the copy, released with
 *   zel_frame_unref(); %NULL, with a critical, when @frame's rows do not
 *   lie within its bytes or memory for the copy cannot be had
 */
ZelFrame *
zel_frame_copy (const ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, NULL);

  gsize row = 0;
  if (!frame_rows_fit (frame, &row))
    {
      frame_warn_rows (__func__, frame);
      return NULL;
    }

  /* Within the frame's own bytes: the product cannot overflow. A frame
   * without bytes copies to one without bytes. */
  const gsize size = frame->data != NULL ? row * frame->height : 0;
  guint8 *data = size > 0 ? (guint8 *) g_try_malloc (size) : NULL;
  if (size > 0 && data == NULL)
    {
      g_critical ("%s: no memory for a frame of %" G_GSIZE_FORMAT " bytes", __func__, size);
      return NULL;
    }
  for (guint y = 0; data != NULL && y < frame->height; y++)
    memcpy (data + y * row, frame->data + y * frame->stride, row);

  FrameBox *copy = g_new0 (FrameBox, 1);
  copy->frame = *frame;
  copy->refs = 1;
  copy->frame.data = data;
  copy->frame.stride = row;
  copy->frame.size = size;
  copy->memory = data;
  copy->memory_size = size;
  copy->release = g_free;
  copy->release_data = data;
  copy->meta = frame_meta_copy (frame_box (frame)->meta);
  return &copy->frame;
}

/**
 * zel_frame_keep:
 * @frame: a frame, also one that is valid during a call only
 *
 * Keeps @frame past the call that handed it over (a #ZelFrameFunc): a
 * reference when the frame's bytes stay as they are while it lives (the
 * frame owns them, or the camera lent them and gets them back from the
 * last reference), a copy when the camera needs them back at once (the
 * mock camera's one buffer). A frame that is kept once is not copied
 * again. This is the frame's boxed copy, the keep that bindings make.
 * Safe from any thread that holds the frame.
 *
 * Returns: (transfer full) (nullable): @frame with one more reference, or
 *   a copy of it; %NULL only when a copy cannot be had (see
 *   zel_frame_copy())
 */
ZelFrame *
zel_frame_keep (ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, NULL);

  if (frame_box (frame)->transient)
    return zel_frame_copy (frame);
  return zel_frame_ref (frame);
}

/**
 * zel_frame_get_layout:
 * @frame: a frame
 * @layout: (out caller-allocates): receives the frame's layout
 *
 * The frame's geometry, format and rows, without its bytes. Safe from any
 * thread that holds the frame; a %NULL @frame logs a critical and leaves
 * @layout zeroed.
 */
void
zel_frame_get_layout (const ZelFrame *frame,
                      ZelFrameLayout *layout)
{
  zel_return_if_fail (layout != NULL);
  *layout = ZelFrameLayout {};
  zel_return_if_fail (frame != NULL);

  layout->width = frame->width;
  layout->height = frame->height;
  layout->stride = frame->stride;
  layout->size = frame->size;
  layout->x = frame->x;
  layout->y = frame->y;
  layout->format = frame->format;
  layout->bits = frame->bits;
}

/* Whether the caller is the frame's only holder, which may still change
 * it: its maker, before it hands the frame on. */
static bool
frame_is_own (const char     *function,
              const ZelFrame *frame)
{
  if (g_atomic_int_get (&frame_box (frame)->refs) == 1)
    return true;
  g_critical ("%s: a frame that is shared cannot change", function);
  return false;
}

/**
 * zel_frame_set_layout:
 * @frame: a frame that its caller alone holds
 * @layout: the frame's layout
 *
 * For a camera plugin: describes the frame that its capture filled
 * (geometry, format, bits, rows, and its size: @layout's). The frame's
 * bytes stay; a layout whose rows, or whose size, do not lie within them
 * is refused with a critical. The bytes the frame holds, as many as the capture may
 * fill, are those that the host handed it (#ZelFrame.size before this
 * call) or that zel_frame_set_memory() lent it. @layout stays the
 * caller's. From the thread of the capture, before the frame is handed
 * on: a frame that another holds too logs a critical and stays as it was.
 */
void
zel_frame_set_layout (ZelFrame             *frame,
                      const ZelFrameLayout *layout)
{
  zel_return_if_fail (frame != NULL);
  zel_return_if_fail (layout != NULL);

  if (!frame_is_own (__func__, frame))
    return;

  /* The rows start where the frame's bytes do, whatever region a frame
   * that was handed on before showed. */
  FrameBox *box = frame_box (frame);
  if (!layout_within (__func__, layout, box->memory_size) ||
      !layout_fits (__func__, layout, box->memory, layout->size))
    return;
  frame_apply_layout (frame, layout);
  frame->data = (guint8 *) box->memory;
  frame->size = layout->size;
}

/**
 * zel_frame_set_memory:
 * @frame: a frame that its caller alone holds
 * @data: (array length=size): the bytes that hold the frame now, the first
 *   of its top row
 * @size: the number of bytes at @data
 * @release: (nullable): gives them back, once the last reference goes
 * @release_data: handed to @release
 *
 * For a camera plugin: lends the frame bytes of the camera's own (a
 * stream buffer that the device filled) in place of those the frame held,
 * which go back to where they came from at once. The camera gets @data
 * back through @release when the last reference goes, from whatever
 * thread lets go of it: possibly after the recording, or the camera, is
 * gone. Set the layout after, with zel_frame_set_layout(). From the
 * thread of the capture, before the frame is handed on: a frame that
 * another holds too logs a critical and keeps its bytes (@release is not
 * called then).
 */
void
zel_frame_set_memory (ZelFrame      *frame,
                      gpointer       data,
                      gsize          size,
                      GDestroyNotify release,
                      gpointer       release_data)
{
  zel_return_if_fail (frame != NULL);
  zel_return_if_fail (data != NULL || size == 0);

  if (!frame_is_own (__func__, frame))
    return;

  gsize row;
  FrameBox *box = frame_box (frame);
  if (box->release != NULL)
    box->release (box->release_data);
  box->memory = data;
  box->memory_size = size;
  box->release = release;
  box->release_data = release_data;
  box->transient = FALSE;
  frame->data = (guint8 *) data;
  frame->size = size;
  if (!rows_fit (frame->format, frame->width, frame->height, frame->stride, data, size, &row))
    frame->width = frame->height = 0;
}

/**
 * zel_frame_set_meta:
 * @frame: a frame that its caller alone holds
 * @name: the value's name, as the camera's property or GenICam feature
 *   is named ("exposure-time", "ChunkGain")
 * @value: (nullable): the value, copied; %NULL takes a value away
 *
 * For the frame's maker (a camera plugin, before it hands the frame on):
 * adds what the camera knows of the frame besides its pixels, or
 * replaces the value of the same name. Values keep the order they were
 * first set in. @value stays the caller's. A frame that another holds
 * too (it was handed on) logs a critical and stays as it was.
 */
void
zel_frame_set_meta (ZelFrame     *frame,
                    const gchar  *name,
                    const GValue *value)
{
  zel_return_if_fail (frame != NULL);
  zel_return_if_fail (name != NULL && *name != '\0');
  zel_return_if_fail (value == NULL || G_IS_VALUE (value));

  if (!frame_is_own (__func__, frame))
    return;

  FrameBox *box = frame_box (frame);
  const GQuark quark = g_quark_from_string (name);
  for (guint i = 0; box->meta != NULL && i < box->meta->len; i++)
    {
      FrameMeta &entry = g_array_index (box->meta, FrameMeta, i);

      if (entry.name != quark)
        continue;
      g_value_unset (&entry.value);
      if (value == NULL)
        {
          g_array_remove_index (box->meta, i);
          return;
        }
      g_value_init (&entry.value, G_VALUE_TYPE (value));
      g_value_copy (value, &entry.value);
      return;
    }
  if (value == NULL)
    return;
  if (box->meta == NULL)
    box->meta = g_array_new (FALSE, TRUE, sizeof (FrameMeta));

  FrameMeta entry = { quark, G_VALUE_INIT };
  g_value_init (&entry.value, G_VALUE_TYPE (value));
  g_value_copy (value, &entry.value);
  g_array_append_val (box->meta, entry);
}

/**
 * zel_frame_set_meta_double:
 * @frame: a frame that its caller alone holds
 * @name: the value's name
 * @value: the value
 *
 * zel_frame_set_meta() with a #gdouble, and its rules.
 */
void
zel_frame_set_meta_double (ZelFrame    *frame,
                           const gchar *name,
                           gdouble      value)
{
  g_auto (GValue) boxed = G_VALUE_INIT;

  g_value_set_double (g_value_init (&boxed, G_TYPE_DOUBLE), value);
  zel_frame_set_meta (frame, name, &boxed);
}

/**
 * zel_frame_set_meta_int64:
 * @frame: a frame that its caller alone holds
 * @name: the value's name
 * @value: the value
 *
 * zel_frame_set_meta() with a #gint64, and its rules.
 */
void
zel_frame_set_meta_int64 (ZelFrame    *frame,
                          const gchar *name,
                          gint64       value)
{
  g_auto (GValue) boxed = G_VALUE_INIT;

  g_value_set_int64 (g_value_init (&boxed, G_TYPE_INT64), value);
  zel_frame_set_meta (frame, name, &boxed);
}

/**
 * zel_frame_get_meta:
 * @frame: a frame
 * @name: a value's name
 *
 * What the camera knows of the frame besides its pixels, by name: the
 * exposure time and gain it was taken with, a GenICam device's chunk
 * data, and whatever else the camera adds (each camera's documentation
 * lists its names). Safe from any thread that holds the frame.
 *
 * Returns: (transfer none) (nullable): the value, valid while the frame
 *   lives; %NULL when the frame has none of that name
 */
const GValue *
zel_frame_get_meta (const ZelFrame *frame,
                    const gchar    *name)
{
  zel_return_val_if_fail (frame != NULL, NULL);
  zel_return_val_if_fail (name != NULL, NULL);

  const GArray *meta = frame_box (frame)->meta;
  const GQuark quark = g_quark_try_string (name);
  for (guint i = 0; quark != 0 && meta != NULL && i < meta->len; i++)
    if (g_array_index (meta, FrameMeta, i).name == quark)
      return &g_array_index (meta, FrameMeta, i).value;
  return NULL;
}

/**
 * zel_frame_get_meta_names:
 * @frame: a frame
 *
 * The names of the frame's values of zel_frame_get_meta(), in the order
 * the camera set them. Safe from any thread that holds the frame.
 *
 * Returns: (transfer full) (array zero-terminated=1): the names, freed
 *   with g_strfreev(); empty when the camera added none
 */
gchar **
zel_frame_get_meta_names (const ZelFrame *frame)
{
  zel_return_val_if_fail (frame != NULL, NULL);

  const GArray *meta = frame_box (frame)->meta;
  const guint n = meta != NULL ? meta->len : 0;
  gchar **names = g_new0 (gchar *, n + 1);
  for (guint i = 0; i < n; i++)
    names[i] = g_strdup (g_quark_to_string (g_array_index (meta, FrameMeta, i).name));
  return names;
}

/**
 * zel_frame_get_row_size:
 * @frame: a frame
 *
 * The size of one row's pixels; the next row starts #ZelFrame.stride
 * bytes after the start of this one. Safe from any thread that holds the
 * frame.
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
 * zel_frame_get_data:
 * @frame: a frame
 * @size: (out): the number of bytes from the start of the first row to the
 *   end of the last
 *
 * The frame's bytes, for bindings; C reads #ZelFrame.data. Safe from any
 * thread that holds the frame.
 *
 * Returns: (array length=size) (transfer none) (nullable): the frame's
 *   bytes, valid while the frame is; %NULL, with @size 0, for a frame
 *   without pixels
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
 * Whether the frame is whole, as #ZelFrame.status says. Safe from any
 * thread that holds the frame.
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
 * within them holds no readable stamp. Safe from any thread that holds
 * the frame.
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
