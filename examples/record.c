/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The mock camera in a C test: open it as an application does, grab
 * numbered frames, and count the frames of an asynchronous recording. */

#include <zel.h>

static void
count_frame (gpointer data,
             gpointer user_data)
{
  (void) data;
  g_atomic_int_inc ((gint *) user_data);   /* on the camera's delivery thread */
}

int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  gpointer frame = NULL;
  gint frames = 0;

  if (camera == NULL)
    g_error ("%s", error->message);

  /* Grabs: each frame carries its number in its top-left corner. */
  if (!zel_camera_start_recording (camera, &error) ||
      !zel_camera_grab (camera, &frame, &error) ||
      !zel_camera_stop_recording (camera, &error))
    g_error ("%s", error->message);
  g_free (frame);

  /* Asynchronous delivery at 50 frames a second for a fifth of a second. */
  g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", 50.0f, NULL);
  zel_camera_set_grab_func (camera, count_frame, &frames);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("%s", error->message);
  g_usleep (G_USEC_PER_SEC / 5);
  zel_camera_stop_recording (camera, NULL);   /* no callback after this */

  g_print ("%d frames\n", g_atomic_int_get (&frames));
  return frames > 0 ? 0 : 1;
}
