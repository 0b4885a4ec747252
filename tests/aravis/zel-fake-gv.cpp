/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zel-fake-gv: a fake GigE Vision camera on 127.0.0.1 (or another loopback
 * address) for the tests, in a process of its own so that a test can kill
 * it as a device goes away. A GigE Vision device answers on its address's
 * control port: two at once need two addresses.
 * It prints "ready" once it answers, then takes commands on stdin, one a
 * line, and ends when stdin closes:
 *
 *   registers   prints the device's registers that the tests check
 *   stall MS    with --pattern: sends no frame, and answers nothing, for
 *               MS milliseconds, as a device that stalls; prints "stalled"
 *
 * With --pattern, frames hold the fixture's own pattern: the pixel at
 * (column c, row r) of frame n, for a region at (x, y) and a binning of
 * bx × by, lies at sensor column sx = (x + c) bx, row sy = (y + r) by and
 * holds (sx + 3 sy + n) mod 256 in 8-bit formats, (7 sx + 13 sy + n) mod
 * 65536 least significant byte first in 16-bit ones, and in RGB8 its byte
 * c (0 red, 1 green, 2 blue) holds (sx + 3 sy + n + 64 c) mod 256.
 */

#include <arv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

/* Until when, on the monotonic clock, the stream sends nothing. */
static std::atomic<gint64> stall_until { 0 };

/* The frame that comes next waits out a stall: the stream's thread holds
 * it, and no frame goes meanwhile. */
static void
wait_out_stall (void)
{
  for (gint64 now = g_get_monotonic_time (); now < stall_until.load ();
       now = g_get_monotonic_time ())
    g_usleep (MIN (stall_until.load () - now, 10000));
}

static void
fill_pattern (ArvBuffer     *buffer,
              void          *data,
              guint32        exposure_time_us,
              guint32        gain,
              ArvPixelFormat pixel_format)
{
  (void) exposure_time_us;
  (void) gain;
  wait_out_stall ();
  auto *camera = static_cast<ArvFakeCamera *> (data);
  guint32 bx = 1, by = 1;
  gint x = 0, y = 0, width = 0, height = 0;
  size_t size = 0;

  arv_fake_camera_read_register (camera, ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL, &bx);
  arv_fake_camera_read_register (camera, ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL, &by);
  arv_buffer_get_image_region (buffer, &x, &y, &width, &height);
  /* The buffer counts the bytes it received, none yet: the camera's
   * payload is what it holds. */
  auto *bytes = (guint8 *) arv_buffer_get_data (buffer, NULL);
  size = arv_fake_camera_get_payload (camera);
  const guint64 n = arv_buffer_get_frame_id (buffer);
  const guint bits = ARV_PIXEL_FORMAT_BIT_PER_PIXEL (pixel_format);
  const guint bytes_per_pixel = bits > 16 ? 3 : bits > 8 ? 2 : 1;

  for (gint r = 0; r < height; r++)
    for (gint c = 0; c < width; c++)
      {
        const guint64 sx = (guint64) (x + c) * bx, sy = (guint64) (y + r) * by;
        const size_t at = ((size_t) r * width + c) * bytes_per_pixel;

        if (at + bytes_per_pixel > size)
          return;
        if (bytes_per_pixel == 1)
          bytes[at] = (guint8) (sx + 3 * sy + n);
        else if (bytes_per_pixel == 3)
          for (guint b = 0; b < 3; b++)
            bytes[at + b] = (guint8) (sx + 3 * sy + n + 64 * b);
        else
          {
            const guint16 value = (guint16) (7 * sx + 13 * sy + n);
            bytes[at] = (guint8) value;
            bytes[at + 1] = (guint8) (value >> 8);
          }
      }
}

int
main (int argc, char **argv)
{
  g_autofree gchar *serial = NULL;
  g_autofree gchar *address = NULL;
  gdouble loss = 0;
  gdouble trigger_frequency = -1;
  gboolean pattern = FALSE;
  const GOptionEntry entries[] = {
    { "serial", 's', 0, G_OPTION_ARG_STRING, &serial, "Serial number", "SERIAL" },
    { "address", 'a', 0, G_OPTION_ARG_STRING, &address,
      "Address to answer on (127.0.0.1 unless given)", "ADDRESS" },
    { "loss", 'l', 0, G_OPTION_ARG_DOUBLE, &loss, "Share of stream packets lost, 0 to 1", "RATIO" },
    { "pattern", 'p', 0, G_OPTION_ARG_NONE, &pattern, "Fill frames with the tests' pattern", NULL },
    { "trigger-frequency", 't', 0, G_OPTION_ARG_DOUBLE, &trigger_frequency,
      "Frequency of the simulated external trigger", "HZ" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- a fake GigE Vision camera");
  g_autoptr (GError) error = NULL;

  g_option_context_add_main_entries (context, entries, NULL);
  if (!g_option_context_parse (context, &argc, &argv, &error) || serial == NULL)
    {
      fprintf (stderr, "zel-fake-gv: %s\n", error != NULL ? error->message : "--serial is needed");
      return 1;
    }

  const char *on = address != NULL ? address : "127.0.0.1";
  ArvGvFakeCamera *gv = arv_gv_fake_camera_new (on, serial);
  if (gv == NULL || !arv_gv_fake_camera_is_running (gv))
    {
      fprintf (stderr, "zel-fake-gv: the fake camera does not run on %s\n", on);
      return 1;
    }
  ArvFakeCamera *fake = arv_gv_fake_camera_get_fake_camera (gv);
  if (loss > 0)
    g_object_set (gv, "gvsp-lost-ratio", loss, NULL);
  if (pattern)
    arv_fake_camera_set_fill_pattern (fake, fill_pattern, fake);
  if (trigger_frequency >= 0)
    arv_fake_camera_set_trigger_frequency (fake, trigger_frequency);

  printf ("ready\n");
  fflush (stdout);

  char line[256];
  while (fgets (line, sizeof line, stdin) != NULL)
    {
      if (strcmp (line, "registers\n") == 0)
        {
          static const struct { const char *name; guint32 address; } registers[] = {
            { "exposure-us", ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US },
            { "frame-period-us", ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US },
            { "width", ARV_FAKE_CAMERA_REGISTER_WIDTH },
            { "height", ARV_FAKE_CAMERA_REGISTER_HEIGHT },
            { "x", ARV_FAKE_CAMERA_REGISTER_X_OFFSET },
            { "y", ARV_FAKE_CAMERA_REGISTER_Y_OFFSET },
            { "binning-x", ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL },
            { "binning-y", ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL },
            { "trigger-mode", ARV_FAKE_CAMERA_REGISTER_TRIGGER_MODE },
            { "trigger-source", ARV_FAKE_CAMERA_REGISTER_TRIGGER_SOURCE },
            { "gain", ARV_FAKE_CAMERA_REGISTER_GAIN_RAW },
          };
          for (const auto &entry : registers)
            {
              guint32 value = 0;
              arv_fake_camera_read_register (fake, entry.address, &value);
              printf ("%s=%u\n", entry.name, value);
            }
          printf ("end\n");
          fflush (stdout);
        }
      else if (g_str_has_prefix (line, "stall "))
        {
          stall_until.store (g_get_monotonic_time () +
                             (gint64) g_ascii_strtoull (line + 6, NULL, 10) * 1000);
          printf ("stalled\n");
          fflush (stdout);
        }
    }

  g_object_unref (gv);
  return 0;
}
