/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Takes frames from the camera named on the command line: "mock" without
 * a device, "aravis" on the first GenICam camera it finds. Nothing else
 * changes between them. */

#include <zel.h>

#include <stdio.h>

static void
on_frame (ZelCamera *camera,
          ZelFrame  *frame,
          gpointer   user_data)   /* on the camera's delivery thread */
{
  (void) camera;
  (void) frame;
  g_atomic_int_inc ((gint *) user_data);
}

int
main (int    argc,
      char **argv)
{
  const char *name = argc > 1 ? argv[1] : "mock";
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, name, &error);
  gint frames = 0;

  if (camera == NULL)
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  g_autofree gchar *camera_name = NULL;
  g_object_get (camera, "name", &camera_name, NULL);
  printf ("camera: %s\n", camera_name);

  /* A region of 320 × 240 and an exposure of 10 ms, on any camera. */
  g_object_set (camera, "roi-width", 320, "roi-height", 240, "exposure-time", 0.01, NULL);

  if (!zel_camera_start_recording (camera, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  for (int i = 0; i < 3; i++)
    {
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &error);

      if (frame == NULL)
        break;
      printf ("frame %" G_GUINT64_FORMAT ": %u × %u, %s\n", frame->sequence, frame->width,
              frame->height, zel_frame_is_complete (frame) ? "complete" : "incomplete");
    }
  zel_camera_stop_recording (camera, NULL);
  if (error != NULL)
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }

  /* A second of frames pushed to a callback. */
  g_object_set (camera, "transfer-asynchronously", TRUE, NULL);
  zel_camera_set_frame_callback (camera, on_frame, &frames, NULL, NULL);
  if (!zel_camera_start_recording (camera, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  g_usleep (G_USEC_PER_SEC);
  zel_camera_stop_recording (camera, NULL);   /* no callback after this returns */
  printf ("received %d frames in one second\n", g_atomic_int_get (&frames));
  return frames > 0 ? 0 : 1;
}
