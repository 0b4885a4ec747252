/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-serve --gige: serves a camera as a GigE Vision device, through
 * Aravis's fake GigE Vision camera with zel filling each frame.
 *
 * The device's registers hold the camera's geometry and pixel format
 * (its sensor is the camera's region, so that a client cannot ask for
 * more). While a client acquires, a thread grabs the camera's frames into
 * a small queue; the device's thread, which sends one frame after the
 * other (its frame period at its least), takes each from the queue and
 * copies its rows into the device's buffer, with the frame's sequence as
 * the device's block id (1 to 65535, as GigE Vision 1.x numbers them) and
 * the frame's camera time as its timestamp. The device's one thread also
 * answers its control channel: it waits for a frame a short while only,
 * and a tick without one goes out as block 0, which GigE Vision clients
 * drop unseen. A frame that a full queue has no room for is not grabbed
 * in time: the camera drops it, and the client sees the gap in the ids.
 */

#include "zel-serve.h"

#include "zel-tool.h"

#include <arv.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace
{

/* Frames grabbed ahead of the device. */
constexpr size_t queue_frames = 4;

/* How long the device's thread waits for a frame before it lets a tick
 * go without one: well inside the half second that Aravis's clients wait
 * for an answer on the control channel. */
constexpr auto tick_wait = std::chrono::milliseconds (200);

/* How long the grabbing thread sleeps between looks while no client
 * acquires. */
constexpr auto idle_wait = std::chrono::milliseconds (10);

/* The device's frame period, in microseconds: its AcquisitionFrameRate
 * goes from 0.1 to 1000 a second. */
constexpr guint32 min_period_us = 1000;
constexpr guint32 max_period_us = 10000000;

/* GigE Vision 1.x numbers its blocks 1 to 65535, then 1 again. */
constexpr guint64 block_ids = 65535;

/* A GigE Vision serial number is 16 bytes, NUL included. */
constexpr size_t serial_max = 15;

struct GigeFormat
{
  ZelPixelFormat format;
  ArvPixelFormat genicam;
};

/* What the fake camera's PixelFormat takes. */
constexpr GigeFormat gige_formats[] = {
  { ZEL_PIXEL_FORMAT_MONO8, ARV_PIXEL_FORMAT_MONO_8 },
  { ZEL_PIXEL_FORMAT_MONO16, ARV_PIXEL_FORMAT_MONO_16 },
  { ZEL_PIXEL_FORMAT_BAYER_GR8, ARV_PIXEL_FORMAT_BAYER_GR_8 },
  { ZEL_PIXEL_FORMAT_BAYER_RG8, ARV_PIXEL_FORMAT_BAYER_RG_8 },
  { ZEL_PIXEL_FORMAT_BAYER_GB8, ARV_PIXEL_FORMAT_BAYER_GB_8 },
  { ZEL_PIXEL_FORMAT_BAYER_BG8, ARV_PIXEL_FORMAT_BAYER_BG_8 },
  { ZEL_PIXEL_FORMAT_RGB8, ARV_PIXEL_FORMAT_RGB_8_PACKED },
};

const gchar *
format_nick (ZelPixelFormat format)
{
  g_autoptr (GEnumClass) formats = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
  const GEnumValue *value = g_enum_get_value (formats, format);

  return value != NULL ? value->value_nick : "an unknown format";
}

class GigeServer
{
public:
  GigeServer (ZelCamera *camera, const ZelFrameLayout &layout, ArvPixelFormat genicam,
              GCancellable *stop)
    : layout (layout), camera (camera), genicam (genicam), stop (stop)
  {
    row_size = zel_pixel_format_get_row_size (layout.format, layout.width);
    payload = row_size * layout.height;
  }

  ~GigeServer ()
  {
    for (ZelFrame *frame : queue)
      zel_frame_unref (frame);
    g_clear_error (&failure);
  }

  GigeServer (const GigeServer &) = delete;
  GigeServer &operator= (const GigeServer &) = delete;

  /* The device's registers as the camera's frames are. */
  void set_registers (ArvFakeCamera *device)
  {
    fake = device;
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_SENSOR_WIDTH, layout.width);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_SENSOR_HEIGHT, layout.height);
    restore_registers ();
    /* At the camera's frame rate, as far as the device's AcquisitionFrameRate
     * reaches (up to 1000 a second): a client that sets it sets the pace. */
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US,
                                    frame_period_us ());
  }

  /* Grabs while a client acquires, until the run stops or the camera's
   * recording ends. */
  void grab ()
  {
    while (!g_cancellable_is_cancelled (stop))
      {
        if (!acquiring ())
          {
            clear ();
            std::this_thread::sleep_for (idle_wait);
            continue;
          }

        g_autoptr (GError) error = NULL;
        ZelFrame *frame = zel_camera_grab_new_frame (camera, stop, &error);
        if (frame == NULL)
          {
            if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
              break;
            /* A camera that waits for a trigger waits on. */
            if (g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_TIMEOUT))
              continue;
            std::lock_guard<std::mutex> hold (lock);
            if (!g_error_matches (error, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_NO_FRAME))
              failure = (GError *) g_steal_pointer (&error);
            ended = true;
            changed.notify_all ();
            return;
          }
        if (frame->width != layout.width || frame->height != layout.height ||
            frame->format != layout.format || frame->size < (layout.height - 1) * frame->stride + row_size)
          {
            std::lock_guard<std::mutex> hold (lock);
            g_set_error (&failure, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED,
                         "frame %" G_GUINT64_FORMAT " is %u × %u in %s, not the %u × %u in %s "
                         "that the device serves", frame->sequence, frame->width, frame->height,
                         format_nick (frame->format), layout.width, layout.height,
                         format_nick (layout.format));
            zel_frame_unref (frame);
            ended = true;
            changed.notify_all ();
            return;
          }

        std::unique_lock<std::mutex> hold (lock);
        while (queue.size () >= queue_frames && !stopping && acquiring () &&
               !g_cancellable_is_cancelled (stop))
          changed.wait_for (hold, idle_wait);
        if (queue.size () >= queue_frames)
          {
            hold.unlock ();
            zel_frame_unref (frame);
            continue;
          }
        queue.push_back (frame);
        changed.notify_all ();
      }
    std::lock_guard<std::mutex> hold (lock);
    ended = true;
    changed.notify_all ();
  }

  /* On the device's thread: the next frame into @buffer. */
  void fill (ArvBuffer *buffer)
  {
    ticks.fetch_add (1);
    if (!registers_hold ())
      {
        if (!warned_registers.exchange (true))
          g_printerr ("zel-serve: a client changed the device's geometry or pixel format: the "
                      "device serves the camera's %u × %u in %s only\n", layout.width,
                      layout.height, format_nick (layout.format));
        restore_registers ();
        arv_buffer_set_frame_id (buffer, 0);
        return;
      }

    ZelFrame *frame = NULL;
    {
      std::unique_lock<std::mutex> hold (lock);
      changed.wait_for (hold, tick_wait, [this] { return !queue.empty () || stopping || ended; });
      if (!queue.empty ())
        {
          frame = queue.front ();
          queue.pop_front ();
          changed.notify_all ();
        }
    }
    /* No frame: block 0, which no client takes for one. */
    if (frame == NULL || arv_fake_camera_get_payload (fake) < payload)
      {
        arv_buffer_set_frame_id (buffer, 0);
        if (frame != NULL)
          zel_frame_unref (frame);
        return;
      }

    auto *bytes = (guint8 *) arv_buffer_get_data (buffer, NULL);
    if (frame->stride == row_size)
      memcpy (bytes, frame->data, payload);
    else
      for (guint row = 0; row < layout.height; row++)
        memcpy (bytes + row * row_size, frame->data + row * frame->stride, row_size);
    arv_buffer_set_frame_id (buffer, frame->sequence % block_ids + 1);
    arv_buffer_set_timestamp (buffer, frame->timestamp != ZEL_FRAME_TIME_NONE && frame->timestamp > 0
                                        ? (guint64) frame->timestamp : 0);
    zel_frame_unref (frame);
    sent.fetch_add (1);
  }

  /* Once the grabs ended: waits until the device sent what
   * the queue holds, while a client acquires and the run goes on. */
  void drain ()
  {
    for (;;)
      {
        {
          std::lock_guard<std::mutex> hold (lock);
          if (queue.empty ())
            break;
        }
        if (g_cancellable_is_cancelled (stop) || !acquiring ())
          return;
        std::this_thread::sleep_for (idle_wait);
      }
    /* The device sends the last frame taken before its next tick. */
    const guint64 taken = ticks.load ();
    for (int i = 0; i < 500 && ticks.load () == taken && acquiring () &&
                    !g_cancellable_is_cancelled (stop); i++)
      std::this_thread::sleep_for (idle_wait);
  }

  /* Lets the device's thread go on without frames. */
  void finish ()
  {
    std::lock_guard<std::mutex> hold (lock);
    stopping = true;
    changed.notify_all ();
  }

  /* Why the camera stopped giving frames, NULL for an end without fault. */
  const GError *get_failure () const { return failure; }

  const ZelFrameLayout layout;
  gsize payload = 0;

private:
  /* The period of the camera's "frame-rate", where it has one. */
  guint32 frame_period_us () const
  {
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (camera), "frame-rate");
    GValue value = G_VALUE_INIT;
    gdouble rate = 0;

    if (pspec != NULL && (pspec->flags & G_PARAM_READABLE) &&
        g_value_type_transformable (pspec->value_type, G_TYPE_DOUBLE))
      {
        GValue rate_value = G_VALUE_INIT;

        g_value_init (&value, pspec->value_type);
        g_object_get_property (G_OBJECT (camera), "frame-rate", &value);
        g_value_init (&rate_value, G_TYPE_DOUBLE);
        if (g_value_transform (&value, &rate_value))
          rate = g_value_get_double (&rate_value);
        g_value_unset (&rate_value);
        g_value_unset (&value);
      }
    if (!(rate > 0) || rate >= 1e6 / min_period_us)
      return min_period_us;
    return (guint32) MIN (1e6 / rate, (gdouble) max_period_us);
  }

  bool acquiring () const { return arv_fake_camera_get_acquisition_status (fake) != 0; }

  bool registers_hold ()
  {
    guint32 width = 0, height = 0, format = 0, bx = 1, by = 1;

    arv_fake_camera_read_register (fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, &width);
    arv_fake_camera_read_register (fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, &height);
    arv_fake_camera_read_register (fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, &format);
    arv_fake_camera_read_register (fake, ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL, &bx);
    arv_fake_camera_read_register (fake, ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL, &by);
    return width == layout.width && height == layout.height && format == genicam && bx == 1 &&
           by == 1;
  }

  void restore_registers ()
  {
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, layout.width);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, layout.height);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_X_OFFSET, 0);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_Y_OFFSET, 0);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL, 1);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL, 1);
    arv_fake_camera_write_register (fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, genicam);
  }

  /* Drops the frames grabbed for a client that stopped acquiring. */
  void clear ()
  {
    std::deque<ZelFrame *> dropped;
    {
      std::lock_guard<std::mutex> hold (lock);
      dropped.swap (queue);
    }
    for (ZelFrame *frame : dropped)
      zel_frame_unref (frame);
  }

  ZelCamera *const camera;
  const ArvPixelFormat genicam;
  GCancellable *const stop;
  ArvFakeCamera *fake = NULL;
  gsize row_size = 0;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<ZelFrame *> queue;    /* under lock, each a reference */
  bool stopping = false;           /* under lock */
  bool ended = false;              /* under lock */
  GError *failure = NULL;          /* under lock; read once the grabs ended */
  std::atomic<guint64> ticks { 0 };
  std::atomic<guint64> sent { 0 };
  std::atomic<bool> warned_registers { false };
};

void
fill_frame (ArvBuffer     *buffer,
            void          *data,
            guint32        exposure_time_us,
            guint32        gain,
            ArvPixelFormat pixel_format)
{
  (void) exposure_time_us;
  (void) gain;
  (void) pixel_format;
  static_cast<GigeServer *> (data)->fill (buffer);
}

int
fail (const gchar *message)
{
  return zel_tool_fail ("zel-serve", message);
}

} // namespace

int
serve_gige (ZelCamera          *camera,
            const ServeOptions &options,
            GCancellable       *stop)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *name = zel_tool_camera_name (camera);
  ZelFrameLayout layout;

  if (!zel_camera_get_region_layout (camera, &layout, &error))
    return fail (error->message);

  /* What the device's fixed register map holds. */
  const GigeFormat *format = NULL;
  for (const auto &entry : gige_formats)
    if (entry.format == layout.format)
      format = &entry;
  if (format == NULL)
    {
      g_autofree gchar *message = g_strdup_printf (
        "the frames of %s are %s, which a GigE Vision device served through Aravis's fake "
        "camera cannot describe (it serves mono8, mono16, rgb8 and the 8-bit Bayer formats)",
        name, format_nick (layout.format));
      return fail (message);
    }
  const gsize payload = zel_pixel_format_get_row_size (layout.format, layout.width) * layout.height;
  if (layout.width == 0 || layout.height == 0 || payload > G_MAXUINT32)
    {
      g_autofree gchar *message = g_strdup_printf (
        "the %u × %u frames of %s are more than the device's 4 GiB payload can hold",
        layout.width, layout.height, name);
      return fail (message);
    }

  g_autofree gchar *serial = NULL;
  if (options.serial != NULL)
    {
      if (*options.serial == '\0' || strlen (options.serial) > serial_max ||
          strspn (options.serial, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789-_.") != strlen (options.serial))
        {
          g_autofree gchar *message = g_strdup_printf (
            "--serial “%s”: expected 1 to %zu letters, digits, “-”, “_” or “.”",
            options.serial, serial_max);
          return fail (message);
        }
      serial = g_strdup (options.serial);
    }
  else
    {
      /* zel- and the camera's name, as far as it fits. */
      serial = g_strdup_printf ("zel-%s", options.camera);
      for (gchar *c = serial; *c != '\0'; c++)
        if (!g_ascii_isalnum (*c) && *c != '-' && *c != '_' && *c != '.')
          *c = '-';
      serial[MIN (strlen (serial), serial_max)] = '\0';
    }

  if (!zel_camera_start_recording (camera, &error))
    return fail (error->message);

  GigeServer server (camera, layout, format->genicam, stop);
  ArvGvFakeCamera *device = arv_gv_fake_camera_new_full (options.gige_address, serial, NULL);
  if (device == NULL || !arv_gv_fake_camera_is_running (device))
    {
      g_clear_object (&device);
      zel_camera_stop_recording (camera, NULL);
      g_autofree gchar *message = g_strdup_printf (
        "cannot serve a GigE Vision device on “%s”: no interface of this machine has that "
        "address or name, or another device answers there", options.gige_address);
      return fail (message);
    }
  ArvFakeCamera *fake = arv_gv_fake_camera_get_fake_camera (device);
  server.set_registers (fake);
  arv_fake_camera_set_fill_pattern (fake, fill_frame, &server);

  printf ("zel-serve: serving %s as the GigE Vision device Aravis-Fake-%s on %s: %u × %u in "
          "%s\n", name, serial, options.gige_address, layout.width, layout.height,
          format_nick (layout.format));
  fflush (stdout);

  std::thread grabber ([&server] { server.grab (); });
  grabber.join ();
  /* The frames grabbed before an end or a failure go out first. */
  server.drain ();
  server.finish ();
  /* The device's thread ends with it, and fills nothing after. */
  g_object_unref (device);

  zel_camera_stop_recording (camera, NULL);
  if (server.get_failure () != NULL)
    return fail (server.get_failure ()->message);
  return 0;
}
