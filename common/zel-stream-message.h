/* SPDX-License-Identifier: LGPL-2.1-or-later */
#pragma once

/*
 * The messages of a zel stream, in one place for the sender (zel-serve
 * --stream) and the receiver (the stream camera): CBOR maps, as the
 * detector facilities send over ZeroMQ, of three types.
 *
 *   start  the geometry, format and settings of a recording
 *   image  one frame: its sequence, timestamps, status, per-frame values
 *          and its pixels as an RFC 8746 multi-dimensional array (tag 40)
 *          over a typed array (tag 64 uint8, tag 69 uint16 little-endian)
 *   end    the recording's end, the number of frames sent and the reason
 *
 * docs/reference/network.md.in describes the form key by key.
 *
 * The decoder takes any bytes: it reads them with libcbor's streaming
 * decoder, which allocates nothing, checks every size against the bytes
 * that it has before it uses one, and never allocates what a message
 * claims. A decoded image's pixels point into the decoded bytes.
 */

#include <zel.h>

#include <string>
#include <utility>
#include <vector>

/* The CBOR tags of the form. */
#define ZEL_STREAM_TAG_SELF_DESCRIBED 55799
#define ZEL_STREAM_TAG_MULTI_DIMENSIONAL 40
#define ZEL_STREAM_TAG_UINT8 64
#define ZEL_STREAM_TAG_UINT16_LE 69

/* The version of the form, the "version" of every start message. */
#define ZEL_STREAM_FORM_VERSION 1

typedef enum
{
  ZEL_STREAM_MESSAGE_START,
  ZEL_STREAM_MESSAGE_IMAGE,
  ZEL_STREAM_MESSAGE_END,
} ZelStreamMessageType;

/* Named values: a start's settings, an image's per-frame values. */
typedef std::vector<std::pair<std::string, GValue>> ZelStreamValues;

struct ZelStreamMessage
{
  ZelStreamMessageType type = ZEL_STREAM_MESSAGE_START;
  guint64 series = 0;              /* the recording's id, every message */

  /* start and image: the frames' geometry and format (x, y: the
   * region's origin on the sensor). */
  ZelFrameLayout layout {};

  /* image */
  guint64 sequence = 0;
  gint64 timestamp = ZEL_FRAME_TIME_NONE;
  gint64 arrival_time = 0;         /* the sender's CLOCK_MONOTONIC, ns */
  ZelFrameStatus status = ZEL_FRAME_STATUS_COMPLETE;
  guint64 missing = 0;
  const guint8 *pixels = nullptr;  /* layout.size bytes inside the decoded bytes */

  /* end */
  guint64 frames = 0;              /* the frames that the sender sent */
  GError *reason = nullptr;        /* NULL for a normal end or a stop */

  /* start: settings; image: per-frame values */
  ZelStreamValues values;

  ZelStreamMessage () = default;
  ~ZelStreamMessage ();
  ZelStreamMessage (const ZelStreamMessage &) = delete;
  ZelStreamMessage &operator= (const ZelStreamMessage &) = delete;

  void clear ();
};

/* Decodes @size bytes at @data into @message (cleared first). A message
 * that is not of the form is refused with G_IO_ERROR_INVALID_DATA and a
 * message that says what is wrong. */
gboolean    zel_stream_message_decode   (const guint8     *data,
                                         gsize             size,
                                         ZelStreamMessage *message,
                                         GError          **error);

/* The start of a recording of frames as @layout describes them; @settings
 * are the camera's values (booleans, integers, floating point numbers,
 * strings and enumerations, which go as their nick). */
GByteArray *zel_stream_encode_start     (guint64                series,
                                         const ZelFrameLayout  *layout,
                                         const ZelStreamValues &settings);

/* An image message: its head, which ends with the head of the pixels' byte
 * string, and *@pixel_bytes the number of bytes of the packed rows that
 * follow it (zel_stream_pack_pixels()). */
GByteArray *zel_stream_encode_image_head (guint64         series,
                                          const ZelFrame *frame,
                                          gsize          *pixel_bytes);
void        zel_stream_pack_pixels      (const ZelFrame  *frame,
                                         guint8          *out);
/* A whole image message. */
GBytes     *zel_stream_encode_image     (guint64          series,
                                         const ZelFrame  *frame);

/* The end of a recording after @frames frames; @reason NULL for a normal
 * end or a stop. */
GByteArray *zel_stream_encode_end       (guint64          series,
                                         guint64          frames,
                                         const GError    *reason);
