/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zel-view: a live view of a camera. A window shows the frames as they
 * come, and below them the frame's number, the rate measured over the
 * last half second, the frames dropped (the gaps in the frames' sequence
 * numbers) and the histogram with the fraction of saturated pixels, what
 * one looks at when setting an exposure.
 *
 * The frames come through the C API, not through the zelsrc element:
 * --set goes through the very call that zel-grab's does
 * (zel_camera_apply_setting) on the camera object, which zelsrc keeps to
 * itself; the frames' sequence numbers, significant bits and status are
 * read from the ZelFrame as the library gives it; and the tool needs no
 * element found through GStreamer's registry. A camera that streams
 * delivers its frames on its own thread at its own pace (the frame
 * callback); one that does not is grabbed from a thread of the tool's, a
 * frame each time the window took the last. Either thread only counts a
 * frame and, when the window has taken the one before, copies it: the
 * copy is the first frame after the window's last take, so that a fast
 * camera costs a count a frame and a copy a frame of the display. Once a
 * frame of the display (GTK's frame clock) the window takes the copy,
 * reduces it to 8-bit grey (a 16-bit sample's top significant bits, a
 * Bayer frame as its grey mosaic) or shows its colours (RGB8, BGR8),
 * counts its histogram (of every sample, a colour pixel's three), and
 * pushes it
 * through appsrc ! videoconvert ! gtksink, the GStreamer GTK 3 sink,
 * whose widget sits in the window.
 *
 * Without a display it says so in one line and exits with 1. Closing the
 * window (or Escape, q, Ctrl+W) ends it with 0, or with 1 when the camera
 * failed; SIGINT, SIGTERM and SIGHUP end it with 130, as zel-grab. */

#include <zel.h>

#include "zel-tool.h"
#include "zel-values.h"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <locale.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#define EXIT_BAD_INPUT 1
#define EXIT_INTERRUPTED (128 + SIGINT)

/* The span over which the rate is measured; none is shown before the
 * first has passed, when two frames grabbed at once would say thousands. */
#define RATE_WINDOW_NS (G_GINT64_CONSTANT (500) * 1000 * 1000)
/* Frames older than this: the rate shows the camera as silent. */
#define SILENCE_NS (G_GINT64_CONSTANT (2) * 1000 * 1000 * 1000)

#define HISTOGRAM_BINS 256
#define HISTOGRAM_BIN_WIDTH 2
#define HISTOGRAM_WIDTH (HISTOGRAM_BINS * HISTOGRAM_BIN_WIDTH + 2)
#define HISTOGRAM_HEIGHT 80

static int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-view", message);
}

static const gchar *
format_name (ZelPixelFormat format)
{
  g_autoptr (GEnumClass) formats = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
  const GEnumValue *value = g_enum_get_value (formats, format);

  /* The class stays registered: its strings outlive the reference. */
  return value != NULL ? value->value_nick : "unknown";
}

/* What the delivery thread counts, as the window reads it. */
struct Counts
{
  guint64 received = 0;
  guint64 dropped = 0;          /* gaps in the sequence numbers */
  guint64 incomplete = 0;
  gint64 last_arrival_ns = 0;
  gdouble rate = -1;            /* the last window's, -1 before the first */
  gint64 window_start_ns = 0;
  guint64 window_frames = 0;
};

struct Viewer
{
  ZelCamera *camera = NULL;

  /* Shared with the delivery thread. */
  std::mutex lock;
  std::condition_variable taken;   /* the window took the pending frame */
  ZelFrame *pending = NULL;        /* a kept frame, for the window to take */
  Counts counts;
  guint64 last_sequence = 0;
  GError *ended = NULL;            /* why the recording ended by itself */
  bool stopping = false;

  /* The grab thread, for a camera that does not stream. */
  std::thread grabber;
  GCancellable *cancellable = NULL;

  /* The window's, on the main thread. */
  GMainLoop *loop = NULL;
  int status = 0;
  GstElement *pipeline = NULL;
  GstElement *source = NULL;
  GtkWidget *window = NULL;
  GtkWidget *histogram_area = NULL;
  GtkWidget *counts_label = NULL;
  GtkWidget *frame_label = NULL;
  GtkWidget *ended_label = NULL;
  bool ended_shown = false;
  guint caps_width = 0, caps_height = 0;
  bool shown_any = false;
  guint64 shown_sequence = 0;
  ZelPixelFormat shown_format = ZEL_PIXEL_FORMAT_MONO8;
  guint shown_bits = 8;
  std::array<guint64, HISTOGRAM_BINS> histogram {};
  guint64 pixels = 0;
  guint64 saturated = 0;

  ~Viewer ()
  {
    g_clear_pointer (&pending, zel_frame_unref);
    g_clear_error (&ended);
    g_clear_object (&cancellable);
  }
};

/* ---- The delivery thread ---- */

/* Counts @frame and, when the window has taken the last one, keeps it
 * for the window: a reference where the camera lends its memory, a copy
 * of a frame that is valid during the callback only. */
static void
viewer_receive (Viewer   *viewer,
                ZelFrame *frame)
{
  bool wanted;

  {
    std::lock_guard<std::mutex> locked (viewer->lock);
    Counts &counts = viewer->counts;

    if (counts.received > 0 && frame->sequence > viewer->last_sequence + 1)
      counts.dropped += frame->sequence - viewer->last_sequence - 1;
    viewer->last_sequence = frame->sequence;
    counts.received++;
    if (frame->status != ZEL_FRAME_STATUS_COMPLETE)
      counts.incomplete++;

    if (counts.window_frames == 0)
      counts.window_start_ns = frame->arrival_time;
    counts.window_frames++;
    counts.last_arrival_ns = frame->arrival_time;
    const gint64 span = frame->arrival_time - counts.window_start_ns;
    if (span >= RATE_WINDOW_NS && counts.window_frames >= 2)
      {
        counts.rate = (counts.window_frames - 1) * 1e9 / (gdouble) span;
        counts.window_start_ns = frame->arrival_time;
        counts.window_frames = 1;
      }
    wanted = viewer->pending == NULL;
  }

  /* Only this thread fills the slot: a copy is made outside the lock. */
  if (!wanted || frame->data == NULL)
    return;
  ZelFrame *kept = zel_frame_keep (frame);
  if (kept == NULL)
    return;
  std::lock_guard<std::mutex> locked (viewer->lock);
  viewer->pending = kept;
}

static void
on_frame (ZelCamera *camera,
          ZelFrame  *frame,
          gpointer   user_data)
{
  (void) camera;
  viewer_receive (static_cast<Viewer *> (user_data), frame);
}

static void
viewer_end (Viewer       *viewer,
            const GError *reason)
{
  std::lock_guard<std::mutex> locked (viewer->lock);

  if (viewer->ended == NULL && !viewer->stopping)
    viewer->ended = g_error_copy (reason);
}

static void
on_recording_ended (ZelCamera *camera,
                    GError    *reason,
                    gpointer   user_data)
{
  (void) camera;
  if (reason != NULL)
    viewer_end (static_cast<Viewer *> (user_data), reason);
  else
    {
      /* A normal end, or the viewer's own stop, which viewer_end() leaves. */
      g_autoptr (GError) normal = g_error_new_literal (ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME,
                                                       "the camera has no further frame");
      viewer_end (static_cast<Viewer *> (user_data), normal);
    }
}

/* A camera that does not stream: a grab each time the window took the
 * last frame, so that a camera that answers at once is not spun on. Each
 * frame has memory of its own (or the camera's), which the window keeps
 * without a copy. */
static void
grab_loop (Viewer *viewer)
{
  for (;;)
    {
      {
        std::unique_lock<std::mutex> locked (viewer->lock);
        viewer->taken.wait (locked, [viewer] { return viewer->pending == NULL || viewer->stopping; });
        if (viewer->stopping)
          break;
      }

      g_autoptr (GError) error = NULL;
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (viewer->camera,
                                                               viewer->cancellable, &error);
      if (frame == NULL)
        {
          if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            viewer_end (viewer, error);
          break;
        }
      viewer_receive (viewer, frame);
    }
}

/* ---- The window ---- */

/* Reduces @frame to BGRx in @out (packed rows) and counts its histogram
 * into @viewer: 8-bit bins of the top significant bits of every sample,
 * and the pixels of a sample at the largest value of those bits. */
static void
viewer_reduce (Viewer         *viewer,
               const ZelFrame *frame,
               guint8         *out)
{
  const bool colour = frame->format == ZEL_PIXEL_FORMAT_RGB8 || frame->format == ZEL_PIXEL_FORMAT_BGR8;
  const guint depth = colour ? 8 : zel_pixel_format_get_bits_per_pixel (frame->format);
  const guint bits = frame->bits > 0 && frame->bits <= depth ? frame->bits : depth;
  const guint shift = bits > 8 ? bits - 8 : 0;
  const guint top = (1u << bits) - 1;
  std::array<guint64, HISTOGRAM_BINS> histogram {};
  guint64 saturated = 0;

  for (guint y = 0; y < frame->height; y++)
    {
      const guint8 *row = frame->data + (gsize) y * frame->stride;
      guint8 *line = out + (gsize) y * frame->width * 4;

      for (guint x = 0; x < frame->width; x++)
        {
          guint value;

          if (colour)
            {
              /* BGRx is the order of BGR8, the reverse of RGB8's. */
              const guint8 *pixel = row + 3 * (gsize) x;
              const bool bgr = frame->format == ZEL_PIXEL_FORMAT_BGR8;
              bool full = false;

              for (guint c = 0; c < 3; c++)
                {
                  const guint8 sample = pixel[bgr ? c : 2 - c];

                  histogram[sample >> shift]++;
                  full = full || sample == top;
                  line[4 * x + c] = sample;
                }
              saturated += full;
              line[4 * x + 3] = 0xff;
              continue;
            }
          if (depth == 16)
            value = row[2 * x] | row[2 * x + 1] << 8;
          else if (depth == 12 && frame->format == ZEL_PIXEL_FORMAT_MONO10_PACKED)
            {
              /* GigE Vision's Mono10Packed: the low two bits of both in
               * the middle byte, at bits 0–1 and 4–5. */
              const guint8 *pair = row + 3 * (gsize) (x / 2);

              value = x % 2 == 0 ? (guint) (pair[0] << 2 | (pair[1] & 0x03))
                                 : (guint) (pair[2] << 2 | (pair[1] >> 4 & 0x03));
            }
          else if (depth == 12)
            {
              /* GigE Vision's Mono12Packed: two pixels in three bytes, the
               * low nibbles of both in the middle one. */
              const guint8 *pair = row + 3 * (gsize) (x / 2);

              value = x % 2 == 0 ? (guint) (pair[0] << 4 | (pair[1] & 0x0f))
                                 : (guint) (pair[2] << 4 | pair[1] >> 4);
            }
          else
            value = row[x];

          value = MIN (value, top);
          const guint grey = value >> shift;
          histogram[grey]++;
          saturated += value == top;
          line[4 * x] = line[4 * x + 1] = line[4 * x + 2] = (guint8) grey;
          line[4 * x + 3] = 0xff;
        }
    }

  viewer->histogram = histogram;
  viewer->pixels = (guint64) frame->width * frame->height;
  viewer->saturated = saturated;
  viewer->shown_format = frame->format;
  viewer->shown_bits = bits;
}

static void
viewer_show (Viewer         *viewer,
             const ZelFrame *frame)
{
  if (frame->width == 0 || frame->height == 0)
    return;

  const gsize bytes = (gsize) frame->width * frame->height * 4;
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, bytes, NULL);
  GstMapInfo map;

  if (buffer == NULL || !gst_buffer_map (buffer, &map, GST_MAP_WRITE))
    {
      if (buffer != NULL)
        gst_buffer_unref (buffer);
      return;
    }
  viewer_reduce (viewer, frame, map.data);
  gst_buffer_unmap (buffer, &map);
  GST_BUFFER_OFFSET (buffer) = frame->sequence;

  /* A new size is new caps, which appsrc sends before the buffer. */
  if (frame->width != viewer->caps_width || frame->height != viewer->caps_height)
    {
      g_autoptr (GstCaps) caps = gst_caps_new_simple (
        "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, (int) frame->width,
        "height", G_TYPE_INT, (int) frame->height, "framerate", GST_TYPE_FRACTION, 0, 1,
        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);

      gst_app_src_set_caps (GST_APP_SRC (viewer->source), caps);
      viewer->caps_width = frame->width;
      viewer->caps_height = frame->height;
    }
  gst_app_src_push_buffer (GST_APP_SRC (viewer->source), buffer);

  viewer->shown_any = true;
  viewer->shown_sequence = frame->sequence;
  gtk_widget_queue_draw (viewer->histogram_area);
}

static void
viewer_update_text (Viewer       *viewer,
                    const Counts &counts,
                    gint64        now_ns)
{
  GString *line = g_string_new (NULL);

  if (viewer->shown_any)
    g_string_append_printf (line, "frame %" G_GUINT64_FORMAT, viewer->shown_sequence);
  else
    g_string_append (line, "waiting for a frame");

  if (counts.received > 0 && now_ns - counts.last_arrival_ns > SILENCE_NS)
    g_string_append_printf (line, "   no frame for %.0f s",
                            (now_ns - counts.last_arrival_ns) / 1e9);
  else if (counts.rate >= 0)
    g_string_append_printf (line, "   %.1f fps", counts.rate);
  else
    g_string_append (line, "   – fps");
  g_string_append_printf (line, "   %" G_GUINT64_FORMAT " dropped", counts.dropped);
  if (counts.incomplete > 0)
    g_string_append_printf (line, "   %" G_GUINT64_FORMAT " incomplete", counts.incomplete);
  gtk_label_set_text (GTK_LABEL (viewer->counts_label), line->str);
  g_string_free (line, TRUE);

  if (viewer->shown_any)
    {
      /* Saturated pixels are red, as their bin is. */
      g_autofree gchar *detail = g_strdup_printf (
        "%u × %u %s, %u bits   <span foreground=\"%s\">saturated %.2f %%</span>",
        viewer->caps_width, viewer->caps_height, format_name (viewer->shown_format),
        viewer->shown_bits, viewer->saturated > 0 ? "#ff5a5a" : "#f2f2f2",
        viewer->pixels > 0 ? 100.0 * viewer->saturated / viewer->pixels : 0.0);

      gtk_label_set_markup (GTK_LABEL (viewer->frame_label), detail);
    }
}

/* Once a frame of the display: the newest copy, the counts, the end. */
static gboolean
on_tick (GtkWidget     *widget,
         GdkFrameClock *clock,
         gpointer       user_data)
{
  auto *viewer = static_cast<Viewer *> (user_data);
  ZelFrame *frame;
  Counts counts;
  g_autoptr (GError) ended = NULL;

  (void) widget;
  (void) clock;
  {
    std::lock_guard<std::mutex> locked (viewer->lock);

    frame = viewer->pending;
    viewer->pending = NULL;
    counts = viewer->counts;
    if (viewer->ended != NULL && !viewer->ended_shown)
      ended = g_error_copy (viewer->ended);
  }
  viewer->taken.notify_one ();

  if (frame != NULL)
    {
      viewer_show (viewer, frame);
      zel_frame_unref (frame);
    }
  viewer_update_text (viewer, counts, g_get_monotonic_time () * 1000);

  /* The end of what a replay plays is no failure; anything else is, and
   * is said on stderr too. The last frame stays. */
  if (ended != NULL)
    {
      const bool failed = !g_error_matches (ended, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME);
      g_autofree gchar *text = g_strdup_printf ("the recording ended: %s", ended->message);
      g_autofree gchar *shown = zel_text_shown (text, 4 * ZEL_SHOWN_MAX_CHARS);

      viewer->ended_shown = true;
      gtk_label_set_text (GTK_LABEL (viewer->ended_label), shown);
      gtk_widget_set_tooltip_text (viewer->ended_label, shown);
      gtk_widget_show (viewer->ended_label);
      if (failed)
        {
          fail (ended->message);
          viewer->status = EXIT_BAD_INPUT;
        }
    }
  return G_SOURCE_CONTINUE;
}

/* The histogram: a bar a bin, its height the bin's count on a logarithmic
 * scale (a few bright pixels on a dark frame still show), the top bin red
 * when it holds saturated pixels, with a red edge on the right that shows
 * however few they are. */
static gboolean
on_draw_histogram (GtkWidget *widget,
                   cairo_t   *cr,
                   gpointer   user_data)
{
  auto *viewer = static_cast<Viewer *> (user_data);
  const int width = gtk_widget_get_allocated_width (widget);
  const int height = gtk_widget_get_allocated_height (widget);

  cairo_set_source_rgb (cr, 0.06, 0.06, 0.06);
  cairo_paint (cr);
  cairo_set_source_rgb (cr, 0.35, 0.35, 0.35);
  cairo_set_line_width (cr, 1);
  cairo_rectangle (cr, 0.5, 0.5, width - 1, height - 1);
  cairo_stroke (cr);

  guint64 largest = 0;
  for (guint64 count : viewer->histogram)
    largest = MAX (largest, count);
  if (largest == 0)
    return TRUE;

  const double inner_width = width - 2, inner_height = height - 2;
  const double bar = inner_width / HISTOGRAM_BINS;
  for (guint bin = 0; bin < HISTOGRAM_BINS; bin++)
    {
      const guint64 count = viewer->histogram[bin];

      if (count == 0)
        continue;
      const double share = log1p ((double) count) / log1p ((double) largest);
      const double bar_height = MAX (1.0, round (share * inner_height));
      if (bin == HISTOGRAM_BINS - 1 && viewer->saturated > 0)
        cairo_set_source_rgb (cr, 1.0, 0.25, 0.25);
      else
        cairo_set_source_rgb (cr, 0.5, 0.66, 1.0);
      cairo_rectangle (cr, 1 + floor (bin * bar), 1 + inner_height - bar_height,
                       MAX (1.0, floor ((bin + 1) * bar) - floor (bin * bar)), bar_height);
      cairo_fill (cr);
    }
  if (viewer->saturated > 0)
    {
      cairo_set_source_rgb (cr, 1.0, 0.25, 0.25);
      cairo_rectangle (cr, width - 2, 0, 2, height);
      cairo_fill (cr);
    }
  return TRUE;
}

static void
viewer_quit (Viewer *viewer)
{
  if (viewer->loop != NULL)
    g_main_loop_quit (viewer->loop);
}

static gboolean
on_delete (GtkWidget *widget,
           GdkEvent  *event,
           gpointer   user_data)
{
  (void) widget;
  (void) event;
  viewer_quit (static_cast<Viewer *> (user_data));
  return TRUE;
}

static gboolean
on_key (GtkWidget   *widget,
        GdkEventKey *event,
        gpointer     user_data)
{
  (void) widget;
  const bool control = (event->state & GDK_CONTROL_MASK) != 0;

  if (event->keyval == GDK_KEY_Escape || (!control && event->keyval == GDK_KEY_q) ||
      (control && event->keyval == GDK_KEY_w))
    {
      viewer_quit (static_cast<Viewer *> (user_data));
      return TRUE;
    }
  return FALSE;
}

static gboolean
on_signal (gpointer user_data)
{
  auto *viewer = static_cast<Viewer *> (user_data);

  viewer->status = EXIT_INTERRUPTED;
  viewer_quit (viewer);
  return G_SOURCE_CONTINUE;
}

static gboolean
on_bus_message (GstBus     *bus,
                GstMessage *message,
                gpointer    user_data)
{
  auto *viewer = static_cast<Viewer *> (user_data);

  (void) bus;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    {
      g_autoptr (GError) error = NULL;

      gst_message_parse_error (message, &error, NULL);
      g_autofree gchar *text = g_strdup_printf ("GStreamer: %s", error->message);
      fail (text);
      viewer->status = EXIT_BAD_INPUT;
      viewer_quit (viewer);
    }
  return G_SOURCE_CONTINUE;
}

static const gchar *const style =
  "#zel-info { background-color: #1c1c1c; padding: 6px; }\n"
  "#zel-info label { color: #f2f2f2; font-family: monospace; }\n"
  "#zel-info #zel-ended { color: #ffb347; }\n";

/* The window: the video on top, below it the histogram and the counts. */
static bool
viewer_build (Viewer      *viewer,
              const gchar *title,
              guint        width,
              guint        height,
              GError     **error)
{
  viewer->pipeline = gst_pipeline_new ("zel-view");
  viewer->source = gst_element_factory_make ("appsrc", "frames");
  GstElement *convert = gst_element_factory_make ("videoconvert", NULL);
  GstElement *sink = gst_element_factory_make ("gtksink", NULL);
  const struct
  {
    GstElement *element;
    const gchar *name, *package;
  } elements[] = {
    { viewer->source, "appsrc", "gstreamer1.0-plugins-base" },
    { convert, "videoconvert", "gstreamer1.0-plugins-base" },
    { sink, "gtksink", "gstreamer1.0-gtk3" },
  };

  for (const auto &element : elements)
    if (element.element == NULL)
      {
        g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
                     "GStreamer's element %s is missing: install %s", element.name,
                     element.package);
        for (const auto &other : elements)
          if (other.element != NULL)
            gst_object_unref (gst_object_ref_sink (other.element));
        viewer->source = NULL;
        return false;
      }

  /* Live frames, shown as they come; old ones dropped, never queued. */
  g_object_set (viewer->source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                "max-buffers", (guint64) 2, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, NULL);
  g_object_set (sink, "sync", FALSE, NULL);
  gst_bin_add_many (GST_BIN (viewer->pipeline), viewer->source, convert, sink, NULL);
  if (!gst_element_link_many (viewer->source, convert, sink, NULL))
    {
      g_set_error_literal (error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                           "GStreamer cannot link appsrc, videoconvert and gtksink");
      return false;
    }
  g_autoptr (GstBus) bus = gst_element_get_bus (viewer->pipeline);
  gst_bus_add_watch (bus, on_bus_message, viewer);

  GtkWidget *video = NULL;
  g_object_get (sink, "widget", &video, NULL);

  g_autoptr (GtkCssProvider) css = gtk_css_provider_new ();
  gtk_css_provider_load_from_data (css, style, -1, NULL);
  gtk_style_context_add_provider_for_screen (gdk_screen_get_default (), GTK_STYLE_PROVIDER (css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  viewer->window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title (GTK_WINDOW (viewer->window), title);
  GtkWidget *column = gtk_box_new (GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add (GTK_CONTAINER (viewer->window), column);
  gtk_widget_set_hexpand (video, TRUE);
  gtk_widget_set_vexpand (video, TRUE);
  gtk_box_pack_start (GTK_BOX (column), video, TRUE, TRUE, 0);
  g_object_unref (video);

  GtkWidget *info = gtk_box_new (GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_name (info, "zel-info");
  gtk_box_pack_start (GTK_BOX (column), info, FALSE, FALSE, 0);

  viewer->histogram_area = gtk_drawing_area_new ();
  gtk_widget_set_size_request (viewer->histogram_area, HISTOGRAM_WIDTH, HISTOGRAM_HEIGHT);
  gtk_widget_set_valign (viewer->histogram_area, GTK_ALIGN_CENTER);
  g_signal_connect (viewer->histogram_area, "draw", G_CALLBACK (on_draw_histogram), viewer);
  gtk_box_pack_start (GTK_BOX (info), viewer->histogram_area, FALSE, FALSE, 0);

  GtkWidget *lines = gtk_box_new (GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_valign (lines, GTK_ALIGN_CENTER);
  gtk_box_pack_start (GTK_BOX (info), lines, TRUE, TRUE, 0);
  viewer->counts_label = gtk_label_new ("waiting for a frame");
  viewer->frame_label = gtk_label_new (NULL);
  viewer->ended_label = gtk_label_new (NULL);
  gtk_widget_set_name (viewer->ended_label, "zel-ended");
  for (GtkWidget *label : { viewer->counts_label, viewer->frame_label, viewer->ended_label })
    {
      gtk_label_set_xalign (GTK_LABEL (label), 0);
      gtk_box_pack_start (GTK_BOX (lines), label, FALSE, FALSE, 0);
    }
  /* The counts are read whole; a long reason is cut, and whole in its
   * tooltip. */
  gtk_label_set_ellipsize (GTK_LABEL (viewer->ended_label), PANGO_ELLIPSIZE_END);

  /* The frame at its own size where the screen has room, else scaled to
   * three quarters of it. */
  GdkRectangle area = { 0, 0, 1280, 1024 };
  GdkDisplay *display = gdk_display_get_default ();
  GdkMonitor *monitor = gdk_display_get_primary_monitor (display);
  if (monitor == NULL && gdk_display_get_n_monitors (display) > 0)
    monitor = gdk_display_get_monitor (display, 0);
  if (monitor != NULL)
    gdk_monitor_get_workarea (monitor, &area);
  const double room = MIN (0.75 * area.width / MAX (width, 1), 0.75 * area.height / MAX (height, 1));
  const double scale = MIN (1.0, room);
  gtk_window_set_default_size (GTK_WINDOW (viewer->window),
                               MAX ((int) (width * scale), HISTOGRAM_WIDTH + 12 + 360),
                               (int) (height * scale) + HISTOGRAM_HEIGHT + 12);

  g_signal_connect (viewer->window, "delete-event", G_CALLBACK (on_delete), viewer);
  g_signal_connect (viewer->window, "key-press-event", G_CALLBACK (on_key), viewer);
  gtk_widget_add_tick_callback (viewer->window, on_tick, viewer, NULL);
  gtk_widget_show_all (viewer->window);
  gtk_widget_hide (viewer->ended_label);
  return true;
}

/* Starts the camera's frames: its own delivery where it streams, the
 * tool's grab thread where it does not. */
static bool
viewer_start (Viewer  *viewer,
              GError **error)
{
  gboolean streams = FALSE;

  g_object_get (viewer->camera, "has-streaming", &streams, NULL);
  if (streams)
    {
      g_object_set (viewer->camera, "transfer-asynchronously", TRUE, NULL);
      if (!zel_camera_set_frame_callback (viewer->camera, on_frame, viewer, NULL, error))
        return false;
    }
  g_signal_connect (viewer->camera, "recording-ended", G_CALLBACK (on_recording_ended), viewer);
  if (!zel_camera_start_recording (viewer->camera, error))
    return false;
  if (!streams)
    {
      viewer->cancellable = g_cancellable_new ();
      viewer->grabber = std::thread (grab_loop, viewer);
    }
  return true;
}

static void
viewer_stop (Viewer *viewer)
{
  {
    std::lock_guard<std::mutex> locked (viewer->lock);
    viewer->stopping = true;
  }
  viewer->taken.notify_all ();
  if (viewer->cancellable != NULL)
    g_cancellable_cancel (viewer->cancellable);
  if (viewer->grabber.joinable ())
    viewer->grabber.join ();
  /* After the stop no callback runs. */
  zel_camera_stop_recording (viewer->camera, NULL);
  g_signal_handlers_disconnect_by_data (viewer->camera, viewer);
  zel_camera_set_frame_callback (viewer->camera, NULL, NULL, NULL, NULL);
}

/* Whether a display is named at all; false with the line to print. */
static bool
display_named (GError **error)
{
  const gchar *x11 = g_getenv ("DISPLAY");
  const gchar *wayland = g_getenv ("WAYLAND_DISPLAY");

  if ((x11 != NULL && *x11 != '\0') || (wayland != NULL && *wayland != '\0'))
    return true;
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                       "no display: neither DISPLAY nor WAYLAND_DISPLAY is set, and a live view "
                       "needs one (zel-grab CAMERA -o frame.png writes a frame to look at)");
  return false;
}

static int
run (int    argc,
     char **argv)
{
  gchar **settings = NULL;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &settings, "Set a camera property (repeatable)",
      "NAME=VALUE" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and leave", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("CAMERA");
  g_autoptr (GError) error = NULL;

  setlocale (LC_ALL, "");
  /* Numbers are read and printed with a decimal point, whatever the locale. */
  setlocale (LC_NUMERIC, "C");
  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_set_summary (
    context, "Shows CAMERA's frames live in a window, with the frame number, the rate, the "
             "frames dropped and a histogram.");
  const bool parsed = g_option_context_parse (context, &argc, &argv, &error);
  g_auto (GStrv) owned_settings = settings;
  if (!parsed)
    return fail (error->message);

  if (version)
    {
      printf ("zel-view %s\n", ZEL_VERSION);
      return 0;
    }
  if (argc != 2)
    return fail ("expected one camera name (zel-info lists them)");

  if (!display_named (&error))
    return fail (error->message);
  /* GTK's own options stay out of the command line: --help names ours. */
  if (!gtk_init_check (NULL, NULL))
    {
      const gchar *x11 = g_getenv ("DISPLAY");
      g_autofree gchar *message = g_strdup_printf (
        "cannot open the display “%s”: no live view without one", x11 != NULL && *x11 != '\0'
                                                                     ? x11
                                                                     : g_getenv ("WAYLAND_DISPLAY"));
      return fail (message);
    }
  if (!gst_init_check (NULL, NULL, &error))
    return fail (error->message);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, argv[1], &error);
  if (camera == NULL)
    return fail (error->message);

  {
    ToolSettingsQuiet quiet;

    for (gchar **setting = settings; setting != NULL && *setting != NULL; setting++)
      if (!zel_camera_apply_setting (camera, *setting, NULL, &error))
        {
          g_prefix_error (&error, "--set: ");
          return fail (error->message);
        }
  }

  /* The camera refuses a region that does not lie inside its frame, and
   * says what a camera without frames lacks. */
  ZelFrameLayout layout;
  if (!zel_camera_get_region_layout (camera, &layout, &error))
    return fail (error->message);

  Viewer viewer;
  viewer.camera = camera;
  g_autofree gchar *name = zel_tool_camera_name (camera);
  g_autofree gchar *title = g_strdup_printf ("zel-view: %s", name);
  if (!viewer_build (&viewer, title, layout.width, layout.height, &error))
    {
      if (viewer.window != NULL)
        gtk_widget_destroy (viewer.window);
      if (viewer.pipeline != NULL)
        gst_object_unref (viewer.pipeline);
      return fail (error->message);
    }

  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  viewer.loop = loop;
  const guint handlers[] = {
    g_unix_signal_add (SIGINT, on_signal, &viewer),
    g_unix_signal_add (SIGTERM, on_signal, &viewer),
    g_unix_signal_add (SIGHUP, on_signal, &viewer),
  };

  int status = 0;
  if (gst_element_set_state (viewer.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    status = fail ("GStreamer cannot start the pipeline appsrc ! videoconvert ! gtksink");
  else if (!viewer_start (&viewer, &error))
    status = fail (error->message);
  else
    {
      g_main_loop_run (loop);
      status = viewer.status;
    }
  viewer_stop (&viewer);

  for (guint handler : handlers)
    g_source_remove (handler);
  g_autoptr (GstBus) bus = gst_element_get_bus (viewer.pipeline);
  gst_bus_remove_watch (bus);
  gst_element_set_state (viewer.pipeline, GST_STATE_NULL);
  gst_object_unref (viewer.pipeline);
  gtk_widget_destroy (viewer.window);
  viewer.loop = NULL;
  return status;
}

int
main (int argc, char **argv)
{
  /* Nothing thrown leaves: a failed allocation is one line and status 1. */
  try
    {
      return run (argc, argv);
    }
  catch (const std::bad_alloc &)
    {
      return fail ("out of memory");
    }
  catch (const std::exception &caught)
    {
      return fail (caught.what ());
    }
}
