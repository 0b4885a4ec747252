/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zelsrc: frames of a zel camera as a GStreamer source.
 *
 * Buffers are the camera's frames: the region's rectangle, its format
 * (greyscale or colour raw video, or a Bayer mosaic), its sequence number
 * as the offset, so that a gap shows as a DISCONT, and, on a live
 * pipeline, the running time of its capture. In grab mode each buffer is
 * one grab of zel_camera_grab_new_frame(); in push mode the camera records
 * asynchronously and its delivery thread hands each frame to a queue of
 * four for the streaming thread, never waiting: a full queue drops the
 * frame and counts it.
 *
 * A buffer is the frame's own bytes, without a copy: its one memory,
 * read-only, wraps the frame, which it keeps until GStreamer frees the
 * buffer (and with it the camera's buffer, for a camera that lends its
 * own). A frame whose rows lie further apart than the caps' layout says
 * goes as it is, with its stride in the GstVideoMeta, where downstream
 * reads the meta; elsewhere (and for Bayer caps, which have no meta) its
 * rows are copied once into the caps' layout. The frames of a camera that
 * needs its buffer back at once (the mock camera's delivery thread) are
 * copied once, by zel_frame_keep(), and that copy is the buffer.
 *
 * Each buffer carries what the camera and the host knew of its frame in a
 * custom meta, "GstZelFrameMeta": its structure (of the meta's name, as
 * gst_custom_meta_has_name() reads it) has
 *
 *  - "sequence" (guint64): the host's number of the frame (also the
 *    buffer's offset);
 *  - "arrival-time" (gint64): when the frame reached the host, in
 *    nanoseconds of CLOCK_MONOTONIC;
 *  - "camera-frame-id" (guint64): the camera's own number of the frame,
 *    absent when the camera does not number them;
 *  - "timestamp" (gint64): when the camera took the frame, in nanoseconds
 *    of its own clock, absent when it does not say;
 *  - "status" (ZelFrameStatus): complete or incomplete, and "missing"
 *    (guint64): the bytes of an incomplete frame that did not arrive;
 *  - the camera's own values of zel_frame_get_meta(), each under its name
 *    and with its type (one that clashes with a name above is left out).
 *
 * An application reads it as
 *
 *   GstCustomMeta *meta = gst_buffer_get_custom_meta (buffer, "GstZelFrameMeta");
 *   const GstStructure *frame = meta != NULL ? gst_custom_meta_get_structure (meta) : NULL;
 *   guint64 sequence;
 *   if (frame != NULL && gst_structure_get_uint64 (frame, "sequence", &sequence)) ...
 *
 * The meta has no tags: it stays on the buffers that conversions and
 * scaling make of a frame.
 *
 *   gst-launch-1.0 zelsrc camera=mock num-buffers=5 ! videoconvert ! pngenc ! \
 *     multifilesink location=frame-%02d.png
 */

#include "gstzelsrc.h"

#include "zel-values.h"

#include <gio/gio.h>
#include <gst/video/video.h>

#include <zel.h>

#include <math.h>
#include <string.h>

#include <utility>

GST_DEBUG_CATEGORY_STATIC (gst_zel_src_debug);
#define GST_CAT_DEFAULT gst_zel_src_debug

#define DEFAULT_CAMERA "mock"
#define DEFAULT_CAMERA_PROPERTIES NULL
#define DEFAULT_IS_LIVE FALSE
#define DEFAULT_MODE GST_ZEL_SRC_MODE_GRAB

/* Frames that push mode holds for the streaming thread; more are dropped. */
#define PUSH_QUEUE_LENGTH 4

enum
{
  PROP_0,
  PROP_CAMERA,
  PROP_CAMERA_PROPERTIES,
  PROP_IS_LIVE,
  PROP_MODE,
  PROP_FRAMES_DELIVERED,
  PROP_FRAMES_DROPPED,
  N_PROPERTIES
};

static GParamSpec *properties[N_PROPERTIES];

/* A buffer of a frame that the delivery thread handed over, and what its
 * frame said. */
struct PushedFrame
{
  GstBuffer *buffer;
  guint64 sequence;
  gint64 arrival_time;
  gint64 timestamp;
  gboolean complete;
};

struct _GstZelSrc
{
  GstPushSrc parent;

  /* Properties, under the object lock. */
  gchar *camera_name;
  gchar *camera_properties;
  gboolean is_live;            /* handed to the base class at each start */
  GstZelSrcMode mode;

  /* Set at NULL → READY and cleared at READY → NULL under the object lock;
   * a thread other than the streaming one takes a reference under it. */
  ZelCamera *camera;
  gulong ended_handler;        /* "recording-ended" of @camera */

  /* Streaming state: set from READY up, used by the streaming thread. */
  GstZelSrcMode streaming_mode; /* "mode" as the element started */
  ZelFrameLayout layout;       /* the frames of the negotiated caps */
  gboolean bayer;              /* caps of video/x-bayer: no video meta */
  GstVideoInfo info;           /* the caps' own layout of a frame's rows */
  gboolean meta;               /* downstream reads GstVideoMeta */
  gsize frame_size;            /* bytes of a copied frame, 0 before allocation */
  guint64 n_frames;            /* buffers made since the last start */
  guint64 next_sequence;       /* the frame that follows the last one handed on */

  /* Times, also under the object lock for the latency query. */
  GstClockTime duration;       /* of one frame, GST_CLOCK_TIME_NONE at 0 fps */
  GstClockTime time_base;      /* the time reached at the last change of rate */
  guint64 frames_at_base;      /* n_frames at that change */
  GstClockID clock_wait;       /* a live grab waiting for its time */
  gboolean unlocked;           /* between unlock and unlock_stop: no wait begins */
  GstClockTime pipeline_latency; /* from the LATENCY event, NONE before one */

  /* Push mode: filled by the camera's delivery thread, under lock. */
  GMutex lock;
  GCond cond;
  GQueue queue;                /* PushedFrames, at most PUSH_QUEUE_LENGTH */
  gboolean flushing;
  /* Of the grab in flight, or the next: unlock cancels it, unlock_stop
   * puts a new one in its place. */
  GCancellable *grab_cancellable;
  gboolean ended;              /* the recording ended, other than by the element's stop */
  GError *end_error;           /* why it failed; NULL for a normal end */
  GstBufferPool *push_pool;    /* for the delivery thread's copies */
  guint64 pushed;              /* frames the camera delivered */
  guint64 dropped;             /* of those, frames that found the queue full */
  guint64 dropped_reported;    /* dropped already posted as QoS */
  guint64 delivered;           /* buffers handed downstream */
};

#define gst_zel_src_parent_class parent_class
G_DEFINE_TYPE (GstZelSrc, gst_zel_src, GST_TYPE_PUSH_SRC)
GST_ELEMENT_REGISTER_DEFINE (zelsrc, "zelsrc", GST_RANK_NONE, GST_TYPE_ZEL_SRC);

#define BAYER_FORMATS "{ grbg, rggb, gbrg, bggr, grbg16le, rggb16le, gbrg16le, bggr16le }"

static GstStaticPadTemplate src_template =
  GST_STATIC_PAD_TEMPLATE ("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                           GST_STATIC_CAPS (GST_VIDEO_CAPS_MAKE ("{ GRAY8, GRAY16_LE, RGB, BGR }") "; "
                                            "video/x-bayer, format = (string) " BAYER_FORMATS
                                            ", width = " GST_VIDEO_SIZE_RANGE
                                            ", height = " GST_VIDEO_SIZE_RANGE
                                            ", framerate = " GST_VIDEO_FPS_RANGE));

/* The caps that carry a pixel format: the media type, the format's name,
 * and the video format that lays its rows out alike (a greyscale one for
 * a Bayer mosaic). */
struct CapsFormat
{
  ZelPixelFormat format;
  const gchar *media_type;
  const gchar *name;
  GstVideoFormat rows;
};

static constexpr CapsFormat caps_formats[] = {
  { ZEL_PIXEL_FORMAT_MONO8, "video/x-raw", "GRAY8", GST_VIDEO_FORMAT_GRAY8 },
  /* The camera's samples are least significant byte first. */
  { ZEL_PIXEL_FORMAT_MONO16, "video/x-raw", "GRAY16_LE", GST_VIDEO_FORMAT_GRAY16_LE },
  { ZEL_PIXEL_FORMAT_BAYER_GR8, "video/x-bayer", "grbg", GST_VIDEO_FORMAT_GRAY8 },
  { ZEL_PIXEL_FORMAT_BAYER_RG8, "video/x-bayer", "rggb", GST_VIDEO_FORMAT_GRAY8 },
  { ZEL_PIXEL_FORMAT_BAYER_GB8, "video/x-bayer", "gbrg", GST_VIDEO_FORMAT_GRAY8 },
  { ZEL_PIXEL_FORMAT_BAYER_BG8, "video/x-bayer", "bggr", GST_VIDEO_FORMAT_GRAY8 },
  { ZEL_PIXEL_FORMAT_BAYER_GR16, "video/x-bayer", "grbg16le", GST_VIDEO_FORMAT_GRAY16_LE },
  { ZEL_PIXEL_FORMAT_BAYER_RG16, "video/x-bayer", "rggb16le", GST_VIDEO_FORMAT_GRAY16_LE },
  { ZEL_PIXEL_FORMAT_BAYER_GB16, "video/x-bayer", "gbrg16le", GST_VIDEO_FORMAT_GRAY16_LE },
  { ZEL_PIXEL_FORMAT_BAYER_BG16, "video/x-bayer", "bggr16le", GST_VIDEO_FORMAT_GRAY16_LE },
  /* Three bytes a pixel, in the order that the format's name gives. */
  { ZEL_PIXEL_FORMAT_RGB8, "video/x-raw", "RGB", GST_VIDEO_FORMAT_RGB },
  { ZEL_PIXEL_FORMAT_BGR8, "video/x-raw", "BGR", GST_VIDEO_FORMAT_BGR },
};

static GType
gst_zel_src_mode_get_type (void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
    { GST_ZEL_SRC_MODE_GRAB, "Grab each frame, stamped with its number", "grab" },
    { GST_ZEL_SRC_MODE_PUSH, "Forward what the camera's delivery thread pushes", "push" },
    { 0, NULL, NULL },
  };

  if (g_once_init_enter (&type_id))
    g_once_init_leave (&type_id, g_enum_register_static ("GstZelSrcMode", values));
  return type_id;
}

/* The camera's "frame-rate" property, when it has a float one. */
static GParamSpecFloat *
camera_frame_rate_pspec (ZelCamera *camera)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate");

  return pspec != NULL && G_IS_PARAM_SPEC_FLOAT (pspec) ? G_PARAM_SPEC_FLOAT (pspec) : NULL;
}

/* The camera, or NULL outside READY and up: a reference that stays valid
 * while READY → NULL drops the element's own. */
static ZelCamera *
gst_zel_src_ref_camera (GstZelSrc *self)
{
  ZelCamera *camera;

  GST_OBJECT_LOCK (self);
  camera = self->camera != NULL ? (ZelCamera *) g_object_ref (self->camera) : NULL;
  GST_OBJECT_UNLOCK (self);
  return camera;
}

/* ---- The geometry of a buffer ---- */

static gsize
frame_row_bytes (const GstVideoInfo *layout)
{
  return (gsize) GST_VIDEO_INFO_WIDTH (layout) * GST_VIDEO_INFO_COMP_PSTRIDE (layout, 0);
}

/* The rows of @frame into the rows of @layout at @dest; what they do not
 * cover, padding included, is zeroed. */
static void
copy_rows (guint8             *dest,
           const GstVideoInfo *layout,
           const ZelFrame     *frame)
{
  const gsize row = frame_row_bytes (layout);
  const gsize stride = (gsize) GST_VIDEO_INFO_PLANE_STRIDE (layout, 0);
  const gsize frame_row = frame->data != NULL ? MIN (row, zel_frame_get_row_size (frame)) : 0;
  const guint rows = frame->data != NULL ? MIN (frame->height, (guint) GST_VIDEO_INFO_HEIGHT (layout)) : 0;

  if (stride == row && frame->stride == row && frame_row == row)
    {
      memcpy (dest, frame->data, row * rows);
      memset (dest + row * rows, 0, layout->size - row * rows);
      return;
    }
  for (guint y = 0; y < (guint) GST_VIDEO_INFO_HEIGHT (layout); y++)
    {
      const gsize copied = y < rows ? frame_row : 0;

      if (copied > 0)
        memcpy (dest + y * stride, frame->data + y * frame->stride, copied);
      memset (dest + y * stride + copied, 0, stride - copied);
    }
}

/* Whether a buffer may carry @frame's bytes where they lie: downstream
 * reads their stride from the video meta, or they are the caps' own
 * layout (the rows lie as the caps' rows do, and the last one is whole,
 * padding included). The negotiated frame's geometry is the caps'. */
static gboolean
gst_zel_src_frame_fits (GstZelSrc      *self,
                        const ZelFrame *frame)
{
  if (frame->data == NULL || frame->width != (guint) GST_VIDEO_INFO_WIDTH (&self->info) ||
      frame->height != (guint) GST_VIDEO_INFO_HEIGHT (&self->info) ||
      frame->format != self->layout.format)
    return FALSE;
  if (self->meta)
    return frame->stride <= (gsize) G_MAXINT;
  return frame->stride == (gsize) GST_VIDEO_INFO_PLANE_STRIDE (&self->info, 0) &&
         frame->size >= self->info.size;
}

/* A buffer of @frame's own bytes, read-only, without a copy: it takes
 * over the caller's reference to @frame, which goes when GStreamer frees
 * the buffer. Where the rows lie further apart than the caps' layout,
 * the video meta says so. */
static GstBuffer *
gst_zel_src_wrap_frame (GstZelSrc *self,
                        ZelFrame  *frame)
{
  GstBuffer *buffer = gst_buffer_new_wrapped_full (GST_MEMORY_FLAG_READONLY, frame->data,
                                                   frame->size, 0, frame->size, frame,
                                                   (GDestroyNotify) zel_frame_unref);

  if (!self->bayer)
    {
      gsize offset[GST_VIDEO_MAX_PLANES] = { 0 };
      gint stride[GST_VIDEO_MAX_PLANES] = { (gint) frame->stride };

      gst_buffer_add_video_meta_full (buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                      GST_VIDEO_INFO_FORMAT (&self->info),
                                      GST_VIDEO_INFO_WIDTH (&self->info),
                                      GST_VIDEO_INFO_HEIGHT (&self->info), 1, offset, stride);
    }
  return buffer;
}

/* @frame's rows copied into @buffer, of the caps' layout; FALSE when the
 * buffer cannot be mapped. */
static gboolean
gst_zel_src_copy_frame (GstZelSrc      *self,
                        GstBuffer      *buffer,
                        const ZelFrame *frame)
{
  GstMapInfo map;

  if (!gst_buffer_map (buffer, &map, GST_MAP_WRITE))
    return FALSE;
  copy_rows (map.data, &self->info, frame);
  gst_buffer_unmap (buffer, &map);
  if (!self->bayer)
    gst_buffer_add_video_meta_full (buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                    GST_VIDEO_INFO_FORMAT (&self->info),
                                    GST_VIDEO_INFO_WIDTH (&self->info),
                                    GST_VIDEO_INFO_HEIGHT (&self->info), 1, self->info.offset,
                                    self->info.stride);
  return TRUE;
}

/* ---- What a frame says besides its pixels ---- */

#define FRAME_META_NAME "GstZelFrameMeta"

/* The custom meta of a frame's numbers, times, status and the camera's
 * values, registered once. No tags: none of it changes with the pixels'
 * format or size. */
static const GstMetaInfo *
gst_zel_frame_meta_get_info (void)
{
  static const GstMetaInfo *info = NULL;

  if (g_once_init_enter (&info))
    {
      const gchar *tags[] = { NULL };

      g_once_init_leave (&info, gst_meta_register_custom (FRAME_META_NAME, tags, NULL, NULL, NULL));
    }
  return info;
}

/* The meta of @frame on @buffer, which is writable. */
static void
gst_zel_src_add_frame_values (GstBuffer      *buffer,
                              const ZelFrame *frame)
{
  gst_zel_frame_meta_get_info ();
  GstCustomMeta *meta = gst_buffer_add_custom_meta (buffer, FRAME_META_NAME);
  GstStructure *structure = gst_custom_meta_get_structure (meta);

  gst_structure_set (structure, "sequence", G_TYPE_UINT64, frame->sequence, "arrival-time",
                     G_TYPE_INT64, frame->arrival_time, NULL);
  if (frame->camera_frame_id != ZEL_FRAME_ID_NONE)
    gst_structure_set (structure, "camera-frame-id", G_TYPE_UINT64, frame->camera_frame_id, NULL);
  if (frame->timestamp != ZEL_FRAME_TIME_NONE)
    gst_structure_set (structure, "timestamp", G_TYPE_INT64, frame->timestamp, NULL);
  gst_structure_set (structure, "status", zel_frame_status_get_type (), frame->status, "missing",
                     G_TYPE_UINT64, (guint64) frame->missing, NULL);

  g_auto (GStrv) names = zel_frame_get_meta_names (frame);
  for (gchar **name = names; name != NULL && *name != NULL; name++)
    {
      const GValue *value = zel_frame_get_meta (frame, *name);

      if (value != NULL && !gst_structure_has_field (structure, *name))
        gst_structure_set_value (structure, *name, value);
    }
}

/* ---- Times ---- */

/* Exact synthetic times, as from videotestsrc: frames counted from the
 * time that the last change of rate reached, so that a renegotiation
 * carries on from where the stream was. Under the object lock. */
static GstClockTime
gst_zel_src_synthetic_time (GstZelSrc *self)
{
  if (!GST_CLOCK_TIME_IS_VALID (self->duration))
    return self->time_base;
  return self->time_base + (self->n_frames - self->frames_at_base) * self->duration;
}

/* The running time at which a frame arrived (@arrival_time, on the
 * monotonic clock), on the pipeline's clock; NONE without a clock or
 * before the pipeline's base time. */
static GstClockTime
gst_zel_src_running_time_of (GstZelSrc *self,
                             gint64     arrival_time)
{
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));

  if (clock == NULL)
    return GST_CLOCK_TIME_NONE;

  const GstClockTime now = gst_clock_get_time (clock);
  /* g_get_monotonic_time () reads the frames' clock, in microseconds. */
  const gint64 age = MAX (g_get_monotonic_time () * 1000 - arrival_time, 0);
  const GstClockTime base = gst_element_get_base_time (GST_ELEMENT (self));

  if (now < base + (GstClockTime) age)
    return GST_CLOCK_TIME_NONE;
  return now - (GstClockTime) age - base;
}

/* How late after its time a buffer may reach the sinks: the pipeline's
 * latency once it is configured, the element's own until then. Under the
 * object lock. */
static GstClockTime
gst_zel_src_allowed_latency (GstZelSrc *self)
{
  if (GST_CLOCK_TIME_IS_VALID (self->pipeline_latency) &&
      (!GST_CLOCK_TIME_IS_VALID (self->duration) || self->pipeline_latency >= self->duration))
    return self->pipeline_latency;
  return GST_CLOCK_TIME_IS_VALID (self->duration) ? self->duration : 0;
}

/* A live buffer carries the running time of its frame's capture; any
 * other the synthetic time of its place in the stream. A live grab
 * (@due valid) was made when due, on the rate's grid: its buffer carries
 * that time, so that a syncing sink, which holds the streaming thread
 * until a buffer's time and the latency have passed, frees it for the next
 * grab in time, and the stream keeps the camera's rate. A frame that came
 * later than the latency allows carries its arrival less the latency, the
 * earliest time that is still in time at the sinks, and the grid moves
 * with it. */
static void
gst_zel_src_set_buffer_times (GstZelSrc    *self,
                              GstBuffer    *buffer,
                              gint64        arrival_time,
                              GstClockTime  due)
{
  GstClockTime pts = GST_CLOCK_TIME_NONE;

  if (gst_base_src_is_live (GST_BASE_SRC (self)))
    pts = gst_zel_src_running_time_of (self, arrival_time);
  GST_OBJECT_LOCK (self);
  if (GST_CLOCK_TIME_IS_VALID (due))
    {
      const GstClockTime latency = gst_zel_src_allowed_latency (self);

      if (!GST_CLOCK_TIME_IS_VALID (pts) || pts <= due + latency)
        pts = due;
      else
        {
          pts -= latency;
          self->time_base += pts - due;
        }
    }
  GST_BUFFER_PTS (buffer) = GST_CLOCK_TIME_IS_VALID (pts) ? pts : gst_zel_src_synthetic_time (self);
  GST_BUFFER_DURATION (buffer) = self->duration;
  GST_OBJECT_UNLOCK (self);
  GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
}

/* A new frame duration from the next buffer on. Under the object lock. */
static void
gst_zel_src_set_duration (GstZelSrc    *self,
                          GstClockTime  duration)
{
  if (GST_CLOCK_TIME_IS_VALID (self->duration))
    self->time_base += (self->n_frames - self->frames_at_base) * self->duration;
  self->frames_at_base = self->n_frames;
  self->duration = duration;
}

/* The latency of a frame: taken at least a period before it is handed on;
 * grabs are made when asked, as videotestsrc makes its frames, while push
 * mode holds at most its queue. FALSE before a rate is known. Under the
 * object lock. */
static gboolean
gst_zel_src_latency (GstZelSrc    *self,
                     GstClockTime *min,
                     GstClockTime *max)
{
  if (!GST_CLOCK_TIME_IS_VALID (self->duration))
    return FALSE;
  *min = self->duration;
  *max = self->streaming_mode == GST_ZEL_SRC_MODE_PUSH ? PUSH_QUEUE_LENGTH * self->duration
                                                       : GST_CLOCK_TIME_NONE;
  return TRUE;
}

/* What a frame says besides its pixels, on its buffer: its number as the
 * offset, a DISCONT after a gap, CORRUPTED when it is incomplete, and the
 * camera's own time. */
static void
gst_zel_src_set_frame_meta (GstZelSrc *self,
                            GstBuffer *buffer,
                            guint64    sequence,
                            gint64     timestamp,
                            gboolean   complete)
{
  static GstCaps *camera_clock = NULL;

  GST_BUFFER_OFFSET (buffer) = sequence;
  GST_BUFFER_OFFSET_END (buffer) = sequence + 1;
  if (self->n_frames > 0 && sequence != self->next_sequence)
    {
      GST_DEBUG_OBJECT (self, "frames %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT " lost",
                        self->next_sequence, sequence - 1);
      GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
    }
  self->next_sequence = sequence + 1;
  if (!complete)
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_CORRUPTED);

  if (timestamp >= 0)
    {
      if (g_once_init_enter (&camera_clock))
        g_once_init_leave (&camera_clock, gst_caps_new_empty_simple ("timestamp/x-zel-camera"));
      gst_buffer_add_reference_timestamp_meta (buffer, camera_clock, (GstClockTime) timestamp,
                                               GST_CLOCK_TIME_NONE);
    }
}

static gboolean
gst_zel_src_open (GstZelSrc *self)
{
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autofree gchar *name = NULL;
  g_autofree gchar *settings = NULL;

  GST_OBJECT_LOCK (self);
  name = g_strdup (self->camera_name);
  settings = g_strdup (self->camera_properties);
  GST_OBJECT_UNLOCK (self);

  ZelCamera *camera = zel_plugin_manager_get_camera (manager, name != NULL ? name : "", &error);
  if (camera == NULL)
    {
      GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("No camera named \"%s\"", name),
                         ("%s", error->message));
      return FALSE;
    }

  if (settings != NULL && !zel_camera_apply_settings (camera, settings, &error))
    {
      GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS, ("Bad camera-properties for \"%s\"", name),
                         ("%s", error->message));
      g_object_unref (camera);
      return FALSE;
    }

  GST_DEBUG_OBJECT (self, "opened camera %s (%s)", name, G_OBJECT_TYPE_NAME (camera));
  GST_OBJECT_LOCK (self);
  self->camera = camera;
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

static void
gst_zel_src_close (GstZelSrc *self)
{
  ZelCamera *camera;

  GST_OBJECT_LOCK (self);
  camera = self->camera;
  self->camera = NULL;
  GST_OBJECT_UNLOCK (self);
  if (camera != NULL)
    g_object_unref (camera);
}

static GstStateChangeReturn
gst_zel_src_change_state (GstElement     *element,
                          GstStateChange  transition)
{
  GstZelSrc *self = GST_ZEL_SRC (element);

  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !gst_zel_src_open (self))
    return GST_STATE_CHANGE_FAILURE;

  /* The base class reads "is-live" on its way to PAUSED and PLAYING; a
   * change in between would leave it waiting for a PLAYING it has passed. */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    {
      gboolean live;

      GST_OBJECT_LOCK (self);
      live = self->is_live;
      GST_OBJECT_UNLOCK (self);
      gst_base_src_set_live (GST_BASE_SRC (self), live);
    }

  GstStateChangeReturn result = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);

  if (transition == GST_STATE_CHANGE_READY_TO_NULL)
    gst_zel_src_close (self);

  return result;
}

/* The caps entry of @format, or NULL for a format that no caps carry. */
static const CapsFormat *
caps_format (ZelPixelFormat format)
{
  for (const CapsFormat &entry : caps_formats)
    if (entry.format == format)
      return &entry;
  return NULL;
}

/* A width or height the region may take: from one step up to what the
 * whole frame leaves from the region's origin, in steps; or fixed. */
static void
set_size_field (GstStructure *structure,
                const gchar  *field,
                guint         current,
                gboolean      free,
                guint         step,
                guint         room)
{
  const guint most = room / step * step;

  if (!free || most <= step || current > (guint) G_MAXINT || most > (guint) G_MAXINT)
    {
      gst_structure_set (structure, field, G_TYPE_INT, (gint) MIN (current, (guint) G_MAXINT),
                         NULL);
      return;
    }

  GValue range = G_VALUE_INIT;
  g_value_init (&range, GST_TYPE_INT_RANGE);
  gst_value_set_int_range_step (&range, (gint) step, (gint) most, (gint) step);
  gst_structure_set_value (structure, field, &range);
  g_value_unset (&range);
}

/* The caps of the camera's frames: their format and the region's size,
 * or any size the region may take where the camera takes one, at the
 * rates of its "frame-rate". */
static GstCaps *
camera_caps (ZelCamera *camera)
{
  ZelFrameLayout layout;
  guint whole_width, whole_height, width_step, height_step;

  if (!zel_camera_get_region_layout (camera, &layout, NULL))
    return NULL;
  const auto *format = caps_format (layout.format);
  if (format == NULL)
    return NULL;

  const gboolean region = zel_camera_get_region_limits (camera, &whole_width, &whole_height,
                                                        &width_step, &height_step);
  GstStructure *structure = gst_structure_new (format->media_type, "format", G_TYPE_STRING,
                                               format->name, NULL);
  set_size_field (structure, "width", layout.width, region, width_step, whole_width - layout.x);
  set_size_field (structure, "height", layout.height, region, height_step,
                  whole_height - layout.y);

  /* The rates the camera takes, or any without a rate of its own. */
  GParamSpecFloat *rate = camera_frame_rate_pspec (camera);
  if (rate != NULL)
    gst_structure_set (structure, "framerate", GST_TYPE_FRACTION_RANGE,
                       (gint) ceilf (rate->minimum), 1,
                       (gint) MIN (floorf (rate->maximum), (gfloat) G_MAXINT), 1, NULL);
  else
    gst_structure_set (structure, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, NULL);
  return gst_caps_new_full (structure, NULL);
}

static GstCaps *
gst_zel_src_get_caps (GstBaseSrc *bsrc,
                      GstCaps    *filter)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);
  g_autoptr (ZelCamera) camera = gst_zel_src_ref_camera (self);
  GstCaps *caps = camera != NULL ? camera_caps (camera) : NULL;

  /* Before the camera opens, or when it describes no frame, what the
   * element can carry; the start says why a camera cannot stream. */
  if (caps == NULL)
    caps = gst_pad_get_pad_template_caps (GST_BASE_SRC_PAD (bsrc));

  if (filter != NULL)
    {
      GstCaps *intersection = gst_caps_intersect_full (filter, caps, GST_CAPS_INTERSECT_FIRST);

      gst_caps_unref (caps);
      caps = intersection;
    }
  return caps;
}

/* A field of @structure as caps print it, "any" when it is missing. */
static gchar *
caps_field_text (const GstStructure *structure,
                 const gchar        *field)
{
  const GValue *value = gst_structure_get_value (structure, field);

  return value != NULL ? gst_value_serialize (value) : g_strdup ("any");
}

/* Why downstream takes none of the camera's frames, as an element error,
 * when the size is what it refuses: the size it asks for beside the
 * sensor's and what the region leaves of it. Other refusals keep the
 * base class's report. */
static void
gst_zel_src_report_refusal (GstZelSrc *self,
                            ZelCamera *camera)
{
  g_autoptr (GstCaps) ours = camera_caps (camera);
  g_autoptr (GstCaps) theirs = gst_pad_peer_query_caps (GST_BASE_SRC_PAD (self), NULL);
  ZelFrameLayout layout;

  if (ours == NULL || theirs == NULL || gst_caps_is_empty (theirs) ||
      gst_caps_can_intersect (ours, theirs) || !zel_camera_get_region_layout (camera, &layout, NULL))
    return;

  /* Without the size, do the caps meet? Then the size is the refusal. */
  g_autoptr (GstCaps) ours_sizeless = gst_caps_copy (ours);
  g_autoptr (GstCaps) theirs_sizeless = gst_caps_copy (theirs);
  for (GstCaps *caps : { ours_sizeless, theirs_sizeless })
    for (guint i = 0; i < gst_caps_get_size (caps); i++)
      gst_structure_remove_fields (gst_caps_get_structure (caps, i), "width", "height", NULL);
  g_autoptr (GstCaps) sized = gst_caps_intersect (theirs, ours_sizeless);
  if (!gst_caps_can_intersect (ours_sizeless, theirs_sizeless) || gst_caps_is_empty (sized))
    return;

  const GstStructure *asked = gst_caps_get_structure (sized, 0);
  g_autofree gchar *width = caps_field_text (asked, "width");
  g_autofree gchar *height = caps_field_text (asked, "height");
  guint sensor_width = 0, sensor_height = 0, whole_width = 0, whole_height = 0;
  g_object_get (camera, "sensor-width", &sensor_width, "sensor-height", &sensor_height, NULL);
  const gboolean region = zel_camera_get_region_limits (camera, &whole_width, &whole_height, NULL,
                                                        NULL);
  g_autofree gchar *leaves = region
    ? g_strdup_printf ("a region from %u, %u of its %u × %u frame is at most %u × %u", layout.x,
                       layout.y, whole_width, whole_height, whole_width - MIN (layout.x, whole_width),
                       whole_height - MIN (layout.y, whole_height))
    : g_strdup_printf ("the camera takes no region: its frames are %u × %u", layout.width,
                       layout.height);

  GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
                     ("Downstream asks for frames of %s × %s; the camera's sensor is %u × %u, "
                      "and %s", width, height, sensor_width, sensor_height, leaves),
                     ("the camera gives %" GST_PTR_FORMAT "; downstream takes %" GST_PTR_FORMAT,
                      ours, theirs));
}

static gboolean
gst_zel_src_negotiate (GstBaseSrc *bsrc)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);

  if (GST_BASE_SRC_CLASS (parent_class)->negotiate (bsrc))
    return TRUE;

  g_autoptr (ZelCamera) camera = gst_zel_src_ref_camera (self);
  if (camera != NULL)
    gst_zel_src_report_refusal (self, camera);
  return FALSE;
}

static GstCaps *
gst_zel_src_fixate (GstBaseSrc *bsrc,
                    GstCaps    *caps)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);
  g_autoptr (ZelCamera) camera = gst_zel_src_ref_camera (self);
  gfloat current = 30.0f;
  ZelFrameLayout layout;

  caps = gst_caps_make_writable (caps);
  caps = gst_caps_truncate (caps);
  GstStructure *structure = gst_caps_get_structure (caps, 0);

  if (camera != NULL && camera_frame_rate_pspec (camera) != NULL)
    g_object_get (camera, "frame-rate", &current, NULL);
  /* The region as it is set, unless downstream asks for another size. */
  if (camera != NULL && zel_camera_get_region_layout (camera, &layout, NULL))
    {
      gst_structure_fixate_field_nearest_int (structure, "width", (gint) MIN (layout.width, (guint) G_MAXINT));
      gst_structure_fixate_field_nearest_int (structure, "height", (gint) MIN (layout.height, (guint) G_MAXINT));
    }

  /* A camera's starting rate may lie outside its own range: the nearest
   * allowed rate is taken. */
  gst_structure_fixate_field_nearest_fraction (structure, "framerate",
                                               (gint) MIN (current, (gfloat) G_MAXINT), 1);
  return GST_BASE_SRC_CLASS (parent_class)->fixate (bsrc, caps);
}

static void
pushed_frame_free (gpointer data)
{
  auto *pushed = static_cast<PushedFrame *> (data);

  gst_buffer_unref (pushed->buffer);
  g_free (pushed);
}

static void
gst_zel_src_clear_queue (GstZelSrc *self)
{
  g_mutex_lock (&self->lock);
  g_queue_clear_full (&self->queue, pushed_frame_free);
  g_mutex_unlock (&self->lock);
}

static void
gst_zel_src_stop_recording (GstZelSrc *self)
{
  ZelCamera *camera = self->camera;

  /* The end that this stop makes is no end of the stream's. */
  if (camera != NULL && self->ended_handler != 0)
    g_signal_handler_disconnect (camera, self->ended_handler);
  self->ended_handler = 0;
  if (camera != NULL && zel_camera_is_recording (camera))
    zel_camera_stop_recording (camera, NULL);

  /* The delivery thread is gone: what it held goes too. */
  if (camera != NULL)
    zel_camera_set_frame_callback (camera, NULL, NULL, NULL, NULL);
  g_mutex_lock (&self->lock);
  g_clear_object (&self->push_pool);
  self->ended = FALSE;
  g_clear_error (&self->end_error);
  g_mutex_unlock (&self->lock);
  gst_zel_src_clear_queue (self);
}

/* On the camera's delivery thread: a buffer of the frame, queued for the
 * streaming thread, never waiting for it. The buffer keeps the frame
 * (zel_frame_keep() copies it once when the camera needs its buffer back
 * at once), or, where downstream cannot read the frame's rows where they
 * lie, holds one copy of them in a pool buffer. A full queue drops the
 * frame: it holds at most PUSH_QUEUE_LENGTH frames, and so as many of a
 * lending camera's buffers. */
static void
gst_zel_src_on_frame (ZelCamera *camera,
                      ZelFrame  *frame,
                      gpointer   user_data)
{
  GstZelSrc *self = GST_ZEL_SRC (user_data);
  GstBuffer *buffer = NULL;
  GstBufferPool *pool = NULL;
  gboolean room;

  (void) camera;
  g_mutex_lock (&self->lock);
  self->pushed++;
  room = !self->flushing && self->push_pool != NULL &&
         g_queue_get_length (&self->queue) < PUSH_QUEUE_LENGTH;
  if (!room)
    self->dropped++;
  else if (!gst_zel_src_frame_fits (self, frame))
    pool = (GstBufferPool *) gst_object_ref (self->push_pool);
  g_mutex_unlock (&self->lock);

  if (!room)
    return;

  if (pool == NULL)
    {
      ZelFrame *kept = zel_frame_keep (frame);

      if (kept != NULL)
        buffer = gst_zel_src_wrap_frame (self, kept);
    }
  else
    {
      GstBufferPoolAcquireParams params = {};
      params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
      if (gst_buffer_pool_acquire_buffer (pool, &buffer, &params) != GST_FLOW_OK)
        buffer = NULL;
      gst_object_unref (pool);
      if (buffer != NULL && !gst_zel_src_copy_frame (self, buffer, frame))
        gst_clear_buffer (&buffer);
    }
  if (buffer != NULL)
    gst_zel_src_add_frame_values (buffer, frame);

  g_mutex_lock (&self->lock);
  if (buffer != NULL && !self->flushing && g_queue_get_length (&self->queue) < PUSH_QUEUE_LENGTH)
    {
      PushedFrame *pushed = g_new (PushedFrame, 1);

      *pushed = { buffer, frame->sequence, frame->arrival_time, frame->timestamp,
                  zel_frame_is_complete (frame) };
      g_queue_push_tail (&self->queue, pushed);
      buffer = NULL;
      g_cond_signal (&self->cond);
    }
  else
    self->dropped++;
  g_mutex_unlock (&self->lock);

  if (buffer != NULL)
    gst_buffer_unref (buffer);
}

/* On the thread where the recording ended: the streaming thread ends the
 * stream once it has handed on what was queued, with the end of the
 * stream for a normal end (no @reason) and an error for a failure. */
static void
gst_zel_src_on_ended (ZelCamera    *camera,
                      const GError *reason,
                      gpointer      user_data)
{
  GstZelSrc *self = GST_ZEL_SRC (user_data);

  (void) camera;
  g_mutex_lock (&self->lock);
  if (!self->ended)
    {
      self->ended = TRUE;
      self->end_error = reason != NULL ? g_error_copy (reason) : NULL;
    }
  g_cond_broadcast (&self->cond);
  g_mutex_unlock (&self->lock);
}

static gboolean
gst_zel_src_start_recording (GstZelSrc *self)
{
  g_autoptr (GError) error = NULL;
  GstZelSrcMode mode;

  GST_OBJECT_LOCK (self);
  mode = self->streaming_mode;
  GST_OBJECT_UNLOCK (self);

  g_object_set (self->camera, "transfer-asynchronously", mode == GST_ZEL_SRC_MODE_PUSH, NULL);
  if (mode == GST_ZEL_SRC_MODE_PUSH)
    {
      GstBufferPool *pool = gst_base_src_get_buffer_pool (GST_BASE_SRC (self));

      g_mutex_lock (&self->lock);
      g_clear_object (&self->push_pool);
      self->ended = FALSE;
      g_clear_error (&self->end_error);
      self->push_pool = pool;
      self->flushing = FALSE;
      g_mutex_unlock (&self->lock);
      zel_camera_set_frame_callback (self->camera, gst_zel_src_on_frame, self, NULL, NULL);
      self->ended_handler = g_signal_connect (self->camera, "recording-ended",
                                              G_CALLBACK (gst_zel_src_on_ended), self);
    }

  if (!zel_camera_start_recording (self->camera, &error))
    {
      GST_ELEMENT_ERROR (self, RESOURCE, FAILED, ("%s", error->message),
                         ("the camera's recording did not start"));
      gst_zel_src_stop_recording (self);
      return FALSE;
    }
  return TRUE;
}

static gboolean
gst_zel_src_set_caps (GstBaseSrc *bsrc,
                      GstCaps    *caps)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);
  GstStructure *structure = gst_caps_get_structure (caps, 0);
  const gchar *name = gst_structure_get_string (structure, "format");
  gint width = 0, height = 0, fps_n = 0, fps_d = 1;
  g_autoptr (GError) error = NULL;
  ZelFrameLayout layout;

  if (name == NULL || !gst_structure_get_int (structure, "width", &width) ||
      !gst_structure_get_int (structure, "height", &height) || width <= 0 || height <= 0)
    return FALSE;
  gst_structure_get_fraction (structure, "framerate", &fps_n, &fps_d);

  /* The recording paces itself by the rate and cuts the region it starts
   * with. */
  gst_zel_src_stop_recording (self);

  /* Downstream's width and height are the region's, on a camera that
   * takes one. */
  if (zel_camera_get_region_layout (self->camera, &layout, &error) &&
      (layout.width != (guint) width || layout.height != (guint) height) &&
      zel_camera_get_region_limits (self->camera, NULL, NULL, NULL, NULL))
    {
      for (auto [property, value] : { std::pair<const gchar *, gint> { "roi-width", width },
                                      { "roi-height", height } })
        {
          GValue size = G_VALUE_INIT;

          g_value_init (&size, G_TYPE_UINT);
          g_value_set_uint (&size, (guint) value);
          if (!zel_camera_set_value (self->camera, property, &size, &error))
            {
              GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
                                 ("The camera does not take a region of %d × %d", width, height),
                                 ("%s", error->message));
              return FALSE;
            }
        }
    }
  g_clear_error (&error);
  if (!zel_camera_get_region_layout (self->camera, &layout, &error) ||
      layout.width != (guint) width || layout.height != (guint) height)
    {
      GST_ELEMENT_ERROR (self, CORE, NEGOTIATION, ("Cannot stream %d × %d frames", width, height),
                         ("%s", error != NULL ? error->message : "the camera keeps another size"));
      return FALSE;
    }

  const auto *format = caps_format (layout.format);
  if (format == NULL || !g_str_equal (format->name, name))
    return FALSE;
  self->layout = layout;
  self->bayer = g_str_equal (format->media_type, "video/x-bayer");
  gst_video_info_set_format (&self->info, format->rows, (guint) width, (guint) height);
  self->info.fps_n = fps_n;
  self->info.fps_d = fps_d;

  GST_OBJECT_LOCK (self);
  gst_zel_src_set_duration (self, fps_n > 0 ? gst_util_uint64_scale_int (GST_SECOND, fps_d, fps_n)
                                            : GST_CLOCK_TIME_NONE);
  GST_OBJECT_UNLOCK (self);
  if (fps_n > 0 && camera_frame_rate_pspec (self->camera) != NULL)
    g_object_set (self->camera, "frame-rate", (gfloat) fps_n / fps_d, NULL);

  GST_DEBUG_OBJECT (self, "negotiated %" GST_PTR_FORMAT, caps);
  return TRUE;
}

static gboolean
gst_zel_src_decide_allocation (GstBaseSrc *bsrc,
                               GstQuery   *query)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);
  GstCaps *caps = NULL;

  gst_query_parse_allocation (query, &caps, NULL);
  if (caps == NULL)
    return FALSE;

  /* A running recording fills buffers of the pool and the layout that
   * this allocation replaces. */
  gst_zel_src_stop_recording (self);

  /* Buffers wrap the camera's frames where they lie when downstream reads
   * the rows' stride from the meta; elsewhere a frame whose rows do not
   * lie as the caps' do is copied once into a pool buffer of the caps'
   * layout. Bayer caps have no meta. */
  self->meta = !self->bayer && gst_query_find_allocation_meta (query, GST_VIDEO_META_API_TYPE, NULL);
  self->frame_size = self->info.size;
  GST_DEBUG_OBJECT (self, "frames %s, copies of %" G_GSIZE_FORMAT " bytes otherwise",
                    self->meta ? "as the camera lays them out, downstream reads the video meta"
                               : "as they are where their rows lie as the caps' do",
                    self->frame_size);

  /* A pool of our own for the copies: push mode's copies wait in the
   * queue besides what is in flight downstream. With the meta no frame is
   * copied, and the pool makes no buffers ahead. */
  GstBufferPool *pool = gst_buffer_pool_new ();
  GstStructure *config = gst_buffer_pool_get_config (pool);
  const guint min_buffers = self->meta ? 0
                            : self->streaming_mode == GST_ZEL_SRC_MODE_PUSH ? PUSH_QUEUE_LENGTH + 2
                                                                            : 2;

  gst_buffer_pool_config_set_params (config, caps, (guint) self->frame_size, min_buffers, 0);
  gst_buffer_pool_set_config (pool, config);

  if (gst_query_get_n_allocation_pools (query) > 0)
    gst_query_set_nth_allocation_pool (query, 0, pool, (guint) self->frame_size, min_buffers, 0);
  else
    gst_query_add_allocation_pool (query, pool, (guint) self->frame_size, min_buffers, 0);
  gst_object_unref (pool);

  return GST_BASE_SRC_CLASS (parent_class)->decide_allocation (bsrc, query);
}

/* Whether the camera makes frames that a buffer can carry; if not, an
 * element error that says why, in the camera's own words where it has
 * them. */
static gboolean
gst_zel_src_check_frames (GstZelSrc *self,
                          ZelCamera *camera)
{
  g_autoptr (GError) error = NULL;
  ZelFrameLayout layout;

  if (!zel_camera_get_region_layout (camera, &layout, &error))
    {
      g_autoptr (GError) start_error = NULL;

      /* A camera that has nothing to show says why when it starts. */
      if (g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NOT_SUPPORTED))
        {
          g_object_set (camera, "transfer-asynchronously", FALSE, NULL);
          if (!zel_camera_start_recording (camera, &start_error))
            {
              GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS, ("%s", start_error->message),
                                 ("%s", error->message));
              return FALSE;
            }
          zel_camera_stop_recording (camera, NULL);
        }
      GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS, ("%s", error->message), (NULL));
      return FALSE;
    }

  const auto *format = caps_format (layout.format);
  if (format == NULL)
    {
      g_autofree gchar *name = g_enum_to_string (zel_pixel_format_get_type (), layout.format);

      GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
                         ("zelsrc carries no frames of the camera's format %s", name), (NULL));
      return FALSE;
    }

  /* Pool sizes are unsigned ints and many elements keep a frame's size,
   * offsets and strides in an int: a frame stays below 2 GiB in either
   * layout (the caps' one is the larger), and so does a whole frame. */
  GstVideoInfo info;
  const gsize whole = zel_camera_get_frame_size (camera);
  if (layout.width > (guint) G_MAXINT || layout.height > (guint) G_MAXINT ||
      !gst_video_info_set_format (&info, format->rows, layout.width, layout.height) ||
      info.size > (gsize) G_MAXINT || whole > (gsize) G_MAXINT)
    {
      g_autofree gchar *size = g_format_size_full (MAX ((guint64) layout.height * layout.stride, whole),
                                                   G_FORMAT_SIZE_IEC_UNITS);

      GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
                         ("The camera's frames of %u × %u pixels at %u bits (%s) are too large: "
                          "zelsrc carries frames of less than 2 GiB", layout.width, layout.height,
                          layout.bits, size),
                         (NULL));
      return FALSE;
    }
  return TRUE;
}

static gboolean
gst_zel_src_start (GstBaseSrc *bsrc)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);
  g_autoptr (ZelCamera) camera = gst_zel_src_ref_camera (self);

  if (camera == NULL || !gst_zel_src_check_frames (self, camera))
    return FALSE;

  self->n_frames = 0;
  self->next_sequence = 0;
  self->frame_size = 0;
  GST_OBJECT_LOCK (self);
  /* "mode" holds from here to the stop, as a READY-only property does. */
  self->streaming_mode = self->mode;
  self->duration = GST_CLOCK_TIME_NONE;
  self->time_base = 0;
  self->pipeline_latency = GST_CLOCK_TIME_NONE;
  self->frames_at_base = 0;
  GST_OBJECT_UNLOCK (self);
  g_mutex_lock (&self->lock);
  self->pushed = self->dropped = self->dropped_reported = self->delivered = 0;
  self->flushing = FALSE;
  g_mutex_unlock (&self->lock);
  return TRUE;
}

static gboolean
gst_zel_src_stop (GstBaseSrc *bsrc)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);

  gst_zel_src_stop_recording (self);
  return TRUE;
}

/* Ends what the streaming thread waits for: a queued frame, the time of a
 * live grab, or a grab that waits for its frame (a trigger, a device),
 * whose cancel returns it at once. */
static gboolean
gst_zel_src_unlock (GstBaseSrc *bsrc)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);

  g_mutex_lock (&self->lock);
  self->flushing = TRUE;
  g_cond_broadcast (&self->cond);
  GCancellable *grab = (GCancellable *) g_object_ref (self->grab_cancellable);
  g_mutex_unlock (&self->lock);
  /* Outside the lock: the cancel runs the camera's own handlers. */
  g_cancellable_cancel (grab);
  g_object_unref (grab);
  GST_OBJECT_LOCK (self);
  self->unlocked = TRUE;
  if (self->clock_wait != NULL)
    gst_clock_id_unschedule (self->clock_wait);
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

/* The next grab waits again, with a cancellable of its own. */
static gboolean
gst_zel_src_unlock_stop (GstBaseSrc *bsrc)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);

  g_mutex_lock (&self->lock);
  self->flushing = FALSE;
  g_clear_object (&self->grab_cancellable);
  self->grab_cancellable = g_cancellable_new ();
  g_mutex_unlock (&self->lock);
  GST_OBJECT_LOCK (self);
  self->unlocked = FALSE;
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

/* The latency that the pipeline configured, which tells how late a live
 * grab may come. */
static gboolean
gst_zel_src_event (GstBaseSrc *bsrc,
                   GstEvent   *event)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);

  if (GST_EVENT_TYPE (event) == GST_EVENT_LATENCY)
    {
      GstClockTime latency = GST_CLOCK_TIME_NONE;

      gst_event_parse_latency (event, &latency);
      GST_DEBUG_OBJECT (self, "the pipeline's latency is %" GST_TIME_FORMAT, GST_TIME_ARGS (latency));
      GST_OBJECT_LOCK (self);
      self->pipeline_latency = latency;
      GST_OBJECT_UNLOCK (self);
    }
  return GST_BASE_SRC_CLASS (parent_class)->event (bsrc, event);
}

/* A live source's buffers carry the time of their capture, which has
 * passed when they are handed on: nothing to wait for. */
static void
gst_zel_src_get_times (GstBaseSrc   *bsrc,
                       GstBuffer    *buffer,
                       GstClockTime *start,
                       GstClockTime *end)
{
  (void) bsrc;
  (void) buffer;
  *start = *end = GST_CLOCK_TIME_NONE;
}

static gboolean
gst_zel_src_query (GstBaseSrc *bsrc,
                   GstQuery   *query)
{
  GstZelSrc *self = GST_ZEL_SRC (bsrc);

  if (GST_QUERY_TYPE (query) == GST_QUERY_LATENCY)
    {
      GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
      gboolean known;

      GST_OBJECT_LOCK (self);
      known = gst_zel_src_latency (self, &min, &max);
      GST_OBJECT_UNLOCK (self);
      if (known)
        {
          GST_DEBUG_OBJECT (self, "latency min %" GST_TIME_FORMAT " max %" GST_TIME_FORMAT,
                            GST_TIME_ARGS (min), GST_TIME_ARGS (max));
          gst_query_set_latency (query, gst_base_src_is_live (bsrc), min, max);
          return TRUE;
        }
    }
  return GST_BASE_SRC_CLASS (parent_class)->query (bsrc, query);
}

/* Waits for the next frame that the delivery thread queued; at the end of
 * a recording that ended by itself, the end of the stream, or an error. */
static GstFlowReturn
gst_zel_src_take_pushed (GstZelSrc    *self,
                         PushedFrame **pushed)
{
  guint64 dropped = 0, processed = 0;
  gboolean ended = FALSE;
  g_autoptr (GError) failure = NULL;

  g_mutex_lock (&self->lock);
  while (g_queue_is_empty (&self->queue) && !self->flushing && !self->ended)
    g_cond_wait (&self->cond, &self->lock);
  if (self->flushing)
    {
      g_mutex_unlock (&self->lock);
      return GST_FLOW_FLUSHING;
    }
  if (g_queue_is_empty (&self->queue))
    {
      ended = TRUE;
      failure = self->end_error != NULL ? g_error_copy (self->end_error) : NULL;
    }
  else
    *pushed = (PushedFrame *) g_queue_pop_head (&self->queue);
  if (self->dropped > self->dropped_reported)
    {
      dropped = self->dropped;
      processed = self->pushed - self->dropped;
      self->dropped_reported = self->dropped;
    }
  g_mutex_unlock (&self->lock);

  if (dropped > 0)
    {
      GstMessage *qos = gst_message_new_qos (GST_OBJECT (self), gst_base_src_is_live (GST_BASE_SRC (self)),
                                             GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                             GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE);

      gst_message_set_qos_stats (qos, GST_FORMAT_BUFFERS, processed, dropped);
      GST_DEBUG_OBJECT (self, "%" G_GUINT64_FORMAT " frames dropped so far", dropped);
      gst_element_post_message (GST_ELEMENT (self), qos);
    }

  if (!ended)
    return GST_FLOW_OK;
  if (failure == NULL)
    {
      GST_DEBUG_OBJECT (self, "the recording ended: the camera has no further frame");
      return GST_FLOW_EOS;
    }
  GST_ELEMENT_ERROR (self, RESOURCE, READ, ("%s", failure->message),
                     ("the camera's recording ended"));
  return GST_FLOW_ERROR;
}

/* A live grab is made when its frame is due on the pipeline's clock: one
 * frame a period, on the grid of the camera's rate. A frame whose time lies
 * further back than the latency allows would come late to the sinks: its
 * time goes by without a grab, as a camera drops the frames that nobody
 * takes, and the grab is due at the next time that is still in time. The
 * running time at which the grab is due goes to @due, NONE without a clock
 * or a rate. */
static GstFlowReturn
gst_zel_src_wait_for_grab (GstZelSrc    *self,
                           GstClockTime *due)
{
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));

  const GstClockTime base_time = gst_element_get_base_time (GST_ELEMENT (self));

  *due = GST_CLOCK_TIME_NONE;
  GST_OBJECT_LOCK (self);
  if (clock == NULL || !GST_CLOCK_TIME_IS_VALID (self->duration) || self->duration == 0)
    {
      GST_OBJECT_UNLOCK (self);
      return GST_FLOW_OK;
    }
  const GstClockTime now = gst_clock_get_time (clock);
  const GstClockTime latency = gst_zel_src_allowed_latency (self);
  *due = gst_zel_src_synthetic_time (self);
  if (now > base_time + *due + latency)
    {
      const guint64 skipped = (now - base_time - *due - latency) / self->duration + 1;

      GST_DEBUG_OBJECT (self, "%" G_GUINT64_FORMAT " frame times passed without a grab", skipped);
      self->time_base += skipped * self->duration;
      *due += skipped * self->duration;
    }
  if (self->unlocked)
    {
      GST_OBJECT_UNLOCK (self);
      return GST_FLOW_FLUSHING;
    }
  if (base_time + *due <= now)
    {
      GST_OBJECT_UNLOCK (self);
      return GST_FLOW_OK;
    }
  self->clock_wait = gst_clock_new_single_shot_id (clock, base_time + *due);
  GstClockID wait = gst_clock_id_ref (self->clock_wait);
  GST_OBJECT_UNLOCK (self);

  GstClockReturn result = gst_clock_id_wait (wait, NULL);

  GST_OBJECT_LOCK (self);
  gst_clock_id_unref (self->clock_wait);
  self->clock_wait = NULL;
  GST_OBJECT_UNLOCK (self);
  gst_clock_id_unref (wait);
  return result == GST_CLOCK_UNSCHEDULED ? GST_FLOW_FLUSHING : GST_FLOW_OK;
}

/* One grab, into memory of the frame's own or the camera's. */
static ZelFrame *
gst_zel_src_grab (GstZelSrc  *self,
                  GError    **error)
{
  g_mutex_lock (&self->lock);
  g_autoptr (GCancellable) cancellable = (GCancellable *) g_object_ref (self->grab_cancellable);
  g_mutex_unlock (&self->lock);

  return zel_camera_grab_new_frame (self->camera, cancellable, error);
}

/* A grabbed frame as a buffer: the frame itself where downstream can
 * read its rows where they lie, one copy of them in a buffer of the
 * pool otherwise. Takes over @frame. */
static GstFlowReturn
gst_zel_src_buffer_of_grab (GstZelSrc  *self,
                            ZelFrame   *frame,
                            GstBuffer **buffer)
{
  if (gst_zel_src_frame_fits (self, frame))
    {
      *buffer = gst_zel_src_wrap_frame (self, frame);
      gst_zel_src_add_frame_values (*buffer, frame);
      return GST_FLOW_OK;
    }

  g_autoptr (ZelFrame) grabbed = frame;
  GstFlowReturn ret = GST_BASE_SRC_CLASS (parent_class)->alloc (GST_BASE_SRC (self), self->n_frames,
                                                                (guint) self->frame_size, buffer);
  if (ret != GST_FLOW_OK)
    return ret;
  if (!gst_zel_src_copy_frame (self, *buffer, grabbed))
    {
      gst_clear_buffer (buffer);
      GST_ELEMENT_ERROR (self, RESOURCE, WRITE, ("Cannot map a buffer"), (NULL));
      return GST_FLOW_ERROR;
    }
  gst_zel_src_add_frame_values (*buffer, grabbed);
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_zel_src_create (GstPushSrc *psrc,
                    GstBuffer **outbuf)
{
  GstZelSrc *self = GST_ZEL_SRC (psrc);
  GstBaseSrc *bsrc = GST_BASE_SRC (psrc);
  GstBuffer *buffer = NULL;
  GstFlowReturn ret;
  guint64 sequence;
  gint64 arrival_time, timestamp;
  gboolean complete;
  GstClockTime due = GST_CLOCK_TIME_NONE;   /* when a live grab was due */

  if (self->frame_size == 0)
    return GST_FLOW_NOT_NEGOTIATED;

  /* A recording that ended by itself is not started again: its end ends
   * the stream. */
  g_mutex_lock (&self->lock);
  const gboolean ended = self->ended;
  g_mutex_unlock (&self->lock);
  if (!ended && !zel_camera_is_recording (self->camera) && !gst_zel_src_start_recording (self))
    return GST_FLOW_ERROR;

  if (self->streaming_mode == GST_ZEL_SRC_MODE_PUSH)
    {
      PushedFrame *pushed = NULL;

      ret = gst_zel_src_take_pushed (self, &pushed);
      if (ret != GST_FLOW_OK)
        return ret;
      buffer = pushed->buffer;
      sequence = pushed->sequence;
      arrival_time = pushed->arrival_time;
      timestamp = pushed->timestamp;
      complete = pushed->complete;
      g_free (pushed);
    }
  else
    {
      if (gst_base_src_is_live (bsrc) && (ret = gst_zel_src_wait_for_grab (self, &due)) != GST_FLOW_OK)
        return ret;

      g_autoptr (GError) error = NULL;
      ZelFrame *frame = gst_zel_src_grab (self, &error);

      /* A camera that plays frames back ends the stream at their end. */
      if (frame == NULL)
        {
          if (g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME))
            {
              GST_DEBUG_OBJECT (self, "no more frames: %s", error->message);
              return GST_FLOW_EOS;
            }
          /* Interrupted by unlock, on the way to a flush or a stop. */
          g_mutex_lock (&self->lock);
          const gboolean flushing = self->flushing;
          g_mutex_unlock (&self->lock);
          if (flushing || g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            {
              GST_DEBUG_OBJECT (self, "the grab was interrupted: %s", error->message);
              return GST_FLOW_FLUSHING;
            }
          GST_ELEMENT_ERROR (self, RESOURCE, READ, ("Could not grab a frame"),
                             ("%s", error->message));
          return GST_FLOW_ERROR;
        }
      sequence = frame->sequence;
      arrival_time = frame->arrival_time;
      timestamp = frame->timestamp;
      complete = zel_frame_is_complete (frame);
      ret = gst_zel_src_buffer_of_grab (self, frame, &buffer);
      if (ret != GST_FLOW_OK)
        return ret;
    }

  gst_zel_src_set_buffer_times (self, buffer, arrival_time, due);
  gst_zel_src_set_frame_meta (self, buffer, sequence, timestamp, complete);

  GST_OBJECT_LOCK (self);
  self->n_frames++;
  GST_OBJECT_UNLOCK (self);
  g_mutex_lock (&self->lock);
  self->delivered++;
  g_mutex_unlock (&self->lock);
  *outbuf = buffer;
  return GST_FLOW_OK;
}

/* Whether the element is on its way to or past PAUSED, where READY-only
 * properties wait for the next start. Under the object lock. */
static gboolean
gst_zel_src_streaming_locked (GstZelSrc *self)
{
  return GST_STATE (self) > GST_STATE_READY || GST_STATE_PENDING (self) > GST_STATE_READY;
}

static void
gst_zel_src_set_property (GObject      *object,
                          guint         property_id,
                          const GValue *value,
                          GParamSpec   *pspec)
{
  GstZelSrc *self = GST_ZEL_SRC (object);

  switch (property_id)
    {
    case PROP_CAMERA:
      GST_OBJECT_LOCK (self);
      g_free (self->camera_name);
      self->camera_name = g_value_dup_string (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_CAMERA_PROPERTIES:
      GST_OBJECT_LOCK (self);
      g_free (self->camera_properties);
      self->camera_properties = g_value_dup_string (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_IS_LIVE:
      {
        gboolean streaming;

        GST_OBJECT_LOCK (self);
        self->is_live = g_value_get_boolean (value);
        streaming = gst_zel_src_streaming_locked (self);
        GST_OBJECT_UNLOCK (self);
        if (!streaming)
          gst_base_src_set_live (GST_BASE_SRC (self), g_value_get_boolean (value));
        else
          GST_INFO_OBJECT (self, "is-live takes effect at the next start");
      }
      break;
    case PROP_MODE:
      GST_OBJECT_LOCK (self);
      self->mode = (GstZelSrcMode) g_value_get_enum (value);
      if (gst_zel_src_streaming_locked (self))
        GST_INFO_OBJECT (self, "mode %s takes effect at the next start",
                         self->mode == GST_ZEL_SRC_MODE_PUSH ? "push" : "grab");
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
gst_zel_src_get_property (GObject    *object,
                          guint       property_id,
                          GValue     *value,
                          GParamSpec *pspec)
{
  GstZelSrc *self = GST_ZEL_SRC (object);

  switch (property_id)
    {
    case PROP_CAMERA:
      GST_OBJECT_LOCK (self);
      g_value_set_string (value, self->camera_name);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_CAMERA_PROPERTIES:
      GST_OBJECT_LOCK (self);
      g_value_set_string (value, self->camera_properties);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_IS_LIVE:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->is_live);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_MODE:
      GST_OBJECT_LOCK (self);
      g_value_set_enum (value, self->mode);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_FRAMES_DELIVERED:
      g_mutex_lock (&self->lock);
      g_value_set_uint64 (value, self->delivered);
      g_mutex_unlock (&self->lock);
      break;
    case PROP_FRAMES_DROPPED:
      g_mutex_lock (&self->lock);
      g_value_set_uint64 (value, self->dropped);
      g_mutex_unlock (&self->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
      break;
    }
}

static void
gst_zel_src_finalize (GObject *object)
{
  GstZelSrc *self = GST_ZEL_SRC (object);

  gst_zel_src_stop_recording (self);
  gst_zel_src_close (self);
  g_free (self->camera_name);
  g_free (self->camera_properties);
  g_clear_object (&self->grab_cancellable);
  g_mutex_clear (&self->lock);
  g_cond_clear (&self->cond);

  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_zel_src_class_init (GstZelSrcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *base_src_class = GST_BASE_SRC_CLASS (klass);
  GstPushSrcClass *push_src_class = GST_PUSH_SRC_CLASS (klass);
  const auto rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                 GST_PARAM_MUTABLE_READY);
  const auto ro = (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

  object_class->set_property = gst_zel_src_set_property;
  object_class->get_property = gst_zel_src_get_property;
  object_class->finalize = gst_zel_src_finalize;

  element_class->change_state = gst_zel_src_change_state;

  base_src_class->get_caps = gst_zel_src_get_caps;
  base_src_class->fixate = gst_zel_src_fixate;
  base_src_class->negotiate = gst_zel_src_negotiate;
  base_src_class->set_caps = gst_zel_src_set_caps;
  base_src_class->decide_allocation = gst_zel_src_decide_allocation;
  base_src_class->start = gst_zel_src_start;
  base_src_class->stop = gst_zel_src_stop;
  base_src_class->unlock = gst_zel_src_unlock;
  base_src_class->unlock_stop = gst_zel_src_unlock_stop;
  base_src_class->get_times = gst_zel_src_get_times;
  base_src_class->query = gst_zel_src_query;
  base_src_class->event = gst_zel_src_event;

  push_src_class->create = gst_zel_src_create;

  properties[PROP_CAMERA] =
    g_param_spec_string ("camera", "Camera", "Name of the camera, as zel-info lists it",
                         DEFAULT_CAMERA, rw);
  properties[PROP_CAMERA_PROPERTIES] =
    g_param_spec_string ("camera-properties", "Camera properties",
                         "Camera properties to set as it opens: NAME=VALUE pairs separated by "
                         "spaces or commas, as zel-grab --set takes them",
                         DEFAULT_CAMERA_PROPERTIES, rw);
  properties[PROP_IS_LIVE] =
    g_param_spec_boolean ("is-live", "Is live",
                          "Whether to deliver one frame per period of the frame rate on the "
                          "pipeline clock, instead of as fast as downstream takes them; read as "
                          "the element starts streaming",
                          DEFAULT_IS_LIVE, rw);
  properties[PROP_MODE] =
    g_param_spec_enum ("mode", "Mode",
                       "How frames are taken from the camera; read as the element starts "
                       "streaming, a change while it streams takes effect at the next start",
                       gst_zel_src_mode_get_type (), DEFAULT_MODE, rw);
  properties[PROP_FRAMES_DELIVERED] =
    g_param_spec_uint64 ("frames-delivered", "Frames delivered",
                         "Buffers handed downstream since the element started", 0, G_MAXUINT64,
                         0, ro);
  properties[PROP_FRAMES_DROPPED] =
    g_param_spec_uint64 ("frames-dropped", "Frames dropped",
                         "Frames of push mode that found the queue full", 0, G_MAXUINT64, 0, ro);
  g_object_class_install_properties (object_class, N_PROPERTIES, properties);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "zel camera source", "Source/Video",
                                         "Streams the frames of a zel camera as raw video "
                                         "or a Bayer mosaic",
                                         "zel maintainers "
                                         "<maintainers@users.noreply.c-seed-236fcee8.example>");

  gst_type_mark_as_plugin_api (gst_zel_src_mode_get_type (), (GstPluginAPIFlags) 0);
  /* Before any buffer: an application finds the meta by its name. */
  gst_zel_frame_meta_get_info ();
  GST_DEBUG_CATEGORY_INIT (gst_zel_src_debug, "zelsrc", 0, "zel camera source");
}

static void
gst_zel_src_init (GstZelSrc *self)
{
  self->camera_name = g_strdup (DEFAULT_CAMERA);
  self->camera_properties = g_strdup (DEFAULT_CAMERA_PROPERTIES);
  self->mode = self->streaming_mode = DEFAULT_MODE;
  self->duration = GST_CLOCK_TIME_NONE;
  self->pipeline_latency = GST_CLOCK_TIME_NONE;
  self->grab_cancellable = g_cancellable_new ();
  g_mutex_init (&self->lock);
  g_cond_init (&self->cond);
  g_queue_init (&self->queue);

  self->is_live = DEFAULT_IS_LIVE;
  gst_base_src_set_live (GST_BASE_SRC (self), DEFAULT_IS_LIVE);
  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_TIME);
}
