/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The mock camera in a C test: open it as an application does, grab
 * numbered frames of a region, and count the frames of an asynchronous
 * recording by their sequence numbers. */

#include <zel.h>

typedef struct
{
  gint frames;
  guint64 next;      /* the sequence number the next frame should have */
  gint gaps;
} Count;

static void
count_frame (ZelCamera *camera,
             ZelFrame  *frame,
             gpointer   user_data)
{
  Count *count = user_data;   /* on the camera's delivery thread */

  (void) camera;
  if (count->frames > 0 && frame->sequence != count->next)
    count->gaps++;
  count->next = frame->sequence + 1;
  count->frames++;
}

int
main (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "mock", &error);
  g_autofree guint8 *memory = NULL;
  Count count = { 0, 0, 0 };
  gsize size;

  if (camera == NULL)
    g_error ("%s", error->message);

  /* Grabs of a region: each frame is its rectangle, and carries its
   * number in the stamp of its top-left corner. */
  g_object_set (camera, "roi-width", 320u, "roi-height", 240u, NULL);
  size = zel_camera_get_frame_size (camera);
  memory = g_malloc (size);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("%s", error->message);
  for (guint n = 0; n < 3; n++)
    {
      /* The frame borrows the memory: a view of the region in it. */
      g_autoptr (ZelFrame) frame = zel_camera_grab_frame (camera, memory, size, NULL, &error);

      if (frame == NULL)
        g_error ("%s", error->message);
      g_print ("frame %" G_GUINT64_FORMAT ": %u x %u, stamp %08" G_GINT64_FORMAT "\n",
               frame->sequence, frame->width, frame->height, zel_frame_read_stamp (frame));
      if (zel_frame_read_stamp (frame) != (gint64) frame->sequence)
        return 1;
    }
  zel_camera_stop_recording (camera, NULL);

  /* Asynchronous delivery at 50 frames a second for a fifth of a second:
   * blank frames, numbered without a gap. */
  g_object_set (camera, "transfer-asynchronously", TRUE, "frame-rate", 50.0f, NULL);
  zel_camera_set_frame_callback (camera, count_frame, &count, NULL, NULL);
  if (!zel_camera_start_recording (camera, &error))
    g_error ("%s", error->message);
  g_usleep (G_USEC_PER_SEC / 5);
  zel_camera_stop_recording (camera, NULL);   /* no callback after this */

  g_print ("%d frames, %d gaps\n", count.frames, count.gaps);
  return count.frames > 0 && count.gaps == 0 ? 0 : 1;
}
