/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * ZelPixelFormat:
 * @ZEL_PIXEL_FORMAT_MONO8: greyscale, one byte a pixel
 * @ZEL_PIXEL_FORMAT_MONO16: greyscale, two bytes a pixel, least significant
 *   byte first; #ZelFrame.bits says how many bits are significant
 * @ZEL_PIXEL_FORMAT_BAYER_GR8: a Bayer mosaic whose first row starts green,
 *   red; one byte a pixel
 * @ZEL_PIXEL_FORMAT_BAYER_RG8: a Bayer mosaic whose first row starts red,
 *   green; one byte a pixel
 * @ZEL_PIXEL_FORMAT_BAYER_GB8: a Bayer mosaic whose first row starts green,
 *   blue; one byte a pixel
 * @ZEL_PIXEL_FORMAT_BAYER_BG8: a Bayer mosaic whose first row starts blue,
 *   green; one byte a pixel
 * @ZEL_PIXEL_FORMAT_BAYER_GR16: as %ZEL_PIXEL_FORMAT_BAYER_GR8, two bytes a
 *   pixel, least significant byte first
 * @ZEL_PIXEL_FORMAT_BAYER_RG16: as %ZEL_PIXEL_FORMAT_BAYER_RG8, two bytes a
 *   pixel, least significant byte first
 * @ZEL_PIXEL_FORMAT_BAYER_GB16: as %ZEL_PIXEL_FORMAT_BAYER_GB8, two bytes a
 *   pixel, least significant byte first
 * @ZEL_PIXEL_FORMAT_BAYER_BG16: as %ZEL_PIXEL_FORMAT_BAYER_BG8, two bytes a
 *   pixel, least significant byte first
 * @ZEL_PIXEL_FORMAT_MONO12_PACKED: greyscale of 12 bits, two pixels packed
 *   into three bytes as GigE Vision's Mono12Packed lays them out
 * @ZEL_PIXEL_FORMAT_RGB8: colour, three bytes a pixel: red, green, blue (24
 *   bits a pixel, 8 a sample; GenICam's RGB8, RGB8Packed of GigE Vision)
 * @ZEL_PIXEL_FORMAT_BGR8: colour, three bytes a pixel: blue, green, red
 *   (GenICam's BGR8)
 * @ZEL_PIXEL_FORMAT_MONO10_PACKED: greyscale of 10 bits, two pixels packed
 *   into three bytes as GigE Vision's Mono10Packed lays them out: the high
 *   eight bits of each pixel in its own byte, the low two of both in the
 *   byte between (bits 0–1 the first pixel's, 4–5 the second's); 12 bits a
 *   pixel in memory
 *
 * How the pixels of a frame are stored. The 16-bit formats keep their
 * samples in the byte order that GenICam cameras send, least significant
 * byte first, whatever the machine's order. A colour pixel holds three
 * samples, one a colour, and #ZelFrame.bits counts the bits of one of
 * them. Further formats may be added, after these: the values of these
 * stay as they are.
 */
typedef enum
{
  ZEL_PIXEL_FORMAT_MONO8,
  ZEL_PIXEL_FORMAT_MONO16,
  ZEL_PIXEL_FORMAT_BAYER_GR8,
  ZEL_PIXEL_FORMAT_BAYER_RG8,
  ZEL_PIXEL_FORMAT_BAYER_GB8,
  ZEL_PIXEL_FORMAT_BAYER_BG8,
  ZEL_PIXEL_FORMAT_BAYER_GR16,
  ZEL_PIXEL_FORMAT_BAYER_RG16,
  ZEL_PIXEL_FORMAT_BAYER_GB16,
  ZEL_PIXEL_FORMAT_BAYER_BG16,
  ZEL_PIXEL_FORMAT_MONO12_PACKED,
  ZEL_PIXEL_FORMAT_RGB8,
  ZEL_PIXEL_FORMAT_BGR8,
  ZEL_PIXEL_FORMAT_MONO10_PACKED,
} ZelPixelFormat;

/**
 * ZelFrameStatus:
 * @ZEL_FRAME_STATUS_COMPLETE: every byte of the frame arrived
 * @ZEL_FRAME_STATUS_INCOMPLETE: part of the frame is missing (lost packets
 *   of a network camera); #ZelFrame.missing says how much, and the bytes
 *   that did not arrive hold whatever the buffer held before
 *
 * Whether a frame is whole.
 */
typedef enum
{
  ZEL_FRAME_STATUS_COMPLETE,
  ZEL_FRAME_STATUS_INCOMPLETE,
} ZelFrameStatus;

/**
 * ZEL_FRAME_TIME_NONE:
 *
 * The value of #ZelFrame.timestamp when the camera does not say when it
 * took the frame.
 */
#define ZEL_FRAME_TIME_NONE G_MININT64

/**
 * ZEL_FRAME_ID_NONE:
 *
 * The value of #ZelFrame.camera_frame_id when the camera does not number
 * its frames itself.
 */
#define ZEL_FRAME_ID_NONE G_MAXUINT64

/**
 * ZelFrameLayout:
 * @width: the width in pixels
 * @height: the height in pixels
 * @stride: the number of bytes from the start of one row to the next
 * @size: the number of bytes from the first byte of the top row to the
 *   end of the last row
 * @x: the column of the sensor where the left column lies (the region's
 *   origin)
 * @y: the row of the sensor where the top row lies
 * @format: how the pixels are stored
 * @bits: the number of significant bits of a pixel (12 for a 12-bit
 *   camera that sends %ZEL_PIXEL_FORMAT_MONO16), or of each of a colour
 *   pixel's samples (8 for %ZEL_PIXEL_FORMAT_RGB8)
 *
 * What a frame looks like, without its bytes: its geometry, format and
 * the place of its one plane's rows. A plain value: copy it as any
 * struct. zel_frame_layout_init() describes rows that follow each other
 * without a gap; a camera's frames may lie further apart (@stride).
 */
typedef struct _ZelFrameLayout ZelFrameLayout;

struct _ZelFrameLayout
{
  guint          width;
  guint          height;
  gsize          stride;
  gsize          size;
  guint          x;
  guint          y;
  ZelPixelFormat format;
  guint          bits;

  /*< private >*/
  gpointer       padding[4];
};

/**
 * ZelFrame:
 * @data: (array length=size): the first byte of the frame's top row
 * @size: the number of bytes from @data to the end of the last row: the
 *   frame's rows lie @stride bytes apart, each the width of the frame
 * @width: the frame's width in pixels
 * @height: the frame's height in pixels
 * @stride: the number of bytes from the start of one row to the next
 * @x: the column of the sensor where the frame's left column lies (the
 *   region's origin)
 * @y: the row of the sensor where the frame's top row lies
 * @format: how the pixels are stored
 * @bits: the number of significant bits of a pixel (12 for a 12-bit
 *   camera that sends %ZEL_PIXEL_FORMAT_MONO16), or of each of a colour
 *   pixel's samples (8 for %ZEL_PIXEL_FORMAT_RGB8)
 * @sequence: the frame's number, counted by the host for each camera from
 *   0 across all of its recordings, for grabbed and delivered frames
 *   alike: a gap means frames that the camera made and nobody received
 * @timestamp: when the camera took the frame, in nanoseconds on the
 *   camera's own clock, or %ZEL_FRAME_TIME_NONE when it does not say
 * @arrival_time: when the frame reached the host, in nanoseconds of
 *   `CLOCK_MONOTONIC` (the clock of g_get_monotonic_time(), in
 *   nanoseconds)
 * @camera_frame_id: the camera's own number of the frame (a GigE Vision
 *   block id), or %ZEL_FRAME_ID_NONE
 * @status: whether the frame is whole
 * @missing: the number of bytes of an incomplete frame that did not
 *   arrive; 0 for a complete one
 *
 * A frame: its bytes, their layout, and what the host and the camera know
 * of them (see zel_frame_get_meta() for what the camera adds). Frames are
 * reference counted and made by zel only (a camera, a grab,
 * zel_frame_copy(), zel_frame_new()); their fields are read-only once the
 * frame is handed on, so that any number of threads may read a frame that
 * they hold a reference to. Never copy the struct: take a reference.
 *
 * A frame owns its bytes, or borrows them: from the camera, which gets
 * them back when the last reference goes (a GenICam camera's stream
 * buffer), or from whoever made the frame (memory given to
 * zel_camera_grab_frame()). A frame that a #ZelFrameFunc receives may be
 * valid during the call only: zel_frame_keep() keeps any frame, with a
 * reference when its bytes stay, or as a copy, once, when the camera
 * needs them back at once (the mock camera's one buffer).
 *
 * A region of interest is already applied: the frame is the region's
 * rectangle. It may be a view into a larger frame, so a row's pixels are
 * @width × bytes per pixel, and the next row starts @stride bytes after;
 * never read across a row's end.
 */
typedef struct _ZelFrame ZelFrame;

struct _ZelFrame
{
  guint8        *data;
  gsize          size;
  guint          width;
  guint          height;
  gsize          stride;
  guint          x;
  guint          y;
  ZelPixelFormat format;
  guint          bits;
  guint64        sequence;
  gint64         timestamp;
  gint64         arrival_time;
  guint64        camera_frame_id;
  ZelFrameStatus status;
  gsize          missing;
};

GType          zel_pixel_format_get_type          (void) G_GNUC_CONST;
GType          zel_frame_status_get_type          (void) G_GNUC_CONST;
GType          zel_frame_layout_get_type          (void) G_GNUC_CONST;
GType          zel_frame_get_type                 (void) G_GNUC_CONST;

guint          zel_pixel_format_get_bits_per_pixel (ZelPixelFormat format);
gsize          zel_pixel_format_get_row_size      (ZelPixelFormat format,
                                                   guint          width);

gboolean       zel_frame_layout_init              (ZelFrameLayout *layout,
                                                   ZelPixelFormat  format,
                                                   guint           width,
                                                   guint           height);
ZelFrameLayout *zel_frame_layout_copy             (const ZelFrameLayout *layout);
void           zel_frame_layout_free              (ZelFrameLayout *layout);
gsize          zel_frame_layout_get_row_size      (const ZelFrameLayout *layout);

ZelFrame      *zel_frame_new                      (const ZelFrameLayout *layout);
ZelFrame      *zel_frame_new_wrapped              (const ZelFrameLayout *layout,
                                                   gpointer              data,
                                                   gsize                 size,
                                                   GDestroyNotify        release,
                                                   gpointer              release_data);
ZelFrame      *zel_frame_ref                      (ZelFrame      *frame);
void           zel_frame_unref                    (ZelFrame      *frame);
ZelFrame      *zel_frame_keep                     (ZelFrame      *frame);
ZelFrame      *zel_frame_copy                     (const ZelFrame *frame);
void           zel_frame_get_layout               (const ZelFrame *frame,
                                                   ZelFrameLayout *layout);
const guint8  *zel_frame_get_data                 (const ZelFrame *frame,
                                                   gsize          *size);
gsize          zel_frame_get_row_size             (const ZelFrame *frame);
gboolean       zel_frame_is_complete              (const ZelFrame *frame);
gint64         zel_frame_read_stamp               (const ZelFrame *frame);

void           zel_frame_set_meta                 (ZelFrame      *frame,
                                                   const gchar   *name,
                                                   const GValue  *value);
void           zel_frame_set_meta_double          (ZelFrame      *frame,
                                                   const gchar   *name,
                                                   gdouble        value);
void           zel_frame_set_meta_int64           (ZelFrame      *frame,
                                                   const gchar   *name,
                                                   gint64         value);
const GValue  *zel_frame_get_meta                 (const ZelFrame *frame,
                                                   const gchar   *name);
gchar        **zel_frame_get_meta_names           (const ZelFrame *frame);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZelFrame, zel_frame_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZelFrameLayout, zel_frame_layout_free)

G_END_DECLS
